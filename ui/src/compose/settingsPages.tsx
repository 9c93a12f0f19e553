// The composer's pages in Settings: the Composing section and the addresses of an account.
import { useApp } from '../root/context';
import { type AddressesEditorProps, registerSettingsPage } from '../settings/registry';
import { deferredView } from '../root/deferred';
import { useComposeStore } from './context';

// Their code loads with the rest of Settings, after the first frame.
const ComposingSettingsPane = deferredView(() => import('./ComposingSettingsPane').then((m) => m.ComposingSettingsPane)).View;
const AccountAddresses = deferredView(() => import('./Addresses').then((m) => m.AccountAddresses)).View;

function ComposingPage() {
  return <ComposingSettingsPane store={useComposeStore()} />;
}

function AddressesPage({ accountId }: AddressesEditorProps) {
  const { api } = useApp();
  const address = api.state.sidebar?.accounts.find((account) => account.id === accountId)?.address ?? '';
  return <AccountAddresses store={useComposeStore()} accountId={accountId} accountAddress={address} />;
}

export function registerComposeSettingsPages(): void {
  registerSettingsPage('composing', ComposingPage);
  registerSettingsPage<AddressesEditorProps>('accounts.addresses', AddressesPage);
}

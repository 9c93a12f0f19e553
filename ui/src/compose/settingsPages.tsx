// The composer's pages in Settings: the Composing section and the addresses of an account.
import { useApp } from '../root/context';
import { type AddressesEditorProps, registerSettingsPage } from '../settings/registry';
import { AccountAddresses } from './Addresses';
import { ComposingSettingsPane } from './ComposingSettingsPane';
import { useComposeStore } from './context';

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

// The addresses of one account in its settings: the account's own address and its aliases,
// each with its signature, Reply-To and, when wanted, an outgoing server of its own.
import { useEffect, useState } from 'react';
import { translate } from '../i18n/language';
import { Dialog, Icon, Segmented, SettingsRow, Switch } from '../primitives';
import { isValidAddress, parseRecipients } from '../primitives/recipients';
import { toCommandError } from '../transport';
import { hasContent } from './ComposingSettingsPane';
import { newId } from './draft';
import { useComposeState } from './context';
import { DialogButtons } from './DialogButtons';
import { RichEditor } from './RichEditor';
import type { ComposeStore } from './store';
import type { Endpoint, IdentityView } from './views';

// Protocol names stay as they are in every language.
const SECURITY: ReadonlyArray<{ id: Endpoint['security']; label: string }> = [
  { id: 'tls', label: 'TLS' },
  { id: 'startTls', label: 'STARTTLS' },
  { id: 'none', label: 'None' },
];


/** The line under an address: what applies of default, Reply-To, own server and signature. */
export function identityDetail(identity: IdentityView): string {
  const parts: string[] = [];
  if (identity.isDefault) parts.push(translate('Default'));
  if (identity.replyTo) parts.push(translate('Replies to %@', identity.replyTo));
  if (identity.smtp) parts.push(translate('Sends via %@', identity.smtp.host));
  parts.push(translate(hasContent(identity.signatureHtml) ? 'Signature' : 'No signature'));
  return parts.join(' · ');
}

export interface IdentityForm {
  name: string;
  address: string;
  replyTo: string;
  signatureHtml: string;
  ownServer: boolean;
  host: string;
  port: string;
  security: Endpoint['security'];
  username: string;
  password: string;
}

export function formOf(identity: IdentityView): IdentityForm {
  return {
    name: identity.name,
    address: identity.address,
    replyTo: identity.replyTo ?? '',
    signatureHtml: identity.signatureHtml,
    ownServer: identity.smtp !== null,
    host: identity.smtp?.host ?? '',
    port: identity.smtp ? String(identity.smtp.port) : '',
    security: identity.smtp?.security ?? 'startTls',
    username: identity.smtpUsername ?? '',
    password: '',
  };
}

export function canSave(form: IdentityForm): boolean {
  const port = form.port.trim();
  const replyTo = form.replyTo.trim() === '' ? null : parseRecipients(form.replyTo);
  return (
    isValidAddress(form.address.trim()) &&
    (replyTo === null || (replyTo.people.length > 0 && replyTo.invalid.length === 0)) &&
    (!form.ownServer || (form.host.trim() !== '' && (port === '' || Number(port) <= 65535)))
  );
}

/** The record "identities.save" takes for the form. */
export function identityFromForm(identity: IdentityView, form: IdentityForm): IdentityView {
  const smtp = form.ownServer ? { host: form.host.trim(), port: form.port.trim() === '' ? 587 : Number(form.port), security: form.security } : null;
  return {
    ...identity,
    name: form.name.trim(),
    address: form.address.trim(),
    replyTo: form.replyTo.trim() === '' ? null : form.replyTo,
    signatureHtml: hasContent(form.signatureHtml) ? form.signatureHtml : '',
    smtp,
    smtpUsername: smtp && form.username.trim() !== '' ? form.username.trim() : null,
  };
}

/**
 * Saves an address, then the password of its own server: a password goes to the key store
 * only for an address that was saved, so a refused save leaves nothing behind there. When the
 * password can't be kept, the address goes back to how it was (`previous`, or not there at
 * all), so its server is never used with a password meant for another one.
 */
export async function saveIdentity(
  store: Pick<ComposeStore, 'call'>,
  identity: IdentityView,
  password: string,
  previous: IdentityView | null,
): Promise<void> {
  await store.call('identities.save', identity);
  if (password === '') return;
  try {
    await store.call('identities.setRelayPassword', { identityId: identity.id, password });
  } catch (failure) {
    await (previous ? store.call('identities.save', previous) : store.call('identities.delete', { id: identity.id })).catch(() => undefined);
    throw failure;
  }
}

export function AccountAddresses({ store, accountId, accountAddress }: { store: ComposeStore; accountId: string; accountAddress: string }) {
  const state = useComposeState(store);
  const [editing, setEditing] = useState<IdentityView | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => void store.loadIdentities(), [store]);
  const identities = state.identities.filter((identity) => identity.accountId === accountId);
  const own = (identity: IdentityView) => identity.address.toLowerCase() === accountAddress.toLowerCase();
  const run = async (work: () => Promise<unknown>) => {
    setError(null);
    try {
      await work();
    } catch (failure) {
      setError(toCommandError(failure).message);
    }
    await store.loadIdentities();
  };
  const fallbackName = identities.find((identity) => identity.isDefault)?.name ?? identities[0]?.name ?? '';
  return (
    <section className="settings-card" aria-label={translate('Addresses and signatures')}>
      <h2 className="settings-heading">{translate('Addresses and signatures')}</h2>
      {error ? <p className="form-error" role="alert">{error}</p> : null}
      {identities.map((identity) => (
        <SettingsRow
          key={identity.id}
          icon="mail"
          title={identity.name ? `${identity.name} <${identity.address}>` : identity.address}
          detail={identityDetail(identity)}
          control={
            <span className="settings-buttons">
              {!identity.isDefault ? (
                <button type="button" className="secondary-button" onClick={() => void run(() => store.call('identities.save', { ...identity, isDefault: true }))}>
                  {translate('Make Default')}
                </button>
              ) : null}
              <button type="button" className="secondary-button" onClick={() => setEditing(identity)}>
                {translate('Edit')}
              </button>
              {!identity.isDefault && !own(identity) ? (
                <button
                  type="button"
                  className="icon-button"
                  aria-label={translate('Delete %@', identity.address)}
                  onClick={() => void run(() => store.call('identities.delete', { id: identity.id }))}
                >
                  <Icon name="trash" size={14} />
                </button>
              ) : null}
            </span>
          }
        />
      ))}
      <button
        type="button"
        className="secondary-button"
        onClick={() =>
          setEditing({ id: newId(), accountId, name: fallbackName, address: '', replyTo: null, signatureHtml: '', isDefault: false, smtp: null, smtpUsername: null })
        }
      >
        {translate('Add an alias')}
      </button>
      {editing ? (
        <IdentityEditor
          identity={editing}
          title={translate(own(editing) ? 'Account address' : 'Alias')}
          onClose={() => setEditing(null)}
          onSave={async (identity, password) => {
            await saveIdentity(store, identity, password, state.identities.find((stored) => stored.id === identity.id) ?? null);
            await store.loadIdentities();
          }}
        />
      ) : null}
    </section>
  );
}

/** A preview of signature HTML: a frame that runs nothing and shows only inline styles and data pictures. */
function previewDocument(html: string): string {
  return `<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; img-src data:"></head><body>${html}</body></html>`;
}

function IdentityEditor({
  identity,
  title,
  onClose,
  onSave,
}: {
  identity: IdentityView;
  title: string;
  onClose: () => void;
  onSave: (identity: IdentityView, password: string) => Promise<void>;
}) {
  const [form, setForm] = useState(() => formOf(identity));
  const [mode, setMode] = useState<'formatted' | 'html'>('formatted');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const put = (patch: Partial<IdentityForm>) => setForm((before) => ({ ...before, ...patch }));
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await onSave(identityFromForm(identity, form), form.ownServer ? form.password : '');
      onClose();
    } catch (failure) {
      setError(toCommandError(failure).message);
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog label={title} className="identity-editor" onClose={onClose}>
      <h2 className="dialog-title">{title}</h2>
      <label className="field">
        {translate('Name')}
        <input value={form.name} onChange={(event) => put({ name: event.target.value })} />
      </label>
      <label className="field">
        {translate('Email address')}
        <input type="email" value={form.address} onChange={(event) => put({ address: event.target.value })} />
      </label>
      <label className="field">
        {translate('Reply-To (optional)')}
        <input type="email" value={form.replyTo} onChange={(event) => put({ replyTo: event.target.value })} />
      </label>
      <div className="field">
        <span className="field-label">{translate('Signature')}</span>
        <Segmented<'formatted' | 'html'>
          label={translate('Signature')}
          value={mode}
          options={[
            { id: 'formatted', label: translate('Formatted') },
            { id: 'html', label: translate('HTML') },
          ]}
          onChange={setMode}
        />
        {mode === 'formatted' ? (
          <RichEditor html={form.signatureHtml} label={translate('Signature')} onChange={(signatureHtml) => put({ signatureHtml })} />
        ) : (
          <>
            <textarea className="compose-text" aria-label={translate('HTML')} value={form.signatureHtml} onChange={(event) => put({ signatureHtml: event.target.value })} />
            <iframe className="compose-preview" sandbox="" title={translate('Preview')} srcDoc={previewDocument(form.signatureHtml)} />
          </>
        )}
      </div>
      <SettingsRow
        icon="send"
        title={translate('Send through a different SMTP server')}
        control={<Switch label={translate('Send through a different SMTP server')} on={form.ownServer} onChange={(ownServer) => put({ ownServer })} />}
      />
      {form.ownServer ? (
        <>
          <label className="field">
            {translate('Server')}
            <input value={form.host} onChange={(event) => put({ host: event.target.value })} />
          </label>
          <label className="field">
            {translate('Port')}
            <input inputMode="numeric" placeholder="587" value={form.port} onChange={(event) => put({ port: event.target.value.replace(/\D/g, '').slice(0, 5) })} />
          </label>
          <label className="field">
            {translate('Security')}
            <select value={form.security} onChange={(event) => put({ security: event.target.value as Endpoint['security'] })}>
              {SECURITY.map((option) => (
                <option key={option.id} value={option.id}>
                  {option.id === 'none' ? translate(option.label) : option.label}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            {translate('User name')}
            <input value={form.username} onChange={(event) => put({ username: event.target.value })} />
          </label>
          <label className="field">
            {translate('Password (leave empty to keep)')}
            <input type="password" value={form.password} autoComplete="new-password" onChange={(event) => put({ password: event.target.value })} />
          </label>
        </>
      ) : null}
      {error ? <p className="form-error" role="alert">{error}</p> : null}
      <DialogButtons label={translate('Save')} disabled={!canSave(form) || saving} onCancel={onClose} onConfirm={() => void save()} />
    </Dialog>
  );
}

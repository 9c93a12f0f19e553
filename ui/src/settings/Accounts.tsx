// The Accounts page: every account of the sidebar with its name, colour, status and sign-in,
// its sending addresses and its removal, and the way to add another.
import { type FormEvent, type KeyboardEvent, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { type Endpoint, EndpointFields, ErrorLine } from '../mail/AddAccount';
import { useOpen } from '../mail/hooks';
import type { AccountView } from '../mail/views';
import type { OutboxItemView } from '../compose/views';
import { accountColour } from '../appearance/style';
import { CATALOGUE } from '../appearance/themes';
import { Dialog, setApart, useOnLeave } from '../primitives';
import { useApp } from '../root/context';
import { toCommandError } from '../transport';
import { belongsToInputMethod } from '../shell/keyboard';
import { contributedPage, subscribeToPages, type AddressesEditorProps } from './registry';
import { Card } from './shared';

export function accountLetter(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : '?';
}

/** The status line under an account: synced, the sync step, or what went wrong. */
export function accountStatus(account: AccountView): { text: string; danger: boolean } {
  switch (account.state.kind) {
    case 'idle':
      return { text: translate('Synced'), danger: false };
    case 'syncing':
      return { text: translateSentence(account.state.step), danger: false };
    default:
      return { text: translateSentence(account.state.message), danger: true };
  }
}

function failNotice(api: ReturnType<typeof useApp>['api'], error: unknown) {
  api.notify(toCommandError(error).message);
}

type AccountChange = { name?: string; color?: string | null };
type SendChange = (change: AccountChange) => Promise<unknown>;

/**
 * Sends an account's name and colour, always both. Changes go one after another, each built on
 * the ones still on their way: the backend runs commands side by side, and a colour sent with
 * the name from before a rename not yet answered would undo the rename.
 */
function useAccountChanges(account: AccountView): SendChange {
  const { api } = useApp();
  const waiting = useRef<{ name: string; color: string | null; count: number } | null>(null);
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  return (change) => {
    const base = waiting.current ?? { name: account.name, color: account.color, count: 0 };
    const form = { id: account.id, name: change.name ?? base.name, color: change.color !== undefined ? change.color : base.color };
    const now = { name: form.name, color: form.color, count: base.count + 1 };
    waiting.current = now;
    const run = queue.current.then(() => api.updateAccount(form));
    queue.current = run
      .catch(() => {})
      .finally(() => {
        if (waiting.current && --waiting.current.count === 0) waiting.current = null;
      });
    return run;
  };
}

export function AccountNameField({ account, send }: { account: AccountView; send: SendChange }) {
  const { api } = useApp();
  const [text, setText] = useState(account.name);
  const stored = useRef(account.name);
  const saving = useRef(0);
  const sent = useRef('');
  // The field follows a rename made elsewhere, but never over a name typed since or still on
  // its way: the sidebar refreshed after an earlier rename carries the earlier name.
  useEffect(() => {
    const before = stored.current;
    stored.current = account.name;
    if (saving.current === 0) setText((now) => (now.trim() === before ? account.name : now));
  }, [account.name]);
  const changed = text.trim() !== '' && text.trim() !== account.name;
  const save = () => {
    if (text.trim() === '') {
      setText(account.name);
      return;
    }
    if (!changed) return;
    const name = text.trim();
    // Enter and then leaving the field ask twice for the rename on its way.
    if (saving.current > 0 && name === sent.current) return;
    sent.current = name;
    const settle = (now: string) => (now.trim() === name ? stored.current : now);
    saving.current += 1;
    send({ name }).then(
      () => {
        if (--saving.current === 0) setText(settle);
      },
      (error: unknown) => {
        saving.current -= 1;
        setText(settle);
        failNotice(api, error);
      },
    );
  };
  useOnLeave(() => {
    if (changed) save();
  });
  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    // Enter and Escape of an input method's composition commit or drop the composed letters.
    if (belongsToInputMethod(event.nativeEvent)) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      save();
    } else if (event.key === 'Escape' && text !== account.name) {
      event.preventDefault();
      setText(account.name);
    }
  };
  return (
    <span className="account-name">
      <input
        aria-label={translate('Name for %@', account.address)}
        placeholder={translate('Name in the sidebar')}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onBlur={save}
        onKeyDown={onKey}
      />
      {changed ? (
        <button type="button" className="secondary-button" onMouseDown={(event) => event.preventDefault()} onClick={save}>
          {translate('Save')}
        </button>
      ) : null}
    </span>
  );
}

function ColourSelect({ account, send }: { account: AccountView; send: SendChange }) {
  const { api } = useApp();
  return (
    <select
      aria-label={translate('Colour for %@', account.address)}
      value={account.color ?? ''}
      onChange={(event) => {
        const color = event.target.value === '' ? null : event.target.value;
        send({ color }).catch((error: unknown) => failNotice(api, error));
      }}
    >
      <option value="">{translate('Automatic')}</option>
      {CATALOGUE.accents.map((accent) => (
        <option key={accent.id} value={accent.id}>
          {translate(accent.name)}
        </option>
      ))}
    </select>
  );
}

interface AccountSettingsView {
  id: string;
  name: string;
  address: string;
  color: string | null;
  signsInWithMicrosoft: boolean;
  username: string;
  imap: Endpoint;
  smtp: Endpoint;
}

export function SignInSettingsDialog({ account, onClose }: { account: AccountView; onClose: () => void }) {
  const { api } = useApp();
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [password, setPassword] = useState('');
  const [username, setUsername] = useState('');
  const [imap, setImap] = useState<Endpoint>({ host: '', port: 993, security: 'tls' });
  const [smtp, setSmtp] = useState<Endpoint>({ host: '', port: 465, security: 'tls' });
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<{ message: string; help: string | null } | null>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const open = useOpen();
  // Fields typed into before the stored settings arrive keep what was typed.
  const typed = useRef(new Set<string>());
  const keepTyped = (which: string, shown: Endpoint, stored: Endpoint): Endpoint => {
    const kept = (key: keyof Endpoint) => typed.current.has(`${which}.${key}`);
    return {
      host: kept('host') ? shown.host : stored.host,
      port: kept('port') ? shown.port : stored.port,
      security: kept('security') ? shown.security : stored.security,
    };
  };
  const editEndpoint = (which: string, shown: Endpoint, set: (next: Endpoint) => void) => (next: Endpoint) => {
    for (const key of ['host', 'port', 'security'] as const) {
      if (next[key] !== shown[key]) typed.current.add(`${which}.${key}`);
    }
    set(next);
  };

  useEffect(() => {
    let live = true;
    api.call<AccountSettingsView>('accounts.settings', { id: account.id }).then(
      (view) => {
        if (!live) return;
        const storedName = view.username === view.address ? '' : view.username;
        if (!typed.current.has('username')) setUsername(storedName);
        setImap((shown) => keepTyped('imap', shown, view.imap));
        setSmtp((shown) => keepTyped('smtp', shown, view.smtp));
        setLoaded(true);
      },
      (failure: unknown) => live && setLoadError(toCommandError(failure).message),
    );
    return () => {
      live = false;
    };
  }, [api, account.id]);
  useEffect(() => {
    // Someone already typing into a field goes on typing there.
    const now = document.activeElement;
    const typing = Boolean(now && passwordRef.current?.form?.contains(now) && now.matches('input, select'));
    if (loaded && !typing) passwordRef.current?.focus();
  }, [loaded]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running) return;
    setRunning(true);
    setError(null);
    try {
      // A blank name keeps the stored one, so a rename made meanwhile stays; the colour is
      // always written, so the newest one known goes with it.
      await api.updateAccount({
        id: account.id,
        name: '',
        color: account.color,
        servers: { username: username.trim(), imap, smtp, password: password === '' ? null : password },
      });
      api.notify(translate('Signed in to %@ again.', account.address));
      // Closed while the servers were tried: another account's dialog may be open now.
      if (open.current) onClose();
    } catch (failure) {
      if (!open.current) return;
      setError(toCommandError(failure));
      setRunning(false);
    }
  };

  return (
    <Dialog label={loaded ? translate('Sign in to %@', account.address) : translate('Sign In…')} className="add-account" onClose={onClose}>
      <form className="account-form" onSubmit={(event) => void submit(event)}>
        <h2 className="dialog-title">{loaded ? translate('Sign in to %@', account.address) : translate('Sign In…')}</h2>
        <p className="dialog-intro">{translate('A new password, or different server settings. Your mail stays.')}</p>
        {loadError ? <p className="form-error">{loadError}</p> : null}
        <label>
          {translate('Password')}
          <input ref={passwordRef} type="password" value={password} placeholder={translate('Leave empty to keep the saved one')} onChange={(event) => setPassword(event.target.value)} />
        </label>
        <label>
          {translate('User name')}
          <input
            value={username}
            placeholder={translate('Same as the address')}
            onChange={(event) => {
              typed.current.add('username');
              setUsername(event.target.value);
            }}
          />
        </label>
        <EndpointFields legend={translate('Incoming mail (IMAP)')} value={imap} onChange={editEndpoint('imap', imap, setImap)} sample="imap.example.com" />
        <EndpointFields legend={translate('Outgoing mail (SMTP)')} value={smtp} onChange={editEndpoint('smtp', smtp, setSmtp)} sample="smtp.example.com" />
        <ErrorLine error={error} />
        <div className="dialog-buttons">
          {running ? <span className="form-progress">{translate('Signing in to %@…', imap.host || account.address)}</span> : null}
          <button type="button" className="secondary-button" onClick={onClose}>
            {translate('Cancel')}
          </button>
          <button type="submit" className="primary-button" disabled={running || !loaded}>
            {translate('Sign In')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

/** While the removal is asked, how many of the account's messages wait in the Outbox: they go with it. */
function useWaitingMessages(accountId: string, asking: boolean): number {
  const { api } = useApp();
  const [count, setCount] = useState(0);
  useEffect(() => {
    setCount(0);
    if (!asking) return;
    let live = true;
    api.call<OutboxItemView[]>('outbox.list').then(
      (items) => live && setCount(items.filter((item) => item.accountId === accountId).length),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api, accountId, asking]);
  return count;
}

function AccountRow({
  account,
  confirming,
  onConfirm,
  addressesOpen,
  onAddresses,
  onSignIn,
}: {
  account: AccountView;
  confirming: boolean;
  onConfirm: (confirming: boolean) => void;
  addressesOpen: boolean;
  onAddresses: () => void;
  onSignIn: () => void;
}) {
  const { api, scheme } = useApp();
  const Addresses = useSyncExternalStore(subscribeToPages, () => contributedPage<AddressesEditorProps>('accounts.addresses'));
  const status = accountStatus(account);
  const needsSignIn = account.state.kind === 'needsSignIn';
  const send = useAccountChanges(account);
  const waiting = useWaitingMessages(account.id, confirming);
  return (
    <>
      <div className="settings-row account-row" data-account={account.id}>
        <span className="account-letter" aria-hidden="true" style={{ background: accountColour(account, scheme === 'dark') }}>
          {accountLetter(account.name)}
        </span>
        <span className="settings-text">
          <AccountNameField account={account} send={send} />
          <span className="settings-detail">{account.address}</span>
          <span className={status.danger ? 'settings-detail is-danger' : 'settings-detail'}>{status.text}</span>
          {confirming && waiting > 0 ? (
            <span className="settings-detail is-danger account-outbox-loss">{translate('%lld messages waiting in the Outbox will be deleted too.', waiting)}</span>
          ) : null}
        </span>
        <span className="settings-control settings-buttons">
          <ColourSelect account={account} send={send} />
          <button
            type="button"
            className={needsSignIn ? 'primary-button' : 'secondary-button'}
            title={needsSignIn ? undefined : translate('A new password, or different server settings, for %@', account.address)}
            onClick={onSignIn}
          >
            {needsSignIn ? translate('Sign In Again…') : translate('Sign In…')}
          </button>
          <button type="button" className="secondary-button" aria-expanded={addressesOpen} onClick={onAddresses}>
            {translate('Addresses…')}
          </button>
          {confirming ? (
            <>
              <button type="button" className="secondary-button" onClick={() => onConfirm(false)}>
                {translate('Cancel')}
              </button>
              <button
                type="button"
                className="danger-button"
                onClick={(event) => {
                  // This button appears where "Remove…" was: the second click of a double
                  // click on that one must not answer the question it asks.
                  if (event.detail > 1) return;
                  onConfirm(false);
                  void api.removeAccount(account.id);
                }}
              >
                {translate('Remove %@', setApart(account.name))}
              </button>
            </>
          ) : (
            <button type="button" className="secondary-button" onClick={() => onConfirm(true)}>
              {translate('Remove…')}
            </button>
          )}
        </span>
      </div>
      {addressesOpen && Addresses ? <Addresses accountId={account.id} /> : null}
    </>
  );
}

export function AccountsPage() {
  const { api } = useApp();
  const state = useSyncExternalStore(api.subscribe, () => api.state);
  const accounts = state.sidebar?.accounts ?? [];
  const [removing, setRemoving] = useState<string | null>(null);
  const [addresses, setAddresses] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState<string | null>(null);
  const editing = accounts.find((account) => account.id === signingIn) ?? null;
  return (
    <div className="settings-sections">
      <Card heading={translate('Accounts')} note={translate('Removing an account deletes its mail from this device, not from the server.')}>
        {state.sidebarError ? (
          <p className="settings-empty is-danger">{state.sidebarError}</p>
        ) : state.sidebar && accounts.length === 0 ? (
          <p className="settings-empty">{translate('No accounts yet. Add one to start.')}</p>
        ) : null}
        {accounts.map((account) => (
          <AccountRow
            key={account.id}
            account={account}
            confirming={removing === account.id}
            onConfirm={(on) => setRemoving(on ? account.id : null)}
            addressesOpen={addresses === account.id}
            onAddresses={() => setAddresses((open) => (open === account.id ? null : account.id))}
            onSignIn={() => {
              if (account.provider === 'outlook') api.setOverlay({ kind: 'addAccount', address: account.address, accountId: account.id });
              else setSigningIn(account.id);
            }}
          />
        ))}
        <button type="button" className="settings-add" onClick={() => api.setOverlay({ kind: 'addAccount' })}>
          {translate('Add Account…')}
        </button>
      </Card>
      {editing ? <SignInSettingsDialog account={editing} onClose={() => setSigningIn(null)} /> : null}
    </div>
  );
}

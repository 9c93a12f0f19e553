// The add-account dialog a new user meets first: the list of mail services, the password
// form with its server settings, and the Microsoft sign-in form.
import { type FormEvent, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';
import { Dialog, Icon } from '../primitives';
import { useApp } from '../root/context';
import { deviceWording } from '../shell/layout';
import { useOpen } from './hooks';
import { type CommandError, toCommandError } from '../transport';

export type Security = 'tls' | 'startTls' | 'none';
export interface Endpoint {
  host: string;
  port: number;
  security: Security;
}
export interface ProviderPreset {
  provider: string;
  name: string;
  summary: string;
  imap: Endpoint;
  smtp: Endpoint;
  domains: string[];
  passwordLabel: string;
  passwordHelp: string;
  passwordHelpUrl: string | null;
  helpTitle: string | null;
  steps: string[];
  asksUsername: boolean;
}

export const SERVICE_ORDER = ['gmail', 'icloud', 'outlook', 'yahoo', 'aol', 'fastmail', 'zoho', 'gmx', 'proton', 'custom'];
const MARKS: Readonly<Record<string, string>> = {
  gmail: 'G',
  icloud: 'iC',
  outlook: 'O',
  yahoo: 'Y',
  aol: 'Ao',
  fastmail: 'F',
  zoho: 'Z',
  gmx: 'GX',
  proton: 'P',
  custom: '@',
};

export function orderPresets(presets: readonly ProviderPreset[]): ProviderPreset[] {
  const rank = (provider: string) => {
    const at = SERVICE_ORDER.indexOf(provider);
    return at < 0 ? SERVICE_ORDER.length : at;
  };
  return [...presets].sort((a, b) => rank(a.provider) - rank(b.provider));
}

/** The service an address belongs to: the first whose domains list its domain, else custom. */
export function serviceForAddress(presets: readonly ProviderPreset[], address: string): string {
  const domain = address.slice(address.lastIndexOf('@') + 1).trim().toLowerCase();
  return presets.find((preset) => domain !== '' && preset.domains.some((known) => known.toLowerCase() === domain))?.provider ?? 'custom';
}

/** A port field: digits only; anything else reads 0. */
export function portValue(text: string): number {
  const digits = text.replace(/\D/g, '');
  return digits === '' ? 0 : Math.min(65535, Number(digits));
}

export function ErrorLine({ error }: { error: { message: string; help: string | null } | null }) {
  if (!error) return null;
  return (
    <p className="form-error" role="alert">
      {error.message}{' '}
      {error.help ? (
        <a href={error.help} target="_blank" rel="noreferrer">
          {translate('Learn More')}
        </a>
      ) : null}
    </p>
  );
}

export function EndpointFields({ legend, value, onChange, sample }: { legend: string; value: Endpoint; onChange: (next: Endpoint) => void; sample: string }) {
  return (
    <fieldset className="endpoint">
      <legend>{legend}</legend>
      <label>
        {translate('Server')}
        <input value={value.host} placeholder={sample} onChange={(event) => onChange({ ...value, host: event.target.value })} />
      </label>
      <label>
        {translate('Port')}
        <input inputMode="numeric" value={value.port === 0 ? '' : String(value.port)} onChange={(event) => onChange({ ...value, port: portValue(event.target.value) })} />
      </label>
      <label>
        {translate('Security')}
        <select value={value.security} onChange={(event) => onChange({ ...value, security: event.target.value as Security })}>
          <option value="tls">TLS</option>
          <option value="startTls">STARTTLS</option>
          <option value="none">{translate('None')}</option>
        </select>
      </label>
    </fieldset>
  );
}

export function AddAccountDialog({ address: givenAddress, accountId }: { address?: string; accountId?: string }) {
  const { api, platform, layout } = useApp();
  const [presets, setPresets] = useState<ProviderPreset[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const close = () => api.setOverlay(null);

  useEffect(() => {
    let live = true;
    api.call<ProviderPreset[]>('accounts.presets').then(
      (answer) => {
        if (!live) return;
        const ordered = orderPresets(Array.isArray(answer) ? answer : []);
        setPresets(ordered);
        if (givenAddress) {
          const own = accountId ? api.state.sidebar?.accounts.find((account) => account.id === accountId)?.provider : undefined;
          setChosen(own && own !== 'custom' ? own : serviceForAddress(ordered, givenAddress));
        }
      },
      (error: unknown) => live && setLoadError(toCommandError(error).message),
    );
    return () => {
      live = false;
    };
  }, [api, givenAddress, accountId]);

  const preset = presets?.find((candidate) => candidate.provider === chosen) ?? null;
  return (
    <Dialog label={translate('Add Account')} className="add-account" onClose={close}>
      {loadError ? <p className="form-error">{loadError}</p> : null}
      {preset && preset.provider === 'outlook' ? (
        <MicrosoftForm address={givenAddress} accountId={accountId} onBack={() => setChosen(null)} />
      ) : preset ? (
        <PasswordForm preset={preset} address={givenAddress} accountId={accountId} onBack={() => setChosen(null)} />
      ) : (
        <>
          <h2 className="dialog-title">{translate('Add an account')}</h2>
          <p className="dialog-intro">{translate(deviceWording(platform, layout).service)}</p>
          <ul className="service-list" aria-label={translate('Mail services')}>
            {(presets ?? []).map((service) => (
              <li key={service.provider}>
                <button type="button" className="service" onClick={() => setChosen(service.provider)}>
                  <span className="service-mark" aria-hidden="true">
                    {MARKS[service.provider] ?? '@'}
                  </span>
                  <span className="service-text">
                    <span className="service-name">{translate(service.name)}</span>
                    <span className="service-summary">{translate(service.summary)}</span>
                  </span>
                </button>
              </li>
            ))}
          </ul>
          <div className="dialog-buttons">
            <button type="button" className="secondary-button" onClick={close}>
              {translate('Cancel')}
            </button>
          </div>
        </>
      )}
    </Dialog>
  );
}

function PasswordForm({ preset, address: givenAddress, accountId, onBack }: { preset: ProviderPreset; address?: string; accountId?: string; onBack: () => void }) {
  const { api } = useApp();
  const custom = preset.provider === 'custom';
  const [address, setAddress] = useState(givenAddress ?? '');
  const [name, setName] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [imap, setImap] = useState<Endpoint>(preset.imap);
  const [smtp, setSmtp] = useState<Endpoint>(preset.smtp);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<{ message: string; help: string | null } | null>(null);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const open = useOpen();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running || address.trim() === '' || password === '') return;
    setRunning(true);
    setError(null);
    try {
      if (accountId) {
        await api.call('accounts.signIn', { id: accountId, password });
        api.notify(translate('Signed in to %@ again.', address.trim()));
      } else {
        await api.addAccount({
          name: name.trim(),
          address: address.trim(),
          provider: preset.provider,
          username: username.trim() === '' ? null : username.trim(),
          password,
          imap,
          smtp,
        });
        api.notify(translate('%@ added.', address.trim()));
      }
      // Closed while it ran: whatever the window shows now is not this dialog's to close.
      if (open.current) api.setOverlay(null);
    } catch (failure) {
      if (!open.current) return;
      setError(toCommandError(failure as CommandError));
      setRunning(false);
    }
  };

  return (
    <form className="account-form" onSubmit={(event) => void submit(event)}>
      <button type="button" className="link-button" onClick={onBack} disabled={running}>
        <Icon name="chevronLeft" size={12} /> {translate('All services')}
      </button>
      <h2 className="dialog-title">{custom ? translate('Add an IMAP account') : translate(preset.name)}</h2>
      {preset.steps.length > 0 ? (
        <ol className="form-steps">
          {preset.steps.map((step) => (
            <li key={step}>{translate(step)}</li>
          ))}
        </ol>
      ) : null}
      {preset.helpTitle && preset.passwordHelpUrl ? (
        <a href={preset.passwordHelpUrl} target="_blank" rel="noreferrer">
          {translate(preset.helpTitle)}
        </a>
      ) : null}
      <label>
        {translate('Email address')}
        <input ref={first} type="email" required value={address} placeholder="you@example.com" onChange={(event) => setAddress(event.target.value)} />
      </label>
      <label>
        {translate('Name in the sidebar')}
        <input value={name} placeholder={translate('Work')} onChange={(event) => setName(event.target.value)} />
      </label>
      {preset.asksUsername || custom ? (
        <label>
          {translate('User name')}
          <input value={username} placeholder={translate('Same as the address')} onChange={(event) => setUsername(event.target.value)} />
        </label>
      ) : null}
      <label>
        {preset.passwordLabel ? translate(preset.passwordLabel) : translate('Password')}
        <input type="password" value={password} onChange={(event) => setPassword(event.target.value)} />
        {preset.passwordHelp ? <span className="field-help">{translate(preset.passwordHelp)}</span> : null}
      </label>
      <details className="server-settings" open={custom}>
        <summary>{translate('Server settings')}</summary>
        <EndpointFields legend={translate('Incoming mail (IMAP)')} value={imap} onChange={setImap} sample="imap.example.com" />
        <EndpointFields legend={translate('Outgoing mail (SMTP)')} value={smtp} onChange={setSmtp} sample="smtp.example.com" />
      </details>
      <ErrorLine error={error} />
      <div className="dialog-buttons">
        {running ? <span className="form-progress">{translate('Signing in to %@…', imap.host || address)}</span> : null}
        <button type="submit" className="primary-button" disabled={running || address.trim() === '' || password === ''}>
          {translate('Connect')}
        </button>
      </div>
    </form>
  );
}

function MicrosoftForm({ address: givenAddress, accountId, onBack }: { address?: string; accountId?: string; onBack: () => void }) {
  const { api, platform, layout } = useApp();
  const [address, setAddress] = useState(givenAddress ?? '');
  const [name, setName] = useState('');
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<{ message: string; help: string | null } | null>(null);
  const waitingRef = useRef(false);
  const open = useOpen();
  useEffect(
    () => () => {
      // Leaving the dialog while the browser sign-in waits cancels it.
      if (waitingRef.current) api.call('accounts.cancelMicrosoft').catch(() => {});
    },
    [api],
  );
  const start = async () => {
    setWaiting(true);
    waitingRef.current = true;
    setError(null);
    try {
      const account = accountId
        ? await api.call<{ address: string }>('accounts.signInMicrosoft', { id: accountId })
        : await api.call<{ address: string }>('accounts.addMicrosoft', { name: name.trim(), address: address.trim() === '' ? null : address.trim() });
      waitingRef.current = false;
      api.notify(accountId ? translate('Signed in to %@ again.', account.address) : translate('%@ added.', account.address));
      if (open.current) api.setOverlay(null);
      void api.refreshAll();
    } catch (failure) {
      waitingRef.current = false;
      setWaiting(false);
      setError(toCommandError(failure));
    }
  };
  const staysText =
    platform === 'windows'
      ? 'Your mail on this PC stays. The new sign-in is saved once Microsoft accepts it.'
      : platform === 'android' && layout === 'phone'
        ? 'Your mail on this phone stays. The new sign-in is saved once Microsoft accepts it.'
        : 'Your mail on this computer stays. The new sign-in is saved once Microsoft accepts it.';
  return (
    <div className="account-form">
      {accountId ? (
        <>
          <h2 className="dialog-title">{translate('Sign in to %@', givenAddress ?? '')}</h2>
          <p className="dialog-intro">{translate(staysText)}</p>
        </>
      ) : (
        <>
          <button type="button" className="link-button" onClick={onBack} disabled={waiting}>
            <Icon name="chevronLeft" size={12} /> {translate('All services')}
          </button>
          <h2 className="dialog-title">{translate('Add Outlook or Microsoft 365')}</h2>
          <label>
            {translate('Email address (optional)')}
            <input type="email" value={address} disabled={waiting} placeholder="you@outlook.com" onChange={(event) => setAddress(event.target.value)} />
          </label>
          <label>
            {translate('Name in the sidebar')}
            <input value={name} disabled={waiting} placeholder={translate('Work')} onChange={(event) => setName(event.target.value)} />
          </label>
        </>
      )}
      {waiting ? (
        <p className="form-progress">
          <strong>{translate('Finish signing in in your browser')}</strong> {translate('Waiting for Microsoft…')}
        </p>
      ) : (
        <p className="dialog-intro">{translate('A Microsoft sign-in page opens. WrenHollow receives a token for mail only; your password never reaches the app.')}</p>
      )}
      <ErrorLine error={error} />
      <div className="dialog-buttons">
        {waiting ? (
          <button
            type="button"
            className="secondary-button"
            onClick={() => {
              api.call('accounts.cancelMicrosoft').catch(() => {});
            }}
          >
            {translate('Cancel')}
          </button>
        ) : null}
        <button type="button" className="primary-button" data-autofocus disabled={waiting} onClick={() => void start()}>
          {translate('Sign in with Microsoft')}
        </button>
      </div>
    </div>
  );
}

// Settings › Intelligence: what writes AI texts (a model server on this computer, a cloud
// model with the user's own key, or nothing) and which uses each may serve.
import { useEffect, useRef, useState } from 'react';
import { currentLocale, translate } from '../i18n/language';
import { formatList } from '../i18n/format';
import { translateSentence } from '../i18n/sentences';
import { Dialog, Icon, Segmented, SettingsRow, Switch, cutText, useOnLeave, useStoredText } from '../primitives';
import { useMailbox } from '../mail/hooks';
import { Card, Choice } from '../settings/shared';
import { belongsToInputMethod } from '../shell/keyboard';
import { useIntel } from './context';
import type { IntelligenceStore } from './store';
import type { AiUse, CloudProvider, CloudStatus, IntelligenceSettings, IntelligenceView, ServerTestView } from './views';
import { OWN_USES, USER_USES, USE_VOCABULARY, errorText, firmName, providerSettingsName, writerName } from './wording';

export const WRITING_LIMIT = 500;
export const DAILY_LIMITS = [50, 100, 200, 500, 1000] as const;

/** Pages where a user creates an API key, one per provider. */
const KEY_PAGES: Record<CloudProvider, string> = {
  anthropic: 'https://console.anthropic.com/settings/keys',
  openAI: 'https://platform.openai.com/api-keys',
};

export function hasCloudKey(cloud: CloudStatus): boolean {
  return cloud.provider !== null && cloud.hasKey;
}

type CloudAccess = Pick<CloudStatus, 'model' | 'modelOnItsOwn' | 'allowed' | 'onItsOwn' | 'excludedAccounts' | 'dailyLimit'>;

function engineText(engine: IntelligenceSettings['engine'], local: string, off: string): string {
  return translate(engine === 'localServer' ? local : off);
}

function limitText(limit: number): string {
  return translate('%@ requests', new Intl.NumberFormat(currentLocale()).format(limit));
}

function withUse(list: readonly AiUse[], use: AiUse, on: boolean): AiUse[] {
  return on ? [...list.filter((entry) => entry !== use), use] : list.filter((entry) => entry !== use);
}

function withId(list: readonly string[], id: string, present: boolean): string[] {
  return present ? [...list.filter((entry) => entry !== id), id] : list.filter((entry) => entry !== id);
}

/**
 * The commands that change the status, each replacing the store's status with its answer. They
 * run one after another: each answers with the whole status as it left it, so an answer to a
 * command that ran beside a later one could put the later one's change back on show, and the
 * next change would be laid over it.
 */
export function statusActions(store: IntelligenceStore) {
  let chain: Promise<unknown> = Promise.resolve();
  const inTurn = <T,>(work: () => Promise<T>): Promise<T> => {
    const next = chain.then(work);
    chain = next.catch(() => {});
    return next;
  };
  const replaceNow = async (name: string, args: unknown = null): Promise<boolean> => {
    try {
      store.setStatus(await store.call<IntelligenceView>(name, args));
      return true;
    } catch (error) {
      store.notify(errorText(error));
      return false;
    }
  };
  const replace = (name: string, args: unknown = null) => inTurn(() => replaceNow(name, args));
  return {
    /**
     * Settings saves run one after another, so they reach the backend in the order made. Each
     * change is laid over the settings as the save before it left them, not as they were shown
     * when the change was made, so a change made meanwhile is not undone.
     */
    saveSettings(change: Partial<IntelligenceSettings>): Promise<unknown> {
      return inTurn(async () => {
        const settings = store.state.status?.settings;
        if (!settings) return false;
        return replaceNow('intelligence.setSettings', { ...settings, ...change });
      });
    },
    /**
     * Each change carries the whole access state. It is worked out from the state the change
     * before it left, once that one is answered: built from what was shown, a second tick made
     * meanwhile would send the first one back, and mail of an account just unticked would go on
     * being sent.
     */
    setAccess(change: Partial<CloudAccess> | ((cloud: CloudStatus) => Partial<CloudAccess>)): Promise<boolean> {
      return inTurn(async () => {
        const cloud = store.state.status?.cloud;
        if (!cloud) return false;
        const whole: CloudAccess = {
          model: cloud.model,
          modelOnItsOwn: cloud.modelOnItsOwn,
          allowed: cloud.allowed,
          onItsOwn: cloud.onItsOwn,
          excludedAccounts: cloud.excludedAccounts,
          dailyLimit: cloud.dailyLimit,
          ...(typeof change === 'function' ? change(cloud) : change),
        };
        return replaceNow('cloud.setAccess', whole);
      });
    },
    replace,
    /** Connects a cloud key in turn with the other changes; a refusal is for the caller to show. */
    connect(provider: CloudProvider, key: string): Promise<void> {
      return inTurn(async () => {
        store.setStatus(await store.call<IntelligenceView>('cloud.connect', { provider, key }));
      });
    },
  };
}

export function IntelligencePane() {
  const [state, store] = useIntel();
  const [actions] = useState(() => statusActions(store));
  useEffect(() => {
    void store.loadStatus();
  }, [store]);
  const status = state.status;
  if (!status) {
    return (
      <div className="settings-sections">
        <Card>
          <p className="settings-empty">{translate("Intelligence isn't available in this copy.")}</p>
        </Card>
      </div>
    );
  }
  const { settings, cloud } = status;
  const keyed = hasCloudKey(cloud);
  const save = (patch: Partial<IntelligenceSettings>) => void actions.saveSettings(patch);
  return (
    <div className="settings-sections intelligence-pane">
      <Card heading={translate('Writing and summaries')}>
        <SettingsRow
          icon="sparkle"
          title={translate('Written by')}
          detail={
            keyed
              ? engineText(settings.engine, 'A server running on this computer, for anything not allowed below.', "Nothing on this computer: only what's allowed below is written.")
              : engineText(settings.engine, 'Ollama, LM Studio or another OpenAI-compatible server running on this computer.', 'Nothing is written for you.')
          }
          control={
            <Segmented
              label={translate('What writes summaries and drafts')}
              value={settings.engine}
              options={[
                { id: 'localServer', label: translate('A model server on this computer') },
                { id: 'off', label: translate('Off') },
              ]}
              onChange={(engine) => save({ engine })}
            />
          }
        />
        {settings.engine === 'localServer' ? <LocalServerSection status={status} actions={actions} /> : null}
      </Card>
      {!keyed ? (
        <p className="settings-note">
          {translate('These stay on this computer. A model server must be at an address on this computer (127.0.0.1 or localhost), through no proxy. Sorting mail into categories always works, with rules.')}
        </p>
      ) : null}
      <CloudSection status={status} actions={actions} />
      {settings.engine !== 'off' || keyed ? (
        <>
          <Card heading={translate('In the background')} note={translate('Draft with AI, Rewrite, Summarize and Ask your mailbox work whenever you ask, either way.')}>
            <SettingsRow
              icon="doc"
              title={translate('Summaries')}
              detail={translate('A one-line summary in the message list and key points beside the conversation, for recent mail.')}
              control={<Switch label={translate('Summaries')} on={settings.writesSummaries} onChange={(on) => save({ writesSummaries: on })} />}
            />
            <SettingsRow
              icon="reply"
              title={translate('Suggested replies')}
              detail={translate('Three short replies under a message, written in your voice.')}
              control={<Switch label={translate('Suggested replies')} on={settings.suggestsReplies} onChange={(on) => save({ suggestsReplies: on })} />}
            />
          </Card>
          <Card heading={translate('Your writing')} note={translate("Draft with AI, Rewrite and suggested replies follow it. It can't add facts, and summaries aren't affected.")}>
            <WritingInstructions stored={settings.writingInstructions} onSave={(writingInstructions) => save({ writingInstructions })} />
          </Card>
        </>
      ) : null}
    </div>
  );
}

function WritingInstructions({ stored, onSave }: { stored: string; onSave: (text: string) => void }) {
  const [text, setText] = useStoredText(stored);
  const save = () => {
    if (text !== stored) onSave(text);
  };
  useOnLeave(save);
  return (
    <>
      <SettingsRow
        icon="pencil"
        title={translate('How you write')}
        detail={translate('Tone, length, greeting, sign-off and language, in your own words.')}
        control={<span className="char-count">{`${text.length}/${WRITING_LIMIT}`}</span>}
      />
      <textarea
        className="writing-instructions"
        aria-label={translate('How you write: tone, length, greeting, sign-off, language')}
        placeholder={translate("Short and friendly. Start with 'Hi <name>,'. British English.")}
        maxLength={WRITING_LIMIT}
        value={text}
        onChange={(event) => setText(cutText(event.target.value, WRITING_LIMIT))}
        onBlur={save}
      />
    </>
  );
}

type Actions = ReturnType<typeof statusActions>;

/** One use of a cloud model, with what it reads and writes and the switch that allows it. */
function UseRow({ use, on, onChange }: { use: AiUse; on: boolean; onChange: (on: boolean) => void }) {
  const words = USE_VOCABULARY[use];
  return (
    <SettingsRow
      icon={words.icon}
      title={translate(words.title)}
      detail={translate(words.description)}
      control={<Switch label={translate(words.title)} on={on} onChange={onChange} />}
    />
  );
}

function DailyLimitRow({ engine, value, onChange }: { engine: IntelligenceSettings['engine']; value: number; onChange: (limit: number) => void }) {
  return (
    <SettingsRow
      icon="settings"
      title={translate('Daily limit')}
      detail={engineText(engine, 'Past this, your model server or rules take over until tomorrow.', 'Past this, rules take over until tomorrow.')}
      control={<Choice label={translate('Daily limit')} value={value} options={DAILY_LIMITS.map((limit) => [limit, limitText(limit)] as const)} onChange={onChange} />}
    />
  );
}
type TestState = { kind: 'idle' } | { kind: 'running' } | { kind: 'done'; ok: boolean; text: string };

function TestRow({ run }: { run: () => Promise<ServerTestView> }) {
  const [test, setTest] = useState<TestState>({ kind: 'idle' });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const start = async () => {
    setTest({ kind: 'running' });
    try {
      const answer = await run();
      const seconds = new Intl.NumberFormat(currentLocale(), {
        style: 'unit',
        unit: 'second',
        unitDisplay: 'short',
        minimumFractionDigits: 1,
        maximumFractionDigits: 1,
      }).format(answer.seconds ?? 0);
      if (live.current) setTest({ kind: 'done', ok: true, text: translate('Connected to %@ · %@', answer.model, seconds) });
    } catch (error) {
      if (live.current) setTest({ kind: 'done', ok: false, text: errorText(error) });
    }
  };
  const icon = test.kind === 'done' ? (test.ok ? 'check' : 'warning') : 'chevronRight';
  return (
    <SettingsRow
      icon={icon}
      title={translate('Test the connection')}
      detail={test.kind === 'done' ? test.text : translate('Sends a one-line question and shows which model answered.')}
      control={
        <button type="button" className="secondary-button" disabled={test.kind === 'running'} onClick={() => void start()}>
          {test.kind === 'running' ? translate('Testing…') : translate('Test Connection')}
        </button>
      }
    />
  );
}

function LocalServerSection({ status, actions }: { status: IntelligenceView; actions: Actions }) {
  const [, store] = useIntel();
  const { settings, presets } = status;
  const [address, setAddress] = useStoredText(settings.serverAddress);
  const [models, setModels] = useState<string[]>([]);
  // Only the models of the newest address asked about are shown.
  const modelsAsked = useRef(0);
  const loadModels = async () => {
    const ticket = ++modelsAsked.current;
    let list: string[];
    try {
      list = await store.call<string[]>('intelligence.serverModels', { address: settings.serverAddress });
    } catch {
      list = [];
    }
    if (ticket === modelsAsked.current) setModels(Array.isArray(list) ? list : []);
  };
  useEffect(() => {
    void loadModels();
    // The models are asked for again for every stored address.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settings.serverAddress]);
  const saveAddress = () => {
    const trimmed = address.trim();
    if (trimmed !== settings.serverAddress) void actions.saveSettings({ serverAddress: trimmed });
  };
  useOnLeave(saveAddress);
  const options: Array<readonly [string, string]> = [['', translate("Server's first")]];
  if (settings.model !== '' && !models.includes(settings.model)) options.push([settings.model, settings.model]);
  for (const model of models) options.push([model, model]);
  return (
    <>
      <SettingsRow
        icon="laptop"
        title={translate('Server address')}
        detail={translate('Its OpenAI-compatible address, ending in /v1.')}
        control={
          <span className="preset-buttons">
            {presets.map((preset) => (
              <button
                key={preset.name}
                type="button"
                className="secondary-button"
                aria-pressed={preset.address === settings.serverAddress}
                onClick={() => void actions.saveSettings({ serverAddress: preset.address })}
              >
                {preset.name}
              </button>
            ))}
          </span>
        }
      />
      <input
        className="server-address"
        aria-label={translate('Server address')}
        placeholder={presets[0]?.address ?? ''}
        spellCheck={false}
        value={address}
        onChange={(event) => setAddress(event.target.value)}
        onBlur={saveAddress}
        onKeyDown={(event) => {
          // The Enter that ends an input method's composition only commits the letters.
          if (event.key === 'Enter' && !belongsToInputMethod(event.nativeEvent)) saveAddress();
        }}
      />
      <SettingsRow
        icon="settings"
        title={translate('Model')}
        detail={models.length === 0 ? translate("The server's first model, unless you choose one.") : undefined}
        control={
          <span className="model-choice">
            <Choice label={translate('Model')} value={settings.model} options={options} onChange={(model) => void actions.saveSettings({ model })} />
            <button type="button" className="icon-button" aria-label={translate('Reload models')} title={translate("Reload the server's models")} onClick={() => void loadModels()}>
              <Icon name="refresh" size={14} />
            </button>
          </span>
        }
      />
      <TestRow
        key={settings.serverAddress}
        run={() => store.call<ServerTestView>('intelligence.testServer', store.state.status?.settings ?? settings)}
      />
    </>
  );
}

function CloudModelPicker({ title, value, provider, cloud, onChange, actions }: { title: string; value: string; provider: CloudProvider; cloud: CloudStatus; onChange: (model: string) => void; actions: Actions }) {
  const options: Array<readonly [string, string]> = cloud.models.map((model) => [model.id, model.name || model.id] as const);
  if (!cloud.models.some((model) => model.id === value)) options.unshift([value, value]);
  return (
    <SettingsRow
      icon="settings"
      title={title}
      detail={translate("From %@'s list for your key.", firmName(provider))}
      control={
        <span className="model-choice">
          <Choice label={title} value={value} options={options} onChange={onChange} />
          <button
            type="button"
            className="icon-button"
            aria-label={translate('Reload models')}
            title={translate('Ask %@ for its list again', firmName(provider))}
            onClick={() => void actions.replace('cloud.reloadModels')}
          >
            <Icon name="refresh" size={14} />
          </button>
        </span>
      }
    />
  );
}

function CloudSection({ status, actions }: { status: IntelligenceView; actions: Actions }) {
  const [, store] = useIntel();
  const mailbox = useMailbox();
  const accounts = mailbox.sidebar?.accounts ?? [];
  const { cloud, settings } = status;
  const [sheet, setSheet] = useState<CloudProvider | null>(null);
  const [removing, setRemoving] = useState(false);
  const [consent, setConsent] = useState<AiUse | null>(null);
  const keySheet = sheet ? (
    <CloudKeySheet initial={sheet} actions={actions} onClose={() => setSheet(null)} />
  ) : null;
  if (!hasCloudKey(cloud) || !cloud.provider) {
    return (
      <>
        <Card
          heading={translate('Cloud model')}
          note={translate('Optional. Your mail would go directly from this computer to the provider you choose, only for what you allow. WrenHollow has no server in between.')}
        >
          <SettingsRow
            icon="key"
            title={translate('Use your own Claude or OpenAI key')}
            detail={translate('Off. Nothing goes to a cloud model.')}
            control={
              <button type="button" className="secondary-button" onClick={() => setSheet('anthropic')}>
                {translate('Add Key…')}
              </button>
            }
          />
        </Card>
        {keySheet}
      </>
    );
  }
  const provider = cloud.provider;
  const firm = firmName(provider);
  const ownOn = cloud.onItsOwn.length > 0;
  return (
    <>
      <Card heading={translate('Cloud model')}>
        <SettingsRow
          icon={cloud.problem ? 'warning' : 'key'}
          title={providerSettingsName(provider)}
          detail={cloud.problem ? translateSentence(cloud.problem) : translate('Your key is kept on this computer. WrenHollow has no server in between.')}
          control={
            <span className="row-buttons">
              <button type="button" className="secondary-button" onClick={() => setSheet(provider)}>
                {translate('Replace Key…')}
              </button>
              <button type="button" className="secondary-button" onClick={() => setRemoving(true)}>
                {translate('Remove')}
              </button>
            </span>
          }
        />
        <CloudModelPicker
          title={translate('Model')}
          value={cloud.model || cloud.defaultModel}
          provider={provider}
          cloud={cloud}
          actions={actions}
          onChange={(model) => void actions.setAccess({ model })}
        />
        <TestRow run={() => store.call<ServerTestView>('cloud.test')} />
      </Card>
      <Card heading={translate('When you ask')} note={translate('Sent only when you press the button. Opening a conversation sends nothing.')}>
        {USER_USES.map((use) => (
          <UseRow key={use} use={use} on={cloud.allowed.includes(use)} onChange={(on) => void actions.setAccess((now) => ({ allowed: withUse(now.allowed, use, on) }))} />
        ))}
      </Card>
      <Card
        heading={translate('On its own')}
        note={engineText(settings.engine, 'Off until you agree. With these off, your model server or rules do them, as now.', 'Off until you agree. With these off, rules do them, as now.')}
      >
        {OWN_USES.map((use) => (
          <UseRow
            key={use}
            use={use}
            on={cloud.onItsOwn.includes(use)}
            onChange={(on) => {
              if (on && !cloud.agreed.includes(use)) setConsent(use);
              else void actions.setAccess((now) => ({ onItsOwn: withUse(now.onItsOwn, use, on) }));
            }}
          />
        ))}
        {ownOn ? (
          <>
            <CloudModelPicker
              title={translate('Model for these')}
              value={cloud.modelOnItsOwn || cloud.defaultModelOnItsOwn}
              provider={provider}
              cloud={cloud}
              actions={actions}
              onChange={(modelOnItsOwn) => void actions.setAccess({ modelOnItsOwn })}
            />
            <DailyLimitRow engine={settings.engine} value={cloud.dailyLimit} onChange={(dailyLimit) => void actions.setAccess({ dailyLimit })} />
          </>
        ) : null}
      </Card>
      <Card heading={translate('Accounts it may read')} note={translate('Mail in an unticked account is never sent. Neither is suspected phishing or spam.')}>
        {accounts.map((account) => (
          <label key={account.id} className="settings-row account-tick">
            <input
              type="checkbox"
              checked={!cloud.excludedAccounts.includes(account.id)}
              onChange={(event) => {
                const excluded = !event.target.checked;
                void actions.setAccess((now) => ({ excludedAccounts: withId(now.excludedAccounts, account.id, excluded) }));
              }}
            />
            <span className="settings-text">
              <span className="settings-title">{account.name}</span>
              <span className="settings-detail">{account.address}</span>
            </span>
          </label>
        ))}
      </Card>
      {keySheet}
      {removing ? (
        <Dialog role="alertdialog" label={translate('Remove your %@ key?', firm)} onClose={() => setRemoving(false)}>
          <h2>{translate('Remove your %@ key?', firm)}</h2>
          <p>{translate("Nothing more goes to %@. What you've allowed here is forgotten, and the key is deleted from this computer.", firm)}</p>
          <div className="dialog-buttons">
            <button type="button" className="secondary-button" onClick={() => setRemoving(false)}>
              {translate('Cancel')}
            </button>
            <button
              type="button"
              className="primary-button danger"
              onClick={() => {
                setRemoving(false);
                void actions.replace('cloud.remove');
              }}
            >
              {translate('Remove Key')}
            </button>
          </div>
        </Dialog>
      ) : null}
      {consent ? (
        <OnItsOwnConsent
          use={consent}
          status={status}
          accountNames={accounts.filter((account) => !cloud.excludedAccounts.includes(account.id)).map((account) => account.name)}
          onClose={() => setConsent(null)}
          onAgree={(dailyLimit) => {
            setConsent(null);
            void actions.setAccess((now) => ({ onItsOwn: withUse(now.onItsOwn, consent, true), dailyLimit }));
          }}
        />
      ) : null}
    </>
  );
}

export function CloudKeySheet({
  initial,
  actions,
  onClose,
}: {
  initial: CloudProvider;
  actions: Actions;
  onClose: () => void;
}) {
  const [, store] = useIntel();
  const [provider, setProvider] = useState<CloudProvider>(initial);
  const [key, setKey] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [connecting, setConnecting] = useState(false);
  const firm = firmName(provider);
  const trimmed = key.trim();
  const connect = async () => {
    if (trimmed === '' || connecting) return;
    setConnecting(true);
    setError(null);
    try {
      await actions.connect(provider, trimmed);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setConnecting(false);
    }
  };
  return (
    <Dialog label={translate('Connect a cloud model?')} className="cloud-key-sheet" onClose={onClose}>
      <div className="sheet-head">
        <Icon name="key" size={20} />
        <h2>{translate('Connect a cloud model?')}</h2>
      </div>
      <p className="settings-note">{translate('Your mail will go to the provider you choose.')}</p>
      <Segmented
        label={translate('Provider')}
        value={provider}
        options={[
          { id: 'anthropic', label: translate('Claude (Anthropic)') },
          { id: 'openAI', label: 'OpenAI' },
        ]}
        onChange={(next) => {
          setProvider(next);
          setError(null);
        }}
      />
      <input
        type="password"
        data-autofocus=""
        autoComplete="off"
        aria-label={translate('Paste your %@ API key', firm)}
        placeholder={translate('Paste your %@ API key', firm)}
        value={key}
        onChange={(event) => setKey(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !belongsToInputMethod(event.nativeEvent)) {
            event.preventDefault();
            void connect();
          }
        }}
      />
      {error ? (
        <p className="sheet-error" role="alert">
          {error}
        </p>
      ) : null}
      <button type="button" className="link-button" onClick={() => void store.call('link.open', { url: KEY_PAGES[provider] }).catch(() => {})}>
        <Icon name="link" size={13} /> {translate('Get a key from %@', firm)}
      </button>
      <ul className="consent-points">
        <li>
          <strong>{translate('Only when you ask.')}</strong>{' '}
          {translate('Summarize, Draft with AI, Rewrite, Ask your mailbox and Write Rule send what they need when you press the button, including message and attachment text.')}
        </li>
        <li>
          <strong>{translate('Nothing in the background.')}</strong>{' '}
          {translate('Opening a conversation sends nothing. Automatic features stay on this computer unless you turn them on.')}
        </li>
        <li>
          <strong>{translate('Directly to %@.', firm)}</strong>{' '}
          {translate("WrenHollow has no server in between, and your key stays on this computer. %@'s terms decide what it keeps and for how long.", firm)}
        </li>
        <li>
          <strong>{translate('On your bill.')}</strong> {translate('%@ charges your key for each request.', firm)}
        </li>
      </ul>
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" onClick={onClose}>
          {translate('Cancel')}
        </button>
        <button type="button" className="primary-button" disabled={trimmed === '' || connecting} onClick={() => void connect()}>
          {connecting ? translate('Connecting…') : translate('Connect')}
        </button>
      </div>
    </Dialog>
  );
}

const CONSENT_TITLES: Partial<Record<AiUse, string>> = {
  waitingOn: 'Send mail you write to %@ without asking?',
  morningBrief: "Send each day's mail to %@ without asking?",
};
const CONSENT_LEADS: Partial<Record<AiUse, [string, string]>> = {
  waitingOn: ['What you send goes to %@', 'as you send it, when it might wait on an answer.'],
  morningBrief: ['The mail that needs you most goes to %@', 'when the brief is written each day.'],
};

export function OnItsOwnConsent({
  use,
  status,
  accountNames,
  onClose,
  onAgree,
}: {
  use: AiUse;
  status: IntelligenceView;
  accountNames: string[];
  onClose: () => void;
  onAgree: (dailyLimit: number) => void;
}) {
  const provider = status.cloud.provider ?? 'anthropic';
  const [limit, setLimit] = useState(status.cloud.dailyLimit);
  const title = translate(CONSENT_TITLES[use] ?? 'Send new mail to %@ without asking?', writerName(provider));
  const [lead, rest] = CONSENT_LEADS[use] ?? ['Each new message goes to %@', 'as it arrives, whether or not you open it.'];
  const useTitle = translate(USE_VOCABULARY[use].title);
  const engine = status.settings.engine;
  return (
    <Dialog label={title} className="own-consent" onClose={onClose}>
      <div className="sheet-head">
        <Icon name={USE_VOCABULARY[use].icon} size={20} />
        <h2>{title}</h2>
      </div>
      <p className="settings-note">{accountNames.length > 0 ? translate('%@, for %@.', useTitle, formatList(accountNames)) : translate('%@.', useTitle)}</p>
      <ul className="consent-points">
        <li>
          <strong>{translate(lead, firmName(provider))}</strong> {translate(rest)}
        </li>
        <li>
          <strong>{translate('From now on.')}</strong>{' '}
          {engineText(engine, "Mail that's already here isn't sent. Your model server or rules keep handling it.", "Mail that's already here isn't sent. Rules keep handling it.")}
        </li>
        <li>
          <strong>{translate('On your bill.')}</strong>{' '}
          {translate('%@ charges your key for each request, so this can cost much more than asking now and then.', firmName(provider))}
        </li>
      </ul>
      <section className="settings-card">
        <DailyLimitRow engine={engine} value={limit} onChange={setLimit} />
      </section>
      <p className="settings-note">{translate('Suspected phishing, spam and unticked accounts are never sent.')}</p>
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" onClick={onClose}>
          {translate('Keep on This Computer')}
        </button>
        <button type="button" className="primary-button" onClick={() => onAgree(limit)}>
          {translate('Turn On')}
        </button>
      </div>
    </Dialog>
  );
}

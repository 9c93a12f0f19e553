// Outside assistants in the interface: the section of Settings › Intelligence with its
// switch and consent, the "What left this computer" receipt of the Privacy pane, and the
// banner over a draft an assistant wrote.
import { useEffect, useRef, useState } from 'react';
import { formatCount, formatList } from '../i18n/format';
import { currentLocale, translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { Dialog, Icon, SettingsRow, Switch } from '../primitives';
import { useApp } from '../root/context';
import { useMailbox } from '../mail/hooks';
import { Card, createChangeQueue } from '../settings/shared';
import { dayDifference, isShownTime } from '../i18n/format';
import type { AssistantMark, AssistantsView, ReceiptRow, ReceiptView } from './views';
import { errorText, firmName } from './wording';

const WEEK_MS = 604_800_000;

/** One sentence per assistant that did something this week; null when none did. */
export function assistantsWeekText(week: AssistantsView['week']): string | null {
  const sentences = week.flatMap((entry) => {
    const phrases: string[] = [];
    if (entry.conversations > 0) phrases.push(translate('read %lld conversations', entry.conversations));
    if (entry.lookups > 0) phrases.push(translate('searched or listed your mail %lld times', entry.lookups));
    if (entry.drafts > 0) phrases.push(translate('saved %lld drafts', entry.drafts));
    return phrases.length === 0 ? [] : [translate('%@ %@.', entry.client, formatList(phrases))];
  });
  return sentences.length === 0 ? null : sentences.join(' ');
}

export function lastConnectedText(ms: number, now: number): string {
  if (!isShownTime(ms)) return '';
  const locale = currentLocale();
  const time = new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(ms);
  const days = dayDifference(ms, now);
  if (days === 0) return translate('Last connected today at %@.', time);
  if (days === 1) return translate('Last connected yesterday at %@.', time);
  return translate('Last connected %@ at %@.', new Intl.DateTimeFormat(locale, { weekday: 'long' }).format(ms), time);
}

export function thisWeekDetail(view: AssistantsView, now: number): string {
  const week = assistantsWeekText(view.week) ?? translate('No assistant has read your mail.');
  if (view.lastConnectedMs !== null && isShownTime(view.lastConnectedMs) && now - view.lastConnectedMs < WEEK_MS) return `${week} ${lastConnectedText(view.lastConnectedMs, now)}`;
  return week;
}

type AssistantsChoice = Pick<AssistantsView, 'isOn' | 'excludedAccounts'>;

/**
 * The assistants state, loaded when the view is shown, and the operation that changes it: a
 * step from the switches as they are to the switches wanted, worked out over what the backend
 * holds when the change before it has been answered.
 */
type AssistantsStep = (now: AssistantsChoice) => AssistantsChoice;

export function useAssistants(): [AssistantsView | null, (step: AssistantsStep) => Promise<void>] {
  const { api } = useApp();
  const [view, setView] = useState<AssistantsView | null>(null);
  const live = useRef(true);
  const [queue] = useState(() =>
    createChangeQueue<AssistantsView>({
      save: ({ isOn, excludedAccounts }) =>
        api.call<AssistantsView>('assistants.set', { isOn, excludedAccounts }),
      failed: async (error) => {
        api.notify(errorText(error));
        // A change whose file could not be written still took effect: show what holds now.
        return (await api.call<AssistantsView>('assistants.get')) ?? null;
      },
      show: (shown) => live.current && setView(shown),
    }),
  );
  useEffect(() => {
    live.current = true;
    api.call<AssistantsView>('assistants.get').then(
      (answer) => (answer ? queue.hold(answer) : live.current && setView(null)),
      () => live.current && setView(null),
    );
    return () => {
      live.current = false;
    };
  }, [api, queue]);
  const set = (step: AssistantsStep) => queue.change((held) => ({ ...held, ...step(held) }));
  return [view, set];
}

export function AssistantsSection() {
  const [view, set] = useAssistants();
  const mailbox = useMailbox();
  const [consent, setConsent] = useState(false);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copyTimer.current), []);
  if (!view || !view.supported) return null;
  const now = Date.now();
  const accounts = mailbox.sidebar?.accounts ?? [];
  const label = translate('Let assistants read mail and save drafts');
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(view.snippet);
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      // Nothing was copied; the button keeps its label.
    }
  };
  return (
    <div className="assistants-section">
      <h2 className="settings-heading">{translate('Outside assistants')}</h2>
      <section className="settings-card" aria-label={translate('Outside assistants')}>
        <SettingsRow
          icon="sparkle"
          title={label}
          detail={view.startProblem ? translateSentence(view.startProblem) : (view.isOn ? translate('On. Works while WrenHollow is open and unlocked.') : translate('Off. No app can reach your mail through WrenHollow.'))}
          control={<Switch label={label} on={view.isOn} onChange={(on) => (on ? setConsent(true) : void set((now) => ({ ...now, isOn: false })))} />}
        />
        {view.isOn ? <SettingsRow icon="doc" title={translate('This week')} detail={thisWeekDetail(view, now)} /> : null}
      </section>
      {!view.isOn ? <p className="settings-note">{translate('For an assistant such as Claude Desktop, through MCP. It can never send, archive or delete.')}</p> : null}
      {view.isOn ? (
        <>
          <section className="settings-card" aria-label={translate('Connect an assistant')}>
            <SettingsRow
              icon="doc"
              title={translate('Connect an assistant')}
              detail={translate("Paste this into its MCP settings. WrenHollow doesn't change other apps' settings.")}
              control={
                <button type="button" className="secondary-button" onClick={() => void copy()}>
                  {copied ? (
                    <>
                      <Icon name="check" size={13} /> {translate('Copied')}
                    </>
                  ) : (
                    translate('Copy')
                  )}
                </button>
              }
            />
            <pre className="assistants-snippet" aria-label={translate('Settings to paste')}>
              {view.snippet}
            </pre>
          </section>
          <Card heading={translate('Accounts assistants may read')}>
            {accounts.map((account) => (
              <SettingsRow
                key={account.id}
                icon="at"
                title={account.name}
                detail={account.address}
                control={
                  <Switch
                    label={account.name}
                    on={!view.excludedAccounts.includes(account.id)}
                    onChange={(on) =>
                      void set((now) => {
                        const others = now.excludedAccounts.filter((id) => id !== account.id);
                        const excludedAccounts = on ? others : [...others, account.id];
                        return { isOn: true, excludedAccounts };
                      })
                    }
                  />
                }
              />
            ))}
          </Card>
          <p className="settings-note">
            {translate("Assistants can never send, archive or delete. Suspected phishing, spam, Junk and Trash stay hidden from them. Coding agents such as Claude Code can't reach your mail from here.")}
          </p>
        </>
      ) : null}
      {consent ? (
        <AssistantsConsent
          onCancel={() => setConsent(false)}
          onTurnOn={() => {
            setConsent(false);
            void set((now) => ({ ...now, isOn: true }));
          }}
        />
      ) : null}
    </div>
  );
}

function ConsentCard({ title, icon, lines }: { title: string; icon: string; lines: readonly string[] }) {
  return (
    <section className="settings-card" aria-label={title}>
      <h3>{title}</h3>
      {lines.map((line) => (
        <p key={line} className="consent-line">
          <Icon name={icon} size={13} /> {translate(line)}
        </p>
      ))}
    </section>
  );
}

export function AssistantsConsent({ onCancel, onTurnOn }: { onCancel: () => void; onTurnOn: () => void }) {
  const { platform } = useApp();
  const title = translate('Let outside assistants read your mail?');
  return (
    <Dialog label={title} className="assistants-consent" onClose={onCancel}>
      <h2>{title}</h2>
      <p>{translate('An assistant you connect, while WrenHollow is open and unlocked.')}</p>
      <ConsentCard title={translate('It can')} icon="check" lines={['Search and read mail in the accounts you allow', 'See Today, Waiting On and deadlines', 'Save drafts for you to check']} />
      <ConsentCard title={translate("It can't")} icon="close" lines={['Send, archive, move or delete anything', 'See suspected phishing, spam, Junk or Trash', 'Open attachments']} />
      <p className="consent-line">
        <Icon name="link" size={13} />{' '}
        <strong>{platform === 'windows' ? translate('What it reads can leave this PC.') : translate('What it reads can leave this computer.')}</strong>{' '}
        {translate('An assistant that runs in the cloud sends what it reads to its provider, and one with web or other tools can pass it on.')}
      </p>
      <p className="consent-line">
        <Icon name="warning" size={13} /> <strong>{translate('Emails can try to fool it.')}</strong>{' '}
        {translate('Anyone can write instructions to your assistant in an email, so check every draft before you send it.')}
      </p>
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" onClick={onCancel}>
          {translate('Cancel')}
        </button>
        <button type="button" className="primary-button" onClick={onTurnOn}>
          {translate('Turn On')}
        </button>
      </div>
    </Dialog>
  );
}

/** The title and detail of one row of the receipt. */
export function receiptRowText(row: ReceiptRow, isOnItsOwnOn: boolean): { title: string; detail: string } {
  const listed = (entries: ReadonlyArray<[number, string]>) => entries.filter(([count]) => count > 0).map(([count, text]) => translate(text, count));
  if (row.provider) {
    const list = listed([
      [row.summaries, '%lld summaries'],
      [row.drafts, '%lld drafts or rewrites'],
      [row.questions, '%lld questions'],
      [row.rules, '%lld rules'],
    ]);
    return {
      title: translate('Sent to %@', firmName(row.provider)),
      detail: list.length > 0 ? translate('%@, when you asked', formatList(list)) : translate('Nothing this week.'),
    };
  }
  const list = listed([
    [row.summaries, '%lld summaries'],
    [row.read, '%lld messages read for Today'],
    [row.sent, '%lld sent messages'],
    [row.briefs, '%lld Morning briefs'],
  ]);
  return {
    title: translate('Sent on its own'),
    detail: list.length > 0 ? formatList(list) : isOnItsOwnOn ? translate('Nothing this week.') : translate('Nothing. On its own is off in Settings › Intelligence'),
  };
}

export function PrivacyReceipt() {
  const { api, platform } = useApp();
  const [assistants] = useAssistants();
  const [receipt, setReceipt] = useState<ReceiptView | null>(null);
  useEffect(() => {
    let live = true;
    api.call<ReceiptView>('intelligence.receipt').then(
      (answer) => live && setReceipt(answer ?? null),
      () => live && setReceipt(null),
    );
    return () => {
      live = false;
    };
  }, [api]);
  const week = assistants ? assistantsWeekText(assistants.week) : null;
  const showAssistants = Boolean(assistants?.supported && (assistants.isOn || week));
  const rows = receipt?.rows ?? [];
  if (!showAssistants && rows.length === 0) return null;
  const pc = platform === 'windows';
  return (
    <Card
      heading={pc ? translate('What left this PC') : translate('What left this computer')}
      note={
        pc
          ? translate('Counts only, kept on this PC: no message text, subjects or addresses.')
          : translate('Counts only, kept on this computer: no message text, subjects or addresses.')
      }
    >
      {rows.map((row, index) => {
        const text = receiptRowText(row, receipt?.isOnItsOwnOn ?? false);
        return <SettingsRow key={index} icon={row.provider ? 'send' : 'clock'} title={text.title} detail={text.detail} control={<span className="count-badge">{formatCount(row.count)}</span>} />;
      })}
      {showAssistants && assistants ? (
        <SettingsRow
          icon="sparkle"
          title={translate('Read by assistants')}
          detail={week ?? translate('No assistant has read your mail this week.')}
          control={<span className="count-badge">{formatCount(assistants.totalReads)}</span>}
        />
      ) : null}
    </Card>
  );
}

export function AssistantDraftBanner({ draftId, fromMessageId }: { draftId: string; fromMessageId?: string | null }) {
  const { api } = useApp();
  const [mark, setMark] = useState<AssistantMark | null>(null);
  useEffect(() => {
    let live = true;
    setMark(null);
    const args: Record<string, string> = { draftId };
    if (fromMessageId) args.fromMessageId = fromMessageId;
    api.call<AssistantMark | null>('assistants.mark', args).then(
      (answer) => live && setMark(answer ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api, draftId, fromMessageId]);
  if (!mark) return null;
  return (
    <p className="assistants-banner">
      <Icon name="sparkle" size={14} /> <strong>{translate('%@ wrote this draft.', mark.client)}</strong>{' '}
      {translate('It chose the recipient and the text, and emails can mislead it. Check both before you send.')}
      {mark.neverWrittenTo.length > 0 ? ` ${translate("You've never written to %@.", formatList(mark.neverWrittenTo))}` : null}
    </p>
  );
}

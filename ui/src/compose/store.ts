// The compose state of the page: the open composers with their savers and tabs, the
// identities, templates and settings they use, the Outbox rows, and the send flow with its
// checks, undo window and the notices that follow.
import { translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { formatRecipient, isValidAddress } from '../primitives/recipients';
import type { NoticeAction, UndoRecord } from '../shell/frame';
import { COMPOSE_TABS_KEY, readStored, writeStored } from '../storage';
import { type AppEventPayload, type Transport, callCommand, toCommandError } from '../transport';
import { identityOf, localisedTemplate, quietName, sendTimeLabel, swapSignature, withSuggestedText } from './draft';
import { isEmptyDraft } from './draft';
import { commitTyped, incompleteAddresses } from './recipients';
import { DraftSaver } from './saver';
import type {
  ComposeDraft,
  ComposeSettings,
  ComposeStartArgs,
  DraftAttachmentView,
  IdentityView,
  OutboxItemView,
  SendIssueView,
  SendResultView,
  TemplateView,
} from './views';

export const SAVE_ALL_LIMIT_MS = 1_500;
const REMINDER_NOTICE_SECONDS = 12;

export interface Composer {
  key: number;
  id: string;
  draft: ComposeDraft;
  saver: DraftSaver;
  error: string | null;
  fresh: boolean;
  sendAgainFrom: string | null;
  attaching: number;
  sending: boolean;
}

export interface PendingChecks {
  key: number;
  issues: SendIssueView[];
  quietName: string;
}

export interface ComposeState {
  composers: Composer[];
  activeKey: number | null;
  identities: IdentityView[];
  templates: TemplateView[];
  settings: ComposeSettings | null;
  outbox: OutboxItemView[];
  checks: PendingChecks | null;
}

/** What the compose state needs of the window: notices and a refresh of the mailbox. */
export interface ComposeHost {
  notify(message: string, undo?: UndoRecord, options?: { action?: NoticeAction; seconds?: number }): void;
  currentNotice(): { undo?: UndoRecord } | null;
  refreshMailbox(): Promise<void> | void;
}

export interface SendMode {
  archive?: boolean;
  sendAtMs?: number;
}

export type TypedText = Partial<Record<'to' | 'cc' | 'bcc', string>>;
export type CheckAnswer = 'fix' | 'send' | 'quiet';

export interface AttachFile {
  name: string;
  type: string;
  size: number;
  read(): Promise<string>;
}

export interface ComposeStore {
  readonly state: ComposeState;
  subscribe(listener: () => void): () => void;
  call<T = unknown>(name: string, args?: unknown): Promise<T>;
  load(): Promise<void>;
  restoreTabs(): Promise<void>;
  start(args: ComposeStartArgs, suggestedText?: string): Promise<void>;
  editQueued(id: string): Promise<void>;
  activate(key: number | null): void;
  tuckAway(): void;
  change(key: number, edit: (draft: ComposeDraft) => ComposeDraft): void;
  chooseIdentity(key: number, identity: IdentityView): void;
  close(key: number): Promise<void>;
  discard(key: number): Promise<void>;
  /** Answers, for each file in order, the attachment it became, or null when it was not added. */
  attach(key: number, files: AttachFile[], inline: boolean): Promise<Array<DraftAttachmentView | null>>;
  /** Sends after the checks; `committed` is told once the typed addresses joined the draft. */
  send(key: number, mode?: SendMode, typed?: TypedText, committed?: () => void): Promise<boolean>;
  answerChecks(answer: CheckAnswer): void;
  undoSend(record: UndoRecord): Promise<void>;
  onEvent(event: AppEventPayload): void;
  loadOutbox(): Promise<void>;
  retry(id: string): Promise<void>;
  discardQueued(id: string): Promise<void>;
  loadSettings(): Promise<void>;
  setSettings(settings: ComposeSettings): Promise<void>;
  loadIdentities(): Promise<void>;
  loadTemplates(): Promise<void>;
  saveAll(): Promise<void>;
  setError(key: number, message: string | null): void;
  /** Hands the streamed steps of one AI draft to `listener` until it is removed. */
  watchAiDraft(requestId: string, listener: (step: AiDraftStep) => void): () => void;
  /** Runs `before` when the composer is closed, before its last save; returns the undo. */
  beforeClose(key: number, before: () => void): () => void;
  /**
   * Lets the composer's view hand over the text still typed in its address fields (`take`
   * answers it and empties the fields) when all drafts are saved; returns the undo.
   */
  holdTyped(key: number, take: () => TypedText): () => void;
}

export interface AiDraftStep {
  requestId: string;
  subject: string;
  body: string;
  finished: boolean;
  error: string | null;
}

const SENTENCES = {
  to: '“%@” in To isn\'t a complete address.',
  cc: '“%@” in Cc isn\'t a complete address.',
  bcc: '“%@” in Bcc isn\'t a complete address.',
} as const;

const ON_THE_WAY = "This message is already on its way, so the file wasn't added.";
const TOO_LARGE = 'Attachments are larger than 25 MB, which most servers refuse.';

function storedIds(): string[] {
  const stored = readStored(COMPOSE_TABS_KEY);
  return Array.isArray(stored) ? stored.filter((id): id is string => typeof id === 'string') : [];
}

function writeTabs(ids: string[]): void {
  if (ids.length > 0) writeStored(COMPOSE_TABS_KEY, ids);
  else {
    try {
      globalThis.localStorage?.removeItem(COMPOSE_TABS_KEY);
    } catch {
      // Storage refused: the list is simply not remembered.
    }
  }
}

export function createComposeStore(transport: Transport, host: ComposeHost): ComposeStore {
  let state: ComposeState = { composers: [], activeKey: null, identities: [], templates: [], settings: null, outbox: [], checks: null };
  const listeners = new Set<() => void>();
  let nextKey = 0;
  // Drafts whose sending this page started and has not seen end.
  const tracked = new Set<string>();
  let checksAnswer: ((answer: CheckAnswer) => void) | null = null;
  const aiDrafts = new Map<string, (step: AiDraftStep) => void>();
  const closing = new Map<number, () => void>();
  const typedTexts = new Map<number, () => TypedText>();
  let savingSettings: Promise<void> = Promise.resolve();
  let settingsSaves = 0;
  let settingsAsked = 0;
  let settingsShown = 0;

  const set = (patch: Partial<ComposeState>) => {
    const before = state.composers.map((composer) => composer.id).join('\n');
    state = { ...state, ...patch };
    if (patch.composers && state.composers.map((composer) => composer.id).join('\n') !== before) {
      writeTabs(state.composers.map((composer) => composer.id));
    }
    for (const listener of [...listeners]) listener();
  };
  const call = <T>(name: string, args: unknown = null) => callCommand<T>(transport, name, args);
  const find = (key: number) => state.composers.find((composer) => composer.key === key);
  const patchComposer = (key: number, patch: Partial<Composer>) => {
    if (!find(key)) return;
    set({ composers: state.composers.map((composer) => (composer.key === key ? { ...composer, ...patch } : composer)) });
  };
  const removeComposer = (key: number) => {
    const composers = state.composers.filter((composer) => composer.key !== key);
    const activeKey = state.activeKey === key ? (composers.at(-1)?.key ?? null) : state.activeKey;
    set({ composers, activeKey });
  };

  const addComposer = (draft: ComposeDraft, options: { fresh: boolean; sendAgainFrom?: string | null; activate: boolean }) => {
    const open = state.composers.find((composer) => composer.id === draft.id);
    if (open) {
      if (options.activate) set({ activeKey: open.key });
      return;
    }
    nextKey += 1;
    const key = nextKey;
    const saver = new DraftSaver(
      draft,
      (current, mirror, removed) => call('compose.save', { draft: current, mirror, removedAttachmentIds: removed }),
      (message) => patchComposer(key, { error: message }),
    );
    saver.listen((next) => patchComposer(key, { draft: next }));
    const composer: Composer = {
      key,
      id: draft.id,
      draft,
      saver,
      error: null,
      fresh: options.fresh,
      sendAgainFrom: options.sendAgainFrom ?? null,
      attaching: 0,
      sending: false,
    };
    set({ composers: [...state.composers, composer], activeKey: options.activate ? key : state.activeKey });
  };

  // Loads overlap (every change of the Outbox asks again) and are answered in any order: an
  // answer older than one already shown would bring back a message that went out meanwhile.
  let outboxAsked = 0;
  let outboxShown = 0;
  const loadOutbox = async () => {
    const ticket = ++outboxAsked;
    try {
      const outbox = await call<OutboxItemView[]>('outbox.list');
      if (ticket < outboxShown) return;
      outboxShown = ticket;
      set({ outbox });
    } catch {
      // The rows stay as they were; the next change reloads them.
    }
  };

  /** Takes a queued send back; null, said to the user, when it could not be taken back. */
  const takeBack = async (id: string) => {
    let draft: ComposeDraft | null = null;
    try {
      draft = await call<ComposeDraft | null>('compose.undoSend', { id });
      tracked.delete(id);
      if (!draft) host.notify(translate('Already sent'));
    } catch (error) {
      host.notify(toCommandError(error).message);
    }
    void loadOutbox();
    return draft;
  };

  const reopen = async (id: string) => {
    const draft = await takeBack(id);
    if (draft) addComposer(draft, { fresh: false, activate: true });
  };

  const waitForAttachments = async (key: number) => {
    while ((find(key)?.attaching ?? 0) > 0) await new Promise((resolve) => setTimeout(resolve, 50));
    await find(key)?.saver.drained();
  };

  // One sheet at a time: the findings of a second draft sent meanwhile (its files took a while)
  // wait for the first answer, or that answer would go to the wrong send and the other hang.
  let checksShown: Promise<unknown> = Promise.resolve();
  const askChecks = (key: number, issues: SendIssueView[], draft: ComposeDraft) => {
    const asked = checksShown.then(
      () =>
        new Promise<CheckAnswer>((resolve) => {
          checksAnswer = resolve;
          set({ checks: { key, issues, quietName: quietName(issues, draft) } });
        }),
    );
    checksShown = asked;
    return asked;
  };

  const store: ComposeStore = {
    get state() {
      return state;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    call: (name, args = null) => call(name, args),
    async load() {
      await Promise.all([store.loadIdentities(), store.loadTemplates(), store.loadSettings(), loadOutbox()]);
    },
    async restoreTabs() {
      for (const id of storedIds()) {
        try {
          const draft = await call<ComposeDraft>('compose.open', { id });
          if (draft.state === 'editing') addComposer(draft, { fresh: false, activate: false });
        } catch {
          // A draft that is gone or unreadable gets no tab.
        }
      }
      writeTabs(state.composers.map((composer) => composer.id));
    },
    async start(args, suggestedText) {
      try {
        let draft = await call<ComposeDraft>('compose.start', args);
        if (suggestedText) draft = withSuggestedText(draft, suggestedText);
        addComposer(draft, {
          fresh: args.kind !== 'sendAgain' && !suggestedText,
          sendAgainFrom: args.kind === 'sendAgain' ? (args.messageId ?? null) : null,
          activate: true,
        });
        if (suggestedText) {
          const composer = state.composers.find((entry) => entry.id === draft.id);
          composer?.saver.change(() => ({ ...draft }));
        }
      } catch (error) {
        host.notify(toCommandError(error).message);
      }
    },
    editQueued: reopen,
    activate: (key) => set({ activeKey: key }),
    tuckAway() {
      if (state.activeKey !== null) set({ activeKey: null });
    },
    change(key, edit) {
      find(key)?.saver.change(edit);
    },
    chooseIdentity(key, identity) {
      const composer = find(key);
      if (!composer) return;
      const old = identityOf(composer.draft, state.identities);
      composer.saver.change((draft) =>
        swapSignature({ ...draft, identityId: identity.id, accountId: identity.accountId }, old?.signatureHtml ?? '', identity.signatureHtml),
      );
    },
    async close(key) {
      const composer = find(key);
      if (!composer) return;
      const before = closing.get(key);
      closing.delete(key);
      before?.();
      removeComposer(key);
      if ((composer.fresh && composer.saver.changes === 0) || isEmptyDraft(composer.saver.draft)) {
        await composer.saver.stop(() => call('compose.discard', { id: composer.id }).catch(() => null));
      } else {
        await composer.saver.close();
        if (composer.saver.hasChanges && !find(key)) {
          // The last save failed: the tab comes back with the failure, so nothing written is lost.
          composer.saver.resume();
          const back = { ...composer, draft: composer.saver.draft, error: composer.saver.failure };
          set({ composers: [...state.composers, back], activeKey: key });
        }
      }
    },
    async discard(key) {
      const composer = find(key);
      if (!composer) return;
      try {
        await composer.saver.stop(() => call('compose.discard', { id: composer.id }));
        removeComposer(key);
      } catch (error) {
        composer.saver.resume();
        patchComposer(key, { error: toCommandError(error).message });
      }
    },
    async attach(key, files, inline) {
      const added: Array<DraftAttachmentView | null> = files.map(() => null);
      for (const [index, file] of files.entries()) {
        const composer = find(key);
        if (!composer) break;
        if (composer.sending || composer.saver.stopped) {
          patchComposer(key, { error: translate(ON_THE_WAY) });
          break;
        }
        const size = composer.saver.draft.attachments.reduce((sum, entry) => sum + entry.size, 0);
        if (size + file.size > 25_000_000) {
          patchComposer(key, { error: translate(TOO_LARGE) });
          continue;
        }
        patchComposer(key, { attaching: (find(key)?.attaching ?? 0) + 1 });
        try {
          const dataBase64 = await file.read();
          const view = await composer.saver.enqueue(() =>
            call<DraftAttachmentView>('compose.attach', {
              draftId: composer.id,
              filename: file.name || (inline ? 'Picture.png' : 'Attachment'),
              mimeType: file.type || 'application/octet-stream',
              dataBase64,
              inline,
            }),
          );
          composer.saver.replace((draft) => ({
            ...draft,
            attachments: [...draft.attachments.filter((entry) => entry.id !== view.id), view],
          }));
          composer.saver.storedElsewhere();
          // An added file is the user's work: closing the tab keeps the draft.
          patchComposer(key, { fresh: false });
          added[index] = view;
        } catch (error) {
          patchComposer(key, { error: toCommandError(error).message });
        } finally {
          const now = find(key);
          if (now) patchComposer(key, { attaching: Math.max(0, now.attaching - 1) });
        }
      }
      return added;
    },
    async send(key, mode = {}, typed = {}, committed) {
      const composer = find(key);
      if (!composer || composer.sending) return false;
      const fail = (message: string) => {
        // A tab closed while its message was on the way has no place to show why it stayed.
        if (find(key)) patchComposer(key, { error: message, sending: false });
        else host.notify(message);
        return false;
      };
      // The send stopped the saver: it saves again, at once, what the send did not take along.
      const notSent = (message: string) => {
        composer.saver.resume();
        void composer.saver.flush(true);
        return fail(message);
      };
      // Text still in the address fields counts; a piece that is no address stops the send.
      for (const field of ['to', 'cc', 'bcc'] as const) {
        const text = typed[field]?.trim();
        if (!text) continue;
        const added = commitTyped(composer.saver.draft[field], text);
        if (added.invalid.length > 0) return fail(translate(SENTENCES[field], added.invalid[0]));
        composer.saver.change((draft) => ({ ...draft, [field]: added.people }));
      }
      committed?.();
      patchComposer(key, { sending: true, error: null });
      await waitForAttachments(key);
      const draft = composer.saver.draft;
      const everyone = [...draft.to, ...draft.cc, ...draft.bcc];
      if (everyone.length === 0) return fail(translate('Add at least one recipient.'));
      const incomplete = incompleteAddresses(everyone);
      if (incomplete.length > 0) return fail(translate('“%@” isn\'t a complete address.', incomplete[0]));
      if (state.identities.length > 0 && !identityOf(draft, state.identities)) return fail(translate('Choose who this is from.'));
      let issues: SendIssueView[];
      try {
        // With the files this window took away, so the checks count what the send will take.
        issues = await call<SendIssueView[]>('compose.checks', { ...draft, removedAttachmentIds: composer.saver.removedAttachmentIds });
      } catch (error) {
        return fail(toCommandError(error).message);
      }
      if (issues.length > 0) {
        const answer = await askChecks(key, issues, draft);
        if (answer === 'fix') {
          patchComposer(key, { sending: false });
          return false;
        }
        if (answer === 'quiet') {
          try {
            await call('compose.quietChecks', { issues });
          } catch (error) {
            host.notify(toCommandError(error).message);
          }
        }
      }
      const archive = Boolean(mode.archive && draft.replyThreadId);
      let result: SendResultView | undefined;
      try {
        result = await composer.saver.stop(() =>
          call<SendResultView>('compose.send', {
            draft: composer.saver.draft,
            removedAttachmentIds: composer.saver.removedAttachmentIds,
            archiveThread: archive,
            ...(mode.sendAtMs !== undefined ? { sendAtMs: mode.sendAtMs } : {}),
          }),
        );
      } catch (error) {
        return notSent(toCommandError(error).message);
      }
      if (!result) return notSent(translate('The action failed, and no reason was given.'));
      removeComposer(key);
      tracked.add(result.draftId);
      const record: UndoRecord = { kind: 'send', draftId: result.draftId, archive: result.archive ?? null };
      if (result.scheduled) {
        host.notify(translate('Scheduled for %@', sendTimeLabel(result.sendAtMs, Date.now())));
      } else {
        const seconds = Math.max(1, Math.ceil((result.sendAtMs - Date.now()) / 1000));
        host.notify(translate('Sending…'), record, { seconds });
      }
      if (result.archive) void host.refreshMailbox();
      void loadOutbox();
      return true;
    },
    answerChecks(answer) {
      const resolve = checksAnswer;
      checksAnswer = null;
      set({ checks: null });
      resolve?.(answer);
    },
    async undoSend(record) {
      const id = String(record.draftId ?? '');
      if (!id) return;
      // The send is taken back first: a message that went out anyway keeps its conversation
      // archived, as it would have been without the undo.
      const draft = await takeBack(id);
      if (!draft) return;
      if (record.archive) {
        try {
          await call('triage.undo', record.archive);
        } catch (error) {
          host.notify(toCommandError(error).message);
        }
        await host.refreshMailbox();
      }
      addComposer(draft, { fresh: false, activate: true });
    },
    onEvent(event) {
      const draftId = typeof event.draftId === 'string' ? event.draftId : '';
      switch (event.kind) {
        case 'outboxChanged':
          void loadOutbox();
          return;
        case 'sent': {
          const ours = tracked.delete(draftId);
          // The message went out but its reminder wasn't stored: said whichever window sent it.
          if (typeof event.message === 'string' && event.message !== '') {
            host.notify(translateSentence(event.message));
            return;
          }
          if (!ours) return;
          const notice = host.currentNotice();
          if (!notice || (notice.undo?.kind === 'send' && notice.undo.draftId === draftId)) host.notify(translate('Sent'));
          return;
        }
        case 'sendWaiting':
          if (event.announce === true) {
            host.notify(translate("Couldn't send yet: %@ It's tried again by itself.", translateSentence(String(event.message ?? ''))), undefined, {
              action: { kind: 'outbox' },
            });
          }
          return;
        case 'sendFailed':
          tracked.delete(draftId);
          host.notify(translate('Not sent: %@', translateSentence(String(event.message ?? ''))), undefined, { action: { kind: 'outbox' } });
          return;
        case 'composeMailto':
          if (typeof event.url === 'string') void store.start({ kind: 'new', mailto: event.url });
          return;
        case 'composeShared':
          if (typeof event.shareId === 'string') void store.start({ kind: 'new', share: event.shareId });
          return;
        case 'replyReminder': {
          if (event.automatic === true) return;
          const recipient = event.recipient as { name?: string; address?: string } | null;
          const who = recipient ? (recipient.name?.trim() || recipient.address || '') : translate('No reply yet');
          const hours = Math.max(0, Math.floor((Date.now() - Number(event.sentAtMs ?? Date.now())) / 3_600_000));
          const age =
            hours < 2 ? translate('an hour') : hours < 24 ? translate('%lld hours', hours) : hours < 48 ? translate('a day') : translate('%lld days', Math.floor(hours / 24));
          const parts = [who, String(event.subject ?? ''), translate('No reply for %@', age)].filter((part) => part !== '');
          const threadId = typeof event.threadId === 'string' ? event.threadId : null;
          host.notify(parts.join(' · '), undefined, {
            seconds: REMINDER_NOTICE_SECONDS,
            ...(threadId ? { action: { kind: 'remindAgain', threadId } } : {}),
          });
          return;
        }
        case 'aiDraft': {
          const listener = typeof event.requestId === 'string' ? aiDrafts.get(event.requestId) : undefined;
          listener?.({
            requestId: String(event.requestId),
            subject: typeof event.subject === 'string' ? event.subject : '',
            body: typeof event.body === 'string' ? event.body : '',
            finished: event.finished === true,
            error: typeof event.error === 'string' ? event.error : null,
          });
          return;
        }
      }
    },
    loadOutbox,
    async retry(id) {
      try {
        await call('outbox.retry', { id });
      } catch (error) {
        host.notify(toCommandError(error).message);
      }
      await loadOutbox();
    },
    async discardQueued(id) {
      try {
        await call('compose.discard', { id });
        tracked.delete(id);
      } catch (error) {
        host.notify(toCommandError(error).message);
      }
      await loadOutbox();
    },
    async loadSettings() {
      // An answer read before a change the user made since, or older than one already shown,
      // would take that change back on screen, and the next change would be built on it.
      const changes = settingsSaves;
      const ticket = ++settingsAsked;
      try {
        const settings = await call<ComposeSettings>('settings.compose');
        if (changes !== settingsSaves || ticket < settingsShown) return;
        settingsShown = ticket;
        set({ settings });
      } catch {
        // The pane shows what it has; the composer works with the backend's own defaults.
      }
    },
    setSettings(settings) {
      // Shown at once, so a quick second change builds on this one; the saves go one after the
      // other, as the backend runs commands side by side, and the stored settings are read back
      // once the last of them is answered.
      set({ settings });
      const mine = ++settingsSaves;
      savingSettings = savingSettings.then(async () => {
        try {
          await call('settings.setCompose', settings);
        } catch (error) {
          host.notify(toCommandError(error).message);
        }
        if (mine === settingsSaves) await store.loadSettings();
      });
      return savingSettings;
    },
    async loadIdentities() {
      try {
        set({ identities: await call<IdentityView[]>('identities.list') });
      } catch {
        // Without identities the From field stays hidden; the backend picks the sender.
      }
    },
    async loadTemplates() {
      try {
        const templates = await call<TemplateView[]>('templates.list');
        set({ templates: templates.map(localisedTemplate) });
      } catch {
        // The templates menu stays empty.
      }
    },
    async saveAll() {
      // An address still being typed is part of its field: quitting from the field keeps it.
      for (const composer of state.composers) {
        const typed = typedTexts.get(composer.key)?.();
        if (!typed || composer.saver.stopped) continue;
        composer.saver.change((draft) => {
          const next = { ...draft };
          for (const field of ['to', 'cc', 'bcc'] as const) {
            const text = typed[field]?.trim();
            if (text) next[field] = commitTyped(draft[field], text).people;
          }
          return next;
        });
      }
      const work = state.composers
        .filter((composer) => !composer.saver.stopped && composer.saver.hasChanges)
        .map((composer) => composer.saver.flush(true));
      let timer: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([
        Promise.allSettled(work),
        new Promise<void>((resolve) => {
          timer = setTimeout(resolve, SAVE_ALL_LIMIT_MS);
        }),
      ]);
      clearTimeout(timer);
    },
    setError: (key, message) => patchComposer(key, { error: message }),
    watchAiDraft(requestId, listener) {
      aiDrafts.set(requestId, listener);
      return () => void aiDrafts.delete(requestId);
    },
    beforeClose(key, before) {
      closing.set(key, before);
      return () => {
        if (closing.get(key) === before) closing.delete(key);
      };
    },
    holdTyped(key, take) {
      typedTexts.set(key, take);
      return () => {
        if (typedTexts.get(key) === take) typedTexts.delete(key);
      };
    },
  };
  return store;
}

export { formatRecipient, isValidAddress };

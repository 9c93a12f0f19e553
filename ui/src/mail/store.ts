// The mailbox store: owns the mailbox state, runs the backend commands of the mail views,
// shows what happened on the notice line (with undo) and refreshes itself on backend events.
import { currentLanguage, currentLocale, translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import type { Notice, NoticeAction, Overlay, UndoRecord } from '../shell/frame';
import { type AppEventPayload, type Transport, callCommand, listenToEvents, toCommandError } from '../transport';
import {
  type AfterTriage,
  type ListFilter,
  type MailboxAction,
  type MailboxState,
  actionTargets,
  initialMailboxState,
  mailboxReducer,
  nextAfterRemoval,
  sameMailbox,
  visibleRows,
} from './state';
import { type HygieneStore, createHygieneStore } from './hygiene';
import { type PrintView, printDocument, printInFrame } from './print';
import type { AccountView, AttachmentView, Mailbox, MessageBodyView, SidebarView, ThreadRowView, ThreadView, UndoToken } from './views';

export const LIST_LIMIT = 2000;
const SEARCH_DELAY_MS = 150;
const REFRESH_DELAY_MS = 60;
const INSIGHTS_DELAY_MS = 250;

/** The stores that sit beside the mailbox store; each is optional until its views exist. */
export interface SideStores {
  compose?: {
    onEvent?(event: AppEventPayload): void;
    tuckAway?(): void;
    undoSend?(record: UndoRecord): Promise<void>;
    start?(args: { kind: 'reply' | 'replyAll' | 'forward' | 'sendAgain'; threadId: string; messageId: string | null }): void;
  };
  intelligence?: {
    onEvent?(event: AppEventPayload): void;
    loadInsights?(threadId: string): void;
    forgetAccount?(accountId: string): void;
  };
}

export interface MailboxStoreOptions {
  transport: Transport;
  scheme: () => 'light' | 'dark';
  afterTriage: () => AfterTriage;
  bodyColours?: () => Record<string, string> | null;
  side?: SideStores;
  locale?: () => string;
}

export type ClickMode = 'toggle' | 'range' | 'single';

export interface MailboxStore {
  readonly state: MailboxState;
  /** Categories, subscriptions and the tidying operations with their undo. */
  readonly hygiene: HygieneStore;
  subscribe(listener: () => void): () => void;
  dispatch(action: MailboxAction): void;
  call<T = unknown>(name: string, args?: unknown): Promise<T>;
  start(): () => void;
  chooseMailbox(mailbox: Mailbox): void;
  click(id: string, mode: ClickMode): void;
  focusRow(id: string | null, extend?: boolean): void;
  focusFirst(id?: string): void;
  setFilter(filter: ListFilter): void;
  open(id: string | null): void;
  /** Shows the Inbox and opens a conversation a notification announced, marking it read. */
  openAnnounced(id: string): void;
  selectAll(): void;
  move(to: Mailbox, ids?: string[]): Promise<void>;
  deleteForever(ids?: string[]): Promise<void>;
  snooze(untilMs: number, ids?: string[]): Promise<void>;
  toggleFlag(ids?: string[]): Promise<void>;
  toggleRead(ids?: string[]): Promise<void>;
  undo(): void;
  setSearch(query: string): void;
  searchServer(): Promise<void>;
  expand(messageId: string): void;
  loadImages(messageId: string): Promise<void>;
  alwaysLoadImages(messageId: string): Promise<void>;
  saveAttachment(attachment: AttachmentView): Promise<void>;
  saveAttachmentAs(attachment: AttachmentView): Promise<void>;
  openAttachment(attachment: AttachmentView, confirmed: boolean): Promise<string | null>;
  showAttachmentInFolder(id: string): Promise<void>;
  isAttachmentSaved(id: string): boolean;
  /** Prints a conversation, or only one of its messages. */
  print(threadId: string, messageId?: string | null): Promise<void>;
  refresh(): void;
  refreshAll(): Promise<void>;
  notify(message: string, undo?: UndoRecord, options?: { action?: NoticeAction; seconds?: number }): void;
  notifyUndo(message: string, undo: UndoRecord): void;
  dismissNotice(): void;
  setOverlay(overlay: Overlay | null): void;
  showPane(pane: 'list' | 'reader'): void;
  addAccount(form: unknown): Promise<unknown>;
  updateAccount(form: unknown): Promise<unknown>;
  removeAccount(id: string): Promise<void>;
  showToday(focusItemId?: string | null): void;
  closeToday(): void;
  /** Starts a reply, forward or the editing of a conversation's draft in the composer. */
  startCompose(action: 'reply' | 'replyAll' | 'forward' | 'editDraft', threadId: string): boolean;
}

function errorText(error: unknown): string {
  return toCommandError(error).message;
}

/**
 * Orders the answers of one kind of request: each request takes a ticket, and an answer is
 * current only when no later request of that kind (for that key) has been answered already, so
 * a slow old answer never overwrites a newer one.
 */
function answerOrder() {
  let asked = 0;
  let before = 0;
  const shown = new Map<string, number>();
  return {
    ask: () => ++asked,
    current(ticket: number, key = ''): boolean {
      if (ticket <= before || ticket < (shown.get(key) ?? 0)) return false;
      shown.set(key, ticket);
      return true;
    },
    /** Makes every request asked so far older than a change now on show. */
    outdate() {
      before = asked;
    },
  };
}

export function createMailboxStore(options: MailboxStoreOptions): MailboxStore {
  const { transport } = options;
  let state = initialMailboxState();
  const listeners = new Set<() => void>();
  const savedAttachments = new Set<string>();
  let noticeCount = 0;
  let runningMove: Promise<UndoRecord | null> | null = null;
  const timers = { search: undefined as ReturnType<typeof setTimeout> | undefined, refresh: undefined as ReturnType<typeof setTimeout> | undefined, insights: undefined as ReturnType<typeof setTimeout> | undefined };

  const dispatch = (action: MailboxAction) => {
    const next = mailboxReducer(state, action);
    if (next === state) return;
    state = next;
    for (const listener of [...listeners]) listener();
  };
  const call = <T>(name: string, args: unknown = null) => callCommand<T>(transport, name, args);
  const notify = (message: string, undo?: UndoRecord, extra: { action?: NoticeAction; seconds?: number } = {}) => {
    noticeCount += 1;
    const notice: Notice = { id: noticeCount, message, undo, action: extra.action, seconds: extra.seconds };
    dispatch({ type: 'notice', notice });
  };
  const fail = (error: unknown) => notify(errorText(error));

  // Requests of one kind overlap (a refresh on every burst of events, a second load of a body
  // with its pictures); only the newest answer is shown.
  const sidebarAnswers = answerOrder();
  const listAnswers = answerOrder();
  const searchAnswers = answerOrder();
  const bodyAnswers = answerOrder();
  const threadAnswers = answerOrder();

  // Changes shown before the backend has stored them. A reading of the list or of the search
  // asked before one was stored holds the rows as they were: laid in place as it came, it would
  // bring the change back (a moved conversation in the list again, a read one unread) until the
  // next refresh. Each reading takes on the changes not yet stored when it was asked; a change
  // whose command failed is dropped, and the refresh after the failure shows the truth.
  // A change is a patch of rows, or (patch null) their removal from the list of one mailbox.
  interface ShownChange {
    ids: ReadonlySet<string>;
    patch: Partial<ThreadRowView> | null;
    from: Mailbox;
    storedAt: number | null;
  }
  const shownChanges = new Set<ShownChange>();
  const readingsOut = new Set<number>();
  let clock = 0;
  const forgetStoredChanges = () => {
    const oldest = Math.min(Infinity, ...readingsOut);
    for (const change of shownChanges) {
      if (change.storedAt !== null && change.storedAt < oldest) shownChanges.delete(change);
    }
  };
  /** Marks a change on show until it is stored; answers the function that says how it ended. */
  const showUntilStored = (ids: readonly string[], patch: Partial<ThreadRowView> | null) => {
    const change: ShownChange = { ids: new Set(ids), patch, from: state.mailbox, storedAt: null };
    shownChanges.add(change);
    return (stored: boolean) => {
      if (stored) change.storedAt = ++clock;
      else shownChanges.delete(change);
      forgetStoredChanges();
    };
  };
  const askReading = () => {
    const asked = ++clock;
    readingsOut.add(asked);
    return asked;
  };
  const readingDone = (asked: number) => {
    readingsOut.delete(asked);
    forgetStoredChanges();
  };
  /** The rows of a reading (of a mailbox's list, or of a search) with the changes it predates. */
  const withShownChanges = (
    asked: number,
    rows: ThreadRowView[],
    list: Mailbox | null,
  ): ThreadRowView[] => {
    if (!Array.isArray(rows)) return rows;
    let result = rows;
    for (const change of shownChanges) {
      if (change.storedAt !== null && change.storedAt < asked) continue;
      const { ids, patch } = change;
      if (patch !== null) {
        result = result.map((row) => (ids.has(row.id) ? { ...row, ...patch } : row));
      } else if (list && sameMailbox(list, change.from)) {
        result = result.filter((row) => !ids.has(row.id));
      }
    }
    return result;
  };
  /** Runs the command of a change already on show, keeping it over readings until stored. */
  const storeShown = async <T,>(
    ids: readonly string[],
    patch: Partial<ThreadRowView> | null,
    command: () => Promise<T>,
  ): Promise<T> => {
    const ended = showUntilStored(ids, patch);
    try {
      const answer = await command();
      ended(true);
      return answer;
    } catch (error) {
      ended(false);
      throw error;
    }
  };

  const refreshSidebar = async () => {
    const ticket = sidebarAnswers.ask();
    try {
      const sidebar = await call<SidebarView>('sidebar.get');
      if (sidebarAnswers.current(ticket)) dispatch({ type: 'sidebar', sidebar });
    } catch (error) {
      if (sidebarAnswers.current(ticket)) {
        dispatch({ type: 'sidebarFailed', message: errorText(error) });
      }
      fail(error);
    }
  };
  const loadList = async (mailbox: Mailbox) => {
    const ticket = listAnswers.ask();
    const asked = askReading();
    try {
      const threads = await call<ThreadRowView[]>('threads.list', { mailbox, limit: LIST_LIMIT });
      if (listAnswers.current(ticket)) {
        dispatch({ type: 'threads', mailbox, threads: withShownChanges(asked, threads, mailbox) });
      }
    } catch (error) {
      if (listAnswers.current(ticket) && sameMailbox(state.mailbox, mailbox)) dispatch({ type: 'listFailed', message: errorText(error) });
    } finally {
      readingDone(asked);
    }
  };
  const localSearch = async (query: string) => {
    if (query.trim() === '') return;
    const ticket = searchAnswers.ask();
    const asked = askReading();
    try {
      const results = await call<ThreadRowView[]>('search.local', { query, limit: LIST_LIMIT });
      if (searchAnswers.current(ticket)) {
        dispatch({ type: 'searchResults', query, results: withShownChanges(asked, results, null) });
      }
    } catch (error) {
      fail(error);
    } finally {
      readingDone(asked);
    }
  };
  const loadBody = async (messageId: string, loadImages: boolean) => {
    const ticket = bodyAnswers.ask();
    try {
      const args: Record<string, unknown> = {
        id: messageId,
        loadImages,
        dark: options.scheme() === 'dark',
        foldLabel: translate('Show the rest of the message'),
      };
      const colours = options.bodyColours?.();
      if (colours) Object.assign(args, colours);
      const body = await call<MessageBodyView>('message.body', args);
      if (bodyAnswers.current(ticket, messageId)) dispatch({ type: 'body', body });
    } catch (error) {
      // A body already on show stays; without one, the message says why instead of loading on.
      if (!state.bodies[messageId] && bodyAnswers.current(ticket, messageId)) {
        dispatch({ type: 'bodyFailed', messageId, message: errorText(error) });
      }
      fail(error);
    }
  };
  // A body shown before its message was downloaded holds only what was on this computer; once
  // the conversation says the download arrived, it is asked for again.
  const bodyOutdated = (messageId: string, thread: ThreadView | null) => {
    const body = state.bodies[messageId];
    return !body || (body.incomplete && Boolean(thread?.messages.find((message) => message.id === messageId)?.bodyLoaded));
  };
  const loadThread = async (id: string, refreshing: boolean) => {
    const ticket = threadAnswers.ask();
    try {
      const thread = await call<ThreadView>('thread.open', { id });
      if (!threadAnswers.current(ticket)) return;
      const unseen = thread.messages.find((message) => !message.isSeen);
      const expandedId = unseen?.id ?? thread.messages.at(-1)?.id ?? null;
      dispatch({ type: 'thread', thread, expandedId });
      const expanded = state.openId === id ? state.expandedId : null;
      if (expanded && (!refreshing || bodyOutdated(expanded, thread))) await loadBody(expanded, Boolean(state.imagesAllowed[expanded]));
    } catch (error) {
      if (!refreshing && state.openId === id) dispatch({ type: 'threadFailed', message: errorText(error) });
    }
  };
  const refreshAll = async () => {
    const work: Array<Promise<unknown>> = [refreshSidebar(), loadList(state.mailbox)];
    if (state.search.query.trim() !== '') work.push(localSearch(state.search.query));
    if (state.openId) work.push(loadThread(state.openId, true));
    await Promise.all(work);
  };
  // 'always': read whether or not its row is on show; a conversation a notification announced
  // is opened over whatever view was shown, before the Inbox's list has come.
  const openThread = (id: string | null, markRead: boolean | 'always' = true) => {
    if (id) options.side?.compose?.tuckAway?.();
    const row = id ? visibleRows(state).find((candidate) => candidate.id === id) : undefined;
    dispatch({ type: 'open', id });
    if (!id) return;
    void loadThread(id, false);
    options.side?.intelligence?.loadInsights?.(id);
    const unread = row ? row.unreadCount > 0 : markRead === 'always';
    if (markRead && unread) {
      dispatch({ type: 'patch', ids: [id], patch: { unreadCount: 0 } });
      const seen = () => call('messages.setSeen', { threadIds: [id], seen: true });
      storeShown([id], { unreadCount: 0 }, seen).catch(fail);
    }
  };
  /** Takes the conversations out of the list when they are shown there; answers whether it did. */
  const dropThreads = (ids: string[]): boolean => {
    if (state.mailbox.kind === 'archive' || state.search.query.trim() !== '') return false;
    const visible = new Set(visibleRows(state).map((row) => row.id));
    if (!ids.some((id) => visible.has(id))) return false;
    const before = state.openId;
    const next = nextAfterRemoval(visibleRows(state), ids, state.openId, options.afterTriage());
    dispatch({ type: 'removed', ids, next });
    if (next && next !== before) openThread(next);
    return true;
  };
  /** Runs the command that moves conversations out of the list, once they were dropped from it. */
  const storeDropped = <T,>(dropped: boolean, ids: readonly string[], command: () => Promise<T>) =>
    dropped ? storeShown(ids, null, command) : command();
  const targets = (ids?: string[]) => ids ?? actionTargets(state);
  const openFirstVisible = (ids: readonly string[]) => {
    const visible = new Set(visibleRows(state).map((row) => row.id));
    const first = ids.find((id) => visible.has(id));
    // Shown again as it was: an undo leaves unread what the user had not read.
    if (first) openThread(first, false);
  };

  const undoRecord = async (record: UndoRecord) => {
    switch (record.kind) {
      case 'send':
        await options.side?.compose?.undoSend?.(record);
        return;
      case 'move': {
        // A token that can no longer be undone (its account gone, the database busy) must not
        // keep the others of the same move where they were moved to.
        const failures: string[] = [];
        for (const token of (record.tokens as UndoToken[]) ?? []) {
          try {
            await call('triage.undo', token);
          } catch (error) {
            failures.push(errorText(error));
          }
        }
        await refreshAll();
        openFirstVisible((record.threadIds as string[]) ?? []);
        if (failures.length > 0) notify([...new Set(failures)].join(' '));
        return;
      }
      case 'snooze': {
        // Each conversation goes back to the snooze it had before, or wakes when it had none.
        const before = (record.before as Record<string, number | null> | undefined) ?? {};
        const groups = new Map<number | null, string[]>();
        for (const id of record.threadIds as string[]) {
          const untilMs = before[id] ?? null;
          groups.set(untilMs, [...(groups.get(untilMs) ?? []), id]);
        }
        // A group that fails leaves those before it undone: the list shows them either way.
        try {
          for (const [untilMs, threadIds] of groups) {
            await call('triage.snooze', { threadIds, untilMs });
          }
        } finally {
          await refreshAll();
        }
        openFirstVisible((record.threadIds as string[]) ?? []);
        return;
      }
      // Undone, the change goes on show over readings asked before it, as the change did.
      case 'flag': {
        const patch = { isFlagged: !record.flagged };
        const ids = record.threadIds as string[];
        const flagged = !record.flagged;
        await storeShown(ids, patch, () => call('messages.setFlagged', { threadIds: ids, flagged }));
        dispatch({ type: 'patch', ids, patch });
        return;
      }
      case 'seen': {
        const patch = { unreadCount: record.seen ? 1 : 0 };
        const ids = record.threadIds as string[];
        const seen = !record.seen;
        await storeShown(ids, patch, () => call('messages.setSeen', { threadIds: ids, seen }));
        dispatch({ type: 'patch', ids, patch });
        return;
      }
      case 'restoreItem':
        await call('detected.restore', { id: record.itemId });
        await refreshAll();
        return;
      case 'silence':
      case 'categoryRemoval':
      case 'notificationSender':
      case 'waiting':
        await hygiene.undo(record);
        await refreshAll();
        if (record.kind === 'silence') {
          const token = record.token as { threadIds?: string[] } | undefined;
          openFirstVisible(token?.threadIds ?? []);
        }
        return;
    }
  };

  const hygiene = createHygieneStore({
    call,
    notify,
    refreshAll,
    dropWhile: (ids, command) => storeDropped(dropThreads(ids), ids, command),
    state: () => state,
    setOverlay: (overlay) => dispatch({ type: 'overlay', overlay }),
    chooseMailbox: (mailbox) => store.chooseMailbox(mailbox),
  });

  const onEvent = (event: AppEventPayload) => {
    options.side?.compose?.onEvent?.(event);
    options.side?.intelligence?.onEvent?.(event);
    hygiene.onEvent(event.kind);
    switch (event.kind) {
      case 'insightsChanged':
        clearTimeout(timers.insights);
        timers.insights = setTimeout(() => {
          void loadList(state.mailbox);
          if (state.search.query.trim() !== '') void localSearch(state.search.query);
        }, INSIGHTS_DELAY_MS);
        return;
      case 'aiDraft':
      case 'intelligenceChanged':
      case 'morningBrief':
      case 'outboxChanged':
      case 'sendWaiting':
      case 'sendFailed':
      case 'composeMailto':
      case 'composeShared':
      case 'openThread':
      case 'openToday':
      case 'newMessage':
      case 'openSettings':
      case 'updateChanged':
      case 'quitRequested':
        return;
      case 'accounts':
        void refreshSidebar();
        break;
    }
    clearTimeout(timers.refresh);
    timers.refresh = setTimeout(() => void refreshAll(), REFRESH_DELAY_MS);
  };

  const store: MailboxStore = {
    get state() {
      return state;
    },
    hygiene,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispatch,
    call: (name, args = null) => call(name, args),
    start() {
      const unlisten = listenToEvents(transport, onEvent);
      // The listener is in place now: the backend holds back what must not be lost (reply
      // reminders due while the program was closed) until it hears this.
      call('app.listening').catch(() => {});
      const language = currentLanguage().split('|')[0] || 'en';
      const locale = options.locale?.() ?? currentLocale();
      call('intelligence.setLocale', { language, locale: locale || 'en-US' }).catch(() => {});
      void refreshSidebar();
      void loadList(state.mailbox);
      const stopHygiene = hygiene.start();
      return () => {
        unlisten();
        stopHygiene();
        clearTimeout(timers.search);
        clearTimeout(timers.refresh);
        clearTimeout(timers.insights);
      };
    },
    chooseMailbox(mailbox) {
      const same = sameMailbox(state.mailbox, mailbox) && state.search.query === '';
      dispatch({ type: 'mailbox', mailbox });
      if (!same) void loadList(mailbox);
    },
    click: (id, mode) => dispatch({ type: 'click', id, mode }),
    focusRow: (id, extend = false) => dispatch({ type: 'focus', id, extend }),
    focusFirst: (id) => dispatch({ type: 'focusFirst', id }),
    setFilter: (filter) => dispatch({ type: 'filter', filter }),
    open: (id) => openThread(id),
    openAnnounced(id) {
      store.chooseMailbox({ kind: 'inbox' });
      openThread(id, 'always');
    },
    selectAll: () => dispatch({ type: 'selectAll' }),
    async move(to, ids) {
      const threadIds = targets(ids);
      if (threadIds.length === 0) return;
      const from = state.mailbox;
      const searching = state.search.query.trim() !== '';
      const dropped = dropThreads(threadIds);
      const work = (async (): Promise<UndoRecord | null> => {
        try {
          const answer = await storeDropped(dropped, threadIds, () =>
            call<UndoToken | UndoToken[]>(
              'triage.move',
              searching ? { threadIds, to } : { from, threadIds, to },
            ),
          );
          const list = Array.isArray(answer) ? answer : answer ? [answer] : [];
          const record: UndoRecord = { kind: 'move', tokens: list, threadIds, mailbox: from };
          const message =
            list.length === 1 ? translateSentence(list[0].description) : translate('Moved %lld conversations', threadIds.length);
          notify(message, record);
          return record;
        } catch (error) {
          fail(error);
          await refreshAll();
          return null;
        }
      })();
      runningMove = work;
      await work;
      if (runningMove === work) runningMove = null;
    },
    async deleteForever(ids) {
      const threadIds = targets(ids);
      if (threadIds.length === 0) return;
      const dropped = dropThreads(threadIds);
      try {
        await storeDropped(dropped, threadIds, () => call('triage.deleteForever', { threadIds }));
        notify(translate('Deleted permanently'));
      } catch (error) {
        fail(error);
        await refreshAll();
      }
    },
    async snooze(untilMs, ids) {
      const threadIds = targets(ids);
      dispatch({ type: 'overlay', overlay: null });
      if (threadIds.length === 0) return;
      const stays = state.mailbox.kind === 'snoozed' && state.search.query.trim() === '';
      const rows = visibleRows(state);
      const before = Object.fromEntries(
        threadIds.map((id) => [id, rows.find((row) => row.id === id)?.snoozedUntilMs ?? null]),
      );
      const dropped = !stays && dropThreads(threadIds);
      try {
        await storeDropped(dropped, threadIds, () => call('triage.snooze', { threadIds, untilMs }));
        const when = new Date(untilMs).toLocaleString(currentLocale(), { weekday: 'short', hour: 'numeric', minute: '2-digit' });
        notify(translate('Snoozed until %@', when), { kind: 'snooze', threadIds, before });
        if (stays) await refreshAll();
      } catch (error) {
        fail(error);
        await refreshAll();
      }
    },
    async toggleFlag(ids) {
      const threadIds = targets(ids);
      if (threadIds.length === 0) return;
      const rows = visibleRows(state).filter((row) => threadIds.includes(row.id));
      const flagged = !(rows.length > 0 && rows.every((row) => row.isFlagged));
      dispatch({ type: 'patch', ids: threadIds, patch: { isFlagged: flagged } });
      try {
        await storeShown(threadIds, { isFlagged: flagged }, () =>
          call('messages.setFlagged', { threadIds, flagged }),
        );
        // Undo puts back only what this changed: a conversation flagged before stays flagged.
        const changed = threadIds.filter(
          (id) => rows.find((row) => row.id === id)?.isFlagged !== flagged,
        );
        const record = { kind: 'flag', threadIds: changed, flagged };
        notify(flagged ? translate('Flagged') : translate('Unflagged'), record);
      } catch (error) {
        fail(error);
        await refreshAll();
      }
    },
    async toggleRead(ids) {
      const threadIds = targets(ids);
      if (threadIds.length === 0) return;
      const rows = visibleRows(state).filter((row) => threadIds.includes(row.id));
      const seen = rows.some((row) => row.unreadCount > 0);
      dispatch({ type: 'patch', ids: threadIds, patch: { unreadCount: seen ? 0 : 1 } });
      try {
        await storeShown(threadIds, { unreadCount: seen ? 0 : 1 }, () =>
          call('messages.setSeen', { threadIds, seen }),
        );
        // Undo puts back only what this changed: a conversation read before stays read.
        const changed = threadIds.filter((id) => {
          const row = rows.find((candidate) => candidate.id === id);
          return !row || row.unreadCount > 0 === seen;
        });
        const record = { kind: 'seen', threadIds: changed, seen };
        notify(seen ? translate('Marked as read') : translate('Marked as unread'), record);
      } catch (error) {
        fail(error);
        await refreshAll();
      }
    },
    undo() {
      void (async () => {
        const pending = runningMove;
        const record = pending ? await pending : (state.notice?.undo ?? null);
        dispatch({ type: 'notice', notice: null });
        if (!record) return;
        try {
          await undoRecord(record);
        } catch (error) {
          fail(error);
        }
      })();
    },
    setSearch(query) {
      dispatch({ type: 'searchQuery', query });
      clearTimeout(timers.search);
      if (query.trim() !== '') timers.search = setTimeout(() => void localSearch(query), SEARCH_DELAY_MS);
    },
    async searchServer() {
      const query = state.search.query;
      if (query.trim() === '') return;
      dispatch({ type: 'searchServer', server: 'running' });
      try {
        const found = await call<number>('search.server', { query, limit: null });
        // A query changed meanwhile has its own results on the way: the old one's would only
        // stand in their place.
        if (state.search.query !== query) return;
        await localSearch(query);
        if (state.search.query !== query) return;
        dispatch({ type: 'searchServer', server: 'done', found: typeof found === 'number' ? found : undefined });
      } catch (error) {
        if (state.search.query === query) dispatch({ type: 'searchServer', server: 'idle' });
        fail(error);
      }
    },
    expand(messageId) {
      dispatch({ type: 'expand', messageId });
      if (bodyOutdated(messageId, state.thread)) void loadBody(messageId, Boolean(state.imagesAllowed[messageId]));
    },
    async loadImages(messageId) {
      dispatch({ type: 'allowImages', messageId });
      try {
        await call('images.loadMessage', { id: messageId });
        await loadBody(messageId, true);
      } catch (error) {
        fail(error);
      }
    },
    async alwaysLoadImages(messageId) {
      try {
        await call('images.alwaysForSender', { id: messageId });
        const sender = state.thread?.messages.find((message) => message.id === messageId)?.from.address.toLowerCase();
        const same = (state.thread?.messages ?? [])
          .filter((message) => message.id === messageId || (sender && message.from.address.toLowerCase() === sender))
          .map((message) => message.id)
          .filter((id) => id === messageId || state.bodies[id]);
        await Promise.all(same.map((id) => loadBody(id, false)));
      } catch (error) {
        fail(error);
      }
    },
    async saveAttachment(attachment) {
      try {
        const path = await call<string>('attachment.save', { id: attachment.id });
        savedAttachments.add(attachment.id);
        notify(translate('Saved to %@', path), undefined, { action: { kind: 'showInFolder', attachmentId: attachment.id } });
      } catch (error) {
        fail(error);
      }
    },
    async saveAttachmentAs(attachment) {
      try {
        const path = await call<string | null>('attachment.saveAs', { id: attachment.id });
        if (path === null) return;
        savedAttachments.add(attachment.id);
        notify(translate('Saved to %@', path), undefined, { action: { kind: 'showInFolder', attachmentId: attachment.id } });
      } catch (error) {
        fail(error);
      }
    },
    async openAttachment(attachment, confirmed) {
      try {
        const answer = await call<{ opened?: boolean; caution?: string | null } | null>('attachment.open', { id: attachment.id, confirmed });
        return answer && answer.opened === false ? (answer.caution ?? null) : null;
      } catch (error) {
        fail(error);
        return null;
      }
    },
    async showAttachmentInFolder(id) {
      try {
        await call('attachment.showInFolder', { id });
      } catch (error) {
        fail(error);
      }
    },
    isAttachmentSaved: (id) => savedAttachments.has(id),
    async print(threadId, messageId = null) {
      try {
        const view = await call<PrintView>('thread.print', messageId ? { threadId, messageId } : { threadId });
        const thread = state.thread?.id === threadId ? state.thread : await call<ThreadView>('thread.open', { id: threadId });
        printInFrame(printDocument(view, thread, currentLocale()));
      } catch (error) {
        fail(error);
      }
    },
    refresh() {
      call('sync.refresh', { accountId: null }).catch(fail);
    },
    refreshAll,
    notify,
    notifyUndo: (message, undo) => notify(message, undo),
    dismissNotice: () => dispatch({ type: 'notice', notice: null }),
    setOverlay: (overlay) => dispatch({ type: 'overlay', overlay }),
    showPane: (pane) => dispatch({ type: 'pane', pane }),
    async addAccount(form) {
      const account = await call('accounts.add', form);
      await refreshSidebar();
      return account;
    },
    async updateAccount(form) {
      const account = await call<AccountView>('accounts.update', form);
      // The new name and colour show at once; a reading of the sidebar asked before they were
      // stored would bring the old ones back until the next reading answered.
      const sidebar = state.sidebar;
      if (sidebar && account && sidebar.accounts.some((shown) => shown.id === account.id)) {
        sidebarAnswers.outdate();
        const { name, color } = account;
        const accounts = sidebar.accounts.map((shown) =>
          shown.id === account.id ? { ...shown, name, color } : shown,
        );
        dispatch({ type: 'sidebar', sidebar: { ...sidebar, accounts } });
      }
      await refreshSidebar();
      return account;
    },
    async removeAccount(id) {
      try {
        await call('accounts.remove', { id });
        options.side?.intelligence?.forgetAccount?.(id);
      } catch (error) {
        fail(error);
      }
      await refreshAll();
    },
    showToday(focusItemId = null) {
      options.side?.compose?.tuckAway?.();
      dispatch({ type: 'today', open: true, focusItemId });
    },
    closeToday: () => dispatch({ type: 'today', open: false }),
    startCompose(action, threadId) {
      const start = options.side?.compose?.start;
      if (!start) return false;
      const thread = state.thread && state.thread.id === threadId ? state.thread : null;
      if (action === 'editDraft') {
        const draft = thread?.messages.findLast((message) => message.isDraft);
        if (!draft) return false;
        start({ kind: 'sendAgain', threadId, messageId: draft.id });
        return true;
      }
      const expanded = thread?.messages.find((message) => message.id === state.expandedId) ?? null;
      start({ kind: action, threadId, messageId: expanded?.id ?? null });
      return true;
    },
  };
  return store;
}

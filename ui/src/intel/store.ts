// The store of everything the AI features show: the intelligence status, the insights of
// each opened conversation, the Today data with its brief, and the listeners of streamed
// drafts. It loads through commands and keeps itself current from backend events.
import type { NoticeAction } from '../shell/frame';
import type { AppEventPayload } from '../transport';
import { briefNoticeText, errorText } from './wording';
import type { AiUse, BriefView, InsightsView, IntelligenceView, TodayView, Writer } from './views';

export interface IntelligenceState {
  status: IntelligenceView | null;
  insights: Record<string, InsightsView | null>;
  summarizing: ReadonlySet<string>;
  today: TodayView | null;
  /** Why Today could not be read when there was nothing to show instead. */
  todayFailure: string | null;
  writingBrief: boolean;
}

export interface IntelligenceStoreOptions {
  call: <T>(name: string, args?: unknown) => Promise<T>;
  notify: (message: string, options?: { action?: NoticeAction; seconds?: number }) => void;
  openThreadId: () => string | null;
  today: () => { open: boolean; focusItemId: string | null };
}

export interface IntelligenceStore {
  readonly state: IntelligenceState;
  subscribe(listener: () => void): () => void;
  call<T>(name: string, args?: unknown): Promise<T>;
  notify(message: string): void;
  loadStatus(): Promise<IntelligenceView | null>;
  setStatus(status: IntelligenceView): void;
  writer(use: AiUse): Writer | null;
  loadInsights(threadId: string): Promise<void>;
  summarize(threadId: string): Promise<void>;
  loadToday(focusItemId: string | null): Promise<void>;
  /** Drops what Today shows of a removed account at once; a Today on screen is read again. */
  forgetAccount(accountId: string): void;
  refreshBrief(): Promise<void>;
  onDraft(requestId: string, listener: (event: AppEventPayload) => void): () => void;
  onEvent(event: AppEventPayload): void;
  sendLocale(language: string, locale?: string): void;
}

const BRIEF_NOTICE_SECONDS = 12;
// After a brief could not be written, Today, which reloads on every mail change, waits this
// long before it tries again unasked: each try is a model request over many emails.
const BRIEF_RETRY_MS = 10 * 60_000;

export function createIntelligenceStore(options: IntelligenceStoreOptions): IntelligenceStore {
  let state: IntelligenceState = { status: null, insights: {}, summarizing: new Set(), today: null, todayFailure: null, writingBrief: false };
  const listeners = new Set<() => void>();
  const drafts = new Map<string, Set<(event: AppEventPayload) => void>>();
  let briefFailedAt: number | null = null;
  const change = (patch: Partial<IntelligenceState>) => {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };
  const setInsights = (threadId: string, insights: InsightsView | null) =>
    change({ insights: { ...state.insights, [threadId]: insights } });
  const call = <T>(name: string, args: unknown = null) => options.call<T>(name, args);

  // A status read before a change was answered (a save of the settings answers with the new
  // status), or before a later reading, is older than the one shown: put in its place it would
  // take the change back, and the next change would be laid over the old settings.
  let statusChanges = 0;
  let statusAsked = 0;
  let statusShown = 0;
  const setStatus = (status: IntelligenceView) => {
    statusChanges += 1;
    change({ status });
  };
  const loadStatus = async () => {
    const changes = statusChanges;
    const ticket = ++statusAsked;
    try {
      const status = await call<IntelligenceView>('intelligence.status');
      if (changes !== statusChanges || ticket < statusShown) return state.status;
      statusShown = ticket;
      change({ status });
      return status;
    } catch {
      return null;
    }
  };

  const writeBrief = async (force: boolean) => {
    if (state.writingBrief) return;
    change({ writingBrief: true });
    let summary: BriefView;
    try {
      summary = await call<BriefView>('today.writeBrief', { force });
    } catch {
      summary = { state: 'failed' };
    }
    briefFailedAt = summary.state === 'failed' ? Date.now() : null;
    change({ writingBrief: false, today: state.today ? { ...state.today, summary } : state.today });
  };

  // Raised when an account goes: a Today read before that still holds the account's rows.
  let todayEpoch = 0;
  const readToday = async (focusItemId: string | null) => {
    const epoch = todayEpoch;
    // Why the last reading failed is not why this one will: while it runs, Today shows that
    // it is loading.
    if (state.todayFailure !== null) change({ todayFailure: null });
    try {
      const today = await call<TodayView>('today.get', { focusItemId });
      if (epoch !== todayEpoch) return;
      const notWritten = today.summary?.state === 'notWritten';
      if (notWritten && briefFailedAt !== null && Date.now() - briefFailedAt < BRIEF_RETRY_MS) {
        change({ today: { ...today, summary: { state: 'failed' } }, todayFailure: null });
        return;
      }
      change({ today, todayFailure: null });
      if (notWritten) void writeBrief(false);
    } catch (error) {
      const message = errorText(error);
      // Older data stays on screen; with none, the view says why instead of loading on.
      if (epoch === todayEpoch && !state.today) change({ todayFailure: message });
      options.notify(message);
    }
  };

  // Each load runs every Today query, and a burst of mail changes asks for one after another:
  // one load runs at a time, and the asks meanwhile become a single load after it, with the
  // newest focus item, whose result is the one that stays.
  let todayRunning = false;
  let todayQueued: { focusItemId: string | null; done: Promise<void>; finish: () => void } | null = null;
  const runToday = async (focusItemId: string | null) => {
    todayRunning = true;
    try {
      await readToday(focusItemId);
    } finally {
      const next = todayQueued;
      todayQueued = null;
      todayRunning = false;
      if (next) void runToday(next.focusItemId).then(next.finish);
    }
  };
  const loadToday = (focusItemId: string | null): Promise<void> => {
    if (!todayRunning) return runToday(focusItemId);
    if (!todayQueued) {
      let finish = () => {};
      const done = new Promise<void>((resolve) => (finish = resolve));
      todayQueued = { focusItemId, done, finish };
    }
    todayQueued.focusItemId = focusItemId;
    return todayQueued.done;
  };

  // A summary the user asked for wins over what an opening reads: insights or a quiet summary
  // answered after the asked-for one started are older than it, or were written without force.
  const askedSummaries = new Map<string, number>();
  const asked = (threadId: string) => askedSummaries.get(threadId) ?? 0;
  const loadInsights = async (threadId: string) => {
    const before = asked(threadId);
    const current = () => asked(threadId) === before && !state.summarizing.has(threadId);
    let stored: InsightsView | null;
    try {
      stored = (await call<InsightsView | null>('ai.insights', { id: threadId })) ?? null;
    } catch {
      stored = null;
    }
    if (!current()) return;
    setInsights(threadId, stored);
    try {
      const written = await call<InsightsView | null>('ai.summarize', { threadId, force: false });
      if (written && current()) setInsights(threadId, written);
    } catch {
      // A summary nobody asked for fails quietly; the summarize button stays.
    }
  };

  const store: IntelligenceStore = {
    get state() {
      return state;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    call,
    notify: (message) => options.notify(message),
    loadStatus,
    setStatus,
    writer: (use) => state.status?.uses.find((entry) => entry.use === use)?.writer ?? null,
    loadInsights,
    async summarize(threadId) {
      askedSummaries.set(threadId, asked(threadId) + 1);
      change({ summarizing: new Set([...state.summarizing, threadId]) });
      try {
        setInsights(threadId, (await call<InsightsView | null>('ai.summarize', { threadId, force: true })) ?? null);
      } catch (error) {
        options.notify(errorText(error));
      } finally {
        const next = new Set(state.summarizing);
        next.delete(threadId);
        change({ summarizing: next });
      }
    },
    loadToday,
    forgetAccount() {
      // Today's items do not say which account they came from, so nothing read before the
      // removal stays: the rows of the other accounts come back with the next reading.
      todayEpoch += 1;
      if (state.today || state.todayFailure) change({ today: null, todayFailure: null });
      const today = options.today();
      if (today.open) void loadToday(today.focusItemId);
    },
    refreshBrief: () => writeBrief(true),
    onDraft(requestId, listener) {
      const set = drafts.get(requestId) ?? new Set();
      set.add(listener);
      drafts.set(requestId, set);
      return () => {
        const current = drafts.get(requestId);
        if (!current) return;
        current.delete(listener);
        if (current.size === 0) drafts.delete(requestId);
      };
    },
    onEvent(event) {
      const today = options.today();
      switch (event.kind) {
        case 'aiDraft': {
          const set = typeof event.requestId === 'string' ? drafts.get(event.requestId) : undefined;
          for (const listener of [...(set ?? [])]) listener(event);
          return;
        }
        case 'insightsChanged': {
          const open = options.openThreadId();
          const ids = Array.isArray(event.threadIds) ? event.threadIds : [];
          if (open && ids.includes(open)) void loadInsights(open);
          if (today.open) void loadToday(today.focusItemId);
          return;
        }
        case 'intelligenceChanged':
          void loadStatus();
          return;
        case 'morningBrief':
          options.notify(briefNoticeText(event), { action: { kind: 'today' }, seconds: BRIEF_NOTICE_SECONDS });
          return;
        case 'mailboxChanged':
          if (today.open) void loadToday(today.focusItemId);
          return;
      }
    },
    sendLocale(language, locale) {
      call('intelligence.setLocale', { language, locale: locale || 'en-US' }).catch(() => {});
    },
  };
  setTimeout(() => void loadStatus(), 0);
  return store;
}

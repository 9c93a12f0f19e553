// The hygiene store: the lists that change rarely (categories, subscriptions, notification
// senders) and the tidying operations of the mail views, each with its notice and undo; and
// the words the mail views use for categories, waiting replies and unsubscribing.
import { isShownTime } from '../i18n/format';
import { translate } from '../i18n/language';
import { isolated, setApart } from '../primitives/text';
import type { NoticeAction, Overlay, UndoRecord } from '../shell/frame';
import { toCommandError } from '../transport';
import type { MailboxState } from './state';
import { visibleRows } from './state';
import type { Mailbox, ThreadRowView, UndoToken } from './views';

export type CategorySorting = { kind: 'none' } | { kind: 'waiting'; byDescription: boolean } | { kind: 'sorting' };

export interface CategoryView {
  id: string;
  name: string;
  shortName: string;
  definition: string | null;
  isBuiltIn: boolean;
  symbol: string;
  unread: number;
  sorting: CategorySorting;
}

export interface CategoryEditorView {
  category: CategoryView | null;
  field: string;
  value: string;
  otherRules: number;
  canSortByDescription: boolean;
}

export type SubscriptionMethod = 'oneClick' | 'email' | 'page' | 'none';

export interface SubscriptionView {
  key: string;
  accountId: string;
  accountAddress: string | null;
  name: string;
  address: string;
  messageCount: number;
  lastReceivedMs: number;
  method: SubscriptionMethod;
  /** The address the unsubscribe email goes to, or the site of the request or page. */
  target: string | null;
  unsubscribedAtMs: number | null;
}

export type UnsubscribeOutcome = 'done' | 'emailSent' | 'pageOpened';

interface UnsubscribeAnswer {
  outcome: UnsubscribeOutcome;
  archive: UndoToken | null;
}

// ---- vocabulary ----

/** The symbols a category can take, in the order the editor offers them, with their icons. */
export const CATEGORY_SYMBOLS: ReadonlyArray<readonly [string, string]> = [
  ['tag', 'tag'],
  ['doc.text', 'doc'],
  ['calendar', 'today'],
  ['person', 'users'],
  ['bell', 'bell'],
  ['flag', 'flag'],
  ['key', 'key'],
  ['phone', 'mail'],
  ['laptop', 'laptop'],
  ['sparkles', 'sparkle'],
];
/** What each offered symbol is called where it is chosen. */
export const SYMBOL_NAMES: Readonly<Record<string, string>> = {
  tag: 'Tag',
  'doc.text': 'Document',
  calendar: 'Calendar',
  person: 'Person',
  bell: 'Bell',
  flag: 'Flag',
  key: 'Key',
  phone: 'Phone',
  laptop: 'Laptop',
  sparkles: 'Sparkles',
};
const UNDERSTOOD_SYMBOLS: Readonly<Record<string, string>> = { receipt: 'doc', 'bell.badge': 'bell', airplane: 'send' };

export function categoryIcon(symbol: string): string {
  return CATEGORY_SYMBOLS.find(([known]) => known === symbol)?.[1] ?? UNDERSTOOD_SYMBOLS[symbol] ?? 'tag';
}

// The Notifications category the program makes when a sender's mail first goes there is the
// user's own, but is stored under an English name; while it keeps that name it is shown in the
// interface's language.
const MADE_NOTIFICATIONS = { id: 'notifications', name: 'Notifications' };

function speaksInterfaceLanguage(category: { id?: string; isBuiltIn: boolean }, name: string): boolean {
  return category.isBuiltIn || (category.id === MADE_NOTIFICATIONS.id && name === MADE_NOTIFICATIONS.name);
}

/** Built-in categories speak the interface language; the user's own keep the name they were given. */
export function categoryName(category: Pick<CategoryView, 'name' | 'isBuiltIn'> & { id?: string }): string {
  return speaksInterfaceLanguage(category, category.name) ? translate(category.name) : category.name;
}

export function categoryShortName(category: Pick<CategoryView, 'shortName' | 'isBuiltIn'> & { id?: string }): string {
  return speaksInterfaceLanguage(category, category.shortName) ? translate(category.shortName) : category.shortName;
}

/** Categories in the user's order: those named in the order first, then the rest as listed. */
export function orderedCategories<T extends { id: string }>(categories: readonly T[], order: readonly string[]): T[] {
  const byId = new Map(categories.map((category) => [category.id, category]));
  const first = order.flatMap((id) => {
    const category = byId.get(id);
    if (!category) return [];
    byId.delete(id);
    return [category];
  });
  return [...first, ...categories.filter((category) => byId.has(category.id))];
}

/** The whole order after moving one category by `step` places; null when it cannot move. */
export function movedCategoryOrder(categories: readonly { id: string }[], order: readonly string[], id: string, step: -1 | 1): string[] | null {
  const ids = orderedCategories(categories, order).map((category) => category.id);
  const at = ids.indexOf(id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  [ids[at], ids[to]] = [ids[to], ids[at]];
  return ids;
}

/** How long a sent message has waited for an answer, in whole calendar days. */
const SENDER_RULE_NAME = 'Mail from ';

/** A rule drafted for a sender arrives named in English; it is named in the interface's
 * language before the user first sees it, and stays as named from then on. */
export function senderRuleNamed<T extends { name?: unknown }>(rule: T): T {
  if (!rule || typeof rule.name !== 'string' || !rule.name.startsWith(SENDER_RULE_NAME)) return rule;
  return { ...rule, name: translate('Mail from %@', rule.name.slice(SENDER_RULE_NAME.length)) };
}

export function waitingText(sentMs: number, nowMs: number): string {
  if (!isShownTime(sentMs) || !isShownTime(nowMs)) return '';
  const sent = new Date(sentMs);
  const now = new Date(nowMs);
  const dayOf = (date: Date) => Date.UTC(date.getFullYear(), date.getMonth(), date.getDate());
  let days = Math.round((dayOf(now) - dayOf(sent)) / 86_400_000);
  const clock = (date: Date) => ((date.getHours() * 60 + date.getMinutes()) * 60 + date.getSeconds()) * 1000 + date.getMilliseconds();
  if (clock(now) < clock(sent)) days -= 1;
  days = Math.max(0, days);
  return days === 0 ? translate('Waiting since today') : translate('Waiting %lld days', days);
}

export function unsubscribeExplanation(method: SubscriptionMethod, accountAddress: string | null, target: string | null): string {
  // An account may be stored without an address (or with only blanks): "you" then, not "to ."
  const who = accountAddress?.trim() ? accountAddress.trim() : translate('you');
  const first =
    method === 'oneClick'
      ? translate('The list is told to stop sending to %@.', who)
      : method === 'email'
        ? translate('WrenHollow emails the list for you, asking it to stop sending to %@.', who)
        : translate("The list's unsubscribe page opens in your browser.");
  // The list chose where this goes, and it may be anyone: the user sees it before agreeing.
  const where = target?.trim()
    ? method === 'oneClick'
      ? translate('The request goes to %@.', isolated(target.trim()))
      : method === 'email'
        ? translate('The unsubscribe email goes to %@.', isolated(target.trim()))
        : translate('The page is on %@.', isolated(target.trim()))
    : null;
  return [first, where, translate('Mail already sent stays.')].filter((part) => part !== null).join(' ');
}

export function unsubscribeOutcomeText(outcome: UnsubscribeOutcome): string {
  if (outcome === 'done') return translate('Unsubscribed.');
  if (outcome === 'emailSent') return translate('Unsubscribe email sent.');
  return translate('Finish on the page that opened in your browser.');
}

/**
 * Whether an address can be blocked: not a blank one, which names no sender, and not one of the
 * user's accounts, whose own mail would go with it (the backend blocks neither).
 */
export function blockable(address: string, accounts: ReadonlyArray<{ address: string }>): boolean {
  const wanted = address.trim().toLowerCase();
  return wanted !== '' && !accounts.some((account) => account.address.trim().toLowerCase() === wanted);
}

// ---- the store ----

export interface HygieneDeps {
  call<T = unknown>(name: string, args?: unknown): Promise<T>;
  notify(message: string, undo?: UndoRecord, options?: { action?: NoticeAction; seconds?: number }): void;
  refreshAll(): Promise<void>;
  /**
   * Takes the conversations out of the list while the command that moves them runs, and keeps
   * them out of readings of the list asked before it was stored.
   */
  dropWhile<T>(ids: string[], command: () => Promise<T>): Promise<T>;
  state(): MailboxState;
  setOverlay(overlay: Overlay | null): void;
  chooseMailbox(mailbox: Mailbox): void;
}

export type QuietUnsubscribe = { outcome: UnsubscribeOutcome } | { error: string };

export interface HygieneStore {
  readonly categories: CategoryView[];
  readonly subscriptions: SubscriptionView[];
  subscribe(listener: () => void): () => void;
  /** Starts the reloads; answers the function that stops them. */
  start(): () => void;
  onEvent(kind: string): void;
  refresh(): Promise<void>;
  mute(ids: string[]): Promise<void>;
  block(ids: string[]): Promise<void>;
  stopWaiting(ids: string[]): Promise<void>;
  setCategory(categoryId: string, ids: string[]): Promise<void>;
  removeCategory(categoryId: string, ids: string[]): Promise<void>;
  askToUnsubscribe(threadId: string): Promise<void>;
  unsubscribe(subscription: SubscriptionView, archiveAll: boolean): Promise<void>;
  unsubscribeQuietly(subscription: SubscriptionView, archiveAll: boolean): Promise<QuietUnsubscribe>;
  archiveAllFrom(subscription: SubscriptionView): Promise<void>;
  blockAddress(address: string): Promise<void>;
  createRuleFromSender(threadId: string): Promise<void>;
  applyRulesToCategory(id: string): Promise<void>;
  newMailOnly(id: string): Promise<void>;
  deleteCategory(category: CategoryView): Promise<void>;
  setNotificationSender(threadId: string, on: boolean): Promise<void>;
  undo(record: UndoRecord): Promise<void>;
  hasSubscription(threadId: string): boolean;
  /** Whether the conversation's sender goes to Notifications; null without a row to ask. */
  notificationSender(threadId: string): boolean | null;
}

const RELOAD_DELAY_MS = 80;

export function createHygieneStore(deps: HygieneDeps): HygieneStore {
  let categories: CategoryView[] = [];
  let subscriptions: SubscriptionView[] = [];
  let notificationSenders = new Set<string>();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const listeners = new Set<() => void>();
  const changed = () => {
    for (const listener of [...listeners]) listener();
  };
  const fail = (error: unknown) => deps.notify(toCommandError(error).message);
  const searching = () => deps.state().search.query.trim() !== '';
  const rowOf = (id: string): ThreadRowView | undefined => {
    const state = deps.state();
    return visibleRows(state).find((row) => row.id === id) ?? state.threads.find((row) => row.id === id);
  };
  const moveRecord = (token: UndoToken, threadIds: string[]): UndoRecord => ({
    kind: 'move',
    tokens: [token],
    threadIds,
    mailbox: deps.state().mailbox,
  });
  /**
   * Loads the lists again after an archive whose conversations the backend chose (by the list and
   * its sending domain, not by one address); answers the loaded rows it took away.
   */
  const reloadAfterArchive = async (): Promise<string[]> => {
    const loaded = () => {
      const state = deps.state();
      return [...state.threads, ...(state.search.results ?? [])].map((row) => row.id);
    };
    const before = new Set(loaded());
    await deps.refreshAll();
    const after = new Set(loaded());
    return [...before].filter((id) => !after.has(id));
  };

  let reloads = 0;
  let shownReload = 0;
  const refresh = async () => {
    const reload = ++reloads;
    try {
      const [nextCategories, nextSubscriptions, senders] = await Promise.all([
        deps.call<CategoryView[]>('categories.list'),
        deps.call<SubscriptionView[]>('subscriptions.list'),
        deps.call<string[]>('senders.notifications'),
      ]);
      // Reloads overlap and may answer out of order; an older one never replaces a newer one.
      // It is still taken when the newer ones failed or are yet to answer: it is the freshest
      // the lists can be.
      if (reload < shownReload) return;
      shownReload = reload;
      categories = nextCategories;
      subscriptions = nextSubscriptions;
      notificationSenders = new Set(senders.map((address) => address.toLowerCase()));
      changed();
    } catch {
      // The lists stay as they were; the next change of the mailbox loads them again.
    }
  };

  const silence = async (command: 'triage.mute' | 'triage.block', ids: string[]) => {
    if (ids.length === 0) return;
    const args = searching() ? { threadIds: ids } : { threadIds: ids, from: deps.state().mailbox };
    try {
      type Silenced = { threadIds: string[]; addresses: string[]; moved: { count: number } };
      const token = await deps.dropWhile(ids, () => deps.call<Silenced>(command, args));
      // Conversations holding only the user's own mail block nobody: they were only moved.
      const message =
        command === 'triage.mute'
          ? translate('Muted')
          : token.addresses.length > 0
            ? translate('Sender blocked')
            : translate('Moved %lld conversations', token.moved.count);
      deps.notify(message, { kind: 'silence', token });
    } catch (error) {
      fail(error);
      await deps.refreshAll();
    }
  };

  // The question whether to sort older mail stays on show until the lists come back: a second
  // press meanwhile, on either answer, would run the rules over the Inbox again.
  const answeringSorting = new Set<string>();
  const answerSorting = async (id: string, answer: () => Promise<void>) => {
    if (answeringSorting.has(id)) return;
    answeringSorting.add(id);
    try {
      await answer();
    } finally {
      answeringSorting.delete(id);
    }
  };

  const unsubscribeCall = (subscription: SubscriptionView, archiveAll: boolean) =>
    deps.call<UnsubscribeAnswer>('subscriptions.unsubscribe', {
      key: subscription.key,
      accountId: subscription.accountId,
      archiveAll,
      // The way out the user was shown: the backend goes no other way.
      method: subscription.method,
      target: subscription.target ?? null,
    });

  const store: HygieneStore = {
    get categories() {
      return categories;
    },
    get subscriptions() {
      return subscriptions;
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start() {
      void refresh();
      return () => clearTimeout(timer);
    },
    onEvent(kind) {
      if (kind !== 'mailboxChanged' && kind !== 'accounts') return;
      clearTimeout(timer);
      timer = setTimeout(() => void refresh(), RELOAD_DELAY_MS);
    },
    refresh,
    mute: (ids) => silence('triage.mute', ids),
    block: (ids) => silence('triage.block', ids),
    async stopWaiting(ids) {
      if (ids.length === 0) return;
      const stop = () => deps.call('waiting.stop', { threadIds: ids });
      try {
        const waitingOn = deps.state().mailbox.kind === 'waitingOn';
        const token = await (waitingOn ? deps.dropWhile(ids, stop) : stop());
        deps.notify(translate('Not waiting on a reply'), { kind: 'waiting', token });
      } catch (error) {
        fail(error);
        await deps.refreshAll();
      }
    },
    async setCategory(categoryId, ids) {
      try {
        await deps.call('categories.set', { threadIds: ids, categoryId });
      } catch (error) {
        fail(error);
      }
      await deps.refreshAll();
    },
    async removeCategory(categoryId, ids) {
      try {
        const token = await deps.call('categories.remove', { threadIds: ids, categoryId });
        const category = categories.find((candidate) => candidate.id === categoryId);
        const message = category ? translate('Removed from %@', setApart(categoryName(category))) : translate('Removed from the category');
        deps.notify(message, { kind: 'categoryRemoval', token });
      } catch (error) {
        fail(error);
      }
      await deps.refreshAll();
    },
    async askToUnsubscribe(threadId) {
      try {
        const subscription = await deps.call<SubscriptionView | null>('subscriptions.forThread', { id: threadId });
        if (!subscription) deps.notify(translate("This sender doesn't offer an unsubscribe link."));
        // The question would describe a way out the list does not offer.
        else if (subscription.method === 'none') deps.notify(translate("This sender doesn't offer a way to unsubscribe."));
        else deps.setOverlay({ kind: 'unsubscribe', subscription });
      } catch (error) {
        fail(error);
      }
    },
    async unsubscribe(subscription, archiveAll) {
      deps.setOverlay(null);
      try {
        const answer = await unsubscribeCall(subscription, archiveAll);
        const message =
          answer.outcome === 'done'
            ? translate('Unsubscribed from %@', isolated(subscription.name))
            : answer.outcome === 'emailSent'
              ? translate('Unsubscribe request sent to %@', isolated(subscription.name))
              : translate('Finish unsubscribing in your browser');
        if (answer.archive) deps.notify(message, moveRecord(answer.archive, await reloadAfterArchive()));
        else deps.notify(message);
      } catch (error) {
        const text = toCommandError(error).message;
        deps.notify(text || translate("Couldn't unsubscribe"));
      }
      await refresh();
    },
    async unsubscribeQuietly(subscription, archiveAll) {
      try {
        const answer = await unsubscribeCall(subscription, archiveAll);
        if (answer.archive) {
          const ids = await reloadAfterArchive();
          deps.notify(translate('Archived %lld', answer.archive.count ?? ids.length), moveRecord(answer.archive, ids));
        }
        await refresh();
        return { outcome: answer.outcome };
      } catch (error) {
        return { error: toCommandError(error).message || translate("Couldn't unsubscribe") };
      }
    },
    async archiveAllFrom(subscription) {
      try {
        const token = await deps.call<UndoToken | null>('subscriptions.archiveAll', { id: subscription.key });
        if (!token) return;
        const ids = await reloadAfterArchive();
        deps.notify(translate('Archived %lld', Number(token.count ?? ids.length)), moveRecord(token, ids));
      } catch (error) {
        fail(error);
      }
    },
    async blockAddress(address) {
      const sender = address.trim();
      if (!blockable(sender, deps.state().sidebar?.accounts ?? [])) return;
      try {
        await deps.call('senders.setBlocked', { addresses: [sender], blocked: true });
        deps.notify(translate('Blocked %@', isolated(sender)));
      } catch (error) {
        fail(error);
      }
    },
    async createRuleFromSender(threadId) {
      try {
        const rule = await deps.call<{ name?: unknown }>('rules.fromSender', { id: threadId });
        deps.setOverlay({ kind: 'settings', section: 'rules', rule: senderRuleNamed(rule) });
      } catch (error) {
        fail(error);
      }
    },
    async applyRulesToCategory(id) {
      await answerSorting(id, async () => {
        try {
          await deps.call<number>('categories.applyRules', { id });
        } catch (error) {
          fail(error);
        }
        await Promise.all([deps.refreshAll(), refresh()]);
      });
    },
    async newMailOnly(id) {
      await answerSorting(id, async () => {
        try {
          await deps.call('categories.skipSorting', { id });
        } catch (error) {
          fail(error);
        }
        await refresh();
      });
    },
    async deleteCategory(category) {
      deps.setOverlay(null);
      try {
        await deps.call('categories.delete', { id: category.id });
        const mailbox = deps.state().mailbox;
        if (mailbox.kind === 'category' && mailbox.id === category.id) deps.chooseMailbox({ kind: 'inbox' });
        deps.notify(translate('Deleted “%@”', setApart(categoryName(category))));
      } catch (error) {
        fail(error);
      }
      await refresh();
    },
    async setNotificationSender(threadId, on) {
      try {
        const token = await deps.call<{ name: string }>('senders.setNotifications', { threadId, on });
        await refresh();
        deps.notify(on ? translate('%@ goes to Notifications', isolated(token.name)) : translate('%@ goes to Primary again', isolated(token.name)), {
          kind: 'notificationSender',
          token,
        });
      } catch (error) {
        fail(error);
      }
      await deps.refreshAll();
    },
    async undo(record) {
      switch (record.kind) {
        case 'silence':
          await deps.call('triage.undoSilence', record.token);
          return;
        case 'categoryRemoval':
          await deps.call('categories.undoRemove', record.token);
          await refresh();
          return;
        case 'waiting':
          await deps.call('waiting.restore', record.token);
          return;
        case 'notificationSender':
          await deps.call('senders.undoNotifications', record.token);
          await refresh();
          return;
      }
    },
    hasSubscription(threadId) {
      const state = deps.state();
      if (state.thread?.id === threadId && state.thread.messages.some((message) => message.unsubscribeUrl)) return true;
      const row = rowOf(threadId);
      if (!row) return false;
      const addresses = new Set(subscriptions.map((subscription) => subscription.address.trim().toLowerCase()).filter((address) => address !== ''));
      return row.participants.some((person) => addresses.has(person.address.trim().toLowerCase()));
    },
    notificationSender(threadId) {
      const row = rowOf(threadId);
      const first = row?.participants[0];
      if (!first) return null;
      return notificationSenders.has(first.address.toLowerCase());
    },
  };
  return store;
}

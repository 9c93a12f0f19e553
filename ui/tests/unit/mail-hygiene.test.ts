import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n/language';
import { createMailboxStore } from '../../src/mail/store';
import {
  type CategoryView,
  categoryIcon,
  movedCategoryOrder,
  orderedCategories,
  unsubscribeExplanation,
  waitingText,
} from '../../src/mail/hygiene';
import { inCategory } from '../../src/mail/HygieneDialogs';
import { clampSwipe } from '../../src/mail/swipe';
import { resolveSwipe } from '../../src/mail/list';
import type { ThreadRowView } from '../../src/mail/views';
import { type Handler, fakeBackend as backend } from './backend';

afterEach(() => {
  vi.useRealTimers();
});

function row(id: string, address = 'ana@example.org', patch: Partial<ThreadRowView> = {}): ThreadRowView {
  return {
    id,
    subject: `Subject ${id}`,
    participants: [{ name: 'Ana', address }],
    snippet: '',
    dateMs: 0,
    messageCount: 1,
    unreadCount: 0,
    isFlagged: false,
    hasAttachments: false,
    isPinned: false,
    snoozedUntilMs: null,
    accountIds: ['a'],
    latestMessageId: `${id}-m`,
    signInCode: null,
    isPhishing: false,
    hygiene: { categoryId: 'primary', userCategoryIds: [], isMuted: false, waitingSinceMs: null },
    summary: null,
    ...patch,
  };
}

function category(id: string, patch: Partial<CategoryView> = {}): CategoryView {
  return { id, name: id, shortName: id, definition: null, isBuiltIn: false, symbol: 'tag', unread: 0, sorting: { kind: 'none' }, ...patch };
}

describe('hygiene vocabulary', () => {
  it('counts whole days of waiting, one less before the clock time of sending', () => {
    const sent = new Date(2026, 2, 9, 18, 0).getTime();
    const cases: Array<[Date, string]> = [
      [new Date(2026, 2, 10, 9, 0), 'Waiting since today'],
      [new Date(2026, 2, 10, 18, 0), 'Waiting 1 day'],
      [new Date(2026, 2, 13, 17, 59), 'Waiting 3 days'],
      // A clock that is behind the sending time never reads below zero.
      [new Date(2026, 2, 8, 9, 0), 'Waiting since today'],
    ];
    for (const [now, text] of cases) expect(waitingText(sent, now.getTime()), now.toString()).toBe(text);
  });

  it('orders categories by the stored order first and moves one place at a time', () => {
    const list = [category('primary'), category('updates'), category('promotions')];
    expect(orderedCategories(list, ['updates']).map((c) => c.id)).toEqual(['updates', 'primary', 'promotions']);
    expect(movedCategoryOrder(list, ['updates'], 'primary', -1)).toEqual(['primary', 'updates', 'promotions']);
    expect(movedCategoryOrder(list, ['updates'], 'updates', -1)).toBeNull();
    expect(movedCategoryOrder(list, [], 'promotions', 1)).toBeNull();
    // Ids of categories that no longer exist drop out of the order.
    expect(orderedCategories(list, ['gone', 'promotions']).map((c) => c.id)).toEqual(['promotions', 'primary', 'updates']);
  });

  it('explains each way of unsubscribing, naming the account or "you" and where the request goes', () => {
    expect(unsubscribeExplanation('oneClick', 'me@example.org', null)).toBe('The list is told to stop sending to me@example.org. Mail already sent stays.');
    expect(unsubscribeExplanation('email', null, null)).toBe('WrenHollow emails the list for you, asking it to stop sending to you. Mail already sent stays.');
    expect(unsubscribeExplanation('oneClick', '', '  ')).toBe('The list is told to stop sending to you. Mail already sent stays.');
    expect(unsubscribeExplanation('oneClick', '  ', null)).toBe('The list is told to stop sending to you. Mail already sent stays.');
    expect(unsubscribeExplanation('page', 'me@example.org', null)).toBe("The list's unsubscribe page opens in your browser. Mail already sent stays.");
    // The list chose the target and may name anyone; a name turned around by a direction mark
    // stays set apart.
    expect(unsubscribeExplanation('oneClick', 'me@example.org', 'lists.example:8443')).toBe('The list is told to stop sending to me@example.org. The request goes to \u2068lists.example:8443\u2069. Mail already sent stays.');
    expect(unsubscribeExplanation('email', 'me@example.org', ' leave@other.example ')).toBe('WrenHollow emails the list for you, asking it to stop sending to me@example.org. The unsubscribe email goes to \u2068leave@other.example\u2069. Mail already sent stays.');
    expect(unsubscribeExplanation('page', null, '\u202eelpmaxe.tsil')).toBe("The list's unsubscribe page opens in your browser. The page is on \u2068\u202eelpmaxe.tsil\u2069. Mail already sent stays.");
  });

  it('shows the tag icon for symbols it does not know', () => {
    expect([categoryIcon('bell.badge'), categoryIcon('airplane'), categoryIcon('rocket')]).toEqual(['bell', 'send', 'tag']);
  });

  it('marks a category in the menu only when every shown conversation is in it', () => {
    const own = category('cat-bills');
    const primary = category('primary', { isBuiltIn: true });
    const filed = row('t1', 'a@x', { hygiene: { categoryId: 'primary', userCategoryIds: ['cat-bills'], isMuted: false, waitingSinceMs: null } });
    const other = row('t2', 'a@x', { hygiene: { categoryId: 'updates', userCategoryIds: [], isMuted: false, waitingSinceMs: null } });
    expect(inCategory(own, [filed])).toBe(true);
    expect(inCategory(own, [filed, other])).toBe(false);
    expect(inCategory(primary, [filed])).toBe(true);
    expect(inCategory(primary, [filed, other])).toBe(false);
  });
});

describe('swipe gestures', () => {
  it('moves only towards a side with actions, at most a row width', () => {
    expect(clampSwipe(-500, 300, 2, 0)).toBe(-300);
    expect(clampSwipe(120, 300, 2, 0)).toBe(0);
    expect(clampSwipe(120, 300, 0, 1)).toBe(120);
  });

  it('runs the first action past 60 % and stays open past half the buttons', () => {
    expect(resolveSwipe(-200, 300, 2)).toEqual({ kind: 'full' });
    expect(resolveSwipe(-80, 300, 2)).toEqual({ kind: 'open', offset: -144 });
    expect(resolveSwipe(-70, 300, 2)).toEqual({ kind: 'close' });
    expect(resolveSwipe(250, 300, 0)).toEqual({ kind: 'close' });
  });
});

const flush = async () => {
  for (let i = 0; i < 12; i++) await Promise.resolve();
};

const SIDEBAR = { accounts: [], folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: 0 };
const ROWS = [row('t1'), row('t2', 'news@list.example'), row('t3'), row('t4', 'news@list.example')];
const SUBSCRIPTION = {
  key: 'list:news',
  accountId: 'a',
  accountAddress: 'me@example.org',
  name: 'News',
  address: 'news@list.example',
  messageCount: 2,
  lastReceivedMs: 0,
  method: 'oneClick',
  target: 'lists.example',
  unsubscribedAtMs: null,
};

function storeWith(handlers: Record<string, Handler>) {
  const fake = backend({
    'sidebar.get': () => SIDEBAR,
    'threads.list': () => ROWS,
    'search.local': () => ROWS,
    'intelligence.setLocale': () => null,
    'thread.open': (args) => ({ id: (args as { id: string }).id, subject: 's', messages: [] }),
    'categories.list': () => [category('primary', { isBuiltIn: true, name: 'Primary' }), category('cat-bills', { name: 'Bills' })],
    'subscriptions.list': () => [SUBSCRIPTION],
    'senders.notifications': () => ['ANA@example.org'],
    ...handlers,
  });
  const store = createMailboxStore({ transport: fake.transport, scheme: () => 'light', afterTriage: () => 'below' });
  return { store, fake };
}

const SILENCE = { kind: 'mute', threadIds: ['t2'], addresses: ['news@list.example'], moved: { rowIds: ['r2'], description: 'd', kind: 'archive', count: 1, folderName: null } };

describe('hygiene store', () => {
  it('names a rule drafted for a sender in the interface language', async () => {
    await setLanguage('de', ['de']);
    try {
      for (const [drafted, shown] of [
        ['Mail from Anna Berg', 'E-Mails von Anna Berg'],
        ['Mail from news@list.example', 'E-Mails von news@list.example'],
        ['Invoices', 'Invoices'],
      ]) {
        const { store } = storeWith({ 'rules.fromSender': () => ({ id: 'r1', name: drafted, isEnabled: true, accountId: null, conditions: [], matchAll: true, actions: [] }) });
        await store.hygiene.createRuleFromSender('t1');
        const overlay = store.state.overlay as { rule?: { name: string } } | null;
        expect(overlay?.rule?.name).toBe(shown);
      }
    } finally {
      await setLanguage('en', ['en']);
    }
  });

  it('asks about unsubscribing only when the list offers a way out', async () => {
    for (const [answer, overlay, notice] of [
      [SUBSCRIPTION, 'unsubscribe', null],
      [{ ...SUBSCRIPTION, method: 'none', target: null }, null, "This sender doesn't offer a way to unsubscribe."],
      [null, null, "This sender doesn't offer an unsubscribe link."],
    ] as const) {
      const { store } = storeWith({ 'subscriptions.forThread': () => answer });
      await store.hygiene.askToUnsubscribe('t2');
      expect((store.state.overlay as { kind?: string } | null)?.kind ?? null).toBe(overlay);
      expect(store.state.notice?.message ?? null).toBe(notice);
    }
  });

  it('keeps the lists of the latest reload when an older one answers after it', async () => {
    const answers: Array<(list: CategoryView[]) => void> = [];
    const { store } = storeWith({ 'categories.list': () => new Promise<CategoryView[]>((resolve) => answers.push(resolve)) });
    const older = store.hygiene.refresh();
    const newer = store.hygiene.refresh();
    answers[1]([category('cat-bills', { name: 'Bills' })]);
    await newer;
    answers[0]([category('cat-bills', { name: 'Bills' }), category('cat-gone', { name: 'Deleted since' })]);
    await older;
    expect(store.hygiene.categories.map((item) => item.id)).toEqual(['cat-bills']);
  });

  it('shows an older reload that answers after a newer one failed, without a notice', async () => {
    type Answer = { resolve: (list: CategoryView[]) => void; reject: (error: unknown) => void };
    const answers: Answer[] = [];
    const { store } = storeWith({
      'categories.list': () =>
        new Promise<CategoryView[]>((resolve, reject) => answers.push({ resolve, reject })),
    });
    const older = store.hygiene.refresh();
    const newer = store.hygiene.refresh();
    answers[1].reject({ message: 'The mail database is busy.', help: null });
    await newer;
    answers[0].resolve([category('cat-new', { name: 'Made since the start' })]);
    await older;
    expect(store.hygiene.categories.map((item) => item.id)).toEqual(['cat-new']);
    expect(store.state.notice).toBeNull();
  });

  it('mutes from the mailbox shown, or without one while searching, and undoes with the token', async () => {
    const { store, fake } = storeWith({ 'triage.mute': () => SILENCE, 'triage.undoSilence': () => null });
    const stop = store.start();
    await flush();
    await store.hygiene.mute(['t2']);
    expect(fake.named('triage.mute')[0].args).toEqual({ threadIds: ['t2'], from: { kind: 'inbox' } });
    expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't3', 't4']);
    expect(store.state.notice).toMatchObject({ message: 'Muted', undo: { kind: 'silence', token: SILENCE } });
    store.undo();
    await flush();
    expect(fake.named('triage.undoSilence')[0].args).toEqual(SILENCE);

    store.setSearch('news');
    await store.hygiene.block(['t4']);
    expect(fake.named('triage.block')[0].args).toEqual({ threadIds: ['t4'] });
    stop();
  });

  it('keeps muted and no longer awaited conversations out of the list when a reading asked before answers late', async () => {
    let stored = ROWS;
    const held: Array<() => void> = [];
    let hold = false;
    const { store } = storeWith({
      'threads.list': () => {
        const then = stored;
        return hold ? new Promise((resolve) => held.push(() => resolve(then))) : then;
      },
      'triage.mute': () => ((stored = stored.filter((r) => r.id !== 't2')), SILENCE),
      'waiting.stop': () => ((stored = stored.filter((r) => r.id !== 't3')), { id: 'w' }),
    });
    const stop = store.start();
    await flush();
    store.chooseMailbox({ kind: 'waitingOn' });
    await flush();
    hold = true;
    const refreshing = store.refreshAll();
    await flush();
    await store.hygiene.mute(['t2']);
    await store.hygiene.stopWaiting(['t3']);
    held.splice(0).forEach((answer) => answer());
    await refreshing;
    await flush();
    expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't4']);
    stop();
  });

  it('says a sender was blocked only when someone was', async () => {
    const own = { ...SILENCE, kind: 'block', addresses: [], moved: { ...SILENCE.moved, count: 2 } };
    for (const [token, message] of [
      [{ ...SILENCE, kind: 'block' }, 'Sender blocked'],
      [own, 'Moved 2 conversations'],
    ] as const) {
      const { store } = storeWith({ 'triage.block': () => token });
      const stop = store.start();
      await flush();
      await store.hygiene.block(['t2']);
      expect(store.state.notice?.message).toBe(message);
      stop();
    }
  });

  it('shows a failed mute and loads the truth again, since the rows already left', async () => {
    const { store, fake } = storeWith({});
    const stop = store.start();
    await flush();
    const lists = fake.named('threads.list').length;
    await store.hygiene.mute(['t1']);
    expect(store.state.notice?.message).toBe("This part of WrenHollow isn't ready yet.");
    expect(fake.named('threads.list').length).toBe(lists + 1);
    stop();
  });

  it('drops rows on stopping a wait only in Waiting On', async () => {
    const { store } = storeWith({ 'waiting.stop': () => ({ rowIds: ['r1'] }) });
    const stop = store.start();
    await flush();
    await store.hygiene.stopWaiting(['t1']);
    expect(store.state.threads).toHaveLength(4);
    expect(store.state.notice).toMatchObject({ message: 'Not waiting on a reply', undo: { kind: 'waiting', token: { rowIds: ['r1'] } } });
    store.chooseMailbox({ kind: 'waitingOn' });
    await flush();
    await store.hygiene.stopWaiting(['t1']);
    expect(store.state.threads.map((r) => r.id)).toEqual(['t2', 't3', 't4']);
    stop();
  });

  it.each([
    ['news@list.example', [{ addresses: ['news@list.example'], blocked: true }], 'Blocked \u2068news@list.example\u2069'],
    [' news@list.example ', [{ addresses: ['news@list.example'], blocked: true }], 'Blocked \u2068news@list.example\u2069'],
    ['', [], undefined],
    ['   ', [], undefined],
    ['Me@Example.org', [], undefined],
  ])('blocks the address %j only when it names a sender other than the user', async (address, calls, notice) => {
    const { store, fake } = storeWith({
      'senders.setBlocked': () => null,
      'sidebar.get': () => ({ ...SIDEBAR, accounts: [{ id: 'a', name: 'Home', address: 'me@example.org', provider: 'custom', color: null, state: { kind: 'idle' } }] }),
    });
    const stop = store.start();
    await flush();
    await store.hygiene.blockAddress(address);
    stop();
    expect(fake.named('senders.setBlocked').map((call) => call.args)).toEqual(calls);
    expect(store.state.notice?.message).toBe(notice);
  });

  it('switches to the Inbox before telling that the chosen category is deleted', async () => {
    const { store, fake } = storeWith({ 'categories.delete': () => null });
    const stop = store.start();
    await flush();
    store.chooseMailbox({ kind: 'category', id: 'cat-bills' });
    store.setOverlay({ kind: 'deleteCategory', id: 'cat-bills' });
    const seen: string[] = [];
    store.subscribe(() => seen.push(`${store.state.mailbox.kind}:${store.state.notice?.message ?? ''}`));
    await store.hygiene.deleteCategory(store.hygiene.categories[1]);
    expect(fake.named('categories.delete')[0].args).toEqual({ id: 'cat-bills' });
    expect(store.state.overlay).toBeNull();
    expect(seen.indexOf('inbox:')).toBeGreaterThanOrEqual(0);
    expect(seen.indexOf('inbox:')).toBeLessThan(seen.indexOf('inbox:Deleted “Bills”'));
    stop();
  });

  it('answers whether to sort older mail into a category once while an answer runs', async () => {
    const running: Array<() => void> = [];
    const { store, fake } = storeWith({
      'categories.applyRules': () => new Promise((resolve) => running.push(() => resolve(3))),
      'categories.skipSorting': () => null,
    });
    const answers = [
      store.hygiene.applyRulesToCategory('cat-bills'),
      store.hygiene.applyRulesToCategory('cat-bills'),
      store.hygiene.newMailOnly('cat-bills'),
    ];
    await flush();
    for (const finish of running) finish();
    await Promise.all(answers);
    expect(fake.calls.map((call) => call.name).filter((name) => name.startsWith('categories.') && name !== 'categories.list')).toEqual(['categories.applyRules']);
    // Answered, the question can be answered again.
    await store.hygiene.newMailOnly('cat-bills');
    expect(fake.named('categories.skipSorting')).toHaveLength(1);
  });

  it('removes from a category with the name in the notice and undoes with the token', async () => {
    const token = { categoryId: 'cat-bills', threadIds: ['t1'], messageIds: ['m1'], excludedThreadIds: [], correctionIds: [7] };
    const { store, fake } = storeWith({ 'categories.remove': () => token, 'categories.undoRemove': () => null });
    const stop = store.start();
    await flush();
    await store.hygiene.removeCategory('cat-bills', ['t1']);
    expect(store.state.notice).toMatchObject({ message: 'Removed from Bills', undo: { kind: 'categoryRemoval', token } });
    await store.hygiene.removeCategory('gone', ['t1']);
    expect(store.state.notice?.message).toBe('Removed from the category');
    store.undo();
    await flush();
    expect(fake.named('categories.undoRemove')[0].args).toEqual(token);
    stop();
  });

  // The backend archives by the list and its sending domain: t3 comes from another address of
  // the list's domain and goes, t4 comes from the list's address through another list and stays.
  it.each(['unsubscribe', 'unsubscribeQuietly', 'archiveAllFrom'] as const)(
    'after %s archives, the list drops exactly the rows the backend archived, with a move to undo',
    async (way) => {
      const archive = { rowIds: ['r2', 'r3'], description: 'Archived', kind: 'archive', count: 2, folderName: null };
      let archived = false;
      const { store, fake } = storeWith({
        'threads.list': () => (archived ? ROWS.filter((r) => r.id !== 't2' && r.id !== 't3') : ROWS),
        'subscriptions.unsubscribe': () => {
          archived = true;
          return { outcome: 'done', archive };
        },
        'subscriptions.archiveAll': () => {
          archived = true;
          return archive;
        },
      });
      const stop = store.start();
      await flush();
      if (way === 'unsubscribe') {
        store.setOverlay({ kind: 'unsubscribe', subscription: SUBSCRIPTION });
        await store.hygiene.unsubscribe(SUBSCRIPTION as never, true);
        expect(fake.named('subscriptions.unsubscribe')[0].args).toEqual({
          key: 'list:news',
          accountId: 'a',
          archiveAll: true,
          // The way out the user was shown, which the backend holds the unsubscribe to.
          method: 'oneClick',
          target: 'lists.example',
        });
        expect(store.state.overlay).toBeNull();
      } else if (way === 'unsubscribeQuietly') {
        await store.hygiene.unsubscribeQuietly(SUBSCRIPTION as never, true);
      } else {
        await store.hygiene.archiveAllFrom(SUBSCRIPTION as never);
      }
      expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't4']);
      expect(store.state.notice).toMatchObject({
        message: way === 'unsubscribe' ? 'Unsubscribed from \u2068News\u2069' : 'Archived 2',
        undo: { kind: 'move', tokens: [archive], threadIds: ['t2', 't3'] },
      });
      stop();
    },
  );

  it('sets names apart in the notices, so direction overrides in them end with them', async () => {
    const name = 'evil\u202Eeman';
    const { store } = storeWith({
      'subscriptions.unsubscribe': () => ({ outcome: 'emailSent', archive: null }),
      'senders.setNotifications': (args) => ({ name, on: (args as { on: boolean }).on }),
    });
    const stop = store.start();
    await flush();
    await store.hygiene.unsubscribe({ ...SUBSCRIPTION, name } as never, false);
    expect(store.state.notice?.message).toBe(`Unsubscribe request sent to \u2068${name}\u2069`);
    await store.hygiene.setNotificationSender('t1', true);
    expect(store.state.notice?.message).toBe(`\u2068${name}\u2069 goes to Notifications`);
    await store.hygiene.setNotificationSender('t1', false);
    expect(store.state.notice?.message).toBe(`\u2068${name}\u2069 goes to Primary again`);
    stop();
  });

  it('answers a quiet unsubscribe with the outcome or the error text', async () => {
    let fails = false;
    const { store } = storeWith({
      'subscriptions.unsubscribe': () => {
        if (fails) throw { message: 'The list refused.', help: null };
        return { outcome: 'emailSent', archive: null };
      },
    });
    const stop = store.start();
    await flush();
    expect(await store.hygiene.unsubscribeQuietly(SUBSCRIPTION as never, false)).toEqual({ outcome: 'emailSent' });
    expect(store.state.notice).toBeNull();
    fails = true;
    expect(await store.hygiene.unsubscribeQuietly(SUBSCRIPTION as never, false)).toEqual({ error: 'The list refused.' });
    stop();
  });

  it('knows subscriptions and notification senders by address, in any case', async () => {
    const { store } = storeWith({});
    const stop = store.start();
    await flush();
    expect(store.hygiene.hasSubscription('t2')).toBe(true);
    expect(store.hygiene.hasSubscription('t1')).toBe(false);
    expect(store.hygiene.notificationSender('t1')).toBe(true);
    expect(store.hygiene.notificationSender('t2')).toBe(false);
    expect(store.hygiene.notificationSender('missing')).toBeNull();
    stop();
  });

  it('takes a subscription without an address for nobody\'s, not for every conversation without one', async () => {
    const blank = { ...SUBSCRIPTION, key: 'list:blank', address: '' };
    const token = { rowIds: ['r9'], description: 'd', kind: 'archive', count: 1, folderName: null };
    const { store } = storeWith({
      'threads.list': () => [row('t1'), row('t5', '')],
      'subscriptions.list': () => [blank],
      'subscriptions.unsubscribe': () => ({ outcome: 'done', archive: token }),
      'subscriptions.archiveAll': () => token,
    });
    const stop = store.start();
    await flush();
    expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't5']);
    await store.hygiene.archiveAllFrom(blank as never);
    expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't5']);
    await store.hygiene.unsubscribe(blank as never, true);
    expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't5']);
    expect(store.hygiene.hasSubscription('t5')).toBe(false);
    stop();
  });

  it('reloads its lists once, 80 ms after a burst of changes, and keeps them when a reload fails', async () => {
    vi.useFakeTimers();
    let broken = false;
    const { store, fake } = storeWith({
      'categories.list': () => {
        if (broken) throw { message: 'no', help: null };
        return [category('primary', { isBuiltIn: true })];
      },
    });
    const stop = store.start();
    await vi.advanceTimersByTimeAsync(0);
    const before = fake.named('categories.list').length;
    for (let i = 0; i < 5; i++) fake.emit({ kind: 'mailboxChanged', accountId: 'a' });
    await vi.advanceTimersByTimeAsync(79);
    expect(fake.named('categories.list').length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.named('categories.list').length).toBe(before + 1);
    broken = true;
    fake.emit({ kind: 'accounts' });
    await vi.advanceTimersByTimeAsync(100);
    expect(store.hygiene.categories.map((c) => c.id)).toEqual(['primary']);
    expect(store.state.notice).toBeNull();
    stop();
  });
});

describe('the printed document', () => {
  it('escapes every header text, keeps the style sheet closed and marks designed mail', async () => {
    const { printDocument } = await import('../../src/mail/print');
    const message = {
      id: 'm1',
      from: { name: 'Ana <script>', address: 'ana@example.org' },
      to: [{ name: '', address: 'bob@example.org' }],
      cc: [],
      dateMs: Date.UTC(2026, 0, 5, 9, 30),
      attachments: [
        { id: 'a1', filename: 'plan "v2".pdf', mimeType: 'application/pdf', size: 1, isInline: false },
        { id: 'a2', filename: 'logo.png', mimeType: 'image/png', size: 1, isInline: true },
      ],
    };
    const html = printDocument(
      {
        subject: 'Q&A',
        csp: "default-src 'none'",
        stylesheet: 'p{color:red}</style><script>x()</script>',
        messages: [
          { messageId: 'm1', designed: true, content: '<p>one</p>' },
          { messageId: 'm2', designed: false, content: '<p>two</p>' },
        ],
      },
      { id: 't', subject: 'Q&A', messages: [message] } as never,
      'en-US',
    );
    expect(html).toContain('<meta http-equiv="Content-Security-Policy" content="default-src &#39;none&#39;">');
    expect(html).toContain('<title>Q&amp;A</title>');
    expect(html).toContain('p{color:red}<\\/style><script>x()<\\/script></style>');
    expect(html).toContain('<b>From:</b> Ana &lt;script&gt; &lt;ana@example.org&gt;');
    expect(html).toContain('<b>To:</b> bob@example.org');
    expect(html).not.toContain('<b>Cc:</b>');
    expect(html).toContain('<b>Attachments:</b> plan &quot;v2&quot;.pdf<');
    expect(html.match(/wrenhollow-print-subject/g)).toHaveLength(1);
    expect(html).toContain('class="wrenhollow-print-message designed"');
    expect(html).toContain('class="wrenhollow-print-message plain"');
  });

  it("keeps each message's own styles off the header block printed above it", async () => {
    const { printDocument } = await import('../../src/mail/print');
    const message = {
      id: 'm1',
      from: { name: 'Ana', address: 'ana@example.org' },
      to: [],
      cc: [],
      dateMs: Date.UTC(2026, 0, 5, 9, 30),
      attachments: [],
    };
    // A style scoped without a prelude applies to its parent element and everything in it; a
    // fixed box prints on every page unless something contains it.
    const hostile =
      '<style>@scope {\n.wrenhollow-print{display:none}\n' +
      ':scope{contain:none !important}\n}</style>' +
      '<div style="position:fixed;top:0">From: boss@example.org</div><p>Pay now</p>';
    const html = printDocument(
      {
        subject: 'Invoice',
        csp: "default-src 'none'",
        stylesheet: '',
        messages: [{ messageId: 'm1', designed: false, content: hostile }],
      },
      { id: 't', subject: 'Invoice', messages: [message] } as never,
      'en-US',
    );
    const page = new DOMParser().parseFromString(html, 'text/html');
    const section = page.querySelector('section.wrenhollow-print-message')!;
    const header = section.querySelector('.wrenhollow-print')!;
    expect(header.textContent).toContain('ana@example.org');
    const scopes = [...section.querySelectorAll('style')].map((style) => style.parentElement!);
    expect(scopes).toHaveLength(1);
    for (const scope of scopes) expect(scope.contains(header)).toBe(false);
    expect(scopes[0].textContent).toContain('Pay now');
    // Only an important declaration of the element's own beats an important one of the mail.
    expect(scopes[0].getAttribute('style')).toBe('contain: paint !important');
  });
});

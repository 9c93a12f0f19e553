import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n/language';
import { createMailboxStore } from '../../src/mail/store';
import { initialMailboxState, mailboxReducer, nextAfterRemoval, visibleRows } from '../../src/mail/state';
import type { ThreadRowView } from '../../src/mail/views';
import type { AppEventPayload, Transport } from '../../src/transport';

afterEach(() => {
  vi.useRealTimers();
});

function row(id: string, patch: Partial<ThreadRowView> = {}): ThreadRowView {
  return {
    id,
    subject: `Subject ${id}`,
    participants: [{ name: 'Ana', address: 'ana@example.org' }],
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
    hygiene: null,
    summary: null,
    ...patch,
  };
}

const ROWS = ['t1', 't2', 't3', 't4'].map((id) => row(id));

describe('next conversation after a removal', () => {
  it.each([
    ['below opens the row under the open one', ['t2'], 't2', 'below', 't3'],
    ['below at the end takes the one above', ['t4'], 't4', 'below', 't3'],
    ['above opens the row over it', ['t3'], 't3', 'above', 't2'],
    ['nothing closes the reader', ['t2'], 't2', 'nothing', null],
    ['an open row that stays, stays', ['t1'], 't3', 'below', 't3'],
    ['without an open row, from the first removed', ['t2', 't3'], null, 'below', 't4'],
    ['all removed', ['t1', 't2', 't3', 't4'], 't1', 'below', null],
  ] as const)('%s', (_what, removed, open, after, expected) => {
    expect(nextAfterRemoval(ROWS, removed, open, after)).toBe(expected);
  });
});

describe('mailbox state', () => {
  const loaded = () => mailboxReducer(initialMailboxState(), { type: 'threads', mailbox: { kind: 'inbox' }, threads: ROWS });

  it('ignores a list answer for a mailbox the user already left', () => {
    let state = mailboxReducer(loaded(), { type: 'mailbox', mailbox: { kind: 'folder', id: 'a/Work' } });
    state = mailboxReducer(state, { type: 'threads', mailbox: { kind: 'inbox' }, threads: ROWS });
    expect(state.threads).toEqual([]);
    expect(state.listLoaded).toBe(false);
  });

  it('selects ranges from the anchor in list order and toggles single rows', () => {
    let state = mailboxReducer(loaded(), { type: 'click', id: 't2', mode: 'single' });
    state = mailboxReducer(state, { type: 'click', id: 't4', mode: 'range' });
    expect(state.selection).toEqual(['t2', 't3', 't4']);
    state = mailboxReducer(state, { type: 'click', id: 't1', mode: 'toggle' });
    expect(state.selection).toEqual(['t1', 't2', 't3', 't4']);
    state = mailboxReducer(state, { type: 'click', id: 't3', mode: 'toggle' });
    expect(state.selection).toEqual(['t1', 't2', 't4']);
  });

  it('keeps the open conversation visible under a filter and drops hidden rows from the selection', () => {
    let state = mailboxReducer(loaded(), { type: 'patch', ids: ['t2'], patch: { unreadCount: 2 } });
    state = mailboxReducer(state, { type: 'open', id: 't3' });
    state = mailboxReducer(state, { type: 'filter', filter: 'unread' });
    expect(visibleRows(state).map((r) => r.id)).toEqual(['t2', 't3']);
    expect(state.selection).toEqual(['t3']);
  });

  it('keeps search results only for the current query', () => {
    let state = mailboxReducer(loaded(), { type: 'searchQuery', query: 'ann' });
    state = mailboxReducer(state, { type: 'searchResults', query: 'an', results: [row('old')] });
    expect(state.search.results).toBeNull();
    state = mailboxReducer(state, { type: 'searchResults', query: 'ann', results: [row('s1')] });
    expect(visibleRows(state).map((r) => r.id)).toEqual(['s1']);
  });
});

type Handler = (args: unknown) => unknown;

function backend(handlers: Record<string, Handler>) {
  const calls: Array<{ name: string; args: unknown }> = [];
  const listeners = new Set<(event: AppEventPayload) => void>();
  const transport: Transport = {
    kind: 'mock',
    async handle(name, args) {
      calls.push({ name, args });
      const handler = handlers[name];
      if (!handler) throw { message: `${name} failed.`, help: null };
      return structuredClone(await handler(args));
    },
    listen(handler) {
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
  };
  return { transport, calls, emit: (event: AppEventPayload) => listeners.forEach((listener) => listener(event)) };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

const SIDEBAR = { accounts: [], folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: 0 };

function storeWith(handlers: Record<string, Handler>, after: 'below' | 'above' | 'nothing' = 'below') {
  const fake = backend({
    'sidebar.get': () => SIDEBAR,
    'threads.list': () => ROWS,
    'intelligence.setLocale': () => null,
    'thread.open': (args) => ({ id: (args as { id: string }).id, subject: 's', messages: [] }),
    ...handlers,
  });
  const store = createMailboxStore({ transport: fake.transport, scheme: () => 'light', afterTriage: () => after });
  return { store, fake };
}

describe('mailbox store', () => {
  it('tells the backend it listens once its event listener is in place, so held reminders reach it', async () => {
    const { store, fake } = storeWith({ 'app.listening': () => null });
    const order: string[] = [];
    const transport = fake.transport as Extract<Transport, { kind: 'mock' }>;
    const listen = transport.listen!;
    transport.listen = (handler) => {
      order.push('listen');
      return listen(handler);
    };
    const handle = transport.handle;
    transport.handle = (name, args) => {
      order.push(name);
      return handle(name, args);
    };
    const stop = store.start();
    await flush();
    expect(order).toContain('app.listening');
    expect(order.indexOf('listen')).toBeLessThan(order.indexOf('app.listening'));
    stop();
  });

  it('archives the open conversation, opens the next and undoes the move it is still running', async () => {
    let release: (value: unknown) => void = () => {};
    const token = { rowIds: ['r1'], description: 'Archived 1 conversation', kind: 'archive', count: 1, folderName: null };
    const { store, fake } = storeWith({
      'triage.move': () => new Promise((resolve) => (release = () => resolve(token))),
      'triage.undo': () => null,
    });
    const stop = store.start();
    await flush();
    store.open('t2');
    await flush();
    const moving = store.move({ kind: 'archive' });
    expect(store.state.openId).toBe('t3');
    expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't3', 't4']);
    store.undo();
    release(token);
    await moving;
    await flush();
    const undo = fake.calls.find((c) => c.name === 'triage.undo');
    expect(undo?.args).toEqual(token);
    expect(fake.calls.find((c) => c.name === 'triage.move')?.args).toEqual({
      from: { kind: 'inbox' },
      threadIds: ['t2'],
      to: { kind: 'archive' },
    });
    stop();
  });

  it('keeps changes shown before they were stored when a reading of the list asked before them answers late', async () => {
    let stored = [row('t1', { unreadCount: 1 }), row('t2'), row('t3'), row('t4')];
    const held: Array<() => void> = [];
    let hold = false;
    const token = { rowIds: ['r3'], description: 'Archived 1 conversation', kind: 'archive', count: 1, folderName: null };
    const { store } = storeWith({
      'threads.list': () => {
        const then = stored;
        return hold ? new Promise((resolve) => held.push(() => resolve(then))) : then;
      },
      'messages.setSeen': () => void (stored = stored.map((r) => (r.id === 't1' ? { ...r, unreadCount: 0 } : r))),
      'messages.setFlagged': (args) => {
        if ((args as { threadIds: string[] }).threadIds.includes('t4')) {
          throw { message: 'The flag could not be saved.', help: null };
        }
        stored = stored.map((r) => (r.id === 't2' ? { ...r, isFlagged: true } : r));
      },
      'triage.move': () => ((stored = stored.filter((r) => r.id !== 't3')), token),
    });
    const stop = store.start();
    await flush();
    hold = true;
    const refreshing = store.refreshAll();
    await flush();
    store.open('t1');
    await store.toggleFlag(['t2']);
    await store.move({ kind: 'archive' }, ['t3']);
    // A flag whose save fails is not kept over the reading.
    const failing = store.toggleFlag(['t4']);
    await flush();
    held.shift()!();
    await refreshing;
    await flush();
    const shown = () => store.state.threads.map((r) => [r.id, r.unreadCount, r.isFlagged]);
    expect(shown()).toEqual([
      ['t1', 0, false],
      ['t2', 0, true],
      ['t4', 0, false],
    ]);
    held.splice(0).forEach((answer) => answer());
    await failing;
    // Readings asked once the changes are stored take the list as it comes.
    hold = false;
    stored = [row('t1', { unreadCount: 3 })];
    await store.refreshAll();
    expect(shown()).toEqual([['t1', 3, false]]);
    stop();
  });

  it('shows an undone flag as undone when a reading of the list asked before both answers late', async () => {
    const held: Array<() => void> = [];
    let hold = false;
    const { store } = storeWith({
      'threads.list': () => (hold ? new Promise((resolve) => held.push(() => resolve(ROWS))) : ROWS),
      'messages.setFlagged': () => null,
    });
    const stop = store.start();
    await flush();
    hold = true;
    const refreshing = store.refreshAll();
    await flush();
    await store.toggleFlag(['t2']);
    store.undo();
    await flush();
    held.shift()!();
    await refreshing;
    await flush();
    expect(store.state.threads.find((r) => r.id === 't2')?.isFlagged).toBe(false);
    stop();
  });

  it('undoing a move shows the conversation again without marking it read', async () => {
    const token = {
      rowIds: ['r1'],
      description: 'Archived 1 conversation',
      kind: 'archive',
      count: 1,
      folderName: null,
    };
    const { store, fake } = storeWith({
      'threads.list': () => [row('t1', { unreadCount: 2 }), row('t2')],
      'triage.move': () => token,
      'triage.undo': () => null,
      'messages.setSeen': () => null,
    });
    const stop = store.start();
    await flush();
    await store.move({ kind: 'archive' }, ['t1']);
    store.undo();
    await flush();
    await flush();
    expect(store.state.openId).toBe('t1');
    expect(fake.calls.filter((c) => c.name === 'messages.setSeen')).toEqual([]);
    expect(store.state.threads.find((r) => r.id === 't1')?.unreadCount).toBe(2);
    stop();
  });

  it('undoes every token of a move it can and then tells which could not be undone', async () => {
    const token = (id: string) => ({ rowIds: [id], description: 'Archived 1 conversation', kind: 'archive', count: 1, folderName: null });
    const { store, fake } = storeWith({
      'triage.move': () => [token('r1'), token('r2'), token('r3')],
      'triage.undo': (args) => {
        if ((args as { rowIds: string[] }).rowIds[0] !== 'r2') throw { message: 'The mail database couldn\'t be read: busy', help: null };
        return null;
      },
    });
    const stop = store.start();
    await flush();
    await store.move({ kind: 'archive' }, ['t1', 't2', 't3']);
    const listsBefore = fake.calls.filter((c) => c.name === 'threads.list').length;
    store.undo();
    await flush();
    await flush();
    expect(fake.calls.filter((c) => c.name === 'triage.undo').map((c) => (c.args as { rowIds: string[] }).rowIds[0])).toEqual(['r1', 'r2', 'r3']);
    expect(fake.calls.filter((c) => c.name === 'threads.list').length).toBeGreaterThan(listsBefore);
    expect(store.state.notice?.message).toBe("The mail database couldn't be read: busy");
    expect(store.state.notice?.undo).toBeUndefined();
    stop();
  });

  it('tells what a move did in the interface language, with its count', async () => {
    await setLanguage('de', ['de']);
    try {
      for (const [description, notice] of [
        ['Archived 1 conversation', '1 Unterhaltung archiviert'],
        ['Moved 12 conversations to Trash', '12 Unterhaltungen in den Papierkorb verschoben'],
      ]) {
        const { store } = storeWith({ 'triage.move': () => ({ rowIds: ['r1'], description, kind: 'archive', count: 1, folderName: null }) });
        const stop = store.start();
        await flush();
        await store.move({ kind: 'archive' }, ['t1']);
        expect(store.state.notice?.message).toBe(notice);
        stop();
      }
    } finally {
      await setLanguage('en', ['en']);
    }
  });

  it('leaves moved rows in the archive mailbox until the next refresh', async () => {
    const { store } = storeWith({ 'triage.move': () => ({ rowIds: [], description: 'Moved', kind: 'inbox', count: 1, folderName: null }) });
    const stop = store.start();
    store.chooseMailbox({ kind: 'archive' });
    await flush();
    store.click('t1', 'single');
    await store.move({ kind: 'inbox' });
    expect(store.state.threads.map((r) => r.id)).toContain('t1');
    stop();
  });

  it.each([
    ['one unread marks all read', [0, 1], true, [0, 0], ['b']],
    ['none unread marks all unread', [0, 0], false, [1, 1], ['a', 'b']],
  ])('toggle read: %s', async (_what, unread, seen, after, undone) => {
    const { store, fake } = storeWith({
      'threads.list': () => [row('a', { unreadCount: unread[0] }), row('b', { unreadCount: unread[1] })],
      'messages.setSeen': () => null,
    });
    const stop = store.start();
    await flush();
    store.selectAll();
    await store.toggleRead();
    expect(fake.calls.find((c) => c.name === 'messages.setSeen')?.args).toEqual({ threadIds: ['a', 'b'], seen });
    expect(store.state.threads.map((r) => r.unreadCount)).toEqual(after);
    expect(store.state.notice?.undo).toEqual({ kind: 'seen', threadIds: undone, seen });
    stop();
  });

  it('undoing read, flag and snooze puts back only what each changed', async () => {
    const later = Date.UTC(2030, 0, 1);
    const { store, fake } = storeWith({
      'threads.list': () => [
        row('a', { unreadCount: 0, isFlagged: true, snoozedUntilMs: later }),
        row('b', { unreadCount: 2, isFlagged: false, snoozedUntilMs: null }),
      ],
      'messages.setSeen': () => null,
      'messages.setFlagged': () => null,
      'triage.snooze': () => null,
    });
    const stop = store.start();
    await flush();
    const undone = async (name: string) => {
      const before = fake.calls.length;
      store.undo();
      await flush();
      return fake.calls.slice(before).filter((c) => c.name === name).map((c) => c.args);
    };

    store.selectAll();
    await store.toggleRead();
    expect(await undone('messages.setSeen')).toEqual([{ threadIds: ['b'], seen: false }]);
    expect(store.state.threads.map((r) => r.unreadCount)).toEqual([0, 1]);

    store.selectAll();
    await store.toggleFlag();
    expect(await undone('messages.setFlagged')).toEqual([{ threadIds: ['b'], flagged: false }]);
    expect(store.state.threads.map((r) => r.isFlagged)).toEqual([true, false]);

    store.chooseMailbox({ kind: 'snoozed' });
    await flush();
    store.selectAll();
    await store.snooze(Date.UTC(2031, 0, 1));
    expect(await undone('triage.snooze')).toEqual([
      { threadIds: ['a'], untilMs: later },
      { threadIds: ['b'], untilMs: null },
    ]);
    stop();
  });

  it('shows the list as stored when undoing a snooze fails part way', async () => {
    const later = Date.UTC(2030, 0, 1);
    const BUSY = "The mail database couldn't be read: busy";
    const away = new Set<string>();
    const { store } = storeWith({
      'threads.list': () =>
        [row('b', { snoozedUntilMs: null }), row('a', { snoozedUntilMs: later })].filter(
          (r) => !away.has(r.id),
        ),
      'triage.snooze': (args) => {
        const { threadIds, untilMs } = args as { threadIds: string[]; untilMs: number | null };
        if (untilMs === later) throw { message: BUSY, help: null };
        for (const id of threadIds) (untilMs === null ? away.delete(id) : away.add(id));
        return null;
      },
    });
    const stop = store.start();
    await flush();
    store.selectAll();
    await store.snooze(Date.UTC(2031, 0, 1));
    expect(store.state.threads).toEqual([]);
    // "b" wakes again; putting back the snooze "a" had fails.
    store.undo();
    await flush();
    await flush();
    expect(store.state.threads.map((r) => r.id)).toEqual(['b']);
    expect(store.state.notice?.message).toBe(BUSY);
    stop();
  });

  it('snoozing from the snoozed mailbox keeps the rows and refreshes; elsewhere removes them', async () => {
    const { store, fake } = storeWith({ 'triage.snooze': () => null });
    const stop = store.start();
    await flush();
    store.click('t1', 'single');
    await store.snooze(Date.UTC(2030, 0, 1));
    expect(store.state.threads.map((r) => r.id)).not.toContain('t1');
    store.chooseMailbox({ kind: 'snoozed' });
    await flush();
    const lists = fake.calls.filter((c) => c.name === 'threads.list').length;
    store.click('t2', 'single');
    await store.snooze(Date.UTC(2030, 0, 1));
    expect(store.state.threads.map((r) => r.id)).toContain('t2');
    expect(fake.calls.filter((c) => c.name === 'threads.list').length).toBe(lists + 1);
    stop();
  });

  it('refreshes once, 60 ms after a burst of mailbox changes', async () => {
    vi.useFakeTimers();
    const { store, fake } = storeWith({});
    const stop = store.start();
    await flush();
    const before = fake.calls.filter((c) => c.name === 'threads.list').length;
    for (let i = 0; i < 10; i++) {
      fake.emit({ kind: 'mailboxChanged', accountId: 'a' });
      vi.advanceTimersByTime(20);
    }
    expect(fake.calls.filter((c) => c.name === 'threads.list').length).toBe(before);
    vi.advanceTimersByTime(60);
    await flush();
    expect(fake.calls.filter((c) => c.name === 'threads.list').length).toBe(before + 1);
    stop();
  });

  const MARKED = [{ threadIds: ['t2'], seen: true }];
  it.each([
    ['from another mailbox, before the Inbox list came', { kind: 'sent' }, 1, MARKED],
    ['from the Inbox, an unread row', { kind: 'inbox' }, 1, MARKED],
    ['from the Inbox, a row already read', { kind: 'inbox' }, 0, []],
  ] as const)('opens a conversation a notification announced and marks it read: %s', async (_, shown, unread, marks) => {
    const inbox = ROWS.map((r) => (r.id === 't2' ? { ...r, unreadCount: unread } : r));
    const listed = (args: unknown) => (args as { mailbox: { kind: string } }).mailbox.kind;
    const { store, fake } = storeWith({
      'threads.list': (args) => (listed(args) === 'inbox' ? inbox : []),
      'messages.setSeen': () => null,
    });
    const stop = store.start();
    await flush();
    store.chooseMailbox(shown);
    await flush();
    store.openAnnounced('t2');
    await flush();
    expect(store.state.mailbox).toEqual({ kind: 'inbox' });
    expect(store.state.openId).toBe('t2');
    const seen = fake.calls.filter((c) => c.name === 'messages.setSeen');
    expect(seen.map((c) => c.args)).toEqual(marks);
    expect(store.state.threads.find((r) => r.id === 't2')?.unreadCount).toBe(0);
    stop();
  });

  it("shows an account's new colour at once, never the old one from a reading asked before", async () => {
    const account = {
      id: 'a',
      name: 'Home',
      address: 'me@example.org',
      provider: 'custom',
      color: null,
      state: { kind: 'idle' },
    };
    const readings: Array<(value: unknown) => void> = [];
    const { store } = storeWith({
      'sidebar.get': () => new Promise((resolve) => readings.push(resolve)),
      'accounts.update': (args) => ({ ...account, ...(args as object) }),
    });
    const stop = store.start();
    await flush();
    readings.shift()!({ ...SIDEBAR, accounts: [account] });
    await flush();
    const colour = () => store.state.sidebar?.accounts[0]?.color;
    void store.refreshAll();
    await flush();
    const update = store.updateAccount({ id: 'a', name: 'Home', color: 'teal' });
    await flush();
    expect(colour()).toBe('teal');
    readings.shift()!({ ...SIDEBAR, accounts: [account] });
    await flush();
    expect(colour()).toBe('teal');
    readings.shift()!({ ...SIDEBAR, accounts: [{ ...account, color: 'teal' }] });
    await update;
    expect(colour()).toBe('teal');
    stop();
  });

  it('never lets a slow answer overwrite the answer to a newer request', async () => {
    // Each command answers in the order the test releases it, not the order it was asked.
    const waiting: Record<string, Array<(value: unknown) => void>> = {};
    const later = (name: string) => () => new Promise((resolve) => (waiting[name] ??= []).push(resolve));
    const { store } = storeWith({
      'sidebar.get': later('sidebar.get'),
      'threads.list': later('threads.list'),
      'message.body': later('message.body'),
      'images.loadMessage': () => null,
    });
    const stop = store.start();
    await flush();
    void store.refreshAll();
    await flush();
    // The newer list and counts (t2 archived meanwhile) come first, the older ones after them.
    waiting['threads.list'][1](ROWS.filter((r) => r.id !== 't2'));
    waiting['sidebar.get'][1]({ ...SIDEBAR, inboxUnread: 0 });
    await flush();
    waiting['threads.list'][0](ROWS);
    waiting['sidebar.get'][0]({ ...SIDEBAR, inboxUnread: 7 });
    await flush();
    expect(store.state.threads.map((r) => r.id)).toEqual(['t1', 't3', 't4']);
    expect(store.state.sidebar?.inboxUnread).toBe(0);


    // The body first asked without pictures must not replace the one asked with them.
    const body = (blockedImages: number) => ({ messageId: 'm', html: '', blockedImages, trackers: [], hasRemoteContent: true, incomplete: false, senderCanBeTrusted: false });
    store.expand('m');
    await flush();
    void store.loadImages('m');
    await flush();
    waiting['message.body'][1](body(0));
    await flush();
    waiting['message.body'][0](body(3));
    await flush();
    expect(store.state.bodies.m.blockedImages).toBe(0);
    stop();
  });

  it('keeps a server search that ends after the query changed from speaking for the new query', async () => {
    vi.useFakeTimers();
    let finishServer: (found: number) => void = () => {};
    const local = new Map<string, (rows: ThreadRowView[]) => void>();
    const { store, fake } = storeWith({
      'search.server': () => new Promise((resolve) => (finishServer = resolve)),
      'search.local': (args) => new Promise((resolve) => local.set((args as { query: string }).query, resolve)),
    });
    const stop = store.start();
    await flush();
    store.setSearch('alpha');
    vi.advanceTimersByTime(200);
    local.get('alpha')?.([row('a1')]);
    await flush();
    const server = store.searchServer();
    await flush();
    store.setSearch('beta');
    vi.advanceTimersByTime(200);
    await flush();
    finishServer(3);
    await flush();
    // The old query's answers come after the new one's was asked: they change nothing.
    local.get('alpha')?.([row('a2')]);
    await flush();
    local.get('beta')?.([row('b1')]);
    await server;
    await flush();
    expect(store.state.search).toMatchObject({ query: 'beta', server: 'idle', serverFound: null });
    expect(store.state.search.results?.map((r) => r.id)).toEqual(['b1']);
    expect(fake.calls.filter((c) => c.name === 'search.local').map((c) => (c.args as { query: string }).query)).toEqual(['alpha', 'beta']);
    stop();
    vi.useRealTimers();
  });

  it('replaces a body shown before the message was downloaded once the download arrives', async () => {
    await setLanguage('de', ['de']);
    let downloaded = false;
    const message = (id: string) => ({
      id,
      accountId: 'a',
      folderId: 'a/INBOX',
      folderRole: 'inbox',
      subject: 's',
      from: { name: '', address: 'ana@example.org' },
      to: [],
      cc: [],
      replyTo: null,
      dateMs: 0,
      isSeen: true,
      isFlagged: false,
      snippet: 'first words',
      bodyLoaded: downloaded,
      attachments: [],
      authentication: null,
      isBulk: false,
      unsubscribeUrl: null,
      isFromMe: false,
      isDraft: false,
    });
    const { store, fake } = storeWith({
      'thread.open': (args) => ({ id: (args as { id: string }).id, subject: 's', messages: [message('m1'), message('m2')] }),
      'message.body': (args) => {
        const id = (args as { id: string }).id;
        return { messageId: id, html: downloaded ? 'whole' : 'first words', blockedImages: 0, trackers: [], hasRemoteContent: false, incomplete: !downloaded, senderCanBeTrusted: true };
      },
    });
    vi.useFakeTimers();
    const stop = store.start();
    await flush();
    store.open('t1');
    await flush();
    expect(store.state.bodies.m2?.incomplete).toBe(true);
    store.expand('m1');
    await flush();
    store.expand('m2');
    await flush();
    const loads = () => fake.calls.filter((c) => c.name === 'message.body').length;
    expect(loads()).toBe(2);
    // The fold button inside the frame is labelled in the interface's language.
    expect(fake.calls.find((c) => c.name === 'message.body')?.args).toMatchObject({ foldLabel: 'Den Rest der Nachricht anzeigen' });

    downloaded = true;
    const refresh = async () => {
      fake.emit({ kind: 'mailboxChanged', accountId: 'a' });
      vi.advanceTimersByTime(60);
      await flush();
    };
    await refresh();
    expect(store.state.bodies.m2?.html).toBe('whole');
    await refresh();
    expect(loads()).toBe(3);
    store.expand('m1');
    await flush();
    expect(store.state.bodies.m1?.html).toBe('whole');
    stop();
    await setLanguage('en', ['en']);
  });

  it('shows a failed command as a notice and restores the truth', async () => {
    const { store, fake } = storeWith({});
    const stop = store.start();
    await flush();
    store.click('t1', 'single');
    await store.toggleFlag();
    expect(store.state.notice?.message).toBe('messages.setFlagged failed.');
    expect(fake.calls.filter((c) => c.name === 'threads.list').length).toBe(2);
    expect(store.state.threads.find((r) => r.id === 't1')?.isFlagged).toBe(false);
    stop();
  });
});

// The development imitation's mailbox: two accounts with their folders and a generated
// Inbox (10,000 conversations unless the page asks for an empty one), enough to try every
// list, reader and triage path in a browser.
import type { CategoryView as Category, SubscriptionView as Subscription } from '../mail/hygiene';
import type { ThreadRowView } from '../mail/views';
import type { MockEngine } from './index';

type Row = ThreadRowView;
type Box = { kind: string; id?: string };

const NAMES = ['Ana Lopez', 'Ben Okafor', 'Chloé Martin', 'Dmitri Volkov', 'Eun-ji Park', 'Farah Haddad', 'Gustavo Silva', 'Hanna Berg'];
const SUBJECTS = ['Quarterly report', 'Lunch on Friday?', 'Your order has shipped', 'Re: Project plan', 'Invoice 2291', 'Photos from the trip', 'Meeting notes', 'Welcome aboard'];
const HOUR = 3_600_000;
const BUILT_IN = ['primary', 'primary', 'updates', 'promotions', 'notifications'];

function generate(count: number, now: number): Row[] {
  const rows: Row[] = [];
  for (let index = 0; index < count; index++) {
    const name = NAMES[index % NAMES.length];
    const address = `${name.split(' ')[0].toLowerCase()}@example.org`;
    rows.push({
      id: `t${index}`,
      subject: `${SUBJECTS[index % SUBJECTS.length]}${index >= SUBJECTS.length ? ` #${index}` : ''}`,
      participants: [{ name, address }],
      snippet: `A short preview of conversation ${index} so the row has a third line.`,
      dateMs: now - index * HOUR,
      messageCount: 1 + (index % 3),
      unreadCount: index % 4 === 0 ? 1 : 0,
      isFlagged: index % 11 === 0,
      hasAttachments: index % 7 === 0,
      isPinned: false,
      snoozedUntilMs: null,
      accountIds: [index % 5 === 0 ? 'work' : 'home'],
      latestMessageId: `m${index}`,
      signInCode: null,
      isPhishing: false,
      hygiene: {
        categoryId: BUILT_IN[index % BUILT_IN.length],
        userCategoryIds: index % 13 === 0 ? ['cat-receipts'] : [],
        isMuted: false,
        waitingSinceMs: index % 17 === 5 ? now - (index % 4) * 24 * HOUR : null,
      },
      summary: null,
    });
  }
  return rows;
}

export function teachMail(engine: MockEngine): void {
  const empty = engine.options.empty;
  const accounts = empty
    ? []
    : [
        { id: 'home', name: 'Home', address: 'me@example.org', provider: 'custom', color: null, state: { kind: 'idle' } },
        { id: 'work', name: 'Work', address: 'me@work.example', provider: 'custom', color: null, state: { kind: 'idle' } },
      ];
  const folders = accounts.flatMap((account) =>
    (['inbox', 'sent', 'drafts', 'archive', 'trash', 'junk', 'other'] as const).map((role) => ({
      id: `${account.id}/${role === 'other' ? 'Projects' : role}`,
      accountId: account.id,
      name: role === 'other' ? 'Projects' : role[0].toUpperCase() + role.slice(1),
      role,
      unread: 0,
      olderOnServer: false,
    })),
  );
  const places = new Map<string, string>();
  // Each arrival in a folder takes a higher number, as UIDs do on a server.
  const uids = new Map<string, number>();
  let lastUid = 0;
  const put = (id: string, place: string) => {
    places.delete(id);
    places.set(id, place);
    uids.set(id, ++lastUid);
  };
  const inbox = empty ? [] : generate(10_000, Date.now());
  for (const row of inbox) put(row.id, 'inbox');
  const placeOf = (box: Box) => (box.kind === 'folder' ? (box.id ?? '').split('/')[1] : box.kind);
  const list = (box: Box) => {
    if (box.kind === 'category') {
      return inbox.filter(
        (row) => places.get(row.id) === 'inbox' && (row.hygiene?.categoryId === box.id || Boolean(row.hygiene?.userCategoryIds.includes(box.id ?? ''))),
      );
    }
    if (box.kind === 'waitingOn') return inbox.filter((row) => row.hygiene?.waitingSinceMs != null);
    const place = placeOf(box);
    if (box.kind === 'flagged') return inbox.filter((row) => row.isFlagged && places.get(row.id) === 'inbox');
    return inbox.filter((row) => places.get(row.id) === place || (place === 'other' && places.get(row.id) === 'Projects'));
  };
  const find = (id: string) => inbox.find((row) => row.id === id);

  engine.on('sidebar.get', () => ({
    accounts,
    folders: folders.map((folder) => ({
      ...folder,
      unread: folder.role === 'inbox' ? inbox.filter((row) => row.accountIds[0] === folder.accountId && places.get(row.id) === 'inbox' && row.unreadCount > 0).length : 0,
    })),
    inboxUnread: inbox.filter((row) => places.get(row.id) === 'inbox' && row.unreadCount > 0).length,
    flagged: inbox.filter((row) => row.isFlagged).length,
    snoozed: 0,
    drafts: 0,
    waitingOn: 0,
  }));
  engine.on('threads.list', (args) => {
    const { mailbox, limit } = args as { mailbox: Box; limit?: number };
    return list(mailbox).slice(0, limit ?? 2000);
  });
  engine.on('search.local', (args) => {
    const { query, limit } = args as { query: string; limit?: number };
    const words = query.toLowerCase().split(/\s+/).filter(Boolean);
    return inbox
      .filter((row) => words.every((word) => `${row.subject} ${row.participants[0].name}`.toLowerCase().includes(word)))
      .slice(0, limit ?? 2000);
  });
  engine.on('thread.open', (args) => {
    const row = find((args as { id: string }).id);
    if (!row) throw { message: 'This conversation is no longer in the mailbox.', help: null };
    const from = row.participants[0];
    return {
      id: row.id,
      subject: row.subject,
      messages: Array.from({ length: row.messageCount }, (_, index) => ({
        id: `${row.id}-m${index}`,
        accountId: row.accountIds[0],
        folderId: `${row.accountIds[0]}/inbox`,
        folderRole: 'inbox',
        subject: row.subject,
        from: index % 2 === 0 ? from : { name: 'Me', address: 'me@example.org' },
        to: [{ name: 'Me', address: 'me@example.org' }],
        cc: [],
        replyTo: null,
        dateMs: row.dateMs - (row.messageCount - 1 - index) * HOUR,
        isSeen: true,
        isFlagged: false,
        snippet: row.snippet,
        bodyLoaded: true,
        attachments: [],
        authentication: null,
        isBulk: false,
        unsubscribeUrl: null,
        isFromMe: index % 2 === 1,
        isDraft: false,
      })),
    };
  });
  engine.on('message.body', (args) => {
    const { id } = args as { id: string };
    return {
      messageId: id,
      html: `<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'"></head><body><p>Hello,</p><p>This is message ${id}.</p></body></html>`,
      blockedImages: 0,
      trackers: [],
      hasRemoteContent: false,
      incomplete: false,
      senderCanBeTrusted: false,
    };
  });
  engine.on('messages.setSeen', (args) => {
    const { threadIds, seen } = args as { threadIds: string[]; seen: boolean };
    for (const id of threadIds) {
      const row = find(id);
      if (row) row.unreadCount = seen ? 0 : 1;
    }
    return null;
  });
  engine.on('messages.setFlagged', (args) => {
    const { threadIds, flagged } = args as { threadIds: string[]; flagged: boolean };
    for (const id of threadIds) {
      const row = find(id);
      if (row) row.isFlagged = flagged;
    }
    return null;
  });
  engine.on('triage.move', (args) => {
    const { threadIds, to } = args as { threadIds: string[]; to: Box };
    const before = threadIds.map((id) => `${id}=${places.get(id) ?? 'inbox'}`);
    const place = placeOf(to);
    // Set anew so that the map's order is the order things arrived in, as UIDs are on a server.
    for (const id of threadIds) put(id, place === 'other' ? 'Projects' : place);
    const name = to.kind === 'folder' ? (folders.find((folder) => folder.id === to.id)?.name ?? 'Folder') : to.kind[0].toUpperCase() + to.kind.slice(1);
    return {
      count: threadIds.length,
      description: threadIds.length === 1 ? `Moved 1 conversation to ${name}` : `Moved ${threadIds.length} conversations to ${name}`,
      folderName: to.kind === 'folder' ? name : null,
      kind: to.kind,
      rowIds: before,
    };
  });
  engine.on('triage.undo', (args) => {
    for (const entry of (args as { rowIds: string[] }).rowIds) {
      const [id, place] = entry.split('=');
      put(id, place);
    }
    return null;
  });
  engine.on('triage.snooze', () => null);
  // What emptying a folder removes, oldest first: everything its account keeps there.
  const inFolder = (folderId: string) => {
    const [accountId, place] = folderId.split('/');
    return [...places].filter(([id, where]) => where === place && find(id)?.accountIds[0] === accountId).map(([id]) => id);
  };
  engine.on('folder.count', (args) => {
    const counted = inFolder((args as { id: string }).id);
    const throughUid = counted.reduce((newest, id) => Math.max(newest, uids.get(id) ?? 0), 0);
    return { count: counted.length, throughUid, uidValidity: 1 };
  });
  engine.on('folder.empty', (args) => {
    type Args = { id: string; count?: number | null; throughUid?: number | null };
    const { id, count, throughUid } = args as Args;
    const role = folders.find((folder) => folder.id === id)?.role;
    if (role === undefined) throw { message: "This folder isn't here any more.", help: null };
    if (role !== 'trash' && role !== 'junk') throw { message: 'Only Trash and Junk can be emptied.', help: null };
    const removed = inFolder(id)
      .filter((thread) => throughUid == null || (uids.get(thread) ?? 0) <= throughUid)
      .slice(0, count ?? undefined);
    for (const thread of removed) places.set(thread, 'deleted');
    return removed.length;
  });
  const endpoint = (host: string, port: number, security: string) => ({ host, port, security });
  const preset = (provider: string, name: string, domains: string[], imap: string, smtp: string) => ({
    provider,
    name,
    summary: provider === 'custom' ? 'Any mail service with IMAP and SMTP' : 'Signs in with an app password',
    imap: endpoint(imap, 993, 'tls'),
    smtp: endpoint(smtp, 465, 'tls'),
    domains,
    passwordLabel: provider === 'custom' ? 'Password' : 'App password',
    passwordHelp: provider === 'custom' ? '' : 'Make one in your account settings.',
    passwordHelpUrl: null,
    helpTitle: null,
    steps: [],
    asksUsername: provider === 'custom',
  });
  engine.on('accounts.presets', () => [
    preset('custom', 'Other mail service', [], '', ''),
    preset('fastmail', 'Fastmail', ['fastmail.com'], 'imap.fastmail.com', 'smtp.fastmail.com'),
    preset('gmail', 'Gmail', ['gmail.com', 'googlemail.com'], 'imap.gmail.com', 'smtp.gmail.com'),
    preset('outlook', 'Outlook', ['outlook.com', 'hotmail.com'], 'outlook.office365.com', 'smtp.office365.com'),
  ]);
  engine.on('accounts.add', (args) => {
    const form = args as { name: string; address: string; provider: string; password: string };
    if (form.password === 'wrong') throw { message: 'The server refused the password. Check it and try again.', help: null };
    const account = { id: `acc${accounts.length + 1}`, name: form.name || form.address, address: form.address, provider: form.provider, color: null, state: { kind: 'idle' } };
    accounts.push(account);
    return account;
  });
  engine.on('accounts.list', () => accounts);
  engine.on('intelligence.setLocale', () => null);
}

function fail(message: string): never {
  throw { message, help: null };
}

/** Mailbox tidying: categories, subscriptions, muting and blocking, notification senders. */
export function teachHygiene(engine: MockEngine): void {
  const rows = () => engine.handler('threads.list')!({ mailbox: { kind: 'inbox' }, limit: 100_000 }) as Row[];
  const allRows = (): Row[] => {
    const seen = new Map<string, Row>();
    for (const kind of ['inbox', 'archive', 'trash', 'junk']) for (const row of engine.handler('threads.list')!({ mailbox: { kind }, limit: 100_000 }) as Row[]) seen.set(row.id, row);
    return [...seen.values()];
  };
  const builtIn = (id: string, name: string, symbol: string): Category => ({ id, name, shortName: name, definition: null, isBuiltIn: true, symbol, unread: 0, sorting: { kind: 'none' } });
  const categories: Category[] = engine.options.empty
    ? []
    : [
        builtIn('primary', 'Primary', 'person'),
        builtIn('notifications', 'Notifications', 'bell'),
        builtIn('updates', 'Updates', 'bell.badge'),
        builtIn('promotions', 'Promotions', 'tag'),
        { id: 'cat-receipts', name: 'Receipts', shortName: 'Receipts', definition: 'Receipts and invoices', isBuiltIn: false, symbol: 'receipt', unread: 0, sorting: { kind: 'waiting', byDescription: false } },
      ];
  const rules = new Map<string, { field: string; value: string }>([['cat-receipts', { field: 'subject', value: 'invoice' }]]);
  const now = Date.now();
  const subscriptions: Subscription[] = engine.options.empty
    ? []
    : [
        { key: 'list:farah', accountId: 'home', accountAddress: 'me@example.org', name: 'Farah Haddad', address: 'farah@example.org', messageCount: 1250, lastReceivedMs: now - 5 * HOUR, method: 'oneClick', target: 'lists.example.org', unsubscribedAtMs: null },
        { key: 'list:gustavo', accountId: 'home', accountAddress: 'me@example.org', name: 'Gustavo Silva', address: 'gustavo@example.org', messageCount: 1250, lastReceivedMs: now - 6 * HOUR, method: 'email', target: 'leave@example.org', unsubscribedAtMs: null },
        { key: 'list:old', accountId: 'work', accountAddress: 'me@work.example', name: 'Old news', address: 'old@news.example', messageCount: 3, lastReceivedMs: now - 400 * 24 * HOUR, method: 'none', target: null, unsubscribedAtMs: null },
      ];
  const notificationSenders = new Set<string>(['hanna@example.org']);
  const find = (id: unknown) => categories.find((category) => category.id === id) ?? fail("This category isn't here any more.");
  const moveToken = (threadIds: string[], kind: string) => {
    const moved = engine.handler('triage.move')!({ threadIds, to: { kind } }) as Record<string, unknown>;
    return moved;
  };

  engine.on('categories.list', () =>
    categories.map((category) => ({
      ...category,
      unread: rows().filter((row) => row.unreadCount > 0 && (row.hygiene?.categoryId === category.id || row.hygiene?.userCategoryIds.includes(category.id))).length,
    })),
  );
  engine.on('categories.editor', (args) => {
    const id = (args as { id?: string } | null)?.id ?? '';
    const category = id ? find(id) : null;
    const rule = rules.get(id) ?? { field: 'from', value: '' };
    return { category, field: rule.field, value: rule.value, otherRules: id ? 1 : 0, canSortByDescription: false };
  });
  engine.on('categories.save', (args) => {
    const form = args as { id?: string; name: string; symbol: string; definition: string; field: string; value: string };
    const name = form.name.trim();
    if (!name) fail('A category needs a name.');
    let category = form.id ? find(form.id) : null;
    if (!category) {
      category = { id: `cat-${categories.length + 1}`, name, shortName: name, definition: null, isBuiltIn: false, symbol: 'tag', unread: 0, sorting: { kind: 'none' } };
      categories.push(category);
    }
    Object.assign(category, { name, shortName: name, symbol: form.symbol, definition: form.definition.trim() || null });
    rules.set(category.id, { field: form.field, value: form.value.trim() });
    if (form.value.trim()) category.sorting = { kind: 'waiting', byDescription: false };
    return category;
  });
  engine.on('categories.delete', (args) => {
    const category = find((args as { id: string }).id);
    if (category.isBuiltIn) fail("Built-in categories can't be deleted.");
    categories.splice(categories.indexOf(category), 1);
    for (const row of allRows()) if (row.hygiene) row.hygiene.userCategoryIds = row.hygiene.userCategoryIds.filter((id) => id !== category.id);
    return null;
  });
  const category = (args: unknown) => args as { threadIds: string[]; categoryId: string };
  engine.on('categories.set', (args) => {
    const { threadIds, categoryId } = category(args);
    const chosen = find(categoryId);
    for (const row of allRows().filter((candidate) => threadIds.includes(candidate.id))) {
      if (!row.hygiene) continue;
      if (chosen.isBuiltIn) row.hygiene.categoryId = chosen.id;
      else if (!row.hygiene.userCategoryIds.includes(chosen.id)) row.hygiene.userCategoryIds.push(chosen.id);
    }
    return null;
  });
  engine.on('categories.remove', (args) => {
    const { threadIds, categoryId } = category(args);
    for (const row of allRows().filter((candidate) => threadIds.includes(candidate.id))) {
      if (row.hygiene) row.hygiene.userCategoryIds = row.hygiene.userCategoryIds.filter((id) => id !== categoryId);
    }
    return { categoryId, threadIds, messageIds: threadIds.map((id) => `${id}-m0`), excludedThreadIds: threadIds, correctionIds: [] };
  });
  engine.on('categories.undoRemove', (args) => {
    const token = args as { categoryId: string; threadIds: string[] };
    engine.handler('categories.set')!({ threadIds: token.threadIds, categoryId: token.categoryId });
    return null;
  });
  engine.on('categories.applyRules', (args) => {
    const chosen = find((args as { id: string }).id);
    chosen.sorting = { kind: 'none' };
    return 0;
  });
  engine.on('categories.skipSorting', (args) => {
    find((args as { id: string }).id).sorting = { kind: 'none' };
    return null;
  });

  const silence = (kind: string) => (args: unknown) => {
    const { threadIds } = args as { threadIds: string[] };
    const addresses = allRows()
      .filter((row) => threadIds.includes(row.id))
      .map((row) => row.participants[0]?.address ?? '')
      .filter(Boolean);
    return { kind, threadIds, addresses, moved: moveToken(threadIds, 'archive') };
  };
  engine.on('triage.mute', silence('mute'));
  engine.on('triage.block', silence('block'));
  engine.on('triage.undoSilence', (args) => engine.handler('triage.undo')!((args as { moved: unknown }).moved));
  engine.on('senders.setBlocked', () => null);
  engine.on('senders.notifications', () => [...notificationSenders]);
  engine.on('senders.setNotifications', (args) => {
    const { threadId, on } = args as { threadId: string; on: boolean };
    const row = allRows().find((candidate) => candidate.id === threadId) ?? fail('This conversation is no longer in the mailbox.');
    const person = row.participants[0];
    const address = person.address.toLowerCase();
    if (on) notificationSenders.add(address);
    else notificationSenders.delete(address);
    return { name: person.name || person.address, on, rules: [], madeCategory: false, address, previousOverride: null, rows: [] };
  });
  engine.on('senders.undoNotifications', (args) => {
    const token = args as { on: boolean; address: string };
    if (token.on) notificationSenders.delete(token.address);
    else notificationSenders.add(token.address);
    return null;
  });
  engine.on('waiting.stop', (args) => {
    const { threadIds } = args as { threadIds: string[] };
    const rowIds: string[] = [];
    for (const row of allRows().filter((candidate) => threadIds.includes(candidate.id))) {
      if (row.hygiene?.waitingSinceMs != null) {
        rowIds.push(`${row.id}=${row.hygiene.waitingSinceMs}`);
        row.hygiene.waitingSinceMs = null;
      }
    }
    return { rowIds };
  });
  engine.on('waiting.restore', (args) => {
    for (const entry of (args as { rowIds: string[] }).rowIds) {
      const [id, since] = entry.split('=');
      const row = allRows().find((candidate) => candidate.id === id);
      if (row?.hygiene) row.hygiene.waitingSinceMs = Number(since);
    }
    return null;
  });

  const subscription = (key: unknown) => subscriptions.find((candidate) => candidate.key === key) ?? fail('This list is no longer among your subscriptions.');
  const fromSender = (address: string) => rows().filter((row) => row.participants.some((person) => person.address === address));
  engine.on('subscriptions.list', () => subscriptions);
  engine.on('subscriptions.forThread', (args) => {
    const row = allRows().find((candidate) => candidate.id === (args as { id: string }).id);
    const address = row?.participants[0]?.address;
    return subscriptions.find((candidate) => candidate.address === address) ?? null;
  });
  engine.on('subscriptions.unsubscribe', (args) => {
    const { key, archiveAll } = args as { key: string; accountId: string; archiveAll?: boolean };
    const chosen = subscription(key);
    if (chosen.method === 'none') fail("This sender doesn't offer an unsubscribe link.");
    chosen.unsubscribedAtMs = Date.now();
    const ids = fromSender(chosen.address).map((row) => row.id);
    const archive = archiveAll && ids.length > 0 ? moveToken(ids, 'archive') : null;
    return { outcome: chosen.method === 'oneClick' ? 'done' : chosen.method === 'email' ? 'emailSent' : 'pageOpened', archive };
  });
  engine.on('subscriptions.archiveAll', (args) => {
    const chosen = subscription((args as { id: string }).id);
    const ids = fromSender(chosen.address).map((row) => row.id);
    return ids.length > 0 ? moveToken(ids, 'archive') : null;
  });
  engine.on('rules.fromSender', (args) => {
    const row = allRows().find((candidate) => candidate.id === (args as { id: string }).id) ?? fail('This conversation is no longer in the mailbox.');
    const address = row.participants[0]?.address ?? '';
    return { id: `rule-${row.id}`, name: '', isEnabled: true, accountId: null, conditions: [{ field: 'from', match: 'contains', value: address }], matchAll: true, actions: [{ kind: 'archive' }] };
  });
}

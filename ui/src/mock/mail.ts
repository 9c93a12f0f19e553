// The development imitation's mailbox: two accounts with their folders and a generated
// Inbox (10,000 conversations unless the page asks for an empty one), enough to try every
// list, reader and triage path in a browser.
import type { ThreadRowView } from '../mail/views';
import type { MockEngine } from './index';

type Row = ThreadRowView;
type Box = { kind: string; id?: string };

const NAMES = ['Ana Lopez', 'Ben Okafor', 'Chloé Martin', 'Dmitri Volkov', 'Eun-ji Park', 'Farah Haddad', 'Gustavo Silva', 'Hanna Berg'];
const SUBJECTS = ['Quarterly report', 'Lunch on Friday?', 'Your order has shipped', 'Re: Project plan', 'Invoice 2291', 'Photos from the trip', 'Meeting notes', 'Welcome aboard'];
const HOUR = 3_600_000;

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
      hygiene: null,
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
  const inbox = empty ? [] : generate(10_000, Date.now());
  for (const row of inbox) places.set(row.id, 'inbox');
  const placeOf = (box: Box) => (box.kind === 'folder' ? (box.id ?? '').split('/')[1] : box.kind);
  const list = (box: Box) => {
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
    for (const id of threadIds) places.set(id, place === 'other' ? 'Projects' : place);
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
      places.set(id, place);
    }
    return null;
  });
  engine.on('triage.snooze', () => null);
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

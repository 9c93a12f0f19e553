// What the development imitation answers for Settings: the desktop settings, the remote
// pictures and Waiting On settings, the week's privacy counts, mail rules with their
// preview, categories, and the account controls.
import type { MockEngine } from './index';

type Endpoint = { host: string; port: number; security: string };
type Account = { id: string; name: string; address: string; provider: string; color: string | null; state: { kind: string } };
type Rule = {
  id: string;
  name: string;
  isEnabled: boolean;
  accountId: string | null;
  conditions: Array<{ field: string; match: string; value: string }>;
  matchAll: boolean;
  actions: Array<{ kind: string; [key: string]: unknown }>;
};

const SENDERS = ['news@shop.example', 'boss@work.example', 'receipts@ride.example', 'friend@example.org'];
const SUBJECTS = ['Weekly deals', 'Quarterly plan', 'Your receipt', 'Dinner on Saturday'];
const DAY = 86_400_000;

function fail(message: string): never {
  throw { message, help: null };
}

export function teachSettings(engine: MockEngine): void {
  const live = <T>(name: string): T => engine.handler(name)!(null) as T;
  const desktop = () => live<{ settings: Record<string, boolean>; defaultMailApp: { kind: string }; update: { kind: string } }>('desktop.get');
  const accounts = () => live<Account[]>('accounts.list');

  engine.on('desktop.set', (args) => {
    const state = desktop();
    state.settings = { ...state.settings, ...(args as Record<string, boolean>) };
    return state;
  });
  engine.on('desktop.makeDefaultMailApp', () => {
    const state = desktop();
    state.defaultMailApp = { kind: 'isDefault' };
    return state;
  });
  engine.on('desktop.setLabels', () => null);
  engine.on('updates.restart', () => null);

  let remoteImages = { load: 'trusted' };
  engine.on('settings.remoteImages', () => remoteImages);
  engine.on('settings.setRemoteImages', (args) => {
    remoteImages = { load: (args as { load: string }).load };
    return null;
  });
  let hygiene = { waitingOnDays: 3 };
  engine.on('settings.hygiene', () => hygiene);
  engine.on('settings.setHygiene', (args) => {
    const days = Number((args as { waitingOnDays: number }).waitingOnDays);
    hygiene = { waitingOnDays: Math.min(14, Math.max(1, Number.isFinite(days) ? Math.round(days) : 1)) };
    return null;
  });
  engine.on('privacy.week', () =>
    engine.options.empty ? { trackers: 0, links: 0, imageMessages: 0, failedSenders: 0 } : { trackers: 12, links: 31, imageMessages: 4, failedSenders: 0 },
  );

  let rules: Rule[] = engine.options.empty
    ? []
    : [
        {
          id: 'rule-newsletters',
          name: 'Newsletters',
          isEnabled: true,
          accountId: null,
          conditions: [{ field: 'from', match: 'endsWith', value: 'shop.example' }],
          matchAll: true,
          actions: [{ kind: 'archive' }],
        },
      ];
  engine.on('rules.list', () => rules);
  engine.on('rules.save', (args) => {
    const list = (args as { rules?: unknown }).rules;
    if (!Array.isArray(list)) fail('The rules could not be read.');
    rules = list as Rule[];
    return null;
  });
  const matching = (rule: Rule) =>
    SENDERS.flatMap((from, index) => {
      const subject = SUBJECTS[index];
      const test = (condition: Rule['conditions'][number]) => {
        const value = condition.value.trim().toLowerCase();
        if (value === '') return false;
        const text = (condition.field === 'subject' ? subject : from).toLowerCase();
        return condition.match === 'equals' ? text === value : condition.match === 'endsWith' ? text.endsWith(value) : text.includes(value);
      };
      const hit = rule.matchAll ? rule.conditions.every(test) : rule.conditions.some(test);
      return hit ? [{ id: `m${index}`, from, subject, dateMs: Date.now() - index * DAY }] : [];
    });
  engine.on('rules.preview', (args) => {
    const { rule, limit } = args as { rule: Rule; limit?: number | null };
    const messages = matching(rule);
    return { total: messages.length, messages: messages.slice(0, limit ?? 20) };
  });
  engine.on('rules.applyToInbox', (args) => matching(args as Rule).length);
  engine.on('rules.suggest', () => fail("Writing needs a model server on this computer, or a cloud model you've allowed (Settings › Intelligence)."));
  engine.on('categories.list', () => [
    { id: 'primary', name: 'Primary', shortName: 'Primary', definition: '', isBuiltIn: true, symbol: 'tag', unread: 0, sorting: { kind: 'none' } },
    { id: 'cat-receipts', name: 'Receipts', shortName: 'Receipts', definition: 'Receipts and invoices', isBuiltIn: false, symbol: 'receipt', unread: 0, sorting: { kind: 'none' } },
  ]);

  const find = (id: unknown) => accounts().find((account) => account.id === id) ?? fail("This account isn't here any more.");
  const servers = new Map<string, { username: string; imap: Endpoint; smtp: Endpoint }>();
  engine.on('accounts.settings', (args) => {
    const account = find((args as { id: string }).id);
    const stored = servers.get(account.id) ?? {
      username: account.address,
      imap: { host: 'imap.example.org', port: 993, security: 'tls' },
      smtp: { host: 'smtp.example.org', port: 465, security: 'tls' },
    };
    return { id: account.id, name: account.name, address: account.address, provider: account.provider, color: account.color, signsInWithMicrosoft: account.provider === 'outlook', ...stored };
  });
  engine.on('accounts.update', (args) => {
    const form = args as { id: string; name: string; color: string | null; servers?: { username: string; imap: Endpoint; smtp: Endpoint; password: string | null } };
    const account = find(form.id);
    if (form.servers) {
      if (form.servers.password === 'wrong') fail('The server refused the password. Check it and try again.');
      const { username, imap, smtp } = form.servers;
      servers.set(account.id, { username: username || account.address, imap, smtp });
      account.state = { kind: 'idle' };
    }
    account.name = form.name;
    account.color = form.color;
    return account;
  });
  engine.on('accounts.signIn', (args) => {
    const form = args as { id: string; password: string };
    const account = find(form.id);
    if (form.password === 'wrong') fail('The server refused the password. Check it and try again.');
    account.state = { kind: 'idle' };
    return account;
  });
  engine.on('accounts.remove', (args) => {
    const list = accounts();
    const at = list.findIndex((account) => account.id === (args as { id: string }).id);
    if (at >= 0) list.splice(at, 1);
    return null;
  });
  let waiting: ((account: Account) => void) | null = null;
  let refuse: (() => void) | null = null;
  const microsoft = (address: string, name: string) =>
    new Promise<Account>((resolve, reject) => {
      waiting = resolve;
      refuse = () => reject({ message: 'The Microsoft sign-in was cancelled.', help: null });
      // The imitation's browser sign-in finishes after a moment.
      setTimeout(() => waiting?.({ id: `ms${accounts().length + 1}`, name, address, provider: 'outlook', color: null, state: { kind: 'idle' } }), 1500);
    });
  engine.on('accounts.addMicrosoft', async (args) => {
    const form = args as { name: string; address: string | null };
    const account = await microsoft(form.address ?? 'me@outlook.example', form.name || 'Outlook');
    accounts().push(account);
    return account;
  });
  engine.on('accounts.signInMicrosoft', async (args) => {
    const account = find((args as { id: string }).id);
    await microsoft(account.address, account.name);
    account.state = { kind: 'idle' };
    return account;
  });
  engine.on('accounts.cancelMicrosoft', () => {
    refuse?.();
    waiting = null;
    refuse = null;
    return null;
  });
}

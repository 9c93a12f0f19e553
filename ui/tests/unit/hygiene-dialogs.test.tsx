import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { AppContext, type AppContextValue } from '../../src/root/context';
import { setLanguage } from '../../src/i18n/language';
import { createMailboxStore } from '../../src/mail/store';
import { CategoryEditor, Subscriptions } from '../../src/mail/HygieneDialogs';
import { SnoozePicker } from '../../src/mail/Dialogs';
import { Sidebar } from '../../src/mail/Sidebar';
import { ThreadList } from '../../src/mail/ThreadList';
import { AddAccountDialog, type ProviderPreset } from '../../src/mail/AddAccount';
import { type Handler, fakeBackend, settle } from './backend';
import { click, press, render } from './render';

const mounted: Array<{ unmount(): void }> = [];
afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount();
  document.body.innerHTML = '';
});

function mount(node: React.ReactNode, handlers: Record<string, Handler>) {
  const backend = fakeBackend({ 'categories.list': () => [], 'subscriptions.list': () => [], 'senders.notifications': () => [], ...handlers });
  const api = createMailboxStore({ transport: backend.transport, scheme: () => 'light', afterTriage: () => 'below' });
  const context = { api, platform: 'linux', scheme: 'light', macKeys: false } as unknown as AppContextValue;
  const view = render(<AppContext.Provider value={context}>{node}</AppContext.Provider>);
  mounted.push(view);
  return { ...backend, api, view };
}

const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>('button')].find((item) => item.textContent?.trim() === text)!;
const nameField = () => document.querySelector<HTMLInputElement>('[aria-label="Name, e.g. Invoices to pay"]')!;
function type(input: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('the category editor', () => {
  it('never saves an existing category from a form its stored values did not fill', async () => {
    const backend = mount(<CategoryEditor id="c1" />, {
      'categories.editor': () => {
        throw { message: 'The mail database couldn’t be read: busy', help: null };
      },
      'categories.save': () => ({}),
    });
    await settle();
    expect(document.querySelector('.dialog-error')?.textContent).toBe('The mail database couldn’t be read: busy');
    type(nameField(), 'Bills');
    expect(button('Save').disabled).toBe(true);
    click(button('Save'));
    await settle();
    expect(backend.named('categories.save')).toHaveLength(0);
  });

  it('keeps what was typed into a new category when the editor answers late', async () => {
    let answer: (value: unknown) => void = () => {};
    const backend = mount(<CategoryEditor id={null} />, {
      'categories.editor': () => new Promise((resolve) => (answer = resolve)),
      'categories.save': () => ({}),
    });
    await settle();
    type(nameField(), 'Bills');
    await act(async () => answer({ category: null, field: 'from', value: '', otherRules: 0, canSortByDescription: false }));
    await settle();
    expect(nameField().value).toBe('Bills');
    click(button('Create'));
    await settle();
    expect(backend.named('categories.save').map((call) => call.args)).toEqual([{ name: 'Bills', symbol: 'tag', definition: '', field: 'from', value: '' }]);
  });
});

describe('a category being edited whose stored values arrive late', () => {
  it('keeps what was typed meanwhile and fills in only the untouched fields', async () => {
    let answer: (value: unknown) => void = () => {};
    const backend = mount(<CategoryEditor id="c1" />, {
      'categories.editor': () => new Promise((resolve) => (answer = resolve)),
      'categories.save': () => ({}),
    });
    await settle();
    type(nameField(), 'Bills to pay');
    const rule = document.querySelector<HTMLInputElement>('[aria-label="sender or @domain"]')!;
    type(rule, '@power.example');
    const category = { id: 'c1', name: 'Bills', symbol: 'cart', definition: 'Invoices' };
    const stored = { category, field: 'subject', value: 'invoice', otherRules: 0 };
    await act(async () => answer(stored));
    await settle();
    expect(nameField().value).toBe('Bills to pay');
    expect(document.querySelector('textarea')!.value).toBe('Invoices');
    click(button('Save'));
    await settle();
    expect(backend.named('categories.save').map((call) => call.args)).toEqual([
      {
        id: 'c1',
        name: 'Bills to pay',
        symbol: 'cart',
        definition: 'Invoices',
        field: 'from',
        value: '@power.example',
      },
    ]);
  });
});

describe('the category name under an input method', () => {
  // WebKit delivers the key that ends a composition after it, marked only by its key code.
  it.each([[{ isComposing: true }], [{ keyCode: 229 }]])('saves only on an Enter that does not end a composition (%o)', async (ime) => {
    const backend = mount(<CategoryEditor id={null} />, {
      'categories.editor': () => ({ category: null, field: 'from', value: '', otherRules: 0, canSortByDescription: false }),
      'categories.save': () => ({}),
    });
    await settle();
    type(nameField(), '請求書');
    press(nameField(), 'Enter', ime);
    await settle();
    expect(backend.named('categories.save')).toHaveLength(0);
    press(nameField(), 'Enter');
    await settle();
    expect(backend.named('categories.save').map((call) => call.args)).toMatchObject([{ name: '請求書' }]);
  });
});

describe('the snooze picker', () => {
  it.each([
    ['the presets', () => document.querySelector('.snooze-presets')!, 1],
    ['Cancel', () => button('Cancel'), 0],
    ['Snooze', () => button('Snooze'), 0],
  ])('Enter on %s takes the active preset only away from the buttons', async (_, target, snoozes) => {
    const backend = mount(<SnoozePicker threadIds={['t1']} />, { 'triage.snooze': () => null });
    await settle();
    press(target(), 'Enter');
    await settle();
    expect(backend.named('triage.snooze')).toHaveLength(snoozes);
  });
});

describe('the snooze picker as it opens', () => {
  it('takes a preset by its number before anything is clicked', async () => {
    const backend = mount(<SnoozePicker threadIds={['t1']} />, { 'triage.snooze': () => null });
    await settle();
    press(document.activeElement!, '2');
    await settle();
    expect(backend.named('triage.snooze')).toHaveLength(1);
  });

  // Ctrl with a digit switches accounts and Alt with one mailboxes: held at the picker, they
  // belong to the window's shortcuts, which the dialog keeps quiet, not to its presets.
  it.each([
    ['2', { ctrlKey: true }],
    ['2', { metaKey: true }],
    ['2', { altKey: true }],
    ['Enter', { ctrlKey: true }],
    ['Enter', { altKey: true }],
  ])('snoozes nothing on %s with a modifier %o', async (key, init) => {
    const backend = mount(<SnoozePicker threadIds={['t1']} />, { 'triage.snooze': () => null });
    await settle();
    press(document.activeElement!, key, init);
    await settle();
    expect(backend.named('triage.snooze')).toHaveLength(0);
  });
});

describe('the subscriptions list', () => {
  it.each([
    ['news@list.example', ['Archive all from this sender', 'Block sender']],
    ['  ', ['Archive all from this sender']],
    ['ME@example.org', ['Archive all from this sender']],
  ])('offers to block the sender %j only when it has an address that is not the user\'s', async (address, entries) => {
    const subscription = { key: 'list:news', accountId: 'a', accountAddress: 'me@example.org', name: 'News', address, messageCount: 2, lastReceivedMs: 0, method: 'oneClick', unsubscribedAtMs: null };
    const { api } = mount(<Subscriptions />, {
      'subscriptions.list': () => [subscription],
      'sidebar.get': () => ({ accounts: [{ id: 'a', name: 'Home', address: 'me@example.org', provider: 'custom', color: null, state: { kind: 'idle' } }], folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null }),
    });
    await act(async () => api.refreshAll());
    await act(async () => api.hygiene.refresh());
    await settle();
    click(document.querySelector('[aria-label="More for News"]')!);
    expect([...document.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent?.trim())).toEqual(entries);
  });
});

describe('unsubscribing again from the subscriptions list', () => {
  it('drops the failure of the earlier try while the new one runs', async () => {
    const subscription = {
      key: 'list:news', accountId: 'a', accountAddress: 'me@example.org', name: 'News', address: 'news@list.example',
      messageCount: 2, lastReceivedMs: 0, method: 'oneClick', target: null, unsubscribedAtMs: null,
    };
    const refusal = { message: 'The list didn’t answer.', help: null };
    const answers: Array<(fail: boolean) => void> = [];
    const { api } = mount(<Subscriptions />, {
      'subscriptions.list': () => [subscription],
      'subscriptions.unsubscribe': () =>
        new Promise((resolve, reject) =>
          answers.push((fail) => (fail ? reject(refusal) : resolve({ outcome: 'done', archive: null }))),
        ),
    });
    await act(async () => api.hygiene.refresh());
    await settle();
    const outcome = () => document.querySelector('.subscription-outcome')?.textContent ?? null;
    for (const fail of [true, false]) {
      click(button('Unsubscribe'));
      click(document.querySelector('[role="alertdialog"] .primary-button')!);
      await settle();
      expect(outcome()).toBeNull();
      await act(async () => answers.shift()!(fail));
      await settle();
      expect(outcome()).toBe(fail ? 'The list didn’t answer.' : 'Unsubscribed.');
    }
  });
});

describe('the subscriptions list, with direction overrides in what the list says about itself', () => {
  it('keeps them inside the name and the address', async () => {
    const subscription = {
      key: 'list:news', accountId: 'a', accountAddress: 'me@example.org', name: '\u202eNews', address: 'news\u202e@list.example',
      messageCount: 2, lastReceivedMs: 0, method: 'oneClick', target: 'unsub\u202e.example', unsubscribedAtMs: null,
    };
    const { api } = mount(<Subscriptions />, { 'subscriptions.list': () => [subscription] });
    await act(async () => api.hygiene.refresh());
    await settle();
    expect(document.querySelector('.subscription-detail')?.textContent?.startsWith('\u2068news\u202e@list.example\u2069 · ')).toBe(true);
    click(button('Unsubscribe'));
    await settle();
    expect(document.querySelector('[role="alertdialog"] .dialog-title')?.textContent).toBe('Unsubscribe from \u2068\u202eNews\u2069?');
    // The site the list chose for the request is named before the user agrees.
    expect(document.querySelector('[role="alertdialog"] .dialog-intro')?.textContent).toContain('The request goes to \u2068unsub\u202e.example\u2069.');
  });
});

describe('a very long subscriptions list', () => {
  it('draws a part at a time, more as it is scrolled, and filters over all of it', async () => {
    const subscriptions = Array.from({ length: 3_000 }, (_, at) => ({
      key: `list:${at}`, accountId: 'a', accountAddress: 'me@example.org', name: `List ${at}`, address: `l${at}@spam.example`,
      messageCount: 1, lastReceivedMs: 0, method: 'oneClick', unsubscribedAtMs: null,
    }));
    const { api } = mount(<Subscriptions />, { 'subscriptions.list': () => subscriptions });
    await act(async () => api.hygiene.refresh());
    await settle();
    const drawn = () => document.querySelectorAll('li.subscription').length;
    const first = drawn();
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThanOrEqual(500);
    const list = document.querySelector<HTMLElement>('.subscriptions-list')!;
    act(() => {
      list.dispatchEvent(new Event('scroll'));
    });
    expect(drawn()).toBeGreaterThan(first);
    type(document.querySelector<HTMLInputElement>('.subscriptions-filter')!, 'l2999@');
    expect([...document.querySelectorAll('.subscription-name')].map((name) => name.textContent)).toEqual(['List 2999']);
  });
});

// The sidebar with one account, its folders shown.
async function sidebarWith(accountName: string, folders: Array<{ id: string; accountId: string; name: string; role: string; unread: number }>) {
  const account = { id: 'a', name: accountName, address: 'me@example.org', provider: 'custom', color: null, state: { kind: 'idle' } };
  const { api } = mount(<Sidebar />, {
    'sidebar.get': () => ({ accounts: [account], folders, inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null }),
    'threads.list': () => [],
  });
  await act(async () => api.refreshAll());
  await settle();
  click(document.querySelector('button.disclosure')!);
}

describe('an account with thousands of folders', () => {
  it('draws its folders a part at a time as the sidebar is scrolled', async () => {
    const folders = Array.from({ length: 3_000 }, (_, at) => ({
      id: `f${at}`, accountId: 'a', name: `Folder ${at}`, role: at === 0 ? 'inbox' : 'other', unread: 0,
    }));
    await sidebarWith('Work', folders);
    expect(document.querySelector('.sidebar-folders')?.getAttribute('aria-label')).toBe("Work's folders");
    const drawn = () => document.querySelectorAll('.sidebar-folders > *').length;
    const first = drawn();
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThanOrEqual(500);
    act(() => {
      document.querySelector('nav.sidebar')!.dispatchEvent(new Event('scroll'));
    });
    expect(drawn()).toBeGreaterThan(first);
  });
});

describe('names in the sidebar', () => {
  it('keeps direction overrides in account and folder names inside the names', async () => {
    await sidebarWith('\u202eWork', [
      { id: 'f0', accountId: 'a', name: 'INBOX', role: 'inbox', unread: 0 },
      { id: 'f1', accountId: 'a', name: 'Bills\u2069\u202e', role: 'other', unread: 4 },
    ]);
    const labels = [...document.querySelectorAll('.sidebar-label')];
    expect(labels.every((label) => label.tagName === 'BDI')).toBe(true);
    expect(labels.map((label) => label.textContent)).toContain('Bills\u2069\u202e');
    expect(document.querySelector('.sidebar-folders')?.getAttribute('aria-label')).toBe('\u2068\u202eWork\u2069\'s folders');
  });
});

describe('names in the category tabs', () => {
  it('keeps a direction override in a category\'s name away from its count', async () => {
    const own = { id: 'c1', name: '\u202eBills', shortName: '\u202eBills', definition: null, isBuiltIn: false, symbol: 'tag', unread: 4, sorting: { kind: 'none' } };
    const { api } = mount(<ThreadList onContextMenu={() => {}} />, {
      'categories.list': () => [own],
      'sidebar.get': () => ({ accounts: [], folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null }),
      'threads.list': () => [],
    });
    await act(async () => api.hygiene.refresh());
    await settle();
    const tab = [...document.querySelectorAll('.category-tab')].find((element) => element.textContent?.includes('Bills'))!;
    expect(tab.querySelector('bdi')?.textContent).toBe('\u202eBills');
  });
});

describe('a dialog closed while its work runs', () => {
  const CUSTOM = {
    provider: 'custom', name: 'Other', summary: '', domains: [], passwordLabel: '', passwordHelp: '', passwordHelpUrl: null, helpTitle: null, steps: [], asksUsername: true,
    imap: { host: 'imap.example.org', port: 993, security: 'tls' }, smtp: { host: 'smtp.example.org', port: 465, security: 'tls' },
  } satisfies ProviderPreset;

  it.each([
    [
      'the category editor',
      'categories.save',
      <CategoryEditor id={null} />,
      () => {
        type(nameField(), 'Bills');
        click(button('Create'));
      },
    ],
    [
      'the add-account dialog',
      'accounts.add',
      <AddAccountDialog address="ana@example.org" />,
      () => {
        type(document.querySelector<HTMLInputElement>('input[type="password"]')!, 'secret');
        click(button('Connect'));
      },
    ],
  ])('%s leaves the overlay opened since in place', async (_, command, node, start) => {
    let answer: (value: unknown) => void = () => {};
    const { api, view } = mount(node, {
      'categories.editor': () => ({ category: null, field: 'from', value: '', otherRules: 0, canSortByDescription: false }),
      'accounts.presets': () => [CUSTOM],
      'sidebar.get': () => ({ accounts: [], folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null }),
      [command]: () => new Promise((resolve) => (answer = resolve)),
    });
    await settle();
    start();
    await settle();
    mounted.splice(mounted.indexOf(view), 1);
    view.unmount();
    act(() => api.setOverlay({ kind: 'subscriptions' }));
    await act(async () => answer({ id: 'x', address: 'ana@example.org' }));
    await settle();
    expect(api.state.overlay?.kind).toBe('subscriptions');
  });
});

describe('the category description', () => {
  it.each([
    ['plain text', 'a'.repeat(310), 'a'.repeat(300)],
    ['an emoji across the limit', `${'a'.repeat(299)}😀b`, `${'a'.repeat(299)}😀`],
    ['emoji only', '😀'.repeat(301), '😀'.repeat(300)],
  ])('keeps 300 characters of %s, never half an emoji', async (_, text, kept) => {
    const backend = mount(<CategoryEditor id={null} />, {
      'categories.editor': () => ({ category: null, field: 'from', value: '', otherRules: 0, canSortByDescription: false }),
      'categories.save': () => ({}),
    });
    await settle();
    type(nameField(), 'Bills');
    const area = document.querySelector<HTMLTextAreaElement>('textarea')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, text);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    });
    click(button('Create'));
    await settle();
    expect((backend.named('categories.save')[0].args as { definition: string }).definition).toBe(kept);
  });
});

describe('the add-account dialog in another language', () => {
  it('shows the services and their steps in that language', async () => {
    await setLanguage('de', ['de']);
    try {
      const gmail = {
        provider: 'gmail', name: 'Gmail', summary: 'App password', domains: ['gmail.com'], passwordLabel: 'App password',
        passwordHelp: '', passwordHelpUrl: null, helpTitle: null, steps: ['Paste it below.'], asksUsername: false,
        imap: { host: 'imap.gmail.com', port: 993, security: 'tls' }, smtp: { host: 'smtp.gmail.com', port: 465, security: 'tls' },
      } satisfies ProviderPreset;
      mount(<AddAccountDialog />, { 'accounts.presets': () => [gmail] });
      await settle();
      expect(document.querySelector('.service-summary')?.textContent).toBe('App-Passwort');
      click(document.querySelector('.service')!);
      expect(document.querySelector('.form-steps')?.textContent).toBe('Füge es unten ein.');
    } finally {
      await setLanguage('en', ['en']);
    }
  });
});

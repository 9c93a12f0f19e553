import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { appearanceStore } from '../../src/appearance/shared';
import { InterfaceRoot, cyclePaneFocus } from '../../src/root/InterfaceRoot';
import { NoticeBar, noticeTimer } from '../../src/shell/NoticeBar';
import { createFrameStore } from '../../src/shell/frame';
import { Palette, readsAsQuestion } from '../../src/shell/Palette';
import { AppContext, type AppContextValue } from '../../src/root/context';
import { setLanguage } from '../../src/i18n/language';
import { preferences, updatePreferences } from '../../src/storage';
import type { Transport } from '../../src/transport';
import { draft } from './compose-fixture';
import { press, render } from './render';

// Roots listen on the window: each test's root is unmounted so it cannot answer the next one's keys.
const mounted: Array<{ unmount(): void }> = [];
function mount(node: Parameters<typeof render>[0]) {
  const view = render(node);
  mounted.push(view);
  return view;
}

afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

type Handler = (args: unknown) => unknown;

function fakeBackend(handlers: Record<string, Handler> = {}) {
  const calls: Array<{ name: string; args: unknown }> = [];
  const listeners = new Set<(event: { kind: string; [key: string]: unknown }) => void>();
  const transport: Transport = {
    kind: 'mock',
    async handle(name, args) {
      calls.push({ name, args });
      const handler = handlers[name];
      if (!handler) throw { message: "This part of WrenHollow isn't ready yet.", help: null };
      return handler(args);
    },
    listen(handler) {
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
  };
  return { transport, calls, emit: (event: { kind: string; [key: string]: unknown }) => act(() => listeners.forEach((listener) => listener(event))) };
}

const DESKTOP = {
  settings: { keepRunning: true, openAtSignIn: false, notifyNewMail: true, checkForUpdates: true },
  keepRunningBlocked: null,
  openAtSignInBlocked: null,
  notificationsBlocked: null,
  defaultMailApp: { kind: 'isDefault' },
  update: { kind: 'idle' },
  version: '1.0.0',
  systemTextScale: 100,
  systemAccent: null,
};

async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

// One conversation in the Inbox, for the tests of keys acting on it.
const thread = {
  id: 't1', subject: 'Lunch', participants: [{ name: 'Ana', address: 'ana@example.org' }], snippet: '',
  dateMs: 0, messageCount: 1, unreadCount: 0, isFlagged: false, hasAttachments: false, isPinned: false,
  snoozedUntilMs: null, accountIds: ['a'], latestMessageId: 't1-m', signInCode: null, isPhishing: false,
  hygiene: { categoryId: 'primary', userCategoryIds: [], isMuted: false, waitingSinceMs: null }, summary: null,
};

describe('the window frame', () => {
  it('opens the palette with Ctrl+K, ranks commands, runs the chosen one and closes', async () => {
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP, 'sync.refresh': () => null });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, 'k', { ctrlKey: true });
    const input = document.querySelector<HTMLInputElement>('.palette-input input')!;
    expect(document.activeElement).toBe(input);
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(input, 'get new');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const labels = [...document.querySelectorAll('.palette-row .palette-label')].map((row) => row.textContent);
    expect(labels[0]).toBe('Get New Mail');
    expect(labels.at(-1)).toBe('Ask your mailbox: “get new”');
    // An Enter that ends an input method's composition only commits the typed text.
    press(input, 'Enter', { isComposing: true });
    press(input, 'Enter', { keyCode: 229 });
    await settle();
    expect(document.querySelector('.palette')).not.toBeNull();
    expect(backend.calls.some((call) => call.name === 'sync.refresh')).toBe(false);
    press(input, 'Enter');
    await settle();
    expect(document.querySelector('.palette')).toBeNull();
    expect(backend.calls.some((call) => call.name === 'sync.refresh')).toBe(true);
  });

  it('shows the sender, snippet, date and avatar of the conversations the local search finds', async () => {
    const dateMs = new Date(2020, 2, 14, 9, 30).getTime();
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'search.local': () => [
        {
          id: 't1',
          subject: 'Invoice 42',
          participants: [{ name: 'anna \u202eberg', address: 'anna@example.com' }],
          snippet: 'Please find it attached',
          dateMs,
          messageCount: 1,
          unreadCount: 0,
        },
        { id: 't2', subject: ' ', participants: [{ name: '', address: 'bo@example.com' }], snippet: '', dateMs, messageCount: 1, unreadCount: 0 },
      ],
    });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, 'k', { ctrlKey: true });
    const input = document.querySelector<HTMLInputElement>('.palette-input input')!;
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      setter.call(input, 'invoice');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 200));
    });
    await settle();
    expect(backend.calls.find((call) => call.name === 'search.local')?.args).toEqual({ query: 'invoice', limit: 5 });
    const rows = [...document.querySelectorAll('.palette-row')].filter((row) => row.querySelector('.avatar'));
    expect(rows.map((row) => row.querySelector('.palette-sub')?.textContent ?? '')).toEqual([
      // A direction override in the name ends with the name.
      '\u2068anna \u202eberg\u2069 · Please find it attached',
      '\u2068bo@example.com\u2069',
    ]);
    expect(rows.map((row) => row.querySelector('.avatar')?.textContent)).toEqual(['AB', 'B']);
    expect(rows[1].querySelector('.palette-label')?.firstChild?.textContent).toBe('(No subject)');
    const shown = new Date(dateMs).toLocaleDateString('en', { day: 'numeric', month: 'short', year: 'numeric' });
    expect(rows.map((row) => row.querySelector('.palette-detail')?.textContent)).toEqual([shown, shown]);
  });

  it('lets only Quit through while an overlay is open', async () => {
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP, 'desktop.quit': () => null });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, 'F10');
    expect(document.querySelector('[role="menu"]')).not.toBeNull();
    press(document.body, 'k', { ctrlKey: true });
    expect(document.querySelector('.palette')).toBeNull();
    press(document.body, 'q', { ctrlKey: true });
    await settle();
    expect(backend.calls.some((call) => call.name === 'desktop.quit')).toBe(true);
  });

  it.each([
    ['Settings', ',', '.settings'],
    ['the palette', 'k', '.palette'],
    ['the keyboard overview', '/', '.dialog'],
  ])('quits with Ctrl+Q pressed inside %s', async (_what, opener, selector) => {
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP, 'desktop.quit': () => null });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, opener, { ctrlKey: true });
    await settle();
    const open = document.querySelector(selector)!;
    expect(open.contains(document.activeElement)).toBe(true);
    press(document.activeElement!, 'q', { ctrlKey: true });
    await settle();
    expect(backend.calls.filter((call) => call.name === 'desktop.quit')).toHaveLength(1);
  });

  it('announces a ready update once per version and hides Check for Updates when unavailable', async () => {
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => ({ ...DESKTOP, update: { kind: 'unavailable', reason: 'testOnly' } }),
    });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, 'F10');
    const items = [...document.querySelectorAll('[role="menuitem"]')].map((item) => item.textContent ?? '');
    expect(items.some((text) => text.includes('Check for Updates'))).toBe(false);
    expect(items.some((text) => text.includes('About WrenHollow'))).toBe(true);
    press(document.querySelector('[role="menu"]')!, 'Escape');

    const ready = { kind: 'updateChanged', state: { kind: 'ready', version: '2.0.0', notes: null } };
    backend.emit(ready);
    expect(document.querySelector('.notice-text')?.textContent).toBe('WrenHollow 2.0.0 is ready to install.');
    expect(document.querySelector('.update-pill')).not.toBeNull();
    act(() => (document.querySelector('[aria-label="Dismiss"]') as HTMLElement).click());
    backend.emit(ready);
    expect(document.querySelector('.notice-text')).toBeNull();
    backend.emit({ kind: 'updateChanged', state: { kind: 'ready', version: '2.0.1', notes: null } });
    expect(document.querySelector('.notice-text')?.textContent).toBe('WrenHollow 2.0.1 is ready to install.');
  });

  it('tells once, in the interface language, that a damaged mail database was put aside', async () => {
    await setLanguage('de', ['de']);
    try {
      const backend = fakeBackend({
        'app.info': () => ({ platform: 'linux', setAsideDatabase: 'mail-unopened-1700000000000.sqlite' }),
        'desktop.get': () => DESKTOP,
      });
      const first = mount(<InterfaceRoot transport={backend.transport} />);
      await settle();
      const text = document.querySelector('.notice-text')?.textContent ?? '';
      expect(text).toContain('als mail-unopened-1700000000000.sqlite beiseitegelegt');
      first.unmount();
      mount(<InterfaceRoot transport={backend.transport} />);
      await settle();
      expect(document.querySelector('.notice-text')?.textContent ?? '').not.toContain('beiseitegelegt');
    } finally {
      await setLanguage('en', ['en']);
    }
  });

  it('shows the About dialog without a version when the backend cannot answer', async () => {
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }) });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, 'F10');
    const about = [...document.querySelectorAll('[role="menuitem"]')].find((item) => item.textContent?.includes('About'));
    act(() => (about as HTMLElement).click());
    await settle();
    expect(document.querySelector('.about')).not.toBeNull();
    expect(document.querySelector('.about')!.textContent).not.toContain('Version');
    expect(document.querySelectorAll('.about-notices li')).toHaveLength(0);
  });
});

describe('the conversation list', () => {
  it('fills the window before it is laid out, then follows the height its observer reports', async () => {
    const observers: Array<{ callback: () => void; targets: Element[] }> = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        targets: Element[] = [];
        constructor(callback: () => void) {
          observers.push({ callback, targets: this.targets });
        }
        observe(target: Element) {
          this.targets.push(target);
        }
        disconnect() {
          this.targets.length = 0;
        }
      },
    );
    let height = 0;
    let heightReads = 0;
    const original = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight');
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
      configurable: true,
      get() {
        heightReads += 1;
        return height;
      },
    });
    try {
      const threads = Array.from({ length: 300 }, (_, i) => ({
        id: `t${i}`, subject: `Subject ${i}`, participants: [{ name: 'Ana', address: 'ana@example.org' }], snippet: '',
        dateMs: 0, messageCount: 1, unreadCount: 0, isFlagged: false, hasAttachments: false, isPinned: false,
        snoozedUntilMs: null, accountIds: ['a'], latestMessageId: `t${i}-m`, signInCode: null, isPhishing: false,
        hygiene: { categoryId: 'primary', userCategoryIds: [], isMuted: false, waitingSinceMs: null }, summary: null,
      }));
      const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP, 'threads.list': () => threads });
      mount(<InterfaceRoot transport={backend.transport} />);
      await settle();
      const rowCount = () => document.querySelectorAll('.thread-row').length;
      // Nothing asked for a layout while the window was first drawn.
      expect(heightReads).toBe(0);
      const filled = rowCount();
      expect(filled).toBeGreaterThan(0);
      expect(filled).toBeLessThan(threads.length);

      height = 120;
      const list = observers.find((observer) => observer.targets.length > 0)!;
      act(() => list.callback());
      expect(rowCount()).toBeGreaterThan(0);
      expect(rowCount()).toBeLessThan(filled);
    } finally {
      if (original) Object.defineProperty(HTMLElement.prototype, 'clientHeight', original);
      else delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
      vi.unstubAllGlobals();
    }
  });
});

describe('a message whose body cannot be read', () => {
  it('says why instead of loading on, and shows the body once a second try reads it', async () => {
    const message = {
      id: 't1-m', from: { name: 'Ana', address: 'ana@example.org' }, to: [], cc: [], replyTo: null, dateMs: 0,
      isSeen: true, isFlagged: false, snippet: 'Lunch?', bodyLoaded: true, attachments: [], authentication: null,
      isBulk: false, unsubscribeUrl: null, isFromMe: false, isDraft: false,
    };
    let readable = false;
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'threads.list': () => [thread],
      'thread.open': () => ({ id: 't1', subject: 'Lunch', messages: [message] }),
      'message.body': () => {
        if (!readable) throw { message: "The mail database couldn't be read: busy", help: null };
        return { messageId: 't1-m', html: 'Lunch?', blockedImages: 0, trackers: [], hasRemoteContent: false, incomplete: false, senderCanBeTrusted: true };
      },
    });
    mount(<InterfaceRoot transport={backend.transport} firstRunAllowed={false} />);
    await settle();
    act(() => document.querySelector<HTMLElement>('.thread-row')!.click());
    await settle();
    const card = () => document.querySelector('.message-card.is-expanded')!;
    expect(card().textContent).not.toContain('Loading…');
    expect(card().querySelector('[role="alert"]')?.textContent).toBe("The mail database couldn't be read: busy");
    readable = true;
    act(() => card().querySelector<HTMLElement>('.message-head')!.click());
    await settle();
    expect(card().querySelector('[role="alert"]')).toBeNull();
    expect(card().querySelector('iframe')?.getAttribute('srcdoc')).toBe('Lunch?');
  });
});

describe('keys pressed in the composer', () => {

  async function composingOverOpenConversation() {
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'threads.list': () => [thread],
      'compose.start': () => draft(),
      'triage.move': () => ({ tokens: [] }),
    });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, 'j');
    await settle();
    press(document.body, 'c');
    await settle();
    return backend;
  }

  it.each([
    ['#', {}],
    ['Delete', {}],
    ['Backspace', {}],
    ['e', {}],
    ['j', { ctrlKey: true, shiftKey: true }],
  ])('%s on a button of the composer leaves the conversation behind it alone', async (key, init) => {
    const backend = await composingOverOpenConversation();
    const moves = () => backend.calls.filter((call) => call.name.startsWith('triage.')).length;
    // The draft's tab sits above the composer, and the conversation behind stays out of sight.
    const buttons = ['.composer .compose-send', '.composer .compose-copies', '.composer .segment', '.compose-tab'];
    for (const selector of buttons) {
      const button = document.querySelector<HTMLElement>(selector)!;
      button.focus();
      press(button, key, init);
    }
    await settle();
    expect(moves()).toBe(0);
    // The same key outside the composer does act on the open conversation.
    press(document.body, key, init);
    await settle();
    expect(moves()).toBe(1);
  });

  it('keeps Escape pressed in the composer from clearing the search', async () => {
    await composingOverOpenConversation();
    const search = document.querySelector<HTMLInputElement>('.search-field input')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(search, 'lunch');
      search.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await settle();
    for (const selector of ['.composer .recipient-input', '.composer .compose-send']) {
      const target = document.querySelector<HTMLElement>(selector)!;
      target.focus();
      press(target, 'Escape');
      await settle();
    }
    expect(search.value).toBe('lunch');
    expect(document.querySelector('.composer')).not.toBeNull();
    press(document.body, 'Escape');
    await settle();
    expect(search.value).toBe('');
  });

  it('leaves a key that an input method took to the input method', async () => {
    const backend = await composingOverOpenConversation();
    press(document.body, 'e', { keyCode: 229 });
    await settle();
    expect(backend.calls.some((call) => call.name.startsWith('triage.'))).toBe(false);
  });

  it('still opens the palette from a button of the composer', async () => {
    const backend = await composingOverOpenConversation();
    const send = document.querySelector<HTMLElement>('.composer .compose-send')!;
    send.focus();
    press(send, 'k', { ctrlKey: true });
    expect(document.querySelector('.palette')).not.toBeNull();
    expect(backend.calls.some((call) => call.name.startsWith('triage.'))).toBe(false);
  });
});

describe('quitting from an address field', () => {
  it('saves the address still being typed as part of the field', async () => {
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'compose.start': () => draft(),
      'compose.save': () => null,
      'contacts.search': () => [],
      'desktop.quit': () => null,
    });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    press(document.body, 'c');
    await settle();
    const field = document.querySelector<HTMLInputElement>('.composer .recipient-input')!;
    field.focus();
    act(() => {
      const value = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!;
      value.set!.call(field, 'Bo <bo@example.org>');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    press(field, 'q', { ctrlKey: true });
    await settle();
    const names = backend.calls.map((call) => call.name);
    const saved = backend.calls.filter((call) => call.name === 'compose.save');
    const bo = { name: 'Bo', address: 'bo@example.org' };
    expect(saved.at(-1)?.args).toMatchObject({ draft: { to: [bo] } });
    expect(names.lastIndexOf('compose.save')).toBeLessThan(names.indexOf('desktop.quit'));
  });
});

describe('keys pressed in an open menu', () => {
  it('stay in the menu, Quit aside, so letters never act on the conversation behind it', async () => {
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'threads.list': () => [thread],
      'triage.move': () => ({ tokens: [] }),
      'desktop.quit': () => null,
    });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    press(document.body, 'j');
    await settle();
    act(() => document.querySelector<HTMLElement>('button[aria-label="Filter messages"]')!.click());
    const menu = document.querySelector<HTMLElement>('[role="menu"]')!;
    expect(document.activeElement).toBe(menu);
    for (const [key, init] of [['e', {}], ['#', {}], ['Delete', {}], ['s', {}], ['j', { ctrlKey: true, shiftKey: true }]] as const) {
      press(menu, key, init);
    }
    await settle();
    expect(backend.calls.filter((call) => call.name.startsWith('triage.'))).toEqual([]);
    expect(document.querySelector('.snooze, [aria-label="Snooze"]')).toBeNull();
    press(menu, 'q', { ctrlKey: true });
    await settle();
    expect(backend.calls.some((call) => call.name === 'desktop.quit')).toBe(true);
  });
});

describe('keys pressed while the mailbox drawer is open', () => {
  it('keep plain keys from the conversation behind, yet Alt keys and Escape work', async () => {
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'threads.list': () => [thread],
      'triage.move': () => ({ tokens: [] }),
    });
    const width = Object.getOwnPropertyDescriptor(window, 'innerWidth');
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 700 });
    try {
      mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
      await settle();
      press(document.body, 'j');
      await settle();
      const drawer = () => document.querySelector('.drawer');
      press(document.body, 's', { altKey: true });
      expect(drawer()).not.toBeNull();
      const moves = () => backend.calls.filter((call) => call.name.startsWith('triage.')).length;
      // A modal dialog: the focus goes into the drawer and Tab keeps it there.
      const inDrawer = () => drawer()!.contains(document.activeElement);
      expect(inDrawer()).toBe(true);
      const items = [...drawer()!.querySelectorAll<HTMLElement>('button:not([disabled])')];
      expect(items.length).toBeGreaterThan(1);
      act(() => items.at(-1)!.focus());
      press(items.at(-1)!, 'Tab');
      expect(document.activeElement).toBe(items[0]);
      press(items[0], 'Tab', { shiftKey: true });
      expect(document.activeElement).toBe(items.at(-1));
      const plain = ['e', '#', 'Delete', 'Backspace', 'a', 's', 'f', 'c'];
      for (const key of plain) press(document.body, key);
      await settle();
      expect(moves()).toBe(0);
      expect(document.querySelector('.composer')).toBeNull();
      // Alt+S, the access key that opened the drawer, closes it again.
      press(document.body, 's', { altKey: true });
      expect(drawer()).toBeNull();
      press(document.body, 's', { altKey: true });
      press(document.body, 'Escape');
      expect(drawer()).toBeNull();
      press(document.body, 'e');
      await settle();
      expect(moves()).toBe(1);
    } finally {
      if (width) Object.defineProperty(window, 'innerWidth', width);
    }
  });
});

describe('the mailbox drawer of the narrow layouts', () => {
  const narrow = async (width: number) => {
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
    act(() => window.dispatchEvent(new Event('resize')));
    await settle();
  };
  const drawer = () => document.querySelector('.drawer');
  let saved: PropertyDescriptor | undefined;
  afterEach(() => {
    if (saved) Object.defineProperty(window, 'innerWidth', saved);
  });

  it('keeps modified keys from the conversation behind it, yet window keys work', async () => {
    saved = Object.getOwnPropertyDescriptor(window, 'innerWidth');
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'threads.list': () => [thread],
      'triage.move': () => ({ tokens: [] }),
      'threads.setFlags': () => ({ tokens: [] }),
      'desktop.quit': () => null,
    });
    await narrow(700);
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    press(document.body, 'j');
    await settle();
    press(document.body, 's', { altKey: true });
    expect(drawer()).not.toBeNull();
    const held: Array<[string, KeyboardEventInit]> = [
      ['j', { ctrlKey: true, shiftKey: true }],
      ['u', { ctrlKey: true, shiftKey: true }],
      ['l', { ctrlKey: true, shiftKey: true }],
      ['a', { altKey: true }],
      ['h', { altKey: true }],
      ['a', { ctrlKey: true }],
      ['r', { ctrlKey: true }],
      ['n', { ctrlKey: true }],
      ['f', { ctrlKey: true }],
      ['z', { ctrlKey: true }],
      ['F6', {}],
      ['F10', { shiftKey: true }],
    ];
    for (const [key, init] of held) {
      press(document.activeElement ?? document.body, key, init);
      await settle();
      expect([key, drawer()?.contains(document.activeElement)]).toEqual([key, true]);
    }
    expect(backend.calls.filter((call) => /^(triage|threads\.set)/.test(call.name))).toEqual([]);
    expect(document.querySelector('.composer, .snooze, [role="menu"]')).toBeNull();
    // Keys that act on the window as a whole still work over the drawer.
    press(document.activeElement!, 'k', { ctrlKey: true });
    expect(document.querySelector('.palette')).not.toBeNull();
  });

  it('closes when Alt or Ctrl and a digit choose a mailbox, not for a notice', async () => {
    saved = Object.getOwnPropertyDescriptor(window, 'innerWidth');
    const account = {
      id: 'a', name: 'Home', address: 'me@example.org', provider: 'custom', color: null,
      state: { kind: 'idle' },
    };
    const inbox = {
      id: 'f1', accountId: 'a', name: 'INBOX', role: 'inbox', unread: 0, olderOnServer: false,
    };
    const sidebar = {
      accounts: [account], folders: [inbox], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0,
      waitingOn: null,
    };
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'threads.list': () => [],
      'sidebar.get': () => sidebar,
    });
    await narrow(700);
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    const cases: Array<[string, KeyboardEventInit, boolean]> = [
      ['1', { altKey: true }, false],
      ['2', { altKey: true }, true],
      ['3', { altKey: true }, false],
      ['4', { altKey: true }, false],
      ['5', { altKey: true }, false],
      ['0', { ctrlKey: true }, false],
      ['1', { ctrlKey: true }, false],
      ['7', { ctrlKey: true }, true],
    ];
    for (const [key, init, stays] of cases) {
      if (!drawer()) press(document.body, 's', { altKey: true });
      expect(drawer()).not.toBeNull();
      press(document.activeElement ?? document.body, key, init);
      await settle();
      expect([key, init, drawer() !== null]).toEqual([key, init, stays]);
    }
  });

  it('closes when the window widens past the narrow layouts and stays closed after', async () => {
    saved = Object.getOwnPropertyDescriptor(window, 'innerWidth');
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'search.local': () => [],
    });
    await narrow(700);
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    press(document.body, 's', { altKey: true });
    expect(drawer()).not.toBeNull();
    await narrow(1300);
    expect(drawer()).toBeNull();
    // Escape in the wide window is the window's own again: it clears the search.
    const field = document.querySelector<HTMLInputElement>('.search-field input')!;
    act(() => {
      const value = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!;
      value.set!.call(field, 'lunch');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await settle();
    press(document.body, 'Escape');
    await settle();
    expect(field.value).toBe('');
    await narrow(700);
    expect(drawer()).toBeNull();
  });
});

describe('the search field', () => {
  // WebKit delivers the key that ends a composition after it, marked only by its key code.
  it.each([[{ isComposing: true }], [{ keyCode: 229 }]])('leaves Enter and Escape that end an input method\'s composition (%o) to the input method', async (ime) => {
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP, 'search.local': () => [] });
    mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    const field = document.querySelector<HTMLInputElement>('.search-field input')!;
    field.focus();
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, 'にほん');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    press(field, 'Escape', ime);
    press(field, 'Enter', ime);
    expect(field.value).toBe('にほん');
    expect(document.activeElement).toBe(field);
    press(field, 'Escape');
    expect(field.value).toBe('');
  });
});

describe('notice timing', () => {
  it('holds an ordinary notice while hovered, then gives it the full period again', () => {
    vi.useFakeTimers();
    const dismiss = vi.fn();
    const timer = noticeTimer({ id: 1, message: 'x', seconds: 30 }, dismiss);
    vi.advanceTimersByTime(29_000);
    timer.hold();
    vi.advanceTimersByTime(60_000);
    timer.release();
    vi.advanceTimersByTime(29_999);
    expect(dismiss).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(dismiss).toHaveBeenCalledTimes(1);
  });

  it('lets the undo of a send run out even while hovered', () => {
    vi.useFakeTimers();
    const dismiss = vi.fn();
    const timer = noticeTimer({ id: 2, message: 'Sending', undo: { kind: 'send' } }, dismiss);
    vi.advanceTimersByTime(1_000);
    timer.hold();
    vi.advanceTimersByTime(5_000);
    expect(dismiss).toHaveBeenCalledTimes(1);
  });
});

describe('the notice bar under a resting pointer', () => {
  it('holds a notice that takes the hovered one\'s place until the pointer leaves', async () => {
    vi.useFakeTimers();
    const api = createFrameStore(fakeBackend().transport);
    const context = { api, macKeys: false } as unknown as AppContextValue;
    mount(
      <AppContext.Provider value={context}>
        <NoticeBar runAction={() => {}} />
      </AppContext.Provider>,
    );
    act(() => api.notify('Moved to Archive'));
    const bar = document.querySelector('.notice')!;
    act(() => {
      bar.dispatchEvent(new MouseEvent('pointerover', { bubbles: true }));
    });
    act(() => api.notify('Saved to Downloads'));
    act(() => vi.advanceTimersByTime(60_000));
    expect(document.querySelector('.notice-text')?.textContent).toBe('Saved to Downloads');
    act(() => {
      const leaving = { bubbles: true, relatedTarget: document.body };
      bar.dispatchEvent(new MouseEvent('pointerout', leaving));
    });
    act(() => vi.advanceTimersByTime(6_000));
    expect(document.querySelector('.notice')).toBeNull();
  });
});

describe('questions in the palette', () => {
  it.each([
    ['what did Anna send?', true],
    ['invoice', false],
    ['Find the receipt', true],
    ['is', false],
    ['ok?', true],
    ['howdy', false],
  ])('%s → %s', (text, expected) => {
    expect(readsAsQuestion(text)).toBe(expected);
  });

  // Each language opens its questions with its own words; the English ones keep working.
  it.each([
    ['de', 'wann kommt das Paket', true],
    ['de', 'Welche Rechnung ist offen', true],
    ['de', 'what did Anna send', true],
    ['de', 'Rechnung Mai', false],
    ['fr', 'quand arrive le colis', true],
    ['fr', 'Où est la facture', true],
    ['fr', 'ou est la facture', true],
    ['fr', 'facture mai', false],
    ['es', '¿Cuándo llega el paquete', true],
    ['es', 'cuando llega el paquete', true],
    ['es', 'por qué no contestó Ana', true],
    ['es', 'factura mayo', false],
    ['pt-BR', 'o que a Ana mandou', true],
    ['pt-BR', 'Quem mandou a fatura', true],
    ['pt-BR', 'fatura maio', false],
  ])('in %s: %s → %s', async (code, text, expected) => {
    await setLanguage(code, [code]);
    try {
      expect(readsAsQuestion(text)).toBe(expected);
    } finally {
      await setLanguage('en', ['en']);
    }
  });
});

describe('moving to one of thousands of folders', () => {
  it('draws the destinations a part at a time and keeps the active row drawn', () => {
    const moved: string[] = [];
    const destinations = Array.from({ length: 3_000 }, (_, at) => ({
      id: `folder-${at}`, label: `Folder ${at}`, icon: 'folder', detail: 'Work', run: () => moved.push(`folder-${at}`),
    }));
    const context = {
      api: { call: async () => [], setOverlay: () => {}, setSearch: () => {} },
      desktop: { subscribe: () => () => {}, state: DESKTOP },
      macKeys: false,
    } as unknown as AppContextValue;
    mount(
      <AppContext.Provider value={context}>
        <Palette mode="moveTo" sources={{ destinations }} onClose={() => {}} cycleAppearance={() => {}} toggleSidebar={() => {}} />
      </AppContext.Provider>,
    );
    const drawn = () => document.querySelectorAll('.palette-row').length;
    const first = drawn();
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThanOrEqual(500);
    const input = document.querySelector<HTMLInputElement>('.palette-input input')!;
    for (let at = 0; at < first + 20; at++) press(input, 'ArrowDown');
    expect(document.querySelector('.palette-row.is-active .palette-label')?.textContent).toBe(`Folder ${first + 20}`);
    press(input, 'Enter');
    expect(moved).toEqual([`folder-${first + 20}`]);
    const before = drawn();
    act(() => {
      document.querySelector('.palette-list')!.dispatchEvent(new Event('scroll'));
    });
    expect(drawn()).toBeGreaterThan(before);
  });
});

describe('launch items', () => {
  it('opens a composer for the mailto link the program was started with, once, even though only the first app.info carries it', async () => {
    let infos = 0;
    const backend = fakeBackend({
      'app.info': () => {
        infos += 1;
        return { platform: 'linux', launchMailto: infos === 1 ? 'mailto:ann@example.com' : null, launchShare: null, launchThread: null };
      },
      'desktop.get': () => DESKTOP,
      'compose.start': () => {
        throw { message: 'Composer stand-in.', help: null };
      },
    });
    const view = mount(<InterfaceRoot transport={backend.transport} />);
    await settle();
    view.rerender(<InterfaceRoot transport={backend.transport} />);
    await settle();
    expect(backend.calls.filter((call) => call.name === 'compose.start').map((call) => call.args)).toEqual([
      { kind: 'new', mailto: 'mailto:ann@example.com' },
    ]);
    expect(document.documentElement.dataset.platform).toBe('linux');
  });
});

describe('a notification or the tray asking for a view', () => {
  it('opens the conversation in the Inbox, or shows Today, over whatever was open', async () => {
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'threads.list': () => [thread],
      'thread.open': () => new Promise(() => {}),
      'today.get': () => new Promise(() => {}),
    });
    mount(<InterfaceRoot transport={backend.transport} firstRunAllowed={false} />);
    await settle();
    backend.emit({ kind: 'openSettings' });
    backend.emit({ kind: 'openThread', threadId: 't1' });
    await settle();
    expect(document.querySelector('.settings')).toBeNull();
    const opened = backend.calls.filter((call) => call.name === 'thread.open');
    expect(opened.map((call) => call.args)).toEqual([{ id: 't1' }]);

    backend.emit({ kind: 'openToday' });
    await settle();
    expect(backend.calls.filter((call) => call.name === 'today.get')).toHaveLength(1);
  });
});

describe('the sidebar style', () => {
  it('shows the rail beside the sidebar when the style is left at its default, as the Classic look promises', async () => {
    const store = appearanceStore();
    store.chooseLook('classic', true);
    store.patch({ sidebarStyle: null });
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    expect(document.querySelector('[data-layout]')?.getAttribute('data-layout')).toBe('three');
    expect(document.documentElement.getAttribute('data-sidebar')).toBe('rail');
    expect(document.querySelector('.rail')).not.toBeNull();
    expect(document.querySelector('.pane-sidebar')).not.toBeNull();
  });
});

describe('the title strip', () => {
  it('hides and shows the sidebar with a button that says which it will do', async () => {
    appearanceStore().chooseLook('harbor', true);
    updatePreferences({ sidebarHidden: false });
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    const strip = document.querySelector('.title-strip')!;
    const hide = strip.querySelector<HTMLButtonElement>('button[aria-label="Hide sidebar"]')!;
    expect(hide.title).toBe('Hide sidebar (Alt+S)');
    expect(document.querySelector('.pane-sidebar')).not.toBeNull();
    act(() => hide.click());
    expect(document.querySelector('.pane-sidebar')).toBeNull();
    expect(preferences().sidebarHidden).toBe(true);
    const show = strip.querySelector<HTMLButtonElement>('button[aria-label="Show sidebar"]')!;
    expect(show.title).toBe('Show sidebar (Alt+S)');
    act(() => show.click());
    expect(document.querySelector('.pane-sidebar')).not.toBeNull();
    expect(strip.querySelector('.caption-buttons')).toBeNull();
  });
});

describe('pane sizes', () => {
  const separator = (name: string) => document.querySelector<HTMLElement>(`[role="separator"][aria-label="${name}"]`)!;

  it('sizes the panes from the stored widths within the look’s bounds and resizes them by key and by drag', async () => {
    const store = appearanceStore();
    store.chooseLook('classic', true);
    store.patch({ readingPane: 'right' });
    updatePreferences({ paneWidths: { classic: { sidebar: 100, list: 900 } } });
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    expect(document.querySelector<HTMLElement>('.pane-sidebar')!.style.width).toBe('236px');
    expect(document.querySelector<HTMLElement>('.pane-list')!.style.width).toBe('560px');

    press(separator('Resize the conversation list'), 'ArrowRight');
    expect(document.querySelector<HTMLElement>('.pane-list')!.style.width).toBe('560px');
    press(separator('Resize the conversation list'), 'ArrowLeft');
    expect(document.querySelector<HTMLElement>('.pane-list')!.style.width).toBe('544px');
    expect(preferences().paneWidths.classic).toEqual({ sidebar: 236, list: 544 });
    expect(document.querySelector('.thread-row.is-focused')).toBeNull();

    const handle = separator('Resize the sidebar');
    act(() => {
      handle.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerId: 1, clientX: 300 }));
      handle.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerId: 1, clientX: 350 }));
    });
    expect(preferences().paneWidths.classic).toEqual({ sidebar: 286, list: 544 });
    act(() => {
      handle.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerId: 1, clientX: 900 }));
      handle.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1, clientX: 900 }));
      handle.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerId: 1, clientX: 0 }));
    });
    expect(document.querySelector<HTMLElement>('.pane-sidebar')!.style.width).toBe('360px');
  });

  it('fixes the sidebar that shows only icons at 64 pixels behind a divider that does not move', async () => {
    const store = appearanceStore();
    store.chooseLook('classic', true);
    store.patch({ sidebarStyle: 'icons', readingPane: 'right' });
    updatePreferences({ paneWidths: { classic: { sidebar: 300, list: 400 } } });
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    expect(document.querySelector<HTMLElement>('.pane-sidebar')!.style.width).toBe('64px');
    const divider = document.querySelector<HTMLElement>('.pane-sidebar + [role="separator"]')!;
    expect(divider.tabIndex).toBe(-1);
    expect(divider.hasAttribute('aria-valuenow')).toBe(false);
    press(divider, 'ArrowRight');
    act(() => {
      divider.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerId: 1, clientX: 60 }));
      divider.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerId: 1, clientX: 200 }));
    });
    expect(preferences().paneWidths.classic).toEqual({ sidebar: 300, list: 400 });
    expect(document.querySelector<HTMLElement>('.pane-sidebar')!.style.width).toBe('64px');
    store.patch({ sidebarStyle: null });
  });

  it('puts the reading pane below the list at the stored height when the appearance asks for it', async () => {
    const store = appearanceStore();
    store.chooseLook('classic', true);
    store.patch({ readingPane: 'below' });
    updatePreferences({ listHeight: 9000 });
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    const list = document.querySelector<HTMLElement>('.pane-stack > .pane-list')!;
    expect(list.style.height).toBe('640px');
    expect(document.querySelector('.pane-stack > .pane-reader')).not.toBeNull();
    press(separator('Resize the conversation list'), 'ArrowUp');
    expect(preferences().listHeight).toBe(624);
    expect(list.style.height).toBe('624px');
    store.patch({ readingPane: null });
  });
});

describe('moving between panes', () => {
  it('cycles the focus over the shown panes with F6 and back with Shift+F6', () => {
    const host = document.createElement('div');
    host.innerHTML = `
      <div class="pane-sidebar"><button class="sidebar-item" id="today">Today</button><button class="sidebar-item" aria-current="page" id="inbox">Inbox</button></div>
      <div class="pane-list"><input id="search"><div class="list-scroller" tabindex="0" id="rows"></div></div>
      <div class="pane-reader"><div class="reader-toolbar"><button disabled id="off">Back</button><button id="reply">Reply</button></div></div>`;
    document.body.append(host);
    const focused = () => document.activeElement?.id;
    (document.getElementById('search') as HTMLElement).focus();
    expect([cyclePaneFocus(true), focused()]).toEqual([true, 'reply']);
    cyclePaneFocus(true);
    expect(focused()).toBe('inbox');
    cyclePaneFocus(true);
    expect(focused()).toBe('rows');
    cyclePaneFocus(false);
    expect(focused()).toBe('inbox');
    cyclePaneFocus(false);
    expect(focused()).toBe('reply');
    host.querySelector('.pane-reader')!.remove();
    (document.activeElement as HTMLElement).blur();
    cyclePaneFocus(false);
    expect(focused()).toBe('rows');
    host.remove();
  });

  it('answers F6 from the window', async () => {
    const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    const event = new KeyboardEvent('keydown', { key: 'F6', bubbles: true, cancelable: true });
    act(() => {
      document.body.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement?.closest('.pane-sidebar, .pane-list')).not.toBeNull();
  });
});

describe('the first-run chooser and the keyboard', () => {
  it('lets Ctrl+Q quit while the chooser is open and keeps every other key from the window', async () => {
    // A look picked by no one yet: the state of a new install.
    appearanceStore().chooseLook('contour', false);
    expect(appearanceStore().view().chosen).toBe(false);
    const backend = fakeBackend({
      'app.info': () => ({ platform: 'linux' }),
      'desktop.get': () => DESKTOP,
      'desktop.quit': () => null,
      'sidebar.get': () => ({ accounts: [], folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null }),
    });
    mount(<InterfaceRoot transport={backend.transport} platform="linux" />);
    await settle();
    expect(document.querySelector('.first-run')).not.toBeNull();
    press(document.activeElement ?? document.body, 'c');
    press(document.body, 'k', { ctrlKey: true });
    expect(document.querySelector('.palette')).toBeNull();
    press(document.activeElement ?? document.body, 'q', { ctrlKey: true });
    press(document.body, 'q', { ctrlKey: true });
    await settle();
    expect(backend.calls.filter((call) => call.name === 'desktop.quit')).toHaveLength(2);
    expect(backend.calls.some((call) => call.name === 'compose.start')).toBe(false);
    appearanceStore().chooseLook('classic', true);
  });
});

import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { InterfaceRoot } from '../../src/root/InterfaceRoot';
import { AppContext, type AppContextValue } from '../../src/root/context';
import { SettingsDialog } from '../../src/settings/SettingsDialog';
import { createMailboxStore } from '../../src/mail/store';
import { preloadDeferredViews } from '../../src/root/deferred';
import { createDesktopController } from '../../src/shell/desktop';
import { appearanceStore } from '../../src/appearance/shared';
import { type Handler, fakeBackend, settle } from './backend';
import { press, render } from './render';

const mounted: Array<{ unmount(): void }> = [];
afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount();
  document.body.innerHTML = '';
});

const DESKTOP = {
  settings: { keepRunning: true, openAtSignIn: false, notifyNewMail: true, checkForUpdates: true },
  keepRunningBlocked: null,
  openAtSignInBlocked: null,
  notificationsBlocked: null,
  defaultMailApp: { kind: 'notDefault' },
  update: { kind: 'idle' },
  version: '1.4.0',
  systemTextScale: 100,
  systemAccent: null,
};

const account = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  address: `${id}@example.org`,
  provider: 'custom',
  color: null,
  state: { kind: 'idle' },
  ...extra,
});

function sidebar(accounts: unknown[]) {
  return { accounts, folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null };
}

async function openSettings(handlers: Record<string, Handler>, section = 'general') {
  const backend = fakeBackend({ 'app.info': () => ({ platform: 'linux' }), 'desktop.get': () => DESKTOP, 'desktop.setLabels': () => null, ...handlers });
  const view = render(<InterfaceRoot transport={backend.transport} firstRunAllowed={false} />);
  mounted.push(view);
  await settle();
  backend.emit({ kind: 'openSettings' });
  if (section !== 'general') click(navButton(section));
  await settle();
  return backend;
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T & HTMLElement>(selector);
const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const byText = (selector: string, text: string) => all(selector).find((element) => element.textContent?.trim() === text);
const navButton = (label: string) => byText('.settings-nav .nav-item', label)!;
const labelled = (label: string) => $(`[aria-label="${label}"]`)!;

function click(element: Element) {
  act(() => (element as HTMLElement).click());
}

function choose(select: HTMLSelectElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(select, value);
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
}

function type(input: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('the settings dialog', () => {
  it('opens at General from the tray, moves between sections and focuses the selected one', async () => {
    await openSettings({});
    expect($('.settings-page-title')?.textContent).toBe('General');
    expect(document.activeElement).toBe(navButton('General'));
    expect(navButton('General').getAttribute('aria-current')).toBe('page');
    expect(all('.settings-nav .nav-item').map((item) => item.textContent)).toEqual([
      'General', 'Appearance', 'Accounts', 'Rules', 'Composing', 'Intelligence', 'Notifications', 'Privacy', 'Keyboard',
    ]);
    click(navButton('Keyboard'));
    expect($('.settings-page-title')?.textContent).toBe('Keyboard');
    expect(navButton('Keyboard').classList.contains('is-selected')).toBe(true);
    // The composer supplies its own page.
    click(navButton('Composing'));
    expect($('.settings-page')?.textContent).toContain('Before sending');
  });

  it('shows General’s title and the later-version card for a section that does not exist', async () => {
    const backend = fakeBackend({ 'desktop.get': () => DESKTOP });
    const api = createMailboxStore({ transport: backend.transport, scheme: () => 'light', afterTriage: () => 'below' });
    const desktop = createDesktopController(backend.transport, api);
    const context = { api, desktop, platform: 'linux', scheme: 'light', macKeys: false } as unknown as AppContextValue;
    const view = render(
      <AppContext.Provider value={context}>
        <SettingsDialog section="sorting" appearance={appearanceStore()} onClose={() => {}} />
      </AppContext.Provider>,
    );
    mounted.push(view);
    await settle();
    expect($('.settings-page-title')?.textContent).toBe('General');
    expect($('.settings-page')?.textContent).toContain('This section arrives in a later version.');
    expect(navButton('General').classList.contains('is-selected')).toBe(true);
  });

  it('closes on Escape from inside a select without the mail list seeing the key', async () => {
    const backend = await openSettings({ 'sync.refresh': () => null });
    const select = labelled('After archiving or deleting') as HTMLSelectElement;
    press(select, 'g');
    expect(backend.named('sync.refresh')).toHaveLength(0);
    press(select, 'Escape');
    expect($('.settings')).toBeNull();
  });

  it('keeps Tab and Shift+Tab inside the dialog', async () => {
    await openSettings({});
    const focusable = 'button:not([disabled]), input:not([disabled]), select:not([disabled])';
    const items = [...$('.settings')!.querySelectorAll<HTMLElement>(focusable)];
    const [first, last] = [items[0], items[items.length - 1]];
    expect(first).toBe(navButton('General'));
    act(() => last.focus());
    press(last, 'Tab');
    expect(document.activeElement).toBe(first);
    press(first, 'Tab', { shiftKey: true });
    expect(document.activeElement).toBe(last);
  });
});

describe('General', () => {
  it('keeps remote pictures and Waiting On hidden until answered, then sends each change whole', async () => {
    let answer: (value: unknown) => void = () => {};
    const backend = await openSettings({
      'settings.remoteImages': () => new Promise((resolve) => (answer = resolve)),
      'settings.hygiene': () => ({ waitingOnDays: 3 }),
      'settings.setHygiene': () => null,
      'settings.setRemoteImages': () => {
        throw { message: 'The setting could not be saved.', help: null };
      },
    });
    expect($('[aria-label="Load remote images"]')).toBeNull();
    const waiting = labelled('Show in Waiting On after') as HTMLSelectElement;
    expect(waiting.value).toBe('3');
    expect(waiting.options[0].textContent).toBe('After 1 day');
    choose(waiting, '7');
    await settle();
    expect(backend.named('settings.setHygiene').at(-1)?.args).toEqual({ waitingOnDays: 7 });

    await act(async () => answer({ load: 'trusted' }));
    const images = labelled('Load remote images') as HTMLSelectElement;
    choose(images, 'always');
    await settle();
    expect(backend.named('settings.setRemoteImages').at(-1)?.args).toEqual({ load: 'always' });
    expect($('.notice-text')?.textContent).toBe('The setting could not be saved.');
    // The refused choice is not left on show beside the notice: the stored one is back.
    expect(images.value).toBe('trusted');
  });

  it('keeps a newer choice on show when an earlier save of it fails', async () => {
    const answers: Array<(ok: boolean) => void> = [];
    await openSettings({
      'settings.hygiene': () => ({ waitingOnDays: 3 }),
      'settings.setHygiene': () =>
        new Promise((resolve, reject) => {
          answers.push((ok) => (ok ? resolve(null) : reject({ message: 'No.' })));
        }),
    });
    const waiting = labelled('Show in Waiting On after') as HTMLSelectElement;
    choose(waiting, '4');
    choose(waiting, '5');
    await settle();
    answers[0](false);
    await settle();
    expect(waiting.value).toBe('5');
    answers[1](true);
    await settle();
    expect(waiting.value).toBe('5');
  });

  it('sends quick changes of one setting one after the other, so the last one is what stays', async () => {
    const answers: Array<() => void> = [];
    const backend = await openSettings({
      'settings.hygiene': () => ({ waitingOnDays: 3 }),
      'settings.setHygiene': () => new Promise((resolve) => answers.push(() => resolve(null))),
    });
    const waiting = labelled('Show in Waiting On after') as HTMLSelectElement;
    choose(waiting, '4');
    choose(waiting, '5');
    await settle();
    expect(waiting.value).toBe('5');
    expect(backend.named('settings.setHygiene').map((call) => call.args)).toEqual([{ waitingOnDays: 4 }]);
    answers[0]();
    await settle();
    expect(backend.named('settings.setHygiene').map((call) => call.args)).toEqual([{ waitingOnDays: 4 }, { waitingOnDays: 5 }]);
  });

  it('stores after-triage and swipe choices in the preferences', async () => {
    await openSettings({});
    choose(labelled('After archiving or deleting') as HTMLSelectElement, 'nothing');
    choose(labelled('Swipe right') as HTMLSelectElement, 'flag');
    const stored = JSON.parse(localStorage.getItem('wrenhollow.prefs.v1') ?? '{}');
    expect(stored.afterTriage).toBe('nothing');
    expect(stored.swipes).toMatchObject({ right: 'flag', left: 'archive' });
  });
});

describe('the desktop cards', () => {
  it('in test-only mode leaves out open at sign-in and disables Make Default with its sentence', async () => {
    await openSettings({
      'desktop.get': () => ({ ...DESKTOP, openAtSignInBlocked: 'testOnly', defaultMailApp: { kind: 'blocked', reason: 'testOnly' }, update: { kind: 'unavailable', reason: 'testOnly' } }),
    });
    expect($('[aria-label="Open at sign-in"]')).toBeNull();
    const makeDefault = byText('button', 'Make Default') as HTMLButtonElement;
    expect(makeDefault.disabled).toBe(true);
    expect($('.settings-page')?.textContent).toContain("Test-only mode: WrenHollow doesn't register itself with the system.");
    expect($('.settings-page')?.textContent).toContain('Test-only mode: updates only come from a feed on this computer (--dev-update-feed).');
    expect(byText('button', 'Check for Updates')).toBeUndefined();
    expect($('[aria-label="Check for updates automatically"]')).toBeNull();
  });

  it('shows keep-running off and disabled on a desktop without a tray', async () => {
    await openSettings({ 'desktop.get': () => ({ ...DESKTOP, keepRunningBlocked: 'noTray' }) });
    const keep = labelled('Keep running when the window is closed') as HTMLButtonElement;
    expect(keep.getAttribute('aria-checked')).toBe('false');
    expect(keep.disabled).toBe(true);
    expect($('.settings-page')?.textContent).toContain('Your desktop has no system tray, so closing the window quits WrenHollow.');
  });

  it('sends all four settings, tells a refusal and goes back to the desktop’s real state', async () => {
    const backend = await openSettings({
      'desktop.set': () => {
        throw { message: "Open at sign-in couldn't be changed: the autostart folder is read-only.", help: null };
      },
    });
    click(labelled('Open at sign-in'));
    await settle();
    expect(backend.named('desktop.set')[0].args).toEqual({ keepRunning: true, openAtSignIn: true, notifyNewMail: true, checkForUpdates: true });
    expect($('.notice-text')?.textContent).toBe("Open at sign-in couldn't be changed: the autostart folder is read-only.");
    expect(backend.named('desktop.get').length).toBeGreaterThanOrEqual(2);
    expect(labelled('Open at sign-in').getAttribute('aria-checked')).toBe('false');
  });

  it('saves two quick changes one after the other, the second on top of the first', async () => {
    const answers: Array<() => void> = [];
    const backend = await openSettings({
      'desktop.set': (args) => new Promise((resolve) => answers.push(() => resolve({ ...DESKTOP, settings: args }))),
    });
    click(labelled('Keep running when the window is closed'));
    click(labelled('Check for updates automatically'));
    await settle();
    expect(backend.named('desktop.set')).toHaveLength(1);
    answers[0]();
    await settle();
    expect(backend.named('desktop.set').map((call) => call.args)).toEqual([
      { ...DESKTOP.settings, keepRunning: false },
      { ...DESKTOP.settings, keepRunning: false, checkForUpdates: false },
    ]);
    answers[1]();
    await settle();
    expect(labelled('Keep running when the window is closed').getAttribute('aria-checked')).toBe('false');
    expect(labelled('Check for updates automatically').getAttribute('aria-checked')).toBe('false');
  });

  it('keeps a saved change when a reading of the desktop asked before the save answers after it', async () => {
    const answers: Array<() => void> = [];
    let hold = false;
    const backend = await openSettings({
      'desktop.get': () => (hold ? new Promise((resolve) => answers.push(() => resolve(DESKTOP))) : DESKTOP),
      'desktop.set': (args) => new Promise((resolve) => answers.push(() => resolve({ ...DESKTOP, settings: args }))),
      'updates.check': () => Promise.reject({ message: 'No connection.', help: null }),
    });
    const keep = () => labelled('Keep running when the window is closed').getAttribute('aria-checked');
    const before = backend.named('desktop.get').length;
    hold = true;
    click(labelled('Keep running when the window is closed'));
    // A failed check reads the desktop again while the change is on its way.
    click(byText('button', 'Check for Updates')!);
    await settle();
    expect(backend.named('desktop.get')).toHaveLength(before + 1);
    for (const answer of answers.splice(0)) {
      answer();
      await settle();
      expect(keep()).toBe('false');
    }
  });

  it('offers Restart to Update when an update is ready and disables checking while one runs', async () => {
    const backend = await openSettings({ 'updates.check': () => new Promise(() => {}) });
    click(byText('button', 'Check for Updates')!);
    expect((byText('button', 'Check for Updates') as HTMLButtonElement).disabled).toBe(true);
    expect($('.settings-page')?.textContent).toContain('Checking for updates…');
    backend.emit({ kind: 'updateChanged', state: { kind: 'ready', version: '1.5.0', notes: null } });
    expect(byText('button', 'Restart to Update')).toBeDefined();
    expect(byText('button', 'Check for Updates')).toBeUndefined();
  });

  it('offers checking again when a check fails and the desktop state cannot be read again', async () => {
    let readable = true;
    const backend = await openSettings({
      'desktop.get': () => (readable ? DESKTOP : Promise.reject({ message: 'The desktop settings could not be read.', help: null })),
      'updates.check': () => Promise.reject({ message: "Couldn't reach the update server.", help: null }),
    });
    readable = false;
    const reads = backend.named('desktop.get').length;
    click(byText('button', 'Check for Updates')!);
    await settle();
    expect(backend.named('desktop.get')).toHaveLength(reads + 1);
    expect($('.notice-text')?.textContent).toBe("Couldn't reach the update server.");
    expect($('.settings-page')?.textContent).not.toContain('Checking for updates…');
    expect((byText('button', 'Check for Updates') as HTMLButtonElement).disabled).toBe(false);
  });

  it('keeps new-mail notifications off and disabled where the platform blocks them', async () => {
    await openSettings({ 'desktop.get': () => ({ ...DESKTOP, notificationsBlocked: 'notHere' }) }, 'Notifications');
    const notify = labelled('Notify me about new mail') as HTMLButtonElement;
    expect([notify.getAttribute('aria-checked'), notify.disabled]).toEqual(['false', true]);
    expect($('.settings-page')?.textContent).toContain('Notifications come from the app on Windows and Linux.');
  });
});

describe('Accounts', () => {
  const accounts = [account('home', 'Home'), account('work', 'Work', { state: { kind: 'needsSignIn', message: 'The password was refused.' } })];

  it('says so when there are no accounts and opens the add-account dialog from the card', async () => {
    await openSettings({ 'sidebar.get': () => sidebar([]), 'accounts.presets': () => [] }, 'Accounts');
    expect($('.settings-empty')?.textContent).toBe('No accounts yet. Add one to start.');
    click(byText('button', 'Add Account…')!);
    await settle();
    expect($('.settings')).toBeNull();
    expect($('[role="dialog"][aria-label="Add Account"]')).not.toBeNull();
  });

  it('says why the accounts could not be read, keeping those it showed', async () => {
    const refused = { message: 'The mail database failed: disk I/O error', help: null };
    let answer: () => unknown = () => {
      throw refused;
    };
    const backend = await openSettings({ 'sidebar.get': () => answer() }, 'Accounts');
    expect($('.settings-empty')?.textContent).toBe('The mail database failed: disk I/O error');
    expect($('.settings-empty')?.classList.contains('is-danger')).toBe(true);
    answer = () => sidebar(accounts);
    backend.emit({ kind: 'accounts' });
    await settle();
    answer = () => {
      throw refused;
    };
    backend.emit({ kind: 'accounts' });
    await settle();
    expect(all('.account-row').map((row) => row.dataset.account)).toEqual(['home', 'work']);
    expect($('.settings-empty')?.textContent).toBe('The mail database failed: disk I/O error');
  });

  it('shows status lines, asks before removing one account at a time, and Cancel removes nothing', async () => {
    const backend = await openSettings({ 'sidebar.get': () => sidebar(accounts), 'accounts.remove': () => null }, 'Accounts');
    const rows = all('.account-row');
    expect(rows.map((row) => row.querySelector('.account-letter')?.textContent)).toEqual(['H', 'W']);
    expect(rows[1].querySelector('.settings-detail.is-danger')?.textContent).toBe('The password was refused.');
    expect(byText('.account-row button', 'Sign In Again…')?.className).toBe('primary-button');

    click(byText('[data-account="home"] button', 'Remove…')!);
    click(byText('[data-account="work"] button', 'Remove…')!);
    expect(byText('button', 'Remove Home')).toBeUndefined();
    click(byText('[data-account="work"] button', 'Cancel')!);
    expect(all('.danger-button')).toHaveLength(0);
    expect(backend.named('accounts.remove')).toHaveLength(0);

    click(byText('[data-account="home"] button', 'Remove…')!);
    click(byText('button', 'Remove Home')!);
    await settle();
    expect(backend.named('accounts.remove')[0].args).toEqual({ id: 'home' });
  });

  it('takes the removed account off Today at once, before Today is read again', async () => {
    const row = { id: 't-home', subject: 'Lunch on Friday?', participants: [], dateMs: 0 };
    const threads = [{ ...row, accountIds: ['home'] }];
    const today = {
      sections: [{ kind: 'needsReply', threads, items: [], itemThreadIds: [], total: 1 }],
      trips: [],
      summary: { state: 'unavailable' },
      builtAtMs: 1,
    };
    let readings = 0;
    const backend = await openSettings(
      {
        'sidebar.get': () => sidebar(accounts),
        'accounts.remove': () => null,
        // The second reading, after the removal, has not answered yet.
        'today.get': () => (++readings === 1 ? today : new Promise(() => {})),
      },
      'Accounts',
    );
    backend.emit({ kind: 'openToday' });
    await preloadDeferredViews();
    await settle();
    expect(all('.today-row-title').map((title) => title.textContent)).toEqual(['Lunch on Friday?']);
    backend.emit({ kind: 'openSettings' });
    click(navButton('Accounts'));
    click(byText('[data-account="home"] button', 'Remove…')!);
    click(byText('button', 'Remove Home')!);
    await settle();
    expect(backend.named('today.get')).toHaveLength(2);
    expect(all('.today-row')).toHaveLength(0);
  });

  it('counts the messages of the account waiting in the Outbox when it asks before removing it', async () => {
    const item = (accountId: string) => ({ draftId: 'd', accountId, subject: 'Hi', to: [], state: 'queued', sendAtMs: null, lastError: null, sendAttempts: 0 });
    await openSettings({ 'sidebar.get': () => sidebar(accounts), 'outbox.list': () => [item('home'), item('work'), item('home')] }, 'Accounts');
    click(byText('[data-account="home"] button', 'Remove…')!);
    await settle();
    expect($('[data-account="home"] .account-outbox-loss')?.textContent).toBe('2 messages waiting in the Outbox will be deleted too.');
    click(byText('[data-account="home"] button', 'Cancel')!);
    expect($('.account-outbox-loss')).toBeNull();
  });

  it('leaves the sign-in dialog of another account open when an earlier one closed while it worked', async () => {
    let answer: (value: unknown) => void = () => {};
    const settings = (id: string) => ({
      id, name: id, address: `${id}@example.org`, color: null, signsInWithMicrosoft: false, username: `${id}@example.org`,
      imap: { host: 'imap.example.org', port: 993, security: 'tls' }, smtp: { host: 'smtp.example.org', port: 465, security: 'tls' },
    });
    await openSettings(
      {
        'sidebar.get': () => sidebar(accounts),
        'accounts.settings': (args) => settings((args as { id: string }).id),
        'accounts.update': () => new Promise((resolve) => (answer = resolve)),
      },
      'Accounts',
    );
    click(byText('[data-account="home"] button', 'Sign In…')!);
    await settle();
    act(() => $('[role="dialog"][aria-label="Sign in to home@example.org"] form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    click(byText('[role="dialog"][aria-label="Sign in to home@example.org"] button', 'Cancel')!);
    click(byText('[data-account="work"] button', 'Sign In Again…')!);
    await settle();
    await act(async () => answer(accounts[0]));
    await settle();
    expect($('[role="dialog"][aria-label="Sign in to work@example.org"]')).not.toBeNull();
  });

  it('takes a double click on Remove… as one click, leaving the question open', async () => {
    const backend = await openSettings({ 'sidebar.get': () => sidebar(accounts), 'accounts.remove': () => null }, 'Accounts');
    act(() => byText('[data-account="home"] button', 'Remove…')!.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 })));
    act(() => byText('button', 'Remove Home')!.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 2 })));
    await settle();
    expect(backend.named('accounts.remove')).toHaveLength(0);
    expect(byText('button', 'Remove Home')).toBeDefined();
  });

  it('renames on Enter, returns to the stored name when emptied, and changes the colour', async () => {
    const backend = await openSettings({ 'sidebar.get': () => sidebar(accounts), 'accounts.update': (args) => ({ ...accounts[0], ...(args as object) }) }, 'Accounts');
    const name = labelled('Name for home@example.org') as HTMLInputElement;
    type(name, '   ');
    act(() => name.dispatchEvent(new FocusEvent('focusout', { bubbles: true })));
    expect(name.value).toBe('Home');
    type(name, '  Family ');
    press(name, 'Enter');
    await settle();
    choose(labelled('Colour for home@example.org') as HTMLSelectElement, 'teal');
    await settle();
    expect(backend.named('accounts.update').map((call) => call.args)).toEqual([
      { id: 'home', name: 'Family', color: null },
      { id: 'home', name: 'Home', color: 'teal' },
    ]);
  });

  // WebKit delivers the key that ends a composition after it, marked only by its key code.
  it.each([[{ isComposing: true }], [{ keyCode: 229 }]])('leaves Enter and Escape that end an input method\'s composition (%o) to the input method', async (ime) => {
    const backend = await openSettings({ 'sidebar.get': () => sidebar(accounts), 'accounts.update': (args) => ({ ...accounts[0], ...(args as object) }) }, 'Accounts');
    const name = labelled('Name for home@example.org') as HTMLInputElement;
    type(name, 'にほん');
    press(name, 'Enter', ime);
    press(name, 'Escape', ime);
    await settle();
    expect($('.settings')).not.toBeNull();
    expect(name.value).toBe('にほん');
    expect(backend.named('accounts.update')).toHaveLength(0);
    type(name, '日本');
    press(name, 'Enter');
    await settle();
    expect(backend.named('accounts.update').map((call) => call.args)).toEqual([{ id: 'home', name: '日本', color: null }]);
  });

  it('keeps a rename when the colour changes before the rename is answered', async () => {
    const answers: Array<() => void> = [];
    const backend = await openSettings(
      {
        'sidebar.get': () => sidebar(accounts),
        'accounts.update': (args) => new Promise((resolve) => answers.push(() => resolve({ ...accounts[0], ...(args as object) }))),
      },
      'Accounts',
    );
    const name = labelled('Name for home@example.org') as HTMLInputElement;
    type(name, 'Family');
    press(name, 'Enter');
    choose(labelled('Colour for home@example.org') as HTMLSelectElement, 'teal');
    await settle();
    expect(backend.named('accounts.update')).toHaveLength(1);
    for (let at = 0; at < 2; at++) {
      await act(async () => answers[at]?.());
      await settle();
    }
    expect(backend.named('accounts.update').map((call) => call.args)).toEqual([
      { id: 'home', name: 'Family', color: null },
      { id: 'home', name: 'Family', color: 'teal' },
    ]);
  });

  it('saves a name typed when a press beside Settings closes it, once even after Enter', async () => {
    for (const enter of [false, true]) {
      const backend = await openSettings({ 'sidebar.get': () => sidebar(accounts), 'accounts.update': (args) => ({ ...accounts[0], ...(args as object) }) }, 'Accounts');
      const name = labelled('Name for home@example.org') as HTMLInputElement;
      type(name, 'Family');
      if (enter) press(name, 'Enter');
      act(() => $('.scrim')!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true })));
      await settle();
      expect($('.settings')).toBeNull();
      expect(backend.named('accounts.update').map((call) => call.args)).toEqual([{ id: 'home', name: 'Family', color: null }]);
      for (const view of mounted.splice(0)) view.unmount();
    }
  });

  it('keeps a second name typed while the first rename is saving when the sidebar refreshes', async () => {
    const answers: Array<() => void> = [];
    let stored = 'Home';
    await openSettings(
      {
        'sidebar.get': () => sidebar([{ ...accounts[0], name: stored }, accounts[1]]),
        'accounts.update': (args) =>
          new Promise((resolve) =>
            answers.push(() => {
              stored = (args as { name: string }).name;
              resolve({ ...accounts[0], ...(args as object) });
            }),
          ),
      },
      'Accounts',
    );
    const name = labelled('Name for home@example.org') as HTMLInputElement;
    type(name, 'Family');
    press(name, 'Enter');
    await settle();
    type(name, 'Family and friends');
    await act(async () => answers[0]?.());
    await settle();
    expect(name.value).toBe('Family and friends');
    press(name, 'Enter');
    await settle();
    await act(async () => answers[1]?.());
    await settle();
    expect(stored).toBe('Family and friends');
    expect(name.value).toBe('Family and friends');
  });

  it('signs in again through the server editor, keeping the saved password when left empty', async () => {
    const backend = await openSettings(
      {
        'sidebar.get': () => sidebar(accounts),
        'accounts.settings': () => ({
          id: 'home', name: 'Home', address: 'home@example.org', color: null, signsInWithMicrosoft: false, username: 'home@example.org',
          imap: { host: 'imap.example.org', port: 993, security: 'tls' }, smtp: { host: 'smtp.example.org', port: 587, security: 'startTls' },
        }),
        'accounts.update': () => accounts[0],
      },
      'Accounts',
    );
    click(byText('[data-account="home"] button', 'Sign In…')!);
    await settle();
    const dialog = $('[role="dialog"][aria-label="Sign in to home@example.org"]')!;
    expect((dialog.querySelector('input[type="password"]') as HTMLInputElement) === document.activeElement).toBe(true);
    expect((labelled('Name for home@example.org') as HTMLInputElement).value).toBe('Home');
    act(() => (dialog.querySelector('form') as HTMLFormElement).requestSubmit());
    await settle();
    expect(backend.named('accounts.update')[0].args).toEqual({
      id: 'home', name: '', color: null,
      servers: { username: '', imap: { host: 'imap.example.org', port: 993, security: 'tls' }, smtp: { host: 'smtp.example.org', port: 587, security: 'startTls' }, password: null },
    });
    expect($('.notice-text')?.textContent).toBe('Signed in to home@example.org again.');
    expect($('[aria-label="Sign in to home@example.org"]')).toBeNull();
  });

  it('keeps what was typed into the sign-in dialog before its settings arrived, and sends no name', async () => {
    let arrive: () => void = () => {};
    const stored = {
      id: 'home', name: 'Home', address: 'home@example.org', color: 'teal', signsInWithMicrosoft: false, username: 'home-login',
      imap: { host: 'imap.example.org', port: 993, security: 'tls' }, smtp: { host: 'smtp.example.org', port: 587, security: 'startTls' },
    };
    const backend = await openSettings(
      {
        'sidebar.get': () => sidebar(accounts),
        'accounts.settings': () => new Promise((resolve) => (arrive = () => resolve(stored))),
        'accounts.update': () => accounts[0],
      },
      'Accounts',
    );
    click(byText('[data-account="home"] button', 'Sign In…')!);
    await settle();
    const dialog = $('[role="dialog"].add-account')!;
    const fields = [...dialog.querySelectorAll('input')] as HTMLInputElement[];
    // Password, user name, then server and port of each endpoint.
    type(fields[1], 'me');
    fields[2].focus();
    type(fields[2], 'mail.example.net');
    await act(async () => arrive());
    await settle();
    expect(fields.map((field) => field.value)).toEqual(['', 'me', 'mail.example.net', '993', 'smtp.example.org', '587']);
    // The focus stays where the typing went on.
    expect(document.activeElement).toBe(fields[2]);
    act(() => (dialog.querySelector('form') as HTMLFormElement).requestSubmit());
    await settle();
    expect(backend.named('accounts.update')[0].args).toEqual({
      id: 'home', name: '', color: null,
      servers: { username: 'me', imap: { host: 'mail.example.net', port: 993, security: 'tls' }, smtp: stored.smtp, password: null },
    });
  });

  it('sends an Outlook account to a new Microsoft sign-in', async () => {
    await openSettings({ 'sidebar.get': () => sidebar([account('ms', 'Office', { provider: 'outlook' })]), 'accounts.presets': () => [] }, 'Accounts');
    click(byText('[data-account="ms"] button', 'Sign In…')!);
    await settle();
    expect($('[role="dialog"][aria-label="Add Account"]')).not.toBeNull();
  });
});

describe('Keyboard', () => {
  it('lists every binding of a command as key caps, and the fixed rows', async () => {
    await openSettings({}, 'Keyboard');
    const row = (label: string) => all('.shortcut-row').find((item) => item.querySelector('.shortcut-label')?.textContent === label)!;
    expect(all('.shortcut-row')).toHaveLength(36);
    expect([...row('Search and Commands').querySelectorAll('kbd')].map((key) => key.textContent)).toContain('Ctrl+K');
    expect([...row('Bold, Italic, Underline').querySelectorAll('kbd')].map((key) => key.textContent)).toEqual(['Ctrl+B', 'Ctrl+I', 'Ctrl+U']);
  });
});

describe('Privacy', () => {
  it.each([
    ['no data', () => null, true],
    ['a failure', () => { throw { message: 'x', help: null }; }, true],
    ['all zero', () => ({ trackers: 0, links: 0, imageMessages: 0, failedSenders: 0 }), true],
    ['counts', () => ({ trackers: 1200, links: 3, imageMessages: 0, failedSenders: 2 }), false],
  ])('with %s', async (_, week, empty) => {
    await openSettings({ 'privacy.week': week }, 'Privacy');
    expect($('.settings-page')?.textContent?.includes('Nothing to report yet')).toBe(empty);
    if (!empty) {
      expect(all('.privacy-count').map((count) => count.textContent)).toEqual(['1,200', '3', '0', '2']);
      expect(all('.privacy-count.is-zero')).toHaveLength(1);
    }
  });
});

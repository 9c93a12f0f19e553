import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { AppearancePage, fontOptions, themeDotColour, themeSections } from '../../src/appearance/AppearancePage';
import { FirstRunChooser, showsFirstRun } from '../../src/appearance/FirstRun';
import { type LookState, type Snapshot, defaultSnapshot } from '../../src/appearance/model';
import { createAppearanceStore } from '../../src/appearance/store';
import { CATALOGUE, type Theme } from '../../src/appearance/themes';
import { AppContext, type AppContextValue } from '../../src/root/context';
import { setLanguage } from '../../src/i18n/language';
import { createDesktopController, shellLabels, updateText } from '../../src/shell/desktop';
import type { Transport } from '../../src/transport';
import { press, render } from './render';

const mounted: Array<{ unmount(): void }> = [];
afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

function appearance(look: LookState['look'] = 'classic', chosen = true, snapshot: Partial<Snapshot> = {}) {
  let saved: LookState = { look, chosen, snapshot: look === 'classic' ? null : { ...defaultSnapshot(CATALOGUE), ...snapshot }, classicConversation: null, summary: null };
  let classic: unknown = { ...defaultSnapshot(CATALOGUE), ...(look === 'classic' ? snapshot : {}) };
  let conversation: 'stacked' | 'chat' = 'stacked';
  return createAppearanceStore({
    storage: {
      loadClassic: () => classic,
      saveClassic: (value) => void (classic = value),
      loadLook: () => saved,
      saveLook: (state) => void (saved = state),
      lookSaved: () => true,
    },
    conversation: { get: () => conversation, set: (style) => void (conversation = style) },
    touchOnly: false,
  });
}

function mount(node: React.ReactNode) {
  const context = { platform: 'linux', scheme: 'light', macKeys: false } as unknown as AppContextValue;
  const view = render(<AppContext.Provider value={context}>{node}</AppContext.Provider>);
  mounted.push(view);
  return view;
}

const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>('button')].find((item) => item.textContent?.trim() === text)!;
const click = (element: Element) => act(() => (element as HTMLElement).click());

describe('the theme menu', () => {
  it('puts the look’s own theme first, and none for Classic', () => {
    const harbor = themeSections('harbor');
    expect(harbor.own?.id).toBe('harbor');
    expect(harbor.others.some((theme) => theme.id === 'harbor')).toBe(false);
    expect(harbor.others).toHaveLength(CATALOGUE.themes.length - 1);
    expect(themeSections('classic')).toEqual({ own: null, others: CATALOGUE.themes });
  });

  it('draws a dot in the window colour when the primary would vanish on the menu', () => {
    const paper = CATALOGUE.themes.find((theme) => theme.id === 'paper')!;
    const pale: Theme = { ...paper, swatch: { ...paper.swatch, primary: '#FDFDFD', window: '#334455' } };
    expect(themeDotColour(pale, 'light', '#FFFFFF')).toBe('#334455');
    const strong: Theme = { ...pale, swatch: { ...pale.swatch, primary: '#2F5FD6' } };
    expect(themeDotColour(strong, 'light', '#FFFFFF')).toBe('#2F5FD6');
  });

  it('opens with "Made for Harbor" and chooses a theme for the scheme showing', () => {
    const store = appearance('harbor', true);
    mount(<AppearancePage store={store} />);
    click(document.querySelector('.theme-button')!);
    const sections = [...document.querySelectorAll('.theme-section')].map((section) => section.textContent);
    expect(sections).toEqual(['Made for Harbor', 'All themes']);
    expect(document.activeElement?.getAttribute('aria-checked')).toBe('true');
    click([...document.querySelectorAll('.theme-row')].find((row) => row.textContent?.includes('Sand'))!);
    expect(store.view().snapshot.lightTheme).toBe('sand');
    expect(document.querySelector('.theme-popover')).toBeNull();
  });
});

describe('the font choices', () => {
  it('keeps a chosen font that is not installed, in its own group, selected', () => {
    const { groups, selected } = fontOptions('inter', 'linux', () => false);
    expect(selected.id).toBe('inter');
    const sans = groups.find((group) => group.kind === 'sans')!;
    expect(sans.choices.map((choice) => choice.id)).toEqual(['system', 'inter']);
    expect(fontOptions('system', 'linux', () => false).groups.find((group) => group.kind === 'sans')!.choices.map((choice) => choice.id)).toEqual(['system']);
  });
});

describe('the Appearance page', () => {
  it('leaves Restore disabled at the defaults and asks before restoring otherwise', () => {
    mount(<AppearancePage store={appearance('classic', true)} />);
    expect(button('Restore…').disabled).toBe(true);
    mounted.splice(0).forEach((view) => view.unmount());

    const store = appearance('classic', true, { density: 'spacious', textSize: 15 });
    mount(<AppearancePage store={store} />);
    expect(document.querySelector('.text-size-value')?.textContent).toBe('15 pt');
    click(button('Restore…'));
    expect(document.querySelector('[role="alert"][aria-label="Restore the original look?"]')).not.toBeNull();
    click(button('Cancel'));
    expect(store.view().snapshot.density).toBe('spacious');
    click(button('Restore…'));
    click(button('Restore'));
    expect(store.view().snapshot).toEqual(defaultSnapshot(CATALOGUE));
    expect(button('Restore…').disabled).toBe(true);
  });

  it('patches the snapshot with each control and shows the resolved layout', () => {
    const store = appearance('classic', true);
    mount(<AppearancePage store={store} />);
    const radio = (group: string, label: string) => document.querySelector<HTMLElement>(`[aria-label="${group}"] [role="radio"]:nth-child(${label})`)!;
    // The default sidebar resolves to Rail, so Rail shows as chosen.
    expect(document.querySelector('[aria-label="Sidebar"] [aria-checked="true"]')?.textContent).toBe('Rail');
    click(radio('Density', '3'));
    click(document.querySelector('[aria-label="Teal accent"]')!);
    expect(store.view().snapshot).toMatchObject({ density: 'spacious', accent: 'teal' });
    click(document.querySelector('[aria-label="The theme\'s own accent"]')!);
    expect(store.view().snapshot.accent).toBeNull();
  });
});

describe('the first-run chooser', () => {
  it.each([
    [false, 0, true],
    [true, 0, false],
    [false, 1, false],
    [false, null, false],
  ])('with chosen %s and %s accounts shows: %s', (chosen, accounts, shown) => {
    expect(showsFirstRun(chosen, accounts)).toBe(shown);
  });

  it('focuses the current look, changes the look at once and marks it chosen on Enter', () => {
    const store = appearance('harbor', false);
    mount(<FirstRunChooser store={store} />);
    expect(document.activeElement?.getAttribute('data-look')).toBe('harbor');
    expect(document.querySelector('[data-look="classic"]')?.textContent).toContain('Compact, with a rail, a side panel and 20 themes to try.');
    click(document.querySelector('[data-look="contour"]')!);
    expect(store.view()).toMatchObject({ look: 'contour', chosen: false });
    press(document.querySelector('.first-run-title')!, 'Enter');
    expect(store.view()).toMatchObject({ look: 'contour', chosen: true });
  });

  it('keeps every key from the window behind it when the focus has left it', () => {
    const store = appearance('harbor', false);
    mount(<FirstRunChooser store={store} />);
    const behind = vi.fn();
    window.addEventListener('keydown', behind);
    try {
      // A press on the chooser's text leaves the focus on the page itself.
      (document.activeElement as HTMLElement).blur();
      press(document.body, ',', { ctrlKey: true });
      press(document.body, 'c');
      press(document.body, 'Tab');
      expect(behind).not.toHaveBeenCalled();
      expect(document.activeElement?.getAttribute('data-look')).toBe('harbor');
      (document.activeElement as HTMLElement).blur();
      press(document.body, 'Enter');
      expect(behind).not.toHaveBeenCalled();
      expect(store.view()).toMatchObject({ look: 'harbor', chosen: true });
    } finally {
      window.removeEventListener('keydown', behind);
    }
  });
});

describe('the tray texts', () => {
  it('words the tray per platform and sends the counted labels in both forms', async () => {
    expect(shellLabels('windows').stillRunning).toBe('WrenHollow is still running in the notification area. Quit from its menu, or with Ctrl+Q.');
    const linux = shellLabels('linux');
    expect(linux.stillRunning).toBe('WrenHollow is still running in the system tray. Quit from its menu, or with Ctrl+Q.');
    expect(linux.briefCounts[0]).toEqual({ one: '%lld needs a reply', other: '%lld need a reply' });
    expect(linux.briefCounts).toHaveLength(6);
    expect([linux.unreadOne, linux.unread]).toEqual(['%lld unread in Inbox', '%lld unread in Inbox']);
    await setLanguage('fr', ['fr']);
    try {
      expect([shellLabels('linux').unreadOne, shellLabels('linux').unread]).toEqual([
        '%lld non lu dans la boîte de réception',
        '%lld non lus dans la boîte de réception',
      ]);
    } finally {
      await setLanguage('en', ['en']);
    }

    const calls: string[] = [];
    const transport: Transport = {
      kind: 'mock',
      async handle(name) {
        calls.push(name);
        throw { message: 'no tray here', help: null };
      },
      listen: () => () => {},
    };
    const desktop = createDesktopController(transport, { notify: vi.fn(), setOverlay: vi.fn() } as never);
    desktop.sendLabels('other');
    desktop.sendLabels('linux');
    await act(async () => {});
    expect(calls).toEqual(['desktop.setLabels']);
  });

  it.each([
    [{ kind: 'failed', step: 'verify', detail: 'bad signature from key 0xDEAD' }, "The update's signature doesn't match WrenHollow's release key, so it wasn't installed."],
    [{ kind: 'upToDate' }, 'WrenHollow 1.4.0 is the newest version.'],
    [{ kind: 'unavailable', reason: 'noTray' }, "Updates aren't available here."],
    [{ kind: 'idle' }, null],
  ] as const)('words the update %j', (update, text) => {
    expect(updateText(update as never, '1.4.0')).toBe(text);
  });
});

describe('restarting to update', () => {
  it('restarts once for a double click, and can be asked again after a failure', async () => {
    const calls: string[] = [];
    let refuse = true;
    const answers: Array<() => void> = [];
    const transport: Transport = {
      kind: 'mock',
      async handle(name) {
        calls.push(name);
        if (name !== 'updates.restart') return null;
        await new Promise<void>((resolve) => answers.push(resolve));
        if (refuse) throw { message: 'The update could not be installed.', help: null };
        return null;
      },
      listen: () => () => {},
    };
    const notify = vi.fn();
    const desktop = createDesktopController(transport, { notify, setOverlay: vi.fn() } as never, { saveOpenDrafts: async () => {} });
    const first = desktop.restartToUpdate();
    const second = desktop.restartToUpdate();
    await act(async () => {});
    expect(calls).toEqual(['updates.restart']);
    answers.shift()!();
    await Promise.all([first, second]);
    expect(notify).toHaveBeenCalledTimes(1);
    refuse = false;
    const again = desktop.restartToUpdate();
    await act(async () => {});
    answers.shift()!();
    await again;
    expect(calls.filter((name) => name === 'updates.restart')).toHaveLength(2);
  });
});

describe('quitting', () => {
  it('saves open drafts before asking the backend to quit, and quits anyway after the wait', async () => {
    vi.useFakeTimers();
    const order: string[] = [];
    const transport: Transport = { kind: 'mock', handle: async (name) => void order.push(name), listen: () => () => {} };
    let finish = () => {};
    const desktop = createDesktopController(transport, { notify: vi.fn(), setOverlay: vi.fn() } as never, {
      saveOpenDrafts: () => new Promise<void>((resolve) => (finish = () => (order.push('drafts saved'), resolve()))),
    });
    const quitting = desktop.quit();
    await vi.advanceTimersByTimeAsync(100);
    expect(order).toEqual([]);
    finish();
    await quitting;
    expect(order).toEqual(['drafts saved', 'desktop.quit']);

    order.length = 0;
    const stuck = createDesktopController(transport, { notify: vi.fn(), setOverlay: vi.fn() } as never, { saveOpenDrafts: () => new Promise(() => {}) });
    const late = stuck.quit();
    await vi.advanceTimersByTimeAsync(1499);
    expect(order).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await late;
    expect(order).toEqual(['desktop.quit']);
  });
});

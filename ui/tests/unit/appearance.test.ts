import { beforeEach, describe, expect, it } from 'vitest';
import {
  type ConversationStore,
  type ConversationStyle,
  type LookState,
  type LookStorage,
  type Snapshot,
  LookSwitcher,
  chooseTheme,
  defaultSnapshot,
  nextMode,
  readLookState,
  readSnapshot,
  resolvedLayout,
  resolvedScheme,
  rowMetrics,
} from '../../src/appearance/model';
import { createAppearanceStore } from '../../src/appearance/store';
import { CATALOGUE } from '../../src/appearance/themes';

const DEFAULT = defaultSnapshot(CATALOGUE);

function memoryStorage(classic: unknown = null, look: unknown = null) {
  const saved = { classic, look, lookSaves: 0 };
  const storage: LookStorage = {
    loadClassic: () => saved.classic,
    saveClassic: (snapshot) => void (saved.classic = structuredClone(snapshot)),
    loadLook: () => saved.look,
    saveLook: (state: LookState) => {
      saved.look = structuredClone(state);
      saved.lookSaves += 1;
    },
    lookSaved: () => saved.look !== null,
  };
  return { storage, saved };
}

function memoryConversation(start: ConversationStyle = 'stacked'): ConversationStore & { style: ConversationStyle } {
  const store = {
    style: start,
    get: () => store.style,
    set: (style: ConversationStyle) => void (store.style = style),
  };
  return store;
}

describe('reading a stored snapshot', () => {
  it('gives the defaults', () => {
    expect(DEFAULT).toEqual({
      mode: 'system',
      lightTheme: 'paper',
      darkTheme: 'graphite',
      accent: null,
      fonts: { interface: 'sfMono', reading: 'system', compose: 'system' },
      textSize: 13,
      density: 'comfortable',
      corners: 'rounded',
      windowBackground: null,
      windowLayout: null,
      readingPane: null,
      sidebarStyle: null,
    });
  });

  it.each([
    ['textSize 20.4', { textSize: 20.4 }, { textSize: 17 }],
    ['textSize 10.6', { textSize: 10.6 }, { textSize: 11 }],
    ['textSize 14.5', { textSize: 14.5 }, { textSize: 15 }],
    ['textSize as text', { textSize: '15' }, { textSize: 13 }],
    ['textSize not finite', { textSize: null }, { textSize: 13 }],
    ['an unknown theme', { lightTheme: 'nope', darkTheme: 'midnight' }, { lightTheme: 'paper', darkTheme: 'midnight' }],
    ['an unknown accent', { accent: 'mauve' }, { accent: null }],
    ['a known accent', { accent: 'teal' }, { accent: 'teal' }],
    ['an empty font id', { fonts: { interface: '', reading: 'inter' } }, { fonts: { interface: 'sfMono', reading: 'inter', compose: 'system' } }],
    ['values outside their lists', { mode: 'auto', density: 'tight', corners: 'round', readingPane: 'left' }, {}],
    ['layout choices', { windowLayout: 'floating', sidebarStyle: 'icons', windowBackground: 'mica' }, { windowLayout: 'floating', sidebarStyle: 'icons', windowBackground: 'mica' }],
  ])('%s', (_what, stored, expected) => {
    expect(readSnapshot(stored, CATALOGUE)).toEqual({ ...DEFAULT, ...expected });
  });

  it.each([null, 'text', 7, [1]])('reads %j as nothing', (stored) => {
    expect(readSnapshot(stored, CATALOGUE)).toBeNull();
  });

  it('survives a round trip through JSON unchanged', () => {
    const snapshot: Snapshot = {
      ...DEFAULT,
      mode: 'dark',
      darkTheme: 'midnight',
      accent: 'violet',
      fonts: { interface: 'inter', reading: 'newYork', compose: 'sfMono' },
      textSize: 16,
      density: 'spacious',
      corners: 'pill',
      readingPane: 'below',
    };
    expect(readSnapshot(JSON.parse(JSON.stringify(snapshot)), CATALOGUE)).toEqual(snapshot);
  });
});

describe('reading a stored look state', () => {
  it.each([
    ['a harbor state without snapshot', { look: 'harbor', snapshot: null }, 'classic'],
    ['a contour state with snapshot', { look: 'contour', chosen: true, snapshot: {} }, 'contour'],
    ['an unknown look', { look: 'retro', snapshot: {} }, 'classic'],
    ['not an object', 'harbor', 'classic'],
  ])('%s reads as %s', (_what, stored, look) => {
    const state = readLookState(stored, CATALOGUE);
    expect(state.look).toBe(look);
    if (look === 'classic') expect(state.snapshot).toBeNull();
  });

  it('takes chosen only when exactly true', () => {
    expect(readLookState({ look: 'contour', chosen: 'yes', snapshot: {} }, CATALOGUE).chosen).toBe(false);
  });
});

describe('small rules', () => {
  it('cycles the mode light, dark, system', () => {
    expect([nextMode('light'), nextMode('dark'), nextMode('system')]).toEqual(['dark', 'system', 'light']);
    expect([resolvedScheme('system', true), resolvedScheme('light', true), resolvedScheme('dark', false)]).toEqual([
      'dark',
      'light',
      'dark',
    ]);
  });

  it('fills the layout defaults by platform', () => {
    expect(resolvedLayout(DEFAULT, 'windows')).toEqual({
      windowBackground: 'mica',
      windowLayout: 'classic',
      readingPane: 'right',
      sidebarStyle: 'rail',
    });
    expect(resolvedLayout({ ...DEFAULT, readingPane: 'below' }, 'linux')).toMatchObject({
      windowBackground: 'solid',
      readingPane: 'below',
    });
  });

  it.each([
    ['comfortable', 13, { base: 64, withChips: 84, gap: 4 }],
    ['compact', 13, { base: 60, withChips: 80, gap: 3 }],
    ['spacious', 13, { base: 68, withChips: 88, gap: 5 }],
    ['comfortable', 17, { base: 78, withChips: 104, gap: 4 }],
    ['compact', 11, { base: 53, withChips: 70, gap: 3 }],
  ] as const)('row metrics for %s at %d points', (density, points, metrics) => {
    expect(rowMetrics({ base: 64, withChips: 84, gap: 4 }, density, points)).toEqual(metrics);
  });
});

describe('choosing a theme', () => {
  it.each([
    ['a dark-only theme while light shows', DEFAULT, 'graphite', 'light', { darkTheme: 'graphite', mode: 'dark' }],
    ['a light-only theme while dark shows', { ...DEFAULT, darkTheme: 'midnight' }, 'sand', 'dark', { lightTheme: 'sand', mode: 'light' }],
    ['an adaptive theme', DEFAULT, 'moss', 'light', { lightTheme: 'moss', darkTheme: 'moss', fonts: { interface: 'avenirNext', reading: 'charter', compose: 'system' } }],
    ['an unknown theme', DEFAULT, 'nope', 'light', {}],
  ] as const)('%s', (_what, start, theme, scheme, change) => {
    expect(chooseTheme(start, theme, scheme, CATALOGUE)).toEqual({ ...start, ...change });
  });

  it('keeps fonts the user changed', () => {
    const own = { ...DEFAULT, fonts: { interface: 'inter', reading: 'system', compose: 'system' } };
    expect(chooseTheme(own, 'moss', 'light', CATALOGUE).fonts).toEqual(own.fonts);
  });
});

describe('looks', () => {
  it('goes from Classic to Harbor and back, restoring the Classic snapshot and conversation style', () => {
    const classic = { ...DEFAULT, accent: 'amber', textSize: 15, density: 'compact' as const };
    const { storage, saved } = memoryStorage(classic);
    const conversation = memoryConversation('stacked');
    const switcher = new LookSwitcher(storage, CATALOGUE, conversation);
    switcher.choose('harbor');
    expect(switcher.look).toBe('harbor');
    expect(conversation.style).toBe('chat');
    expect(switcher.summary).toBe('sidePanel');
    expect(switcher.snapshot).toMatchObject({
      lightTheme: 'harbor',
      darkTheme: 'harbor',
      accent: null,
      density: 'comfortable',
      textSize: 15,
      windowLayout: 'floating',
      sidebarStyle: 'full',
    });
    switcher.replace({ ...switcher.snapshot, corners: 'pill' });
    expect(saved.classic).toEqual(classic);
    expect((saved.look as LookState).snapshot?.corners).toBe('pill');

    const reopened = new LookSwitcher(storage, CATALOGUE, conversation);
    expect(reopened.snapshot.corners).toBe('pill');
    reopened.choose('classic');
    expect(reopened.snapshot).toEqual(classic);
    expect(conversation.style).toBe('stacked');
    expect(saved.look).toEqual({ look: 'classic', chosen: true, snapshot: null, classicConversation: null, summary: null });
  });

  it('remembers the Classic conversation style across two looks', () => {
    const { storage } = memoryStorage();
    const conversation = memoryConversation('chat');
    const switcher = new LookSwitcher(storage, CATALOGUE, conversation);
    switcher.choose('contour');
    expect(conversation.style).toBe('stacked');
    expect(switcher.summary).toBe('above');
    switcher.choose('harbor');
    switcher.choose('classic');
    expect(conversation.style).toBe('chat');
  });

  it('marks the current look chosen without changing anything else', () => {
    const { storage, saved } = memoryStorage();
    const switcher = new LookSwitcher(storage, CATALOGUE, memoryConversation());
    switcher.choose('harbor', false);
    const snapshot = switcher.snapshot;
    switcher.choose('harbor', true);
    expect((saved.look as LookState).chosen).toBe(true);
    expect(switcher.snapshot).toBe(snapshot);
    switcher.choose('harbor', true);
    expect(saved.lookSaves).toBe(2);
  });

  it('offers restore only when there is something to restore', () => {
    const { storage, saved } = memoryStorage();
    const conversation = memoryConversation();
    const switcher = new LookSwitcher(storage, CATALOGUE, conversation);
    expect(switcher.canRestore()).toBe(false);
    conversation.set('chat');
    expect(switcher.canRestore()).toBe(true);
    conversation.set('stacked');
    switcher.replace({ ...switcher.snapshot, textSize: 14 });
    expect(switcher.canRestore()).toBe(true);
    switcher.choose('contour');
    switcher.restore();
    expect(switcher.look).toBe('classic');
    expect(switcher.isDefault()).toBe(true);
    expect(saved.classic).toEqual(DEFAULT);
    expect(switcher.canRestore()).toBe(false);
  });

  it('does not save a snapshot that did not change', () => {
    const { storage, saved } = memoryStorage();
    const switcher = new LookSwitcher(storage, CATALOGUE, memoryConversation());
    switcher.replace({ ...DEFAULT });
    expect(saved.classic).toBeNull();
  });
});

describe('starting the appearance store', () => {
  beforeEach(() => localStorage.clear());

  it('shows Harbor, not chosen, on a first start', () => {
    const store = createAppearanceStore({ touchOnly: false });
    expect(store.view()).toMatchObject({ look: 'harbor', chosen: false, conversation: 'chat', summary: 'sidePanel' });
    expect(JSON.parse(localStorage.getItem('wrenhollow.appearance.look.v1')!)).toMatchObject({ look: 'harbor' });
  });

  it('stores Harbor with spacious density on a touch-only device', () => {
    createAppearanceStore({ touchOnly: true });
    const stored = JSON.parse(localStorage.getItem('wrenhollow.appearance.look.v1')!);
    expect(stored).toMatchObject({ look: 'harbor', chosen: false, snapshot: { density: 'spacious' } });
  });

  it('reads back what it saved, and tells subscribers', () => {
    const first = createAppearanceStore({ touchOnly: false });
    first.chooseLook('classic');
    const seen: number[] = [];
    first.subscribe(() => seen.push(first.view().snapshot.textSize));
    first.patch((now) => ({ textSize: now.textSize + 2 }));
    first.cycleMode();
    expect(seen).toEqual([15, 15]);
    const again = createAppearanceStore({ touchOnly: false });
    expect(again.view()).toMatchObject({ look: 'classic', chosen: true, snapshot: { textSize: 15, mode: 'light' } });
  });

  it.each([
    [
      'a Classic appearance',
      { appearance: { mode: 'dark', lightTheme: 'sand', darkTheme: 'midnight', accent: 'teal', look: 'classic' }, textSize: 16, windowBackground: 'solid' },
      { look: 'classic', chosen: true },
      { mode: 'dark', lightTheme: 'sand', darkTheme: 'midnight', accent: 'teal', textSize: 16, windowBackground: 'solid', fonts: { interface: 'sfMono', reading: 'system', compose: 'system' } },
    ],
    [
      'a Contour appearance',
      { appearance: { mode: 'light', lightTheme: 'sage', darkTheme: 'moss', accent: 'pink', look: 'contour', textSize: 12 } },
      { look: 'contour', chosen: true, summary: 'above' },
      { mode: 'light', lightTheme: 'sage', darkTheme: 'moss', accent: 'pink', textSize: 12, windowLayout: 'classic', sidebarStyle: 'full' },
    ],
    [
      'an appearance without a look',
      { appearance: { mode: 'system', accent: 'nope' } },
      { look: 'harbor', chosen: false, summary: 'sidePanel' },
      { lightTheme: 'paper', darkTheme: 'graphite', accent: null, windowLayout: 'floating' },
    ],
  ])('moves %s out of the layout preferences', (_what, prefs, view, snapshot) => {
    localStorage.setItem('wrenhollow.prefs.v1', JSON.stringify(prefs));
    const store = createAppearanceStore({ touchOnly: true });
    expect(store.view()).toMatchObject({ ...view, snapshot });
    // The older record stays where it was: these stores never remove a key.
    expect(JSON.parse(localStorage.getItem('wrenhollow.prefs.v1')!)).toEqual(prefs);
  });

  it('reads the conversation style once and keeps it for the session', () => {
    const store = createAppearanceStore({ touchOnly: false });
    localStorage.setItem('wrenhollow.conversation.v1', '"nonsense"');
    expect(store.view().conversation).toBe('chat');
  });
});

// The interface-wide appearance store: one look switcher over local storage, a view that
// components subscribe to, and the actions the settings pages and shortcuts use.
import { useSyncExternalStore } from 'react';
import { APPEARANCE_KEY, CONVERSATION_KEY, LOOK_KEY, PREFS_KEY, readStored, writeStored } from '../storage';
import {
  type ConversationStore,
  type ConversationStyle,
  type LookName,
  type LookStorage,
  type Snapshot,
  type Summary,
  LOOKS,
  LOOK_PRESETS,
  LookSwitcher,
  applyPreset,
  chooseTheme,
  defaultLookState,
  isObject,
  nextMode,
  readSnapshot,
} from './model';
import { type Catalogue, type Scheme, CATALOGUE, findTheme } from './themes';

export interface AppearanceView {
  look: LookName;
  snapshot: Snapshot;
  summary: Summary;
  conversation: ConversationStyle;
  chosen: boolean;
  canRestore: boolean;
}

export function localLookStorage(): LookStorage {
  return {
    loadClassic: () => readStored(APPEARANCE_KEY),
    saveClassic: (snapshot) => writeStored(APPEARANCE_KEY, snapshot),
    loadLook: () => readStored(LOOK_KEY),
    saveLook: (state) => writeStored(LOOK_KEY, state),
    lookSaved: () => readStored(LOOK_KEY) !== null,
  };
}

/** The conversation style, kept in memory too so that refused storage still works for the session. */
export function localConversationStore(): ConversationStore {
  let style: ConversationStyle = readStored(CONVERSATION_KEY) === 'chat' ? 'chat' : 'stacked';
  return {
    get: () => style,
    set: (next) => {
      style = next;
      writeStored(CONVERSATION_KEY, next);
    },
  };
}

/** Moves an appearance kept by older versions inside the layout preferences into its own keys. */
function moveOlderAppearance(storage: LookStorage, catalogue: Catalogue): boolean {
  const record = readStored(PREFS_KEY);
  if (!isObject(record) || !isObject(record.appearance)) return false;
  const old = record.appearance;
  const snapshot =
    readSnapshot(
      {
        mode: old.mode,
        lightTheme: old.lightTheme,
        darkTheme: old.darkTheme,
        accent: old.accent,
        textSize: old.textSize ?? record.textSize,
      },
      catalogue,
    )!;
  if ((old.windowBackground ?? record.windowBackground) === 'solid') snapshot.windowBackground = 'solid';
  const named = old.look ?? record.look;
  const look: LookName = named === 'classic' || named === 'contour' ? named : 'harbor';
  if (look === 'classic') {
    const light = findTheme(catalogue, snapshot.lightTheme);
    storage.saveClassic({ ...snapshot, fonts: light ? { ...light.typography } : snapshot.fonts });
    storage.saveLook({ ...defaultLookState(), chosen: true });
    return true;
  }
  const preset = applyPreset(snapshot, look, catalogue);
  storage.saveLook({
    look,
    chosen: typeof named === 'string' && (LOOKS as readonly string[]).includes(named) && named !== 'harbor',
    snapshot: {
      ...preset,
      lightTheme: snapshot.lightTheme,
      darkTheme: snapshot.darkTheme,
      accent: snapshot.accent,
      windowBackground: snapshot.windowBackground,
    },
    summary: LOOK_PRESETS[look].summary,
    classicConversation: null,
  });
  return true;
}

function coarsePointerOnly(): boolean {
  try {
    return matchMedia('(pointer: coarse)').matches && !matchMedia('(any-pointer: fine)').matches;
  } catch {
    return false;
  }
}

export interface AppearanceStore {
  view(): AppearanceView;
  subscribe(listener: () => void): () => void;
  patch(change: Partial<Snapshot> | ((snapshot: Snapshot) => Partial<Snapshot>)): void;
  chooseTheme(themeId: string, scheme: Scheme): void;
  cycleMode(): void;
  chooseLook(look: LookName, chosen?: boolean): void;
  setSummary(summary: Summary): void;
  restore(): void;
}

export function createAppearanceStore(
  options: {
    storage?: LookStorage;
    conversation?: ConversationStore;
    catalogue?: Catalogue;
    touchOnly?: boolean;
  } = {},
): AppearanceStore {
  const storage = options.storage ?? localLookStorage();
  const conversation = options.conversation ?? localConversationStore();
  const catalogue = options.catalogue ?? CATALOGUE;
  let firstStart = false;
  if (!storage.lookSaved() && storage.loadClassic() === null) {
    firstStart = !moveOlderAppearance(storage, catalogue);
  }
  const switcher = new LookSwitcher(storage, catalogue, conversation);
  if (firstStart) {
    switcher.choose('harbor', false);
    if (options.touchOnly ?? coarsePointerOnly()) switcher.replace({ ...switcher.snapshot, density: 'spacious' });
  }

  const listeners = new Set<() => void>();
  const build = (): AppearanceView => ({
    look: switcher.look,
    snapshot: switcher.snapshot,
    summary: switcher.summary,
    conversation: conversation.get(),
    chosen: switcher.lookState.chosen,
    canRestore: switcher.canRestore(),
  });
  let view = build();
  const changed = () => {
    view = build();
    for (const listener of [...listeners]) listener();
  };

  return {
    view: () => view,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    patch(change) {
      const partial = typeof change === 'function' ? change(switcher.snapshot) : change;
      switcher.replace({ ...switcher.snapshot, ...partial });
      changed();
    },
    chooseTheme(themeId, scheme) {
      switcher.replace(chooseTheme(switcher.snapshot, themeId, scheme, catalogue));
      changed();
    },
    cycleMode() {
      switcher.replace({ ...switcher.snapshot, mode: nextMode(switcher.snapshot.mode) });
      changed();
    },
    chooseLook(look, chosen = true) {
      switcher.choose(look, chosen);
      changed();
    },
    setSummary(summary) {
      switcher.setSummary(summary);
      changed();
    },
    restore() {
      switcher.restore();
      changed();
    },
  };
}

export function useAppearance(store: AppearanceStore): AppearanceView {
  return useSyncExternalStore(store.subscribe, store.view);
}

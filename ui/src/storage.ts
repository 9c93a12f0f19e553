// The interface's own preferences, kept in the web view's local storage as JSON. Storage
// that is missing, full or throwing never stops the interface: it runs on defaults and
// forgets changes at the next start.
import { useSyncExternalStore } from 'react';
import { LANGUAGES } from './i18n/language';

export const PREFS_KEY = 'wrenhollow.prefs.v1';
export const APPEARANCE_KEY = 'wrenhollow.appearance.v1';
export const LOOK_KEY = 'wrenhollow.appearance.look.v1';
export const CONVERSATION_KEY = 'wrenhollow.conversation.v1';
export const COMPOSE_TABS_KEY = 'wrenhollow.composeTabs.v1';

function storage(): Storage | null {
  try {
    const store = globalThis.localStorage;
    if (!store) return null;
    store.getItem(PREFS_KEY);
    return store;
  } catch {
    return null;
  }
}

export function readStored(key: string): unknown {
  try {
    const text = storage()?.getItem(key);
    if (!text) return null;
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: unknown): void {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // Full or refused storage: the value lives in memory until the page closes.
  }
}

export type Look = 'classic' | 'harbor' | 'contour';
export type Pane = 'sidebar' | 'list';

export interface Preferences {
  afterTriage: 'below' | 'above' | 'nothing';
  sidebarWidth: number;
  listWidth: number;
  paneWidths: Record<string, { sidebar?: number; list?: number }>;
  listHeight: number;
  contextOpen: boolean;
  sidebarHidden: boolean;
  language: string;
  categoryOrder: string[];
  swipes: unknown;
  // Fields written by other versions are kept and written back untouched.
  [extra: string]: unknown;
}

export const DEFAULT_PREFERENCES: Preferences = {
  afterTriage: 'below',
  sidebarWidth: 196,
  listWidth: 316,
  paneWidths: {},
  listHeight: 400,
  contextOpen: true,
  sidebarHidden: false,
  language: 'system',
  categoryOrder: [],
  swipes: null,
};

interface Bounds {
  min: number;
  max: number;
  initial: number;
}

export const PANE_SIZES: Record<Look, { sidebar: Bounds; list: Bounds; context: number }> = {
  classic: { sidebar: { min: 236, max: 360, initial: 236 }, list: { min: 340, max: 560, initial: 363 }, context: 273 },
  harbor: { sidebar: { min: 180, max: 320, initial: 196 }, list: { min: 280, max: 520, initial: 316 }, context: 232 },
  contour: { sidebar: { min: 180, max: 320, initial: 231 }, list: { min: 280, max: 520, initial: 356 }, context: 279 },
};

export const LIST_HEIGHT_BOUNDS = { min: 240, max: 640 };

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

const isFiniteNumber = (value: unknown) => typeof value === 'number' && Number.isFinite(value);
const isBoolean = (value: unknown) => typeof value === 'boolean';

// What each known field must hold; a stored value of another kind (a hand edit, another
// version's idea of the field) gives way to the default, so no view meets it.
const PREFERENCE_KINDS: Partial<Record<keyof typeof DEFAULT_PREFERENCES, (value: unknown) => boolean>> = {
  afterTriage: (value) => value === 'below' || value === 'above' || value === 'nothing',
  sidebarWidth: isFiniteNumber,
  listWidth: isFiniteNumber,
  paneWidths: (value) => typeof value === 'object' && value !== null,
  listHeight: isFiniteNumber,
  contextOpen: isBoolean,
  sidebarHidden: isBoolean,
  // "system" or a language the interface has: another name would run in English while the
  // Language select, finding no such entry, showed System.
  language: (value) => value === 'system' || LANGUAGES.some((language) => language.code === value),
  categoryOrder: (value) => Array.isArray(value) && value.every((id) => typeof id === 'string'),
};

function loadPreferences(): Preferences {
  const stored = readStored(PREFS_KEY);
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return { ...DEFAULT_PREFERENCES };
  const record: Record<string, unknown> = { ...DEFAULT_PREFERENCES, ...(stored as Record<string, unknown>) };
  for (const [key, fits] of Object.entries(PREFERENCE_KINDS)) {
    if (fits && !fits(record[key])) record[key] = DEFAULT_PREFERENCES[key as keyof typeof DEFAULT_PREFERENCES];
  }
  record.paneWidths = { ...(record.paneWidths as object) };
  return record as Preferences;
}

let current: Preferences = loadPreferences();
const subscribers = new Set<() => void>();

export function preferences(): Preferences {
  return current;
}

export function updatePreferences(
  change: Partial<Preferences> | ((now: Preferences) => Partial<Preferences>),
): void {
  const partial = typeof change === 'function' ? change(current) : change;
  current = { ...current, ...partial };
  writeStored(PREFS_KEY, current);
  for (const subscriber of [...subscribers]) subscriber();
}

function subscribe(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

export function usePreferences(): Preferences {
  return useSyncExternalStore(subscribe, preferences);
}

function finite(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

export function widthsForLook(prefs: Preferences, look: Look): { sidebar: number; list: number } {
  const sizes = PANE_SIZES[look] ?? PANE_SIZES.classic;
  const stored =
    look === 'harbor'
      ? { sidebar: prefs.sidebarWidth, list: prefs.listWidth }
      : (prefs.paneWidths[look] ?? {});
  const sidebar = finite(stored.sidebar) ?? sizes.sidebar.initial;
  const list = finite(stored.list) ?? sizes.list.initial;
  return {
    sidebar: clamp(sidebar, sizes.sidebar.min, sizes.sidebar.max),
    list: clamp(list, sizes.list.min, sizes.list.max),
  };
}

export function setPaneWidth(look: Look, pane: Pane, width: number): void {
  if (look === 'harbor') {
    updatePreferences(pane === 'sidebar' ? { sidebarWidth: width } : { listWidth: width });
    return;
  }
  updatePreferences((prefs) => ({
    paneWidths: { ...prefs.paneWidths, [look]: { ...widthsForLook(prefs, look), [pane]: width } },
  }));
}

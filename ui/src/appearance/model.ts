// The appearance snapshot and the looks. A look other than Classic is a preset with its own
// copy of the snapshot; the user's Classic settings are kept apart so that going back to
// Classic gives them back.
import { type Catalogue, type Scheme, type Typography, defaultTheme, findTheme, hasAccent } from './themes';

export type Mode = 'system' | 'light' | 'dark';
export type Density = 'compact' | 'comfortable' | 'spacious';
export type Corners = 'sharp' | 'rounded' | 'pill';
export type WindowBackground = 'solid' | 'mica';
export type WindowLayout = 'classic' | 'floating';
export type ReadingPane = 'right' | 'below';
export type SidebarStyle = 'full' | 'rail' | 'icons';
export type LookName = 'classic' | 'contour' | 'harbor';
export type ConversationStyle = 'stacked' | 'chat';
export type Summary = 'above' | 'sidePanel';

export interface Snapshot {
  mode: Mode;
  lightTheme: string;
  darkTheme: string;
  accent: string | null;
  fonts: Typography;
  textSize: number;
  density: Density;
  corners: Corners;
  windowBackground: WindowBackground | null;
  windowLayout: WindowLayout | null;
  readingPane: ReadingPane | null;
  sidebarStyle: SidebarStyle | null;
}

export interface LookState {
  look: LookName;
  chosen: boolean;
  snapshot: Snapshot | null;
  classicConversation: ConversationStyle | null;
  summary: Summary | null;
}

const MODES: readonly Mode[] = ['system', 'light', 'dark'];
const DENSITIES: readonly Density[] = ['compact', 'comfortable', 'spacious'];
const CORNERS: readonly Corners[] = ['sharp', 'rounded', 'pill'];
const BACKGROUNDS: readonly WindowBackground[] = ['solid', 'mica'];
const LAYOUTS: readonly WindowLayout[] = ['classic', 'floating'];
const PANES: readonly ReadingPane[] = ['right', 'below'];
const SIDEBARS: readonly SidebarStyle[] = ['full', 'rail', 'icons'];
export const LOOKS: readonly LookName[] = ['classic', 'contour', 'harbor'];
const CONVERSATIONS: readonly ConversationStyle[] = ['stacked', 'chat'];
const SUMMARIES: readonly Summary[] = ['above', 'sidePanel'];

export const DENSITY_FACTOR: Record<Density, number> = { compact: 0.8, comfortable: 1, spacious: 1.2 };
export const CORNER_FACTOR: Record<Corners, number> = { sharp: 0.35, rounded: 1, pill: 1.6 };

export function controlDensity(density: Density): number {
  return Math.min(1.1, Math.max(0.9, DENSITY_FACTOR[density]));
}

interface Preset {
  theme: string;
  windowLayout: WindowLayout;
  sidebarStyle: SidebarStyle;
  summary: Summary;
  conversation: ConversationStyle;
}

export const LOOK_PRESETS: Record<Exclude<LookName, 'classic'>, Preset> = {
  contour: { theme: 'contour', windowLayout: 'classic', sidebarStyle: 'full', summary: 'above', conversation: 'stacked' },
  harbor: { theme: 'harbor', windowLayout: 'floating', sidebarStyle: 'full', summary: 'sidePanel', conversation: 'chat' },
};

function oneOf<T extends string>(value: unknown, list: readonly T[]): T | null {
  return typeof value === 'string' && (list as readonly string[]).includes(value) ? (value as T) : null;
}

export function defaultSnapshot(catalogue: Catalogue): Snapshot {
  const light = defaultTheme(catalogue, 'light');
  return {
    mode: 'system',
    lightTheme: light.id,
    darkTheme: defaultTheme(catalogue, 'dark').id,
    accent: null,
    fonts: { ...light.typography },
    textSize: 13,
    density: 'comfortable',
    corners: 'rounded',
    windowBackground: null,
    windowLayout: null,
    readingPane: null,
    sidebarStyle: null,
  };
}

export function resolvedLayout(snapshot: Snapshot, platform: string) {
  return {
    windowBackground: snapshot.windowBackground ?? (platform === 'windows' ? 'mica' : 'solid'),
    windowLayout: snapshot.windowLayout ?? 'classic',
    readingPane: snapshot.readingPane ?? 'right',
    sidebarStyle: snapshot.sidebarStyle ?? 'rail',
  } as const;
}

function readTextSize(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(17, Math.max(11, Math.round(value))) : null;
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function readSnapshot(value: unknown, catalogue: Catalogue): Snapshot | null {
  if (!isObject(value)) return null;
  const base = defaultSnapshot(catalogue);
  const themeId = (id: unknown, fallback: string) =>
    typeof id === 'string' && findTheme(catalogue, id) ? id : fallback;
  const fonts = isObject(value.fonts) ? value.fonts : {};
  const font = (id: unknown, fallback: string) => (typeof id === 'string' && id.length > 0 ? id : fallback);
  return {
    mode: oneOf(value.mode, MODES) ?? base.mode,
    lightTheme: themeId(value.lightTheme, base.lightTheme),
    darkTheme: themeId(value.darkTheme, base.darkTheme),
    accent: typeof value.accent === 'string' && hasAccent(catalogue, value.accent) ? value.accent : null,
    fonts: {
      interface: font(fonts.interface, base.fonts.interface),
      reading: font(fonts.reading, base.fonts.reading),
      compose: font(fonts.compose, base.fonts.compose),
    },
    textSize: readTextSize(value.textSize) ?? base.textSize,
    density: oneOf(value.density, DENSITIES) ?? base.density,
    corners: oneOf(value.corners, CORNERS) ?? base.corners,
    windowBackground: oneOf(value.windowBackground, BACKGROUNDS),
    windowLayout: oneOf(value.windowLayout, LAYOUTS),
    readingPane: oneOf(value.readingPane, PANES),
    sidebarStyle: oneOf(value.sidebarStyle, SIDEBARS),
  };
}

export function defaultLookState(): LookState {
  return { look: 'classic', chosen: false, snapshot: null, classicConversation: null, summary: null };
}

export function readLookState(value: unknown, catalogue: Catalogue): LookState {
  if (!isObject(value)) return defaultLookState();
  const state: LookState = {
    look: oneOf(value.look, LOOKS) ?? 'classic',
    chosen: value.chosen === true,
    snapshot: readSnapshot(value.snapshot, catalogue),
    classicConversation: oneOf(value.classicConversation, CONVERSATIONS),
    summary: oneOf(value.summary, SUMMARIES),
  };
  if (state.look === 'classic' || state.snapshot === null) return { ...state, look: 'classic', snapshot: null };
  return state;
}

export function sameSnapshot(a: Snapshot, b: Snapshot): boolean {
  return (
    a.mode === b.mode &&
    a.lightTheme === b.lightTheme &&
    a.darkTheme === b.darkTheme &&
    a.accent === b.accent &&
    a.fonts.interface === b.fonts.interface &&
    a.fonts.reading === b.fonts.reading &&
    a.fonts.compose === b.fonts.compose &&
    a.textSize === b.textSize &&
    a.density === b.density &&
    a.corners === b.corners &&
    a.windowBackground === b.windowBackground &&
    a.windowLayout === b.windowLayout &&
    a.readingPane === b.readingPane &&
    a.sidebarStyle === b.sidebarStyle
  );
}

function sameFonts(a: Typography, b: Typography): boolean {
  return a.interface === b.interface && a.reading === b.reading && a.compose === b.compose;
}

export function chooseTheme(snapshot: Snapshot, themeId: string, scheme: Scheme, catalogue: Catalogue): Snapshot {
  const theme = findTheme(catalogue, themeId);
  if (!theme) return snapshot;
  const showing =
    findTheme(catalogue, scheme === 'dark' ? snapshot.darkTheme : snapshot.lightTheme) ?? defaultTheme(catalogue, scheme);
  const next: Snapshot = { ...snapshot };
  if (theme.tag === 'light') {
    next.lightTheme = theme.id;
    if (scheme === 'dark') next.mode = 'light';
  } else if (theme.tag === 'dark') {
    next.darkTheme = theme.id;
    if (scheme === 'light') next.mode = 'dark';
  } else {
    next.lightTheme = theme.id;
    next.darkTheme = theme.id;
  }
  // Fonts follow the theme only while the user has not picked fonts of their own.
  if (sameFonts(snapshot.fonts, showing.typography)) next.fonts = { ...theme.typography };
  return next;
}

export function nextMode(mode: Mode): Mode {
  return mode === 'light' ? 'dark' : mode === 'dark' ? 'system' : 'light';
}

export function resolvedScheme(mode: Mode, systemIsDark: boolean): Scheme {
  if (mode === 'system') return systemIsDark ? 'dark' : 'light';
  return mode;
}

export interface RowMetrics {
  base: number;
  withChips: number;
  gap: number;
}

export function rowMetrics(metrics: RowMetrics, density: Density, points: number): RowMetrics {
  const r = 9;
  const i = DENSITY_FACTOR[density];
  const a = points / 13;
  if (i === 1 && a === 1) return metrics;
  const height = (h: number) => Math.round(2 * r * i + (h - 2 * r) * a);
  return { base: height(metrics.base), withChips: height(metrics.withChips), gap: Math.round(metrics.gap * i) };
}

export function applyPreset(snapshot: Snapshot, look: Exclude<LookName, 'classic'>, catalogue: Catalogue): Snapshot {
  const preset = LOOK_PRESETS[look];
  const theme = findTheme(catalogue, preset.theme);
  return {
    ...snapshot,
    lightTheme: preset.theme,
    darkTheme: preset.theme,
    fonts: theme ? { ...theme.typography } : { ...snapshot.fonts },
    accent: null,
    density: 'comfortable',
    corners: 'rounded',
    windowBackground: null,
    windowLayout: preset.windowLayout,
    sidebarStyle: preset.sidebarStyle,
  };
}

export interface LookStorage {
  loadClassic(): unknown;
  saveClassic(snapshot: Snapshot): void;
  loadLook(): unknown;
  saveLook(state: LookState): void;
  lookSaved(): boolean;
}

export interface ConversationStore {
  get(): ConversationStyle;
  set(style: ConversationStyle): void;
}

/** Moves between the looks and keeps each look's snapshot where it belongs. */
export class LookSwitcher {
  private state: LookState;
  private current: Snapshot;

  constructor(
    private readonly storage: LookStorage,
    private readonly catalogue: Catalogue,
    private readonly conversation: ConversationStore,
  ) {
    this.state = readLookState(storage.loadLook(), catalogue);
    this.current =
      this.state.snapshot ?? readSnapshot(storage.loadClassic(), catalogue) ?? defaultSnapshot(catalogue);
  }

  get look(): LookName {
    return this.state.look;
  }

  get lookState(): LookState {
    return this.state;
  }

  get snapshot(): Snapshot {
    return this.current;
  }

  get summary(): Summary {
    if (this.state.summary) return this.state.summary;
    return this.state.look === 'classic' ? 'sidePanel' : LOOK_PRESETS[this.state.look].summary;
  }

  setSummary(summary: Summary): void {
    this.state = { ...this.state, summary };
    this.storage.saveLook(this.state);
  }

  replace(snapshot: Snapshot): void {
    if (sameSnapshot(snapshot, this.current)) return;
    this.current = snapshot;
    if (this.state.look === 'classic') this.storage.saveClassic(snapshot);
    else {
      this.state = { ...this.state, snapshot };
      this.storage.saveLook(this.state);
    }
  }

  choose(look: LookName, chosen = true): void {
    if (look === this.state.look) {
      if (chosen && !this.state.chosen) {
        this.state = { ...this.state, chosen: true };
        this.storage.saveLook(this.state);
      }
      return;
    }
    if (look === 'classic') {
      this.backToClassic(chosen);
      return;
    }
    const snapshot = applyPreset(this.current, look, this.catalogue);
    const classicConversation =
      this.state.look === 'classic' ? this.conversation.get() : this.state.classicConversation;
    this.state = { look, chosen, snapshot, summary: LOOK_PRESETS[look].summary, classicConversation };
    this.storage.saveLook(this.state);
    this.conversation.set(LOOK_PRESETS[look].conversation);
    this.current = snapshot;
  }

  backToClassic(chosen: boolean): void {
    const remembered = this.state.classicConversation;
    this.state = { ...defaultLookState(), chosen };
    this.storage.saveLook(this.state);
    this.conversation.set(remembered ?? 'stacked');
    this.current = readSnapshot(this.storage.loadClassic(), this.catalogue) ?? defaultSnapshot(this.catalogue);
  }

  restore(): void {
    this.state = { ...defaultLookState(), chosen: true };
    this.storage.saveLook(this.state);
    this.conversation.set('stacked');
    this.current = defaultSnapshot(this.catalogue);
    this.storage.saveClassic(this.current);
  }

  isDefault(): boolean {
    return sameSnapshot(this.current, defaultSnapshot(this.catalogue));
  }

  canRestore(): boolean {
    return this.state.look !== 'classic' || !this.isDefault() || this.conversation.get() !== 'stacked';
  }
}

export function themeForScheme(snapshot: Snapshot, scheme: Scheme): string {
  return scheme === 'dark' ? snapshot.darkTheme : snapshot.lightTheme;
}


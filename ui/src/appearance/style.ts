// Turns an appearance snapshot, the look and the desktop's own accent and text scaling into
// the CSS custom properties the whole style sheet draws from.
import {
  type Colour,
  BLACK,
  accentInk,
  accountColor,
  composite,
  parseColour,
  textOnAccent,
  withAlpha,
  writeColour,
} from './colour';
import { GENERIC_STACKS, lookupFont, withoutMissingFamilies } from './fonts';
import {
  type LookName,
  type Snapshot,
  CORNER_FACTOR,
  DENSITY_FACTOR,
  controlDensity,
  resolvedLayout,
  resolvedScheme,
} from './model';
import {
  type Catalogue,
  type ColourKey,
  type Scheme,
  type Theme,
  CATALOGUE,
  SHADOW_KEYS,
  SYSTEM_COLOURS,
  displayTheme,
} from './themes';

export interface DesktopAppearance {
  textScale: number;
  accent: string | null;
}

export function resolveColour(value: string, scheme: Scheme): string {
  if (!value.startsWith('system:')) return value;
  return SYSTEM_COLOURS[value.slice('system:'.length)]?.[scheme] ?? '#808080';
}

export function themeColours(
  theme: Theme,
  scheme: Scheme,
  accentId: string | null,
  desktopAccent: string | null,
  catalogue: Catalogue = CATALOGUE,
): Record<string, string> {
  const appearance = (scheme === 'dark' ? theme.dark : theme.light) ?? theme.light ?? theme.dark!;
  const colours: Record<string, string> = {};
  for (const [key, value] of Object.entries(appearance.colors)) colours[key] = resolveColour(value, scheme);
  const chosen = accentId ? catalogue.accents.find((accent) => accent.id === accentId) : undefined;
  const accent = chosen ? chosen[scheme] : theme.id === 'native' && desktopAccent ? desktopAccent : null;
  if (accent) {
    const ownAccent = resolveColour(appearance.colors.accent, scheme);
    const ownFill = resolveColour(appearance.colors['fill.primary'], scheme);
    colours.accent = accent;
    if (ownFill === ownAccent) colours['fill.primary'] = accent;
  }
  return colours;
}

/** An account's colour: the accent the user chose for it, else one derived from its address. */
export function accountColour(
  account: { color?: string | null; address: string },
  dark: boolean,
  catalogue: Catalogue = CATALOGUE,
): string {
  const chosen = catalogue.accents.find((accent) => accent.id === account.color);
  if (chosen) return dark ? chosen.dark : chosen.light;
  return accountColor(account.address, dark);
}

const LOOK_METRICS: Record<LookName, { size: number; lineHeight: number; padY: number; padX: number }> = {
  classic: { size: 14.5, lineHeight: 1.6, padY: 16, padX: 18 },
  harbor: { size: 14, lineHeight: 1.55, padY: 13, padX: 15 },
  contour: { size: 15, lineHeight: 1.6, padY: 13, padX: 15 },
};

const round = (value: number, decimals: number) => String(Number(value.toFixed(decimals)));
const css = (colour: Colour) => writeColour(colour);

function shadowValue(layers: readonly (readonly number[])[], dark: boolean, shadowColour: Colour): string {
  if (layers.length === 0) return 'none';
  return layers
    .map(([x, y, blur, alpha]) => {
      const colour = dark
        ? withAlpha(BLACK, Math.min(0.5, Math.max(0.3, 3 * alpha)))
        : withAlpha(shadowColour, alpha);
      return `${x}px ${y}px ${blur}px ${css(colour)}`;
    })
    .join(', ');
}

function fontPlatform(platform: string): 'linux' | 'windows' | 'android' | 'macos' {
  return platform === 'linux' || platform === 'android' || platform === 'macos' ? platform : 'windows';
}

export interface StyleResult {
  scheme: Scheme;
  properties: Record<string, string>;
  attributes: Record<string, string>;
}

export function styleVariables(
  snapshot: Snapshot,
  look: LookName,
  systemIsDark: boolean,
  platform: string,
  desktop: DesktopAppearance,
  catalogue: Catalogue = CATALOGUE,
  installedFamilies: ReadonlySet<string> | null = null,
): StyleResult {
  const scheme = resolvedScheme(snapshot.mode, systemIsDark);
  const dark = scheme === 'dark';
  const theme = displayTheme(catalogue, dark ? snapshot.darkTheme : snapshot.lightTheme);
  const colours = themeColours(theme, scheme, snapshot.accent, desktop.accent, catalogue);
  const properties: Record<string, string> = {};
  for (const [key, value] of Object.entries(colours)) {
    properties[`--${key.replace(/\./g, '-')}`] = css(parseColour(value));
  }

  const get = (key: ColourKey, fallback: string) => parseColour(colours[key] ?? fallback);
  const accent = get('accent', '#2F5FD6');
  const card = get('surface.card', dark ? '#1B1C1F' : '#FFFFFF');
  const fill = colours['fill.primary'] ? parseColour(colours['fill.primary']) : accent;
  properties['--accent-wash'] = css(withAlpha(accent, dark ? 0.16 : 0.11));
  properties['--accent-soft'] = css(withAlpha(accent, dark ? 0.11 : 0.07));
  properties['--accent-ink'] = css(accentInk(accent, card, dark));
  properties['--accent-focus'] = css(withAlpha(accent, 0.5));
  properties['--accent-strong'] = css(withAlpha(accent, 0.6));
  properties['--accent-faint'] = css(withAlpha(accent, 0.25));
  properties['--sidebar-selection'] = css(withAlpha(accent, 0.14));
  properties['--row-selection'] = css(withAlpha(accent, 0.13));
  properties['--on-accent'] = css(textOnAccent(get('text.onPrimary', '#FFFFFF'), composite(fill, card)));

  const appearance = (dark ? theme.dark : theme.light) ?? theme.light ?? theme.dark!;
  const shadowColour = get('shadow', '#111214');
  for (const key of SHADOW_KEYS) {
    properties[`--shadow-${key}`] = shadowValue(appearance.shadows[key] ?? [], dark, shadowColour);
  }

  const stacks = GENERIC_STACKS[fontPlatform(platform)];
  const fontStack = (id: string) => lookupFont(id, platform).stack;
  const interfaceStack = fontStack(snapshot.fonts.interface);
  properties['--font-interface'] = interfaceStack;
  properties['--font-reading'] = fontStack(snapshot.fonts.reading);
  properties['--font-compose'] = fontStack(snapshot.fonts.compose);
  properties['--font-display'] =
    platform === 'macos'
      ? `"Avenir Next", ${interfaceStack}`
      : fontPlatform(platform) === 'windows'
        ? `"Segoe UI Variable Display", "Segoe UI Variable", "Segoe UI", ${interfaceStack}`
        : interfaceStack;
  properties['--font-code'] = stacks.mono;
  for (const name of ['--font-interface', '--font-reading', '--font-compose', '--font-display', '--font-code']) {
    properties[name] = withoutMissingFamilies(properties[name], installedFamilies);
  }

  const scale = (snapshot.textSize * desktop.textScale) / 13;
  const density = DENSITY_FACTOR[snapshot.density];
  const metrics = LOOK_METRICS[look];
  properties['--text-scale'] = round(scale, 4);
  properties['--density'] = String(density);
  properties['--density-control'] = String(controlDensity(snapshot.density));
  properties['--corners'] = String(CORNER_FACTOR[snapshot.corners]);
  properties['--size-reading'] = `${round(metrics.size * scale, 1)}px`;
  properties['--line-height-reading'] = String(metrics.lineHeight);
  properties['--card-padding-x'] = `${Math.round(metrics.padX * density)}px`;
  properties['--card-padding-y'] = `${Math.round(metrics.padY * density)}px`;

  const layout = resolvedLayout(snapshot, platform);
  const attributes = {
    'data-look': look,
    'data-scheme': scheme,
    'data-panels': layout.windowLayout === 'floating' ? 'floating' : 'standard',
    'data-sidebar': layout.sidebarStyle,
    'data-reading-pane': layout.readingPane,
    'data-density': snapshot.density,
    'data-corners': snapshot.corners,
    'data-window': layout.windowBackground,
  };
  return { scheme, properties, attributes };
}

export function applyStyle(result: StyleResult, root: HTMLElement = document.documentElement): void {
  for (const [name, value] of Object.entries(result.properties)) root.style.setProperty(name, value);
  for (const [name, value] of Object.entries(result.attributes)) root.setAttribute(name, value);
  root.style.colorScheme = result.scheme;
}

const SHEET_DEFAULTS: Record<string, string> = {
  '--size-reading': '15px',
  '--line-height-reading': '1.6',
  '--designed-card-bg': '#FFFFFF',
  '--designed-card-text': '#111214',
  '--card-padding-x': '20px',
  '--card-padding-y': '16px',
};

/** The page's current style variables as a style sheet, for message bodies shown in frames. */
export function rootStyleSheet(root: HTMLElement = document.documentElement): string {
  const properties = new Map<string, string>();
  const style = root.style;
  for (let i = 0; i < style.length; i += 1) {
    const name = style.item(i);
    if (!name.startsWith('--')) continue;
    const value = style.getPropertyValue(name).trim();
    if (value && !value.includes('<')) properties.set(name, value);
  }
  for (const [name, value] of Object.entries(SHEET_DEFAULTS)) if (!properties.has(name)) properties.set(name, value);
  const scheme = root.getAttribute('data-scheme') === 'dark' ? 'dark' : 'light';
  let sheet = `:root {\n  color-scheme: ${scheme};\n`;
  for (const [name, value] of properties) sheet += `  ${name}: ${value};\n`;
  return `${sheet}}\n`;
}

export interface DesktopAppearanceStore {
  get(): DesktopAppearance;
  set(textScale: number, accent: string | null | undefined): void;
  subscribe(listener: () => void): () => void;
}

export function createDesktopAppearanceStore(): DesktopAppearanceStore {
  let value: DesktopAppearance = { textScale: 1, accent: null };
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(textScale, accent) {
      const scale = Number.isFinite(textScale) ? Math.min(2.25, Math.max(1, textScale)) : 1;
      const colour = typeof accent === 'string' && /^#[0-9a-f]{6}$/i.test(accent) ? accent : null;
      if (scale === value.textScale && colour === value.accent) return;
      value = { textScale: scale, accent: colour };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The one desktop appearance of the page, fed from the desktop settings. */
export const desktopAppearance = createDesktopAppearanceStore();

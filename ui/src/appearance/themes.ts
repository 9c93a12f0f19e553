// The theme catalogue: twenty themes with their colour and shadow tables, and the eleven
// accent colours. Every colour table is derived from a handful of base colours per theme,
// so all forty-two keys stay consistent with each other.
import { type Colour, composite, contrast, parseColour, withAlpha, writeColour } from './colour';

export type Scheme = 'light' | 'dark';
export type ThemeTag = 'light' | 'dark' | 'adaptive';

export const COLOUR_KEYS = [
  'accent', 'accountRing.1', 'accountRing.2', 'accountRing.3', 'avatar.bg', 'avatar.text', 'badge.bg',
  'badge.onPrimary', 'badge.text', 'border.attachment', 'border.control', 'border.field', 'border.hairline',
  'border.window', 'chip.attention.bg', 'chip.attention.text', 'chip.info.bg', 'chip.info.text',
  'chip.neutral.bg', 'chip.neutral.text', 'danger', 'fill.primary', 'icon', 'shadow', 'success',
  'surface.canvas', 'surface.card', 'surface.collapsed', 'surface.controlSubtle', 'surface.field',
  'surface.panel', 'surface.segmentSelected', 'surface.sidebar', 'surface.track', 'surface.window',
  'text.body', 'text.onPrimary', 'text.onPrimaryMuted', 'text.primary', 'text.reading', 'text.secondary',
  'text.tertiary',
] as const;
export type ColourKey = (typeof COLOUR_KEYS)[number];

export const SHADOW_KEYS = ['row', 'primary', 'card', 'replyBox', 'segment', 'popover', 'toast'] as const;
export type ShadowKey = (typeof SHADOW_KEYS)[number];
export type ShadowLayer = readonly [x: number, y: number, blur: number, alpha: number];

export interface ThemeAppearance {
  colors: Record<ColourKey, string>;
  shadows: Record<ShadowKey, readonly ShadowLayer[]>;
}

export interface Typography {
  interface: string;
  reading: string;
  compose: string;
}

export interface Swatch {
  canvas: string;
  canvasEnd?: string;
  window: string;
  primary: string;
  border: string;
  borderWidth: number;
}

export interface Theme {
  id: string;
  name: string;
  tag: ThemeTag;
  order: number;
  isDefault?: boolean;
  material?: 'glass';
  typography: Typography;
  swatch: Swatch;
  darkSwatch?: Swatch;
  light?: ThemeAppearance;
  dark?: ThemeAppearance;
}

export interface Accent {
  id: string;
  name: string;
  light: string;
  dark: string;
}

export const ACCENTS: readonly Accent[] = [
  { id: 'blue', name: 'Blue', light: '#2F5FD6', dark: '#8FB0FF' },
  { id: 'teal', name: 'Teal', light: '#0E7C86', dark: '#6FD0D8' },
  { id: 'amber', name: 'Amber', light: '#B4530A', dark: '#F0B27A' },
  { id: 'violet', name: 'Violet', light: '#7A3FB8', dark: '#C3A6F5' },
  { id: 'graphite', name: 'Graphite', light: '#111214', dark: '#F2F3F5' },
  { id: 'pink', name: 'Pink', light: '#B0185A', dark: '#FF8CC0' },
  { id: 'green', name: 'Green', light: '#1B7039', dark: '#7FD69B' },
  { id: 'red', name: 'Red', light: '#B42318', dark: '#FF9A90' },
  { id: 'cyan', name: 'Cyan', light: '#076A8A', dark: '#6FD3F2' },
  { id: 'indigo', name: 'Indigo', light: '#4338CA', dark: '#A9A6FF' },
  { id: 'lime', name: 'Lime', light: '#4A6B0F', dark: '#B8E86A' },
];

export const SYSTEM_COLOURS: Record<string, { light: string; dark: string }> = {
  systemBlueColor: { light: '#007AFF', dark: '#0A84FF' },
  systemGrayColor: { light: '#8E8E93', dark: '#98989D' },
  systemOrangeColor: { light: '#FF9500', dark: '#FF9F0A' },
  systemRedColor: { light: '#FF3B30', dark: '#FF453A' },
  systemGreenColor: { light: '#28CD41', dark: '#32D74B' },
};

const LIGHT_SHADOWS: Record<ShadowKey, readonly ShadowLayer[]> = {
  row: [[0, 1, 2, 0.04], [0, 8, 20, 0.06]],
  primary: [[0, 6, 14, 0.18]],
  card: [[0, 1, 2, 0.03]],
  replyBox: [[0, 8, 24, 0.06]],
  segment: [[0, 1, 2, 0.08]],
  popover: [[0, 1, 2, 0.04], [0, 18, 48, 0.12]],
  toast: [[0, 14, 36, 0.22]],
};
const FLAT_SHADOWS: Record<ShadowKey, readonly ShadowLayer[]> = {
  row: [],
  primary: [],
  card: [],
  replyBox: [],
  segment: [],
  popover: [[0, 0, 0, 0.5]],
  toast: [[0, 0, 0, 0.5]],
};

/** The few colours a theme is designed from; the rest of its table follows from these. */
interface Seeds {
  canvas: string;
  canvasEnd?: string;
  window: string;
  sidebar: string;
  card: string;
  text: string;
  accent: string;
  fill?: string;
  border?: string;
}

const hex = (colour: Colour) => {
  const written = writeColour(colour);
  if (colour.a >= 1) return written;
  return `${writeColour({ ...colour, a: 1 })}${Math.round(colour.a * 255).toString(16).padStart(2, '0').toUpperCase()}`;
};
const mix = (a: string, b: string, t: number) => hex(composite(withAlpha(parseColour(b), t), parseColour(a)));
const tint = (colour: string, alpha: number) => hex(withAlpha(parseColour(colour), alpha));

function buildAppearance(s: Seeds, scheme: Scheme, system = false, shadows = LIGHT_SHADOWS): ThemeAppearance {
  const dark = scheme === 'dark';
  const fill = s.fill ?? s.accent;
  const fillColour = parseColour(fill);
  const onPrimary =
    contrast(parseColour('#FFFFFF'), fillColour, false) >= contrast(parseColour('#111214'), fillColour, false)
      ? '#FFFFFF'
      : '#111214';
  const secondary = mix(s.text, s.card, 0.42);
  const colors: Record<ColourKey, string> = {
    accent: s.accent,
    'accountRing.1': system ? 'system:systemBlueColor' : dark ? '#8FB0FF' : '#2F5FD6',
    'accountRing.2': system ? 'system:systemOrangeColor' : dark ? '#F0B27A' : '#B4530A',
    'accountRing.3': system ? 'system:systemGreenColor' : dark ? '#7FD69B' : '#1B7039',
    'avatar.bg': mix(s.card, s.accent, dark ? 0.22 : 0.12),
    'avatar.text': mix(s.accent, s.text, dark ? 0.1 : 0.3),
    'badge.bg': fill,
    'badge.onPrimary': tint(onPrimary, 0.24),
    'badge.text': onPrimary,
    'border.attachment': tint(s.text, dark ? 0.16 : 0.12),
    'border.control': tint(s.text, dark ? 0.18 : 0.14),
    'border.field': tint(s.text, dark ? 0.22 : 0.18),
    'border.hairline': tint(s.text, dark ? 0.1 : 0.08),
    'border.window': s.border ?? tint(s.text, dark ? 0.16 : 0.12),
    'chip.attention.bg': dark ? '#4A3312' : '#FCEBD2',
    'chip.attention.text': dark ? '#F5C37A' : '#8A4A06',
    'chip.info.bg': tint(s.accent, dark ? 0.2 : 0.1),
    'chip.info.text': mix(s.accent, s.text, dark ? 0.05 : 0.25),
    'chip.neutral.bg': tint(s.text, dark ? 0.1 : 0.06),
    'chip.neutral.text': secondary,
    danger: system ? 'system:systemRedColor' : dark ? '#FF7B70' : '#C4291C',
    'fill.primary': fill,
    icon: secondary,
    shadow: dark ? '#000000' : '#111214',
    success: system ? 'system:systemGreenColor' : dark ? '#5FD38A' : '#1E7B3A',
    'surface.canvas': s.canvas,
    'surface.card': s.card,
    'surface.collapsed': mix(s.card, s.text, 0.035),
    'surface.controlSubtle': tint(s.text, dark ? 0.08 : 0.05),
    'surface.field': dark ? mix(s.card, '#FFFFFF', 0.04) : s.card,
    'surface.panel': mix(s.window, s.card, 0.5),
    'surface.segmentSelected': dark ? mix(s.card, '#FFFFFF', 0.12) : '#FFFFFF',
    'surface.sidebar': s.sidebar,
    'surface.track': tint(s.text, dark ? 0.16 : 0.1),
    'surface.window': s.window,
    'text.body': mix(s.text, s.card, 0.08),
    'text.onPrimary': onPrimary,
    'text.onPrimaryMuted': tint(onPrimary, 0.72),
    'text.primary': s.text,
    'text.reading': mix(s.text, s.card, 0.05),
    'text.secondary': secondary,
    'text.tertiary': mix(s.text, s.card, 0.6),
  };
  return { colors, shadows };
}

function swatchOf(s: Seeds, borderWidth = 1): Swatch {
  return {
    canvas: s.canvas,
    ...(s.canvasEnd ? { canvasEnd: s.canvasEnd } : {}),
    window: s.window,
    primary: s.fill ?? s.accent,
    border: s.border ?? mix(s.window, s.text, 0.14),
    borderWidth,
  };
}

interface Design {
  id: string;
  name: string;
  order: number;
  typography: [string, string, string];
  light?: Seeds;
  dark?: Seeds;
  isDefault?: boolean;
  material?: 'glass';
  system?: boolean;
  borderWidth?: number;
  flat?: boolean;
}

const DESIGNS: Design[] = [
  {
    id: 'paper', name: 'Paper', order: 0, isDefault: true, typography: ['sfMono', 'system', 'system'],
    light: { canvas: '#F4F3EF', window: '#FBFAF7', sidebar: '#EFEDE7', card: '#FFFFFF', text: '#1C1B19', accent: '#2F5FD6' },
  },
  {
    id: 'graphite', name: 'Graphite', order: 1, isDefault: true, typography: ['sfMono', 'system', 'system'],
    dark: { canvas: '#121315', window: '#17181B', sidebar: '#141518', card: '#1B1C1F', text: '#ECEDEF', accent: '#8FB0FF' },
  },
  {
    id: 'native', name: 'Native', order: 2, system: true, typography: ['system', 'system', 'system'],
    light: { canvas: '#F6F5F4', window: '#FAFAFA', sidebar: '#EBEBEB', card: '#FFFFFF', text: '#1E1E1E', accent: '#2F5FD6' },
    dark: { canvas: '#1E1E1E', window: '#242424', sidebar: '#2A2A2A', card: '#2E2E2E', text: '#F2F2F2', accent: '#8FB0FF' },
  },
  {
    id: 'sand', name: 'Sand', order: 3, typography: ['sfMono', 'system', 'system'],
    light: { canvas: '#EFE6D8', window: '#F7F0E4', sidebar: '#EADFCC', card: '#FFFBF4', text: '#2B2118', accent: '#9A4A12' },
  },
  {
    id: 'contrast', name: 'Contrast', order: 4, borderWidth: 2, flat: true, typography: ['sfMono', 'system', 'system'],
    light: { canvas: '#FFFFFF', window: '#FFFFFF', sidebar: '#F2F2F2', card: '#FFFFFF', text: '#000000', accent: '#0033B3', fill: '#000000', border: '#000000' },
    dark: { canvas: '#000000', window: '#000000', sidebar: '#0D0D0D', card: '#000000', text: '#FFFFFF', accent: '#A8C2FF', fill: '#FFFFFF', border: '#FFFFFF' },
  },
  {
    id: 'harbor', name: 'Harbor', order: 5, typography: ['system', 'system', 'system'],
    light: { canvas: '#E3ECEB', window: '#F3F7F6', sidebar: '#EAF1F0', card: '#FFFFFF', text: '#14211F', accent: '#0B7A75' },
    dark: { canvas: '#0E1716', window: '#131D1C', sidebar: '#111A19', card: '#182422', text: '#E6F0EE', accent: '#5FD4CC' },
  },
  {
    id: 'contour', name: 'Contour', order: 6, typography: ['system', 'system', 'system'],
    light: { canvas: '#F3F4F6', window: '#FFFFFF', sidebar: '#F6F7F9', card: '#FFFFFF', text: '#16181D', accent: '#2F5FD6' },
    dark: { canvas: '#101114', window: '#16171B', sidebar: '#131418', card: '#1B1D21', text: '#ECEEF2', accent: '#8FB0FF' },
  },
  {
    id: 'glass', name: 'Glass', order: 10, material: 'glass', typography: ['system', 'system', 'system'],
    light: { canvas: '#D9E7F7', canvasEnd: '#F2E4F4', window: '#FFFFFFB8', sidebar: '#FFFFFF8C', card: '#FFFFFFD9', text: '#14171C', accent: '#005BB7' },
    dark: { canvas: '#0F1A2B', canvasEnd: '#24142B', window: '#1A1D24B8', sidebar: '#1A1D248C', card: '#22262ED9', text: '#EEF1F6', accent: '#4DA3FF' },
  },
  {
    id: 'neon', name: 'Neon', order: 11, typography: ['sfMono', 'system', 'system'],
    light: { canvas: '#F7F2FA', window: '#FFFFFF', sidebar: '#F4EDF8', card: '#FFFFFF', text: '#1A1020', accent: '#CB009F' },
    dark: { canvas: '#0B0710', window: '#110B17', sidebar: '#0E0913', card: '#170F1F', text: '#F6EEFB', accent: '#FF00C8' },
  },
  {
    id: 'midnight', name: 'Midnight', order: 12, typography: ['system', 'system', 'system'],
    light: { canvas: '#EFEEF7', window: '#FAFAFE', sidebar: '#ECEAF6', card: '#FFFFFF', text: '#18162A', accent: '#6E56CF' },
    dark: { canvas: '#0C0B1A', window: '#121126', sidebar: '#100F21', card: '#17162E', text: '#EDEBFA', accent: '#A48FFF' },
  },
  {
    id: 'ember', name: 'Ember', order: 13, typography: ['avenirNext', 'system', 'system'],
    light: { canvas: '#F6EEEA', window: '#FCF8F6', sidebar: '#F2E7E2', card: '#FFFFFF', text: '#241714', accent: '#AB5540' },
    dark: { canvas: '#17100E', window: '#1E1512', sidebar: '#1A1210', card: '#251A16', text: '#F7ECE8', accent: '#FF7E5F' },
  },
  {
    id: 'lagoon', name: 'Lagoon', order: 14, typography: ['system', 'system', 'system'],
    light: { canvas: '#E6F2F2', window: '#F6FBFB', sidebar: '#E1EFEF', card: '#FFFFFF', text: '#0F2222', accent: '#05727A' },
    dark: { canvas: '#071516', window: '#0B1D1E', sidebar: '#09191A', card: '#0F2526', text: '#E4F6F6', accent: '#4DE8E8' },
  },
  {
    id: 'bloom', name: 'Bloom', order: 15, typography: ['sfRounded', 'system', 'system'],
    light: { canvas: '#FBEFF5', window: '#FFF9FC', sidebar: '#F8E8F0', card: '#FFFFFF', text: '#2A1420', accent: '#CE056D' },
    dark: { canvas: '#170B12', window: '#1F1018', sidebar: '#1B0E15', card: '#27141F', text: '#FBEAF3', accent: '#FF6BEF' },
  },
  {
    id: 'citrus', name: 'Citrus', order: 16, typography: ['system', 'system', 'system'],
    light: { canvas: '#FBF3E4', window: '#FFFBF3', sidebar: '#F8EEDA', card: '#FFFFFF', text: '#2A1D10', accent: '#AF492C' },
    dark: { canvas: '#16110A', window: '#1D170E', sidebar: '#19140C', card: '#241D12', text: '#F8F0E2', accent: '#E67B5C' },
  },
  {
    id: 'sage', name: 'Sage', order: 17, typography: ['optima', 'system', 'system'],
    light: { canvas: '#ECEFEA', window: '#F7F8F5', sidebar: '#E7EBE4', card: '#FFFFFF', text: '#1B211C', accent: '#5F6E63' },
    dark: { canvas: '#111412', window: '#171B18', sidebar: '#141815', card: '#1D221E', text: '#E9EEEA', accent: '#7C9082' },
  },
  {
    id: 'clay', name: 'Clay', order: 18, typography: ['avenirNext', 'system', 'system'],
    light: { canvas: '#F1EAE6', window: '#FAF6F3', sidebar: '#EDE4DF', card: '#FFFFFF', text: '#241A16', accent: '#78574A' },
    dark: { canvas: '#15100E', window: '#1C1613', sidebar: '#181310', card: '#231C18', text: '#F3EBE6', accent: '#C39E88' },
  },
  {
    id: 'lavender', name: 'Lavender', order: 19, typography: ['system', 'system', 'system'],
    light: { canvas: '#EFEDF4', window: '#F9F8FC', sidebar: '#EBE8F2', card: '#FFFFFF', text: '#1D1A26', accent: '#74658F' },
    dark: { canvas: '#121018', window: '#18161F', sidebar: '#15131B', card: '#1E1B27', text: '#EEEBF5', accent: '#A995C9' },
  },
  {
    id: 'slate', name: 'Slate', order: 20, typography: ['system', 'system', 'system'],
    light: { canvas: '#EEF0F5', window: '#F8F9FC', sidebar: '#E9ECF3', card: '#FFFFFF', text: '#161A26', accent: '#5C5EDF' },
    dark: { canvas: '#0F111A', window: '#151823', sidebar: '#12141E', card: '#1A1E2B', text: '#EBEDF5', accent: '#818CF8' },
  },
  {
    id: 'moss', name: 'Moss', order: 21, typography: ['avenirNext', 'charter', 'system'],
    light: { canvas: '#EAEFE6', window: '#F6F9F3', sidebar: '#E5ECE0', card: '#FFFFFF', text: '#18211A', accent: '#2C7730' },
    dark: { canvas: '#0E140E', window: '#131B13', sidebar: '#111711', card: '#182219', text: '#E7F0E6', accent: '#57B45A' },
  },
  {
    id: 'parchment', name: 'Parchment', order: 22, typography: ['system', 'baskerville', 'georgia'],
    light: { canvas: '#EEE6D6', window: '#F8F2E6', sidebar: '#EAE0CC', card: '#FFFCF5', text: '#2A2218', accent: '#805F3F' },
    dark: { canvas: '#14110C', window: '#1B1711', sidebar: '#17140E', card: '#221D15', text: '#F2EADB', accent: '#C0A080' },
  },
];

function themeOf(design: Design): Theme {
  const tag: ThemeTag = design.light && design.dark ? 'adaptive' : design.light ? 'light' : 'dark';
  const [interfaceFont, reading, compose] = design.typography;
  const shadows = design.flat ? FLAT_SHADOWS : LIGHT_SHADOWS;
  const first = (design.light ?? design.dark)!;
  return {
    id: design.id,
    name: design.name,
    tag,
    order: design.order,
    ...(design.isDefault ? { isDefault: true } : {}),
    ...(design.material ? { material: design.material } : {}),
    typography: { interface: interfaceFont, reading, compose },
    swatch: swatchOf(first, design.borderWidth),
    ...(design.light && design.dark ? { darkSwatch: swatchOf(design.dark, design.borderWidth) } : {}),
    ...(design.light ? { light: buildAppearance(design.light, 'light', design.system, shadows) } : {}),
    ...(design.dark ? { dark: buildAppearance(design.dark, 'dark', design.system, shadows) } : {}),
  };
}

export interface Catalogue {
  themes: readonly Theme[];
  accents: readonly Accent[];
}

export const CATALOGUE: Catalogue = {
  themes: DESIGNS.map(themeOf).sort((a, b) => a.order - b.order),
  accents: ACCENTS,
};

export function findTheme(catalogue: Catalogue, id: string): Theme | undefined {
  return catalogue.themes.find((theme) => theme.id === id);
}

export function themeFits(theme: Theme, scheme: Scheme): boolean {
  return theme.tag === 'adaptive' || theme.tag === scheme;
}

export function defaultTheme(catalogue: Catalogue, scheme: Scheme): Theme {
  const flagged = catalogue.themes.find((theme) => theme.isDefault && themeFits(theme, scheme));
  return flagged ?? findTheme(catalogue, scheme === 'dark' ? 'graphite' : 'paper') ?? catalogue.themes[0];
}

export function hasAccent(catalogue: Catalogue, id: string): boolean {
  return catalogue.accents.some((accent) => accent.id === id);
}

/** The theme to draw with: an unknown id shows the Harbor theme. */
export function displayTheme(catalogue: Catalogue, id: string): Theme {
  return findTheme(catalogue, id) ?? findTheme(catalogue, 'harbor') ?? catalogue.themes[0];
}

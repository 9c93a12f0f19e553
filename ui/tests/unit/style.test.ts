import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  accentInk,
  accountColor,
  avatarColors,
  contrast,
  hashHue,
  parseColour,
  textOnAccent,
  writeColour,
} from '../../src/appearance/colour';
import { fontGroups, lookupFont, withoutMissingFamilies } from '../../src/appearance/fonts';
import { defaultSnapshot, type Snapshot } from '../../src/appearance/model';
import {
  accountColour,
  applyStyle,
  createDesktopAppearanceStore,
  rootStyleSheet,
  styleVariables,
  themeColours,
} from '../../src/appearance/style';
import { CATALOGUE, COLOUR_KEYS, SHADOW_KEYS, defaultTheme, findTheme } from '../../src/appearance/themes';

const DEFAULT = defaultSnapshot(CATALOGUE);
const NO_DESKTOP = { textScale: 1, accent: null };
const GENERIC_LINUX_SANS = 'system-ui, "Adwaita Sans", Cantarell, Inter, "Noto Sans", "DejaVu Sans", sans-serif';

describe('colours', () => {
  it.each([
    ['#2f5fd6', '#2F5FD6'],
    ['2F5FD6', '#2F5FD6'],
    ['#11121480', 'rgba(17, 18, 20, 0.502)'],
    ['red', '#000000'],
    ['#12345', '#000000'],
  ])('reads %s and writes %s', (text, written) => {
    expect(writeColour(parseColour(text))).toBe(written);
  });

  it.each([
    ['#2F5FD6', '#FFFFFF', false, '#2F5FD6'],
    ['#F0B27A', '#FFFFFF', false, '#906B49'],
    ['#8FB0FF', '#1B1C1F', true, '#8FB0FF'],
    ['#111214', '#1B1C1F', true, null],
    ['#FFFF00', '#FFFFFF', false, null],
  ])('accent ink of %s on %s (dark %s)', (accent, card, dark, ink) => {
    const result = accentInk(parseColour(accent), parseColour(card), dark);
    if (ink) expect(writeColour(result)).toBe(ink);
    // Whatever it picks must read at 4.5:1 on the accent's own wash.
    const wash = { ...parseColour(accent), a: dark ? 0.16 : 0.11 };
    const base = parseColour(card);
    const background = {
      r: wash.r * wash.a + base.r * (1 - wash.a),
      g: wash.g * wash.a + base.g * (1 - wash.a),
      b: wash.b * wash.a + base.b * (1 - wash.a),
      a: 1,
    };
    expect(contrast(result, background, dark)).toBeGreaterThanOrEqual(4.5);
  });

  it.each([
    ['#FFFFFF', '#2F5FD6', '#FFFFFF'],
    ['#FFFFFF', '#8FB0FF', '#000000'],
    ['#FFFFFF', '#0033B3', '#FFFFFF'],
    ['#111214', '#F2F3F5', '#111214'],
  ])('text %s on a %s fill reads as %s', (text, fill, shown) => {
    expect(writeColour(textOnAccent(parseColour(text), parseColour(fill)))).toBe(shown);
  });

  it('gives an address the same colours whatever its case', () => {
    expect(hashHue('Ana@Example.com')).toBe(hashHue('ana@example.com'));
    expect(avatarColors('Ana@Example.com', false, true)).toEqual(avatarColors('ana@example.com', false, true));
    expect(avatarColors('ana@example.com', true, false).foreground).toBe('#FFFFFF');
    expect(accountColor('ana@example.com', false)).not.toBe(accountColor('bo@example.com', false));
  });

  it('colours an account by its chosen accent, else by its address', () => {
    expect(accountColour({ color: 'teal', address: 'a@x.com' }, false)).toBe('#0E7C86');
    expect(accountColour({ color: 'teal', address: 'a@x.com' }, true)).toBe('#6FD0D8');
    expect(accountColour({ color: 'mauve', address: 'A@x.com' }, true)).toBe(accountColor('a@x.com', true));
    expect(accountColour({ address: 'a@x.com' }, false)).toBe(accountColor('a@x.com', false));
  });

  it('hashes with FNV-1a over UTF-8', () => {
    // 0x811C9DC5 for no bytes; "a" gives 0xE40C292C.
    expect(hashHue('')).toBe(2166136261 % 360);
    expect(hashHue('a')).toBe(0xe40c292c % 360);
  });
});

describe('the catalogue', () => {
  it('has twenty themes in order, each with every colour and shadow key', () => {
    expect(CATALOGUE.themes).toHaveLength(20);
    expect(CATALOGUE.themes.map((theme) => theme.order)).toEqual([...CATALOGUE.themes.map((t) => t.order)].sort((a, b) => a - b));
    for (const theme of CATALOGUE.themes) {
      for (const appearance of [theme.light, theme.dark]) {
        if (!appearance) continue;
        expect(Object.keys(appearance.colors).sort(), theme.id).toEqual([...COLOUR_KEYS].sort());
        expect(Object.keys(appearance.shadows).sort(), theme.id).toEqual([...SHADOW_KEYS].sort());
      }
    }
    expect(defaultTheme(CATALOGUE, 'light').id).toBe('paper');
    expect(defaultTheme(CATALOGUE, 'dark').id).toBe('graphite');
  });

  it('keeps body text readable on every card of every theme', () => {
    for (const theme of CATALOGUE.themes) {
      for (const scheme of ['light', 'dark'] as const) {
        const appearance = theme[scheme];
        if (!appearance) continue;
        const colours = themeColours(theme, scheme, null, null);
        expect(contrast(parseColour(colours['text.primary']), parseColour(colours['surface.card']), scheme === 'dark'), `${theme.id} ${scheme}`).toBeGreaterThan(7);
      }
    }
  });
});

describe('theme colours', () => {
  it.each([
    ['a chosen accent replaces accent and fill', 'paper', 'light', 'teal', null, { accent: '#0E7C86', 'fill.primary': '#0E7C86' }],
    ['a fill that differs from the accent stays', 'contrast', 'light', 'teal', null, { accent: '#0E7C86', 'fill.primary': '#000000' }],
    ['the desktop accent on Native', 'native', 'light', null, '#3584E4', { accent: '#3584E4', 'fill.primary': '#3584E4' }],
    ['the desktop accent elsewhere is ignored', 'harbor', 'light', null, '#3584E4', { accent: '#0B7A75' }],
    ['a chosen accent wins over the desktop on Native', 'native', 'dark', 'pink', '#3584E4', { accent: '#FF8CC0' }],
    ['system colours resolve by scheme', 'native', 'dark', null, null, { danger: '#FF453A', 'accountRing.1': '#0A84FF' }],
    ['a light-only theme in dark uses its light table', 'paper', 'dark', null, null, { accent: '#2F5FD6' }],
  ])('%s', (_what, id, scheme, accent, desktop, expected) => {
    const colours = themeColours(findTheme(CATALOGUE, id)!, scheme as 'light', accent, desktop);
    expect(colours).toMatchObject(expected);
  });
});

describe('fonts', () => {
  it.each([
    ['courierNew', 'linux', 'sfMono'],
    ['charter', 'linux', 'newYork'],
    ['avenirNext', 'android', 'system'],
    ['fancyMonoThing', 'linux', 'sfMono'],
    ['fancyThing', 'linux', 'system'],
    ['inter', 'linux', 'inter'],
    ['helveticaNeue', 'windows', 'arial'],
    ['palatino', 'windows', 'palatinoLinotype'],
    ['baskerville', 'other', 'constantia'],
    ['menlo', 'macos', 'menlo'],
  ])('%s on %s is %s', (id, platform, found) => {
    expect(lookupFont(id, platform).id).toBe(found);
  });

  it('writes stacks with the family first', () => {
    expect(lookupFont('inter', 'linux').stack).toBe(
      '"Inter", system-ui, "Adwaita Sans", Cantarell, Inter, "Noto Sans", "DejaVu Sans", sans-serif',
    );
    expect(lookupFont('optima', 'macos').stack).toBe("'Optima', -apple-system, system-ui, sans-serif");
    expect(lookupFont('sfMono', 'windows').label).toBe('Cascadia Mono');
  });

  it.each([
    ['keeps CSS families and installed ones', 'system-ui, "Adwaita Sans", Cantarell, Inter, "DejaVu Sans", sans-serif', ['dejavu sans', 'inter'], 'system-ui, Inter, "DejaVu Sans", sans-serif'],
    ['reads single quotes', "ui-monospace, 'SF Mono', Menlo, monospace", ['menlo'], 'ui-monospace, Menlo, monospace'],
    ['keeps a stack with nothing missing as it is', '"DejaVu Sans",sans-serif', ['dejavu sans'], '"DejaVu Sans",sans-serif'],
    ['keeps the stack when nothing would stay', '"Segoe UI", Tahoma', ['dejavu sans'], '"Segoe UI", Tahoma'],
    ['keeps the stack without a list', 'system-ui, Cantarell, sans-serif', null, 'system-ui, Cantarell, sans-serif'],
  ])('a stack without missing families %s', (_case, stack, installed, expected) => {
    expect(withoutMissingFamilies(stack, installed ? new Set(installed) : null)).toBe(expected);
  });

  it('sets every font variable without the families this computer lacks', () => {
    const installed = new Set(['dejavu sans', 'dejavu sans mono', 'dejavu serif']);
    const snapshot = { ...DEFAULT, fonts: { interface: 'system', reading: 'newYork', compose: 'sfMono' } };
    const { properties } = styleVariables(snapshot, 'classic', false, 'linux', NO_DESKTOP, CATALOGUE, installed);
    expect(properties['--font-interface']).toBe('system-ui, "DejaVu Sans", sans-serif');
    expect(properties['--font-display']).toBe('system-ui, "DejaVu Sans", sans-serif');
    expect(properties['--font-reading']).toBe('"DejaVu Serif", serif');
    expect(properties['--font-compose']).toBe('"DejaVu Sans Mono", monospace');
    expect(properties['--font-code']).toBe('"DejaVu Sans Mono", monospace');
    const unfiltered = styleVariables(snapshot, 'classic', false, 'linux', NO_DESKTOP);
    expect(unfiltered.properties['--font-interface']).toBe(GENERIC_LINUX_SANS);
  });

  it('offers only installed families, plus the system choices and sfMono', () => {
    const groups = fontGroups('linux', (family) => family === 'Inter');
    expect(groups.map((group) => [group.kind, group.choices.map((choice) => choice.id)])).toEqual([
      ['sans', ['system', 'inter']],
      ['serif', ['newYork']],
      ['mono', ['sfMono']],
    ]);
  });
});

describe('style variables', () => {
  afterEach(() => {
    document.documentElement.removeAttribute('style');
  });

  it.each([
    [13, 1, '1'],
    [17, 1.5, '1.9615'],
    [11, 2.25, '1.9038'],
    [15, 1, '1.1538'],
  ])('text size %d with desktop scale %d gives --text-scale %s', (textSize, textScale, scale) => {
    const { properties } = styleVariables({ ...DEFAULT, textSize }, 'classic', false, 'linux', { textScale, accent: null });
    expect(properties['--text-scale']).toBe(scale);
  });

  it('computes the scheme, names, sizes, shadows and attributes', () => {
    const snapshot: Snapshot = { ...DEFAULT, mode: 'system', density: 'spacious', corners: 'sharp', sidebarStyle: 'icons' };
    const { scheme, properties, attributes } = styleVariables(snapshot, 'harbor', true, 'linux', NO_DESKTOP);
    expect(scheme).toBe('dark');
    expect(properties).toMatchObject({
      '--surface-card': '#1B1C1F',
      '--accountRing-1': '#8FB0FF',
      '--accent': '#8FB0FF',
      '--accent-wash': 'rgba(143, 176, 255, 0.16)',
      '--accent-focus': 'rgba(143, 176, 255, 0.5)',
      '--density': '1.2',
      '--density-control': '1.1',
      '--corners': '0.35',
      '--size-reading': '14px',
      '--line-height-reading': '1.55',
      '--card-padding-x': '18px',
      '--card-padding-y': '16px',
      '--shadow-row': '0px 1px 2px rgba(0, 0, 0, 0.3), 0px 8px 20px rgba(0, 0, 0, 0.3)',
      '--shadow-toast': '0px 14px 36px rgba(0, 0, 0, 0.5)',
      '--font-code': '"Adwaita Mono", "DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", monospace',
    });
    expect(attributes).toEqual({
      'data-look': 'harbor',
      'data-scheme': 'dark',
      'data-panels': 'standard',
      'data-sidebar': 'icons',
      'data-reading-pane': 'right',
      'data-density': 'spacious',
      'data-corners': 'sharp',
      'data-window': 'solid',
    });
  });

  it('uses the light shadow colour and the display font of Windows', () => {
    const { properties } = styleVariables({ ...DEFAULT, mode: 'light' }, 'classic', true, 'windows', NO_DESKTOP);
    expect(properties['--shadow-primary']).toBe('0px 6px 14px rgba(17, 18, 20, 0.18)');
    expect(properties['--font-display'].startsWith('"Segoe UI Variable Display", "Segoe UI Variable", "Segoe UI", ')).toBe(true);
    expect(properties['--size-reading']).toBe('14.5px');
    expect(properties['--on-accent']).toBe('#FFFFFF');
  });

  it('falls back to the Harbor theme for an id the catalogue lacks', () => {
    const { properties } = styleVariables({ ...DEFAULT, mode: 'light', lightTheme: 'gone' }, 'classic', false, 'linux', NO_DESKTOP);
    expect(properties['--accent']).toBe('#0B7A75');
  });

  it('applies the variables to the root and exports them as a style sheet', () => {
    const result = styleVariables({ ...DEFAULT, mode: 'dark' }, 'contour', false, 'linux', NO_DESKTOP);
    applyStyle(result);
    const root = document.documentElement;
    expect(root.getAttribute('data-scheme')).toBe('dark');
    expect(root.style.getPropertyValue('--surface-card')).toBe('#1B1C1F');
    root.style.setProperty('--sneaky', '</style><script>');
    const sheet = rootStyleSheet();
    expect(sheet.startsWith(':root {\n  color-scheme: dark;\n')).toBe(true);
    expect(sheet).toContain('  --surface-card: #1B1C1F;\n');
    expect(sheet).toContain('  --designed-card-bg: #FFFFFF;\n');
    expect(sheet).toContain('  --size-reading: 15px;\n');
    expect(sheet).not.toContain('sneaky');
    expect(sheet.endsWith('}\n')).toBe(true);
  });
});

describe('desktop appearance', () => {
  it.each([
    [1.5, '#3584e4', { textScale: 1.5, accent: '#3584e4' }],
    [3, 'blue', { textScale: 2.25, accent: null }],
    [0.5, '#12345', { textScale: 1, accent: null }],
    [Number.NaN, null, { textScale: 1, accent: null }],
  ])('scale %d and accent %j are kept as %j', (scale, accent, kept) => {
    const store = createDesktopAppearanceStore();
    store.set(scale, accent);
    expect(store.get()).toEqual(kept);
  });

  it('tells subscribers only of real changes', () => {
    const store = createDesktopAppearanceStore();
    const told = vi.fn();
    store.subscribe(told);
    store.set(1, null);
    store.set(1.25, '#3584E4');
    store.set(1.25, '#3584E4');
    expect(told).toHaveBeenCalledTimes(1);
  });
});

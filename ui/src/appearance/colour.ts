// Colour arithmetic for the themes: reading and writing colour texts, compositing, WCAG
// contrast, and the stable colours of avatars and accounts.

export interface Colour {
  r: number;
  g: number;
  b: number;
  a: number;
}

export const BLACK: Colour = { r: 0, g: 0, b: 0, a: 1 };
export const WHITE: Colour = { r: 1, g: 1, b: 1, a: 1 };

export function parseColour(text: string): Colour {
  const match = /^#?([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(text.trim());
  if (!match) return { ...BLACK };
  const channel = (hex: string, at: number) => parseInt(hex.slice(at, at + 2), 16) / 255;
  return {
    r: channel(match[1], 0),
    g: channel(match[1], 2),
    b: channel(match[1], 4),
    a: match[2] ? parseInt(match[2], 16) / 255 : 1,
  };
}

const byte = (c: number) => Math.round(Math.min(1, Math.max(0, c)) * 255);

export function writeColour(colour: Colour): string {
  if (colour.a >= 1) {
    return `#${[colour.r, colour.g, colour.b].map((c) => byte(c).toString(16).padStart(2, '0')).join('').toUpperCase()}`;
  }
  const alpha = Math.round(colour.a * 1000) / 1000;
  return `rgba(${byte(colour.r)}, ${byte(colour.g)}, ${byte(colour.b)}, ${alpha})`;
}

export function withAlpha(colour: Colour, a: number): Colour {
  return { ...colour, a };
}

export function hsl(h: number, s: number, l: number): Colour {
  const sat = s / 100;
  const light = l / 100;
  const a = sat * Math.min(light, 1 - light);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return light - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return { r: f(0), g: f(8), b: f(4), a: 1 };
}

export function composite(top: Colour, under: Colour): Colour {
  const mix = (c1: number, c2: number) => c1 * top.a + c2 * (1 - top.a);
  return { r: mix(top.r, under.r), g: mix(top.g, under.g), b: mix(top.b, under.b), a: 1 };
}

export function luminance(colour: Colour): number {
  const linear = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(colour.r) + 0.7152 * linear(colour.g) + 0.0722 * linear(colour.b);
}

function backdrop(dark: boolean): Colour {
  const grey = (dark ? 64 : 200) / 255;
  return { r: grey, g: grey, b: grey, a: 1 };
}

/** Contrast of a foreground over a background, both seen over the window's backdrop grey. */
export function contrast(foreground: Colour, background: Colour, dark: boolean): number {
  const base = composite(background, backdrop(dark));
  const front = composite(foreground, base);
  const l1 = luminance(front);
  const l2 = luminance(base);
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
}

function mixTowards(colour: Colour, target: Colour, t: number): Colour {
  const mix = (c: number, d: number) => c + (d - c) * t;
  return { r: mix(colour.r, target.r), g: mix(colour.g, target.g), b: mix(colour.b, target.b), a: colour.a };
}

/** The accent, darkened or lightened just enough to read as text on its own wash. */
export function accentInk(accent: Colour, card: Colour, dark: boolean): Colour {
  const wash = withAlpha(accent, dark ? 0.16 : 0.11);
  const background = composite(wash, composite(card, backdrop(dark)));
  const target = dark ? WHITE : BLACK;
  for (let t = 0; t <= 100; t += 1) {
    const ink = mixTowards(accent, target, t / 100);
    if (contrast(ink, background, dark) >= 4.5) return ink;
  }
  return { ...target };
}

export function textOnAccent(text: Colour, fill: Colour): Colour {
  // Fills are drawn opaque, so the backdrop does not matter here.
  if (contrast(text, fill, false) >= 4.5) return text;
  return contrast(BLACK, fill, false) >= contrast(WHITE, fill, false) ? { ...BLACK } : { ...WHITE };
}

export function hashHue(text: string): number {
  let hash = 2166136261;
  for (const value of new TextEncoder().encode(text.toLowerCase())) {
    hash ^= value;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash % 360;
}

export function avatarColors(text: string, strong: boolean, dark: boolean): { background: string; foreground: string } {
  const h = hashHue(text);
  if (strong) return { background: writeColour(hsl(h, 56, 30)), foreground: '#FFFFFF' };
  if (dark) return { background: writeColour(hsl(h, 30, 24)), foreground: writeColour(hsl(h, 72, 84)) };
  return { background: writeColour(hsl(h, 72, 92)), foreground: writeColour(hsl(h, 62, 27)) };
}

export function accountColor(text: string, dark: boolean): string {
  const h = hashHue(text);
  return writeColour(dark ? hsl(h, 72, 66) : hsl(h, 66, 40));
}

// How the window is divided: the layout that fits the window's width and look, and the
// groups of layouts the panes and the keyboard ask about.
import type { Look } from '../storage';

export type Layout = 'four' | 'three' | 'two' | 'one' | 'phone' | 'tablet' | 'tabletOne';
export type Platform = 'windows' | 'linux' | 'android' | 'macos' | 'other';

const BREAKPOINTS: Readonly<Record<Look, readonly [number, number, number]>> = {
  harbor: [1160, 932, 744],
  contour: [1160, 932, 744],
  classic: [1269, 1018, 781],
};

export function layoutFor(width: number, look: Look, android: boolean): Layout {
  if (android) return width < 600 ? 'phone' : width < 840 ? 'tabletOne' : 'tablet';
  const [four, three, two] = BREAKPOINTS[look] ?? BREAKPOINTS.harbor;
  if (width >= four) return 'four';
  if (width >= three) return 'three';
  if (width >= two) return 'two';
  return width < 600 ? 'phone' : 'one';
}

export const isWide = (layout: Layout) => layout === 'four' || layout === 'three';
export const isSingleColumn = (layout: Layout) => layout === 'one' || layout === 'phone' || layout === 'tabletOne';
export const isTablet = (layout: Layout) => layout === 'tablet' || layout === 'tabletOne';
export const isTouch = (layout: Layout) => layout === 'phone' || isTablet(layout);

/** The phrase for "this device" in search and account texts (untranslated keys). */
export function deviceWording(platform: Platform, layout: Layout): {
  device: string;
  matches: string;
  service: string;
} {
  let kind: 'phone' | 'tablet' | 'PC' | 'computer' = 'computer';
  if (platform === 'android') kind = layout === 'phone' ? 'phone' : 'tablet';
  else if (platform === 'windows') kind = 'PC';
  return {
    device: `On this ${kind}`,
    matches: `These are the matches in mail on this ${kind}.`,
    service: `Choose your mail service. This ${kind} connects to it directly, with no server of ours in between.`,
  };
}

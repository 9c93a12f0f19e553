// Arithmetic of the conversation list: row heights, the window of rows to draw, and how a
// swipe ends.
import type { Density } from '../appearance/model';
import { displayName } from '../primitives/text';
import type { Person, ThreadRowView } from './views';

export const SWIPE_BUTTON = 72;

export interface RowMetrics {
  base: number;
  withChips: number;
  gap: number;
}

const DENSITY: Readonly<Record<Density, number>> = { compact: 0.8, comfortable: 1, spacious: 1.2 };

export function rowMetrics(phone: boolean, density: Density, textSize: number, textScale: number): RowMetrics {
  const base = phone ? { base: 92, withChips: 120, gap: 8 } : { base: 76, withChips: 102, gap: 2 };
  const d = DENSITY[density] ?? 1;
  const t = (textSize * textScale) / 13;
  if (d === 1 && t === 1) return base;
  const scale = (h: number) => Math.round(18 * d + (h - 18) * t);
  return { base: scale(base.base), withChips: scale(base.withChips), gap: Math.round(base.gap * d) };
}

export function hasChips(row: ThreadRowView, nowMs: number): boolean {
  const code = row.signInCode && (row.signInCode.expiresAtMs === null || row.signInCode.expiresAtMs > nowMs);
  return row.hasAttachments || row.snoozedUntilMs !== null || row.isPhishing || Boolean(code) || row.hygiene?.waitingSinceMs != null;
}

export interface ListWindow {
  offsets: number[];
  total: number;
  first: number;
  last: number;
}

/** Which rows to draw for a scroll position: those in view and six more on each side. */
export function listWindow(heights: readonly number[], gap: number, scrollTop: number, viewport: number): ListWindow {
  const offsets: number[] = [];
  let at = 0;
  for (const height of heights) {
    offsets.push(at);
    at += height + gap;
  }
  const total = heights.length > 0 ? at - gap : 0;
  if (heights.length === 0) return { offsets, total, first: 0, last: -1 };
  const top = Math.max(0, Math.min(scrollTop, total - viewport));
  let first = 0;
  while (first + 1 < offsets.length && offsets[first + 1] <= top) first++;
  const bottom = top + viewport - 0.5;
  let last = first;
  while (last + 1 < offsets.length && offsets[last + 1] <= bottom) last++;
  return { offsets, total, first: Math.max(0, first - 6), last: Math.min(heights.length - 1, last + 6) };
}

/** How far to scroll so the row shows; null when it already does. */
export function scrollToShow(offset: number, height: number, scrollTop: number, viewport: number): number | null {
  if (offset < scrollTop) return offset;
  if (offset + height > scrollTop + viewport) return offset + height - viewport;
  return null;
}

export type SwipeEnd = { kind: 'full' } | { kind: 'open'; offset: number } | { kind: 'close' };

export function resolveSwipe(offset: number, width: number, actionCount: number): SwipeEnd {
  if (width > 0 && Math.abs(offset) > 0.6 * width && actionCount > 0) return { kind: 'full' };
  const buttons = actionCount * SWIPE_BUTTON;
  if (buttons > 0 && Math.abs(offset) > buttons / 2) return { kind: 'open', offset: Math.sign(offset) * buttons };
  return { kind: 'close' };
}

export function initials(person: Person | undefined): string {
  if (!person) return '?';
  const source = person.name.trim() !== '' ? person.name : person.address.split('@')[0];
  const words = source
    .split(/\s+/)
    .map((word) => word.replace(/[^\p{L}\p{N}]/gu, ''))
    .filter((word) => word !== '');
  if (words.length === 0) return '?';
  const first = [...words[0]][0];
  const last = words.length > 1 ? [...words[words.length - 1]][0] : '';
  return (first + last).toUpperCase();
}

/** The names shown for a conversation, without the user's own addresses. */
export function senderText(
  participants: readonly Person[],
  own: ReadonlySet<string>,
): { kind: 'names'; text: string; names: string[] } | { kind: 'me' } | { kind: 'none' } {
  if (participants.length === 0) return { kind: 'none' };
  const others = participants.filter((person) => !own.has(person.address.toLowerCase()));
  if (others.length === 0) return { kind: 'me' };
  const names = others.slice(0, 3).map((person) => displayName(person));
  return { kind: 'names', text: names.join(', '), names };
}

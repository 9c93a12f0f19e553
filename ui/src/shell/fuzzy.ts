// A small fuzzy matcher for the command palette: letters at word starts and runs of
// adjacent letters count most, long labels a little less.
import { cutText } from '../primitives/text';

export interface FuzzyMatch {
  score: number;
  positions: number[];
}

const WORD_BREAKS = new Set(['-', '_', '/', '·', '.']);

export function normaliseForMatch(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/**
 * How much of a query is matched: the palette's query can be a whole pasted text, and no label
 * holds anywhere near this many letters, so the rest would only cost time on every key press.
 */
export const MAX_QUERY_LENGTH = 1000;

// The letters of a query to find in order, made comparable once for all the labels.
function queryLetters(query: string): string[] {
  const cut = cutText(query.trim(), MAX_QUERY_LENGTH);
  return [...normaliseForMatch(cut)].filter((c) => !/\s/.test(c));
}

/**
 * How much of a label is matched. Folder names come from the mail servers, thousands at a time
 * in "Move to", and a server can make them as long as it likes; no one types this far into one.
 */
export const MAX_LABEL_LENGTH = 1000;
const LABELS_KEPT = 20_000;

// Labels made comparable, kept across key presses: the rows stay while the query changes.
const normalisedLabels = new Map<string, string>();

function normalisedLabel(text: string): string {
  const label = cutText(text, MAX_LABEL_LENGTH);
  let normalised = normalisedLabels.get(label);
  if (normalised === undefined) {
    if (normalisedLabels.size >= LABELS_KEPT) normalisedLabels.clear();
    normalised = normaliseForMatch(label);
    normalisedLabels.set(label, normalised);
  }
  return normalised;
}

function matchLetters(q: readonly string[], text: string): FuzzyMatch | null {
  if (q.length === 0) return { score: 0, positions: [] };
  const x = normalisedLabel(text);
  // Each letter takes its own place in the label.
  if (q.length > x.length) return null;
  let cursor = 0;
  let last = -2;
  let score = 0;
  const positions: number[] = [];
  for (const c of q) {
    const i = x.indexOf(c, cursor);
    if (i < 0) return null;
    score += 1;
    const before = i > 0 ? x[i - 1] : '';
    if (i === 0 || /\s/.test(before) || WORD_BREAKS.has(before)) score += 3;
    if (i === last + 1) score += 2;
    if (i === 0) score += 2;
    positions.push(i);
    last = i;
    cursor = i + c.length;
  }
  return { score: score - 0.01 * x.length, positions };
}

export function fuzzyMatch(query: string, text: string): FuzzyMatch | null {
  return matchLetters(queryLetters(query), text);
}

export function fuzzyRank<T>(query: string, items: readonly T[], label: (item: T) => string): T[] {
  if (query.trim() === '') return [...items];
  const q = queryLetters(query);
  return items
    .map((item, index) => ({ item, index, match: matchLetters(q, label(item)) }))
    .filter((entry): entry is { item: T; index: number; match: FuzzyMatch } => entry.match !== null)
    .sort((a, b) => b.match.score - a.match.score || a.index - b.index)
    .map((entry) => entry.item);
}

// A small fuzzy matcher for the command palette: letters at word starts and runs of
// adjacent letters count most, long labels a little less.

export interface FuzzyMatch {
  score: number;
  positions: number[];
}

const WORD_BREAKS = new Set(['-', '_', '/', '·', '.']);

export function normaliseForMatch(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

export function fuzzyMatch(query: string, text: string): FuzzyMatch | null {
  const q = normaliseForMatch(query.trim());
  if (q === '') return { score: 0, positions: [] };
  const x = normaliseForMatch(text);
  let cursor = 0;
  let last = -2;
  let score = 0;
  const positions: number[] = [];
  for (const c of q) {
    if (/\s/.test(c)) continue;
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

export function fuzzyRank<T>(query: string, items: readonly T[], label: (item: T) => string): T[] {
  if (query.trim() === '') return [...items];
  return items
    .map((item, index) => ({ item, index, match: fuzzyMatch(query, label(item)) }))
    .filter((entry): entry is { item: T; index: number; match: FuzzyMatch } => entry.match !== null)
    .sort((a, b) => b.match.score - a.match.score || a.index - b.index)
    .map((entry) => entry.item);
}

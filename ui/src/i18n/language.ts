// Every text the interface shows goes through `translate`. Keys are the English texts
// themselves, so a key missing from a catalog still reads sensibly.
import { useSyncExternalStore } from 'react';
import englishText from './en.json?raw';

export type PluralEntry = { one: string; other: string; many?: string; [category: string]: string | undefined };
export type CatalogEntry = string | PluralEntry;
export type Catalog = Record<string, CatalogEntry>;
export type LanguageCode = 'en' | 'es' | 'de' | 'fr' | 'pt-BR';

export const LANGUAGES: ReadonlyArray<{ code: LanguageCode; name: string }> = [
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Español' },
  { code: 'de', name: 'Deutsch' },
  { code: 'fr', name: 'Français' },
  { code: 'pt-BR', name: 'Português (Brasil)' },
];

export const englishCatalog: Catalog = JSON.parse(englishText) as Catalog;

type CatalogModule = { default: { strings: Catalog } };

// Each catalog is its own chunk of the built page and is fetched only when chosen.
let catalogLoaders: Record<Exclude<LanguageCode, 'en'>, () => Promise<CatalogModule>> = {
  es: () => import('./es'),
  de: () => import('./de'),
  fr: () => import('./fr'),
  'pt-BR': () => import('./pt-BR'),
};

const state = {
  code: 'en' as LanguageCode,
  locale: 'en',
  catalog: englishCatalog,
  plurals: new Intl.PluralRules('en'),
  snapshot: 'en|en',
};

const loaded = new Map<LanguageCode, Catalog>([['en', englishCatalog]]);
const subscribers = new Set<() => void>();
let latestRequest = 0;

const numberFormats = new Map<string, Intl.NumberFormat>();
function formatNumber(value: number): string {
  let format = numberFormats.get(state.locale);
  if (!format) {
    format = new Intl.NumberFormat(state.locale);
    numberFormats.set(state.locale, format);
  }
  return format.format(value);
}

const PLACEHOLDER = /%(?:(\d+)\$)?(@|lld|ld|d|%)/g;

function fill(text: string, args: readonly unknown[]): string {
  let next = 0;
  return text.replace(PLACEHOLDER, (whole, position: string | undefined, kind: string) => {
    if (kind === '%') return '%';
    const index = position !== undefined ? Number(position) - 1 : next++;
    if (index < 0 || index >= args.length) return whole;
    const value = args[index];
    return typeof value === 'number' ? formatNumber(value) : String(value);
  });
}

function pluralMember(entry: PluralEntry, count: number): string {
  const category = state.plurals.select(count);
  const member = Object.prototype.hasOwnProperty.call(entry, category) ? entry[category] : undefined;
  return member ?? entry.other;
}

// Only the catalog's own keys count: "constructor" or "toString" are texts like any other,
// never the methods every object inherits.
function catalogEntry(key: string): CatalogEntry {
  return Object.prototype.hasOwnProperty.call(state.catalog, key) ? (state.catalog[key] ?? key) : key;
}

export function translate(key: string, ...args: unknown[]): string {
  const entry = catalogEntry(key);
  if (typeof entry === 'string') return fill(entry, args);
  const count = args.find((value): value is number => typeof value === 'number') ?? 0;
  return fill(pluralMember(entry, count), args);
}

export function pluralForms(key: string): { one: string; other: string } {
  const entry = catalogEntry(key);
  if (typeof entry === 'string') return { one: entry, other: entry };
  return { one: pluralMember(entry, 1), other: pluralMember(entry, 2) };
}

export function currentLanguage(): LanguageCode {
  return state.code;
}

export function currentLocale(): string {
  return state.locale;
}

function primary(tag: string): string {
  return tag.split('-')[0].toLowerCase();
}

function canonical(tag: string): string {
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? tag;
  } catch {
    return tag;
  }
}

// The system's languages as the web view reports them. Under the POSIX locale ("C") a
// name that is no language tag can come through; it would make every formatter throw.
function browserLanguages(): string[] {
  if (typeof navigator === 'undefined') return [];
  const reported = navigator.languages && navigator.languages.length > 0 ? [...navigator.languages] : [navigator.language];
  return reported.filter((tag) => {
    if (!tag) return false;
    try {
      return Intl.getCanonicalLocales(tag).length > 0;
    } catch {
      return false;
    }
  });
}

export function chooseCode(choice: string, preferred: readonly string[]): LanguageCode {
  if (choice !== 'system') {
    return LANGUAGES.find((language) => language.code === choice)?.code ?? 'en';
  }
  for (const tag of preferred) {
    const match = LANGUAGES.find(
      (language) =>
        language.code.toLowerCase() === tag.toLowerCase() || primary(language.code) === primary(tag),
    );
    if (match) return match.code;
  }
  return 'en';
}

export function formattingLocale(code: LanguageCode, preferred: readonly string[]): string {
  const sameLanguage = preferred.filter((tag) => primary(tag) === primary(code));
  if (sameLanguage.length > 0) {
    const exact = sameLanguage.find((tag) => tag.toLowerCase() === code.toLowerCase());
    return canonical(exact ?? sameLanguage[0]);
  }
  if (!code.includes('-') && preferred.length > 0) {
    try {
      const region = new Intl.Locale(preferred[0]).region;
      if (region) {
        const combined = `${code}-${region}`;
        if (Intl.DateTimeFormat.supportedLocalesOf([combined]).length > 0) return combined;
      }
    } catch {
      // A tag the platform cannot read gives no region.
    }
  }
  return code;
}

async function loadCatalog(code: LanguageCode): Promise<Catalog> {
  const known = loaded.get(code);
  if (known) return known;
  const module = await catalogLoaders[code as Exclude<LanguageCode, 'en'>]();
  loaded.set(code, module.default.strings);
  return module.default.strings;
}

export async function setLanguage(choice: string, preferred: readonly string[] = browserLanguages()): Promise<void> {
  const request = ++latestRequest;
  let code = chooseCode(choice, preferred);
  let catalog: Catalog;
  try {
    catalog = await loadCatalog(code);
  } catch {
    code = 'en';
    catalog = englishCatalog;
  }
  if (request !== latestRequest) return;
  const locale = formattingLocale(code, preferred);
  state.code = code;
  state.catalog = catalog;
  state.locale = locale;
  state.plurals = new Intl.PluralRules(code);
  state.snapshot = `${code}|${locale}`;
  if (typeof document !== 'undefined') document.documentElement.lang = code;
  for (const subscriber of [...subscribers]) subscriber();
}

function subscribe(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

/** Re-renders the caller whenever the language or formatting locale changes. */
export function useLanguage(): string {
  return useSyncExternalStore(subscribe, () => state.snapshot);
}

export const THEME_NAMES: readonly string[] = [
  'Paper', 'Graphite', 'Native', 'Sand', 'Contrast', 'Glass', 'Neon', 'Midnight', 'Ember', 'Lagoon',
  'Bloom', 'Citrus', 'Sage', 'Clay', 'Lavender', 'Slate', 'Moss', 'Parchment', 'Blue', 'Teal', 'Amber',
  'Violet', 'Pink', 'Green', 'Red', 'Cyan', 'Indigo', 'Lime',
];

export function themeDisplayName(name: string): string {
  return THEME_NAMES.includes(name) ? translate(name) : name;
}

/** For tests: replaces how catalogs are fetched, so slow or failing loads can be staged. */
export function setCatalogLoadersForTesting(loaders: typeof catalogLoaders): void {
  catalogLoaders = loaders;
  for (const code of [...loaded.keys()]) if (code !== 'en') loaded.delete(code);
}

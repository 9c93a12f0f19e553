// Dates, lists and sizes as people read them, in the current formatting locale. The mail
// list formats many dates per draw, so every formatter is made once per locale and options.
import { currentLocale, translate } from './language';

const DAY_MS = 86_400_000;
const cache = new Map<string, Intl.DateTimeFormat | Intl.NumberFormat | Intl.ListFormat>();

function cached<T extends Intl.DateTimeFormat | Intl.NumberFormat | Intl.ListFormat>(
  kind: string,
  locale: string,
  options: object,
  make: () => T,
): T {
  const key = `${kind}|${locale}|${JSON.stringify(options)}`;
  let format = cache.get(key) as T | undefined;
  if (!format) {
    format = make();
    cache.set(key, format);
  }
  return format;
}

function dateFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return cached('date', locale, options, () => new Intl.DateTimeFormat(locale, options));
}

function numberFormat(locale: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  return cached('number', locale, options, () => new Intl.NumberFormat(locale, options));
}

function localMidnight(ms: number): number {
  const date = new Date(ms);
  date.setHours(0, 0, 0, 0);
  return date.getTime();
}

/** Whole days from the day of `from` to the day of `to`, in local time. */
export function dayDifference(from: number, to: number): number {
  // Rounding absorbs the hour that daylight-saving changes add or take away.
  return Math.round((localMidnight(to) - localMidnight(from)) / DAY_MS);
}

// The platform writes no date outside 100,000,000 days either side of 1970, and throws instead;
// a time that far off (or no number at all) came from a broken or hostile message.
const LATEST_DATE_MS = 8.64e15;

/** Whether a date can be written: a finite time within the platform's range of dates. */
export function isShownTime(ms: number): boolean {
  return Number.isFinite(ms) && Math.abs(ms) <= LATEST_DATE_MS;
}

export function formatTime(ms: number, locale: string = currentLocale()): string {
  if (!isShownTime(ms)) return '';
  return dateFormat(locale, { hour: 'numeric', minute: '2-digit' }).format(ms);
}

function sameYear(a: number, b: number): boolean {
  return new Date(a).getFullYear() === new Date(b).getFullYear();
}

export function formatListDate(ms: number, now: number, locale: string = currentLocale()): string {
  if (!isShownTime(ms) || !isShownTime(now)) return '';
  const d = dayDifference(ms, now);
  if (d <= 0) return formatTime(ms, locale);
  if (d < 7) return dateFormat(locale, { weekday: 'short' }).format(ms);
  if (sameYear(ms, now)) return dateFormat(locale, { day: 'numeric', month: 'short' }).format(ms);
  return dateFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }).format(ms);
}

export function formatLongDate(ms: number, now: number, locale: string = currentLocale()): string {
  if (!isShownTime(ms) || !isShownTime(now)) return '';
  const d = dayDifference(ms, now);
  const time = formatTime(ms, locale);
  if (d === 0) return translate('Today, %@', time);
  if (d === 1) return translate('Yesterday, %@', time);
  if (d === -1) return translate('Tomorrow, %@', time);
  let datePart: string;
  if (d > -7 && d < 7) datePart = dateFormat(locale, { weekday: 'short' }).format(ms);
  else if (sameYear(ms, now)) {
    datePart = dateFormat(locale, { weekday: 'short', day: 'numeric', month: 'short' }).format(ms);
  } else datePart = dateFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }).format(ms);
  return `${datePart}, ${time}`;
}

export function formatFullDate(ms: number, locale: string = currentLocale()): string {
  if (!isShownTime(ms)) return '';
  return dateFormat(locale, { dateStyle: 'full', timeStyle: 'short' }).format(ms);
}

export function formatList(items: readonly string[]): string {
  const locale = currentLocale();
  const options = { style: 'long', type: 'conjunction' } as const;
  return cached('list', locale, options, () => new Intl.ListFormat(locale, options)).format(items);
}

/** A count written the way the current language groups its digits (1,234 or 1.234). */
export function formatCount(count: number, locale: string = currentLocale()): string {
  return numberFormat(locale, {}).format(count);
}

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

export function formatByteSize(bytes: number, locale: string = currentLocale()): string {
  if (bytes < 1000) {
    return numberFormat(locale, { style: 'unit', unit: 'byte', unitDisplay: 'long' }).format(bytes);
  }
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const decimals = unit >= 1 && value < 10 ? 1 : 0;
  // 999,999 bytes would otherwise round to "1,000 KB"; show it as the next unit instead.
  if (Number(value.toFixed(decimals)) >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit >= 1 && value < 10 ? 1 : 0;
  const number = numberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits });
  return `${number.format(value)} ${SIZE_UNITS[unit]}`;
}

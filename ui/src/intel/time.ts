// Time texts of the Today view: how long a conversation has waited, when a detected item
// happens, and the dates of a trip.
import { isShownTime } from '../i18n/format';
import { currentLocale, translate } from '../i18n/language';
import type { DetectedItemView } from './views';

// How long a conversation has waited reads as it does in the mail list.
export { waitingText } from '../mail/hygiene';

function parts(ms: number, zone: string | null) {
  const format = new Intl.DateTimeFormat('en-CA', { timeZone: zone ?? undefined, year: 'numeric', month: '2-digit', day: '2-digit' });
  return format.format(ms);
}

function zoned(zone: string | null): string | undefined {
  if (!zone) return undefined;
  try {
    new Intl.DateTimeFormat('en', { timeZone: zone });
    return zone;
  } catch {
    return undefined;
  }
}

/** The calendar date after a "YYYY-MM-DD" date, written the same way. */
function nextDate(date: string): string {
  const [year, month, day] = date.split('-').map(Number);
  return new Date(Date.UTC(year, month - 1, day + 1)).toISOString().slice(0, 10);
}

/** "today", "tomorrow" or the short weekday, day and month, in the item's own time zone. */
function dayWord(ms: number, now: number, zone: string | undefined, locale: string): string {
  const day = parts(ms, zone ?? null);
  const today = parts(now, zone ?? null);
  if (day === today) return translate('today');
  // The next date, not the date 24 hours on: a day with a clock change is 23 or 25 hours long.
  if (day === nextDate(today)) return translate('tomorrow');
  return new Intl.DateTimeFormat(locale, { timeZone: zone, weekday: 'short', day: 'numeric', month: 'short' }).format(ms);
}

function clock(ms: number, zone: string | undefined, locale: string): string {
  return new Intl.DateTimeFormat(locale, { timeZone: zone, hour: 'numeric', minute: '2-digit' }).format(ms);
}

function capitalised(text: string): string {
  return text.charAt(0).toLocaleUpperCase() + text.slice(1);
}

/** When a detected item happens, in words; empty when it has no start. */
export function itemTimeText(item: DetectedItemView, now: number, locale: string = currentLocale()): string {
  if (item.startMs === null || item.startMs === undefined || !isShownTime(item.startMs) || !isShownTime(now)) return '';
  const zone = zoned(item.timeZone);
  const start = item.startMs;
  const day = dayWord(start, now, zone, locale);
  const time = clock(start, zone, locale);
  switch (item.kind) {
    case 'task':
      return item.isAllDay ? translate('Due %@', day) : translate('Due %@, %@', day, time);
    case 'delivery': {
      const status = item.deliveryStatus;
      if (status === 'outForDelivery') return translate('Out for delivery %@', day);
      if (status === 'delivered') return translate('Delivered %@', day);
      return translate('Arriving %@', day);
    }
    case 'stay':
    case 'carRental': {
      let text = item.isAllDay ? capitalised(day) : `${capitalised(day)} ${time}`;
      if (item.endMs !== null && item.endMs !== undefined && isShownTime(item.endMs)) {
        const end = dayWord(item.endMs, now, zone, locale);
        text += item.isAllDay ? ` – ${end}` : ` – ${end} ${clock(item.endMs, zone, locale)}`;
      }
      return text;
    }
    default: {
      if (item.isAllDay) return capitalised(day);
      let text = `${day} · ${time}`;
      if (item.endMs !== null && item.endMs !== undefined && isShownTime(item.endMs)) {
        const endDay = parts(item.endMs, zone ?? null) === parts(start, zone ?? null) ? '' : `${dayWord(item.endMs, now, zone, locale)} `;
        text += `–${endDay}${clock(item.endMs, zone, locale)}`;
      }
      return text;
    }
  }
}

/** A trip's dates: one date when start and end read the same, else both joined by a dash. */
export function tripDates(startMs: number, endMs: number, locale: string = currentLocale()): string {
  const format = new Intl.DateTimeFormat(locale, { weekday: 'short', day: 'numeric', month: 'short' });
  const start = isShownTime(startMs) ? format.format(startMs) : '';
  const end = isShownTime(endMs) ? format.format(endMs) : '';
  return start === end || end === '' ? start : start === '' ? end : `${start} – ${end}`;
}

/** Day, short month and year, as the Today rows and Ask sources show a date. */
export function shortDate(ms: number, locale: string = currentLocale()): string {
  if (!isShownTime(ms)) return '';
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', year: 'numeric' }).format(ms);
}

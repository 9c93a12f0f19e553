import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  dayDifference,
  formatByteSize,
  formatFullDate,
  formatList,
  formatListDate,
  formatLongDate,
  formatTime,
} from '../../src/i18n/format';
import { setLanguage } from '../../src/i18n/language';
import { itemTimeText, shortDate, tripDates, waitingText } from '../../src/intel/time';
import { waitingText as waitingSinceSent } from '../../src/mail/hygiene';
import type { DetectedItemView } from '../../src/intel/views';

// Local times, so the expectations hold in any zone the tests run in.
const at = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const NOW = at(2026, 3, 18, 9, 15); // a Wednesday

beforeAll(() => setLanguage('en', ['en-US']));
afterEach(() => setLanguage('en', ['en-US']));

describe('dates', () => {
  it.each([
    [at(2026, 3, 18, 0, 1), at(2026, 3, 18, 23, 59), 0],
    [at(2026, 3, 17, 23, 0), at(2026, 3, 18, 1, 0), 1],
    [at(2026, 3, 19, 8, 0), NOW, -1],
    [at(2026, 3, 28, 12), at(2026, 3, 30, 12), 2],
  ])('dayDifference(%s, %s) = %d', (from, to, days) => {
    expect(dayDifference(from, to)).toBe(days);
  });

  it.each([
    ['later today', at(2026, 3, 18, 14, 5), '2:05 PM'],
    ['tomorrow', at(2026, 3, 19, 8, 0), '8:00 AM'],
    ['yesterday evening', at(2026, 3, 17, 21, 40), 'Tue'],
    ['six days ago', at(2026, 3, 12, 10), 'Thu'],
    ['earlier this year', at(2026, 1, 2, 10), 'Jan 2'],
    ['last year', at(2025, 12, 30, 10), 'Dec 30, 2025'],
  ])('the list shows %s as %s', (_when, time, shown) => {
    expect(formatListDate(time, NOW, 'en-US')).toBe(shown);
  });

  it.each([
    ['today', at(2026, 3, 18, 8, 5), 'Today, 8:05 AM'],
    ['yesterday evening', at(2026, 3, 17, 21, 40), 'Yesterday, 9:40 PM'],
    ['tomorrow', at(2026, 3, 19, 7, 0), 'Tomorrow, 7:00 AM'],
    ['in four days', at(2026, 3, 22, 10, 0), 'Sun, 10:00 AM'],
    ['a month ago', at(2026, 2, 10, 10, 0), 'Tue, Feb 10, 10:00 AM'],
    ['another year', at(2024, 7, 4, 10, 0), 'Jul 4, 2024, 10:00 AM'],
  ])('the long form shows %s as %s', (_when, time, shown) => {
    expect(formatLongDate(time, NOW, 'en-US')).toBe(shown);
  });

  it('writes the long form in the current language', async () => {
    await setLanguage('de', ['de-DE']);
    expect(formatLongDate(at(2026, 3, 17, 21, 40), NOW)).toBe('Gestern, 21:40');
    expect(formatTime(at(2026, 3, 17, 9, 5))).toBe('9:05');
  });

  it.each([8.64e15 + 1, -9e15, Number.MAX_VALUE, Infinity, NaN])('writes nothing, and never fails or counts NaN days, for the time %s', (time) => {
    expect(formatTime(time, 'en-US')).toBe('');
    expect(formatListDate(time, NOW, 'en-US')).toBe('');
    expect(formatLongDate(time, NOW, 'en-US')).toBe('');
    expect(formatFullDate(time, 'en-US')).toBe('');
    expect(shortDate(time, 'en-US')).toBe('');
    expect(waitingText(time, NOW)).toBe('');
    expect(waitingSinceSent(time, NOW)).toBe('');
    expect(tripDates(NOW, time, 'en-US')).toBe(tripDates(NOW, NOW, 'en-US'));
    const item = { kind: 'meeting', startMs: time, endMs: time, isAllDay: false, timeZone: null } as unknown as DetectedItemView;
    expect(itemTimeText(item, NOW, 'en-US')).toBe('');
    expect(itemTimeText({ ...item, startMs: NOW }, NOW, 'en-US')).toBe(itemTimeText({ ...item, startMs: NOW, endMs: null }, NOW, 'en-US'));
  });

  it('writes a full date with the short time', () => {
    expect(formatFullDate(at(2026, 3, 17, 21, 40), 'en-US')).toBe('Tuesday, March 17, 2026 at 9:40 PM');
  });
});

describe('lists and sizes', () => {
  it('joins a list the way the language writes it', async () => {
    expect(formatList(['a', 'b', 'c'])).toBe('a, b, and c');
    await setLanguage('fr', ['fr']);
    expect(formatList(['a', 'b', 'c'])).toBe('a, b et c');
  });

  it.each([
    [0, 'en-US', '0 bytes'],
    [512, 'en-US', '512 bytes'],
    [999, 'en-US', '999 bytes'],
    [1000, 'en-US', '1 KB'],
    [340_000, 'en-US', '340 KB'],
    [999_999, 'en-US', '1.0 MB'],
    [2_400_000, 'en-US', '2.4 MB'],
    [25_600_000, 'en-US', '26 MB'],
    [7_250_000_000, 'en-US', '7.3 GB'],
    [5_000_000_000_000_000, 'en-US', '5,000 TB'],
    [2_400_000, 'de-DE', '2,4 MB'],
  ])('%d bytes in %s read %s', (bytes, locale, shown) => {
    expect(formatByteSize(bytes, locale)).toBe(shown);
  });
});

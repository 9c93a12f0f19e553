// The snooze picker's presets, worked out from the local time when the picker opens.

export interface SnoozePreset {
  id: 'laterToday' | 'tomorrow' | 'weekend' | 'nextWeek';
  label: string;
  at: Date;
}

function at(base: Date, daysAhead: number, hour: number): Date {
  return new Date(base.getFullYear(), base.getMonth(), base.getDate() + daysAhead, hour, 0, 0, 0);
}

export function snoozePresets(now: Date): SnoozePreset[] {
  const presets: SnoozePreset[] = [];
  if (now.getHours() < 18) {
    const later = new Date(now.getTime() + 3 * 3_600_000);
    if (later.getMinutes() !== 0 || later.getSeconds() !== 0 || later.getMilliseconds() !== 0) {
      later.setMinutes(60, 0, 0);
    }
    presets.push({ id: 'laterToday', label: 'Later today', at: later });
  }
  presets.push({ id: 'tomorrow', label: 'Tomorrow', at: at(now, 1, 8) });
  const weekday = now.getDay(); // 0 Sunday … 6 Saturday
  if (weekday >= 1 && weekday <= 4) presets.push({ id: 'weekend', label: 'This weekend', at: at(now, 6 - weekday, 9) });
  let nextMonday: Date | null = null;
  for (let days = 0; days < 7; days++) {
    const candidate = at(now, days, 8);
    if (candidate.getDay() === 1 && candidate.getTime() > now.getTime()) {
      nextMonday = candidate;
      break;
    }
  }
  presets.push({ id: 'nextWeek', label: 'Next week', at: nextMonday ?? at(now, 7, 8) });
  return presets;
}

/** The default of the free date-time field: the day after tomorrow at 09:00. */
export function defaultPickTime(now: Date): Date {
  return at(now, 2, 9);
}

/** A local date-time field's value ("YYYY-MM-DDTHH:MM") for a date. */
export function toFieldValue(date: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

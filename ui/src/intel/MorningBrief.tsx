// Settings › Notifications: the morning brief's switch and time.
import { useEffect, useState } from 'react';
import { translate } from '../i18n/language';
import { SettingsRow, Switch } from '../primitives';
import { Card, useBackendSetting } from '../settings/shared';
import type { MorningBriefSettings } from './views';

export function minuteText(minute: number): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${pad(Math.floor(minute / 60))}:${pad(minute % 60)}`;
}

/** Minutes after midnight for "7:05" or "07:05"; null for anything that is not a time of day. */
export function parseMinute(text: string): number | null {
  const match = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const hours = Number(match[1]);
  const minutes = Number(match[2]);
  return hours < 24 && minutes < 60 ? hours * 60 + minutes : null;
}

export function MorningBriefSection() {
  const [settings, change] = useBackendSetting<MorningBriefSettings>('settings.morningBrief', 'settings.setMorningBrief');
  const [typed, setTyped] = useState('');
  useEffect(() => {
    if (settings) setTyped(minuteText(settings.minute));
  }, [settings]);
  if (!settings) return null;
  return (
    <Card heading={translate('Morning brief')} note={translate('Today in WrenHollow has the same lists. A notification opens it.')}>
      <SettingsRow
        icon="sun"
        title={translate('Every morning')}
        detail={translate("What needs a reply, today's meetings, deadlines, trips and parcels, with a written summary when a model can write one.")}
        control={<Switch label={translate('Every morning')} on={settings.enabled} onChange={(enabled) => change({ enabled })} />}
      />
      {settings.enabled ? (
        <SettingsRow
          icon="clock"
          title={translate('At')}
          control={
            <input
              className="brief-time"
              aria-label={translate('Morning brief time')}
              inputMode="numeric"
              value={typed}
              onChange={(event) => {
                setTyped(event.target.value);
                const minute = parseMinute(event.target.value);
                if (minute !== null && minute !== settings.minute) change({ minute });
              }}
              onBlur={() => setTyped(minuteText(settings.minute))}
            />
          }
        />
      ) : null}
    </Card>
  );
}

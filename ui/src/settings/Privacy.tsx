// The Privacy page: what WrenHollow took out of the mail opened this week.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { currentLocale, translate } from '../i18n/language';
import { SettingsRow } from '../primitives';
import { useApp } from '../root/context';
import { Card } from './shared';
import { contributedPage, subscribeToPages } from './registry';

export interface PrivacyWeek {
  trackers: number;
  links: number;
  imageMessages: number;
  failedSenders: number;
}

const ROWS: ReadonlyArray<readonly [keyof PrivacyWeek, string, string, string]> = [
  ['trackers', 'shield', 'Trackers removed', 'Pictures that tell a sender you opened their mail'],
  ['links', 'link', 'Links cleaned', 'Tracking parameters taken off links'],
  ['imageMessages', 'image', 'Messages with remote images blocked', 'Nothing was loaded from the web'],
  ['failedSenders', 'warning', 'Senders that failed authentication', "SPF, DKIM or DMARC didn't pass"],
];

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

export function PrivacyPage() {
  const { api, platform } = useApp();
  const [week, setWeek] = useState<PrivacyWeek | null>(null);
  const Receipt = useSyncExternalStore(subscribeToPages, () => contributedPage('privacy.receipt'));
  useEffect(() => {
    let live = true;
    api.call<PrivacyWeek | null>('privacy.week').then(
      (answer) => live && setWeek(answer ?? null),
      () => live && setWeek(null),
    );
    return () => {
      live = false;
    };
  }, [api]);
  const empty = !week || ROWS.every(([key]) => count(week[key]) === 0);
  return (
    <div className="settings-sections">
      <Card
        heading={translate('This week')}
        note={
          platform === 'windows'
            ? translate('The last seven days, counted once per message as you open it. The counts stay on this PC. Tracking pictures and link parameters are always taken out.')
            : translate('The last seven days, counted once per message as you open it. The counts stay on this computer. Tracking pictures and link parameters are always taken out.')
        }
      >
        {empty ? (
          <SettingsRow
            icon="shield"
            title={translate('Nothing to report yet')}
            detail={translate('Trackers and tracking links that WrenHollow removes from mail you open will show here.')}
          />
        ) : (
          ROWS.map(([key, icon, title, detail]) => {
            const value = count(week[key]);
            return (
              <SettingsRow
                key={key}
                icon={icon}
                title={translate(title)}
                detail={translate(detail)}
                control={<span className={value === 0 ? 'privacy-count is-zero' : 'privacy-count'}>{new Intl.NumberFormat(currentLocale()).format(value)}</span>}
              />
            );
          })
        )}
      </Card>
      {Receipt ? <Receipt /> : null}
    </div>
  );
}

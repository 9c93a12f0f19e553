// The General page: language, what opens after triage, remote pictures, Waiting On, the
// swipe actions, and the product and System cards.
import { LANGUAGES, setLanguage, translate } from '../i18n/language';
import { type SwipeChoice, type SwipePrefs, swipePrefs } from '../mail/actions';
import { SettingsRow } from '../primitives';
import { useApp } from '../root/context';
import { type Preferences, updatePreferences, usePreferences } from '../storage';
import { ProductCard, SystemCard } from './desktopCards';
import { Card, Choice, followsSystem, useBackendSetting } from './shared';

export function LanguageCard({ languages = LANGUAGES }: { languages?: ReadonlyArray<{ code: string; name: string }> }) {
  const { platform } = useApp();
  const prefs = usePreferences();
  if (languages.length < 2) return null;
  return (
    <Card label={translate('Language')}>
      <SettingsRow
        icon="text"
        title={translate('Language')}
        detail={followsSystem(platform)}
        control={
          <select
            aria-label={translate('Language')}
            value={prefs.language}
            onChange={(event) => {
              updatePreferences({ language: event.target.value });
              void setLanguage(event.target.value);
            }}
          >
            <option value="system">{translate('System')}</option>
            {languages.map((language) => (
              <option key={language.code} value={language.code} lang={language.code}>
                {language.name}
              </option>
            ))}
          </select>
        }
      />
    </Card>
  );
}

type RemoteLoad = 'trusted' | 'ask' | 'always';

export function RemoteImagesRow() {
  const [setting, change] = useBackendSetting<{ load: RemoteLoad }>('settings.remoteImages', 'settings.setRemoteImages');
  if (!setting) return null;
  return (
    <SettingsRow
      icon="image"
      title={translate('Load remote images')}
      detail={translate("Pictures in mail that come from the web. Loading them tells the sender's server you opened it.")}
      control={
        <Choice<RemoteLoad>
          label={translate('Load remote images')}
          value={setting.load}
          options={[
            ['trusted', translate('From trusted senders')],
            ['ask', translate('Ask each time')],
            ['always', translate('Always')],
          ]}
          onChange={(load) => change({ load })}
        />
      }
    />
  );
}

const WAITING_DAYS = Array.from({ length: 14 }, (_, index) => index + 1);

export function WaitingOnRow() {
  const [setting, change] = useBackendSetting<{ waitingOnDays: number }>('settings.hygiene', 'settings.setHygiene');
  if (!setting) return null;
  return (
    <SettingsRow
      icon="hourglass"
      title={translate('Waiting On')}
      detail={translate('Mail you sent that asks a question or asks for something shows here when no one has answered it after this long.')}
      control={
        <Choice<number>
          label={translate('Show in Waiting On after')}
          value={setting.waitingOnDays}
          options={WAITING_DAYS.map((days) => [days, translate('After %lld days', days)] as const)}
          onChange={(waitingOnDays) => change({ waitingOnDays })}
        />
      }
    />
  );
}

const SWIPE_LABELS: ReadonlyArray<readonly [SwipeChoice, string]> = [
  ['none', 'None'],
  ['archive', 'Archive'],
  ['delete', 'Delete'],
  ['readUnread', 'Read or Unread'],
  ['flag', 'Flag'],
  ['snooze', 'Snooze'],
  ['move', 'Move to…'],
  ['junk', 'Move to Junk'],
];

function SwipeRow({ side, title, detail, prefs }: { side: keyof SwipePrefs; title: string; detail?: string; prefs: SwipePrefs }) {
  return (
    <SettingsRow
      icon="hand"
      title={title}
      detail={detail}
      control={
        <Choice<SwipeChoice>
          label={title}
          value={prefs[side]}
          options={SWIPE_LABELS.map(([id, label]) => [id, translate(label)] as const)}
          onChange={(choice) => updatePreferences({ swipes: { ...prefs, [side]: choice } })}
        />
      }
    />
  );
}

export function GeneralPage() {
  const { platform } = useApp();
  const prefs = usePreferences();
  const android = platform === 'android';
  const swipes = swipePrefs(prefs.swipes, android);
  return (
    <div className="settings-sections">
      <LanguageCard />
      <Card heading={translate('Conversations')}>
        <SettingsRow
          icon="archive"
          title={translate('After archiving or deleting')}
          detail={translate("What opens when the conversation you're reading leaves the list.")}
          control={
            <Choice<Preferences['afterTriage']>
              label={translate('After archiving or deleting')}
              value={prefs.afterTriage}
              options={[
                ['below', translate('Open the one below')],
                ['above', translate('Open the one above')],
                ['nothing', translate('Open nothing')],
              ]}
              onChange={(afterTriage) => updatePreferences({ afterTriage })}
            />
          }
        />
        <RemoteImagesRow />
        <WaitingOnRow />
      </Card>
      <Card
        heading={translate('Swipe actions')}
        note={
          android
            ? translate('A full swipe to the left does the first action.')
            : translate('Swipe a conversation in the list with two fingers on the touchpad, or a finger on a touch screen. A full swipe to the left does the first action.')
        }
      >
        <SwipeRow side="left" title={translate('Swipe left')} detail={translate('A full swipe does this.')} prefs={swipes} />
        <SwipeRow side="leftSecond" title={translate('Swipe left, second')} detail={translate('Beside the first.')} prefs={swipes} />
        <SwipeRow side="right" title={translate('Swipe right')} prefs={swipes} />
      </Card>
      <ProductCard />
      <SystemCard />
    </div>
  );
}

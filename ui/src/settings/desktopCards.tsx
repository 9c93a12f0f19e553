// The cards that show the desktop side: the product card with the version and updates, the
// System card, and the new-mail card of Notifications.
import { useSyncExternalStore } from 'react';
import { translate } from '../i18n/language';
import { SettingsRow, Switch } from '../primitives';
import { useApp } from '../root/context';
import { type DesktopController, type DesktopView, defaultAppText, updateText } from '../shell/desktop';
import { Card } from './shared';

export function useDesktopState(desktop: DesktopController): DesktopView | null {
  return useSyncExternalStore(desktop.subscribe, () => desktop.state);
}

export function ProductCard() {
  const { api, desktop } = useApp();
  const state = useDesktopState(desktop);
  if (!state) return null;
  const update = state.update;
  const busy = update.kind === 'checking' || update.kind === 'downloading' || update.kind === 'installing';
  return (
    <Card heading="WrenHollow">
      <SettingsRow
        icon="seal"
        title={translate('Version %@', state.version)}
        detail={updateText(update, state.version) ?? undefined}
        control={
          <span className="settings-buttons">
            <button type="button" className="secondary-button" onClick={() => api.setOverlay({ kind: 'about' })}>
              {translate('About')}
            </button>
            {update.kind === 'ready' ? (
              <button type="button" className="primary-button" onClick={() => void desktop.restartToUpdate()}>
                {translate('Restart to Update')}
              </button>
            ) : update.kind !== 'unavailable' ? (
              <button type="button" className="secondary-button" disabled={busy} onClick={() => void desktop.checkForUpdates()}>
                {translate('Check for Updates')}
              </button>
            ) : null}
          </span>
        }
      />
      {update.kind !== 'unavailable' ? (
        <SettingsRow
          icon="refresh"
          title={translate('Check for updates automatically')}
          detail={translate(
            "Asks WrenHollow's website when WrenHollow opens and every few hours whether there's a new version, and downloads it so Restart to Update installs it. Nothing about you or your mail is sent.",
          )}
          control={
            <Switch
              label={translate('Check for updates automatically')}
              on={state.settings.checkForUpdates}
              onChange={(on) => void desktop.set({ checkForUpdates: on })}
            />
          }
        />
      ) : null}
    </Card>
  );
}

export function SystemCard() {
  const { desktop, platform } = useApp();
  const state = useDesktopState(desktop);
  if (!state) return null;
  const windows = platform === 'windows';
  const keepBlocked = state.keepRunningBlocked;
  const defaultApp = state.defaultMailApp;
  return (
    <Card heading={translate('System')}>
      {state.openAtSignInBlocked === null ? (
        <SettingsRow
          icon="laptop"
          title={translate('Open at sign-in')}
          detail={
            windows
              ? translate('Starts WrenHollow in the notification area when you sign in to Windows.')
              : translate('Starts WrenHollow in the system tray when you sign in.')
          }
          control={<Switch label={translate('Open at sign-in')} on={state.settings.openAtSignIn} onChange={(on) => void desktop.set({ openAtSignIn: on })} />}
        />
      ) : null}
      {keepBlocked !== 'notHere' ? (
        <SettingsRow
          icon="panel"
          title={translate('Keep running when the window is closed')}
          detail={
            keepBlocked === 'noTray'
              ? translate('Your desktop has no system tray, so closing the window quits WrenHollow.')
              : windows
                ? translate('Closing the window leaves WrenHollow in the notification area, so mail keeps syncing and notifying. Quit from its menu, or with Ctrl+Q.')
                : translate('Closing the window leaves WrenHollow in the system tray, so mail keeps syncing and notifying. Quit from its menu, or with Ctrl+Q.')
          }
          control={
            <Switch
              label={translate('Keep running when the window is closed')}
              on={state.settings.keepRunning && keepBlocked === null}
              disabled={keepBlocked !== null}
              onChange={(on) => void desktop.set({ keepRunning: on })}
            />
          }
        />
      ) : null}
      <SettingsRow
        icon="at"
        title={translate('Default mail app')}
        detail={defaultAppText(defaultApp, platform)}
        control={
          defaultApp.kind === 'isDefault' ? (
            <span className="chip">{translate('Default')}</span>
          ) : (
            <button
              type="button"
              className="secondary-button"
              disabled={defaultApp.kind === 'blocked'}
              onClick={() => void desktop.makeDefaultMailApp()}
            >
              {windows ? translate('Make Default…') : translate('Make Default')}
            </button>
          )
        }
      />
    </Card>
  );
}

export function NewMailCard() {
  const { desktop } = useApp();
  const state = useDesktopState(desktop);
  if (!state) return null;
  const blocked = state.notificationsBlocked !== null;
  return (
    <Card heading={translate('New mail')} note={translate('More than four at once arrive as one notification.')}>
      <SettingsRow
        icon="bell"
        title={translate('Notify me about new mail')}
        detail={
          blocked
            ? translate('Notifications come from the app on Windows and Linux.')
            : translate('Who it\'s from, the subject and the summary, for mail in your Inbox. Updates and Promotions stay quiet. Click one to open the conversation.')
        }
        control={
          <Switch
            label={translate('Notify me about new mail')}
            on={state.settings.notifyNewMail && !blocked}
            disabled={blocked}
            onChange={(on) => void desktop.set({ notifyNewMail: on })}
          />
        }
      />
    </Card>
  );
}

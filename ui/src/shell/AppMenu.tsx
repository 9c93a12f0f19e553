// The application menu opened from the sidebar's foot (and with F10).
import { translate, themeDisplayName } from '../i18n/language';
import { Menu, type MenuEntry } from '../primitives';
import { useApp } from '../root/context';
import { useDesktopState } from './Chrome';
import { shortcutLabel } from './keyboard';

export interface AppMenuProps {
  x: number;
  y: number;
  themeName: string;
  onClose: () => void;
}

export function AppMenu({ x, y, themeName, onClose }: AppMenuProps) {
  const { api, desktop, macKeys, cycleAppearance } = useApp();
  const desktopState = useDesktopState();
  const settings = (section: string) => () => api.setOverlay({ kind: 'settings', section });
  const entries: MenuEntry[] = [
    { kind: 'item', id: 'appearance', label: translate('Appearance'), icon: 'palette', detail: themeDisplayName(themeName), run: settings('appearance') },
    { kind: 'item', id: 'settings', label: translate('Settings…'), icon: 'settings', hint: shortcutLabel('settings', macKeys) ?? undefined, run: settings('general') },
    { kind: 'item', id: 'accounts', label: translate('Accounts…'), icon: 'users', run: settings('accounts') },
    { kind: 'item', id: 'rules', label: translate('Rules…'), icon: 'rules', run: settings('rules') },
    { kind: 'item', id: 'subscriptions', label: translate('Subscriptions'), icon: 'mail', run: () => api.setOverlay({ kind: 'subscriptions' }) },
    { kind: 'separator', id: 'sep-1' },
    { kind: 'item', id: 'cycle', label: translate('Cycle Appearance Mode'), icon: 'sun', hint: shortcutLabel('cycleAppearance', macKeys) ?? undefined, run: cycleAppearance },
    { kind: 'item', id: 'shortcuts', label: translate('Keyboard Shortcuts'), icon: 'keyboard', hint: shortcutLabel('shortcuts', macKeys) ?? undefined, run: () => api.setOverlay({ kind: 'shortcuts' }) },
    { kind: 'item', id: 'refresh', label: translate('Get New Mail'), icon: 'refresh', hint: 'F5', run: () => api.refresh() },
    { kind: 'separator', id: 'sep-2' },
  ];
  if (desktopState && desktopState.update.kind !== 'unavailable') {
    entries.push({
      kind: 'item',
      id: 'updates',
      label: translate('Check for Updates…'),
      icon: 'refresh',
      run: () => {
        api.setOverlay({ kind: 'settings', section: 'general' });
        void desktop.checkForUpdates();
      },
    });
  }
  entries.push(
    { kind: 'item', id: 'about', label: translate('About WrenHollow'), icon: 'info', run: () => api.setOverlay({ kind: 'about' }) },
    { kind: 'separator', id: 'sep-3' },
    { kind: 'item', id: 'quit', label: translate('Quit WrenHollow'), icon: 'power', hint: shortcutLabel('quit', macKeys) ?? undefined, run: () => void desktop.quit() },
  );
  return <Menu entries={entries} x={x} y={y} above label={translate('WrenHollow menu')} onClose={onClose} />;
}

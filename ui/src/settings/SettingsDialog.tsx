// Settings: one overlay with the list of sections on the left and the chosen section's page
// on the right. Every choice is stored where it belongs the moment it is made.
import { type KeyboardEvent, type ReactNode, useEffect, useRef, useSyncExternalStore } from 'react';
import { translate } from '../i18n/language';
import { Icon, ModalFrame, keepTabInside } from '../primitives';
import { useApp } from '../root/context';
import { belongsToInputMethod, isQuitPress } from '../shell/keyboard';
import type { AppearanceStore } from '../appearance/store';
import { AppearancePage } from '../appearance/AppearancePage';
import { AccountsPage } from './Accounts';
import { GeneralPage } from './General';
import { NotificationsPage } from './Notifications';
import { PrivacyPage } from './Privacy';
import { RulesPage } from './Rules';
import { ShortcutList } from './keyboard';
import { contributedPage, subscribeToPages } from './registry';
import './settings.css';


export const SECTIONS = [
  { id: 'general', label: 'General', icon: 'settings' },
  { id: 'appearance', label: 'Appearance', icon: 'palette' },
  { id: 'accounts', label: 'Accounts', icon: 'at' },
  { id: 'rules', label: 'Rules', icon: 'filter' },
  { id: 'composing', label: 'Composing', icon: 'compose' },
  { id: 'intelligence', label: 'Intelligence', icon: 'sparkle' },
  { id: 'notifications', label: 'Notifications', icon: 'bell' },
  { id: 'privacy', label: 'Privacy', icon: 'hand' },
  { id: 'keyboard', label: 'Keyboard', icon: 'keyboard' },
] as const;

export type SectionId = (typeof SECTIONS)[number]['id'];

export function findSection(id: string) {
  return SECTIONS.find((section) => section.id === id) ?? null;
}

function LaterVersion() {
  return (
    <section className="settings-card">
      <p className="settings-empty">{translate('This section arrives in a later version.')}</p>
    </section>
  );
}

function Contributed({ id }: { id: 'composing' | 'intelligence' }) {
  const Page = useSyncExternalStore(subscribeToPages, () => contributedPage(id));
  return Page ? <Page /> : <LaterVersion />;
}

export interface SettingsDialogProps {
  section: string;
  rule?: unknown;
  appearance: AppearanceStore;
  onClose: () => void;
}

export function SettingsDialog({ section, rule, appearance, onClose }: SettingsDialogProps) {
  const { api, macKeys } = useApp();
  const known = findSection(section);
  const current = known ?? SECTIONS[0];
  const selected = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    selected.current?.focus();
    return () => previous?.focus?.();
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    // Settings keeps the keyboard: the mail list's shortcuts stay quiet behind it, Quit aside.
    if (isQuitPress(event)) return;
    event.stopPropagation();
    if (event.key === 'Escape' && !event.defaultPrevented && !belongsToInputMethod(event.nativeEvent)) {
      event.preventDefault();
      onClose();
      return;
    }
    keepTabInside(event, dialog.current);
  };

  let page: ReactNode;
  if (!known) page = <LaterVersion />;
  else
    switch (known.id) {
      case 'general':
        page = <GeneralPage />;
        break;
      case 'appearance':
        page = <AppearancePage store={appearance} />;
        break;
      case 'accounts':
        page = <AccountsPage />;
        break;
      case 'rules':
        page = <RulesPage rule={rule} />;
        break;
      case 'composing':
      case 'intelligence':
        page = <Contributed id={known.id} />;
        break;
      case 'notifications':
        page = <NotificationsPage />;
        break;
      case 'privacy':
        page = <PrivacyPage />;
        break;
      case 'keyboard':
        page = (
          <section className="settings-card">
            <ShortcutList mac={macKeys} />
          </section>
        );
        break;
    }

  return (
    <ModalFrame
      frameRef={dialog}
      scrimClassName="is-settings"
      className="settings"
      label={translate('Settings')}
      onClose={onClose}
      onKeyDown={onKeyDown}
    >
      <nav className="settings-nav" aria-label={translate('Settings sections')}>
        {SECTIONS.map((item) => {
          const isCurrent = item.id === current.id;
          return (
            <button
              key={item.id}
              ref={isCurrent ? selected : undefined}
              type="button"
              className={isCurrent ? 'nav-item is-selected' : 'nav-item'}
              aria-current={isCurrent ? 'page' : undefined}
              onClick={() => api.setOverlay({ kind: 'settings', section: item.id })}
            >
              <Icon name={item.icon} size={15} className="nav-icon" />
              <span>{translate(item.label)}</span>
            </button>
          );
        })}
      </nav>
      <section className="settings-page" aria-label={translate(current.label)}>
        <div className="settings-top">
          <h1 className="settings-page-title">{translate(current.label)}</h1>
          <button type="button" className="icon-button" aria-label={translate('Close settings')} title={translate('Close (Esc)')} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
        {page}
      </section>
    </ModalFrame>
  );
}

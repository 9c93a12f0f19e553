// The narrow rails that stand in for the sidebar: the navigation rail of what needs the user
// and the accounts, and the tablet rail with the drawer button and new message.
import { translate } from '../i18n/language';
import { Icon } from '../primitives';
import { useApp } from '../root/context';
import { useMailbox } from './hooks';
import { sameMailbox } from './state';
import { accountLetter, countText } from './Sidebar';
import type { Mailbox } from './views';

/** A rail button's label: its title, and the count when there is one. */
export function railLabel(title: string, count: number | null | undefined): string {
  return count && count > 0 ? `${title}, ${count}` : title;
}

function RailButton({ title, icon, tile, count, chosen, onPress, children }: { title: string; icon?: string; tile?: string; count?: number | null; chosen?: boolean; onPress: () => void; children?: React.ReactNode }) {
  const shown = countText(count);
  return (
    <button type="button" className={`rail-button${chosen ? ' is-selected' : ''}`} title={title} aria-label={railLabel(title, count)} aria-current={chosen ? 'page' : undefined} onClick={onPress}>
      {children ?? (
        <span className="sidebar-icon" style={tile ? { background: tile, color: '#ffffff' } : undefined}>
          <Icon name={icon ?? 'tray'} size={15} />
        </span>
      )}
      {shown ? <span className="rail-count">{shown}</span> : null}
    </button>
  );
}

function useChosen() {
  const state = useMailbox();
  return (mailbox: Mailbox) => sameMailbox(state.mailbox, mailbox) && state.search.query.trim() === '' && !state.today.open;
}

function inboxTitle(accounts: number): string {
  return accounts > 1 ? translate('All Inboxes') : translate('Inbox');
}

function openAppMenu(api: ReturnType<typeof useApp>['api'], element: HTMLElement) {
  const rect = element.getBoundingClientRect();
  api.setOverlay({ kind: 'appMenu', x: rect.right + 6, y: rect.top });
}

export function NavigationRail() {
  const { api } = useApp();
  const state = useMailbox();
  const chosen = useChosen();
  const sidebar = state.sidebar;
  const accounts = sidebar?.accounts ?? [];
  const folders = sidebar?.folders ?? [];
  return (
    <nav className="rail" aria-label={translate('Navigation rail')}>
      <RailButton title={translate('Today')} icon="sun" tile="#D9480F" chosen={state.today.open} onPress={() => api.showToday()} />
      <RailButton title={inboxTitle(accounts.length)} icon="tray" tile="#1864AB" count={sidebar?.inboxUnread} chosen={chosen({ kind: 'inbox' })} onPress={() => api.chooseMailbox({ kind: 'inbox' })} />
      <RailButton title={translate('Snoozed')} icon="clock" tile="#946200" count={sidebar?.snoozed} chosen={chosen({ kind: 'snoozed' })} onPress={() => api.chooseMailbox({ kind: 'snoozed' })} />
      <hr className="rail-hairline" />
      {accounts.map((account) => {
        const own = folders.filter((folder) => folder.accountId === account.id && folder.role === 'inbox');
        const unread = own.reduce((sum, folder) => sum + folder.unread, 0);
        const inbox = own[0];
        return (
          <RailButton
            key={account.id}
            title={`${account.name} · ${account.address}`}
            count={unread}
            chosen={inbox ? chosen({ kind: 'folder', id: inbox.id }) : false}
            onPress={() => api.chooseMailbox(inbox ? { kind: 'folder', id: inbox.id } : { kind: 'inbox' })}
          >
            <span className="account-avatar">{accountLetter(account)}</span>
          </RailButton>
        );
      })}
      <span className="rail-spacer" />
      <RailButton title={translate('Ask your mailbox')} icon="sparkle" onPress={() => api.setOverlay({ kind: 'ask', question: '' })} />
      <button type="button" className="rail-button" title={translate('Settings')} aria-label={translate('Settings')} onClick={(event) => openAppMenu(api, event.currentTarget)}>
        <Icon name="settings" size={16} />
      </button>
    </nav>
  );
}

export function TabletRail({ onNewMessage }: { onNewMessage: () => void }) {
  const { api, toggleSidebar } = useApp();
  const state = useMailbox();
  const chosen = useChosen();
  const sidebar = state.sidebar;
  return (
    <nav className="rail is-tablet" aria-label={translate('Navigation rail')}>
      <button type="button" className="rail-button" title={translate('Mailboxes')} aria-label={translate('Mailboxes')} onClick={toggleSidebar}>
        <Icon name="menu" size={18} />
      </button>
      <button type="button" className="rail-button is-compose" title={translate('New message')} aria-label={translate('New message')} onClick={onNewMessage}>
        <Icon name="compose" size={18} />
      </button>
      <RailButton title={inboxTitle(sidebar?.accounts.length ?? 0)} icon="tray" tile="#1864AB" count={sidebar?.inboxUnread} chosen={chosen({ kind: 'inbox' })} onPress={() => api.chooseMailbox({ kind: 'inbox' })} />
      <RailButton title={translate('Waiting On')} icon="hourglass" tile="#5F3DC4" count={sidebar?.waitingOn} chosen={chosen({ kind: 'waitingOn' })} onPress={() => api.chooseMailbox({ kind: 'waitingOn' })} />
      <RailButton title={translate('Snoozed')} icon="clock" tile="#946200" count={sidebar?.snoozed} chosen={chosen({ kind: 'snoozed' })} onPress={() => api.chooseMailbox({ kind: 'snoozed' })} />
      <span className="rail-spacer" />
      <button type="button" className="rail-button" title={translate('Settings')} aria-label={translate('Settings')} onClick={(event) => openAppMenu(api, event.currentTarget)}>
        <Icon name="settings" size={16} />
      </button>
    </nav>
  );
}

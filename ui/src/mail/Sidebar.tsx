// The sidebar: the focus group, the mailboxes, the accounts with their folders, and the
// sync state at its foot. Conversations dragged from the list can be dropped on folders.
import { type DragEvent, type ReactNode, useContext, useState, useSyncExternalStore } from 'react';
import { ComposeContext } from '../compose/context';
import type { ComposeStore } from '../compose/store';
import { translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { Icon, Menu, type MenuEntry, setApart, useGrowingCount } from '../primitives';
import { useApp } from '../root/context';
import { preferences, updatePreferences } from '../storage';
import { startEmptyFolder } from './Dialogs';
import { type CategoryView, categoryIcon, categoryName, movedCategoryOrder } from './hygiene';
import { useOrderedCategories } from './HygieneDialogs';
import { droppedThreads, THREADS_DRAG_TYPE, useMailbox } from './hooks';
import { sameMailbox } from './state';
import type { AccountView, FolderRole, FolderView, Mailbox } from './views';

const ROLE_ICONS: Readonly<Record<FolderRole, string>> = {
  inbox: 'tray',
  sent: 'send',
  drafts: 'pencil',
  archive: 'archive',
  trash: 'trash',
  junk: 'junk',
  other: 'folder',
};

const NO_COUNT_ROLES = new Set<FolderRole>(['trash', 'junk', 'archive']);

export function accountLetter(account: AccountView): string {
  const source = account.name.trim() || account.address.trim();
  return source ? [...source][0].toUpperCase() : '?';
}

/** A count as the sidebar and rails show it: nothing at 0, "99+" above 99. */
export function countText(count: number | null | undefined): string | null {
  if (!count || count <= 0) return null;
  return count > 99 ? '99+' : String(count);
}

interface ItemProps {
  label: string;
  icon: string;
  tile?: string;
  count?: number | null;
  selected: boolean;
  title?: string;
  onChoose: () => void;
  dropTo?: Mailbox;
  dropAccount?: string;
  onContextMenu?: (x: number, y: number) => void;
  /** Opens the item's menu from the keyboard (ContextMenu key or Shift+F10). */
  keyboardMenu?: boolean;
  warning?: boolean;
  children?: ReactNode;
}

function SidebarItem({ label, icon, tile, count, selected, title, onChoose, dropTo, dropAccount, onContextMenu, keyboardMenu, warning, children }: ItemProps) {
  const { api, closeDrawer } = useApp();
  const [target, setTarget] = useState(false);
  const accepts = (event: DragEvent) => Boolean(dropTo) && event.dataTransfer.types.includes(THREADS_DRAG_TYPE);
  return (
    <li className="sidebar-entry">
      <button
        type="button"
        className={`sidebar-item${selected ? ' is-selected' : ''}${target ? ' is-drop-target' : ''}${warning ? ' is-warning' : ''}`}
        aria-current={selected ? 'page' : undefined}
        title={title}
        onClick={() => {
          closeDrawer();
          onChoose();
        }}
        onContextMenu={
          onContextMenu
            ? (event) => {
                event.preventDefault();
                onContextMenu(event.clientX, event.clientY);
              }
            : undefined
        }
        onKeyDown={
          onContextMenu && keyboardMenu
            ? (event) => {
                if (event.key !== 'ContextMenu' && !(event.key === 'F10' && event.shiftKey)) return;
                event.preventDefault();
                const rect = event.currentTarget.getBoundingClientRect();
                onContextMenu(rect.left + 24, rect.bottom);
              }
            : undefined
        }
        onDragOver={(event) => {
          if (!accepts(event)) return;
          event.preventDefault();
          event.dataTransfer.dropEffect = 'move';
          setTarget(true);
        }}
        onDragLeave={() => setTarget(false)}
        onDrop={(event) => {
          setTarget(false);
          if (!dropTo) return;
          event.preventDefault();
          const ids = droppedThreads(event.dataTransfer);
          if (ids.length === 0) return;
          if (dropAccount) {
            const rows = [...api.state.threads, ...(api.state.search.results ?? [])];
            const foreign = ids.some((id) => {
              const row = rows.find((candidate) => candidate.id === id);
              return !row || row.accountIds.some((account) => account !== dropAccount);
            });
            if (foreign) {
              api.notify(translate('Mail can only go to a folder in its own account'));
              return;
            }
          }
          void api.move(dropTo, ids);
        }}
      >
        <span className="sidebar-icon" style={tile ? { background: tile, color: '#ffffff' } : undefined}>
          <Icon name={icon} size={15} />
        </span>
        <bdi className="sidebar-label">{label}</bdi>
        {countText(count) ? <span className="sidebar-count">{countText(count)}</span> : null}
      </button>
      {children}
    </li>
  );
}

function syncState(accounts: AccountView[]): { icon: string; label: string; title: string; spinning?: boolean } {
  if (accounts.length === 0) return { icon: 'refresh', label: 'No accounts', title: '' };
  const syncing = accounts.find((account) => account.state.kind === 'syncing');
  if (syncing && syncing.state.kind === 'syncing') return { icon: 'refresh', label: 'Syncing', title: translateSentence(syncing.state.step), spinning: true };
  const failed = accounts.find((account) => account.state.kind === 'failed');
  if (failed && failed.state.kind === 'failed') return { icon: 'warning', label: 'Sync problem', title: translateSentence(failed.state.message) };
  return { icon: 'refresh', label: 'Synced just now', title: translate('Get New Mail') };
}

const NO_OUTBOX = { subscribe: () => () => {}, state: { outbox: [] } } as unknown as ComposeStore;

function useOutbox(): { count: number; failed: boolean } {
  const compose = useContext(ComposeContext) ?? NO_OUTBOX;
  const outbox = useSyncExternalStore(compose.subscribe, () => compose.state.outbox);
  return { count: outbox.length, failed: outbox.some((item) => item.lastError !== null) };
}

function CategoryItems({ isChosen }: { isChosen: (mailbox: Mailbox) => boolean }) {
  const { api } = useApp();
  const categories = useOrderedCategories();
  const [menu, setMenu] = useState<{ x: number; y: number; category: CategoryView } | null>(null);
  const move = (category: CategoryView, step: -1 | 1) => {
    const order = movedCategoryOrder(categories, preferences().categoryOrder, category.id, step);
    if (order) updatePreferences({ categoryOrder: order });
  };
  const entries = (category: CategoryView): MenuEntry[] => {
    const at = categories.findIndex((candidate) => candidate.id === category.id);
    const moves: MenuEntry[] = [
      { kind: 'item', id: 'up', label: translate('Move Up'), disabled: at <= 0, run: () => move(category, -1) },
      { kind: 'item', id: 'down', label: translate('Move Down'), disabled: at >= categories.length - 1, run: () => move(category, 1) },
    ];
    if (category.isBuiltIn) return moves;
    return [
      ...moves,
      { kind: 'separator', id: 'own' },
      { kind: 'item', id: 'edit', label: translate('Edit Category…'), run: () => api.setOverlay({ kind: 'categoryEditor', id: category.id }) },
      { kind: 'item', id: 'delete', label: translate('Delete Category…'), run: () => api.setOverlay({ kind: 'deleteCategory', category }) },
    ];
  };
  return (
    <>
      <h2 className="sidebar-heading">{translate('Categories')}</h2>
      <ul className="sidebar-group">
        {categories.map((category) => (
          <SidebarItem
            key={category.id}
            label={categoryName(category)}
            icon={categoryIcon(category.symbol)}
            count={category.unread}
            selected={isChosen({ kind: 'category', id: category.id })}
            onChoose={() => api.chooseMailbox({ kind: 'category', id: category.id })}
            onContextMenu={(x, y) => setMenu({ x, y, category })}
            keyboardMenu
          />
        ))}
        <SidebarItem label={translate('New category')} icon="plus" selected={false} onChoose={() => api.setOverlay({ kind: 'categoryEditor', id: null })} />
      </ul>
      {menu ? (
        <Menu x={menu.x} y={menu.y} label={translate('%@ actions', setApart(categoryName(menu.category)))} entries={entries(menu.category)} onClose={() => setMenu(null)} />
      ) : null}
    </>
  );
}

// A server may offer thousands of folders: the open accounts draw this many between them at
// first, and as many more each time the sidebar is scrolled near its end.
const FOLDERS_STEP = 200;

export function Sidebar() {
  const { api } = useApp();
  const state = useMailbox();
  const outbox = useOutbox();
  const [openAccounts, setOpenAccounts] = useState<ReadonlySet<string>>(new Set());
  const [menu, setMenu] = useState<{ x: number; y: number; role: 'trash' | 'junk'; accountId: string | null } | null>(null);
  const sidebar = state.sidebar;
  const accounts = sidebar?.accounts ?? [];
  const folders = sidebar?.folders ?? [];
  const isChosen = (mailbox: Mailbox) => sameMailbox(state.mailbox, mailbox) && state.search.query.trim() === '' && !state.today.open;
  const choose = (mailbox: Mailbox) => api.chooseMailbox(mailbox);
  const emptyMenu = (role: 'trash' | 'junk', accountId: string | null) => (x: number, y: number) => setMenu({ x, y, role, accountId });
  const fixedItem = (kind: 'flagged' | 'drafts' | 'sent' | 'archive' | 'junk' | 'trash', label: string, icon: string, count?: number) => (
    <SidebarItem
      key={kind}
      label={translate(label)}
      icon={icon}
      count={count}
      selected={isChosen({ kind })}
      onChoose={() => choose({ kind })}
      dropTo={['archive', 'junk', 'trash'].includes(kind) && !isChosen({ kind }) ? { kind } : undefined}
      onContextMenu={kind === 'trash' || kind === 'junk' ? emptyMenu(kind, null) : undefined}
    />
  );
  const inboxOf = (account: AccountView) => folders.find((folder) => folder.accountId === account.id && folder.role === 'inbox');
  // Inbox, Archive, Trash and Junk folders take a move by kind; other folders a move there.
  const folderDrop = (folder: FolderView): Mailbox | undefined => {
    if (folder.role === 'sent' || folder.role === 'drafts') return undefined;
    if (isChosen({ kind: 'folder', id: folder.id })) return undefined;
    return folder.role === 'other' ? { kind: 'folder', id: folder.id } : { kind: folder.role };
  };
  const foot = syncState(accounts);
  const [folderBudget, onSidebarScroll] = useGrowingCount(FOLDERS_STEP, folders.length, openAccounts);
  let undrawn = folderBudget;

  return (
    <nav className="sidebar" aria-label={translate('Mailboxes')} onScroll={onSidebarScroll}>
      <ul className="sidebar-group">
        <SidebarItem label={translate('Today')} icon="sun" tile="#D9480F" selected={state.today.open} onChoose={() => api.showToday()} />
        <SidebarItem
          label={accounts.length > 1 ? translate('All Inboxes') : translate('Inbox')}
          icon="tray"
          tile="#1864AB"
          count={sidebar?.inboxUnread}
          selected={isChosen({ kind: 'inbox' })}
          onChoose={() => choose({ kind: 'inbox' })}
          dropTo={isChosen({ kind: 'inbox' }) ? undefined : { kind: 'inbox' }}
        />
        <SidebarItem label={translate('Waiting On')} icon="hourglass" tile="#5F3DC4" count={sidebar?.waitingOn} selected={isChosen({ kind: 'waitingOn' })} onChoose={() => choose({ kind: 'waitingOn' })} />
        <SidebarItem label={translate('Snoozed')} icon="clock" tile="#946200" count={sidebar?.snoozed} selected={isChosen({ kind: 'snoozed' })} onChoose={() => choose({ kind: 'snoozed' })} />
      </ul>
      <h2 className="sidebar-heading">{translate('Mailboxes')}</h2>
      <ul className="sidebar-group">
        {fixedItem('flagged', 'Flagged', 'flag', sidebar?.flagged)}
        {fixedItem('drafts', 'Drafts', 'pencil', sidebar?.drafts)}
        {outbox.count > 0 ? (
          <SidebarItem
            label={translate('Outbox')}
            icon={outbox.failed ? 'warning' : 'send'}
            count={outbox.count}
            warning={outbox.failed}
            title={outbox.failed ? translate("Some messages couldn't be sent") : translate('Waiting to send')}
            selected={false}
            onChoose={() => api.setOverlay({ kind: 'outbox' })}
          />
        ) : null}
        {fixedItem('sent', 'Sent', 'send')}
        {fixedItem('archive', 'Archive', 'archive')}
        {fixedItem('junk', 'Junk', 'junk')}
        {fixedItem('trash', 'Trash', 'trash')}
      </ul>
      {sidebar && accounts.length === 0 ? null : <CategoryItems isChosen={isChosen} />}
      {accounts.length > 0 ? <h2 className="sidebar-heading">{translate('Accounts')}</h2> : null}
      <ul className="sidebar-group">
        {accounts.map((account) => {
          const inbox = inboxOf(account);
          const own = folders.filter((folder) => folder.accountId === account.id);
          const unread = own.filter((folder) => folder.role === 'inbox').reduce((sum, folder) => sum + folder.unread, 0);
          const open = openAccounts.has(account.id);
          const drawn = open ? own.slice(0, undrawn) : [];
          undrawn -= drawn.length;
          const toggle = () =>
            setOpenAccounts((current) => {
              const next = new Set(current);
              if (next.has(account.id)) next.delete(account.id);
              else next.add(account.id);
              return next;
            });
          return (
            <SidebarItem
              key={account.id}
              label={account.name || account.address}
              icon="mail"
              count={unread}
              title={account.address}
              selected={inbox ? isChosen({ kind: 'folder', id: inbox.id }) : false}
              onChoose={() => choose(inbox ? { kind: 'folder', id: inbox.id } : { kind: 'inbox' })}
            >
              <span className="account-avatar" aria-hidden="true">
                {accountLetter(account)}
              </span>
              {account.state.kind === 'needsSignIn' ? (
                <button
                  type="button"
                  className="account-problem"
                  title={translate('%@ Click to sign in again.', translateSentence(account.state.message))}
                  onClick={() => api.setOverlay({ kind: 'addAccount', address: account.address, accountId: account.id })}
                >
                  <Icon name="key" size={13} /> {translate('Sign in again')}
                </button>
              ) : account.state.kind === 'failed' ? (
                <button type="button" className="account-problem" title={translate('%@ Click to try again.', translateSentence(account.state.message))} onClick={() => api.refresh()}>
                  <Icon name="warning" size={13} /> {translate('Sync problem')}
                </button>
              ) : null}
              <button
                type="button"
                className="icon-button disclosure"
                aria-expanded={open}
                aria-label={open ? translate("Hide %@'s folders", setApart(account.name)) : translate("Show %@'s folders", setApart(account.name))}
                onClick={toggle}
              >
                <Icon name={open ? 'chevronDown' : 'chevronRight'} size={12} />
              </button>
              {open ? (
                <ul className="sidebar-folders" aria-label={translate("%@'s folders", setApart(account.name))}>
                  {drawn.map((folder) => (
                    <SidebarItem
                      key={folder.id}
                      label={folder.name}
                      icon={ROLE_ICONS[folder.role] ?? 'folder'}
                      count={NO_COUNT_ROLES.has(folder.role) ? null : folder.unread}
                      selected={isChosen({ kind: 'folder', id: folder.id })}
                      onChoose={() => choose({ kind: 'folder', id: folder.id })}
                      dropTo={folderDrop(folder)}
                      dropAccount={account.id}
                      onContextMenu={folder.role === 'trash' || folder.role === 'junk' ? emptyMenu(folder.role, account.id) : undefined}
                    />
                  ))}
                </ul>
              ) : null}
            </SidebarItem>
          );
        })}
        <SidebarItem label={translate('Add account')} icon="plus" selected={false} onChoose={() => api.setOverlay({ kind: 'addAccount' })} />
      </ul>
      <div className="sidebar-foot">
        <button type="button" className={`sync-state${foot.spinning ? ' is-spinning' : ''}`} title={foot.title} onClick={() => api.refresh()}>
          <Icon name={foot.icon} size={14} />
          <span>{translate(foot.label)}</span>
        </button>
      </div>
      {menu ? (
        <Menu
          x={menu.x}
          y={menu.y}
          label={translate(menu.role === 'trash' ? 'Empty Trash…' : 'Empty Junk…')}
          entries={[
            {
              kind: 'item',
              id: 'empty',
              danger: true,
              label: translate(menu.role === 'trash' ? 'Empty Trash…' : 'Empty Junk…'),
              run: () => void startEmptyFolder(api, menu.role, menu.accountId),
            },
          ]}
          onClose={() => setMenu(null)}
        />
      ) : null}
    </nav>
  );
}

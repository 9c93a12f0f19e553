// The conversation list: header with title, unread pill and filter; the server-search line;
// a virtualised list box of rows that can be selected, opened, dragged and right-clicked.
import { Fragment, type MouseEvent as ReactMouseEvent, memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useAppearance } from '../appearance/store';
import { currentLocale, translate } from '../i18n/language';
import { Icon, Menu, type MenuEntry, subjectText } from '../primitives';
import { useApp } from '../root/context';
import { deviceWording } from '../shell/layout';
import { usePreferences } from '../storage';
import { type ActionId, SWIPE_ACTIONS, swipePrefs, swipeSides } from './actions';
import { mailActionContext, runConversationAction } from './commands';
import { THREADS_DRAG_TYPE, useMailbox } from './hooks';
import { type CategoryView, categoryIcon, categoryName, categoryShortName, waitingText } from './hygiene';
import { useOrderedCategories } from './HygieneDialogs';
import { hasChips, initials, listWindow, rowMetrics, scrollToShow, senderText } from './list';
import { type ListFilter, type MailboxState, sameMailbox, visibleRows } from './state';
import { type OfferedSwipe, type SwipeSides, SwipeStrip, useSwipe } from './swipe';
import type { Mailbox, SidebarView, ThreadRowView } from './views';
import { appearanceStore } from '../appearance/shared';

const FIXED_TITLES: Readonly<Record<string, string>> = {
  flagged: 'Flagged',
  snoozed: 'Snoozed',
  sent: 'Sent',
  drafts: 'Drafts',
  archive: 'Archive',
  junk: 'Junk',
  trash: 'Trash',
  waitingOn: 'Waiting On',
};

export function mailboxTitle(mailbox: Mailbox, sidebar: SidebarView | null, categories: readonly CategoryView[] = []): string {
  if (mailbox.kind === 'inbox') return (sidebar?.accounts.length ?? 0) > 1 ? translate('All Inboxes') : translate('Inbox');
  if (mailbox.kind === 'folder') {
    const folder = sidebar?.folders.find((candidate) => candidate.id === mailbox.id);
    if (!folder) return translate('Folder');
    if (folder.role === 'inbox') return sidebar?.accounts.find((account) => account.id === folder.accountId)?.name ?? folder.name;
    return folder.name;
  }
  if (mailbox.kind === 'category') {
    const category = categories.find((candidate) => candidate.id === mailbox.id);
    return category ? categoryName(category) : translate('Category');
  }
  return translate(FIXED_TITLES[mailbox.kind] ?? 'Inbox');
}

const DAY = 86_400_000;

/** When a snoozed conversation comes back: a near day by name and the time, else the date. */
export function untilText(ms: number, now: number, locale: string): string {
  const date = new Date(ms);
  const today = new Date(now);
  const startOfToday = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
  const time = date.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  const day = Math.floor((ms - startOfToday) / DAY);
  if (day === 0) return translate('Today, %@', time);
  if (day === -1) return translate('Yesterday, %@', time);
  if (day === 1) return translate('Tomorrow, %@', time);
  if (day > 1 && day < 7) return date.toLocaleDateString(locale, { weekday: 'short' });
  return date.toLocaleDateString(locale, { day: 'numeric', month: 'short', year: date.getFullYear() === today.getFullYear() ? undefined : 'numeric' });
}

export function rowDate(ms: number, now: number, locale: string): string {
  const date = new Date(ms);
  const today = new Date(now);
  const startOfToday = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
  if (ms >= startOfToday && ms < startOfToday + DAY) return date.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  if (ms >= startOfToday - 6 * DAY && ms < startOfToday) return date.toLocaleDateString(locale, { weekday: 'short' });
  if (date.getFullYear() === today.getFullYear()) return date.toLocaleDateString(locale, { day: 'numeric', month: 'short' });
  return date.toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' });
}

// Each name is isolated: a name holding direction overrides (U+202E and the like) would
// otherwise turn around the names after it and the rest of the row.
export function SenderNames({ names }: { names: readonly string[] }) {
  return (
    <>
      {names.map((name, index) => (
        <Fragment key={index}>
          {index > 0 ? ', ' : null}
          <bdi>{name}</bdi>
        </Fragment>
      ))}
    </>
  );
}

interface RowProps {
  row: ThreadRowView;
  top: number;
  height: number;
  selected: boolean;
  focused: boolean;
  open: boolean;
  own: ReadonlySet<string>;
  now: number;
  onClick: (row: ThreadRowView, event: ReactMouseEvent) => void;
  onContextMenu: (row: ThreadRowView, event: ReactMouseEvent) => void;
  onDragStart: (row: ThreadRowView, event: React.DragEvent) => void;
  sides: SwipeSides;
  draggable: boolean;
  onSwipe: (row: ThreadRowView, choice: OfferedSwipe) => void;
}

const ThreadRow = memo(function ThreadRow({ row, top, height, selected, focused, open, own, now, onClick, onContextMenu, onDragStart, sides, draggable, onSwipe }: RowProps) {
  const element = useRef<HTMLDivElement>(null);
  const swipe = useSwipe(element, sides, (choice) => onSwipe(row, choice));
  const waiting = row.hygiene?.waitingSinceMs != null ? waitingText(row.hygiene.waitingSinceMs, now) : null;
  const sender = senderText(row.participants, own);
  const senderLabel = sender.kind === 'names' ? sender.text : sender.kind === 'me' ? translate('Me') : translate('No sender');
  const subject = subjectText(row.subject);
  const preview = row.summary ?? row.snippet;
  const date = rowDate(row.dateMs, now, currentLocale());
  const label = [
    row.unreadCount > 0 ? translate('Unread') : null,
    row.isFlagged ? translate('Flagged') : null,
    row.isPinned ? translate('Pinned') : null,
    row.isPhishing ? translate('Suspicious') : null,
    senderLabel,
    subject,
    preview,
    date,
    row.messageCount > 1 ? translate('%lld messages', row.messageCount) : null,
    row.hasAttachments ? translate('Has attachments') : null,
    row.hygiene?.isMuted ? translate('Muted') : null,
    waiting,
  ]
    .filter(Boolean)
    .join(', ');
  const code = row.signInCode && (row.signInCode.expiresAtMs === null || row.signInCode.expiresAtMs > now) ? row.signInCode : null;
  return (
    <div className="row-slot" style={{ top, height }}>
    <SwipeStrip offset={swipe.offset} width={swipe.offset !== 0 ? (element.current?.clientWidth ?? 0) : 0} sides={sides} row={row} run={(choice) => {
      swipe.close();
      onSwipe(row, choice);
    }} />
    <div
      ref={element}
      role="option"
      id={`row-${row.id}`}
      aria-selected={selected}
      aria-label={label}
      data-thread-id={row.id}
      className={`thread-row${selected ? ' is-selected' : ''}${focused ? ' is-focused' : ''}${open ? ' is-open' : ''}${row.unreadCount > 0 ? ' is-unread' : ''}${swipe.offset !== 0 ? ' is-swiped' : ''}`}
      style={swipe.offset !== 0 ? { transform: `translateX(${swipe.offset}px)` } : undefined}
      draggable={draggable && swipe.offset === 0}
      onClick={(event) => {
        if (swipe.consumesClick()) return;
        onClick(row, event);
      }}
      onContextMenu={(event) => onContextMenu(row, event)}
      onDragStart={(event) => onDragStart(row, event)}
      onPointerDown={swipe.onPointerDown}
      onPointerMove={swipe.onPointerMove}
      onPointerUp={swipe.onPointerUp}
      onPointerCancel={swipe.onPointerCancel}
    >
      <span className={`avatar${row.unreadCount > 0 || open ? ' is-strong' : ''}`} aria-hidden="true">
        {initials(row.participants[0])}
      </span>
      <div className="row-text">
        <div className="row-line">
          {row.unreadCount > 0 ? <span className="unread-dot" aria-hidden="true" /> : null}
          <span className="row-sender">{sender.kind === 'names' ? <SenderNames names={sender.names} /> : senderLabel}</span>
          {row.messageCount > 1 ? <span className="row-count">{row.messageCount}</span> : null}
          {row.isPinned ? <Icon name="pin" size={12} /> : null}
          {row.isFlagged ? <Icon name="flag" size={12} label={translate('Flagged')} /> : null}
          {row.hygiene?.isMuted ? <Icon name="mute" size={12} label={translate('Muted')} /> : null}
          <span className="row-date">{date}</span>
        </div>
        <div className="row-subject">{subject}</div>
        <div className={row.summary ? 'row-preview is-summary' : 'row-preview'}>{preview}</div>
        {hasChips(row, now) ? (
          <div className="row-chips">
            {row.isPhishing ? <span className="chip is-danger">{translate('Suspicious')}</span> : null}
            {code ? (
              row.isPhishing ? (
                <span className="chip">{code.display}</span>
              ) : (
                <button
                  type="button"
                  className="chip"
                  aria-label={translate('Copy the code %@', code.display)}
                  onClick={(event) => {
                    event.stopPropagation();
                    void navigator.clipboard?.writeText(code.code).catch(() => {});
                  }}
                >
                  {code.display}
                </button>
              )
            ) : null}
            {row.hasAttachments ? <span className="chip">{translate('Has attachments')}</span> : null}
            {row.snoozedUntilMs !== null ? <span className="chip">{translate('Until %@', untilText(row.snoozedUntilMs, now, currentLocale()))}</span> : null}
            {waiting ? <span className="chip">{waiting}</span> : null}
          </div>
        ) : null}
      </div>
    </div>
    </div>
  );
});

export function ThreadList({ onContextMenu }: { onContextMenu: (x: number, y: number) => void }) {
  const { api, layout, platform } = useApp();
  const state = useMailbox();
  const appearance = useAppearance(appearanceStore());
  const rows = useMemo(() => visibleRows(state), [state]);
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // Until the list is laid out, the window's height stands in for its own: no smaller, so the
  // first frame has every row that can show.
  const [viewport, setViewport] = useState(() => globalThis.innerHeight || 600);
  const [now, setNow] = useState(() => Date.now());
  const [filterMenu, setFilterMenu] = useState<{ x: number; y: number } | null>(null);
  const pointerFocus = useRef(false);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const measure = () => setViewport(element.clientHeight || 600);
    if (typeof ResizeObserver !== 'function') {
      measure();
      return;
    }
    // The observer reports the first height once the window has been laid out. Asking for it
    // here would lay out the whole window in the middle of the first commit, before the root's
    // style variables are set, and then again for the frame.
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const searching = state.search.query.trim() !== '';
  useEffect(() => {
    scroller.current?.scrollTo?.({ top: 0 });
    setScrollTop(0);
  }, [state.mailbox, state.search.query]);

  const metrics = rowMetrics(layout === 'phone', appearance.snapshot.density, 13, 1);
  const heights = useMemo(() => rows.map((row) => (hasChips(row, now) ? metrics.withChips : metrics.base)), [rows, now, metrics.base, metrics.withChips]);
  const window = listWindow(heights, metrics.gap, scrollTop, viewport);

  // Keep the focused row in view.
  useEffect(() => {
    const index = rows.findIndex((row) => row.id === state.focusId);
    if (index < 0 || !scroller.current) return;
    const to = scrollToShow(window.offsets[index], heights[index], scroller.current.scrollTop, viewport);
    if (to !== null) scroller.current.scrollTop = to;
  }, [state.focusId]); // eslint-disable-line react-hooks/exhaustive-deps

  const own = useMemo(() => new Set((state.sidebar?.accounts ?? []).map((account) => account.address.toLowerCase())), [state.sidebar]);
  const categories = useOrderedCategories();
  const prefs = usePreferences();
  const sides = useMemo(
    () => swipeSides(swipePrefs(prefs.swipes, platform === 'android'), mailActionContext(api)),
    // The offered swipes change with the mailbox, the search and the categories only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [prefs.swipes, platform, state.mailbox, searching, state.sidebar, categories],
  );
  const onSwipe = (row: ThreadRowView, choice: OfferedSwipe) => {
    const action: ActionId = SWIPE_ACTIONS[choice];
    if (choice === 'move') api.click(row.id, 'single');
    runConversationAction(api, action, mailActionContext(api, { targets: [row.id], rows: [row] }));
  };
  const selected = useMemo(() => new Set(state.selection), [state.selection]);

  const onClick = (row: ThreadRowView, event: ReactMouseEvent) => {
    if (event.shiftKey) api.click(row.id, 'range');
    else if (event.ctrlKey || event.metaKey) api.click(row.id, 'toggle');
    else api.open(row.id);
    pointerFocus.current = true;
    scroller.current?.focus();
  };
  const onRowMenu = (row: ThreadRowView, event: ReactMouseEvent) => {
    event.preventDefault();
    if (!api.state.selection.includes(row.id)) api.click(row.id, 'single');
    onContextMenu(event.clientX, event.clientY);
  };
  const onDragStart = (row: ThreadRowView, event: React.DragEvent) => {
    const ids = api.state.selection.includes(row.id) ? api.state.selection : [row.id];
    event.dataTransfer.setData(THREADS_DRAG_TYPE, JSON.stringify(ids));
    event.dataTransfer.effectAllowed = 'move';
    const chip = document.createElement('div');
    chip.className = 'drag-chip';
    chip.textContent = ids.length > 1 ? translate('%lld conversations', ids.length) : subjectText(row.subject);
    document.body.append(chip);
    event.dataTransfer.setDragImage?.(chip, 12, chip.offsetHeight / 2);
    setTimeout(() => chip.remove(), 0);
  };

  const title = searching ? translate('Results for “%@”', state.search.query.trim()) : mailboxTitle(state.mailbox, state.sidebar, categories);
  const showTabs = !searching && (state.mailbox.kind === 'inbox' || state.mailbox.kind === 'category') && categories.length > 0;
  const chosenCategory = state.mailbox.kind === 'category' ? categories.find((category) => 'id' in state.mailbox && category.id === state.mailbox.id) : undefined;
  const sorting = chosenCategory && !chosenCategory.isBuiltIn && chosenCategory.sorting.kind === 'waiting' && !chosenCategory.sorting.byDescription ? chosenCategory : null;
  const unread = rows.filter((row) => row.unreadCount > 0).length;
  const filters: Array<[ListFilter, string]> = [
    ['all', 'Show All'],
    ['unread', 'Unread'],
    ['flagged', 'Flagged'],
    ['attachments', 'Has Attachments'],
  ];
  const filterEntries: MenuEntry[] = filters.map(([filter, label]) => ({
    kind: 'item',
    id: `filter-${filter}`,
    label: translate(label),
    icon: state.filter === filter ? 'check' : undefined,
    run: () => api.setFilter(filter),
  }));

  return (
    <section className="thread-list" aria-label={translate('Messages')}>
      <header className="list-header">
        <h2 className="list-title">{title}</h2>
        {!searching && unread > 0 ? <span className="new-pill">{translate('%lld new', unread)}</span> : null}
        <button
          type="button"
          className={`icon-button${state.filter !== 'all' ? ' is-on' : ''}`}
          aria-label={translate('Filter messages')}
          onClick={(event) => {
            const rect = event.currentTarget.getBoundingClientRect();
            setFilterMenu({ x: rect.right - 200, y: rect.bottom + 4 });
          }}
        >
          <Icon name="filter" />
        </button>
      </header>
      {showTabs ? <CategoryTabs categories={categories} mailbox={state.mailbox} /> : null}
      {sorting ? (
        <div className="sorting-banner" role="region" aria-label={translate('File older mail into %@?', categoryName(sorting))}>
          <p>
            <strong>{translate('File older mail into %@?', categoryName(sorting))}</strong>{' '}
            {translate('New mail its rules match is filed here as it arrives. They can also run over your Inbox now.')}
          </p>
          <div className="sorting-buttons">
            <button type="button" className="primary-button" onClick={() => void api.hygiene.applyRulesToCategory(sorting.id)}>
              {translate('Apply Rules to Inbox')}
            </button>
            <button type="button" className="secondary-button" onClick={() => void api.hygiene.newMailOnly(sorting.id)}>
              {translate('New Mail Only')}
            </button>
          </div>
        </div>
      ) : null}
      {searching ? <SearchLine state={state} sentence={translate(deviceWording(platform, layout).matches)} /> : null}
      <div
        ref={scroller}
        className="list-scroller"
        role="listbox"
        aria-multiselectable="true"
        aria-label={title}
        aria-activedescendant={state.focusId ? `row-${state.focusId}` : undefined}
        tabIndex={0}
        data-pane="list"
        onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
        onMouseDown={() => (pointerFocus.current = true)}
        onFocus={() => {
          if (!pointerFocus.current && !api.state.focusId && !api.state.openId) {
            const first = window.offsets.findIndex((offset) => offset >= scrollTop);
            api.focusFirst(rows[Math.max(0, first)]?.id);
          }
          pointerFocus.current = false;
        }}
      >
        <div className="list-canvas" style={{ height: window.total }}>
          {rows.slice(window.first, window.last + 1).map((row, index) => {
            const at = window.first + index;
            return (
              <ThreadRow
                key={row.id}
                row={row}
                top={window.offsets[at]}
                height={heights[at]}
                selected={selected.has(row.id)}
                focused={state.focusId === row.id}
                open={state.openId === row.id}
                own={own}
                now={now}
                onClick={onClick}
                onContextMenu={onRowMenu}
                onDragStart={onDragStart}
                sides={sides}
                draggable={platform !== 'android'}
                onSwipe={onSwipe}
              />
            );
          })}
        </div>
        {state.listLoaded && rows.length === 0 ? (
          <div className="list-empty">
            <p className="list-empty-title">{translate('Nothing here')}</p>
            <p>
              {state.listError ??
                (searching
                  ? translate('No mail on this device matches. Search on Server looks further back.')
                  : translate('Mail that lands in %@ will show up here.', title))}
            </p>
          </div>
        ) : null}
      </div>
      {filterMenu ? (
        <Menu entries={filterEntries} x={filterMenu.x} y={filterMenu.y} label={translate('Filter messages')} onClose={() => setFilterMenu(null)} />
      ) : null}
    </section>
  );
}

function SearchLine({ state, sentence }: { state: MailboxState; sentence: string }) {
  const { api } = useApp();
  if (state.search.server === 'running') return <p className="search-line">{translate('Searching your mail servers…')}</p>;
  if (state.search.server === 'done') {
    return (
      <p className="search-line">
        {state.search.serverFound === null ? translate("These servers can't search.") : translate('%lld more found on the server.', state.search.serverFound)}
      </p>
    );
  }
  return (
    <p className="search-line">
      {sentence}{' '}
      <button type="button" className="link-button" onClick={() => void api.searchServer()}>
        {translate('Search on Server')}
      </button>
    </p>
  );
}

const VISIBLE_TABS = 3;

function CategoryTabs({ categories, mailbox }: { categories: CategoryView[]; mailbox: Mailbox }) {
  const { api } = useApp();
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const shown = categories.slice(0, VISIBLE_TABS);
  const rest = categories.slice(VISIBLE_TABS);
  const chosenRest = rest.find((category) => sameMailbox(mailbox, { kind: 'category', id: category.id }));
  const tab = (key: string, label: string, chosen: boolean, choose: () => void, count?: number) => (
    <button key={key} type="button" role="tab" aria-selected={chosen} className={`category-tab${chosen ? ' is-chosen' : ''}`} onClick={choose}>
      <bdi>{label}</bdi>
      {count && count > 0 ? <span className="tab-count">{count > 99 ? '99+' : count}</span> : null}
    </button>
  );
  return (
    <div className="category-tabs" role="tablist" aria-label={translate('Categories')}>
      {tab('all', translate('All'), mailbox.kind === 'inbox', () => api.chooseMailbox({ kind: 'inbox' }))}
      {shown.map((category) =>
        tab(category.id, categoryShortName(category), sameMailbox(mailbox, { kind: 'category', id: category.id }), () => api.chooseMailbox({ kind: 'category', id: category.id }), category.unread),
      )}
      {rest.length > 0 ? (
        <button
          type="button"
          role="tab"
          aria-selected={Boolean(chosenRest)}
          aria-haspopup="menu"
          className={`category-tab${chosenRest ? ' is-chosen' : ''}`}
          onClick={(event) => {
            const rect = event.currentTarget.getBoundingClientRect();
            setMenu({ x: rect.left, y: rect.bottom + 4 });
          }}
        >
          <bdi>{chosenRest ? categoryShortName(chosenRest) : translate('More')}</bdi>
          <Icon name={chosenRest ? 'chevronDown' : 'more'} size={12} />
        </button>
      ) : null}
      {menu ? (
        <Menu
          x={menu.x}
          y={menu.y}
          label={translate('More')}
          entries={rest.map((category) => ({
            kind: 'item',
            id: category.id,
            label: categoryName(category),
            icon: chosenRest?.id === category.id ? 'check' : categoryIcon(category.symbol),
            detail: category.unread > 0 ? String(category.unread) : undefined,
            run: () => api.chooseMailbox({ kind: 'category', id: category.id }),
          }))}
          onClose={() => setMenu(null)}
        />
      ) : null}
    </div>
  );
}

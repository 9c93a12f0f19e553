// The window's own chrome: the title strip the window is dragged by, the search field,
// the pane tools that carry search and "New message" in some looks, the update pill, the
// caption buttons of the plain strip and the phone layout's floating button.
import { type KeyboardEvent, useSyncExternalStore } from 'react';
import { translate } from '../i18n/language';
import { Icon } from '../primitives';
import { useApp } from '../root/context';
import { belongsToInputMethod } from './keyboard';
import { isSingleColumn, isWide } from './layout';
import type { PageBridge } from '../transport';

const DRAG = { 'data-wh-drag-region': '' };

export function useFrameState() {
  const { api } = useApp();
  return useSyncExternalStore(api.subscribe, () => api.state);
}

export function useDesktopState() {
  const { desktop } = useApp();
  return useSyncExternalStore(desktop.subscribe, () => desktop.state);
}

function pageWindow(): PageBridge['window'] | undefined {
  const bridge = (window as unknown as { __WRENHOLLOW_BRIDGE__?: PageBridge }).__WRENHOLLOW_BRIDGE__;
  return bridge?.window;
}

export function SearchField() {
  const { api, layout, macKeys, searchRef, toggleSidebar } = useApp();
  const { search } = useFrameState();
  const narrow = !isWide(layout);
  const phone = layout === 'phone';
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    // Enter and Escape of an input method's composition commit or drop the composed letters.
    if (belongsToInputMethod(event.nativeEvent)) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      if (search.query !== '') api.setSearch('');
      else event.currentTarget.blur();
    } else if (event.key === 'ArrowDown' || event.key === 'Enter') {
      event.preventDefault();
      document.querySelector<HTMLElement>('[data-pane="list"]')?.focus();
    }
  };
  return (
    <div className={phone ? 'search-field is-phone' : 'search-field'}>
      {phone ? (
        <button type="button" className="icon-button" aria-label={translate('Mailboxes')} onClick={toggleSidebar}>
          <Icon name="menu" />
        </button>
      ) : (
        <Icon name="search" />
      )}
      <input
        ref={searchRef}
        type="search"
        value={search.query}
        placeholder={narrow ? translate('Search, or ask your mailbox') : translate('Search mail, or ask your mailbox')}
        aria-label={translate('Search')}
        onChange={(event) => api.setSearch(event.target.value)}
        onKeyDown={onKeyDown}
      />
      {search.query !== '' ? (
        <button type="button" className="icon-button" aria-label={translate('Clear search')} onClick={() => api.setSearch('')}>
          <Icon name="close" size={14} />
        </button>
      ) : narrow ? null : (
        <kbd className="key-hint">{macKeys ? '⌘K' : 'Ctrl+K'}</kbd>
      )}
    </div>
  );
}

export function UpdatePill() {
  const { desktop } = useApp();
  const state = useDesktopState();
  const update = state?.update;
  if (!update || update.kind !== 'ready') return null;
  return (
    <button
      type="button"
      className="update-pill"
      title={translate('WrenHollow %@ is ready to install.', update.version)}
      onClick={() => void desktop.restartToUpdate()}
    >
      <Icon name="refresh" size={14} />
      <span>{translate('Restart to Update')}</span>
    </button>
  );
}

export function CaptionButtons() {
  const run = (action: 'minimize' | 'toggleMaximize' | 'close') => {
    const target = pageWindow();
    if (target) void target[action]().catch(() => {});
  };
  return (
    <div className="caption-buttons">
      <button type="button" className="caption-button" aria-label={translate('Minimize')} onClick={() => run('minimize')}>
        <Icon name="minimize" size={10} />
      </button>
      <button type="button" className="caption-button" aria-label={translate('Maximize')} onClick={() => run('toggleMaximize')}>
        <Icon name="maximize" size={10} />
      </button>
      <button type="button" className="caption-button is-close" aria-label={translate('Close')} onClick={() => run('close')}>
        <Icon name="close" size={10} />
      </button>
    </div>
  );
}

export function NewMessageButton({ compact, onNewMessage }: { compact: boolean; onNewMessage: () => void }) {
  const { macKeys } = useApp();
  const tip = `${translate('New message')} (${macKeys ? '⌘N' : 'Ctrl+N'}, C)`;
  return (
    <button type="button" className="primary-button new-message" title={tip} onClick={onNewMessage}>
      <Icon name="compose" size={14} />
      <span>{compact ? translate('New') : translate('New message')}</span>
    </button>
  );
}

/** The standard title strip: drag region, icon, search in the centre, tools at the end. */
export function TitleStrip({ onNewMessage }: { onNewMessage: () => void }) {
  const { toolsIn, layout, platform, sidebarOpen, toggleSidebar } = useApp();
  const flowing = layout === 'two' || isSingleColumn(layout);
  const sidebarLabel = sidebarOpen ? translate('Hide sidebar') : translate('Show sidebar');
  return (
    <header className="title-strip" {...DRAG}>
      <span className="app-icon" {...DRAG} aria-hidden="true">
        <Icon name="mail" size={18} />
      </span>
      <button
        type="button"
        className="icon-button"
        aria-label={sidebarLabel}
        title={`${sidebarLabel} (Alt+S)`}
        onClick={toggleSidebar}
      >
        <Icon name="sidebar" />
      </button>
      {toolsIn === 'strip' ? (
        <div className={flowing ? 'strip-center is-flowing' : 'strip-center'} {...DRAG}>
          <SearchField />
        </div>
      ) : (
        <div className="strip-spacer" {...DRAG} />
      )}
      <div className="strip-end">
        <UpdatePill />
        {toolsIn === 'strip' && layout !== 'phone' ? <NewMessageButton compact={false} onNewMessage={onNewMessage} /> : null}
      </div>
      {platform === 'windows' ? <CaptionButtons /> : null}
    </header>
  );
}

/** The plain strip of Windows: icon, the window title and the caption buttons. */
export function PlainTitleStrip({ mailboxName }: { mailboxName: string }) {
  return (
    <header className="title-strip is-plain" {...DRAG}>
      <span className="app-icon" {...DRAG} aria-hidden="true">
        <Icon name="mail" size={14} />
      </span>
      <span className="window-title" {...DRAG}>
        {translate('%@ – WrenHollow', mailboxName)}
      </span>
      <div className="strip-spacer" {...DRAG} />
      <CaptionButtons />
    </header>
  );
}

/** The search row inside the sidebar or above the list. */
export function PaneTools({ place, onNewMessage }: { place: 'sidebar' | 'list'; onNewMessage: () => void }) {
  const { sidebarOpen, toggleSidebar } = useApp();
  return (
    <div className={`pane-tools is-${place}`}>
      {place === 'sidebar' || !sidebarOpen ? (
        <button type="button" className="icon-button" aria-label={translate('Toggle Sidebar')} onClick={toggleSidebar}>
          <Icon name="sidebar" />
        </button>
      ) : null}
      <SearchField />
      <NewMessageButton compact={place === 'list'} onNewMessage={onNewMessage} />
    </div>
  );
}

export function FloatingNewMessage({ onNewMessage }: { onNewMessage: () => void }) {
  return (
    <button type="button" className="fab" aria-label={translate('New message')} onClick={onNewMessage}>
      <Icon name="compose" size={20} />
    </button>
  );
}

// The interface's root: it learns the platform, applies the language and the look, works out
// the layout from the window's width, publishes the application context, routes the keyboard
// and composes the chrome, the panes and the overlays.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { AppMenu } from '../shell/AppMenu';
import { FloatingNewMessage, PaneTools, PlainTitleStrip, TitleStrip } from '../shell/Chrome';
import { createDesktopController } from '../shell/desktop';
import type { NoticeAction } from '../shell/frame';
import { createMailboxStore } from '../mail/store';
import { mailActionContext, paletteSources, runConversationAction, runMailShortcut } from '../mail/commands';
import { availableActions, CONVERSATION_ACTIONS } from '../mail/actions';
import { MailOverlays } from '../mail/overlays';
import { Sidebar } from '../mail/Sidebar';
import { NavigationRail, TabletRail } from '../mail/Rail';
import { ConfirmDelete, ConfirmEmpty, type EmptyTarget, SavePdfHint, SnoozePicker } from '../mail/Dialogs';
import { ThreadList } from '../mail/ThreadList';
import { Reader } from '../mail/Reader';
import { ComposeContext, ComposerPanel, OutboxDialog, SendCheckSheet, createComposeStore, registerComposeSettingsPages, type ComposeStore } from '../compose';
import { FirstRunChooser, showsFirstRun } from '../appearance/FirstRun';
import { createIntelligenceStore, localLabel, registerIntelligenceViews, writerBadge, type IntelligenceStore } from '../intel';
import { type MatchedShortcut, belongsToInputMethod, isTypingTarget, matchShortcut, shortcutPair, wasSuppressed } from '../shell/keyboard';
import { type Platform, isSingleColumn, isTablet, isTouch, isWide, layoutFor } from '../shell/layout';
import { NoticeBar } from '../shell/NoticeBar';
import { AppContext, type AppContextValue } from './context';
import { preloadDeferredViews } from './deferred';
import { AboutDialog, AddAccountDialog, AskDialog, Palette, SettingsDialog, ShortcutsDialog, TodayView } from './views';
import { resolvedLayout } from '../appearance/model';
import { useAppearance } from '../appearance/store';
import { appearanceStore } from '../appearance/shared';
import { applyStyle, desktopAppearance, styleVariables } from '../appearance/style';
import { CATALOGUE } from '../appearance/themes';
import { currentLanguage, currentLocale, setLanguage, translate, useLanguage } from '../i18n/language';
import { Icon, Menu, ModalFrame, type MenuEntry, keepTabInside } from '../primitives';
import { LIST_HEIGHT_BOUNDS, PANE_SIZES, clamp, preferences, setPaneWidth, updatePreferences, usePreferences, widthsForLook } from '../storage';
import { Resizer } from './Resizer';
import { type Transport, callCommand, installedFontFamilies, toCommandError } from '../transport';

registerComposeSettingsPages();

const PLATFORMS = ['windows', 'linux', 'android', 'macos'] as const;

export function normalisePlatform(value: unknown): Platform {
  return typeof value === 'string' && (PLATFORMS as readonly string[]).includes(value) ? (value as Platform) : 'other';
}

/**
 * The platform as the web view itself reports it. The program's own window knows it before the
 * backend's first answer arrives, so its first frame is laid out and set in the platform's
 * fonts rather than redrawn once the answer comes.
 */
export function platformFromBrowser(browser: { platform?: string; userAgent?: string } | undefined): Platform {
  const platform = browser?.platform ?? '';
  const agent = browser?.userAgent ?? '';
  if (/Android/.test(agent)) return 'android';
  if (/^Win/.test(platform)) return 'windows';
  if (/^Mac/.test(platform)) return 'macos';
  if (/Linux/.test(platform) || /X11|Linux/.test(agent)) return 'linux';
  return 'other';
}

function initialPlatform(transport: Transport, override: string | undefined): Platform {
  if (override) return normalisePlatform(override);
  if (transport.kind !== 'framework' || typeof navigator === 'undefined') return 'other';
  return platformFromBrowser(navigator);
}

function useSystemDark(): boolean {
  const query = useMemo(() => (typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null), []);
  return useSyncExternalStore(
    (listener) => {
      query?.addEventListener('change', listener);
      return () => query?.removeEventListener('change', listener);
    },
    () => query?.matches ?? false,
  );
}


export interface InterfaceRootProps {
  transport: Transport;
  platform?: string;
  firstRunAllowed?: boolean;
}

type AppInfo = { platform?: unknown; launchThread?: unknown; launchMailto?: unknown; launchShare?: unknown; setAsideDatabase?: unknown };

// The backend hands the launch items to the first app.info of a run only, so one answer per
// transport serves both the platform and the launch items.
const appInfoAnswers = new WeakMap<Transport, Promise<AppInfo | null>>();
const launchesTaken = new WeakSet<Transport>();

function appInfo(transport: Transport): Promise<AppInfo | null> {
  let answer = appInfoAnswers.get(transport);
  if (!answer) {
    answer = callCommand<AppInfo | null>(transport, 'app.info').catch(() => null);
    appInfoAnswers.set(transport, answer);
  }
  return answer;
}

/**
 * Moves the focus one pane on or back (F6, Shift+F6) among the panes that are shown: the
 * sidebar (its selected item, else its first), the conversation list's scroll area and the
 * reader's first enabled toolbar button. From outside every pane it starts before the first.
 */
export function cyclePaneFocus(forward: boolean, root: ParentNode = document): boolean {
  const stops: Array<{ pane: Element; target: HTMLElement }> = [];
  const sidebar = root.querySelector('.pane-sidebar');
  const item =
    sidebar?.querySelector<HTMLElement>('.sidebar-item[aria-current="page"]') ?? sidebar?.querySelector<HTMLElement>('.sidebar-item');
  if (sidebar && item) stops.push({ pane: sidebar, target: item });
  const list = root.querySelector('.pane-list');
  const scroller = list?.querySelector<HTMLElement>('.list-scroller');
  if (list && scroller) stops.push({ pane: list, target: scroller });
  const reader = root.querySelector('.pane-reader');
  const button = reader?.querySelector<HTMLElement>('.reader-toolbar button:not([disabled])');
  if (reader && button) stops.push({ pane: reader, target: button });
  if (stops.length === 0) return false;
  const focused = document.activeElement;
  const current = stops.findIndex((stop) => focused !== null && stop.pane.contains(focused));
  const next = current < 0 ? (forward ? 0 : stops.length - 1) : (current + (forward ? 1 : -1) + stops.length) % stops.length;
  stops[next].target.focus();
  return true;
}

/**
 * The sidebar of the narrow layouts, a modal dialog over the conversation: it takes the focus
 * when it opens (its selected mailbox), keeps Tab inside and gives the focus back on closing.
 */
function MailboxDrawer({ onClose }: { onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const drawer = ref.current;
    const item =
      drawer?.querySelector<HTMLElement>('.sidebar-item[aria-current="page"]') ??
      drawer?.querySelector<HTMLElement>('button:not([disabled])');
    (item ?? drawer)?.focus();
    return () => previous?.focus?.();
  }, []);
  return (
    <ModalFrame
      frameRef={ref}
      className="drawer"
      label={translate('Mailboxes')}
      onClose={onClose}
      onKeyDown={(event) => keepTabInside(event, ref.current)}
    >
      <Sidebar />
    </ModalFrame>
  );
}

/** The commands that still act while the mailbox drawer covers the conversation. */
const DRAWER_PASSES: ReadonlySet<MatchedShortcut['command']> = new Set<MatchedShortcut['command']>([
  'escape',
  'toggleSidebar',
  'goMailbox',
  'goAccount',
  'palette',
  'settings',
  'shortcuts',
  'outbox',
  'appMenu',
  'refresh',
  'cycleAppearance',
  'closeWindow',
  'quit',
]);

/** The sidebar that shows only its icons has one width in every look. */
const ICON_SIDEBAR_WIDTH = 64;

function useWindowWidth(): number {
  return useSyncExternalStore(
    (listener) => {
      window.addEventListener('resize', listener);
      return () => window.removeEventListener('resize', listener);
    },
    () => (typeof window === 'undefined' ? 1440 : window.innerWidth || 1440),
  );
}

export function InterfaceRoot({ transport, platform: override, firstRunAllowed = true }: InterfaceRootProps) {
  const [platform, setPlatform] = useState<Platform>(() => initialPlatform(transport, override));
  const installedFamilies = useMemo(() => installedFontFamilies(transport), [transport]);
  const store = appearanceStore();
  const appearance = useAppearance(store);
  const systemDark = useSystemDark();
  const desktopLook = useSyncExternalStore(desktopAppearance.subscribe, desktopAppearance.get);
  const prefs = usePreferences();
  const width = useWindowWidth();
  const schemeRef = useRef<'light' | 'dark'>('light');
  const composeRef = useRef<ComposeStore | null>(null);
  const intelligenceRef = useRef<IntelligenceStore | null>(null);
  const api = useMemo(
    () =>
      createMailboxStore({
        transport,
        scheme: () => schemeRef.current,
        afterTriage: () => preferences().afterTriage,
        side: {
          compose: {
            onEvent: (event) => composeRef.current?.onEvent(event),
            tuckAway: () => composeRef.current?.tuckAway(),
            undoSend: async (record) => composeRef.current?.undoSend(record),
            start: (args) => void composeRef.current?.start(args),
          },
          intelligence: {
            onEvent: (event) => intelligenceRef.current?.onEvent(event),
            loadInsights: (threadId) => void intelligenceRef.current?.loadInsights(threadId),
            forgetAccount: (accountId) => intelligenceRef.current?.forgetAccount(accountId),
          },
        },
      }),
    [transport],
  );
  const compose = useMemo(() => {
    const created = createComposeStore(transport, {
      notify: (message, undo, extra) => api.notify(message, undo, extra),
      currentNotice: () => api.state.notice,
      refreshMailbox: () => api.refreshAll(),
    });
    composeRef.current = created;
    return created;
  }, [transport, api]);
  const intelligence = useMemo(() => {
    const created = createIntelligenceStore({
      call: (name, args) => api.call(name, args),
      notify: (message, extra) => api.notify(message, undefined, extra),
      openThreadId: () => api.state.openId,
      today: () => api.state.today,
    });
    registerIntelligenceViews(created);
    return created;
  }, [api]);
  // The store the views are drawn with; a development render that makes it twice drops one.
  intelligenceRef.current = intelligence;
  useEffect(() => api.start(), [api]);
  // The dialogs' code loads once the window has drawn and the page is idle.
  useEffect(() => {
    const load = () => void preloadDeferredViews();
    if (typeof window.requestIdleCallback === 'function') {
      const handle = window.requestIdleCallback(load, { timeout: 2000 });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = window.setTimeout(load, 500);
    return () => window.clearTimeout(timer);
  }, []);
  useEffect(() => {
    void compose.load();
    void compose.restoreTabs();
  }, [compose]);
  const composing = useSyncExternalStore(compose.subscribe, () => compose.state.activeKey !== null);
  const desktop = useMemo(
    () =>
      createDesktopController(transport, api, {
        saveOpenDrafts: () => compose.saveAll(),
        newMessage: () => void compose.start({ kind: 'new' }),
        openThread: (id) => api.openAnnounced(id),
        openToday: () => api.showToday(),
      }),
    [transport, api, compose],
  );
  useEffect(() => desktop.start(), [desktop]);
  const frame = useSyncExternalStore(api.subscribe, () => api.state);
  useEffect(() => {
    if (frame.today.open) void intelligence.loadToday(frame.today.focusItemId);
  }, [intelligence, frame.today.open, frame.today.focusItemId]);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [contextThree, setContextThree] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (override) return;
    let live = true;
    void appInfo(transport).then((info) => {
      if (live && info) setPlatform(normalisePlatform(info.platform));
    });
    return () => {
      live = false;
    };
  }, [transport, override]);

  // Launch items, once: the backend hands each out only once, so a reload opens nothing again.
  useEffect(() => {
    let live = true;
    void appInfo(transport).then(
      (info) => {
        if (!live || !info || launchesTaken.has(transport)) return;
        launchesTaken.add(transport);
        if (typeof info?.setAsideDatabase === 'string') {
          api.notify(
            translate(
              "WrenHollow couldn't open its mail database, so it put the file aside as %@ and started a new one. It copied what it could of your accounts, drafts, templates and rules; your mail downloads again from the servers.",
              info.setAsideDatabase,
            ),
            undefined,
            { seconds: 30 },
          );
        }
        if (typeof info?.launchThread === 'string') api.openAnnounced(info.launchThread);
        if (typeof info?.launchMailto === 'string') {
          void compose.start({ kind: 'new', mailto: info.launchMailto });
        } else if (typeof info?.launchShare === 'string') {
          void compose.start({ kind: 'new', share: info.launchShare });
        }
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [transport, api, compose]);

  useEffect(() => {
    document.documentElement.dataset.platform = platform;
  }, [platform]);

  const language = useLanguage();
  useEffect(() => desktop.sendLabels(platform), [desktop, platform, language]);
  const sentLanguage = useRef<string | null>(null);
  useEffect(() => {
    // The mailbox store tells the backend the language at start; later changes go from here.
    if (sentLanguage.current !== null && sentLanguage.current !== language) {
      intelligence.sendLocale(currentLanguage().split('|')[0] || 'en', currentLocale());
    }
    sentLanguage.current = language;
  }, [intelligence, language]);

  useEffect(() => {
    const follow = () => {
      if (preferences().language === 'system') void setLanguage('system');
    };
    window.addEventListener('languagechange', follow);
    return () => window.removeEventListener('languagechange', follow);
  }, []);

  const style = useMemo(
    () =>
      styleVariables(appearance.snapshot, appearance.look, systemDark, platform, desktopLook, CATALOGUE, installedFamilies),
    [appearance.snapshot, appearance.look, systemDark, platform, desktopLook, installedFamilies],
  );
  useLayoutEffect(() => applyStyle(style), [style]);
  schemeRef.current = style.scheme;

  const look = appearance.look;
  const layout = layoutFor(width, look, platform === 'android');
  const wide = isWide(layout);
  // An unset style means the default of the resolved layout, as the style sheet and the
  // Appearance page read it.
  const sidebarStyle = resolvedLayout(appearance.snapshot, platform).sidebarStyle;
  const sidebarOpen = wide ? !prefs.sidebarHidden : drawerOpen;
  // Widening the window past the narrow layouts closes the drawer rather than keeping it open
  // unseen, where it would take Escape and come back when the window narrows again.
  useEffect(() => {
    if (wide) setDrawerOpen(false);
  }, [wide]);
  const contextOpen = layout === 'four' ? prefs.contextOpen : layout === 'three' ? contextThree : false;
  const toolsIn: AppContextValue['toolsIn'] =
    look === 'harbor' || !wide ? 'strip' : look === 'contour' && sidebarOpen && sidebarStyle !== 'icons' ? 'sidebar' : 'list';

  const context: AppContextValue = {
    api,
    platform,
    scheme: style.scheme,
    layout,
    macKeys: platform === 'macos',
    sidebarOpen,
    toggleSidebar: () => (wide ? updatePreferences({ sidebarHidden: !prefs.sidebarHidden }) : setDrawerOpen((open) => !open)),
    closeDrawer: () => setDrawerOpen(false),
    contextOpen,
    toggleContext: () => {
      if (layout === 'four') updatePreferences({ contextOpen: !prefs.contextOpen });
      else if (layout === 'three') setContextThree((open) => !open);
    },
    focusSearch: () => searchRef.current?.focus(),
    searchRef,
    toolsIn,
    desktop,
    cycleAppearance: () => store.cycleMode(),
    intelligence,
  };

  // A mailbox chosen from the keyboard closes the drawer, as a choice in the drawer itself does.
  const goToMailbox = (matched: MatchedShortcut): boolean => {
    const handled = runMailShortcut(api, matched, layout);
    if (handled) setDrawerOpen(false);
    return handled;
  };

  const runShortcut = (matched: MatchedShortcut): boolean => {
    switch (matched.command) {
      case 'outbox':
        api.setOverlay({ kind: 'outbox' });
        return true;
      case 'compose':
        void compose.start({ kind: 'new' });
        return true;
      case 'undo':
        api.undo();
        return true;
      case 'palette':
        api.setOverlay({ kind: 'palette', mode: 'commands' });
        return true;
      case 'refresh':
        api.refresh();
        return true;
      case 'settings':
        api.setOverlay({ kind: 'settings', section: 'general' });
        return true;
      case 'shortcuts':
        api.setOverlay({ kind: 'shortcuts' });
        return true;
      case 'toggleSidebar':
        context.toggleSidebar();
        return true;
      case 'toggleContext':
        context.toggleContext();
        return true;
      case 'cycleAppearance':
        context.cycleAppearance();
        return true;
      case 'escape':
        if (drawerOpen) {
          setDrawerOpen(false);
          return true;
        }
        if (layout === 'three' && contextThree) {
          setContextThree(false);
          return true;
        }
        if (frame.search.query.trim() !== '') {
          api.setSearch('');
          return true;
        }
        if (isSingleColumn(layout) && frame.pane === 'reader') {
          api.showPane('list');
          return true;
        }
        if (frame.selection.length > 1) {
          const keep = frame.focusId ?? frame.selection[0];
          api.focusRow(keep);
          return true;
        }
        return false;
      case 'appMenu': {
        const anchor = document.querySelector<HTMLElement>('[data-app-menu-anchor]')?.getBoundingClientRect();
        const at = anchor ? { x: anchor.left, y: anchor.top - 6 } : { x: 16, y: window.innerHeight - 22 };
        api.setOverlay({ kind: 'appMenu', ...at });
        return true;
      }
      case 'nextPane':
      case 'previousPane':
        return cyclePaneFocus(matched.command === 'nextPane');
      case 'goMailbox':
        if ('index' in matched && matched.index === 2) {
          api.notify(translate('This mailbox arrives with Intelligence.'));
          return true;
        }
        return goToMailbox(matched);
      case 'goAccount':
        return goToMailbox(matched);
      case 'search':
        if (isSingleColumn(layout) && frame.pane === 'reader') api.showPane('list');
        context.focusSearch();
        return true;
      case 'closeWindow': {
        const bridge = (transport.kind === 'framework' ? transport.bridge : null)?.window;
        if (bridge) void bridge.close().catch(() => {});
        return true;
      }
      case 'quit':
        void desktop.quit();
        return true;
      default:
        return runMailShortcut(api, matched, layout);
    }
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.defaultPrevented && !wasSuppressed(event)) || belongsToInputMethod(event)) return;
      const matched = matchShortcut(event, isTypingTarget(event.target));
      if (!matched) return;
      if (api.state.overlay) {
        if (matched.command === 'quit') {
          event.preventDefault();
          void desktop.quit();
        }
        return;
      }
      // The drawer covers the conversation: its plain keys stay with the drawer, and of the
      // other keys only those that act on the window as a whole reach it, never one that acts on
      // the conversations or moves the focus behind the drawer.
      if (!wide && drawerOpen) {
        const plain = !event.ctrlKey && !event.metaKey && !event.altKey;
        if (plain && event.key !== 'Escape' && !/^F[0-9]+$/.test(event.key)) return;
        if (!DRAWER_PASSES.has(matched.command)) return;
      }
      if (matched.command === 'open' && event.target instanceof Element && event.target.closest('button, a, [role="menuitem"], select')) return;
      // Escape inside the composer is the composer's: it never clears the search or leaves the
      // conversation behind it.
      if (matched.command === 'escape' && event.target instanceof Element && event.target.closest('[data-typing-area]')) return;
      if (runShortcut(matched)) event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const newMessage = () => {
    api.setOverlay(null);
    void compose.start({ kind: 'new' });
  };
  const runNoticeAction = (action: NoticeAction) => {
    if (action.kind === 'outbox') api.setOverlay({ kind: 'outbox' });
    else if (action.kind === 'remindAgain') {
      api.call('reminders.remindAgain', { threadId: action.threadId }).catch((error: unknown) => api.notify(toCommandError(error).message));
    }
    else if (action.kind === 'restartToUpdate') void desktop.restartToUpdate();
    else if (action.kind === 'today') api.showToday();
  };
  const closeOverlay = () => api.setOverlay(null);
  const overlay = frame.overlay;
  const currentTheme = style.scheme === 'dark' ? appearance.snapshot.darkTheme : appearance.snapshot.lightTheme;
  const themeName = CATALOGUE.themes.find((theme) => theme.id === currentTheme)?.name ?? currentTheme;
  const touch = isTouch(layout);
  const single = isSingleColumn(layout);
  const showList = (!single || frame.pane === 'list') && !(single && composing);
  const showReader = (!single || frame.pane === 'reader') && !composing;
  const listShown = showList && !frame.today.open;
  const readerShown = showReader && !frame.today.open;
  const bounds = PANE_SIZES[look] ?? PANE_SIZES.classic;
  const widths = widthsForLook(prefs, look);
  const listHeight = clamp(prefs.listHeight, LIST_HEIGHT_BOUNDS.min, LIST_HEIGHT_BOUNDS.max);
  // The reading pane below the list: the two share one column, and the list keeps that column
  // while a composer stands in for the reader, so it is not drawn afresh.
  const stacked = !single && listShown && resolvedLayout(appearance.snapshot, platform).readingPane === 'below';
  const actionsContext = mailActionContext(api);
  const available = availableActions(actionsContext);
  const menuButton = (
    <button
      type="button"
      className="icon-button app-menu-button"
      data-app-menu-anchor=""
      aria-label={translate('WrenHollow menu')}
      onClick={(event) => {
        const rect = event.currentTarget.getBoundingClientRect();
        api.setOverlay({ kind: 'appMenu', x: rect.left, y: rect.top - 6 });
      }}
    >
      <Icon name="more" />
    </button>
  );
  const plainStrip = wide && (look === 'classic' || look === 'contour');
  const listPane = listShown ? (
    <div className="pane-list" style={single ? undefined : stacked ? (readerShown ? { height: listHeight } : undefined) : { width: widths.list }}>
      {toolsIn === 'list' ? <PaneTools place="list" onNewMessage={newMessage} /> : null}
      <ThreadList onContextMenu={(x, y) => api.setOverlay({ kind: 'contextMenu', x, y })} />
      {!wide ? menuButton : null}
    </div>
  ) : null;
  const readerPane = readerShown ? (
    <div className="pane-reader">
      <Reader
        actions={CONVERSATION_ACTIONS}
        available={new Set(available.map((action) => action.id))}
        titleOf={(action) => translate(action.title(actionsContext))}
        run={(id) => runConversationAction(api, id, actionsContext)}
      />
    </div>
  ) : null;

  return (
    <AppContext.Provider value={context}>
      <ComposeContext.Provider value={compose}>
      <div className={`root-shell layout-${layout}`} data-layout={layout}>
        {touch ? null : plainStrip ? (
          platform === 'windows' ? <PlainTitleStrip mailboxName={translate('Inbox')} /> : null
        ) : (
          <TitleStrip onNewMessage={newMessage} />
        )}
        <div className="panes">
          {isTablet(layout) ? <TabletRail onNewMessage={newMessage} /> : wide && sidebarStyle === 'rail' ? <NavigationRail /> : null}
          {wide && sidebarOpen ? (
            <div className="pane-sidebar" style={{ width: sidebarStyle === 'icons' ? ICON_SIDEBAR_WIDTH : widths.sidebar }}>
              {toolsIn === 'sidebar' ? <PaneTools place="sidebar" onNewMessage={newMessage} /> : null}
              <Sidebar />
              {menuButton}
            </div>
          ) : null}
          {wide && sidebarOpen ? (
            <Resizer
              label={translate('Resize the sidebar')}
              fixed={sidebarStyle === 'icons'}
              value={widths.sidebar}
              min={bounds.sidebar.min}
              max={bounds.sidebar.max}
              onChange={(width) => setPaneWidth(look, 'sidebar', width)}
            />
          ) : null}
          {frame.today.open ? (
            <div className="pane-today">
              <TodayView />
            </div>
          ) : null}
          {stacked ? (
            <div className="pane-stack">
              {listPane}
              {readerShown ? (
                <Resizer
                  horizontal
                  label={translate('Resize the conversation list')}
                  value={listHeight}
                  min={LIST_HEIGHT_BOUNDS.min}
                  max={LIST_HEIGHT_BOUNDS.max}
                  onChange={(height) => updatePreferences({ listHeight: height })}
                />
              ) : null}
              {readerPane}
            </div>
          ) : (
            <>
              {listPane}
              {listShown && !single ? (
                <Resizer
                  label={translate('Resize the conversation list')}
                  value={widths.list}
                  min={bounds.list.min}
                  max={bounds.list.max}
                  onChange={(width) => setPaneWidth(look, 'list', width)}
                />
              ) : null}
              {readerPane}
            </>
          )}
          <div className={composing ? 'pane-compose is-open' : 'pane-compose'}>
            <ComposerPanel macKeys={context.macKeys} />
          </div>
        </div>
        {!wide && drawerOpen ? (
          <MailboxDrawer onClose={() => setDrawerOpen(false)} />
        ) : null}
        {layout === 'phone' ? <FloatingNewMessage onNewMessage={newMessage} /> : null}
        <NoticeBar runAction={runNoticeAction} />
        {overlay?.kind === 'palette' ? (
          <Palette
            mode={overlay.mode === 'moveTo' ? 'moveTo' : 'commands'}
            sources={{ ...paletteSources(api), askEngineName: writerBadge(intelligence.writer('ask'), platform) ?? localLabel(platform) }}
            onClose={closeOverlay}
            cycleAppearance={context.cycleAppearance}
            toggleSidebar={context.toggleSidebar}
          />
        ) : null}
        {overlay?.kind === 'about' ? <AboutDialog onClose={closeOverlay} /> : null}
        {overlay?.kind === 'ask' ? <AskDialog question={typeof overlay.question === 'string' ? overlay.question : ''} onClose={closeOverlay} /> : null}
        {overlay?.kind === 'confirmDelete' ? <ConfirmDelete threadIds={overlay.threadIds as string[]} /> : null}
        {overlay?.kind === 'confirmEmpty' ? (
          <ConfirmEmpty role={overlay.role as 'trash' | 'junk'} targets={overlay.targets as EmptyTarget[]} />
        ) : null}
        {overlay?.kind === 'addAccount' ? (
          <AddAccountDialog
            address={typeof overlay.address === 'string' ? overlay.address : undefined}
            accountId={typeof overlay.accountId === 'string' ? overlay.accountId : undefined}
          />
        ) : null}
        <MailOverlays overlay={overlay} />
        {overlay?.kind === 'snooze' ? <SnoozePicker threadIds={overlay.threadIds as string[]} /> : null}
        {overlay?.kind === 'savePdf' ? <SavePdfHint onPrint={() => runConversationAction(api, 'print', actionsContext)} /> : null}
        {overlay?.kind === 'contextMenu' && available.length > 0 ? (
          <Menu
            x={Number(overlay.x)}
            y={Number(overlay.y)}
            label={translate('Conversation actions')}
            entries={available.flatMap((action, index): MenuEntry[] => {
              const item: MenuEntry = {
                kind: 'item',
                id: action.id,
                label: translate(action.title(actionsContext)),
                icon: action.icon,
                hint: action.command ? shortcutPair(action.command, context.macKeys).join(' · ') || undefined : undefined,
                run: () => runConversationAction(api, action.id, actionsContext, { x: Number(overlay.x), y: Number(overlay.y) }),
              };
              return index > 0 && available[index - 1].group !== action.group ? [{ kind: 'separator', id: `sep-${action.id}` }, item] : [item];
            })}
            onClose={closeOverlay}
          />
        ) : null}
        {overlay?.kind === 'settings' ? (
          <SettingsDialog section={typeof overlay.section === 'string' ? overlay.section : 'general'} rule={overlay.rule} appearance={store} onClose={closeOverlay} />
        ) : null}
        {overlay?.kind === 'shortcuts' ? <ShortcutsDialog mac={context.macKeys} onClose={closeOverlay} /> : null}
        {firstRunAllowed && showsFirstRun(appearance.chosen, frame.sidebar ? frame.sidebar.accounts.length : null) ? <FirstRunChooser store={store} /> : null}
        {overlay?.kind === 'appMenu' ? (
          <AppMenu x={Number(overlay.x)} y={Number(overlay.y)} themeName={themeName} onClose={closeOverlay} />
        ) : null}
        {overlay?.kind === 'outbox' ? <OutboxDialog store={compose} onClose={closeOverlay} /> : null}
        <SendCheckSheet store={compose} />
      </div>
      </ComposeContext.Provider>
    </AppContext.Provider>
  );
}

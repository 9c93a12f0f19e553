// The interface's desktop controller: what the page knows of the desktop side (the
// `DesktopView` of "desktop.get"), the reactions to the backend's shell events and the
// actions the title strip, app menu, palette and settings call.
import { pluralForms, translate } from '../i18n/language';
import { desktopAppearance } from '../appearance/style';
import { type AppEventPayload, type Transport, callCommand, listenToEvents, toCommandError } from '../transport';
import type { FrameApi } from './frame';

export type BlockedReason = 'testOnly' | 'noTray' | 'notHere' | 'notConfigured' | 'store';

export type UpdateStatus =
  | { kind: 'idle' | 'checking' | 'upToDate' }
  | { kind: 'downloading' | 'installing'; version: string }
  | { kind: 'ready'; version: string; notes: string | null }
  | { kind: 'failed'; step: 'check' | 'download' | 'verify' | 'install'; detail: string }
  | { kind: 'unavailable'; reason: BlockedReason };

export interface DesktopSettings {
  keepRunning: boolean;
  openAtSignIn: boolean;
  notifyNewMail: boolean;
  checkForUpdates: boolean;
}

export interface DesktopView {
  settings: DesktopSettings;
  keepRunningBlocked: BlockedReason | null;
  openAtSignInBlocked: BlockedReason | null;
  notificationsBlocked: BlockedReason | null;
  defaultMailApp: { kind: 'isDefault' | 'notDefault' | 'chooseInSystemSettings' } | { kind: 'blocked'; reason: BlockedReason };
  update: UpdateStatus;
  version: string;
  systemTextScale: number;
  systemAccent: string | null;
}

export interface DesktopHooks {
  /** Saves every open draft, waiting a bounded time; the composer supplies it. */
  saveOpenDrafts?: () => Promise<void>;
  openThread?: (id: string) => void;
  newMessage?: () => void;
  openToday?: () => void;
}

export interface DesktopController {
  readonly state: DesktopView | null;
  set(patch: Partial<DesktopSettings>): Promise<void>;
  makeDefaultMailApp(): Promise<void>;
  checkForUpdates(): Promise<void>;
  restartToUpdate(): Promise<void>;
  quit(): Promise<void>;
  subscribe(listener: () => void): () => void;
  /** Listens to the backend's shell events and loads the state; answers the stop function. */
  start(): () => void;
  /** Sends the tray's texts in the interface's language once the platform is known. */
  sendLabels(platform: string): void;
}

const BRIEF_COUNTS = [
  '%lld need a reply',
  '%lld meetings today',
  '%lld deadlines this week',
  'waiting on %lld',
  '%lld parcels arriving',
  '%lld trips coming up',
] as const;

/** The tray's texts, its menu and the desktop notifications, in the current language. */
export function shellLabels(platform: string) {
  const unread = pluralForms('%lld unread in Inbox');
  return {
    open: translate('Open WrenHollow'),
    newMessage: translate('New Message'),
    getNewMail: translate('Get New Mail'),
    settings: translate('Settings…'),
    quit: translate('Quit WrenHollow'),
    unread: unread.other,
    unreadOne: unread.one,
    noUnread: translate('No unread mail'),
    stillRunning:
      platform === 'windows'
        ? translate('WrenHollow is still running in the notification area. Quit from its menu, or with Ctrl+Q.')
        : translate('WrenHollow is still running in the system tray. Quit from its menu, or with Ctrl+Q.'),
    newMessages: translate('New messages: %lld'),
    morningBrief: translate('Your Morning brief'),
    // The stand-ins the mail database keeps for a missing sender or subject.
    unknownSender: translate('Unknown sender'),
    noSubject: translate('(No subject)'),
    unreadableSubject: translate("(This message's details couldn't be read)"),
    briefCounts: BRIEF_COUNTS.map((key) => pluralForms(key)),
  };
}

/** The line under the version: what the updater is doing, or why it cannot. */
export function updateText(update: UpdateStatus, version: string): string | null {
  switch (update.kind) {
    case 'idle':
      return null;
    case 'checking':
      return translate('Checking for updates…');
    case 'upToDate':
      return translate('WrenHollow %@ is the newest version.', version);
    case 'downloading':
      return translate('Downloading WrenHollow %@…', update.version);
    case 'ready':
      return translate('WrenHollow %@ is ready to install.', update.version);
    case 'installing':
      return translate('Installing WrenHollow %@…', update.version);
    case 'failed':
      // The backend's own detail stays in its log: the sentence says what to do.
      return translate(
        {
          check: "Couldn't check for updates. Check your internet connection and try again.",
          download: "The download didn't finish. Try again.",
          verify: "The update's signature doesn't match WrenHollow's release key, so it wasn't installed.",
          install: "Couldn't install the update.",
        }[update.step] ?? "Couldn't install the update.",
      );
    case 'unavailable':
      switch (update.reason) {
        case 'testOnly':
          return translate('Test-only mode: updates only come from a feed on this computer (--dev-update-feed).');
        case 'notConfigured':
          return translate("This copy of WrenHollow can't update itself. Download the latest version from the website.");
        case 'store':
          return translate('Flathub keeps WrenHollow up to date: updates arrive through your software app.');
        default:
          return translate("Updates aren't available here.");
      }
  }
  return null;
}

/** Who opens mail links, as the System card says it. */
export function defaultAppText(status: DesktopView['defaultMailApp'], platform: string): string {
  switch (status.kind) {
    case 'isDefault':
      return translate('WrenHollow opens mail links (mailto:).');
    case 'notDefault':
      return platform === 'windows'
        ? translate('Another app opens mail links. Make Default takes you to Windows Settings to choose WrenHollow.')
        : translate('Another app opens mail links.');
    case 'chooseInSystemSettings':
      return translate('Choose WrenHollow for Email in Windows Settings, which just opened.');
    default:
      return status.reason === 'testOnly'
        ? translate("Test-only mode: WrenHollow doesn't register itself with the system.")
        : translate("Set the default mail app in your system's settings.");
  }
}

const DRAFT_SAVE_LIMIT_MS = 1500;

async function saveDrafts(hooks: DesktopHooks): Promise<void> {
  if (!hooks.saveOpenDrafts) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, DRAFT_SAVE_LIMIT_MS);
  });
  try {
    await Promise.race([hooks.saveOpenDrafts(), limit]);
  } finally {
    clearTimeout(timer);
  }
}

export function createDesktopController(transport: Transport, api: FrameApi, hooks: DesktopHooks = {}): DesktopController {
  let state: DesktopView | null = null;
  const listeners = new Set<() => void>();
  const announced = new Set<string>();
  const publish = (next: DesktopView | null) => {
    state = next;
    if (next) {
      const scale = next.systemTextScale > 0 ? next.systemTextScale : 100;
      desktopAppearance.set(scale / 100, next.systemAccent);
    }
    for (const listener of [...listeners]) listener();
  };
  let sending: Promise<void> = Promise.resolve();
  let unanswered: DesktopSettings | null = null;
  // Counts the saves of the settings as they start and end: a reading asked before a save
  // ended may hold the settings from before it, and would put them back on show, where the
  // next change would be laid over them.
  let saves = 0;
  let restarting: Promise<void> | null = null;
  const fail = (error: unknown) => api.notify(toCommandError(error).message);
  const reload = () => {
    const asked = saves;
    return callCommand<DesktopView>(transport, 'desktop.get').then(
      (view) => publish(asked !== saves && state ? { ...view, settings: state.settings } : view),
      () => {
        /* the state stays as it was */
      },
    );
  };

  const onEvent = (event: AppEventPayload) => {
    switch (event.kind) {
      case 'openThread':
        api.setOverlay(null);
        if (typeof event.threadId === 'string') hooks.openThread?.(event.threadId);
        break;
      case 'newMessage':
        hooks.newMessage?.();
        break;
      case 'openToday':
        api.setOverlay(null);
        hooks.openToday?.();
        break;
      case 'openSettings':
        api.setOverlay({ kind: 'settings', section: 'general' });
        break;
      case 'quitRequested':
        void controller.quit();
        break;
      case 'updateChanged': {
        const update = event.state as UpdateStatus | undefined;
        if (!update || typeof update !== 'object') break;
        if (state) publish({ ...state, update });
        if (update.kind === 'ready' && !announced.has(update.version)) {
          announced.add(update.version);
          api.notify(translate('WrenHollow %@ is ready to install.', update.version), undefined, {
            action: { kind: 'restartToUpdate' },
            seconds: 30,
          });
        }
        break;
      }
    }
  };
  const controller: DesktopController = {
    get state() {
      return state;
    },
    set(patch) {
      if (!state) return Promise.resolve();
      // The command takes all four settings: a change goes on top of those still on their way,
      // and waits for them, so a quick second change neither undoes nor overtakes the first.
      const settings = { ...(unanswered ?? state.settings), ...patch };
      unanswered = settings;
      saves += 1;
      sending = sending.then(async () => {
        try {
          const view = await callCommand<DesktopView>(transport, 'desktop.set', settings);
          saves += 1;
          publish(view);
        } catch (error) {
          saves += 1;
          fail(error);
          await reload();
        } finally {
          if (unanswered === settings) unanswered = null;
        }
      });
      return sending;
    },
    async makeDefaultMailApp() {
      try {
        publish(await callCommand<DesktopView>(transport, 'desktop.makeDefaultMailApp'));
      } catch (error) {
        fail(error);
      }
    },
    async checkForUpdates() {
      const before = state?.update;
      if (state) publish({ ...state, update: { kind: 'checking' } });
      try {
        const update = await callCommand<UpdateStatus>(transport, 'updates.check');
        if (state) publish({ ...state, update });
      } catch (error) {
        fail(error);
        // The check is over: should the state not be read again, it must not stay "checking".
        if (state && before && state.update.kind === 'checking') publish({ ...state, update: before });
        await reload();
      }
    },
    restartToUpdate() {
      // The title strip, the notice and Settings all offer it: a second press while the first
      // still saves the drafts or installs would install and restart twice.
      restarting ??= (async () => {
        try {
          await saveDrafts(hooks);
          await callCommand(transport, 'updates.restart');
        } catch (error) {
          fail(error);
          await reload();
        } finally {
          restarting = null;
        }
      })();
      return restarting;
    },
    async quit() {
      try {
        await saveDrafts(hooks);
      } catch {
        // Quitting goes on: the drafts keep their last saved state.
      }
      try {
        await callCommand(transport, 'desktop.quit');
      } catch {
        // A backend that cannot quit ends the process itself shortly after asking.
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    sendLabels(platform) {
      if (platform === 'other') return;
      callCommand(transport, 'desktop.setLabels', shellLabels(platform)).catch(() => {
        // The tray keeps its English texts.
      });
    },
    start() {
      const unlisten = listenToEvents(transport, onEvent);
      void reload();
      return unlisten;
    },
  };
  return controller;
}

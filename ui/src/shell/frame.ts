// The part of the mailbox store that the window's frame uses: the one open overlay, the
// notice line, the search text and getting new mail. The mail views grow this store into
// the full mailbox store; the frame reads only these members.
import { type Transport, callCommand, toCommandError } from '../transport';

export type Overlay =
  | { kind: 'palette'; mode: 'commands' | 'moveTo' }
  | { kind: 'settings'; section: string; rule?: unknown }
  | { kind: 'appMenu'; x: number; y: number }
  | { kind: 'contextMenu'; x: number; y: number }
  | { kind: 'about' }
  | { kind: 'shortcuts' }
  | { kind: 'outbox' }
  | { kind: 'ask'; question: string }
  | { kind: string; [field: string]: unknown };

export type NoticeAction =
  | { kind: 'outbox' }
  | { kind: 'today' }
  | { kind: 'remindAgain'; threadId: string }
  | { kind: 'showInFolder'; attachmentId: string }
  | { kind: 'restartToUpdate' };

export interface UndoRecord {
  kind: string;
  [field: string]: unknown;
}

export interface Notice {
  id: number;
  message: string;
  undo?: UndoRecord;
  action?: NoticeAction;
  seconds?: number;
}

export interface FrameState {
  overlay: Overlay | null;
  notice: Notice | null;
  search: { query: string };
}

export interface FrameApi {
  readonly state: FrameState;
  call<T = unknown>(name: string, args?: unknown): Promise<T>;
  setOverlay(overlay: Overlay | null): void;
  notify(message: string, undo?: UndoRecord, options?: { action?: NoticeAction; seconds?: number }): void;
  dismissNotice(): void;
  undo(): void;
  setSearch(query: string): void;
  refresh(): void;
  subscribe(listener: () => void): () => void;
}

export function createFrameStore(transport: Transport): FrameApi {
  let state: FrameState = { overlay: null, notice: null, search: { query: '' } };
  let nextNotice = 0;
  const listeners = new Set<() => void>();
  const set = (patch: Partial<FrameState>) => {
    state = { ...state, ...patch };
    for (const listener of [...listeners]) listener();
  };
  const api: FrameApi = {
    get state() {
      return state;
    },
    call: (name, args = null) => callCommand(transport, name, args),
    setOverlay: (overlay) => set({ overlay }),
    notify(message, undo, options = {}) {
      nextNotice += 1;
      set({ notice: { id: nextNotice, message, undo, action: options.action, seconds: options.seconds } });
    },
    dismissNotice: () => set({ notice: null }),
    undo() {
      // Undo records come from the mail views, which carry them out; the frame only clears
      // a notice whose record it cannot act on.
      if (state.notice) set({ notice: null });
    },
    setSearch: (query) => set({ search: { query } }),
    refresh() {
      api.call('sync.refresh', { accountId: null }).catch((error: unknown) => api.notify(toCommandError(error).message));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return api;
}

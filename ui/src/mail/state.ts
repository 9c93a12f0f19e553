// The mailbox state: everything the mail views show, changed only through these actions.
import type { Notice, Overlay } from '../shell/frame';
import type { Mailbox, MessageBodyView, SidebarView, ThreadRowView, ThreadView } from './views';

export type ListFilter = 'all' | 'unread' | 'flagged' | 'attachments';
export type ServerSearch = 'idle' | 'running' | 'done';
export type AfterTriage = 'below' | 'above' | 'nothing';

export interface SearchState {
  query: string;
  results: ThreadRowView[] | null;
  server: ServerSearch;
  serverFound: number | null;
}

export interface MailboxState {
  sidebar: SidebarView | null;
  /** Why the last reading of the sidebar failed; the sidebar read before it stays. */
  sidebarError: string | null;
  mailbox: Mailbox;
  filter: ListFilter;
  threads: ThreadRowView[];
  listLoaded: boolean;
  listError: string | null;
  selection: string[];
  anchor: string | null;
  focusId: string | null;
  openId: string | null;
  thread: ThreadView | null;
  threadError: string | null;
  expandedId: string | null;
  bodies: Record<string, MessageBodyView>;
  /** Why a message's body could not be read, while none of it is shown. */
  bodyErrors: Record<string, string>;
  imagesAllowed: Record<string, boolean>;
  search: SearchState;
  pane: 'list' | 'reader';
  overlay: Overlay | null;
  notice: Notice | null;
  today: { open: boolean; focusItemId: string | null };
}

export const EMPTY_SEARCH: SearchState = { query: '', results: null, server: 'idle', serverFound: null };

export function initialMailboxState(): MailboxState {
  return {
    sidebar: null,
    sidebarError: null,
    mailbox: { kind: 'inbox' },
    filter: 'all',
    threads: [],
    listLoaded: false,
    listError: null,
    selection: [],
    anchor: null,
    focusId: null,
    openId: null,
    thread: null,
    threadError: null,
    expandedId: null,
    bodies: {},
    bodyErrors: {},
    imagesAllowed: {},
    search: EMPTY_SEARCH,
    pane: 'list',
    overlay: null,
    notice: null,
    today: { open: false, focusItemId: null },
  };
}

export type MailboxAction =
  | { type: 'sidebar'; sidebar: SidebarView }
  | { type: 'sidebarFailed'; message: string }
  | { type: 'mailbox'; mailbox: Mailbox }
  | { type: 'threads'; mailbox: Mailbox; threads: ThreadRowView[] }
  | { type: 'listFailed'; message: string }
  | { type: 'filter'; filter: ListFilter }
  | { type: 'click'; id: string; mode: 'toggle' | 'range' | 'single' }
  | { type: 'focus'; id: string | null; extend: boolean }
  | { type: 'focusFirst'; id?: string }
  | { type: 'selectAll' }
  | { type: 'clearSelection' }
  | { type: 'open'; id: string | null }
  | { type: 'thread'; thread: ThreadView; expandedId: string | null }
  | { type: 'threadFailed'; message: string }
  | { type: 'expand'; messageId: string }
  | { type: 'body'; body: MessageBodyView }
  | { type: 'bodyFailed'; messageId: string; message: string }
  | { type: 'allowImages'; messageId: string }
  | { type: 'removed'; ids: string[]; next: string | null }
  | { type: 'patch'; ids: string[]; patch: Partial<ThreadRowView> }
  | { type: 'searchQuery'; query: string }
  | { type: 'searchResults'; query: string; results: ThreadRowView[] }
  | { type: 'searchServer'; server: ServerSearch; found?: number }
  | { type: 'pane'; pane: 'list' | 'reader' }
  | { type: 'overlay'; overlay: Overlay | null }
  | { type: 'notice'; notice: Notice | null }
  | { type: 'today'; open: boolean; focusItemId?: string | null };

export function sameMailbox(a: Mailbox, b: Mailbox): boolean {
  if (a.kind !== b.kind) return false;
  return 'id' in a && 'id' in b ? a.id === b.id : true;
}

function passes(row: ThreadRowView, filter: ListFilter): boolean {
  switch (filter) {
    case 'unread':
      return row.unreadCount > 0;
    case 'flagged':
      return row.isFlagged;
    case 'attachments':
      return row.hasAttachments;
    default:
      return true;
  }
}

export function visibleRows(state: MailboxState): ThreadRowView[] {
  const rows = state.search.query.trim() !== '' && state.search.results ? state.search.results : state.threads;
  if (state.filter === 'all') return rows;
  return rows.filter((row) => passes(row, state.filter) || row.id === state.openId);
}

export function actionTargets(state: MailboxState): string[] {
  if (state.selection.length > 0) return state.selection;
  if (state.openId) return [state.openId];
  if (state.focusId) return [state.focusId];
  return [];
}

export function nextAfterRemoval(rows: readonly ThreadRowView[], removed: readonly string[], openId: string | null, after: AfterTriage): string | null {
  const gone = new Set(removed);
  if (openId && !gone.has(openId)) return openId;
  if (after === 'nothing') return null;
  const ids = rows.map((row) => row.id);
  let at = openId ? ids.indexOf(openId) : -1;
  if (at < 0) at = ids.findIndex((id) => gone.has(id));
  if (at < 0) return null;
  const below = () => ids.slice(at + 1).find((id) => !gone.has(id)) ?? null;
  const above = () => [...ids.slice(0, at)].reverse().find((id) => !gone.has(id)) ?? null;
  return after === 'below' ? (below() ?? above()) : (above() ?? below());
}

function range(state: MailboxState, to: string): string[] {
  const ids = visibleRows(state).map((row) => row.id);
  const from = state.anchor ?? state.openId;
  const end = ids.indexOf(to);
  const start = from ? ids.indexOf(from) : -1;
  if (start < 0 || end < 0) return [to];
  return ids.slice(Math.min(start, end), Math.max(start, end) + 1);
}

function inListOrder(state: MailboxState, ids: Set<string>): string[] {
  return visibleRows(state)
    .map((row) => row.id)
    .filter((id) => ids.has(id));
}

export function mailboxReducer(state: MailboxState, action: MailboxAction): MailboxState {
  switch (action.type) {
    case 'sidebar':
      return { ...state, sidebar: action.sidebar, sidebarError: null };
    case 'sidebarFailed':
      return { ...state, sidebarError: action.message };
    case 'mailbox': {
      const closeToday = { open: false, focusItemId: null };
      if (sameMailbox(state.mailbox, action.mailbox) && state.search.query === '') {
        return { ...state, pane: 'list', today: closeToday };
      }
      return {
        ...state,
        mailbox: action.mailbox,
        filter: 'all',
        threads: [],
        listLoaded: false,
        listError: null,
        selection: [],
        anchor: null,
        focusId: null,
        search: EMPTY_SEARCH,
        pane: 'list',
        today: closeToday,
      };
    }
    case 'threads': {
      if (!sameMailbox(state.mailbox, action.mailbox)) return state;
      const next = { ...state, threads: action.threads, listLoaded: true, listError: null };
      if (state.search.query.trim() === '') {
        const present = new Set(action.threads.map((row) => row.id));
        next.selection = state.selection.filter((id) => present.has(id));
        if (state.focusId && !present.has(state.focusId)) next.focusId = null;
      }
      return next;
    }
    case 'listFailed':
      return { ...state, listLoaded: true, listError: action.message };
    case 'filter': {
      const next = { ...state, filter: action.filter };
      const visible = new Set(visibleRows(next).map((row) => row.id));
      next.selection = state.selection.filter((id) => visible.has(id));
      if (next.focusId && !visible.has(next.focusId)) next.focusId = null;
      return next;
    }
    case 'click': {
      if (action.mode === 'toggle') {
        const chosen = new Set(state.selection);
        if (chosen.has(action.id)) chosen.delete(action.id);
        else chosen.add(action.id);
        return { ...state, selection: inListOrder(state, chosen), anchor: action.id, focusId: action.id };
      }
      if (action.mode === 'range') return { ...state, selection: range(state, action.id), focusId: action.id };
      return { ...state, selection: [action.id], anchor: action.id, focusId: action.id };
    }
    case 'focus':
      if (action.id === null) return { ...state, focusId: null };
      if (action.extend) {
        const from = state.anchor ?? state.focusId;
        return { ...state, focusId: action.id, selection: range({ ...state, anchor: from }, action.id) };
      }
      return { ...state, focusId: action.id, selection: [action.id], anchor: action.id };
    case 'focusFirst': {
      if (state.focusId || state.openId) return state;
      const rows = visibleRows(state);
      const row = (action.id && rows.find((candidate) => candidate.id === action.id)) || rows[0];
      if (!row) return state;
      return { ...state, focusId: row.id, selection: state.selection.length === 0 ? [row.id] : state.selection };
    }
    case 'selectAll':
      return { ...state, selection: visibleRows(state).map((row) => row.id) };
    case 'clearSelection':
      return { ...state, selection: state.openId ? [state.openId] : [], anchor: state.openId };
    case 'open': {
      if (action.id !== null && action.id === state.openId) {
        return { ...state, pane: 'reader', today: { open: false, focusItemId: null } };
      }
      return {
        ...state,
        openId: action.id,
        focusId: action.id,
        selection: action.id ? [action.id] : [],
        anchor: action.id,
        thread: action.id && state.thread?.id === action.id ? state.thread : null,
        threadError: null,
        expandedId: null,
        pane: action.id ? 'reader' : 'list',
        today: action.id ? { open: false, focusItemId: null } : state.today,
      };
    }
    case 'thread': {
      if (action.thread.id !== state.openId) return state;
      const keeps = state.expandedId !== null && action.thread.messages.some((message) => message.id === state.expandedId);
      return { ...state, thread: action.thread, expandedId: keeps ? state.expandedId : action.expandedId };
    }
    case 'threadFailed':
      return { ...state, threadError: action.message };
    case 'expand':
      return { ...state, expandedId: action.messageId };
    case 'body': {
      const { [action.body.messageId]: _answered, ...bodyErrors } = state.bodyErrors;
      return { ...state, bodies: { ...state.bodies, [action.body.messageId]: action.body }, bodyErrors };
    }
    case 'bodyFailed':
      return { ...state, bodyErrors: { ...state.bodyErrors, [action.messageId]: action.message } };
    case 'allowImages':
      return { ...state, imagesAllowed: { ...state.imagesAllowed, [action.messageId]: true } };
    case 'removed': {
      const gone = new Set(action.ids);
      const keep = (rows: ThreadRowView[]) => rows.filter((row) => !gone.has(row.id));
      const search = state.search.results ? { ...state.search, results: keep(state.search.results) } : state.search;
      const next = { ...state, threads: keep(state.threads), search };
      if (state.focusId && gone.has(state.focusId)) next.focusId = null;
      if (state.openId && gone.has(state.openId)) {
        next.openId = action.next;
        next.selection = action.next ? [action.next] : [];
        next.anchor = action.next;
        next.thread = null;
        next.expandedId = null;
        if (!action.next) next.pane = 'list';
      } else if (state.openId) {
        next.selection = [state.openId];
      } else {
        next.selection = state.selection.filter((id) => !gone.has(id));
      }
      return next;
    }
    case 'patch': {
      const ids = new Set(action.ids);
      const apply = (rows: ThreadRowView[]) => rows.map((row) => (ids.has(row.id) ? { ...row, ...action.patch } : row));
      const search = state.search.results ? { ...state.search, results: apply(state.search.results) } : state.search;
      return { ...state, threads: apply(state.threads), search };
    }
    case 'searchQuery':
      return {
        ...state,
        search: { query: action.query, results: action.query.trim() !== '' ? state.search.results : null, server: 'idle', serverFound: null },
        selection: [],
      };
    case 'searchResults':
      if (action.query !== state.search.query) return state;
      return { ...state, search: { ...state.search, results: action.results } };
    case 'searchServer':
      return {
        ...state,
        search: { ...state.search, server: action.server, serverFound: action.found !== undefined ? action.found : state.search.serverFound },
      };
    case 'pane':
      return { ...state, pane: action.pane };
    case 'overlay':
      return { ...state, overlay: action.overlay };
    case 'notice':
      return { ...state, notice: action.notice };
    case 'today':
      return { ...state, today: { open: action.open, focusItemId: action.open ? (action.focusItemId ?? null) : null } };
  }
}

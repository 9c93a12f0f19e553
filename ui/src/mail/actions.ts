// The one table of conversation actions: the context menu, the keyboard, the reader toolbar
// and the swipe gestures all take their actions from here.
import type { ShortcutCommand } from '../shell/keyboard';
import type { MailboxState } from './state';
import { actionTargets, visibleRows } from './state';
import type { FolderRole, ThreadRowView } from './views';

export type ActionGroup = 'reply' | 'move' | 'mark' | 'hygiene';

export type ActionId =
  | 'reply'
  | 'replyAll'
  | 'forward'
  | 'editDraft'
  | 'archive'
  | 'snooze'
  | 'moveTo'
  | 'moveToInbox'
  | 'junk'
  | 'delete'
  | 'toggleRead'
  | 'toggleFlag'
  | 'mute'
  | 'blockSender'
  | 'createRule'
  | 'treatAsNotifications'
  | 'stopTreatingAsNotifications'
  | 'unsubscribe'
  | 'category'
  | 'summarize'
  | 'print'
  | 'savePdf'
  | 'notExpectingReply';

/** What an availability test and a title see. */
export interface ActionContext {
  targets: string[];
  rows: ThreadRowView[];
  mailbox: MailboxState['mailbox'];
  searching: boolean;
  openId: string | null;
  /** The role of the chosen folder, when the mailbox is a folder. */
  folderRole: FolderRole | null;
  hasDraft: boolean;
  categoryCount: number;
  /** Whether the one target's sender is a notification sender; null when unknown. */
  notificationSender: boolean | null;
  hasSubscription: boolean;
  summariser: { title: string } | null;
}

export interface ConversationAction {
  id: ActionId;
  title: (context: ActionContext) => string;
  icon: string;
  command?: ShortcutCommand;
  group: ActionGroup;
  available: (context: ActionContext) => boolean;
}

const one = (c: ActionContext) => c.targets.length === 1;
const some = (c: ActionContext) => c.targets.length > 0;
const inMailbox = (c: ActionContext, ...kinds: string[]) => !c.searching && kinds.includes(c.mailbox.kind);
const inRoleList = (c: ActionContext, role: FolderRole) =>
  !c.searching && (c.mailbox.kind === role || (c.mailbox.kind === 'folder' && c.folderRole === role));
const fixed = (text: string) => () => text;

export const CONVERSATION_ACTIONS: readonly ConversationAction[] = [
  { id: 'reply', title: fixed('Reply'), icon: 'reply', command: 'reply', group: 'reply', available: one },
  { id: 'replyAll', title: fixed('Reply All'), icon: 'replyAll', command: 'replyAll', group: 'reply', available: one },
  { id: 'forward', title: fixed('Forward'), icon: 'forward', command: 'forward', group: 'reply', available: one },
  {
    id: 'editDraft',
    title: fixed('Edit Draft'),
    icon: 'pencil',
    command: 'editDraft',
    group: 'reply',
    available: (c) => one(c) && c.targets[0] === c.openId && c.hasDraft,
  },
  {
    id: 'archive',
    title: fixed('Archive'),
    icon: 'archive',
    command: 'archive',
    group: 'move',
    available: (c) => some(c) && !inMailbox(c, 'archive', 'sent', 'drafts'),
  },
  {
    id: 'snooze',
    title: fixed('Snooze…'),
    icon: 'clock',
    command: 'snooze',
    group: 'move',
    available: (c) => some(c) && !inMailbox(c, 'trash', 'junk'),
  },
  { id: 'moveTo', title: fixed('Move to…'), icon: 'folder', command: 'moveTo', group: 'move', available: some },
  {
    id: 'moveToInbox',
    title: (c) => (inMailbox(c, 'junk') ? 'Not Junk' : 'Move to Inbox'),
    icon: 'moveToInbox',
    command: 'moveToInbox',
    group: 'move',
    available: (c) => some(c) && !inMailbox(c, 'inbox', 'sent', 'drafts', 'flagged'),
  },
  {
    id: 'junk',
    title: fixed('Move to Junk'),
    icon: 'junk',
    command: 'junk',
    group: 'move',
    available: (c) => some(c) && !inMailbox(c, 'junk', 'sent', 'drafts'),
  },
  { id: 'delete', title: fixed('Delete'), icon: 'trash', command: 'trash', group: 'move', available: some },
  {
    id: 'toggleRead',
    title: (c) => (c.rows.some((row) => row.unreadCount > 0) ? 'Mark as Read' : 'Mark as Unread'),
    icon: 'unread',
    command: 'toggleRead',
    group: 'mark',
    available: some,
  },
  {
    id: 'toggleFlag',
    title: (c) => (c.rows.length > 0 && c.rows.every((row) => row.isFlagged) ? 'Unflag' : 'Flag'),
    icon: 'flag',
    command: 'toggleFlag',
    group: 'mark',
    available: some,
  },
  {
    id: 'mute',
    title: fixed('Mute Conversation'),
    icon: 'mute',
    command: 'mute',
    group: 'hygiene',
    available: (c) => some(c) && !inRoleList(c, 'sent') && !inRoleList(c, 'drafts'),
  },
  {
    id: 'blockSender',
    title: fixed('Block Sender'),
    icon: 'hand',
    command: 'block',
    group: 'hygiene',
    available: (c) => some(c) && !inRoleList(c, 'sent') && !inRoleList(c, 'drafts'),
  },
  {
    id: 'createRule',
    title: fixed('Create Rule from Sender…'),
    icon: 'filter',
    group: 'hygiene',
    available: (c) => one(c) && !inMailbox(c, 'drafts'),
  },
  {
    id: 'treatAsNotifications',
    title: fixed('Treat Sender as Notifications'),
    icon: 'bell',
    group: 'hygiene',
    available: (c) => one(c) && !inMailbox(c, 'drafts', 'sent') && c.notificationSender === false,
  },
  {
    id: 'stopTreatingAsNotifications',
    title: fixed('Stop Treating Sender as Notifications'),
    icon: 'bell',
    group: 'hygiene',
    available: (c) => one(c) && c.notificationSender === true,
  },
  { id: 'unsubscribe', title: fixed('Unsubscribe…'), icon: 'unsubscribe', group: 'hygiene', available: (c) => one(c) && c.hasSubscription },
  {
    id: 'category',
    title: fixed('Category'),
    icon: 'tag',
    group: 'hygiene',
    available: (c) => some(c) && c.categoryCount > 0 && !inMailbox(c, 'sent', 'drafts'),
  },
  {
    id: 'summarize',
    title: (c) => c.summariser?.title ?? 'Summarize',
    icon: 'summarize',
    group: 'mark',
    available: (c) => one(c) && c.targets[0] === c.openId && c.summariser !== null,
  },
  { id: 'print', title: fixed('Print…'), icon: 'printer', command: 'print', group: 'mark', available: one },
  { id: 'savePdf', title: fixed('Save as PDF…'), icon: 'doc', command: 'savePdf', group: 'mark', available: one },
  {
    id: 'notExpectingReply',
    title: fixed('Not Expecting a Reply'),
    icon: 'checkCircle',
    group: 'hygiene',
    available: (c) => some(c) && c.rows.some((row) => row.hygiene?.waitingSinceMs != null),
  },
];

export function actionContext(state: MailboxState, extra: Partial<ActionContext> = {}): ActionContext {
  const targets = actionTargets(state);
  const wanted = new Set(targets);
  const folderRole =
    state.mailbox.kind === 'folder'
      ? (state.sidebar?.folders.find((folder) => 'id' in state.mailbox && folder.id === state.mailbox.id)?.role ?? null)
      : null;
  return {
    targets,
    rows: visibleRows(state).filter((row) => wanted.has(row.id)),
    mailbox: state.mailbox,
    searching: state.search.query.trim() !== '',
    openId: state.openId,
    folderRole,
    hasDraft: Boolean(state.thread?.messages.some((message) => message.isDraft)),
    categoryCount: 0,
    notificationSender: null,
    hasSubscription: false,
    summariser: null,
    ...extra,
  };
}

export function availableActions(context: ActionContext): ConversationAction[] {
  return CONVERSATION_ACTIONS.filter((action) => action.available(context));
}

/** Whether an action deletes for ever here: in Trash it asks first instead of moving. */
export function deletesForever(context: ActionContext): boolean {
  return inRoleList(context, 'trash');
}

export type SwipeChoice = 'none' | 'archive' | 'delete' | 'readUnread' | 'flag' | 'snooze' | 'move' | 'junk';
export type OfferedSwipeChoice = Exclude<SwipeChoice, 'none'>;
export const SWIPE_ACTIONS: Readonly<Record<OfferedSwipeChoice, ActionId>> = {
  archive: 'archive',
  delete: 'delete',
  readUnread: 'toggleRead',
  flag: 'toggleFlag',
  snooze: 'snooze',
  move: 'moveTo',
  junk: 'junk',
};

const SWIPE_CHOICES: readonly SwipeChoice[] = ['none', 'archive', 'delete', 'readUnread', 'flag', 'snooze', 'move', 'junk'];

export interface SwipePrefs {
  left: SwipeChoice;
  leftSecond: SwipeChoice;
  right: SwipeChoice;
}

export function swipePrefs(stored: unknown, android: boolean): SwipePrefs {
  const defaults: SwipePrefs = android
    ? { left: 'archive', leftSecond: 'snooze', right: 'none' }
    : { left: 'archive', leftSecond: 'delete', right: 'readUnread' };
  const record = typeof stored === 'object' && stored !== null ? (stored as Record<string, unknown>) : {};
  const pick = (key: keyof SwipePrefs) => {
    const value = record[key];
    return typeof value === 'string' && (SWIPE_CHOICES as readonly string[]).includes(value) ? (value as SwipeChoice) : defaults[key];
  };
  return { left: pick('left'), leftSecond: pick('leftSecond'), right: pick('right') };
}

/** The swipe actions offered on each side, only those available in this mailbox. */
export function swipeSides(prefs: SwipePrefs, mailboxContext: ActionContext): { left: OfferedSwipeChoice[]; right: OfferedSwipeChoice[] } {
  const probe = { ...mailboxContext, targets: ['placeholder'], rows: [] };
  const offered = (choice: SwipeChoice): choice is OfferedSwipeChoice =>
    choice !== 'none' && Boolean(CONVERSATION_ACTIONS.find((action) => action.id === SWIPE_ACTIONS[choice])?.available(probe));
  const left: OfferedSwipeChoice[] = [];
  for (const choice of [prefs.left, prefs.leftSecond]) if (offered(choice) && !left.includes(choice)) left.push(choice);
  return { left, right: offered(prefs.right) ? [prefs.right] : [] };
}

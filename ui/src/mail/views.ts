// The shapes of the backend's answers that the mail views read.

export interface Person {
  name: string;
  address: string;
}

export type AccountSyncState =
  | { kind: 'idle' }
  | { kind: 'syncing'; step: string }
  | { kind: 'failed' | 'needsSignIn'; message: string };

export interface AccountView {
  id: string;
  name: string;
  address: string;
  provider: string;
  color: string | null;
  state: AccountSyncState;
}

export type FolderRole = 'inbox' | 'sent' | 'drafts' | 'archive' | 'trash' | 'junk' | 'other';

export interface FolderView {
  id: string;
  accountId: string;
  name: string;
  role: FolderRole;
  unread: number;
  olderOnServer: boolean;
}

export interface SidebarView {
  accounts: AccountView[];
  folders: FolderView[];
  inboxUnread: number;
  flagged: number;
  snoozed: number;
  drafts: number;
  waitingOn: number | null;
}

export interface SignInCodeView {
  code: string;
  display: string;
  expiresAtMs: number | null;
}

export interface ThreadHygieneView {
  categoryId: string;
  userCategoryIds: string[];
  isMuted: boolean;
  waitingSinceMs: number | null;
}

export interface ThreadRowView {
  id: string;
  subject: string;
  participants: Person[];
  snippet: string;
  dateMs: number;
  messageCount: number;
  unreadCount: number;
  isFlagged: boolean;
  hasAttachments: boolean;
  isPinned: boolean;
  snoozedUntilMs: number | null;
  accountIds: string[];
  latestMessageId: string;
  signInCode: SignInCodeView | null;
  isPhishing: boolean;
  hygiene: ThreadHygieneView | null;
  summary: string | null;
}

export interface AttachmentView {
  id: string;
  filename: string;
  mimeType: string;
  size: number;
  isInline: boolean;
}

export interface MessageView {
  id: string;
  accountId: string;
  folderId: string;
  folderRole: FolderRole;
  subject: string;
  from: Person;
  to: Person[];
  cc: Person[];
  replyTo: Person | null;
  dateMs: number;
  isSeen: boolean;
  isFlagged: boolean;
  snippet: string;
  bodyLoaded: boolean;
  attachments: AttachmentView[];
  authentication: { spf: boolean; dkim: boolean; dmarc: boolean; mailedBy: string | null; signedBy: string | null } | null;
  isBulk: boolean;
  unsubscribeUrl: string | null;
  isFromMe: boolean;
  isDraft: boolean;
}

export interface ThreadView {
  id: string;
  subject: string;
  messages: MessageView[];
}

export interface MessageBodyView {
  messageId: string;
  html: string;
  blockedImages: number;
  trackers: string[];
  hasRemoteContent: boolean;
  incomplete: boolean;
  senderCanBeTrusted: boolean;
}

export type Mailbox =
  | { kind: 'inbox' | 'flagged' | 'snoozed' | 'sent' | 'drafts' | 'archive' | 'junk' | 'trash' | 'waitingOn' }
  | { kind: 'folder' | 'category'; id: string };

/** A move's undo token as "triage.move" answers it. */
export interface UndoToken {
  description: string;
  [field: string]: unknown;
}

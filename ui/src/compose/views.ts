// The shapes the composing commands hand out and take back, with the same keys the
// backend writes.
import type { Person } from '../primitives/text';

export type DraftState = 'editing' | 'queued' | 'sending' | 'sent' | 'failed';
export type DraftFormat = 'rich' | 'markdown';
export type ComposeKind = 'new' | 'reply' | 'replyAll' | 'forward' | 'sendAgain' | 'followUp';
export type SendCheck = 'attachment' | 'replyAll' | 'sensitive' | 'recipients' | 'unfinished' | 'duplicate';
export const SEND_CHECKS: readonly SendCheck[] = ['attachment', 'replyAll', 'sensitive', 'recipients', 'unfinished', 'duplicate'];

export interface DraftAttachmentView {
  id: string;
  filename: string;
  mimeType: string;
  size: number;
  contentId: string | null;
}

export interface ComposeDraft {
  id: string;
  accountId: string;
  identityId: string | null;
  to: Person[];
  cc: Person[];
  bcc: Person[];
  subject: string;
  body: string;
  quotedHtml: string | null;
  attachments: DraftAttachmentView[];
  replyThreadId: string | null;
  state: DraftState;
  sendAtMs: number | null;
  remindIfNoReplyByMs: number | null;
  lastError: string | null;
  isPlainText: boolean;
  initialField: 'to' | 'subject' | 'body';
  format: DraftFormat | null;
  markdownSource: string | null;
}

export interface ComposeStartArgs {
  kind: ComposeKind;
  threadId?: string | null;
  messageId?: string | null;
  accountId?: string | null;
  mailto?: string | null;
  share?: string | null;
}

export interface OutboxItemView {
  draftId: string;
  accountId: string;
  subject: string;
  to: Person[];
  sendAtMs: number | null;
  lastError: string | null;
  sendAttempts: number;
  state: DraftState;
}

export interface SendResultView {
  draftId: string;
  sendAtMs: number;
  scheduled: boolean;
  archive: unknown;
}

export interface SendIssueView {
  check: SendCheck;
  title: string;
  detail: string;
  recipients: string[];
}

export interface Endpoint {
  host: string;
  port: number;
  security: 'tls' | 'startTls' | 'none';
}

export interface IdentityView {
  id: string;
  accountId: string;
  name: string;
  address: string;
  replyTo: string | null;
  signatureHtml: string;
  isDefault: boolean;
  smtp: Endpoint | null;
  smtpUsername: string | null;
}

export interface TemplateView {
  id: string;
  name: string;
  subject: string;
  bodyHtml: string;
}

export interface ComposeSettings {
  undoSendSeconds: number;
  checksOff: SendCheck[];
  replyAllLimit: number;
  quietCount: number;
}

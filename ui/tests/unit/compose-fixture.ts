// A draft as "compose.start" hands out a new one, for the composer's tests.
import type { ComposeDraft } from '../../src/compose/views';

export function draft(patch: Partial<ComposeDraft> = {}): ComposeDraft {
  return {
    id: 'd1',
    accountId: 'home',
    identityId: null,
    to: [],
    cc: [],
    bcc: [],
    subject: '',
    body: '<div><br></div><div class="wrenhollow-signature"><div>Sam</div></div>',
    quotedHtml: null,
    attachments: [],
    replyThreadId: null,
    state: 'editing',
    sendAtMs: null,
    remindIfNoReplyByMs: null,
    lastError: null,
    isPlainText: false,
    initialField: 'to',
    format: 'rich',
    markdownSource: null,
    ...patch,
  };
}

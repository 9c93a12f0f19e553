// The development imitation of the composing commands: drafts, the Outbox with its undo
// window (sent a few seconds after "compose.send", in memory), send checks, identities,
// templates, contacts and the compose settings, with the backend's own view shapes.
import { newId } from '../compose/draft';
import type {
  ComposeDraft,
  ComposeSettings,
  ComposeStartArgs,
  DraftAttachmentView,
  IdentityView,
  OutboxItemView,
  SendCheck,
  SendIssueView,
  TemplateView,
} from '../compose/views';
import type { MockEngine } from './index';

const NOT_HERE = "This draft isn't here any more. It may have been sent or discarded on another device.";
const ADDRESS = /^[^\s@<>()[\]\\,;:"]+@[^\s@<>()[\]\\,;:".]+(?:\.[^\s@<>()[\]\\,;:".]+)+$/;


const STARTERS: TemplateView[] = [
  { id: 'starter-got-it', name: 'Got it, will reply soon', subject: '', bodyHtml: "<div>Thanks for your message. I'll look into it and get back to you by [day].</div>" },
  { id: 'starter-reminder', name: 'Gentle reminder', subject: '', bodyHtml: '<div>Just checking in on my message below. Could you let me know by [day]?</div>' },
];

type Stored = ComposeDraft & { sendAttempts: number };

export function teachCompose(engine: MockEngine): void {
  if (engine.options.empty) return;
  const drafts = new Map<string, Stored>();
  const bytes = new Map<string, number>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const identities: IdentityView[] = [
    { id: 'id-home', accountId: 'home', name: 'Sam Rivera', address: 'me@example.org', replyTo: null, signatureHtml: '<div>Sam</div>', isDefault: true, smtp: null, smtpUsername: null },
    { id: 'id-work', accountId: 'work', name: 'Sam Rivera', address: 'me@work.example', replyTo: null, signatureHtml: '<div>Sam Rivera<br>Work</div>', isDefault: true, smtp: null, smtpUsername: null },
  ];
  const templates: TemplateView[] = [...STARTERS];
  let settings: ComposeSettings = { undoSendSeconds: 5, checksOff: [], replyAllLimit: 10, quietCount: 0 };
  const quiet = new Map<string, Set<SendCheck>>();

  const view = (draft: Stored): ComposeDraft => {
    const { sendAttempts: _attempts, ...rest } = draft;
    const initialField = rest.to.length + rest.cc.length + rest.bcc.length === 0 ? 'to' : rest.subject.trim() === '' ? 'subject' : 'body';
    return { ...rest, initialField };
  };
  // `removed`, when given: the attachments the composer took away; a stored one it doesn't list
  // and doesn't name there was added elsewhere and stays, as in the backend.
  const merge = (edited: ComposeDraft, removed?: string[] | null): Stored => {
    const stored = drafts.get(edited.id);
    const base: Stored = stored ?? { ...edited, state: 'editing', sendAtMs: null, lastError: null, sendAttempts: 0, attachments: [] };
    const known = new Map(base.attachments.map((attachment) => [attachment.id, attachment]));
    const attachments = edited.attachments
      .filter((attachment) => known.has(attachment.id))
      .map((attachment) => ({ ...known.get(attachment.id)!, contentId: attachment.contentId ? known.get(attachment.id)!.contentId : null }));
    if (Array.isArray(removed)) {
      const listed = new Set(attachments.map((attachment) => attachment.id));
      attachments.push(...base.attachments.filter((attachment) => !listed.has(attachment.id) && !removed.includes(attachment.id)));
    }
    return {
      ...base,
      accountId: edited.accountId,
      identityId: edited.identityId,
      to: edited.to,
      cc: edited.cc,
      bcc: edited.bcc,
      subject: edited.subject,
      body: edited.body,
      quotedHtml: edited.quotedHtml,
      isPlainText: edited.isPlainText,
      format: edited.format ?? null,
      markdownSource: edited.markdownSource ?? null,
      remindIfNoReplyByMs: edited.remindIfNoReplyByMs,
      attachments,
    };
  };
  const signatureOf = (accountId: string) => identities.find((identity) => identity.accountId === accountId && identity.isDefault)?.signatureHtml ?? '';
  const due = (id: string, at: number) => {
    clearTimeout(timers.get(id));
    timers.set(
      id,
      setTimeout(() => {
        const draft = drafts.get(id);
        if (!draft || draft.state !== 'queued') return;
        draft.state = 'sending';
        engine.emit({ kind: 'outboxChanged' });
        drafts.delete(id);
        engine.emit({ kind: 'sent', draftId: id });
        engine.emit({ kind: 'mailboxChanged', accountId: draft.accountId });
        engine.emit({ kind: 'outboxChanged' });
      }, Math.max(0, at - Date.now())),
    );
  };

  engine.on('compose.start', (args) => {
    const { kind, threadId, messageId, accountId, mailto } = args as ComposeStartArgs;
    const account = accountId ?? 'home';
    const signature = signatureOf(account);
    const replying = threadId && kind !== 'new';
    const draft: Stored = {
      id: newId(),
      accountId: account,
      identityId: identities.find((identity) => identity.accountId === account && identity.isDefault)?.id ?? null,
      to: replying && kind !== 'forward' ? [{ name: 'Ana Lopez', address: 'ana@example.org' }] : [],
      cc: kind === 'replyAll' ? [{ name: 'Ben Okafor', address: 'ben@example.org' }] : [],
      bcc: [],
      subject: replying ? `${kind === 'forward' ? 'Fwd' : 'Re'}: Quarterly report` : '',
      body: `<div><br></div><div class="wrenhollow-signature">${signature}</div>`,
      quotedHtml: replying
        ? `<blockquote type="cite"${kind === 'forward' ? ' data-wrenhollow-own="forward"' : ''}><div>Hello,</div><div>This is message ${messageId ?? threadId}.</div></blockquote>`
        : null,
      attachments: [],
      replyThreadId: replying && kind !== 'forward' ? threadId : null,
      state: 'editing',
      sendAtMs: null,
      remindIfNoReplyByMs: null,
      lastError: null,
      isPlainText: false,
      initialField: 'to',
      format: 'rich',
      markdownSource: null,
      sendAttempts: 0,
    };
    if (typeof mailto === 'string' && /^mailto:/i.test(mailto)) {
      const address = decodeURIComponent(mailto.slice(7).split('?')[0]);
      if (address.includes('@')) draft.to = [{ name: address, address }];
    }
    drafts.set(draft.id, draft);
    return view(draft);
  });
  engine.on('compose.open', (args) => {
    const draft = drafts.get((args as { id: string }).id);
    if (!draft) throw { message: NOT_HERE, help: null };
    return view(draft);
  });
  engine.on('compose.save', (args) => {
    const { draft, removedAttachmentIds } = args as { draft: ComposeDraft; mirror: boolean; removedAttachmentIds?: string[] | null };
    const merged = merge(draft, removedAttachmentIds);
    if (merged.state !== 'editing') return null;
    drafts.set(merged.id, merged);
    return null;
  });
  engine.on('compose.attach', (args) => {
    const { draftId, filename, mimeType, dataBase64, inline } = args as {
      draftId: string;
      filename: string;
      mimeType: string;
      dataBase64: string;
      inline?: boolean;
    };
    let size: number;
    try {
      size = atob(dataBase64).length;
    } catch {
      throw { message: "This file couldn't be read.", help: null };
    }
    const draft = drafts.get(draftId);
    if (!draft) throw { message: "This draft isn't here any more.", help: null };
    if (draft.state !== 'editing') throw { message: "This message is already on its way, so the file wasn't added.", help: null };
    const attachment: DraftAttachmentView = {
      id: newId(),
      filename: filename.trim() || 'Attachment',
      mimeType: mimeType.trim() || 'application/octet-stream',
      size,
      contentId: inline ? `${newId()}@wrenhollow` : null,
    };
    bytes.set(attachment.id, size);
    draft.attachments = [...draft.attachments, attachment];
    return attachment;
  });
  engine.on('compose.checks', (args) => {
    const draft = args as ComposeDraft & { removedAttachmentIds?: string[] | null };
    const issues: SendIssueView[] = [];
    const text = draft.body.replace(/<[^>]*>/g, ' ');
    const sent = merge(draft, draft.removedAttachmentIds).attachments;
    if (!settings.checksOff.includes('attachment') && /\battach/i.test(text) && sent.length === 0) {
      issues.push({ check: 'attachment', title: 'Forgot the attachment?', detail: 'The message mentions an attachment, but none is added.', recipients: [] });
    }
    for (const person of [...draft.to, ...draft.cc]) {
      if (settings.checksOff.includes('recipients') || !/new\./i.test(person.address)) continue;
      if (quiet.get(person.address.toLowerCase())?.has('recipients')) continue;
      issues.push({ check: 'recipients', title: 'New recipient', detail: `You haven't written to ${person.address} before.`, recipients: [person.address] });
    }
    return issues;
  });
  engine.on('compose.quietChecks', (args) => {
    for (const issue of (args as { issues: SendIssueView[] }).issues) {
      for (const address of issue.recipients) {
        const entry = quiet.get(address.toLowerCase()) ?? new Set<SendCheck>();
        entry.add(issue.check);
        quiet.set(address.toLowerCase(), entry);
      }
    }
    return null;
  });
  engine.on('compose.send', (args) => {
    const { draft, sendAtMs, archiveThread, removedAttachmentIds } = args as {
      draft: ComposeDraft;
      sendAtMs?: number | null;
      archiveThread?: boolean;
      removedAttachmentIds?: string[] | null;
    };
    const merged = merge(draft, removedAttachmentIds);
    const everyone = [...merged.to, ...merged.cc, ...merged.bcc];
    if (everyone.length === 0) throw { message: 'Add at least one recipient.', help: null };
    const bad = everyone.filter((person) => !ADDRESS.test(person.address)).map((person) => person.address);
    if (bad.length > 0) throw { message: `Check these addresses: ${bad.join(', ')}`, help: null };
    if (merged.state !== 'editing') throw { message: 'This message is already in the Outbox.', help: null };
    const now = Date.now();
    const at = typeof sendAtMs === 'number' && sendAtMs > now ? sendAtMs : now + Math.min(30, Math.max(5, settings.undoSendSeconds)) * 1000;
    drafts.set(merged.id, { ...merged, state: 'queued', sendAtMs: at, lastError: null, sendAttempts: 0 });
    due(merged.id, at);
    engine.emit({ kind: 'outboxChanged' });
    const archive =
      archiveThread && merged.replyThreadId
        ? { count: 1, description: 'Moved 1 conversation to Archive', folderName: null, kind: 'archive', rowIds: [`${merged.replyThreadId}=inbox`] }
        : null;
    return { draftId: merged.id, sendAtMs: at, scheduled: typeof sendAtMs === 'number', archive };
  });
  engine.on('compose.undoSend', (args) => {
    const id = (args as { id: string }).id;
    const draft = drafts.get(id);
    if (!draft || (draft.state !== 'queued' && draft.state !== 'failed')) return null;
    clearTimeout(timers.get(id));
    draft.state = 'editing';
    draft.sendAtMs = null;
    engine.emit({ kind: 'outboxChanged' });
    return view(draft);
  });
  engine.on('compose.discard', (args) => {
    const id = (args as { id: string }).id;
    const draft = drafts.get(id);
    if (draft?.state === 'sending') throw { message: "This message is being sent. If it doesn't go, you can delete it then.", help: null };
    clearTimeout(timers.get(id));
    drafts.delete(id);
    engine.emit({ kind: 'outboxChanged' });
    return null;
  });
  engine.on('outbox.list', () =>
    [...drafts.values()]
      .filter((draft) => draft.state === 'queued' || draft.state === 'sending' || draft.state === 'failed')
      .sort((a, b) => (a.sendAtMs ?? 0) - (b.sendAtMs ?? 0) || a.id.localeCompare(b.id))
      .map(
        (draft): OutboxItemView => ({
          draftId: draft.id,
          accountId: draft.accountId,
          subject: draft.subject,
          to: [...draft.to, ...draft.cc, ...draft.bcc],
          sendAtMs: draft.sendAtMs,
          lastError: draft.lastError,
          sendAttempts: draft.sendAttempts,
          state: draft.state,
        }),
      ),
  );
  engine.on('outbox.retry', (args) => {
    const draft = drafts.get((args as { id: string }).id);
    if (!draft) throw { message: "This message isn't in the Outbox any more.", help: null };
    if (draft.state === 'queued' || draft.state === 'failed') {
      draft.state = 'queued';
      draft.sendAtMs = Date.now();
      draft.lastError = null;
      due(draft.id, draft.sendAtMs);
      engine.emit({ kind: 'outboxChanged' });
    }
    return null;
  });
  engine.on('identities.list', () => identities);
  engine.on('identities.save', (args) => {
    const identity = args as IdentityView;
    if (!ADDRESS.test(identity.address.trim())) throw { message: 'Enter the whole email address, like name@example.com.', help: null };
    const at = identities.findIndex((entry) => entry.id === identity.id);
    const saved = { ...identity, name: identity.name.trim(), address: identity.address.trim(), isDefault: identity.isDefault || (at >= 0 && identities[at].isDefault) };
    if (at >= 0) identities[at] = saved;
    else identities.push(saved);
    return null;
  });
  engine.on('identities.delete', (args) => {
    const at = identities.findIndex((entry) => entry.id === (args as { id: string }).id);
    if (at >= 0 && identities[at].isDefault) throw { message: "The account's own address and the default address stay.", help: null };
    if (at >= 0) identities.splice(at, 1);
    return null;
  });
  engine.on('identities.setRelayPassword', () => null);
  engine.on('templates.list', () => [...templates].sort((a, b) => a.name.toLowerCase().localeCompare(b.name.toLowerCase())));
  engine.on('templates.save', (args) => {
    const template = args as TemplateView;
    const saved = { ...template, id: template.id.trim() || newId(), name: template.name.trim() };
    const at = templates.findIndex((entry) => entry.id === saved.id);
    if (at >= 0) templates[at] = saved;
    else templates.push(saved);
    return null;
  });
  engine.on('templates.delete', (args) => {
    const at = templates.findIndex((entry) => entry.id === (args as { id: string }).id);
    if (at >= 0) templates.splice(at, 1);
    return null;
  });
  const people = [
    { name: 'Ana Lopez', address: 'ana@example.org' },
    { name: 'Ben Okafor', address: 'ben@example.org' },
    { name: 'Chloé Martin', address: 'chloe@example.org' },
  ];
  engine.on('contacts.search', (args) => {
    const { text, limit } = args as { text: string; limit?: number | null };
    const needle = text.trim().toLowerCase();
    if (!needle) return [];
    return people
      .filter((person) => `${person.name} ${person.address}`.toLowerCase().includes(needle))
      .slice(0, Math.min(50, limit ?? 8));
  });
  engine.on('settings.compose', () => ({ ...settings, checksOff: [...settings.checksOff], quietCount: quiet.size }));
  engine.on('settings.setCompose', (args) => {
    const next = args as ComposeSettings;
    if (next.quietCount === 0) quiet.clear();
    settings = {
      undoSendSeconds: Math.min(30, Math.max(5, next.undoSendSeconds)),
      checksOff: [...new Set(next.checksOff)],
      replyAllLimit: Math.max(1, next.replyAllLimit),
      quietCount: quiet.size,
    };
    return null;
  });
  engine.on('reminders.remindAgain', () => null);

  // AI writing: a short draft streamed in three steps, and simple rewrites.
  const NO_MODEL = "Writing needs a model server on this computer, or a cloud model you've allowed (Settings › Intelligence).";
  const writing = new Map<string, ReturnType<typeof setTimeout>[]>();
  engine.on('ai.draft', (args) => {
    if (engine.options.intelligence === 'none') throw { message: NO_MODEL, help: null };
    const { requestId, instruction, writer, signsOff } = args as { requestId: string; instruction: string; writer: string; signsOff: boolean };
    const words = ['Hello,', `\n\nAbout ${instruction.trim()}: that works for me.`, signsOff ? `\n\nBest,\n${writer}` : ''];
    const step = engine.options.draftStepMs ?? 40;
    let body = '';
    writing.set(
      requestId,
      words.map((part, index) =>
        setTimeout(() => {
          body += part;
          const finished = index === words.length - 1;
          engine.emit({ kind: 'aiDraft', requestId, subject: instruction.trim().slice(0, 40), body, finished, error: null });
          if (finished) writing.delete(requestId);
        }, step * (index + 1)),
      ),
    );
    return null;
  });
  engine.on('ai.cancelDraft', (args) => {
    const id = (args as { requestId: string }).requestId;
    for (const timer of writing.get(id) ?? []) clearTimeout(timer);
    writing.delete(id);
    return null;
  });
  engine.on('ai.rewrite', (args) => {
    if (engine.options.intelligence === 'none') throw { message: NO_MODEL, help: null };
    const { text, style } = args as { text: string; style: string };
    if (style === 'shorter') return text.split(/(?<=[.!?])\s/)[0];
    if (style === 'moreFormal') return `Dear colleague, ${text}`;
    if (style === 'friendlier') return `${text} 🙂`;
    return text.replace(/\bi\b/g, 'I');
  });
}

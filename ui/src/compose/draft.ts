// What the composer works out from a draft without asking the backend: titles, emptiness,
// the sending identity, signatures, format changes, attachment limits and the times the
// send-later and reminder menus offer.
import { currentLocale, translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { whenText } from '../mail/Dialogs';
import { renderMarkdown } from '../primitives/markdown';
import { displayName, type Person } from '../primitives/text';
import { cleanHtml, htmlToText, parseInert, textToHtmlDivs, textToParagraphs } from './clean';
import type { ComposeDraft, IdentityView, OutboxItemView, SendIssueView, TemplateView } from './views';

export const ATTACHMENT_LIMIT = 25_000_000;

/** A new random id for templates, aliases and AI requests. */
export function newId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}
export type WritingMode = 'rich' | 'markdown' | 'plain';

export function writingMode(draft: ComposeDraft): WritingMode {
  if (draft.isPlainText) return 'plain';
  return draft.format === 'markdown' ? 'markdown' : 'rich';
}

const parse = parseInert;

/** The user's own words of a body: no signature block, cited quotes or marked elements. */
export function ownText(html: string): string {
  const body = parse(html);
  for (const element of Array.from(body.querySelectorAll('.wrenhollow-signature, blockquote[type="cite"], [data-wrenhollow-own]'))) {
    element.remove();
  }
  // Paragraphs and breaks stay line breaks: the text content alone runs every line together.
  return htmlToText(body.innerHTML).trim();
}

/** The words a rewrite of the whole message works on: the Markdown source without the
 *  signature that ends it, or the body's own text. */
export function rewritableText(draft: ComposeDraft, signatureHtml: string): string {
  if (writingMode(draft) !== 'markdown') return ownText(draft.body);
  const source = (draft.markdownSource ?? '').trimEnd();
  const signature = htmlToText(signatureHtml).trim();
  return (signature && source.endsWith(signature) ? source.slice(0, -signature.length) : source).trim();
}

export function isEmptyDraft(draft: ComposeDraft): boolean {
  const text = writingMode(draft) === 'markdown' ? (draft.markdownSource ?? '').trim() : ownText(draft.body);
  return (
    draft.to.length + draft.cc.length + draft.bcc.length === 0 &&
    draft.subject.trim() === '' &&
    draft.attachments.length === 0 &&
    text === ''
  );
}

export function tabTitle(draft: ComposeDraft): string {
  const subject = draft.subject.trim();
  if (subject) return subject;
  return translate(draft.replyThreadId ? 'Reply' : 'New Message');
}

export function heading(draft: ComposeDraft): string {
  const subject = draft.subject.trim();
  if (subject) return subject;
  if (draft.quotedHtml && /data-wrenhollow-own\s*=\s*["']?forward/i.test(draft.quotedHtml)) return translate('Forward');
  return translate(draft.replyThreadId ? 'Reply' : 'New message');
}

export function identityOf(draft: ComposeDraft, identities: readonly IdentityView[]): IdentityView | null {
  const own = identities.filter((identity) => identity.accountId === draft.accountId);
  return (
    identities.find((identity) => identity.id === draft.identityId) ??
    own.find((identity) => identity.isDefault) ??
    own[0] ??
    null
  );
}

export function identityLabel(identity: IdentityView): string {
  const name = identity.name.trim();
  if (!name) return identity.address;
  const quoted = /[,;<>@"]/.test(name) ? `"${name.replace(/"/g, '\\"')}"` : name;
  return `${quoted} <${identity.address}>`;
}

const collapse = (text: string) => text.replace(/\s+/g, ' ').trim().toLowerCase();

/** Where the signature's text ends the text, compared word by word in any letter case and
 *  however the white space between the words runs; null when the text does not end with it. */
function signatureStart(text: string, signature: string): number | null {
  const wanted = collapse(signature).split(' ').filter((word) => word !== '');
  if (wanted.length === 0) return null;
  const words = Array.from(text.matchAll(/\S+/g));
  if (words.length < wanted.length) return null;
  const tail = words.slice(words.length - wanted.length);
  return tail.every((word, index) => word[0].toLowerCase() === wanted[index]) ? tail[0].index : null;
}

/** Swaps the signature of the old identity for the new one's where the user left it alone. */
export function swapSignature(draft: ComposeDraft, oldHtml: string, newHtml: string): ComposeDraft {
  const mode = writingMode(draft);
  if (mode === 'rich') {
    const body = parse(draft.body);
    // Enter at the end of a signature makes the editor repeat its block: all of them together
    // are the signature as the user left it.
    const blocks = Array.from(body.querySelectorAll('.wrenhollow-signature')).filter(
      (block) => !block.parentElement?.closest('.wrenhollow-signature'),
    );
    const fresh = cleanHtml(newHtml);
    if (blocks.length === 0) {
      if (htmlToText(fresh).trim() === '' && !/<img/i.test(fresh)) return draft;
      return { ...draft, body: `${draft.body}<div class="wrenhollow-signature">${fresh}</div>` };
    }
    // Both sides read as text the same way, so a signature of several lines still matches itself.
    const current = blocks.map((block) => htmlToText(block.innerHTML)).join('\n');
    if (collapse(current) !== collapse(htmlToText(oldHtml))) return draft;
    const [first, ...rest] = blocks;
    for (const block of rest) block.remove();
    if (htmlToText(fresh).trim() === '' && !/<img/i.test(fresh)) first.remove();
    else first.innerHTML = fresh;
    return { ...draft, body: body.innerHTML };
  }
  const oldText = htmlToText(oldHtml).trim();
  const newText = htmlToText(newHtml).trim();
  const text = mode === 'markdown' ? (draft.markdownSource ?? '') : htmlToText(draft.body);
  const start = oldText ? signatureStart(text, oldText) : null;
  let next: string;
  if (start !== null) {
    const head = text.slice(0, start);
    next = newText ? head + newText : head.trimEnd();
  } else if (!oldText && newText) {
    next = text ? `${text}\n\n${newText}` : newText;
  } else {
    return draft;
  }
  return mode === 'markdown'
    ? { ...draft, markdownSource: next, body: renderMarkdown(next) }
    : { ...draft, body: textToHtmlDivs(next) };
}

/** The draft's own words as text for a format change. */
function currentText(draft: ComposeDraft): string {
  return writingMode(draft) === 'markdown' ? (draft.markdownSource ?? '') : htmlToText(draft.body);
}

export function changeMode(draft: ComposeDraft, mode: WritingMode): ComposeDraft {
  const from = writingMode(draft);
  if (from === mode) return draft;
  let next: ComposeDraft;
  if (mode === 'markdown') {
    const source = currentText(draft);
    next = { ...draft, format: 'markdown', isPlainText: false, markdownSource: source, body: renderMarkdown(source) };
  } else if (mode === 'plain') {
    next = { ...draft, format: 'rich', isPlainText: true, markdownSource: null, body: textToHtmlDivs(currentText(draft)) };
  } else {
    const body = from === 'markdown' ? renderMarkdown(draft.markdownSource ?? '') : draft.body;
    next = { ...draft, format: 'rich', isPlainText: false, markdownSource: null, body };
  }
  if (from === 'rich') {
    // Pictures shown inside the text travel as ordinary attachments once it is no longer rich.
    const quoted = draft.quotedHtml ?? '';
    next = {
      ...next,
      attachments: next.attachments.map((attachment) =>
        attachment.contentId && !quoted.includes(`cid:${attachment.contentId}`) ? { ...attachment, contentId: null } : attachment,
      ),
    };
  }
  return next;
}

export function attachmentsSize(draft: ComposeDraft): number {
  return draft.attachments.reduce((sum, attachment) => sum + attachment.size, 0);
}

export function fitsLimit(draft: ComposeDraft, pendingBytes: number, addedBytes: number): boolean {
  return attachmentsSize(draft) + pendingBytes + addedBytes <= ATTACHMENT_LIMIT;
}

/** Inserts HTML at the end of the text above the signature, or its text in Markdown and plain text. */
export function insertTemplate(draft: ComposeDraft, template: TemplateView): ComposeDraft {
  const subject = draft.subject.trim() === '' ? template.subject : draft.subject;
  const mode = writingMode(draft);
  if (mode === 'rich') return { ...draft, subject, body: putBeforeSignature(draft.body, cleanHtml(template.bodyHtml)) };
  const text = htmlToText(template.bodyHtml);
  if (mode === 'markdown') {
    const source = draft.markdownSource ? `${draft.markdownSource}\n\n${text}` : text;
    return { ...draft, subject, markdownSource: source, body: renderMarkdown(source) };
  }
  const plain = htmlToText(draft.body);
  return { ...draft, subject, body: textToHtmlDivs(plain ? `${plain}\n${text}` : text) };
}

export function putBeforeSignature(body: string, html: string): string {
  const tree = parse(body);
  const signature = tree.querySelector('.wrenhollow-signature');
  const holder = parse(html);
  const nodes = Array.from(holder.childNodes);
  for (const node of nodes) {
    if (signature) signature.parentNode!.insertBefore(node, signature);
    else tree.appendChild(node);
  }
  return tree.innerHTML;
}

/** A suggested reply placed before the body (and before a Markdown source). */
export function withSuggestedText(draft: ComposeDraft, text: string): ComposeDraft {
  const paragraphs = text
    .split(/\n{2,}/)
    .filter((part) => part.trim() !== '')
    .map((part) => `<p>${part.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\n/g, '<br>')}</p>`)
    .join('');
  const next = { ...draft, body: paragraphs + draft.body };
  if (writingMode(draft) === 'markdown') next.markdownSource = draft.markdownSource ? `${text}\n\n${draft.markdownSource}` : text;
  return next;
}

// Starter templates read in the user's language while they still hold the English originals.
const STARTERS: Record<string, { name: string; subject: string; bodyHtml: string }> = {
  'starter-got-it': {
    name: 'Got it, will reply soon',
    subject: '',
    bodyHtml: "<div>Thanks for your message. I'll look into it and get back to you by [day].</div>",
  },
  'starter-follow-up': {
    name: 'Meeting follow-up',
    subject: 'Follow-up: [meeting]',
    bodyHtml:
      '<div>Thanks for your time today. A quick summary:</div><div><br></div><div>• [What we agreed]</div><div>• [Who does what, by when]</div><div><br></div><div>Let me know if I missed anything.</div>',
  },
  'starter-away': {
    name: 'Away from email',
    subject: 'Away until [date]',
    bodyHtml: "<div>I'm away until [date], with little access to email. For anything urgent, please write to [name] at [address].</div>",
  },
  'starter-introduction': {
    name: 'Introduction',
    subject: 'Introduction: [name] and [name]',
    bodyHtml: "<div>I'd like to introduce you to [name], who [why they should talk]. I'll let you two take it from here.</div>",
  },
  'starter-reminder': {
    name: 'Gentle reminder',
    subject: '',
    bodyHtml: '<div>Just checking in on my message below. Could you let me know by [day]?</div>',
  },
};

export function localisedTemplate(template: TemplateView): TemplateView {
  const starter = STARTERS[template.id];
  if (!starter || starter.name !== template.name || starter.subject !== template.subject || starter.bodyHtml !== template.bodyHtml) {
    return template;
  }
  const lines = Array.from(parse(starter.bodyHtml).children).map((div) => div.textContent ?? '');
  const bodyHtml = lines.map((line) => (line === '' ? '<div><br></div>' : `<div>${translate(line).replace(/&/g, '&amp;').replace(/</g, '&lt;')}</div>`)).join('');
  return { ...template, name: translate(starter.name), subject: starter.subject ? translate(starter.subject) : '', bodyHtml };
}

// Times the menus offer, in local time.
function at(base: Date, days: number, hour: number, minute = 0): Date {
  return new Date(base.getFullYear(), base.getMonth(), base.getDate() + days, hour, minute, 0, 0);
}

export interface TimeChoice {
  id: string;
  label: string;
  at: Date;
}

export function sendLaterChoices(now: Date): TimeChoice[] {
  const day = now.getDay();
  const choices: TimeChoice[] = [{ id: 'tomorrow', label: 'Tomorrow', at: at(now, 1, 8) }];
  if (day >= 1 && day <= 4) choices.push({ id: 'weekend', label: 'This weekend', at: at(now, 6 - day, 9) });
  choices.push({ id: 'nextWeek', label: 'Next week', at: at(now, ((8 - day) % 7) || 7, 8) });
  return choices;
}

export function reminderChoices(now: Date): TimeChoice[] {
  const same = (days: number) => at(now, days, now.getHours(), now.getMinutes());
  return [
    { id: 'tomorrow', label: 'Tomorrow', at: same(1) },
    { id: 'threeDays', label: 'In 3 days', at: same(3) },
    { id: 'week', label: 'In a week', at: same(7) },
  ];
}

/** The first time the send-later dialog offers: the next whole hour after now plus 15 minutes. */
export function defaultLaterTime(now: Date): Date {
  const start = new Date(now.getTime() + 15 * 60_000);
  return new Date(start.getFullYear(), start.getMonth(), start.getDate(), start.getHours() + 1, 0, 0, 0);
}

/** A menu time: "Today, " or "Tomorrow, " and the time, the short weekday within six days, else the date. */
export const menuTimeLabel = whenText;

/** Short weekday and time, with day and month when more than six days ahead. */
export function sendTimeLabel(ms: number, nowMs: number): string {
  const locale = currentLocale();
  const far = ms - nowMs > 6 * 86_400_000;
  return new Date(ms).toLocaleString(locale, {
    weekday: 'short',
    hour: 'numeric',
    minute: '2-digit',
    ...(far ? { day: 'numeric', month: 'short' } : {}),
  });
}

export function outboxStatus(row: OutboxItemView, nowMs: number): string {
  if (row.state === 'failed') return translate('Not sent: %@', typeof row.lastError === 'string' ? translateSentence(row.lastError) : translate('unknown error'));
  if (row.state === 'sending') return translate('Sending now…');
  if (row.state === 'queued' && row.sendAttempts > 0) {
    const reason = typeof row.lastError === 'string' ? translateSentence(row.lastError) : translate('no connection');
    return row.sendAtMs === null
      ? translate('Not sent yet, trying again soon: %@', reason)
      : translate('Not sent yet, trying again at %@: %@', sendTimeLabel(row.sendAtMs, nowMs), reason);
  }
  return row.sendAtMs === null ? translate('Sends soon') : translate('Sends %@', sendTimeLabel(row.sendAtMs, nowMs));
}

/** The name the check sheet offers to stop warning for. */
export function quietName(issues: readonly SendIssueView[], draft: ComposeDraft): string {
  const named = new Set(issues.flatMap((issue) => issue.recipients.map((address) => address.toLowerCase())));
  const people = [...draft.to, ...draft.cc, ...draft.bcc].filter((person) => named.has(person.address.toLowerCase()));
  const distinct = new Map(people.map((person) => [person.address.toLowerCase(), person]));
  if (named.size === 1 && distinct.size === 1) {
    const person: Person = [...distinct.values()][0];
    return person.name.trim() ? person.name.trim().split(/\s+/)[0] : person.address;
  }
  return translate('These Recipients');
}

export const UNDO_DELAYS = [5, 10, 20, 30];
export function replyAllLimits(current: number): number[] {
  const values = [5, 10, 15, 20, 30, 50];
  if (!values.includes(current)) values.push(current);
  return values.sort((a, b) => a - b);
}

export function recipientsLine(people: readonly Person[]): string {
  return people.map(displayName).join(', ');
}

/**
 * The draft with its own words replaced (a written or rewritten text): in rich text the
 * part above the signature block, keeping quotes; in Markdown and plain text the whole text,
 * followed by the signature's text.
 */
export function replaceOwnText(draft: ComposeDraft, text: string, signatureHtml: string): ComposeDraft {
  const mode = writingMode(draft);
  if (mode === 'rich') {
    const tree = parse(draft.body);
    const signature = tree.querySelector('.wrenhollow-signature');
    for (const node of Array.from(tree.childNodes)) {
      if (signature && (node === signature || node.contains(signature))) break;
      if (node.nodeType === 1 && (node as Element).matches('blockquote[type="cite"], [data-wrenhollow-own]')) continue;
      node.remove();
    }
    return { ...draft, body: textToParagraphs(text) + tree.innerHTML };
  }
  const signatureText = htmlToText(signatureHtml).trim();
  const whole = signatureText ? `${text}\n\n${signatureText}` : text;
  return mode === 'markdown' ? { ...draft, markdownSource: whole, body: renderMarkdown(whole) } : { ...draft, body: textToHtmlDivs(whole) };
}

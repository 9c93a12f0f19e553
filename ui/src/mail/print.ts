// Printing a conversation: one self-contained document with a header block per message,
// printed from a hidden frame that runs no script.
import { translate } from '../i18n/language';
import { personName, subjectText } from '../primitives/text';
import type { Person, ThreadView } from './views';

export interface PrintView {
  subject: string;
  csp: string;
  stylesheet: string;
  messages: Array<{ messageId: string; designed: boolean; content: string }>;
}

const PICTURE_WAIT_MS = 20_000;

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (character) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[character]!);
}

function contact(person: Person): string {
  const name = personName(person);
  if (name === '') return person.address;
  return person.address.trim() === '' ? name : `${name} <${person.address}>`;
}

function line(label: string, value: string): string {
  return `<b>${escapeHtml(label)}:</b> ${escapeHtml(value)}`;
}

/** The printed document: the policy, the style sheet, then each message under its header. */
export function printDocument(view: PrintView, thread: ThreadView | null, locale: string): string {
  const subject = subjectText(view.subject);
  const sections = view.messages.map((printed, index) => {
    const message = thread?.messages.find((candidate) => candidate.id === printed.messageId);
    const lines: string[] = [];
    if (index === 0) lines.push(`<span class="wrenhollow-print-subject">${escapeHtml(subject)}</span>`);
    if (message) {
      lines.push(line(translate('From'), contact(message.from)));
      if (message.to.length > 0) lines.push(line(translate('To'), message.to.map(contact).join(', ')));
      if (message.cc.length > 0) lines.push(line(translate('Cc'), message.cc.map(contact).join(', ')));
      const date = new Date(message.dateMs).toLocaleString(locale, { dateStyle: 'long', timeStyle: 'short' });
      lines.push(line(translate('Date'), date));
      const files = message.attachments.filter((attachment) => !attachment.isInline).map((attachment) => attachment.filename);
      if (files.length > 0) lines.push(line(translate('Attachments'), files.join(', ')));
    }
    const kind = printed.designed ? 'designed' : 'plain';
    // The message's style blocks are scoped to their parent: the content gets a parent of its
    // own, so that mail cannot hide or restyle the header printed above it. Paint containment
    // keeps the message's positioned boxes (fixed ones print on every page) inside that parent;
    // written inline and important, no style of the message can lift it.
    const header = `<div class="wrenhollow-print">${lines.join('<br>')}</div>`;
    const box = '<div class="wrenhollow-print-content" style="contain: paint !important">';
    const content = `${box}${printed.content}</div>`;
    return `<section class="wrenhollow-print-message ${kind}">${header}${content}</section>`;
  });
  return [
    '<!doctype html><html><head><meta charset="utf-8">',
    `<meta http-equiv="Content-Security-Policy" content="${escapeHtml(view.csp)}">`,
    '<meta name="referrer" content="no-referrer">',
    `<title>${escapeHtml(subject)}</title>`,
    `<style>${view.stylesheet.replaceAll('</', '<\\/')}</style>`,
    '</head><body>',
    ...sections,
    '</body></html>',
  ].join('');
}

/** Prints the document from a hidden frame; a new print removes the frame of the last one. */
export function printInFrame(html: string): void {
  document.querySelector('iframe.print-frame')?.remove();
  const frame = document.createElement('iframe');
  frame.className = 'print-frame';
  frame.setAttribute('sandbox', 'allow-same-origin allow-modals');
  frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.setAttribute('aria-hidden', 'true');
  frame.style.cssText = 'position:fixed;width:0;height:0;border:0;visibility:hidden';
  frame.addEventListener(
    'load',
    () => {
      void (async () => {
        const view = frame.contentWindow;
        const pictures = [...(frame.contentDocument?.images ?? [])].filter((image) => !image.complete);
        const loaded = Promise.all(
          pictures.map(
            (image) =>
              new Promise((done) => {
                image.addEventListener('load', done, { once: true });
                image.addEventListener('error', done, { once: true });
              }),
          ),
        );
        await Promise.race([loaded, new Promise((done) => setTimeout(done, PICTURE_WAIT_MS))]);
        try {
          view?.addEventListener('afterprint', () => frame.remove(), { once: true });
          view?.print();
        } catch {
          frame.remove();
        }
      })();
    },
    { once: true },
  );
  frame.srcdoc = html;
  document.body.append(frame);
}

import { describe, expect, it } from 'vitest';
import { cleanHtml, htmlToText, textToHtmlDivs } from '../../src/compose/clean';
import {
  changeMode,
  heading,
  isEmptyDraft,
  outboxStatus,
  quietName,
  replyAllLimits,
  sendLaterChoices,
  replaceOwnText,
  rewritableText,
  swapSignature,
  tabTitle,
} from '../../src/compose/draft';
import { commitTyped } from '../../src/compose/recipients';
import { fromEditorHtml, linkTarget, toEditorHtml } from '../../src/compose/RichEditor';
import type { IdentityView, OutboxItemView, SendIssueView } from '../../src/compose/views';
import { canSave, formOf, identityDetail, identityFromForm } from '../../src/compose/Addresses';
import { draft } from './compose-fixture';


describe('the HTML cleaner', () => {
  it.each([
    ['script and style go with their content', '<p>a<script>alert(1)</script><style>p{}</style>b</p>', '<p>ab</p>'],
    ['handlers are dropped', '<p onclick="x()" onmouseover=y()>a</p>', '<p>a</p>'],
    ['script links lose their address', '<a href="javascript:alert(1)">a</a>', '<a>a</a>'],
    ['web links stay and open apart', '<a href="https://example.org/">a</a>', '<a href="https://example.org/" rel="noopener noreferrer">a</a>'],
    ['frames, forms and objects go', '<iframe></iframe><form><input></form><object></object>a', 'a'],
    ['unknown elements keep their text', '<article><section>a</section></article>', 'a'],
    ['styles keep harmless declarations only', '<span style="color: red; background: url(https://x/t.png); position: fixed">a</span>', '<span style="color: red">a</span>'],
    ['the signature class and cited quotes stay', '<div class="x wrenhollow-signature"><blockquote type="cite">q</blockquote></div>', '<div class="wrenhollow-signature"><blockquote type="cite">q</blockquote></div>'],
  ])('%s', (_what, input, output) => {
    expect(cleanHtml(input)).toBe(output);
  });

  it('keeps pictures only from data or the draft, and none at all for pasted HTML', () => {
    const html = '<img src="https://tracker.example/p.gif"><img src="cid:abc@wrenhollow"><img src="data:image/png;base64,AAAA"><img src="data:text/html;base64,AAAA">';
    expect(cleanHtml(html, { pictures: true })).toBe('<img src="cid:abc@wrenhollow"><img src="data:image/png;base64,AAAA">');
    expect(cleanHtml(html, { pictures: false })).toBe('');
  });

  it('moves inline pictures to their data in the editor and back to their content id', () => {
    const stored = '<div>hi<img src="cid:p1"><img src="cid:p2"></div>';
    const editor = toEditorHtml(stored, { p1: 'data:image/png;base64,AAAA' });
    expect(editor).toBe('<div>hi<img src="data:image/png;base64,AAAA" data-cid="p1"><img data-cid="p2"></div>');
    expect(fromEditorHtml(editor)).toBe(stored);
  });

  it.each(['a', '', 'a\n\nb', '\nleading', 'trailing\n', '<tag> & "quotes"'])('text %j survives the way to divs and back', (text) => {
    expect(htmlToText(textToHtmlDivs(text))).toBe(text);
  });

  it('reads a run of blanks holding a line break as one space and keeps other runs', () => {
    expect(htmlToText('<div>a \n\u00a0 b</div><div>c\u00a0\u00a0 d</div>')).toBe('a b\nc\u00a0\u00a0 d');
  });

  it('finds handlers in tags before a last unfinished one and keeps the text after it', () => {
    expect(cleanHtml('<p onclick="x()">a</p>b &lt;c <d')).toBe('<p>a</p>b &lt;c ');
  });

  it.each([
    ['example.org', 'https://example.org'],
    ['https://example.org/a', 'https://example.org/a'],
    ['mailto:a@example.org', 'mailto:a@example.org'],
    ['javascript:alert(1)', null],
    ['just words', null],
  ])('a link typed as %j goes to %j', (typed, target) => {
    expect(linkTarget(typed)).toBe(target);
  });
});

describe('drafts', () => {
  it.each([
    ['a new draft with only a signature', draft(), true],
    ['a recipient', draft({ to: [{ name: '', address: 'a@example.org' }] }), false],
    ['a subject', draft({ subject: 'Hi' }), false],
    ['text above the signature', draft({ body: '<div>Hello</div><div class="wrenhollow-signature">Sam</div>' }), false],
    ['only a quote and a marked forward block', draft({ body: '<blockquote type="cite">old</blockquote><div data-wrenhollow-own="forward">fwd</div>' }), true],
    ['an attachment', draft({ attachments: [{ id: 'a', filename: 'f', mimeType: 'text/plain', size: 1, contentId: null }] }), false],
  ])('%s: empty is %s', (_what, value, empty) => {
    expect(isEmptyDraft(value)).toBe(empty);
  });

  it('titles tabs and headings by subject, reply and forward', () => {
    expect(tabTitle(draft({ subject: '  Plans ' }))).toBe('Plans');
    expect(tabTitle(draft({ replyThreadId: 't1' }))).toBe('Reply');
    expect(tabTitle(draft())).toBe('New Message');
    expect(heading(draft({ quotedHtml: '<div data-wrenhollow-own="forward">x</div>' }))).toBe('Forward');
    expect(heading(draft({ replyThreadId: 't1' }))).toBe('Reply');
    expect(heading(draft())).toBe('New message');
  });

  it('swaps a signature the user left alone, keeps an edited one, and removes it for an empty one', () => {
    const old = '<div>Sam</div>';
    const swapped = swapSignature(draft(), old, '<div>Sam Rivera, Work</div>');
    expect(swapped.body).toContain('<div class="wrenhollow-signature"><div>Sam Rivera, Work</div></div>');
    const edited = draft({ body: '<div>Hi</div><div class="wrenhollow-signature">Sam, on holiday</div>' });
    expect(swapSignature(edited, old, '<div>Other</div>')).toBe(edited);
    expect(swapSignature(draft(), ' <div>SAM</div> ', '').body).not.toContain('wrenhollow-signature');
    expect(swapSignature(draft({ body: '<div>Hi</div>' }), '', '<div>New</div>').body).toBe('<div>Hi</div><div class="wrenhollow-signature"><div>New</div></div>');
    const lines = '<div>Sam Rivera</div><div>ACME Ltd</div>';
    const signed = draft({ body: `<div>Hi</div><div class="wrenhollow-signature">${lines}</div>` });
    expect(swapSignature(signed, lines, '<div>Sam</div><div>Home</div>').body).toBe(
      '<div>Hi</div><div class="wrenhollow-signature"><div>Sam</div><div>Home</div></div>',
    );
    const plain = draft({ isPlainText: true, body: textToHtmlDivs('Hello\n\nSam') });
    expect(htmlToText(swapSignature(plain, old, '<div>Samantha</div>').body)).toBe('Hello\n\nSamantha');
  });

  it.each([
    ['plain text, other letter case and line breaks', draft({ isPlainText: true, body: textToHtmlDivs('Hello\n\nsam   RIVERA\nacme') }), 'Hello\n\nSam'],
    ['Markdown, the signature on one line', draft({ format: 'markdown', markdownSource: 'Hello\n\nSam Rivera ACME' }), 'Hello\n\nSam'],
    ['plain text edited after the signature', draft({ isPlainText: true, body: textToHtmlDivs('Hello\n\nSam Rivera\nACME\nPS: call me') }), null],
  ])('swaps a signature of several lines in %s only where the user left it alone', (_what, before, after) => {
    const swapped = swapSignature(before, '<div>Sam Rivera</div><div>ACME</div>', '<div>Sam</div>');
    if (after === null) expect(swapped).toBe(before);
    else expect(swapped.markdownSource ?? htmlToText(swapped.body)).toBe(after);
  });

  it('reads a signature block the editor repeated as one signature', () => {
    const old = '<div>Sam</div>';
    const repeated = draft({ body: '<div>Hi</div><div class="wrenhollow-signature">Sam</div><div class="wrenhollow-signature"><br></div>' });
    expect(swapSignature(repeated, old, '<div>Work</div>').body).toBe('<div>Hi</div><div class="wrenhollow-signature"><div>Work</div></div>');
    const added = draft({ body: '<div>Hi</div><div class="wrenhollow-signature">Sam</div><div class="wrenhollow-signature">On holiday</div>' });
    expect(swapSignature(added, old, '<div>Work</div>')).toBe(added);
  });

  it('converts between formats and lets inline pictures travel as attachments outside rich text', () => {
    const picture = { id: 'a', filename: 'p.png', mimeType: 'image/png', size: 3, contentId: 'p1' };
    const kept = { ...picture, id: 'b', contentId: 'q1' };
    const rich = draft({ body: '<div>Hello</div><div>world</div>', attachments: [picture, kept], quotedHtml: '<img src="cid:q1">' });
    const markdown = changeMode(rich, 'markdown');
    expect(markdown).toMatchObject({ format: 'markdown', isPlainText: false, markdownSource: 'Hello\nworld' });
    expect(markdown.attachments.map((entry) => entry.contentId)).toEqual([null, 'q1']);
    const plain = changeMode(markdown, 'plain');
    expect(plain).toMatchObject({ format: 'rich', isPlainText: true, markdownSource: null });
    expect(htmlToText(plain.body)).toBe('Hello\nworld');
    expect(changeMode(plain, 'rich')).toMatchObject({ isPlainText: false, body: plain.body });
  });
});

describe('text written or rewritten for the user', () => {
  it('replaces the words above the signature and keeps quotes and the signature', () => {
    const value = draft({ body: '<div>old words</div><blockquote type="cite">quoted</blockquote><div class="wrenhollow-signature">Sam</div>' });
    expect(replaceOwnText(value, 'New <text>\n\nSecond', '<div>Sam</div>').body).toBe(
      '<p>New &lt;text&gt;</p><p>Second</p><blockquote type="cite">quoted</blockquote><div class="wrenhollow-signature">Sam</div>',
    );
  });

  it('puts the signature text after the new words in Markdown', () => {
    const value = draft({ format: 'markdown', markdownSource: 'old\n\nSam', body: '' });
    expect(replaceOwnText(value, 'New', '<div>Sam</div>').markdownSource).toBe('New\n\nSam');
  });

  it.each([
    ['paragraphs and breaks keep their lines', { body: '<p>Hi Bob,</p><p>Thanks for the update.<br>See you.</p><div class="wrenhollow-signature"><div>Sam</div></div>' }, 'Hi Bob,\nThanks for the update.\nSee you.'],
    ['lines typed in the editor stay lines', { body: '<div>Hi Bob,</div><div><br></div><div>Thanks.</div><blockquote type="cite">quoted</blockquote>' }, 'Hi Bob,\n\nThanks.'],
    ['Markdown keeps its marks and loses its signature', { format: 'markdown' as const, markdownSource: '**Agenda**\n\n- one\n\nSam', body: '' }, '**Agenda**\n\n- one'],
  ])('rewrites the own words as written: %s', (_what, patch, text) => {
    expect(rewritableText(draft(patch), '<div>Sam</div>')).toBe(text);
  });
});

describe('recipients typed into a field', () => {
  it('splits several people, marks incomplete pieces and adds nobody twice', () => {
    const present = [{ name: '', address: 'Ana@example.org' }];
    const result = commitTyped(present, '"Okafor, Ben" <ben@example.org>, ana@example.org; Chloé <chloe@example.org>, nobody');
    expect(result.people).toEqual([
      { name: '', address: 'Ana@example.org' },
      { name: 'Okafor, Ben', address: 'ben@example.org' },
      { name: 'Chloé', address: 'chloe@example.org' },
      { name: '', address: 'nobody' },
    ]);
    expect(result.invalid).toEqual(['nobody']);
  });

  it('takes the shown suggestion for one incomplete piece', () => {
    const suggestion = { name: 'Ana Lopez', address: 'ana@example.org' };
    expect(commitTyped([], 'ana', suggestion)).toEqual({ people: [suggestion], invalid: [] });
  });
});

describe('Outbox rows, the check sheet and the settings choices', () => {
  const NOW = new Date(2026, 11, 14, 10, 0).getTime();
  const row = (patch: Partial<OutboxItemView>): OutboxItemView => ({
    draftId: 'd',
    accountId: 'home',
    subject: 'S',
    to: [],
    sendAtMs: null,
    lastError: null,
    sendAttempts: 0,
    state: 'queued',
    ...patch,
  });
  it.each([
    ['failed with a reason', row({ state: 'failed', lastError: 'Mailbox full' }), 'Not sent: Mailbox full'],
    ['failed without one', row({ state: 'failed' }), 'Not sent: unknown error'],
    ['sending', row({ state: 'sending', sendAttempts: 2 }), 'Sending now…'],
    ['retrying without a time', row({ sendAttempts: 1, lastError: 'Timeout' }), 'Not sent yet, trying again soon: Timeout'],
    ['queued without a time', row({}), 'Sends soon'],
  ])('%s', (_what, value, text) => {
    expect(outboxStatus(value, NOW)).toBe(text);
  });

  it('says a retry time and "no connection" for a queued row with failed attempts and no error text', () => {
    const text = outboxStatus(row({ sendAttempts: 2, sendAtMs: NOW + 60_000 }), NOW);
    expect(text).toMatch(/^Not sent yet, trying again at .+: no connection$/);
  });

  it('offers to quiet the one named recipient by first name, else these recipients', () => {
    const value = draft({ to: [{ name: 'Ana Lopez', address: 'ana@example.org' }, { name: '', address: 'ben@example.org' }] });
    const issue = (recipients: string[]): SendIssueView => ({ check: 'recipients', title: 't', detail: 'd', recipients });
    expect(quietName([issue(['ANA@example.org'])], value)).toBe('Ana');
    expect(quietName([issue(['ben@example.org'])], value)).toBe('ben@example.org');
    expect(quietName([issue(['ana@example.org', 'ben@example.org'])], value)).toBe('These Recipients');
    expect(quietName([issue([])], value)).toBe('These Recipients');
  });

  it('offers a stored reply-all limit among the usual ones, in order', () => {
    expect(replyAllLimits(7)).toEqual([5, 7, 10, 15, 20, 30, 50]);
    expect(replyAllLimits(10)).toEqual([5, 10, 15, 20, 30, 50]);
  });

  it.each([
    ['Monday', 14, true, 19],
    ['Thursday', 17, true, 19],
    ['Friday', 18, false, 0],
    ['Saturday', 19, false, 0],
    ['Sunday', 20, false, 0],
  ])('on a %s "This weekend" is offered: %s', (_day, date, offered, saturday) => {
    const choices = sendLaterChoices(new Date(2026, 11, date, 15, 30));
    const weekend = choices.find((choice) => choice.id === 'weekend');
    expect(Boolean(weekend)).toBe(offered);
    if (weekend) expect([weekend.at.getDate(), weekend.at.getHours()]).toEqual([saturday, 9]);
    const next = choices.find((choice) => choice.id === 'nextWeek')!;
    expect([next.at.getDay(), next.at.getHours()]).toEqual([1, 8]);
    expect(next.at.getTime()).toBeGreaterThan(new Date(2026, 11, date, 15, 30).getTime());
  });
});

describe('the address editor of an account', () => {
  const alias: IdentityView = {
    id: 'i2',
    accountId: 'home',
    name: 'Sam',
    address: '',
    replyTo: null,
    signatureHtml: '',
    isDefault: false,
    smtp: null,
    smtpUsername: null,
  };

  it('saves an own server with an empty port as 587, with trimmed fields and nulls for empty ones', () => {
    const form = { ...formOf(alias), name: ' Sam R ', address: ' sam@alias.example ', replyTo: '  ', signatureHtml: '<div> </div>', ownServer: true, host: ' smtp.alias.example ', username: ' ' };
    expect(canSave(form)).toBe(true);
    expect(identityFromForm(alias, form)).toEqual({
      ...alias,
      name: 'Sam R',
      address: 'sam@alias.example',
      replyTo: null,
      signatureHtml: '',
      smtp: { host: 'smtp.alias.example', port: 587, security: 'startTls' },
      smtpUsername: null,
    });
  });

  it.each([
    ['an incomplete address', { address: 'sam@' }, false],
    ['an own server without a host', { address: 'sam@alias.example', ownServer: true, host: ' ' }, false],
    ['a complete address without an own server', { address: 'sam@alias.example' }, true],
    // A port the outgoing server cannot have is refused here, where the user can mend it.
    ['an own server on port 65535', { address: 'sam@alias.example', ownServer: true, host: 'smtp.example', port: '65535' }, true],
    ['an own server on port 99999', { address: 'sam@alias.example', ownServer: true, host: 'smtp.example', port: '99999' }, false],
    // Every reply to the user's mail goes to the Reply-To: one that is no address loses them.
    ['a Reply-To that is no address', { address: 'sam@alias.example', replyTo: 'sam at home' }, false],
    ['an incomplete Reply-To', { address: 'sam@alias.example', replyTo: 'sam@home' }, false],
    ['a Reply-To with a name', { address: 'sam@alias.example', replyTo: 'Sam <sam@home.example>' }, true],
    ['two Reply-To addresses', { address: 'sam@alias.example', replyTo: 'sam@home.example, team@home.example' }, true],
  ])('%s can be saved: %s', (_what, patch, allowed) => {
    expect(canSave({ ...formOf(alias), ...patch })).toBe(allowed);
  });

  it('describes an address by what applies to it', () => {
    const identity = { ...alias, isDefault: true, replyTo: 'team@example.org', smtp: { host: 'smtp.example.org', port: 587, security: 'startTls' as const }, signatureHtml: '<div>Sam</div>' };
    expect(identityDetail(identity)).toBe('Default · Replies to team@example.org · Sends via smtp.example.org · Signature');
    expect(identityDetail(alias)).toBe('No signature');
  });
});

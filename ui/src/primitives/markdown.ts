// The interface's own Markdown: turns what the user writes in a Markdown draft into the
// HTML of the message. Only a small, predictable subset: paragraphs, headings, lists,
// quotes, fenced code, code spans, links, strong and emphasis.
import { escapeHtml } from './text';

export const MAX_QUOTE_DEPTH = 32;

type Block =
  | { kind: 'paragraph'; lines: string[] }
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'quote'; lines: string[] }
  | { kind: 'code'; lines: string[] };

// Lines are split at line feeds only: a line or paragraph separator pasted from another
// program stays inside the line, so these read it as any other character.
const HEADING = /^(#{1,6}) (.*)$/su;
const UNORDERED_ITEM = /^[-*+\u2022] (.*)$/su;
// Any decimal or other number ("٣", "۱"), as the message the program sends reads it.
const ORDERED_ITEM = /^[\p{Nd}\p{No}]+\. (.*)$/su;

// Lines are trimmed of every kind of white space, line and paragraph separators included, and
// only CR LF counts as a line end besides LF: the message that is sent is written from the same
// source by the program itself under these rules, and the preview must show what it will hold.
const EDGE_WHITE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/u;

function trimWhite(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && EDGE_WHITE.test(text[start])) start += 1;
  while (end > start && EDGE_WHITE.test(text[end - 1])) end -= 1;
  return text.slice(start, end);
}

function parseBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let code: string[] | null = null;
  let paragraph: string[] | null = null;
  let list: { ordered: boolean; items: string[] } | null = null;
  let quote: string[] | null = null;

  const endParagraph = () => {
    if (paragraph) blocks.push({ kind: 'paragraph', lines: paragraph });
    paragraph = null;
  };
  const endList = () => {
    if (list) blocks.push({ kind: 'list', ...list });
    list = null;
  };
  const endQuote = () => {
    if (quote) blocks.push({ kind: 'quote', lines: quote });
    quote = null;
  };

  for (const raw of text.replace(/\r\n/g, '\n').split('\n')) {
    const line = trimWhite(raw);
    if (code) {
      if (line.startsWith('```')) {
        blocks.push({ kind: 'code', lines: code });
        code = null;
      } else code.push(raw);
      continue;
    }
    if (line.startsWith('```')) {
      endParagraph();
      endList();
      endQuote();
      code = [];
      continue;
    }
    if (line.startsWith('>')) {
      endParagraph();
      endList();
      (quote ??= []).push(trimWhite(line.slice(1)));
      continue;
    }
    endQuote();
    if (line === '') {
      endParagraph();
      endList();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      endList();
      blocks.push({ kind: 'heading', level: heading[1].length, text: heading[2] });
      continue;
    }
    const unordered = UNORDERED_ITEM.exec(line);
    const ordered = unordered ? null : ORDERED_ITEM.exec(line);
    if (unordered || ordered) {
      const isOrdered = ordered !== null;
      endParagraph();
      if (list && list.ordered !== isOrdered) endList();
      (list ??= { ordered: isOrdered, items: [] }).items.push((unordered ?? ordered)![1]);
      continue;
    }
    endList();
    (paragraph ??= []).push(line);
  }
  if (code) blocks.push({ kind: 'code', lines: code });
  endParagraph();
  endList();
  endQuote();
  return blocks;
}

// What keeps a marker from opening or closing emphasis, as in the message the program sends:
// alphabetic characters (letters, and the vowel signs and other marks that belong to words),
// numbers, "_" and the zero-width joiners. Read by whole characters, not UTF-16 halves.
const WORD = /^[\p{Alphabetic}\p{N}_\u200C\u200D]$/u;

function characterBefore(text: string, index: number): string {
  if (index <= 0) return '';
  const low = text.charCodeAt(index - 1);
  const high = index >= 2 ? text.charCodeAt(index - 2) : 0;
  const pair = low >= 0xdc00 && low <= 0xdfff && high >= 0xd800 && high <= 0xdbff;
  return text.slice(pair ? index - 2 : index - 1, index);
}

function characterAt(text: string, index: number): string {
  const point = text.codePointAt(index);
  return point === undefined ? '' : String.fromCodePoint(point);
}
// White space as the message that is sent reads it: a next-line character (U+0085) counts,
// a byte order mark does not.
const BLANK = EDGE_WHITE;
const LINK_SCHEMES = ['https://', 'http://', 'mailto:'];
// Strong text holds no "*", and a closing "*" of emphasis is not followed by another: the
// message that is sent is written from the same source by the program itself under these
// rules, and the preview must show what the recipient gets (and "***word***" nests properly).
const STRONG = /\*\*([^*]+)\*\*/gu;

// Whether the text closes every tag it opens, and no other: a pair of markers around a text
// that is not would cross the bold or italic text written before it ("_a **b_ c**").
function balanced(text: string): boolean {
  let depth = 0;
  for (let at = text.indexOf('<'); at !== -1; at = text.indexOf('<', at + 1)) {
    depth += text[at + 1] === '/' ? -1 : 1;
    if (depth < 0) return false;
  }
  return depth === 0;
}

function emphasis(text: string, marker: '*' | '_'): string {
  let out = '';
  let i = 0;
  while (i < text.length) {
    if (text[i] !== marker) {
      out += text[i];
      i += 1;
      continue;
    }
    const before = characterBefore(text, i);
    const after = characterAt(text, i + 1);
    const close = text.indexOf(marker, i + 1);
    const opens =
      !WORD.test(before) &&
      !(marker === '*' && before === '*') &&
      after !== '' &&
      after !== marker &&
      !BLANK.test(after) &&
      close > i + 1 &&
      !WORD.test(characterAt(text, close + 1)) &&
      !(marker === '*' && text[close + 1] === '*') &&
      balanced(text.slice(i + 1, close));
    if (!opens) {
      out += marker;
      i += 1;
      continue;
    }
    out += `<em>${text.slice(i + 1, close)}</em>`;
    i = close + 1;
  }
  return out;
}

/** Bold, then italic with "*", then with "_". */
function styled(text: string): string {
  return emphasis(emphasis(text.replace(STRONG, '<strong>$1</strong>'), '*'), '_');
}

// "[" label "]" "(" target ")": the label runs to the first "]", the target to the first blank
// or ")". Both ends are found by pointers that only move forward, so a line full of "[" or of
// unfinished targets is read once, not once for every "[" in it. A link is set aside whole, its
// label styled on its own: a marker in the label pairs neither with one outside the link nor
// with one in its address.
function links(text: string, aside: string[]): string {
  let out = '';
  let close = 0; // the first "]" after the current "[", -1 when none is left
  let stop = -1; // the first blank or ")" at or after the current target's start
  let span = 0; // the first code span's mark at or after it, -1 when none is left
  let i = 0;
  while (i < text.length) {
    if (text[i] !== '[') {
      out += text[i];
      i += 1;
      continue;
    }
    if (close !== -1 && close <= i) close = text.indexOf(']', i + 1);
    if (close === -1 || close === i + 1 || text[close + 1] !== '(') {
      out += '[';
      i += 1;
      continue;
    }
    const start = close + 2;
    if (stop < start) {
      stop = start;
      while (stop < text.length && text[stop] !== ')' && !BLANK.test(text[stop])) stop += 1;
    }
    const scheme = LINK_SCHEMES.find((prefix) => text.startsWith(prefix, start));
    // A target holding a code span is no address: the span's markup would land in the href.
    if (span !== -1 && span < start) span = text.indexOf('\u0000', start);
    const holdsSpan = span !== -1 && span < stop;
    if (!scheme || stop - start <= scheme.length || text[stop] !== ')' || holdsSpan) {
      out += '[';
      i += 1;
      continue;
    }
    aside.push(`<a href="${text.slice(start, stop)}">${styled(text.slice(i + 1, close))}</a>`);
    out += `\u0001${aside.length - 1}\u0001`;
    i = stop + 1;
  }
  return out;
}

function renderInline(line: string): string {
  const spans: string[] = [];
  // The two markers below are ours alone; typed copies of them are dropped.
  let text = escapeHtml(line.replace(/[\u0000\u0001]/g, ''));
  // Code spans first, set aside so nothing inside them is read as markup.
  let result = '';
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === '`') {
      const close = text.indexOf('`', i + 2);
      if (close > 0 && text[i + 1] !== '`') {
        spans.push(text.slice(i + 1, close));
        result += `\u0000${spans.length - 1}\u0000`;
        i = close;
        continue;
      }
    }
    result += text[i];
  }
  // Links are set aside too: an address such as https://host/_path_ must reach the message
  // unchanged, not with emphasis written into it.
  const linked: string[] = [];
  return styled(links(result, linked))
    .replace(/\u0001(\d+)\u0001/g, (_whole, index: string) => linked[Number(index)])
    .replace(/\u0000(\d+)\u0000/g, (_whole, index: string) => `<code>${spans[Number(index)]}</code>`);
}

function render(text: string, depth: number): string {
  let html = '';
  for (const block of parseBlocks(text)) {
    switch (block.kind) {
      case 'paragraph':
        html += `<p>${block.lines.map(renderInline).join('<br>')}</p>`;
        break;
      case 'heading':
        html += `<h${block.level}>${renderInline(block.text)}</h${block.level}>`;
        break;
      case 'list': {
        const tag = block.ordered ? 'ol' : 'ul';
        html += `<${tag}>${block.items.map((item) => `<li>${renderInline(item)}</li>`).join('')}</${tag}>`;
        break;
      }
      case 'quote':
        // Past the depth limit the rest stays text, so hostile nesting cannot grow the HTML.
        html +=
          depth + 1 >= MAX_QUOTE_DEPTH
            ? `<blockquote><p>${block.lines.map(renderInline).join('<br>')}</p></blockquote>`
            : `<blockquote>${render(block.lines.join('\n'), depth + 1)}</blockquote>`;
        break;
      case 'code':
        html += `<pre><code>${escapeHtml(block.lines.join('\n'))}</code></pre>`;
        break;
    }
  }
  return html;
}

export function renderMarkdown(text: string): string {
  return render(text, 0);
}

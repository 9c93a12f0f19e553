// The one door through which HTML reaches the composer's editor: draft bodies, signatures,
// templates and pasted HTML are parsed in an inert document and rebuilt from a short list
// of harmless elements and attributes. Nothing that can run script, load from the network
// or reach outside the editor survives.

const KEPT_ELEMENTS = new Set([
  'a', 'b', 'blockquote', 'br', 'code', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'li',
  'ol', 'p', 'pre', 's', 'span', 'strike', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'th', 'thead',
  'tr', 'u', 'ul', 'img', 'font', 'small', 'big', 'center',
]);
// Their whole content goes, not just the element.
const DROPPED_WITH_CONTENT = new Set([
  'script', 'style', 'template', 'iframe', 'object', 'embed', 'noscript', 'head', 'title', 'meta', 'link',
  'svg', 'math', 'form', 'input', 'button', 'select', 'textarea', 'audio', 'video', 'canvas', 'frame', 'frameset',
]);
const STYLE_PROPERTIES = new Set([
  'color', 'background-color', 'font-weight', 'font-style', 'font-size', 'font-family', 'text-decoration',
  'text-align', 'margin', 'margin-left', 'margin-top', 'margin-bottom', 'padding', 'padding-left', 'border-left',
  'line-height',
]);
const SAFE_PICTURE = /^data:image\/(?:png|jpeg|gif|webp);base64,[a-z0-9+/=\s]+$/i;
const SAFE_LINK = /^(?:https?:|mailto:)/i;
const KEPT_CLASSES = new Set(['wrenhollow-signature']);

export interface CleanOptions {
  /** Keep pictures that come as data or as a content id of the draft; pasted HTML has none. */
  pictures: boolean;
}

function cleanStyle(style: string): string {
  const kept: string[] = [];
  for (const declaration of style.split(';')) {
    const colon = declaration.indexOf(':');
    if (colon < 0) continue;
    const property = declaration.slice(0, colon).trim().toLowerCase();
    const value = declaration.slice(colon + 1).trim();
    if (!STYLE_PROPERTIES.has(property) || value === '') continue;
    if (/url\s*\(|expression|\\|@|javascript:|[<>]/i.test(value)) continue;
    kept.push(`${property}: ${value}`);
  }
  return kept.join('; ');
}

function copyAttributes(from: Element, to: Element, options: CleanOptions): boolean {
  const tag = to.tagName.toLowerCase();
  for (const attribute of Array.from(from.attributes)) {
    const name = attribute.name.toLowerCase();
    const value = attribute.value;
    if (name === 'style') {
      const style = cleanStyle(value);
      if (style) to.setAttribute('style', style);
    } else if (name === 'class') {
      const classes = value.split(/\s+/).filter((entry) => KEPT_CLASSES.has(entry));
      if (classes.length > 0) to.setAttribute('class', classes.join(' '));
    } else if (name === 'data-wrenhollow-own') {
      to.setAttribute(name, value);
    } else if (name === 'href' && tag === 'a') {
      if (SAFE_LINK.test(value.trim())) to.setAttribute('href', value.trim());
    } else if (name === 'type' && tag === 'blockquote' && value.toLowerCase() === 'cite') {
      to.setAttribute('type', 'cite');
    } else if ((name === 'colspan' || name === 'rowspan') && /^\d{1,3}$/.test(value)) {
      to.setAttribute(name, value);
    } else if (name === 'color' && tag === 'font' && /^#?[a-z0-9]{1,20}$/i.test(value)) {
      to.setAttribute('color', value);
    } else if (name === 'alt' && tag === 'img') {
      to.setAttribute('alt', value);
    } else if (name === 'src' && tag === 'img') {
      if (!options.pictures) return false;
      const source = value.trim();
      if (/^cid:/i.test(source)) to.setAttribute('src', source);
      else if (SAFE_PICTURE.test(source)) to.setAttribute('src', source);
      else return false;
    } else if (name === 'data-cid' && tag === 'img' && options.pictures) {
      to.setAttribute('data-cid', value);
    }
  }
  if (tag === 'img' && !to.hasAttribute('src') && !to.hasAttribute('data-cid')) return false;
  if (tag === 'a' && to.hasAttribute('href')) to.setAttribute('rel', 'noopener noreferrer');
  return true;
}

function rebuild(source: Node, target: Node, document: Document, options: CleanOptions, depth: number): void {
  for (const child of Array.from(source.childNodes)) {
    if (child.nodeType === 3) {
      target.appendChild(document.createTextNode(child.textContent ?? ''));
      continue;
    }
    if (child.nodeType !== 1) continue;
    const element = child as Element;
    const tag = element.tagName.toLowerCase();
    if (DROPPED_WITH_CONTENT.has(tag)) continue;
    // Very deep nesting is flattened rather than followed without bound.
    if (!KEPT_ELEMENTS.has(tag) || depth > 64) {
      rebuild(element, target, document, options, depth);
      continue;
    }
    const copy = document.createElement(tag);
    if (!copyAttributes(element, copy, options)) continue;
    target.appendChild(copy);
    rebuild(element, copy, document, options, depth + 1);
  }
}

// The page's content-security policy already refuses inline handlers, but the browser
// reports each one it meets while parsing. Renaming them inside tags first keeps that report
// quiet; the rebuild below drops every attribute it does not know either way. Only the text
// up to the last ">" can hold a tag: searched past it, every "<" there would be read to the end
// again, which took seconds for a pasted text of some ten thousand of them.
function renameHandlers(html: string): string {
  const end = html.lastIndexOf('>') + 1;
  const tags = html.slice(0, end).replace(/<[a-z][^>]*>/gi, (tag) => tag.replace(/(\s|\/)on([a-z-]*\s*=)/gi, '$1data-dropped-$2'));
  return tags + html.slice(end);
}

/** The body of an inert document holding the HTML; nothing in it runs or loads. */
export function parseInert(html: string): HTMLElement {
  return new DOMParser().parseFromString(`<!doctype html><html><body>${renameHandlers(html)}</body></html>`, 'text/html').body;
}

/** HTML rebuilt from the harmless subset; the result is safe to place in the editor. */
export function cleanHtml(html: string, options: CleanOptions = { pictures: true }): string {
  const source = parseInert(html);
  const output = new DOMParser().parseFromString('<!doctype html><html><body></body></html>', 'text/html');
  rebuild(source, output.body, output, options, 0);
  return output.body.innerHTML;
}

const BLOCKS = new Set(['p', 'div', 'li', 'tr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'pre', 'ul', 'ol', 'table']);

/** The text a reader sees in HTML: blocks and breaks become line breaks. */
export function htmlToText(html: string): string {
  const body = parseInert(html);
  // Pieces gathered and joined once: asking a growing text how it ends makes the engine copy
  // it whole each time, which took seconds for a text of some thousand lines.
  const pieces: string[] = [];
  let atLineStart = false;
  const put = (piece: string) => {
    if (piece === '') return;
    pieces.push(piece);
    atLineStart = piece.endsWith('\n');
  };
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) {
        // A run of white space holding a line break reads as one space. Each run is taken whole,
        // so a long run without a break is not searched again from each of its characters.
        put((child.textContent ?? '').replace(/\s+/g, (run) => (run.includes('\n') ? ' ' : run)));
        continue;
      }
      if (child.nodeType !== 1) continue;
      const tag = (child as Element).tagName.toLowerCase();
      if (DROPPED_WITH_CONTENT.has(tag)) continue;
      if (tag === 'br') {
        put('\n');
        continue;
      }
      const block = BLOCKS.has(tag);
      if (block && pieces.length > 0 && !atLineStart) put('\n');
      walk(child);
      if (block && !atLineStart) put('\n');
    }
  };
  walk(body);
  if (atLineStart) pieces[pieces.length - 1] = pieces[pieces.length - 1].slice(0, -1);
  return pieces.join('');
}

export function escapeText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** Text as one `div` per line, an empty line holding a line break. */
export function textToHtmlDivs(text: string): string {
  return text
    .split('\n')
    .map((line) => (line === '' ? '<div><br></div>' : `<div>${escapeText(line)}</div>`))
    .join('');
}

/** Text as paragraphs, for texts dropped into rich text (suggested replies, plain paste). */
export function textToParagraphs(text: string): string {
  return text
    .split(/\n{2,}/)
    .filter((part) => part.trim() !== '')
    .map((part) => `<p>${escapeText(part).replace(/\n/g, '<br>')}</p>`)
    .join('');
}

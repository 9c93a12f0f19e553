// The rich-text editor: an editable area that only ever receives cleaned HTML. Pasted and
// dropped HTML is cleaned without pictures; pasted pictures become inline attachments.
import { type ClipboardEvent, type DragEvent, type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';
import { belongsToInputMethod } from '../shell/keyboard';
import { Dialog, Icon } from '../primitives';
import { cleanHtml, parseInert, textToParagraphs } from './clean';
import { DialogButtons } from './DialogButtons';

export interface RichEditorProps {
  html: string;
  label: string;
  onChange: (html: string) => void;
  /** Pictures pasted or dropped; answers once they are attached, with their content ids. */
  onPictures?: (files: File[]) => void;
  onFiles?: (files: File[]) => void;
  /** Data of inline pictures by content id, to show them while they have no address. */
  pictures?: Readonly<Record<string, string>>;
  autoFocus?: boolean;
}

/** Editor HTML from stored HTML: inline pictures keep their content id and show their data. */
export function toEditorHtml(html: string, pictures: Readonly<Record<string, string>> = {}): string {
  const clean = cleanHtml(html, { pictures: true });
  const tree = parseInert(clean);
  for (const image of Array.from(tree.querySelectorAll('img'))) {
    const source = image.getAttribute('src') ?? '';
    if (/^cid:/i.test(source)) {
      const cid = source.slice(4);
      image.setAttribute('data-cid', cid);
      if (pictures[cid]) image.setAttribute('src', pictures[cid]);
      else image.removeAttribute('src');
    }
  }
  return tree.innerHTML;
}

/** Stored HTML from the editor's: inline pictures point at their content id again. */
export function fromEditorHtml(html: string): string {
  const clean = cleanHtml(html, { pictures: true });
  const tree = parseInert(clean);
  for (const image of Array.from(tree.querySelectorAll('img[data-cid]'))) {
    image.setAttribute('src', `cid:${image.getAttribute('data-cid')}`);
    image.removeAttribute('data-cid');
  }
  return tree.innerHTML;
}

function insertHtml(html: string): void {
  document.execCommand('insertHTML', false, html);
}

/** A link target from what was typed: a bare host name gets "https://". */
export function linkTarget(text: string): string | null {
  const value = text.trim();
  if (!value) return null;
  if (/^(?:https?:|mailto:)/i.test(value)) return value;
  if (/^[a-z][a-z0-9+.-]*:/i.test(value)) return null;
  if (/^[^\s/]+\.[^\s/]{2,}(?:[/?#].*)?$/.test(value)) return `https://${value}`;
  return null;
}

export function RichEditor({ html, label, onChange, onPictures, onFiles, pictures, autoFocus }: RichEditorProps) {
  const ref = useRef<HTMLDivElement>(null);
  const emitted = useRef<string | null>(null);
  const [linkOpen, setLinkOpen] = useState(false);
  const [linkText, setLinkText] = useState('');
  const saved = useRef<Range | null>(null);

  useEffect(() => {
    const editor = ref.current;
    if (!editor || html === emitted.current) return;
    editor.innerHTML = toEditorHtml(html, pictures);
    emitted.current = html;
  }, [html, pictures]);

  useEffect(() => {
    if (autoFocus) ref.current?.focus();
  }, [autoFocus]);

  const emit = () => {
    const editor = ref.current;
    if (!editor) return;
    const next = fromEditorHtml(editor.innerHTML);
    emitted.current = next;
    onChange(next);
  };
  const command = (name: string, value?: string) => {
    ref.current?.focus();
    document.execCommand(name, false, value);
    emit();
  };
  const onPaste = (event: ClipboardEvent) => {
    const data = event.clipboardData;
    const files = Array.from(data.files ?? []);
    event.preventDefault();
    const images = files.filter((file) => file.type.startsWith('image/'));
    if (images.length > 0) {
      onPictures?.(images);
      const others = files.filter((file) => !file.type.startsWith('image/'));
      if (others.length > 0) onFiles?.(others);
      return;
    }
    if (files.length > 0) {
      onFiles?.(files);
      return;
    }
    const pasted = data.getData('text/html');
    if (pasted) insertHtml(cleanHtml(pasted, { pictures: false }));
    else insertHtml(textToParagraphs(data.getData('text/plain')));
    emit();
  };
  const onDrop = (event: DragEvent) => {
    const files = Array.from(event.dataTransfer.files ?? []);
    event.preventDefault();
    if (files.length > 0) {
      const images = files.filter((file) => file.type.startsWith('image/'));
      if (images.length > 0) onPictures?.(images);
      const others = files.filter((file) => !file.type.startsWith('image/'));
      if (others.length > 0) onFiles?.(others);
      return;
    }
    const dropped = event.dataTransfer.getData('text/html');
    if (dropped) insertHtml(cleanHtml(dropped, { pictures: false }));
    else insertHtml(textToParagraphs(event.dataTransfer.getData('text/plain')));
    emit();
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    const key = event.key.toLowerCase();
    const name = key === 'b' ? 'bold' : key === 'i' ? 'italic' : key === 'u' ? 'underline' : null;
    if (!name) return;
    event.preventDefault();
    command(name);
  };
  const openLink = () => {
    const selection = window.getSelection();
    saved.current = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
    setLinkText('');
    setLinkOpen(true);
  };
  const target = linkTarget(linkText);
  const addLink = () => {
    setLinkOpen(false);
    if (!target) return;
    ref.current?.focus();
    const selection = window.getSelection();
    if (saved.current && selection) {
      selection.removeAllRanges();
      selection.addRange(saved.current);
    }
    if (selection && !selection.isCollapsed) command('createLink', target);
    else {
      const safe = target.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
      insertHtml(`<a href="${safe}">${safe}</a>`);
      emit();
    }
  };

  const tool = (name: string, icon: string, run: () => void, text?: string) => (
    <button type="button" className="icon-button compose-tool" aria-label={name} title={name} onMouseDown={(event) => event.preventDefault()} onClick={run}>
      {text ? <span className="compose-tool-text">{text}</span> : <Icon name={icon} size={14} />}
    </button>
  );

  return (
    <div className="rich-editor">
      <div className="compose-tools" role="toolbar" aria-label={translate('Formatting')}>
        {tool(translate('Bold'), '', () => command('bold'), 'B')}
        {tool(translate('Italic'), '', () => command('italic'), 'I')}
        {tool(translate('Underline'), '', () => command('underline'), 'U')}
        {tool(translate('Bulleted list'), 'menu', () => command('insertUnorderedList'))}
        {tool(translate('Numbered list'), 'summarize', () => command('insertOrderedList'))}
        {tool(translate('Link'), 'forward', openLink)}
      </div>
      <div
        ref={ref}
        className="compose-body"
        contentEditable
        suppressContentEditableWarning
        role="textbox"
        aria-multiline="true"
        aria-label={label}
        tabIndex={0}
        onInput={emit}
        onPaste={onPaste}
        onDrop={onDrop}
        onKeyDown={onKeyDown}
      />
      {linkOpen ? (
        <Dialog label={translate('Link')} onClose={() => setLinkOpen(false)}>
          <h2 className="dialog-title">{translate('Link')}</h2>
          <label className="field">
            {translate('Web address')}
            <input value={linkText} onChange={(event) => setLinkText(event.target.value)} onKeyDown={(event) => event.key === 'Enter' && !belongsToInputMethod(event.nativeEvent) && addLink()} />
          </label>
          <DialogButtons label={translate('Add Link')} disabled={!target} onCancel={() => setLinkOpen(false)} onConfirm={addLink} />
        </Dialog>
      ) : null}
    </div>
  );
}

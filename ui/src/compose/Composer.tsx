// The composer panel: one tab per open draft and the active draft's editor with its
// fields, formats, attachments, templates, reminder, send-later menu and send button.
import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from 'react';
import { formatByteSize } from '../i18n/format';
import { currentLocale, translate } from '../i18n/language';
import { Dialog, Icon, Menu, type MenuEntry, Segmented, renderMarkdown } from '../primitives';
import type { Person } from '../primitives/text';
import { cleanHtml, htmlToText, textToHtmlDivs } from './clean';
import { useComposeState, useComposeStore } from './context';
import {
  type WritingMode,
  changeMode,
  defaultLaterTime,
  heading,
  identityLabel,
  identityOf,
  insertTemplate,
  isEmptyDraft,
  menuTimeLabel,
  reminderChoices,
  sendLaterChoices,
  tabTitle,
  writingMode,
} from './draft';
import { AiWriting } from './AiWriting';
import { DialogButtons } from './DialogButtons';
import { RichEditor } from './RichEditor';
import { toFieldValue } from '../mail/snooze';
import { RecipientField } from './RecipientField';
import type { AttachFile, Composer as OpenComposer, ComposeStore, SendMode, TypedText } from './store';
import { AssistantDraftBanner } from '../intel/Assistants';

/** A file as the store attaches it: its bytes as the Base64 text of its data address. */
export function attachFile(file: File): AttachFile {
  return {
    name: file.name,
    type: file.type,
    size: file.size,
    read: () =>
      new Promise<string>((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => {
          const url = String(reader.result ?? '');
          resolve(url.slice(url.indexOf(',') + 1));
        };
        reader.onerror = () => reject({ message: translate("This file couldn't be read.") });
        reader.readAsDataURL(file);
      }),
  };
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ''));
    reader.onerror = () => resolve('');
    reader.readAsDataURL(file);
  });
}

export function ComposerPanel({ macKeys }: { macKeys: boolean }) {
  const store = useComposeStore();
  const state = useComposeState(store);
  const active = state.composers.find((composer) => composer.key === state.activeKey) ?? null;
  useEffect(() => {
    const hidden = () => {
      if (document.visibilityState !== 'hidden') return;
      for (const composer of store.state.composers) void composer.saver.flush(true);
    };
    document.addEventListener('visibilitychange', hidden);
    return () => document.removeEventListener('visibilitychange', hidden);
  }, [store]);
  if (state.composers.length === 0) return null;
  return (
    // The whole panel, its tabs too, belongs to typing: a key pressed there never acts on the
    // conversation behind it.
    <section
      className={active ? 'composer-panel is-open' : 'composer-panel is-tucked'}
      aria-label={translate('Composer')}
      data-typing-area=""
    >
      <div className="compose-tabs" role="tablist" aria-label={translate('Drafts')}>
        {state.composers.map((composer) => (
          <button
            key={composer.key}
            type="button"
            role="tab"
            aria-selected={composer.key === state.activeKey}
            className={composer.key === state.activeKey ? 'compose-tab is-active' : 'compose-tab'}
            onClick={() => store.activate(composer.key === state.activeKey ? null : composer.key)}
          >
            <Icon name="compose" size={12} />
            <span className="compose-tab-title">{tabTitle(composer.draft)}</span>
          </button>
        ))}
      </div>
      {active ? <ComposerView key={active.key} composer={active} store={store} macKeys={macKeys} /> : null}
    </section>
  );
}

function ComposerView({ composer, store, macKeys }: { composer: OpenComposer; store: ComposeStore; macKeys: boolean }) {
  const state = useComposeState(store);
  const draft = composer.draft;
  const key = composer.key;
  const mode = writingMode(draft);
  const [typed, setTyped] = useState<Required<TypedText>>({ to: '', cc: '', bcc: '' });
  const [showCopies, setShowCopies] = useState(draft.cc.length + draft.bcc.length > 0);
  const [showQuoted, setShowQuoted] = useState(false);
  const [preview, setPreview] = useState(false);
  const [menu, setMenu] = useState<{ kind: 'templates' | 'reminder' | 'later'; x: number; y: number } | null>(null);
  const [laterOpen, setLaterOpen] = useState(false);
  const [confirmDiscard, setConfirmDiscard] = useState(false);
  const [pictures, setPictures] = useState<Record<string, string>>({});
  const fileInput = useRef<HTMLInputElement>(null);
  const cursor = useRef<Range | null>(null);
  const identity = identityOf(draft, state.identities);
  const change = (edit: Parameters<ComposeStore['change']>[1]) => store.change(key, edit);
  const search = (text: string) => store.call<Person[]>('contacts.search', { text, limit: 6 });
  const isReply = Boolean(draft.replyThreadId);

  const typedNow = useRef(typed);
  typedNow.current = typed;
  useEffect(
    () =>
      store.holdTyped(key, () => {
        const held = typedNow.current;
        setTyped({ to: '', cc: '', bcc: '' });
        return held;
      }),
    [store, key],
  );
  const send = (sendMode: SendMode = {}) => void store.send(key, sendMode, typed, () => setTyped({ to: '', cc: '', bcc: '' }));
  const addFiles = (files: File[]) => void store.attach(key, files.map(attachFile), false);
  const addPictures = async (files: File[]) => {
    if (mode !== 'rich') {
      addFiles(files);
      return;
    }
    const urls = await Promise.all(files.map(readDataUrl));
    const added = await store.attach(key, files.map(attachFile), true);
    const shown: Record<string, string> = {};
    let images = '';
    added.forEach((attachment, index) => {
      if (!attachment?.contentId) return;
      if (urls[index]) shown[attachment.contentId] = urls[index];
      images += `<img src="cid:${attachment.contentId}" alt="">`;
    });
    if (!images) return;
    setPictures((before) => ({ ...before, ...shown }));
    change((current) => ({ ...current, body: current.body + `<div>${images}</div>` }));
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      event.stopPropagation();
      send({ archive: event.shiftKey && isReply });
    }
  };

  const closeTab = () => void store.close(key);
  const discard = () => {
    if (isEmptyDraft(composer.saver.draft)) void store.discard(key);
    else setConfirmDiscard(true);
  };
  const now = new Date();
  const menuEntries = (): MenuEntry[] => {
    if (!menu) return [];
    if (menu.kind === 'templates') {
      if (state.templates.length === 0) return [{ kind: 'item', id: 'none', label: translate('No templates yet. Save replies you send often.'), disabled: true, run: () => {} }];
      return state.templates.map((template) => ({
        kind: 'item',
        id: template.id,
        label: template.name,
        run: () => {
          // In rich text the template goes where the cursor was; elsewhere at the end of the text.
          const range = cursor.current;
          if (mode === 'rich' && range) {
            const editor = (range.startContainer instanceof Element ? range.startContainer : range.startContainer.parentElement)?.closest('.compose-body') as HTMLElement | null;
            const selection = window.getSelection();
            if (editor && selection) {
              editor.focus();
              selection.removeAllRanges();
              selection.addRange(range);
              document.execCommand('insertHTML', false, cleanHtml(template.bodyHtml));
              if (template.subject) change((current) => (current.subject.trim() === '' ? { ...current, subject: template.subject } : current));
              return;
            }
          }
          change((current) => insertTemplate(current, template));
        },
      }));
    }
    if (menu.kind === 'reminder') {
      return [
        { kind: 'item', id: 'none', label: translate("Don't remind me"), icon: draft.remindIfNoReplyByMs === null ? 'check' : undefined, run: () => change((current) => ({ ...current, remindIfNoReplyByMs: null })) },
        ...reminderChoices(now).map(
          (choice): MenuEntry => ({
            kind: 'item',
            id: choice.id,
            label: translate(choice.label),
            detail: menuTimeLabel(choice.at, now),
            run: () => change((current) => ({ ...current, remindIfNoReplyByMs: choice.at.getTime() })),
          }),
        ),
      ];
    }
    const entries: MenuEntry[] = [];
    if (isReply) entries.push({ kind: 'item', id: 'archive', label: translate('Send & Archive'), hint: macKeys ? '⇧⌘↩' : 'Ctrl+Shift+Enter', run: () => send({ archive: true }) });
    for (const choice of sendLaterChoices(now)) {
      entries.push({ kind: 'item', id: choice.id, label: translate(choice.label), detail: menuTimeLabel(choice.at, now), run: () => send({ sendAtMs: choice.at.getTime() }) });
    }
    entries.push({ kind: 'item', id: 'pick', label: translate('Pick a date and time…'), run: () => setLaterOpen(true) });
    return entries;
  };
  const openMenu = (kind: 'templates' | 'reminder' | 'later') => (event: { currentTarget: HTMLElement }) => {
    const selection = window.getSelection();
    const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
    const node = range?.startContainer;
    const inEditor = node && (node instanceof Element ? node : node.parentElement)?.closest('.compose-body');
    cursor.current = inEditor && range ? range.cloneRange() : null;
    const rect = event.currentTarget.getBoundingClientRect();
    setMenu({ kind, x: rect.left, y: rect.top - 6 });
  };
  const reminderTitle =
    draft.remindIfNoReplyByMs === null
      ? translate('Remind me if nobody replies')
      : translate('Remind me %@ if nobody replies', menuTimeLabel(new Date(draft.remindIfNoReplyByMs), now));
  const regular = draft.attachments.filter((attachment) => !attachment.contentId || mode !== 'rich');
  const quoted = useMemo(() => (draft.quotedHtml ? cleanHtml(draft.quotedHtml, { pictures: false }) : ''), [draft.quotedHtml]);
  const plainText = useMemo(() => (mode === 'plain' ? htmlToText(draft.body) : ''), [mode, draft.body]);
  const initial = draft.initialField;

  return (
    <div
      className="composer"
      onKeyDown={onKeyDown}
      onDragOver={(event) => event.preventDefault()}
      onDrop={(event) => {
        if ((event.target as Element).closest?.('.compose-body')) return;
        event.preventDefault();
        const files = Array.from(event.dataTransfer.files ?? []);
        if (files.length > 0) addFiles(files);
      }}
    >
      <header className="composer-head">
        <h2 className="composer-title">{heading(draft)}</h2>
        <button type="button" className="icon-button" aria-label={translate('Discard')} title={translate('Discard')} onClick={discard}>
          <Icon name="trash" size={15} />
        </button>
        <button type="button" className="icon-button" aria-label={translate('Close (what you wrote is kept in Drafts)')} title={translate('Close (what you wrote is kept in Drafts)')} onClick={closeTab}>
          <Icon name="close" size={15} />
        </button>
      </header>
      <AssistantDraftBanner draftId={draft.id} fromMessageId={composer.sendAgainFrom} />
      {state.identities.length > 1 ? (
        <label className="compose-from">
          <span className="compose-label">{translate('From')}</span>
          <select
            value={identity?.id ?? ''}
            onChange={(event) => {
              const chosen = state.identities.find((entry) => entry.id === event.target.value);
              if (chosen) store.chooseIdentity(key, chosen);
            }}
          >
            {identity ? null : <option value="">{translate('Choose who this is from.')}</option>}
            {state.identities.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {identityLabel(entry)}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <RecipientField
        label={translate('To')}
        people={draft.to}
        onChange={(to) => change((current) => ({ ...current, to }))}
        search={search}
        typed={typed.to}
        onTyped={(to) => setTyped((before) => ({ ...before, to }))}
        autoFocus={initial === 'to'}
      />
      {showCopies ? (
        <>
          <RecipientField label={translate('Cc')} people={draft.cc} onChange={(cc) => change((current) => ({ ...current, cc }))} search={search} typed={typed.cc} onTyped={(cc) => setTyped((before) => ({ ...before, cc }))} />
          <RecipientField label={translate('Bcc')} people={draft.bcc} onChange={(bcc) => change((current) => ({ ...current, bcc }))} search={search} typed={typed.bcc} onTyped={(bcc) => setTyped((before) => ({ ...before, bcc }))} />
        </>
      ) : (
        <button type="button" className="link-button compose-copies" onClick={() => setShowCopies(true)}>
          {translate('Cc/Bcc')}
        </button>
      )}
      <label className="compose-subject">
        <span className="compose-label">{translate('Subject')}</span>
        <input value={draft.subject} autoFocus={initial === 'subject'} onChange={(event) => change((current) => ({ ...current, subject: event.target.value }))} />
      </label>
      <AiWriting composer={composer} store={store} />
      <div className="compose-format">
        <Segmented<WritingMode>
          label={translate('Format')}
          value={mode}
          options={[
            { id: 'rich', label: translate('Rich') },
            { id: 'markdown', label: translate('Markdown') },
            { id: 'plain', label: translate('Plain Text') },
          ]}
          onChange={(next) => {
            setPreview(false);
            change((current) => changeMode(current, next));
          }}
        />
        {mode === 'markdown' ? (
          <button type="button" className="link-button" aria-pressed={preview} onClick={() => setPreview((on) => !on)}>
            {translate('Preview')}
          </button>
        ) : null}
      </div>
      {mode === 'rich' ? (
        <RichEditor
          html={draft.body}
          label={translate('Message')}
          onChange={(body) => change((current) => ({ ...current, body }))}
          onPictures={(files) => void addPictures(files)}
          onFiles={addFiles}
          pictures={pictures}
          autoFocus={initial === 'body'}
        />
      ) : mode === 'markdown' && preview ? (
        <iframe className="compose-preview" sandbox="" title={translate('Preview')} srcDoc={cleanHtml(renderMarkdown(draft.markdownSource ?? ''), { pictures: false })} />
      ) : (
        <textarea
          className="compose-text"
          aria-label={translate('Message')}
          autoFocus={initial === 'body'}
          value={mode === 'markdown' ? (draft.markdownSource ?? '') : plainText}
          onChange={(event) => {
            const text = event.target.value;
            if (mode === 'markdown') change((current) => ({ ...current, markdownSource: text, body: renderMarkdown(text) }));
            else change((current) => ({ ...current, body: textToHtmlDivs(text) }));
          }}
        />
      )}
      {draft.quotedHtml ? (
        <div className="compose-quoted">
          <button type="button" className="link-button" onClick={() => setShowQuoted((on) => !on)}>
            {translate(showQuoted ? 'Hide quoted message' : 'Show quoted message')}
          </button>
          <button type="button" className="link-button" onClick={() => change((current) => ({ ...current, quotedHtml: null }))}>
            {translate('Leave out the quoted message')}
          </button>
          {showQuoted ? <iframe className="compose-quote-frame" sandbox="" title={translate('Quoted message')} srcDoc={quoted} /> : null}
        </div>
      ) : null}
      {regular.length > 0 || composer.attaching > 0 ? (
        <ul className="compose-attachments" aria-label={translate('Attachments')}>
          {regular.map((attachment) => (
            <li key={attachment.id} className="attachment-chip">
              <Icon name="doc" size={13} />
              <span className="attachment-name">{attachment.filename}</span>
              <span className="attachment-size">{formatByteSize(attachment.size, currentLocale())}</span>
              <button
                type="button"
                className="chip-remove"
                aria-label={translate('Remove %@', attachment.filename)}
                onClick={() => change((current) => ({ ...current, attachments: current.attachments.filter((entry) => entry.id !== attachment.id) }))}
              >
                <Icon name="close" size={10} />
              </button>
            </li>
          ))}
          {composer.attaching > 0 ? <li className="attachment-chip is-busy">{translate('Attaching…')}</li> : null}
        </ul>
      ) : null}
      {composer.error ? (
        <p className="compose-error" role="alert">
          {composer.error}
        </p>
      ) : null}
      <footer className="composer-foot">
        <button type="button" className="primary-button compose-send" disabled={composer.sending} onClick={() => send()} title={macKeys ? '⌘↩' : 'Ctrl+Enter'}>
          <Icon name="send" size={14} /> {translate('Send')}
        </button>
        <button type="button" className="icon-button" aria-label={translate('Send later')} title={translate('Send later')} aria-haspopup="menu" onClick={openMenu('later')}>
          <Icon name="clock" size={15} />
        </button>
        <button type="button" className="icon-button" aria-label={translate('Attach files')} title={translate('Attach files')} onClick={() => fileInput.current?.click()}>
          <Icon name="plus" size={15} />
        </button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          aria-hidden="true"
          onChange={(event) => {
            const files = Array.from(event.target.files ?? []);
            event.target.value = '';
            if (files.length > 0) addFiles(files);
          }}
        />
        <button type="button" className="icon-button" aria-label={translate('Templates')} title={translate('Templates')} aria-haspopup="menu" onMouseDown={(event) => event.preventDefault()} onClick={openMenu('templates')}>
          <Icon name="doc" size={15} />
        </button>
        <button
          type="button"
          className={draft.remindIfNoReplyByMs === null ? 'icon-button' : 'icon-button is-on'}
          aria-label={translate('Remind me if no reply')}
          title={reminderTitle}
          aria-haspopup="menu"
          onClick={openMenu('reminder')}
        >
          <Icon name="bell" size={15} />
        </button>
      </footer>
      {menu ? <Menu entries={menuEntries()} x={menu.x} y={menu.y} above label={translate(menu.kind === 'templates' ? 'Templates' : menu.kind === 'reminder' ? 'Remind me if no reply' : 'Send later')} onClose={() => setMenu(null)} /> : null}
      {laterOpen ? <SendLaterDialog onClose={() => setLaterOpen(false)} onSchedule={(at) => send({ sendAtMs: at })} /> : null}
      {confirmDiscard ? (
        <Dialog role="alertdialog" label={translate('Discard this draft?')} onClose={() => setConfirmDiscard(false)}>
          <h2 className="dialog-title">{translate('Discard this draft?')}</h2>
          <div className="dialog-buttons">
            <button type="button" className="secondary-button" data-autofocus onClick={() => setConfirmDiscard(false)}>
              {translate('Keep Writing')}
            </button>
            <button
              type="button"
              className="danger-button"
              onClick={() => {
                setConfirmDiscard(false);
                void store.discard(key);
              }}
            >
              {translate('Discard')}
            </button>
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}

function SendLaterDialog({ onClose, onSchedule }: { onClose: () => void; onSchedule: (atMs: number) => void }) {
  const now = useMemo(() => new Date(), []);
  const [value, setValue] = useState(() => toFieldValue(defaultLaterTime(now)));
  const picked = new Date(value);
  const valid = !Number.isNaN(picked.getTime()) && picked.getTime() > Date.now();
  const long = valid
    ? picked.toLocaleString(currentLocale(), { weekday: 'long', day: 'numeric', month: 'long', hour: 'numeric', minute: '2-digit' })
    : '';
  return (
    <Dialog label={translate('Send later')} onClose={onClose}>
      <h2 className="dialog-title">{translate('Send later')}</h2>
      <label className="field">
        {translate('Date and time')}
        <input type="datetime-local" value={value} min={toFieldValue(now)} onChange={(event) => setValue(event.target.value)} />
      </label>
      <p className="dialog-intro">{valid ? translate('Sends %@', long) : translate("Pick a time that's still to come")}</p>
      <DialogButtons
        label={translate('Schedule')}
        disabled={!valid}
        onCancel={onClose}
        onConfirm={() => {
          onClose();
          onSchedule(picked.getTime());
        }}
      />
    </Dialog>
  );
}

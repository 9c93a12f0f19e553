// Writing with AI in the composer: a request field whose answer streams in above the
// signature, and rewriting the selected text (or the whole own text) in another style.
import { useContext, useEffect, useRef, useState } from 'react';
import { composerAiTexts } from '../intel/wording';
import { AppContext } from '../root/context';
import { translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { belongsToInputMethod } from '../shell/keyboard';
import { Icon, Menu } from '../primitives';
import { toCommandError } from '../transport';
import { htmlToText } from './clean';
import { identityOf, newId, replaceOwnText, rewritableText } from './draft';
import type { Composer, ComposeStore } from './store';
import type { ComposeDraft } from './views';

type RewriteStyle = 'shorter' | 'friendlier' | 'moreFormal' | 'fixGrammar';
const STYLES: ReadonlyArray<{ id: RewriteStyle; label: string }> = [
  { id: 'shorter', label: 'Shorter' },
  { id: 'friendlier', label: 'Friendlier' },
  { id: 'moreFormal', label: 'More formal' },
  { id: 'fixGrammar', label: 'Fix grammar' },
];


/** The selected text inside the composer's editors, when there is one. */
function selectedText(): { text: string; range: Range | null; field: HTMLTextAreaElement | null } | null {
  const active = document.activeElement;
  if (active instanceof HTMLTextAreaElement && active.classList.contains('compose-text') && active.selectionStart !== active.selectionEnd) {
    return { text: active.value.slice(active.selectionStart, active.selectionEnd), range: null, field: active };
  }
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return null;
  const range = selection.getRangeAt(0);
  const editor = (range.commonAncestorContainer as Element).parentElement?.closest?.('.compose-body') ?? (range.commonAncestorContainer as Element).closest?.('.compose-body');
  if (!editor) return null;
  return { text: selection.toString(), range: range.cloneRange(), field: null };
}

export function AiWriting({ composer, store }: { composer: Composer; store: ComposeStore }) {
  const draft = composer.draft;
  const key = composer.key;
  const [asking, setAsking] = useState(false);
  const [instruction, setInstruction] = useState('');
  const [running, setRunning] = useState<string | null>(null);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const [before, setBefore] = useState<ComposeDraft | null>(null);
  const stopWatching = useRef<(() => void) | null>(null);
  useEffect(() => () => stopWatching.current?.(), []);
  const intelligence = useContext(AppContext)?.intelligence;
  const drafting = composerAiTexts(intelligence?.writer('draft') ?? null);
  const rewriting = composerAiTexts(intelligence?.writer('rewrite') ?? null);

  const identity = () => identityOf(store.state.composers.find((entry) => entry.key === key)?.draft ?? draft, store.state.identities);
  const write = async () => {
    const text = instruction.trim();
    if (!text) return;
    const requestId = newId();
    const sender = identity();
    const signature = sender?.signatureHtml ?? '';
    const isNew = !draft.replyThreadId;
    stopWatching.current?.();
    stopWatching.current = store.watchAiDraft(requestId, (step) => {
      if (step.error) store.setError(key, translateSentence(step.error));
      if (step.body) {
        store.change(key, (current) => {
          const next = replaceOwnText(current, step.body, signature);
          return isNew && current.subject.trim() === '' && step.subject ? { ...next, subject: step.subject } : next;
        });
      }
      if (step.finished || step.error) {
        setRunning(null);
        stopWatching.current?.();
        stopWatching.current = null;
      }
    });
    setRunning(requestId);
    setAsking(false);
    try {
      await store.call('ai.draft', {
        requestId,
        instruction: text,
        threadId: draft.replyThreadId,
        accountId: draft.accountId,
        writer: sender?.name ?? '',
        signsOff: htmlToText(signature).trim() === '' && !/<img\b/i.test(signature),
      });
    } catch (error) {
      store.setError(key, toCommandError(error).message);
      setRunning(null);
      stopWatching.current?.();
      stopWatching.current = null;
    }
  };
  const stop = () => {
    if (!running) return;
    void store.call('ai.cancelDraft', { requestId: running }).catch(() => {});
    setRunning(null);
    stopWatching.current?.();
    stopWatching.current = null;
  };
  const rewrite = async (style: RewriteStyle) => {
    const selected = selectedText();
    const latest = () => store.state.composers.find((entry) => entry.key === key)?.draft ?? null;
    const current = latest() ?? draft;
    const signature = identity()?.signatureHtml ?? '';
    const text = selected?.text ?? rewritableText(current, signature);
    if (!text.trim()) return;
    const field = selected?.field ?? null;
    const start = field?.selectionStart ?? 0;
    const end = field?.selectionEnd ?? 0;
    try {
      const result = await store.call<string>('ai.rewrite', { text, style, accountId: current.accountId });
      const now = latest();
      if (!now) return;
      // The model takes a while: words typed or selected meanwhile are never replaced by a
      // rewrite of the words that were there before.
      const unchanged = field
        ? field.isConnected && field.value.slice(start, end) === text
        : selected?.range
          ? selected.range.toString() === text
          : rewritableText(now, signature) === text;
      if (!unchanged) {
        store.setError(key, translate("The message changed while it was being rewritten, so the rewrite wasn't used."));
        return;
      }
      setBefore(now);
      if (field) {
        // The text field is React's: changing its value and announcing the input keeps both in step.
        field.focus();
        field.setRangeText(result, start, end);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      } else if (selected?.range) {
        const selection = window.getSelection();
        selection?.removeAllRanges();
        selection?.addRange(selected.range);
        document.execCommand('insertText', false, result);
      } else {
        store.change(key, (value) => replaceOwnText(value, result, signature));
      }
    } catch (error) {
      store.setError(key, toCommandError(error).message);
    }
  };

  return (
    <div className="compose-ai">
      {running ? (
        <button type="button" className="secondary-button" onClick={stop}>
          {translate('Stop')}
        </button>
      ) : (
        <button type="button" className="link-button" title={drafting.draft} onClick={() => setAsking((open) => !open)}>
          <Icon name="summarize" size={13} /> {translate('Draft with AI')}
        </button>
      )}
      <button
        type="button"
        className="link-button"
        title={rewriting.rewrite}
        aria-haspopup="menu"
        onMouseDown={(event) => event.preventDefault()}
        onClick={(event) => {
          const rect = event.currentTarget.getBoundingClientRect();
          setMenuAt({ x: rect.left, y: rect.bottom + 4 });
        }}
      >
        {translate('Rewrite')}
      </button>
      {before ? (
        <button
          type="button"
          className="link-button"
          onClick={() => {
            const restored = before;
            setBefore(null);
            store.change(key, (value) => ({ ...value, body: restored.body, markdownSource: restored.markdownSource }));
          }}
        >
          {translate('Undo Rewrite')}
        </button>
      ) : null}
      {asking ? (
        <span className="compose-ai-ask">
          <input
            aria-label={translate(draft.replyThreadId ? 'What should the reply say?' : "Who it's for and what to say")}
            placeholder={translate(draft.replyThreadId ? 'What should the reply say?' : "Who it's for and what to say")}
            value={instruction}
            autoFocus
            onChange={(event) => setInstruction(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && !belongsToInputMethod(event.nativeEvent)) {
                event.preventDefault();
                void write();
              }
            }}
          />
          <button type="button" className="primary-button" disabled={instruction.trim() === ''} onClick={() => void write()}>
            {translate('Write')}
          </button>
        </span>
      ) : null}
      {menuAt ? (
        <Menu
          x={menuAt.x}
          y={menuAt.y}
          label={translate('Rewrite')}
          entries={STYLES.map((style) => ({ kind: 'item', id: style.id, label: translate(style.label), run: () => void rewrite(style.id) }))}
          onClose={() => setMenuAt(null)}
        />
      ) : null}
    </div>
  );
}

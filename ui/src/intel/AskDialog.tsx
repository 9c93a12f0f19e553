// Ask your mailbox: a question in words, answered from the user's own mail with the
// emails the answer rests on.
import { useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { Dialog, Icon, setApart, shortened, subjectText } from '../primitives';
import { useApp } from '../root/context';
import { useIntelligence } from './context';
import { shortDate } from './time';
import { errorText, localLabel, writerBadge, writerName } from './wording';
import type { AskAnswer, AskView } from './views';

function answerText(answer: AskAnswer): string {
  switch (answer.state) {
    case 'written':
      return answer.text;
    case 'nothingFound':
      return answer.cloud
        ? translate("I couldn't find any email about that in the mail %@ may read.", writerName(answer.cloud))
        : translate("I couldn't find any email about that.");
    case 'unavailable':
      return translate("Here are the emails that best match. (Answers need a model server on this computer, or a cloud model you've allowed.)");
    case 'failed':
      // Why it failed is the backend's sentence, in English until it is read in the interface's language.
      return answer.reason ? translate('%@ These emails match.', translateSentence(answer.reason)) : translate("I couldn't write an answer, but these emails match.");
  }
}

/**
 * How much of an answer the dialog shows. A model that does not stop can send megabytes, which
 * would bury the sources under it; an answer cut here ends in "…".
 */
export const ANSWER_SHOWN_CHARS = 4000;

function shownAnswer(text: string): string {
  return shortened(text, ANSWER_SHOWN_CHARS);
}

export function AskDialog({ question, onClose }: { question: string; onClose: () => void }) {
  const { api, platform } = useApp();
  const intelligence = useIntelligence();
  const [text, setText] = useState(question);
  const [result, setResult] = useState<AskView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const busy = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const ask = async (value: string) => {
    const trimmed = value.trim();
    if (trimmed === '' || busy.current) return;
    busy.current = true;
    setAsking(true);
    setResult(null);
    setError(null);
    try {
      const answer = await intelligence.call<AskView>('ai.ask', { question: trimmed });
      if (live.current) setResult(answer);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      busy.current = false;
      if (live.current) setAsking(false);
    }
  };
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    if (question.trim() !== '') void ask(question);
    // Asked once, when the dialog opens with a question.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const badge = writerBadge(intelligence.writer('ask'), platform) ?? localLabel(platform);
  const answer = result?.answer ?? null;
  const answered = answer?.state === 'written' && answer.isAnswered;
  const cited = answer?.state === 'written' && answer.citations.length > 0 ? new Set(answer.citations) : null;
  const sources = (result?.sources ?? []).filter((source) => !cited || cited.has(source.index));
  const title = answered ? translate('Answer') : translate('No answer found');
  return (
    <Dialog label={translate('Ask your mailbox')} className="ask-dialog" onClose={onClose}>
      <div className="ask-head">
        <h2>{translate('Ask your mailbox')}</h2>
        <span className="writer-badge">{badge}</span>
        <button type="button" className="secondary-button" onClick={onClose}>
          {translate('Done')}
        </button>
      </div>
      <form
        className="ask-field"
        onSubmit={(event) => {
          event.preventDefault();
          void ask(text);
        }}
      >
        <Icon name="search" size={15} />
        <input
          type="search"
          data-autofocus=""
          spellCheck={false}
          aria-label={translate('Ask your mailbox')}
          placeholder={translate('When is the Q3 deck due?')}
          value={text}
          onChange={(event) => setText(event.target.value)}
        />
        <kbd>↩</kbd>
      </form>
      {asking ? (
        <p className="ask-status" role="status">
          <span className="spinner" aria-hidden="true" /> {translate('Reading your mail…')}
        </p>
      ) : null}
      {error ? (
        <p className="ask-error" role="alert">
          {error}
        </p>
      ) : null}
      {answer ? (
        <section className="ask-answer" aria-label={title}>
          <span className="eyebrow">{title}</span>
          <p>{shownAnswer(answerText(answer))}</p>
        </section>
      ) : null}
      {answer && sources.length > 0 ? (
        <section className="ask-sources" aria-label={answered ? translate('Sources') : translate('Closest emails')}>
          <h3>{answered ? translate('Sources') : translate('Closest emails')}</h3>
          <ul>
            {sources.map((source) => (
              <li key={source.index}>
                <button
                  type="button"
                  className="ask-source"
                  onClick={() => {
                    onClose();
                    api.open(source.threadId);
                  }}
                >
                  <span className="ask-index">[{source.index}]</span>
                  <span className="ask-subject">{subjectText(source.subject)}</span>
                  <span className="ask-from">{[source.from.trim() === '' ? '' : setApart(source.from), shortDate(source.dateMs)].filter((part) => part !== '').join(' · ')}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </Dialog>
  );
}

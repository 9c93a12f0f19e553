// The summary card beside or above a conversation, and the suggested-reply chips under it.
import { useContext } from 'react';
import { ComposeContext } from '../compose/context';
import { translate } from '../i18n/language';
import { Icon } from '../primitives';
import { useApp } from '../root/context';
import { useIntel } from './context';
import { summarizeButton, writerBadge, writingLabel, writtenByText } from './wording';
import type { Writer } from './views';

export interface SummaryCardProps {
  threadId: string;
  isPhishing: boolean;
  inContextPanel?: boolean;
}

export function WriterBadge({ writer }: { writer: Writer | null }) {
  const { platform } = useApp();
  const badge = writerBadge(writer, platform);
  return badge ? (
    <span className="writer-badge" title={writtenByText(writer)}>
      {badge}
    </span>
  ) : null;
}

export function SummaryCard({ threadId, isPhishing, inContextPanel = false }: SummaryCardProps) {
  const [state, store] = useIntel();
  if (isPhishing) return null;
  const insights = state.insights[threadId] ?? null;
  const summarizing = state.summarizing.has(threadId);
  const writer = store.writer('summarize');
  const hasText = Boolean(insights && (insights.oneLine || insights.bullets.length > 0));
  if (!hasText && !summarizing) {
    return writer ? (
      <button type="button" className="summarize-button" onClick={() => void store.summarize(threadId)}>
        <Icon name="summarize" size={14} /> {summarizeButton(writer)}
      </button>
    ) : null;
  }
  return (
    <section className={`summary-card${inContextPanel ? ' in-context' : ''}`} aria-label={translate('Summary')}>
      <div className="summary-head">
        <span className="eyebrow">{translate('Summary')}</span>
        <WriterBadge writer={insights?.writer ?? null} />
        {summarizing ? (
          <span className="summary-writing" role="status">
            <span className="spinner" aria-hidden="true" /> {writingLabel(writer)}
          </span>
        ) : writer ? (
          <button type="button" className="link-button" onClick={() => void store.summarize(threadId)}>
            <Icon name="refresh" size={13} /> {translate('Summarize again')}
          </button>
        ) : null}
      </div>
      {hasText && insights ? (
        <div className={summarizing ? 'summary-body is-stale' : 'summary-body'}>
          {insights.oneLine ? <p>{insights.oneLine}</p> : null}
          {insights.bullets.length > 0 ? (
            <ul>
              {insights.bullets.map((bullet, index) => (
                <li key={index}>{bullet}</li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : (
        <div className="summary-body" aria-busy="true">
          <span className="skeleton-line" />
          <span className="skeleton-line" />
          <span className="skeleton-line" />
          <span className="summary-writing">{writingLabel(writer)}</span>
        </div>
      )}
    </section>
  );
}

export function SuggestedReplies({ threadId, isPhishing }: { threadId: string; isPhishing: boolean }) {
  const [state] = useIntel();
  const compose = useContext(ComposeContext);
  const onReply = (text: string) => void compose?.start({ kind: 'reply', threadId, messageId: null }, text);
  // Replies written before the newest message arrived would answer the wrong message.
  const insights = state.insights[threadId];
  const replies = insights && insights.isCurrent !== false ? insights.suggestedReplies : [];
  if (isPhishing || replies.length === 0) return null;
  return (
    <section className="suggested-replies" aria-label={translate('Suggested replies')}>
      <span className="eyebrow">{translate('Suggested replies')}</span>
      <div className="reply-chips">
        {replies.map((reply, index) => (
          <button key={index} type="button" className="reply-chip" onClick={() => onReply(reply)}>
            {reply}
          </button>
        ))}
      </div>
    </section>
  );
}

// The open conversation: its toolbar of conversation actions, its messages, and the body of
// the expanded message, shown only inside a sandboxed frame that runs no script. The frame
// may ask for new windows: that is how a click on a link in mail reaches the shell, which
// opens no window but hands the link to the desktop's browser (or starts a message for a
// mailto: link); without it WebKit drops the click.
import { currentLocale, translate } from '../i18n/language';
import { Icon, isolated, personName, subjectText } from '../primitives';
import { useApp } from '../root/context';
import { isSingleColumn } from '../shell/layout';
import type { ActionId, ConversationAction } from './actions';
import { AttachmentStrip } from './Attachments';
import { SuggestedReplies, SummaryCard } from '../intel/SummaryCard';
import { visibleRows } from './state';
import { useMailbox } from './hooks';
import type { MessageView, Person } from './views';

// Name and address each set apart: a direction override in a name would otherwise turn the
// address after it around, and one in a recipient the names after it.
export function personText(person: Person): string {
  const name = personName(person);
  if (name === '') return isolated(person.address);
  return person.address.trim() === '' ? isolated(name) : `${isolated(name)} <${isolated(person.address)}>`;
}

const TOOLBAR: readonly ActionId[][] = [
  ['reply', 'replyAll', 'forward'],
  ['archive', 'snooze', 'moveTo', 'delete'],
];
const NARROW_TOOLBAR: readonly ActionId[][] = [['archive', 'snooze', 'delete']];

export interface ReaderProps {
  actions: readonly ConversationAction[];
  available: ReadonlySet<ActionId>;
  titleOf: (action: ConversationAction) => string;
  run: (id: ActionId) => void;
}

export function Reader({ actions, available, titleOf, run }: ReaderProps) {
  const { api, layout, intelligence } = useApp();
  const state = useMailbox();
  if (!state.openId) {
    return <section className="reader is-empty" aria-label={translate('Conversation')} />;
  }
  const groups = isSingleColumn(layout) || layout === 'two' ? NARROW_TOOLBAR : TOOLBAR;
  const thread = state.thread;
  const phishing = Boolean(thread && visibleRows(state).find((row) => row.id === thread.id)?.isPhishing);
  return (
    <section className="reader" aria-label={translate('Conversation')}>
      <div className="reader-toolbar" role="toolbar" aria-label={translate('Conversation actions')}>
        {isSingleColumn(layout) ? (
          <button type="button" className="icon-button" aria-label={translate('Back')} onClick={() => api.showPane('list')}>
            <Icon name="chevronLeft" />
          </button>
        ) : null}
        {groups.map((group, index) => (
          <div key={index} className="toolbar-group">
            {group.map((id) => {
              const action = actions.find((candidate) => candidate.id === id)!;
              return (
                <button
                  key={id}
                  type="button"
                  className="icon-button"
                  aria-label={titleOf(action)}
                  title={titleOf(action)}
                  disabled={!available.has(id)}
                  onClick={() => run(id)}
                >
                  <Icon name={action.icon} />
                </button>
              );
            })}
          </div>
        ))}
      </div>
      {state.threadError ? <p className="reader-error">{state.threadError}</p> : null}
      {thread ? (
        <article className="conversation">
          <h1 className="conversation-subject">{subjectText(thread.subject)}</h1>
          {intelligence ? <SummaryCard threadId={thread.id} isPhishing={phishing} /> : null}
          {thread.messages.map((message) => (
            <MessageCard key={message.id} message={message} expanded={message.id === state.expandedId} />
          ))}
          {intelligence ? <SuggestedReplies threadId={thread.id} isPhishing={phishing} /> : null}
        </article>
      ) : null}
    </section>
  );
}

function MessageCard({ message, expanded }: { message: MessageView; expanded: boolean }) {
  const { api } = useApp();
  const state = useMailbox();
  const body = state.bodies[message.id];
  const date = new Date(message.dateMs).toLocaleString(currentLocale(), { dateStyle: 'medium', timeStyle: 'short' });
  return (
    <div className={`message-card${expanded ? ' is-expanded' : ''}`}>
      <button type="button" className="message-head" aria-expanded={expanded} onClick={() => api.expand(message.id)}>
        <span className="message-from">{personText(message.from)}</span>
        <span className="message-date">{date}</span>
        {!expanded ? <span className="message-snippet">{message.snippet}</span> : null}
      </button>
      {expanded ? (
        <div className="message-body">
          {message.to.length > 0 ? (
            <p className="message-recipients">
              {translate('To')}: {message.to.map(personText).join(', ')}
            </p>
          ) : null}
          {body && body.blockedImages > 0 && !state.imagesAllowed[message.id] ? (
            <div className="pictures-bar">
              <span>{translate('Pictures in this message are hidden to protect your privacy.')}</span>
              <button type="button" className="link-button" onClick={() => void api.loadImages(message.id)}>
                {translate('Load Pictures')}
              </button>
            </div>
          ) : null}
          {body?.incomplete ? (
            <p className="body-incomplete" role="status">
              {translate("This message hasn't been downloaded completely, so only part of it may be shown.")}
            </p>
          ) : null}
          {body ? (
            <iframe
              className="body-frame"
              title={translate('Message body')}
              sandbox="allow-popups"
              referrerPolicy="no-referrer"
              srcDoc={body.html}
            />
          ) : state.bodyErrors[message.id] ? (
            <p className="message-loading" role="alert">
              {state.bodyErrors[message.id]}
            </p>
          ) : (
            <p className="message-loading">{translate('Loading…')}</p>
          )}
          <AttachmentStrip attachments={message.attachments} />
        </div>
      ) : null}
    </div>
  );
}

// The Outbox dialog and the sheet that shows what the checks before sending found.
import { useEffect } from 'react';
import { translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { Dialog, Icon, useNow } from '../primitives';
import { useComposeState } from './context';
import { outboxStatus, recipientsLine } from './draft';
import type { ComposeStore } from './store';
import type { SendCheck } from './views';

export function OutboxDialog({ store, onClose }: { store: ComposeStore; onClose: () => void }) {
  const state = useComposeState(store);
  const now = useNow();
  useEffect(() => void store.loadOutbox(), [store]);
  return (
    <Dialog label={translate('Outbox')} className="outbox" onClose={onClose}>
      <h2 className="dialog-title">{translate('Outbox')}</h2>
      {state.outbox.length === 0 ? (
        <p className="dialog-intro">{translate('Nothing waiting to send')}</p>
      ) : (
        <ul className="outbox-rows">
          {state.outbox.map((row) => {
            const sending = row.state === 'sending';
            const retrying = row.state === 'failed' || (row.state === 'queued' && row.sendAttempts > 0);
            return (
              <li key={row.draftId} className={`outbox-row is-${row.state}`} data-draft-id={row.draftId}>
                <span className="outbox-text">
                  <span className="outbox-subject">{row.subject.trim() || translate('(No subject)')}</span>
                  <span className="outbox-to">{translate('To %@', recipientsLine(row.to))}</span>
                  <span className="outbox-status">{outboxStatus(row, now)}</span>
                </span>
                {!sending ? (
                  <button
                    type="button"
                    className="secondary-button"
                    onClick={() => {
                      onClose();
                      void store.editQueued(row.draftId);
                    }}
                  >
                    {translate('Edit')}
                  </button>
                ) : null}
                {retrying ? (
                  <button type="button" className="secondary-button" onClick={() => void store.retry(row.draftId)}>
                    {translate('Try Again')}
                  </button>
                ) : null}
                {!sending ? (
                  <button type="button" className="icon-button" aria-label={translate('Delete')} title={translate('Delete')} onClick={() => void store.discardQueued(row.draftId)}>
                    <Icon name="trash" size={15} />
                  </button>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
      <div className="dialog-buttons">
        <button type="button" className="primary-button" onClick={onClose}>
          {translate('Done')}
        </button>
      </div>
    </Dialog>
  );
}

const CHECK_ICONS: Record<SendCheck, string> = {
  attachment: 'doc',
  replyAll: 'replyAll',
  sensitive: 'key',
  recipients: 'users',
  unfinished: 'pencil',
  duplicate: 'refresh',
};

export function SendCheckSheet({ store }: { store: ComposeStore }) {
  const state = useComposeState(store);
  const checks = state.checks;
  if (!checks) return null;
  const title = checks.issues.length === 1 ? translate('Before you send') : translate('Before you send: %lld things to check', checks.issues.length);
  const fix = () => store.answerChecks('fix');
  return (
    <Dialog role="alertdialog" label={title} className="send-checks" onClose={fix}>
      <h2 className="dialog-title">{title}</h2>
      <ul className="send-check-list">
        {checks.issues.map((issue, index) => (
          <li key={`${issue.check}-${index}`} className="send-check">
            <Icon name={CHECK_ICONS[issue.check] ?? 'warning'} size={16} />
            <span className="send-check-text">
              <span className="send-check-title">{translateSentence(issue.title)}</span>
              <span className="send-check-detail">{translateSentence(issue.detail)}</span>
            </span>
          </li>
        ))}
      </ul>
      <div className="dialog-buttons">
        <button
          type="button"
          className="secondary-button"
          title={translate('You can turn these checks off in Settings › Composing › Before sending.')}
          onClick={() => store.answerChecks('quiet')}
        >
          {translate("Don't Warn for %@", checks.quietName)}
        </button>
        <button type="button" className="secondary-button" onClick={() => store.answerChecks('send')}>
          {translate('Send Anyway')}
        </button>
        <button type="button" className="primary-button" data-autofocus onClick={fix}>
          {translate('Fix')}
        </button>
      </div>
    </Dialog>
  );
}

// The notice line at the bottom of the window: one short message at a time, with Undo and
// one action, gone by itself after its seconds. Resting the pointer on it holds it, except
// for the undo of a send, whose time always runs.
import { useEffect, useRef } from 'react';
import { translate } from '../i18n/language';
import { Icon } from '../primitives';
import { useApp } from '../root/context';
import { useFrameState } from './Chrome';
import type { Notice, NoticeAction } from './frame';

const DEFAULT_SECONDS = 6;

const ACTION_LABELS: Readonly<Record<NoticeAction['kind'], string>> = {
  outbox: 'Show Outbox',
  today: 'Open Today',
  remindAgain: 'Snooze Again',
  showInFolder: 'Show in Folder',
  restartToUpdate: 'Restart to Update',
};

/** A timer that dismisses the notice at its deadline and can be held while hovered. */
export function noticeTimer(notice: Notice, dismiss: () => void) {
  const period = (notice.seconds ?? DEFAULT_SECONDS) * 1000;
  const always = notice.undo?.kind === 'send';
  let timer: ReturnType<typeof setTimeout> | undefined = setTimeout(dismiss, period);
  return {
    hold() {
      if (always || timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
    },
    release() {
      if (always) return;
      clearTimeout(timer);
      timer = setTimeout(dismiss, period);
    },
    stop() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}

export interface NoticeActions {
  runAction(action: NoticeAction): void;
}

export function NoticeBar({ runAction }: NoticeActions) {
  const { api, macKeys } = useApp();
  const { notice } = useFrameState();
  const timer = useRef<ReturnType<typeof noticeTimer> | null>(null);
  // The bar stays under a resting pointer when one notice takes another's place, and no new
  // pointerenter comes: the new notice is held from its start.
  const hovered = useRef(false);

  useEffect(() => {
    if (!notice) {
      hovered.current = false;
      return;
    }
    const current = noticeTimer(notice, () => api.dismissNotice());
    timer.current = current;
    if (hovered.current) current.hold();
    return () => current.stop();
  }, [notice?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div className="notice-area" role="status" aria-live="polite">
      {notice ? (
        <div
          className="notice"
          onPointerEnter={() => {
            hovered.current = true;
            timer.current?.hold();
          }}
          onPointerLeave={() => {
            hovered.current = false;
            timer.current?.release();
          }}
        >
          {notice.undo?.kind === 'send' ? <Icon name="send" size={14} /> : null}
          <span className="notice-text">{notice.message}</span>
          {notice.undo ? (
            <button type="button" className="notice-undo" onClick={() => api.undo()}>
              {translate('Undo')} <kbd className="key-hint">{macKeys ? '⌘Z' : 'Ctrl+Z'}</kbd>
            </button>
          ) : null}
          {notice.action ? (
            <button
              type="button"
              className="notice-undo"
              onClick={() => {
                const action = notice.action!;
                api.dismissNotice();
                runAction(action);
              }}
            >
              {translate(ACTION_LABELS[notice.action.kind])}
            </button>
          ) : null}
          <button type="button" className="icon-button" aria-label={translate('Dismiss')} onClick={() => api.dismissNotice()}>
            <Icon name="close" size={14} />
          </button>
        </div>
      ) : null}
    </div>
  );
}

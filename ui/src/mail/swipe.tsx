// Swiping a conversation row: with a finger or pen on a touch screen, or two fingers on a
// touchpad. A short swipe leaves the row open on its buttons; a long one runs the first action.
import { type PointerEvent as ReactPointerEvent, type RefObject, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';
import { Icon } from '../primitives';
import type { OfferedSwipeChoice } from './actions';
import { SWIPE_BUTTON, resolveSwipe } from './list';
import type { ThreadRowView } from './views';

export type SwipeTone = 'accent' | 'danger' | 'snooze' | 'neutral';
export type OfferedSwipe = OfferedSwipeChoice;

export const SWIPE_TONES: Readonly<Record<SwipeTone, string>> = {
  accent: 'var(--fill-primary)',
  danger: 'var(--danger)',
  snooze: '#946200',
  neutral: '#6e6e73',
};

export function swipeButton(choice: OfferedSwipe, row: ThreadRowView): { title: string; icon: string; tone: SwipeTone } {
  switch (choice) {
    case 'archive':
      return { title: translate('Archive'), icon: 'archive', tone: 'accent' };
    case 'delete':
      return { title: translate('Delete'), icon: 'trash', tone: 'danger' };
    case 'readUnread':
      return row.unreadCount > 0 ? { title: translate('Read'), icon: 'mail', tone: 'neutral' } : { title: translate('Unread'), icon: 'unread', tone: 'neutral' };
    case 'flag':
      return { title: row.isFlagged ? translate('Unflag') : translate('Flag'), icon: 'flag', tone: 'neutral' };
    case 'snooze':
      return { title: translate('Snooze'), icon: 'clock', tone: 'snooze' };
    case 'move':
      return { title: translate('Move'), icon: 'folder', tone: 'neutral' };
    case 'junk':
      return { title: translate('Junk'), icon: 'junk', tone: 'danger' };
  }
}

/** Where a gesture may take the row: only towards a side that has actions, at most a width. */
export function clampSwipe(offset: number, width: number, left: number, right: number): number {
  const min = left > 0 ? -width : 0;
  const max = right > 0 ? width : 0;
  return Math.max(min, Math.min(max, offset));
}

const TOUCH_START = 12;
const WHEEL_AXIS = 6;
const WHEEL_END_MS = 160;
const LINE_PX = 16;

export interface SwipeSides {
  left: OfferedSwipe[];
  right: OfferedSwipe[];
}

export interface SwipeHandlers {
  offset: number;
  /** True while open or right after a swipe ended: the next click only closes the row. */
  consumesClick: () => boolean;
  close: () => void;
  onPointerDown: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerMove: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerUp: (event: ReactPointerEvent<HTMLElement>) => void;
  onPointerCancel: () => void;
}

export function useSwipe(element: RefObject<HTMLElement | null>, sides: SwipeSides, run: (choice: OfferedSwipe) => void): SwipeHandlers {
  const width = () => element.current?.clientWidth ?? 0;
  const [offset, setOffset] = useState(0);
  const live = useRef(0);
  const justEnded = useRef(false);
  const touch = useRef<{ x: number; y: number; moving: boolean; id: number } | null>(null);
  const wheel = useRef<{ x: number; y: number; axis: 'x' | 'y' | null; start: number } | null>(null);
  const wheelTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(wheelTimer.current), []);
  // The latest gesture logic, for the wheel listener that is attached once.
  const onWheel = useRef<(event: WheelEvent) => void>(() => {});
  useEffect(() => {
    const target = element.current;
    if (!target) return;
    // Attached by hand: only a listener that is not passive may keep the page from scrolling.
    const listener = (event: WheelEvent) => onWheel.current(event);
    target.addEventListener('wheel', listener, { passive: false });
    return () => target.removeEventListener('wheel', listener);
  }, [element]);

  const set = (value: number) => {
    live.current = value;
    setOffset(value);
  };
  const finish = () => {
    const d = live.current;
    const side = d < 0 ? sides.left : sides.right;
    const end = resolveSwipe(d, width(), side.length);
    justEnded.current = d !== 0;
    if (end.kind === 'full') {
      set(0);
      run(side[0]);
    } else if (end.kind === 'open') set(end.offset);
    else set(0);
  };
  const move = (value: number) => set(clampSwipe(value, width(), sides.left.length, sides.right.length));

  onWheel.current = (event) => {
    if (event.ctrlKey) return;
    const unit = event.deltaMode === 1 ? LINE_PX : event.deltaMode === 2 ? width() : 1;
    const gesture = wheel.current ?? { x: 0, y: 0, axis: null, start: live.current };
    wheel.current = gesture;
    gesture.x += event.deltaX * unit;
    gesture.y += event.deltaY * unit;
    if (gesture.axis === null && (Math.abs(gesture.x) >= WHEEL_AXIS || Math.abs(gesture.y) >= WHEEL_AXIS)) {
      gesture.axis = Math.abs(gesture.x) > 1.5 * Math.abs(gesture.y) ? 'x' : 'y';
    }
    clearTimeout(wheelTimer.current);
    wheelTimer.current = setTimeout(() => {
      const ended = wheel.current;
      wheel.current = null;
      if (ended?.axis === 'x') finish();
    }, WHEEL_END_MS);
    if (gesture.axis !== 'x') return;
    event.preventDefault();
    // A touchpad scrolls content the opposite way of the fingers; the row follows the fingers.
    move(gesture.start - gesture.x);
  };

  return {
    offset,
    consumesClick() {
      const consumed = justEnded.current || live.current !== 0;
      justEnded.current = false;
      if (live.current !== 0) set(0);
      return consumed;
    },
    close: () => set(0),
    onPointerDown(event) {
      if (event.pointerType === 'mouse') return;
      touch.current = { x: event.clientX - live.current, y: event.clientY, moving: false, id: event.pointerId };
    },
    onPointerMove(event) {
      const gesture = touch.current;
      if (!gesture || gesture.id !== event.pointerId) return;
      const dx = event.clientX - gesture.x;
      const dy = event.clientY - gesture.y;
      if (!gesture.moving) {
        if (Math.abs(dx - live.current) < TOUCH_START || Math.abs(dx - live.current) < 1.5 * Math.abs(dy)) return;
        gesture.moving = true;
        event.currentTarget.setPointerCapture?.(event.pointerId);
      }
      move(dx);
    },
    onPointerUp(event) {
      const gesture = touch.current;
      touch.current = null;
      if (gesture?.moving && gesture.id === event.pointerId) finish();
    },
    onPointerCancel() {
      touch.current = null;
      set(0);
    },
  };
}

/** The buttons behind a row, on the side it is swiped towards. */
export function SwipeStrip({ offset, width, sides, row, run }: { offset: number; width: number; sides: SwipeSides; row: ThreadRowView; run: (choice: OfferedSwipe) => void }) {
  if (offset === 0) return null;
  const leftward = offset < 0;
  const choices = leftward ? sides.left : sides.right;
  if (choices.length === 0) return null;
  const full = width > 0 && Math.abs(offset) > 0.6 * width;
  const shown = full ? choices.slice(0, 1) : choices;
  const first = swipeButton(choices[0], row);
  return (
    <div
      className={`swipe-strip${leftward ? ' is-left' : ' is-right'}${full ? ' is-full' : ''}`}
      style={{ background: SWIPE_TONES[first.tone] }}
      aria-hidden={full ? undefined : true}
    >
      {shown.map((choice) => {
        const button = swipeButton(choice, row);
        return (
          <button
            key={choice}
            type="button"
            className="swipe-button"
            style={{ width: full ? '100%' : SWIPE_BUTTON, background: SWIPE_TONES[button.tone] }}
            onClick={(event) => {
              event.stopPropagation();
              run(choice);
            }}
          >
            <Icon name={button.icon} size={16} />
            <span>{button.title}</span>
          </button>
        );
      })}
    </div>
  );
}

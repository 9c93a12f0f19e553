// The divider between two panes: dragged with the pointer or moved with the arrow keys, it
// sets the size of the pane before it within that pane's bounds.
import { type KeyboardEvent, type PointerEvent, useRef } from 'react';
import { clamp } from '../storage';

export interface ResizerProps {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
  /** A divider between panes stacked one above the other. */
  horizontal?: boolean;
  /** A divider that marks the edge only: it cannot be moved. */
  fixed?: boolean;
}

const KEY_STEP = 16;

export function Resizer({ label, value, min, max, onChange, horizontal = false, fixed = false }: ResizerProps) {
  const drag = useRef<{ pointer: number; start: number; from: number } | null>(null);
  const position = (event: PointerEvent) => (horizontal ? event.clientY : event.clientX);

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { pointer: event.pointerId, start: position(event), from: value };
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const current = drag.current;
    if (!current || current.pointer !== event.pointerId) return;
    const next = clamp(current.from + position(event) - current.start, min, max);
    if (next !== value) onChange(next);
  };
  const onPointerEnd = (event: PointerEvent<HTMLDivElement>) => {
    if (drag.current?.pointer !== event.pointerId) return;
    drag.current = null;
    event.currentTarget.releasePointerCapture?.(event.pointerId);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const [less, more] = horizontal ? ['ArrowUp', 'ArrowDown'] : ['ArrowLeft', 'ArrowRight'];
    if (event.key !== less && event.key !== more || event.altKey || event.ctrlKey || event.metaKey) return;
    // The arrows belong to the divider while it has the focus, not to the conversation list.
    event.preventDefault();
    event.stopPropagation();
    const next = clamp(value + (event.key === more ? KEY_STEP : -KEY_STEP), min, max);
    if (next !== value) onChange(next);
  };

  if (fixed) {
    return <div role="separator" aria-orientation={horizontal ? 'horizontal' : 'vertical'} className={`resizer is-fixed ${horizontal ? 'is-horizontal' : 'is-vertical'}`} />;
  }
  return (
    <div
      role="separator"
      tabIndex={0}
      aria-label={label}
      aria-orientation={horizontal ? 'horizontal' : 'vertical'}
      aria-valuenow={Math.round(value)}
      aria-valuemin={min}
      aria-valuemax={max}
      className={horizontal ? 'resizer is-horizontal' : 'resizer is-vertical'}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onKeyDown={onKeyDown}
    />
  );
}

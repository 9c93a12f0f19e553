import { type KeyboardEvent, type ReactNode, type RefObject, useEffect, useRef } from 'react';
import { belongsToInputMethod, isQuitPress } from '../shell/keyboard';

export interface DialogProps {
  label: string;
  role?: 'dialog' | 'alertdialog';
  className?: string;
  onClose: () => void;
  describedBy?: string;
  children?: ReactNode;
}

const FIRST_FOCUS = 'input, textarea, .primary-button';
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * Keeps Tab and Shift+Tab inside a modal container: from its last control to its first and
 * back, so the focus never reaches the window behind it.
 */
export function keepTabInside(event: KeyboardEvent, container: HTMLElement | null): void {
  if (event.key !== 'Tab' || !container) return;
  const items = [...container.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const at = document.activeElement;
  const outside = !container.contains(at);
  if (event.shiftKey && (at === first || at === container || outside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (at === last || outside)) {
    event.preventDefault();
    first.focus();
  }
}

export interface ModalFrameProps {
  frameRef: RefObject<HTMLDivElement | null>;
  label: string;
  className: string;
  role?: 'dialog' | 'alertdialog';
  describedBy?: string;
  scrimClassName?: string;
  onClose: () => void;
  onKeyDown?: (event: KeyboardEvent) => void;
  children?: ReactNode;
}

/** A modal element over a full-window scrim; a press on the scrim itself closes it. */
export function ModalFrame(props: ModalFrameProps) {
  const { frameRef, label, className, role = 'dialog', describedBy, onClose } = props;
  return (
    <div
      className={props.scrimClassName ? `scrim ${props.scrimClassName}` : 'scrim'}
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
      onKeyDown={props.onKeyDown}
    >
      <div
        ref={frameRef}
        role={role}
        aria-modal="true"
        aria-label={label}
        aria-describedby={describedBy}
        className={className}
        tabIndex={-1}
      >
        {props.children}
      </div>
    </div>
  );
}

export function Dialog({ label, role = 'dialog', className, onClose, describedBy, children }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const dialog = ref.current;
    const target =
      dialog?.querySelector<HTMLElement>('[data-autofocus]') ?? dialog?.querySelector<HTMLElement>(FIRST_FOCUS) ?? dialog;
    target?.focus();
    return () => previous?.focus?.();
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    // A modal dialog keeps the keyboard: shortcuts of the window behind it stay quiet, Quit aside.
    if (isQuitPress(event)) return;
    event.stopPropagation();
    // An Escape that cancels an input method's composition is the input method's, not a close.
    if (event.key === 'Escape' && !belongsToInputMethod(event.nativeEvent)) {
      event.preventDefault();
      onClose();
      return;
    }
    keepTabInside(event, ref.current);
  };

  return (
    <ModalFrame
      frameRef={ref}
      role={role}
      label={label}
      describedBy={describedBy}
      className={className ? `dialog ${className}` : 'dialog'}
      onClose={onClose}
      onKeyDown={onKeyDown}
    >
      {children}
    </ModalFrame>
  );
}

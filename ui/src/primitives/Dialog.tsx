import { type ReactNode, type KeyboardEvent, useEffect, useRef } from 'react';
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
    <div
      className="scrim"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
      onKeyDown={onKeyDown}
    >
      <div
        ref={ref}
        role={role}
        aria-modal="true"
        aria-label={label}
        aria-describedby={describedBy}
        className={className ? `dialog ${className}` : 'dialog'}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}

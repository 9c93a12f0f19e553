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
    if (event.key === 'Tab' && ref.current) {
      const items = [...ref.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) {
        event.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      if (event.shiftKey && (document.activeElement === first || document.activeElement === ref.current)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    }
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

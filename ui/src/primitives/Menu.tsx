import { type ReactNode, type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { isQuitPress } from '../shell/keyboard';
import { Icon } from './Icon';

export type MenuEntry =
  | {
      kind: 'item';
      id: string;
      label: string;
      icon?: string;
      detail?: string;
      hint?: string;
      danger?: boolean;
      disabled?: boolean;
      run: () => void;
    }
  | { kind: 'separator'; id: string };

export interface MenuProps {
  entries: readonly MenuEntry[];
  x: number;
  y: number;
  label: string;
  onClose: () => void;
  above?: boolean;
  header?: ReactNode;
}

const MARGIN = 8;

/** Where a menu of the given size goes so that it stays inside the window. */
export function placeMenu(
  x: number,
  y: number,
  width: number,
  height: number,
  windowWidth: number,
  windowHeight: number,
  above: boolean,
): { left: number; top: number } {
  const left = Math.max(MARGIN, Math.min(x, windowWidth - width - MARGIN));
  const top = above ? Math.max(MARGIN, y - height) : Math.max(MARGIN, Math.min(y, windowHeight - height - MARGIN));
  return { left, top };
}

function enabledIndexes(entries: readonly MenuEntry[]): number[] {
  return entries.flatMap((entry, index) => (entry.kind === 'item' && !entry.disabled ? [index] : []));
}

export function Menu({ entries, x, y, label, onClose, above = false, header }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState({ left: x, top: y });
  const [active, setActive] = useState(() => enabledIndexes(entries)[0] ?? -1);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const rect = element.getBoundingClientRect();
    setPosition(placeMenu(x, y, rect.width, rect.height, window.innerWidth, window.innerHeight, above));
  }, [x, y, above, entries]);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    ref.current?.focus();
    const pressOutside = (event: PointerEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) closeRef.current();
    };
    window.addEventListener('pointerdown', pressOutside, true);
    return () => {
      window.removeEventListener('pointerdown', pressOutside, true);
      previous?.focus?.();
    };
  }, []);

  const choose = (index: number) => {
    const entry = entries[index];
    if (!entry || entry.kind !== 'item' || entry.disabled) return;
    onClose();
    entry.run();
  };

  const onKeyDown = (event: KeyboardEvent) => {
    // An open menu keeps the keyboard, as a dialog does: a letter typed at it never archives or
    // deletes the conversation behind it. Quit still quits.
    if (isQuitPress(event)) return;
    event.stopPropagation();
    const enabled = enabledIndexes(entries);
    const at = enabled.indexOf(active);
    switch (event.key) {
      case 'Escape':
      case 'Tab':
        onClose();
        break;
      case 'ArrowDown':
        if (enabled.length) setActive(enabled[(at + 1) % enabled.length]);
        break;
      case 'ArrowUp':
        if (enabled.length) setActive(enabled[(at - 1 + enabled.length) % enabled.length]);
        break;
      case 'Home':
        if (enabled.length) setActive(enabled[0]);
        break;
      case 'End':
        if (enabled.length) setActive(enabled[enabled.length - 1]);
        break;
      case 'Enter':
      case ' ':
        choose(active);
        break;
      default:
        return;
    }
    event.preventDefault();
  };

  const activeEntry = entries[active];
  return (
    <div
      ref={ref}
      className="menu"
      role="menu"
      aria-label={label}
      aria-activedescendant={activeEntry ? `menu-${activeEntry.id}` : undefined}
      tabIndex={-1}
      style={{ position: 'fixed', left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
      onContextMenu={(event) => event.preventDefault()}
    >
      {header}
      {entries.map((entry, index) =>
        entry.kind === 'separator' ? (
          <div key={entry.id} className="menu-separator" role="separator" />
        ) : (
          <div
            key={entry.id}
            id={`menu-${entry.id}`}
            role="menuitem"
            aria-disabled={entry.disabled || undefined}
            className={[
              'menu-item',
              index === active ? 'is-active' : '',
              entry.danger ? 'is-danger' : '',
              entry.disabled ? 'is-disabled' : '',
            ]
              .filter(Boolean)
              .join(' ')}
            onPointerMove={() => !entry.disabled && setActive(index)}
            onClick={() => choose(index)}
          >
            {entry.icon ? <Icon name={entry.icon} size={16} /> : null}
            <bdi className="menu-label">{entry.label}</bdi>
            {entry.detail ? <bdi className="menu-detail">{entry.detail}</bdi> : null}
            {entry.hint ? <span className="menu-hint">{entry.hint}</span> : null}
          </div>
        ),
      )}
    </div>
  );
}

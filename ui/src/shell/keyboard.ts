// The keyboard: the table of key bindings, matching a key press to a command, writing
// bindings for people, and keeping the web view's own browser shortcuts out of the way.

export type ShortcutCommand =
  | 'next'
  | 'previous'
  | 'extendNext'
  | 'extendPrevious'
  | 'open'
  | 'back'
  | 'archive'
  | 'trash'
  | 'junk'
  | 'moveToInbox'
  | 'toggleRead'
  | 'toggleFlag'
  | 'snooze'
  | 'moveTo'
  | 'undo'
  | 'reply'
  | 'replyAll'
  | 'forward'
  | 'compose'
  | 'editDraft'
  | 'outbox'
  | 'palette'
  | 'search'
  | 'escape'
  | 'selectAll'
  | 'refresh'
  | 'settings'
  | 'shortcuts'
  | 'toggleSidebar'
  | 'toggleContext'
  | 'cycleAppearance'
  | 'appMenu'
  | 'contextMenu'
  | 'nextPane'
  | 'previousPane'
  | 'mute'
  | 'block'
  | 'closeWindow'
  | 'quit'
  | 'print'
  | 'savePdf';

export interface Binding {
  command: ShortcutCommand;
  key: string;
  mod?: boolean;
  shift?: boolean;
  alt?: boolean;
  anyShift?: boolean;
  inFields?: boolean;
}

export type MatchedShortcut =
  | { command: ShortcutCommand }
  | { command: 'goAccount'; index: number }
  | { command: 'goMailbox'; index: number };

// Table order matters: the first binding that fits wins.
export const BINDINGS: readonly Binding[] = [
  { command: 'next', key: 'j' },
  { command: 'next', key: 'ArrowDown' },
  { command: 'next', key: 'ArrowDown', alt: true },
  { command: 'previous', key: 'k' },
  { command: 'previous', key: 'ArrowUp' },
  { command: 'previous', key: 'ArrowUp', alt: true },
  { command: 'extendNext', key: 'ArrowDown', shift: true },
  { command: 'extendPrevious', key: 'ArrowUp', shift: true },
  { command: 'open', key: 'Enter' },
  { command: 'open', key: 'o' },
  { command: 'back', key: 'ArrowLeft', alt: true },
  { command: 'archive', key: 'e' },
  { command: 'archive', key: 'a', alt: true },
  { command: 'trash', key: '#', anyShift: true },
  { command: 'trash', key: 'Delete' },
  { command: 'trash', key: 'Backspace' },
  { command: 'junk', key: 'j', mod: true, shift: true },
  { command: 'moveToInbox', key: 'i', mod: true, shift: true },
  { command: 'toggleRead', key: 'u' },
  { command: 'toggleRead', key: 'u', mod: true, shift: true },
  { command: 'toggleFlag', key: 'f' },
  { command: 'toggleFlag', key: 'l', mod: true, shift: true },
  { command: 'snooze', key: 's' },
  { command: 'snooze', key: 'h', alt: true },
  { command: 'moveTo', key: 'v' },
  { command: 'moveTo', key: 'm', alt: true },
  { command: 'undo', key: 'z', mod: true },
  { command: 'undo', key: 'z' },
  { command: 'reply', key: 'r' },
  { command: 'reply', key: 'r', mod: true },
  { command: 'replyAll', key: 'a' },
  { command: 'replyAll', key: 'r', mod: true, shift: true },
  { command: 'forward', key: 'f', mod: true, shift: true },
  { command: 'compose', key: 'c' },
  { command: 'compose', key: 'n', mod: true },
  { command: 'editDraft', key: 'e', mod: true, shift: true },
  { command: 'outbox', key: 'o', mod: true, shift: true },
  { command: 'palette', key: '/', anyShift: true },
  { command: 'palette', key: 'k', mod: true, inFields: true },
  { command: 'search', key: 'f', alt: true, inFields: true },
  { command: 'search', key: 'f', mod: true, inFields: true },
  { command: 'escape', key: 'Escape', inFields: true },
  { command: 'selectAll', key: 'a', mod: true },
  { command: 'refresh', key: 'n', mod: true, shift: true },
  { command: 'refresh', key: 'F5', inFields: true },
  { command: 'settings', key: ',', mod: true, inFields: true },
  { command: 'shortcuts', key: '/', mod: true, inFields: true },
  { command: 'shortcuts', key: 'F1', inFields: true },
  { command: 'toggleSidebar', key: 's', alt: true },
  { command: 'toggleContext', key: 'i', alt: true },
  { command: 'cycleAppearance', key: 't', alt: true },
  { command: 'appMenu', key: 'F10', inFields: true },
  { command: 'contextMenu', key: 'F10', shift: true },
  { command: 'contextMenu', key: 'ContextMenu' },
  { command: 'nextPane', key: 'F6', inFields: true },
  { command: 'previousPane', key: 'F6', shift: true, inFields: true },
  { command: 'mute', key: 'm' },
  { command: 'mute', key: 'm', mod: true, shift: true },
  { command: 'block', key: 'b', mod: true, shift: true },
  { command: 'closeWindow', key: 'w', mod: true, inFields: true },
  { command: 'quit', key: 'q', mod: true, inFields: true },
  { command: 'print', key: 'p', mod: true, inFields: true },
  { command: 'savePdf', key: 'p', mod: true, shift: true, inFields: true },
];

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

function keysEqual(a: string, b: string): boolean {
  if (a.length === 1 && b.length === 1) return a.toLowerCase() === b.toLowerCase();
  return a === b;
}

export function matchShortcut(event: KeyPress, inField: boolean): MatchedShortcut | null {
  const mod = event.ctrlKey || event.metaKey;
  const { key, shiftKey: shift, altKey: alt } = event;
  if (mod && !shift && !alt && /^[0-9]$/.test(key)) return { command: 'goAccount', index: Number(key) };
  if (alt && !mod && !shift && /^[1-5]$/.test(key)) return { command: 'goMailbox', index: Number(key) };
  for (const binding of BINDINGS) {
    if (!keysEqual(binding.key, key)) continue;
    if (Boolean(binding.mod) !== mod) continue;
    if (!binding.anyShift && Boolean(binding.shift) !== shift) continue;
    if (!binding.anyShift && Boolean(binding.alt) !== alt) continue;
    if (binding.anyShift && binding.key !== '#' && alt) continue;
    if (inField && !binding.inFields) continue;
    return { command: binding.command };
  }
  return null;
}

/**
 * Whether the key press belongs to an input method's composition. WebKit and some Linux input
 * methods deliver the Enter that commits a composition after it ended, with `isComposing`
 * already false; such presses still carry the key code 229 that marks keys the input method took.
 */
export function belongsToInputMethod(event: { isComposing?: boolean; keyCode?: number }): boolean {
  return Boolean(event.isComposing) || event.keyCode === 229;
}

/** Whether the press quits the program: dialogs and overlays that keep the keyboard let it through. */
export function isQuitPress(event: KeyPress): boolean {
  return matchShortcut(event, true)?.command === 'quit';
}

const NOT_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'range', 'color']);

export function isTextField(element: EventTarget | null): boolean {
  if (!(element instanceof HTMLElement)) return false;
  if (element.isContentEditable) return true;
  if (element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) return true;
  if (element instanceof HTMLInputElement) return !NOT_TEXT_INPUTS.has(element.type.toLowerCase());
  return false;
}

/**
 * Whether a key press belongs to typing: in a text field, or anywhere inside an area marked
 * `data-typing-area` (the composer, whose buttons sit between its fields). There only the
 * bindings that also apply in text fields reach the mail list, so a Delete or an "e" pressed on
 * the composer's Send or format buttons never deletes or archives the conversation behind it.
 */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (isTextField(target)) return true;
  return target instanceof Element && target.closest('[data-typing-area]') !== null;
}

const KEY_NAMES: Readonly<Record<string, string>> = {
  ArrowDown: '↓',
  ArrowUp: '↑',
  ArrowLeft: '←',
  Enter: 'Enter',
  Escape: 'Esc',
  ContextMenu: 'Menu',
};

export function bindingLabel(binding: Binding, mac: boolean): string {
  const parts: string[] = [];
  if (binding.mod) parts.push(mac ? '⌘' : 'Ctrl');
  if (binding.alt) parts.push(mac ? '⌥' : 'Alt');
  if (binding.shift) parts.push(mac ? '⇧' : 'Shift');
  const key = KEY_NAMES[binding.key] ?? (binding.key.length === 1 ? binding.key.toUpperCase() : binding.key);
  parts.push(key);
  return parts.join(mac ? '' : '+');
}

function bindingsOf(command: ShortcutCommand): Binding[] {
  return BINDINGS.filter((binding) => binding.command === command);
}

function isSingleKey(binding: Binding): boolean {
  return !binding.mod && !binding.alt && (!binding.shift || Boolean(binding.anyShift)) && binding.key.length === 1;
}

export function shortcutLabel(command: ShortcutCommand, mac: boolean): string | null {
  const all = bindingsOf(command);
  const chosen = all.find(isSingleKey) ?? all[0];
  return chosen ? bindingLabel(chosen, mac) : null;
}

const NOT_PAIRED = new Set(['ArrowDown', 'ArrowUp', 'Backspace', 'Enter']);

/** The single-key binding and the first other useful binding: the menus show both. */
export function shortcutPair(command: ShortcutCommand, mac: boolean): string[] {
  const all = bindingsOf(command);
  const single = all.find(isSingleKey);
  const other = all.find((binding) => binding !== single && !NOT_PAIRED.has(binding.key));
  return [single, other].filter((binding): binding is Binding => Boolean(binding)).map((b) => bindingLabel(b, mac));
}

export function shortcutLabels(command: ShortcutCommand, mac: boolean): string[] {
  return bindingsOf(command).map((binding) => bindingLabel(binding, mac));
}

// Key presses that the interface acts on although the suppression prevented their default.
const suppressed = new WeakSet<Event>();

export function wasSuppressed(event: Event): boolean {
  return suppressed.has(event);
}

const BROWSER_MOD_KEYS = new Set(['r', 'p', 'u', 's', 'o', 'j', 'h', 'f', 'g', '=', '+', '-', '_', '0']);
const ALT_NAVIGATION = new Set(['ArrowLeft', 'ArrowRight', 'Home']);

/** Whether the key press is one of the web view's own shortcuts (find, reload, zoom, …). */
export function isBrowserShortcut(event: KeyPress, inField: boolean): boolean {
  const mod = event.ctrlKey || event.metaKey;
  const { key, altKey: alt } = event;
  if ((key === 'F3' || key === 'F5' || key === 'F7') && !mod && !alt) return true;
  if (key.startsWith('Browser')) return true;
  if (alt && !mod && ALT_NAVIGATION.has(key)) return !(inField && key.startsWith('Arrow'));
  if (mod && !alt && BROWSER_MOD_KEYS.has(key.toLowerCase())) return true;
  return false;
}

function hasSelectionTouching(target: EventTarget | null): boolean {
  const selection = typeof getSelection === 'function' ? getSelection() : null;
  if (!selection || selection.isCollapsed || selection.toString() === '') return false;
  if (!(target instanceof Node)) return false;
  for (let index = 0; index < selection.rangeCount; index++) {
    if (selection.getRangeAt(index).intersectsNode(target)) return true;
  }
  return false;
}

/** Installs the suppression on the window; answers the function that removes it. */
export function installKeySuppression(win: Window = window): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (event.defaultPrevented) return;
    if (!isBrowserShortcut(event, isTextField(event.target))) return;
    event.preventDefault();
    suppressed.add(event);
  };
  const onContextMenu = (event: MouseEvent) => {
    if (isTextField(event.target) || hasSelectionTouching(event.target)) return;
    event.preventDefault();
  };
  const onMouseUp = (event: MouseEvent) => {
    if (event.button === 3 || event.button === 4) event.preventDefault();
  };
  const onWheel = (event: WheelEvent) => {
    if (event.ctrlKey) event.preventDefault();
  };
  win.addEventListener('keydown', onKey, true);
  win.addEventListener('contextmenu', onContextMenu, true);
  win.addEventListener('mouseup', onMouseUp, true);
  win.addEventListener('wheel', onWheel, { capture: true, passive: false });
  return () => {
    win.removeEventListener('keydown', onKey, true);
    win.removeEventListener('contextmenu', onContextMenu, true);
    win.removeEventListener('mouseup', onMouseUp, true);
    win.removeEventListener('wheel', onWheel, { capture: true });
  };
}

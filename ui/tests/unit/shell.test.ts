import { afterEach, describe, expect, it, vi } from 'vitest';
import { MAX_QUERY_LENGTH, fuzzyMatch, fuzzyRank } from '../../src/shell/fuzzy';
import {
  BINDINGS,
  installKeySuppression,
  isTextField,
  matchShortcut,
  shortcutLabel,
  shortcutLabels,
  shortcutPair,
  wasSuppressed,
} from '../../src/shell/keyboard';
import { deviceWording, layoutFor } from '../../src/shell/layout';
import { platformFromBrowser } from '../../src/root/InterfaceRoot';

type Keys = { key: string; ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean };
const press = ({ key, ctrl = false, meta = false, shift = false, alt = false }: Keys) => ({
  key,
  ctrlKey: ctrl,
  metaKey: meta,
  shiftKey: shift,
  altKey: alt,
});

describe('matchShortcut', () => {
  it('finds every binding of the table by its own keys, outside text fields', () => {
    expect(BINDINGS).toHaveLength(63);
    for (const binding of BINDINGS) {
      const event = press({ key: binding.key, ctrl: binding.mod, shift: binding.shift, alt: binding.alt });
      const found = matchShortcut(event, false);
      // Earlier rows with the same keys win (for example "#" or the digit commands never collide).
      const first = BINDINGS.find(
        (other) =>
          other.key.toLowerCase() === binding.key.toLowerCase() &&
          Boolean(other.mod) === Boolean(binding.mod) &&
          (other.anyShift || Boolean(other.shift) === Boolean(binding.shift)) &&
          (other.anyShift || Boolean(other.alt) === Boolean(binding.alt)),
      );
      expect(found, `${binding.command} ${binding.key}`).toEqual({ command: first!.command });
    }
  });

  it.each([
    ['j moves down', { key: 'j' }, false, 'next'],
    ['Shift+J matches nothing', { key: 'J', shift: true }, false, null],
    ['Ctrl+Shift+J is junk', { key: 'J', ctrl: true, shift: true }, false, 'junk'],
    ['Meta counts as Ctrl', { key: 'z', meta: true }, false, 'undo'],
    ['j types in a field', { key: 'j' }, true, null],
    ['Ctrl+K opens the palette in a field', { key: 'k', ctrl: true }, true, 'palette'],
    ['Escape works in a field', { key: 'Escape' }, true, 'escape'],
    ['# with Shift deletes', { key: '#', shift: true }, false, 'trash'],
    ['# with Alt deletes', { key: '#', alt: true }, false, 'trash'],
    ['/ with Shift opens the palette', { key: '/', shift: true }, false, 'palette'],
    ['/ with Alt matches nothing', { key: '/', alt: true }, false, null],
    ['Shift+F10 opens the context menu', { key: 'F10', shift: true }, false, 'contextMenu'],
    ['F10 opens the app menu in a field', { key: 'F10' }, true, 'appMenu'],
    ['Shift+F6 goes back a pane', { key: 'F6', shift: true }, true, 'previousPane'],
    ['Ctrl+Shift+P saves a PDF', { key: 'P', ctrl: true, shift: true }, false, 'savePdf'],
    ['Alt+ArrowDown moves down', { key: 'ArrowDown', alt: true }, false, 'next'],
    ['Ctrl+Alt+Delete matches nothing', { key: 'Delete', ctrl: true, alt: true }, false, null],
  ])('%s', (_what, keys, inField, command) => {
    const found = matchShortcut(press(keys as Keys), inField as boolean);
    expect(found?.command ?? null).toBe(command);
  });

  it.each([
    [{ key: '3', ctrl: true }, true, { command: 'goAccount', index: 3 }],
    [{ key: '0', meta: true }, false, { command: 'goAccount', index: 0 }],
    [{ key: '3', ctrl: true, shift: true }, false, null],
    [{ key: '5', alt: true }, true, { command: 'goMailbox', index: 5 }],
    [{ key: '6', alt: true }, false, null],
    [{ key: '1', alt: true, ctrl: true }, false, null],
  ])('digit keys %o', (keys, inField, expected) => {
    expect(matchShortcut(press(keys as Keys), inField)).toEqual(expected);
  });
});

describe('isTextField', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });
  it.each([
    ['<input>', true],
    ['<input type="email">', true],
    ['<input type="checkbox">', false],
    ['<input type="RANGE">', false],
    ['<textarea></textarea>', true],
    ['<select></select>', true],
    ['<button>x</button>', false],
    ['<div>x</div>', false],
  ])('%s', (html, expected) => {
    document.body.innerHTML = html;
    expect(isTextField(document.body.firstElementChild)).toBe(expected);
  });
});

describe('shortcut labels', () => {
  it.each([
    ['junk', false, 'Ctrl+Shift+J'],
    ['junk', true, '⌘⇧J'],
    ['settings', false, 'Ctrl+,'],
    ['cycleAppearance', false, 'Alt+T'],
    ['shortcuts', false, 'Ctrl+/'],
    ['quit', false, 'Ctrl+Q'],
    ['trash', false, '#'],
    ['archive', false, 'E'],
    ['contextMenu', false, 'Shift+F10'],
  ])('%s (mac %s) reads %s', (command, mac, label) => {
    expect(shortcutLabel(command as never, mac as boolean)).toBe(label);
  });

  it('pairs the single key with the first other useful binding', () => {
    expect(shortcutPair('trash', false)).toEqual(['#', 'Delete']);
    expect(shortcutPair('reply', false)).toEqual(['R', 'Ctrl+R']);
    expect(shortcutPair('next', false)).toEqual(['J']);
    expect(shortcutLabels('next', false)).toEqual(['J', '↓', 'Alt+↓']);
    expect(shortcutLabels('escape', false)).toEqual(['Esc']);
  });
});

describe('browser-key suppression', () => {
  const fire = (keys: Keys, target: EventTarget = document.body) => {
    const event = new KeyboardEvent('keydown', {
      key: keys.key,
      ctrlKey: keys.ctrl,
      metaKey: keys.meta,
      shiftKey: keys.shift,
      altKey: keys.alt,
      bubbles: true,
      cancelable: true,
    });
    target.dispatchEvent(event);
    return event;
  };

  it.each([
    [{ key: 'f', ctrl: true }, true],
    [{ key: 'R', ctrl: true }, true],
    [{ key: '+', ctrl: true }, true],
    [{ key: 'F5' }, true],
    [{ key: 'F5', ctrl: true }, false],
    [{ key: 'BrowserBack' }, true],
    [{ key: 'ArrowLeft', alt: true }, true],
    [{ key: 'Home', alt: true }, true],
    [{ key: 'f', ctrl: true, alt: true }, false],
    [{ key: 'k', ctrl: true }, false],
    [{ key: 'j' }, false],
  ])('%o suppressed: %s', (keys, expected) => {
    const remove = installKeySuppression(window);
    try {
      const event = fire(keys as Keys);
      expect(event.defaultPrevented).toBe(expected);
      expect(wasSuppressed(event)).toBe(expected);
    } finally {
      remove();
    }
  });

  it('keeps Alt+arrows in text fields and removes itself', () => {
    const remove = installKeySuppression(window);
    const input = document.createElement('input');
    document.body.append(input);
    expect(fire({ key: 'ArrowLeft', alt: true }, input).defaultPrevented).toBe(false);
    expect(fire({ key: 'Home', alt: true }, input).defaultPrevented).toBe(true);
    remove();
    expect(fire({ key: 'f', ctrl: true }).defaultPrevented).toBe(false);
    input.remove();
  });

  it('prevents the context menu outside fields and zooming with the wheel', () => {
    const remove = installKeySuppression(window);
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    const input = document.createElement('textarea');
    document.body.append(input);
    const inField = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    input.dispatchEvent(inField);
    expect(inField.defaultPrevented).toBe(false);
    const wheel = new WheelEvent('wheel', { ctrlKey: true, bubbles: true, cancelable: true });
    // The test DOM's wheel events drop the modifier keys of their init.
    Object.defineProperty(wheel, 'ctrlKey', { value: true });
    document.body.dispatchEvent(wheel);
    expect(wheel.defaultPrevented).toBe(true);
    const back = new MouseEvent('mouseup', { button: 3, bubbles: true, cancelable: true });
    document.body.dispatchEvent(back);
    expect(back.defaultPrevented).toBe(true);
    remove();
    input.remove();
  });
});

describe('layoutFor', () => {
  it.each([
    [1200, 'harbor', false, 'four'],
    [1200, 'classic', false, 'three'],
    [1160, 'contour', false, 'four'],
    [1159, 'contour', false, 'three'],
    [932, 'harbor', false, 'three'],
    [1018, 'classic', false, 'three'],
    [780, 'classic', false, 'one'],
    [781, 'classic', false, 'two'],
    [744, 'harbor', false, 'two'],
    [600, 'harbor', false, 'one'],
    [599, 'harbor', false, 'phone'],
    [599, 'classic', true, 'phone'],
    [839, 'classic', true, 'tabletOne'],
    [1400, 'classic', true, 'tablet'],
  ])('%i px, %s, android %s → %s', (width, look, android, layout) => {
    expect(layoutFor(width, look as never, android)).toBe(layout);
  });

  it('words the device by platform and layout', () => {
    expect(deviceWording('linux', 'four').device).toBe('On this computer');
    expect(deviceWording('windows', 'four').matches).toBe('These are the matches in mail on this PC.');
    expect(deviceWording('android', 'phone').device).toBe('On this phone');
    expect(deviceWording('android', 'tablet').service).toContain('This tablet connects');
  });
});

describe('fuzzy matching', () => {
  it('rewards word starts and adjacent letters', () => {
    expect(fuzzyMatch('gti', 'Go to Inbox')!.score).toBeCloseTo(13.89, 5);
    expect(fuzzyMatch('gti', 'Get New Mail')!.score).toBeCloseTo(7.88, 5);
    expect(fuzzyMatch('gti', 'Go to Inbox')!.positions).toEqual([0, 3, 6]);
    expect(fuzzyMatch('xyz', 'Go to Inbox')).toBeNull();
    expect(fuzzyMatch('  ', 'anything')).toEqual({ score: 0, positions: [] });
  });

  it('ignores accents both ways', () => {
    expect(fuzzyMatch('é', 'Resume')).not.toBeNull();
    expect(fuzzyMatch('e', 'Résumé')).not.toBeNull();
  });

  it('ranks best first, ties in list order, and keeps everything for an empty query', () => {
    const items = ['Get New Mail', 'Go to Inbox', 'Settings…', 'Go to Trash'];
    expect(fuzzyRank('gti', items, (x) => x)).toEqual(['Go to Inbox', 'Get New Mail']);
    expect(fuzzyRank(' ', items, (x) => x)).toEqual(items);
    expect(fuzzyRank('go', ['Go b', 'Go a'], (x) => x)).toEqual(['Go b', 'Go a']);
  });

  it('ranks a pasted megabyte by its start and normalises it once, not once per label', () => {
    const folders = Array.from({ length: 300 }, (_, i) => `Folder ${i}`);
    const labels = [...folders, 'Résumé 2025', 'x'.repeat(MAX_QUERY_LENGTH)];
    // Each row: the pasted text and what it finds.
    const cases: Array<[string, string[]]> = [
      ['resume 2025 ' + 'and the rest of a long letter '.repeat(40_000), []],
      ['x'.repeat(MAX_QUERY_LENGTH) + 'x'.repeat(1 << 20), ['x'.repeat(MAX_QUERY_LENGTH)]],
      ['x'.repeat(MAX_QUERY_LENGTH - 1) + '😀'.repeat(1 << 19), ['x'.repeat(MAX_QUERY_LENGTH)]],
      ['  résumé  ', ['Résumé 2025']],
    ];
    const normalise = vi.spyOn(String.prototype, 'normalize');
    try {
      for (const [query, found] of cases) {
        normalise.mockClear();
        expect(fuzzyRank(query, labels, (x) => x)).toEqual(found);
        const normalised = normalise.mock.contexts.reduce<number>((sum, text) => sum + String(text).length, 0);
        expect(normalised).toBeLessThanOrEqual(labels.join('').length + MAX_QUERY_LENGTH);
      }
    } finally {
      normalise.mockRestore();
    }
  });
});

describe('fuzzy matching over thousands of long folder names', () => {
  it('reads each name once while the query changes, and only its first part', () => {
    const names = Array.from({ length: 3000 }, (_, i) => `Projekt ${i} ${'Ablage '.repeat(200)}`);
    const normalise = vi.spyOn(String.prototype, 'normalize');
    try {
      for (const query of ['p', 'pr', 'pro', 'proj 29']) fuzzyRank(query, names, (x) => x);
      const read = normalise.mock.contexts.map((text) => String(text).length);
      expect(read.filter((length) => length > MAX_QUERY_LENGTH)).toEqual([]);
      expect(read.length).toBeLessThanOrEqual(names.length + 4);
    } finally {
      normalise.mockRestore();
    }
    expect(fuzzyRank('proj 2999', names, (x) => x)[0]).toBe(names[2999]);
  });
});

describe('the platform before the backend answers', () => {
  it.each([
    [{ platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, 'linux'],
    [{ platform: '', userAgent: 'Mozilla/5.0 (X11; Ubuntu; Linux aarch64)' }, 'linux'],
    [{ platform: 'Linux armv8l', userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8)' }, 'android'],
    [{ platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' }, 'windows'],
    [{ platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5)' }, 'macos'],
    [{}, 'other'],
    [undefined, 'other'],
  ])('%o is %s', (browser, expected) => {
    expect(platformFromBrowser(browser)).toBe(expected);
  });
});

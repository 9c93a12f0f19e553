import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, useState } from 'react';
import { setLanguage, translate, useLanguage } from '../../src/i18n/language';
import { Dialog, Icon, Menu, type MenuEntry, Segmented, SettingsRow, Switch, placeMenu } from '../../src/primitives';
import { AttachmentStrip } from '../../src/mail/Attachments';
import { AppContext, type AppContextValue } from '../../src/root/context';
import { click, pointerDown, press, render } from './render';

afterEach(() => {
  document.body.innerHTML = '';
});

function entries(run: (id: string) => void): MenuEntry[] {
  return [
    { kind: 'item', id: 'reply', label: 'Reply', icon: 'reply', hint: 'R', run: () => run('reply') },
    { kind: 'item', id: 'off', label: 'Unavailable', disabled: true, run: () => run('off') },
    { kind: 'separator', id: 'sep' },
    { kind: 'item', id: 'archive', label: 'Archive', run: () => run('archive') },
    { kind: 'item', id: 'delete', label: 'Delete', danger: true, run: () => run('delete') },
  ];
}

describe('Menu', () => {
  it.each([
    ['inside the window', 100, 100, false, { left: 100, top: 100 }],
    ['too far right', 950, 100, false, { left: 792, top: 100 }],
    ['too low', 100, 700, false, { left: 100, top: 492 }],
    ['opening above', 100, 150, true, { left: 100, top: 8 }],
    ['above with room', 100, 500, true, { left: 100, top: 300 }],
  ])('is placed %s', (_what, x, y, above, place) => {
    expect(placeMenu(x, y, 200, 200, 1000, 700, above)).toEqual(place);
  });

  it('moves over enabled items with the keyboard, wrapping, and runs the active one after closing', () => {
    const order: string[] = [];
    const outer = vi.fn();
    document.addEventListener('keydown', outer);
    const view = render(
      <Menu entries={entries((id) => order.push(`run ${id}`))} x={10} y={10} label="Actions" onClose={() => order.push('close')} />,
    );
    const menu = view.container.querySelector('[role="menu"]')!;
    expect(document.activeElement).toBe(menu);
    expect(menu.getAttribute('aria-activedescendant')).toBe('menu-reply');
    press(menu, 'ArrowDown');
    expect(menu.getAttribute('aria-activedescendant')).toBe('menu-archive');
    press(menu, 'End');
    press(menu, 'ArrowDown');
    expect(menu.getAttribute('aria-activedescendant')).toBe('menu-reply');
    press(menu, 'ArrowUp');
    expect(menu.querySelector('.is-active')?.textContent).toBe('Delete');
    expect(menu.querySelector('.is-active')?.classList.contains('is-danger')).toBe(true);
    press(menu, 'Enter');
    expect(order).toEqual(['close', 'run delete']);
    expect(outer).not.toHaveBeenCalled();
    document.removeEventListener('keydown', outer);
    view.unmount();
  });

  it('ignores clicks on disabled items and closes on a press outside', () => {
    const ran = vi.fn();
    const closed = vi.fn();
    const view = render(<Menu entries={entries(ran)} x={0} y={0} label="Actions" onClose={closed} />);
    click(view.container.querySelector('#menu-off')!);
    expect(ran).not.toHaveBeenCalled();
    expect(closed).not.toHaveBeenCalled();
    expect(view.container.querySelectorAll('[role="separator"]')).toHaveLength(1);
    pointerDown(document.body);
    expect(closed).toHaveBeenCalledTimes(1);
    view.unmount();
  });

  it('gives the focus back when it closes', () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button id="opener" onClick={() => setOpen(true)}>
            open
          </button>
          {open ? <Menu entries={entries(() => {})} x={0} y={0} label="Actions" onClose={() => setOpen(false)} /> : null}
        </>
      );
    }
    const view = render(<Host />);
    const opener = view.container.querySelector<HTMLButtonElement>('#opener')!;
    opener.focus();
    click(opener);
    press(view.container.querySelector('[role="menu"]')!, 'Escape');
    expect(view.container.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
    view.unmount();
  });
});

describe('Dialog', () => {
  it.each([
    ['the marked element', <><input id="a" /><button id="b" data-autofocus>x</button></>, 'b'],
    ['the first input field', <><button id="c">x</button><textarea id="t" /></>, 't'],
    ['the primary button', <><button id="c">x</button><button id="p" className="primary-button">ok</button></>, 'p'],
  ])('focuses %s', (_what, content, id) => {
    const view = render(<Dialog label="Edit" onClose={() => {}}>{content}</Dialog>);
    expect(document.activeElement?.id).toBe(id);
    view.unmount();
  });

  it('focuses itself when nothing inside wants the focus, and is modal', () => {
    const view = render(<Dialog label="About" onClose={() => {}}><p>text</p></Dialog>);
    const dialog = view.container.querySelector('[role="dialog"]')!;
    expect(document.activeElement).toBe(dialog);
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.getAttribute('aria-label')).toBe('About');
    view.unmount();
  });

  it('closes on Escape and on a press on the scrim, but not inside, and keeps keys to itself', () => {
    const closed = vi.fn();
    const outer = vi.fn();
    document.addEventListener('keydown', outer);
    const view = render(<Dialog label="Edit" onClose={closed}><input /></Dialog>);
    const dialog = view.container.querySelector('[role="dialog"]')!;
    pointerDown(dialog);
    expect(closed).not.toHaveBeenCalled();
    press(dialog.querySelector('input')!, 'k');
    press(dialog.querySelector('input')!, 'Escape', { isComposing: true });
    // WebKit delivers the key that ends a composition after it, marked only by its key code.
    press(dialog.querySelector('input')!, 'Escape', { keyCode: 229 });
    expect(closed).not.toHaveBeenCalled();
    press(dialog.querySelector('input')!, 'Escape');
    expect(closed).toHaveBeenCalledTimes(1);
    pointerDown(view.container.querySelector('.scrim')!);
    expect(closed).toHaveBeenCalledTimes(2);
    expect(outer).not.toHaveBeenCalled();
    document.removeEventListener('keydown', outer);
    view.unmount();
  });
});

describe('controls', () => {
  it('reports the opposite value when a switch is pressed', () => {
    const changed = vi.fn();
    const view = render(<Switch label="Notify" on={true} onChange={changed} />);
    const button = view.container.querySelector('[role="switch"]')!;
    expect(button.getAttribute('aria-checked')).toBe('true');
    expect(button.className).toBe('switch is-on');
    click(button);
    expect(changed).toHaveBeenCalledWith(false);
    view.unmount();
  });

  it('marks the chosen segment and reports a new choice', () => {
    const changed = vi.fn();
    const view = render(
      <Segmented label="Density" value="b" options={[{ id: 'a', label: 'A' }, { id: 'b', label: 'B' }]} onChange={changed} />,
    );
    const [a, b] = view.container.querySelectorAll('[role="radio"]');
    expect(b.className).toContain('is-on');
    expect(b.getAttribute('aria-checked')).toBe('true');
    expect(a.getAttribute('aria-checked')).toBe('false');
    click(a);
    expect(changed).toHaveBeenCalledWith('a');
    view.unmount();
  });

  it('lays out a settings row and labels icons only when asked', () => {
    const view = render(<SettingsRow icon="sun" title="Mode" detail="Follows" control={<Icon name="moon" label="Dark" />} />);
    const row = view.container.querySelector('.settings-row')!;
    expect(row.querySelector('.settings-text .settings-title')?.textContent).toBe('Mode');
    expect(row.querySelector('.settings-text .settings-detail')?.textContent).toBe('Follows');
    expect(row.querySelector('.settings-icon svg')?.getAttribute('aria-hidden')).toBe('true');
    expect(row.querySelector('.settings-icon svg')?.getAttribute('width')).toBe('15');
    expect(row.querySelector('.settings-control svg')?.getAttribute('aria-label')).toBe('Dark');
    expect(render(<Icon name="no-such-icon" />).container.querySelector('path')).toBeNull();
    view.unmount();
  });
});

describe('language in components', () => {
  it('draws again in the new language when it changes', async () => {
    await setLanguage('en', ['en']);
    function Label() {
      useLanguage();
      return <span>{translate('%lld messages', 1234)}</span>;
    }
    const view = render(<Label />);
    expect(view.container.textContent).toBe('1,234 messages');
    await act(() => setLanguage('de', ['de-DE']));
    expect(view.container.textContent).toBe('1.234 Nachrichten');
    await act(() => setLanguage('en', ['en']));
    view.unmount();
  });
});

describe('the question before opening an attachment', () => {
  afterEach(async () => {
    await setLanguage('en', ['en']);
  });

  it.each([
    ["It's a shortcut that opens a web address.", 'C’est un raccourci qui ouvre une adresse web.'],
    [
      'Its name is written to look like something else. Its real name is “invoice‮fdp.exe”.',
      'Son nom est écrit pour ressembler à autre chose. Son vrai nom est « invoice‮fdp.exe ».',
    ],
  ])('gives the backend\'s reason in the interface language: %s', async (reason, french) => {
    await setLanguage('fr', ['fr']);
    const api = { openAttachment: async () => reason, isAttachmentSaved: () => false };
    const view = render(
      <AppContext.Provider value={{ api } as unknown as AppContextValue}>
        <AttachmentStrip attachments={[{ id: 'a1', filename: 'page.html', mimeType: 'text/html', size: 120, isInline: false }]} />
      </AppContext.Provider>,
    );
    const row = view.container.querySelector<HTMLElement>('.attachment')!;
    await act(async () => {
      row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    expect(document.querySelector('.dialog-intro')?.textContent).toBe(`${french} Ne l’ouvrez que si vous faites confiance à l’expéditeur.`);
    view.unmount();
  });
});

describe('keys on an attachment', () => {
  function strip() {
    const calls: string[] = [];
    const api = {
      openAttachment: async () => void calls.push('open'),
      saveAttachment: async () => void calls.push('save'),
      isAttachmentSaved: () => false,
    };
    const file = { id: 'a1', filename: 'report.pdf', mimeType: 'application/pdf', size: 120 };
    const view = render(
      <AppContext.Provider value={{ api } as unknown as AppContextValue}>
        <AttachmentStrip attachments={[{ ...file, isInline: false }]} />
      </AppContext.Provider>,
    );
    return { calls, view, row: view.container.querySelector<HTMLElement>('.attachment')! };
  }

  it.each(['Enter', ' '])('open the file with %j on the attachment itself', (key) => {
    const { calls, view, row } = strip();
    press(row, key);
    expect(calls).toEqual(['open']);
    view.unmount();
  });

  it.each(['Enter', ' '])('leave %j on its Save button to it: it saves, opens nothing', (key) => {
    const { calls, view, row } = strip();
    const save = row.querySelector<HTMLButtonElement>('button')!;
    save.focus();
    // A key whose default is kept is what makes the browser press the button.
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    act(() => void save.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(false);
    click(save);
    expect(calls).toEqual(['save']);
    view.unmount();
  });
});

import { describe, expect, it } from 'vitest';
import { act } from 'react';

describe('the start of the page', () => {
  it('keeps the web view from reloading, zooming or showing its menu once the script has loaded', async () => {
    const root = document.createElement('div');
    root.id = 'root';
    document.body.append(root);
    await act(async () => {
      await import('../../src/main');
    });
    expect(root.querySelector('[role="alert"]')?.textContent).toContain('Open WrenHollow from the app');
    const reload = new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true });
    const find = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true });
    const letter = new KeyboardEvent('keydown', { key: 'j', bubbles: true, cancelable: true });
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    const back = new MouseEvent('mouseup', { button: 3, bubbles: true, cancelable: true });
    for (const event of [reload, find, letter, menu, back]) root.dispatchEvent(event);
    expect([reload, find, letter, menu, back].map((event) => event.defaultPrevented)).toEqual([true, true, false, true, true]);
  });
});

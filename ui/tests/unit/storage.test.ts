import { beforeEach, describe, expect, it, vi } from 'vitest';

async function freshStorageModule(stored?: unknown) {
  vi.resetModules();
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem('wrenhollow.prefs.v1', JSON.stringify(stored));
  return import('../../src/storage');
}

beforeEach(() => localStorage.clear());

describe('reading and writing stored values', () => {
  it.each([
    ['a missing key', null, null],
    ['an empty text', '', null],
    ['broken JSON', '{"a":', null],
    ['a JSON text', '"chat"', 'chat'],
    ['an object', '{"a":[1,2]}', { a: [1, 2] }],
  ])('%s reads as expected', async (_what, text, value) => {
    const { readStored } = await freshStorageModule();
    if (text !== null) localStorage.setItem('wrenhollow.test.v1', text);
    expect(readStored('wrenhollow.test.v1')).toEqual(value);
  });

  it('ignores a write that the storage refuses', async () => {
    const { writeStored, readStored } = await freshStorageModule();
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(() => writeStored('wrenhollow.test.v1', { big: true })).not.toThrow();
    setItem.mockRestore();
    expect(readStored('wrenhollow.test.v1')).toBeNull();
  });
});

describe('layout preferences', () => {
  it('starts from the defaults and fills missing fields of a stored object', async () => {
    const { preferences, DEFAULT_PREFERENCES } = await freshStorageModule({ listHeight: 500 });
    expect(preferences()).toEqual({ ...DEFAULT_PREFERENCES, listHeight: 500 });
  });

  it.each([
    ['categoryOrder', 'inbox'],
    ['categoryOrder', { 0: 'news' }],
    ['categoryOrder', ['news', 7]],
    ['afterTriage', 'sideways'],
    ['sidebarWidth', '300'],
    ['listHeight', null],
    ['contextOpen', 'false'],
    ['sidebarHidden', 1],
    ['language', ['de']],
    ['language', 'klingon'],
    ['paneWidths', 'wide'],
  ])('a stored %s of the wrong kind (%j) reads as its default, beside the fields that fit', async (key, value) => {
    const { preferences, DEFAULT_PREFERENCES } = await freshStorageModule({ afterTriage: 'above', futureSetting: 2, [key]: value });
    const prefs = preferences();
    expect(prefs[key]).toEqual(DEFAULT_PREFERENCES[key as keyof typeof DEFAULT_PREFERENCES]);
    if (key !== 'afterTriage') expect(prefs.afterTriage).toBe('above');
    expect(prefs.futureSetting).toBe(2);
  });

  it('keeps the window drawing when the stored category order is not a list', async () => {
    await freshStorageModule({ categoryOrder: 'inbox' });
    const { orderedCategories } = await import('../../src/mail/hygiene');
    const { preferences } = await import('../../src/storage');
    const categories = [{ id: 'news' }, { id: 'bills' }];
    expect(orderedCategories(categories, preferences().categoryOrder)).toEqual(categories);
  });

  it('writes back fields that no view reads', async () => {
    const { updatePreferences } = await freshStorageModule({ futureSetting: { x: 1 }, afterTriage: 'above' });
    updatePreferences((now) => ({ contextOpen: !now.contextOpen }));
    const stored = JSON.parse(localStorage.getItem('wrenhollow.prefs.v1')!);
    expect(stored).toMatchObject({ futureSetting: { x: 1 }, afterTriage: 'above', contextOpen: false });
  });

  it('tells subscribers of every change', async () => {
    const { updatePreferences, preferences, usePreferences } = await freshStorageModule();
    const { renderHook } = await import('./render');
    const hook = renderHook(() => usePreferences().sidebarHidden);
    expect(hook.current()).toBe(false);
    hook.act(() => updatePreferences({ sidebarHidden: true }));
    expect(hook.current()).toBe(true);
    expect(preferences().sidebarHidden).toBe(true);
    hook.unmount();
  });

  it.each([
    ['harbor defaults', {}, 'harbor', { sidebar: 196, list: 316 }],
    ['classic defaults', {}, 'classic', { sidebar: 236, list: 363 }],
    ['contour defaults', {}, 'contour', { sidebar: 231, list: 356 }],
    ['a classic list of 900 is clamped', { paneWidths: { classic: { list: 900 } } }, 'classic', { sidebar: 236, list: 560 }],
    ['harbor reads its own fields', { sidebarWidth: 100, listWidth: 400 }, 'harbor', { sidebar: 180, list: 400 }],
    ['harbor ignores paneWidths', { paneWidths: { harbor: { list: 300 } } }, 'harbor', { sidebar: 196, list: 316 }],
    ['a width that is not a number', { paneWidths: { contour: { sidebar: 'wide' } } }, 'contour', { sidebar: 231, list: 356 }],
  ])('widths: %s', async (_what, stored, look, widths) => {
    const { widthsForLook, preferences } = await freshStorageModule(stored);
    expect(widthsForLook(preferences(), look as 'classic')).toEqual(widths);
  });

  it('stores a pane width where its look keeps it', async () => {
    const { setPaneWidth, preferences, widthsForLook } = await freshStorageModule();
    setPaneWidth('harbor', 'list', 410);
    setPaneWidth('contour', 'sidebar', 250);
    expect(preferences()).toMatchObject({ listWidth: 410, paneWidths: { contour: { sidebar: 250, list: 356 } } });
    expect(widthsForLook(preferences(), 'contour')).toEqual({ sidebar: 250, list: 356 });
  });
});

import { createElement } from 'react';
import { SenderNames } from '../../src/mail/ThreadList';
import { personText } from '../../src/mail/Reader';
import { render } from './render';
import { describe, expect, it } from 'vitest';
import { type ActionContext, availableActions, swipePrefs, swipeSides } from '../../src/mail/actions';
import { hasChips, initials, listWindow, resolveSwipe, rowMetrics, scrollToShow, senderText } from '../../src/mail/list';
import type { ThreadRowView } from '../../src/mail/views';

function context(patch: Partial<ActionContext> = {}): ActionContext {
  return {
    targets: ['t1'],
    rows: [],
    mailbox: { kind: 'inbox' },
    searching: false,
    openId: null,
    folderRole: null,
    hasDraft: false,
    categoryCount: 0,
    notificationSender: null,
    hasSubscription: false,
    summariser: null,
    ...patch,
  };
}
const ids = (c: ActionContext) => availableActions(c).map((action) => action.id);

describe('conversation actions', () => {
  it('offers the usual actions for one inbox conversation', () => {
    expect(ids(context())).toEqual([
      'reply', 'replyAll', 'forward', 'archive', 'snooze', 'moveTo', 'junk', 'delete', 'toggleRead', 'toggleFlag',
      'mute', 'blockSender', 'createRule', 'print', 'savePdf',
    ]);
  });

  it.each([
    ['no targets', context({ targets: [] }), []],
    ['two targets lose the single-conversation actions', context({ targets: ['a', 'b'] }), ['archive', 'snooze', 'moveTo', 'junk', 'delete', 'toggleRead', 'toggleFlag', 'mute', 'blockSender']],
    ['sent hides archive, junk and the senders', context({ targets: ['a', 'b'], mailbox: { kind: 'sent' } }), ['snooze', 'moveTo', 'delete', 'toggleRead', 'toggleFlag']],
    ['a folder with the sent role hides mute while a search is off', context({ targets: ['a', 'b'], mailbox: { kind: 'folder', id: 'f' }, folderRole: 'sent' }), ['archive', 'snooze', 'moveTo', 'moveToInbox', 'junk', 'delete', 'toggleRead', 'toggleFlag']],
  ])('%s', (_what, c, expected) => {
    expect(ids(c)).toEqual(expected);
  });

  it('names read, flag and junk by the rows', () => {
    const row = (unread: number, flagged: boolean) => ({ unreadCount: unread, isFlagged: flagged }) as ThreadRowView;
    const find = (c: ActionContext, id: string) => availableActions(c).find((a) => a.id === id)!.title(c);
    expect(find(context({ rows: [row(1, true), row(0, true)] }), 'toggleRead')).toBe('Mark as Read');
    expect(find(context({ rows: [row(0, true), row(0, true)] }), 'toggleFlag')).toBe('Unflag');
    expect(find(context({ rows: [row(0, false), row(0, true)] }), 'toggleFlag')).toBe('Flag');
    expect(find(context({ mailbox: { kind: 'junk' } }), 'moveToInbox')).toBe('Not Junk');
  });
});

describe('swipes', () => {
  it('falls back to the defaults for missing or unknown choices', () => {
    expect(swipePrefs(null, false)).toEqual({ left: 'archive', leftSecond: 'delete', right: 'readUnread' });
    expect(swipePrefs({ left: 'flag', right: 'bogus' }, true)).toEqual({ left: 'flag', leftSecond: 'snooze', right: 'none' });
  });

  it('offers only what the mailbox allows, without repeats', () => {
    const prefs = swipePrefs(null, false);
    expect(swipeSides(prefs, context())).toEqual({ left: ['archive', 'delete'], right: ['readUnread'] });
    expect(swipeSides(prefs, context({ mailbox: { kind: 'sent' } }))).toEqual({ left: ['delete'], right: ['readUnread'] });
    expect(swipeSides({ left: 'delete', leftSecond: 'delete', right: 'none' }, context()).left).toEqual(['delete']);
  });

  it.each([
    [-500, 800, 2, { kind: 'full' }],
    [-100, 800, 2, { kind: 'open', offset: -144 }],
    [-60, 800, 2, { kind: 'close' }],
    [40, 800, 1, { kind: 'open', offset: 72 }],
    [700, 800, 0, { kind: 'close' }],
  ])('offset %i on a %i px row with %i actions', (offset, width, count, expected) => {
    expect(resolveSwipe(offset, width, count)).toEqual(expected);
  });
});

describe('the virtual list', () => {
  it('draws the rows in view and six more on each side', () => {
    const heights = Array.from({ length: 2000 }, () => 76);
    const window = listWindow(heights, 2, 78 * 100, 600);
    expect(window.total).toBe(2000 * 78 - 2);
    expect(window.first).toBe(94);
    expect(window.last).toBe(100 + 7 + 6);
    expect(window.last - window.first + 1).toBeLessThanOrEqual(Math.ceil(600 / 78) + 1 + 12);
  });

  it('clamps the scroll position and handles an empty list', () => {
    expect(listWindow([76, 76], 2, 5000, 600)).toMatchObject({ first: 0, last: 1 });
    expect(listWindow([], 2, 0, 600)).toEqual({ offsets: [], total: 0, first: 0, last: -1 });
  });

  it('scrolls just enough to show a row', () => {
    expect(scrollToShow(100, 76, 200, 600)).toBe(100);
    expect(scrollToShow(900, 76, 200, 600)).toBe(376);
    expect(scrollToShow(300, 76, 200, 600)).toBeNull();
  });

  it.each([
    [false, 'comfortable', 13, 1, { base: 76, withChips: 102, gap: 2 }],
    [true, 'comfortable', 13, 1, { base: 92, withChips: 120, gap: 8 }],
    [false, 'compact', 13, 1, { base: 72, withChips: 98, gap: 2 }],
    [false, 'spacious', 15, 1, { base: 89, withChips: 119, gap: 2 }],
  ] as const)('row metrics phone %s %s %i×%i', (phone, density, size, scale, expected) => {
    expect(rowMetrics(phone, density, size, scale)).toEqual(expected);
  });

  it('gives chips to rows with an unexpired code, but not an expired one', () => {
    const row = { hasAttachments: false, snoozedUntilMs: null, isPhishing: false, hygiene: null } as unknown as ThreadRowView;
    expect(hasChips({ ...row, signInCode: { code: '1', display: '1', expiresAtMs: 2000 } }, 1000)).toBe(true);
    expect(hasChips({ ...row, signInCode: { code: '1', display: '1', expiresAtMs: 500 } }, 1000)).toBe(false);
  });
});

describe('people in rows', () => {
  it.each([
    [{ name: 'Ana Lopez', address: 'a@x' }, 'AL'],
    [{ name: '  ', address: 'bob.smith@x' }, 'B'],
    [{ name: 'Émile  de la Tour', address: 'e@x' }, 'ÉT'],
    [{ name: '!!!', address: '' }, '?'],
  ])('initials of %o are %s', (person, expected) => {
    expect(initials(person)).toBe(expected);
  });

  it('leaves the user out of the sender text', () => {
    const own = new Set(['me@x.org']);
    const people = [
      { name: 'Me', address: 'ME@x.org' },
      { name: 'Ana', address: 'a@x' },
      { name: '', address: 'b@x' },
      { name: 'Cy', address: 'c@x' },
      { name: 'Di', address: 'd@x' },
    ];
    expect(senderText(people, own)).toEqual({ kind: 'names', text: 'Ana, b@x, Cy', names: ['Ana', 'b@x', 'Cy'] });
    expect(senderText([people[0]], own)).toEqual({ kind: 'me' });
    expect(senderText([], own)).toEqual({ kind: 'none' });
  });

  it('keeps a direction override in a message header name away from the address after it', () => {
    expect(personText({ name: 'Bank \u202e', address: 'x@evil.example' })).toBe('\u2068Bank \u202e\u2069 <\u2068x@evil.example\u2069>');
    expect(personText({ name: ' ', address: 'x@evil.example' })).toBe('\u2068x@evil.example\u2069');
  });

  it('isolates each sender name so that direction overrides stay inside it', () => {
    const view = render(createElement(SenderNames, { names: ['\u202eevil', 'Ana'] }));
    const isolated = [...view.container.querySelectorAll('bdi')].map((element) => element.textContent);
    expect(isolated).toEqual(['\u202eevil', 'Ana']);
    expect(view.container.textContent).toBe('\u202eevil, Ana');
    view.unmount();
  });
});

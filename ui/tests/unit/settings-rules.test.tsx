import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { InterfaceRoot } from '../../src/root/InterfaceRoot';
import { AppContext, type AppContextValue } from '../../src/root/context';
import { createMailboxStore } from '../../src/mail/store';
import { RulesPage } from '../../src/settings/Rules';
import { canSaveRule, fallbackName, newRule, previewLine, ruleName, ruleSummary, type RuleView } from '../../src/settings/rules';
import { setLanguage } from '../../src/i18n/language';
import { categoryName, categoryShortName } from '../../src/mail/hygiene';
import { type Handler, fakeBackend, settle } from './backend';
import { press, render } from './render';
import { setRuleWriterAvailable } from '../../src/settings/registry';

const mounted: Array<{ unmount(): void }> = [];
afterEach(() => {
  for (const view of mounted.splice(0)) view.unmount();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const rule = (id: string, name: string, extra: Partial<RuleView> = {}): RuleView => ({
  id,
  name,
  isEnabled: true,
  accountId: null,
  conditions: [{ field: 'from', match: 'contains', value: `${id}@example.org` }],
  matchAll: true,
  actions: [{ kind: 'archive' }],
  ...extra,
});

describe('rule words', () => {
  it('summarises conditions joined by and/or and names the category', () => {
    const categories = [{ id: 'c1', name: 'Receipts', shortName: 'Receipts', definition: '', isBuiltIn: false, symbol: 'tag' }];
    const both = rule('a', '', {
      conditions: [
        { field: 'from', match: 'endsWith', value: 'uber.com' },
        { field: 'subject', match: 'contains', value: 'receipt' },
      ],
      actions: [{ kind: 'category', categoryId: 'c1' }, { kind: 'markRead' }],
    });
    expect(ruleSummary(both, categories)).toBe('When From ends with “uber.com” and Subject contains “receipt”: add to Receipts and mark as read');
    expect(ruleSummary({ ...both, matchAll: false, actions: [{ kind: 'category', categoryId: 'gone' }] }, categories)).toBe(
      'When From ends with “uber.com” or Subject contains “receipt”: add to category',
    );
    expect(fallbackName(both)).toBe('From ends with uber.com');
    expect(fallbackName({ ...both, conditions: [] })).toBe('Rule');
  });

  it('keeps a direction override in a sender’s name or address inside it', () => {
    const categories = [{ id: 'c1', name: '\u202eLabel', shortName: '', definition: '', isBuiltIn: false, symbol: 'tag' }];
    const made = rule('a', '\u202eShop as notifications', {
      conditions: [{ field: 'from', match: 'equals', value: 'news\u202e@shop.example' }],
      actions: [{ kind: 'category', categoryId: 'c1' }],
    });
    expect(ruleSummary(made, categories)).toBe('When From is “\u2068news\u202e@shop.example\u2069”: add to \u2068\u202eLabel\u2069');
    expect(ruleName(made)).toBe('\u2068\u202eShop\u2069 as notifications');
    expect(ruleName({ ...made, name: 'File into \u2067Label' })).toBe('File into \u2068\u2067Label\u2069\u2069');
    // The name a rule left unnamed is stored under stays as typed.
    expect(fallbackName(made)).toBe('From is news\u202e@shop.example');
  });

  it('names the rules the program made for a category in the interface language, and leaves the user’s own names alone', async () => {
    const filing = { actions: [{ kind: 'category' as const, categoryId: 'c1' }] };
    const sender = { ...filing, conditions: [{ field: 'from' as const, match: 'equals' as const, value: 'news@shop.example' }] };
    await setLanguage('de', ['de']);
    try {
      const named: Array<[RuleView, string]> = [
        [rule('a', 'File into Receipts', filing), 'In Receipts einordnen'],
        [rule('b', 'Shop News as notifications', sender), 'Shop News als Mitteilungen'],
        // Same words, but not a rule the program makes: kept as the user wrote them.
        [rule('c', 'Shop News as notifications', filing), 'Shop News as notifications'],
        [rule('d', 'File into Receipts'), 'File into Receipts'],
        [rule('e', 'File into '), 'File into '],
        [rule('f', 'Receipts', filing), 'Receipts'],
      ];
      for (const [made, shown] of named) expect(ruleName(made)).toBe(shown);
    } finally {
      await setLanguage('en', ['en']);
    }
  });

  it('names the Notifications category the program made in the interface language while it keeps that name', async () => {
    const made = { id: 'notifications', name: 'Notifications', shortName: 'Notifications', definition: '', isBuiltIn: false, symbol: 'bell.badge' };
    const renamed = { ...made, name: 'Pings', shortName: 'Pings' };
    const own = { ...made, id: 'c7' };
    const into = (categoryId: string) => rule('a', '', { actions: [{ kind: 'category', categoryId }] });
    await setLanguage('de', ['de']);
    try {
      expect(categoryName(made)).toBe('Mitteilungen');
      expect(categoryShortName(made)).toBe('Mitteilungen');
      expect(ruleSummary(into('notifications'), [made])).toContain('Mitteilungen');
      expect(categoryName(renamed)).toBe('Pings');
      expect(categoryName(own)).toBe('Notifications');
    } finally {
      await setLanguage('en', ['en']);
    }
  });

  it.each([
    [0, 0, 'Nothing in Inbox matches. Mail that does is filed as it arrives.'],
    [1, 1, '1 message in Inbox matches.'],
    [3, 3, '3 messages in Inbox match.'],
    [45, 20, '45 messages in Inbox match, the newest 20 shown.'],
  ])('reads a preview of %i with %i shown', (total, shown, text) => {
    expect(previewLine(total, shown)).toBe(text);
  });

  it('starts a new rule with a local id, and saves only with a real condition and an action', () => {
    const first = newRule(1_700_000_000_000);
    const second = newRule(1_700_000_000_000);
    expect(first.id).toMatch(/^rule-[0-9a-z]+$/);
    expect(second.id).not.toBe(first.id);
    expect(canSaveRule(first)).toBe(false);
    expect(canSaveRule({ ...first, conditions: [{ field: 'from', match: 'contains', value: '   ' }] })).toBe(false);
    expect(canSaveRule({ ...first, conditions: [{ field: 'from', match: 'contains', value: 'x' }] })).toBe(true);
    expect(canSaveRule({ ...first, conditions: [{ field: 'from', match: 'contains', value: 'x' }], actions: [] })).toBe(false);
  });
});

async function openRules(handlers: Record<string, Handler>) {
  const backend = fakeBackend({
    'app.info': () => ({ platform: 'linux' }),
    'sidebar.get': () => ({ accounts: [], folders: [], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null }),
    'categories.list': () => [],
    ...handlers,
  });
  mounted.push(render(<InterfaceRoot transport={backend.transport} firstRunAllowed={false} />));
  await settle();
  backend.emit({ kind: 'openSettings' });
  click([...document.querySelectorAll('.nav-item')].find((item) => item.textContent === 'Rules')!);
  await settle();
  return (name: string) => backend.named(name).map((call) => call.args);
}

function click(element: Element) {
  act(() => (element as HTMLElement).click());
}
const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>('button')].find((item) => item.textContent?.trim() === text)!;
const labelled = <T extends HTMLElement>(label: string) => document.querySelector<T>(`[aria-label="${label}"]`)!;
function type(input: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('the Rules page', () => {
  it('moves the second rule up, saving the whole list once, and deletes without asking', async () => {
    const calls = await openRules({ 'rules.list': () => [rule('a', 'First'), rule('b', 'Second')], 'rules.save': () => null });
    expect(labelled<HTMLButtonElement>('Move First up').disabled).toBe(true);
    click(labelled('Move Second up'));
    await settle();
    expect(calls('rules.save')).toHaveLength(1);
    expect((calls('rules.save')[0] as { rules: RuleView[] }).rules.map((item) => item.id)).toEqual(['b', 'a']);
    click(labelled('Delete First'));
    await settle();
    expect((calls('rules.save')[1] as { rules: RuleView[] }).rules.map((item) => item.id)).toEqual(['b']);
  });

  it('deletes one rule for a double click on its delete button', async () => {
    const calls = await openRules({ 'rules.list': () => [rule('a', 'First'), rule('b', 'Second')], 'rules.save': () => null });
    const at = labelled('Delete First');
    act(() => at.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 })));
    // The second click of the pair reaches the button now in the same place.
    act(() => labelled('Delete Second').dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 2 })));
    await settle();
    expect(calls('rules.save').map((args) => (args as { rules: RuleView[] }).rules.map((item) => item.id))).toEqual([['b']]);
  });

  it('stores quick changes of the list in the order they were made', async () => {
    const answers: Array<() => void> = [];
    const calls = await openRules({
      'rules.list': () => [rule('a', 'First'), rule('b', 'Second')],
      'rules.save': () => new Promise<null>((resolve) => answers.push(() => resolve(null))),
    });
    click(labelled('First enabled'));
    click(labelled('Second enabled'));
    await settle();
    expect(calls('rules.save')).toHaveLength(1);
    await act(async () => answers[0]());
    await settle();
    const saved = calls('rules.save').map((args) => (args as { rules: RuleView[] }).rules.map((item) => item.isEnabled));
    expect(saved).toEqual([
      [false, true],
      [false, false],
    ]);
  });

  it('stores a rule from the editor after a change of the list made just before it', async () => {
    const answers: Array<() => void> = [];
    const calls = await openRules({
      'rules.list': () => [rule('a', 'First')],
      'rules.save': () => new Promise<null>((resolve) => answers.push(() => resolve(null))),
      'rules.preview': () => ({ total: 0, messages: [] }),
    });
    click(labelled('First enabled'));
    click(button('Edit'));
    type(document.querySelector<HTMLInputElement>('.rule-form input:not([disabled])')!, 'Renamed');
    click(button('Save'));
    await settle();
    expect(calls('rules.save')).toHaveLength(1);
    await act(async () => answers[0]());
    await settle();
    await act(async () => answers[1]?.());
    await settle();
    expect(calls('rules.save').map((args) => (args as { rules: RuleView[] }).rules.map((item) => [item.name, item.isEnabled]))).toEqual([
      [['First', false]],
      [['Renamed', false]],
    ]);
  });

  // Rules as stored, each reading answering with the rules stored when it was asked; once held,
  // the readings wait to be answered one by one.
  function heldReadings(first: RuleView[]) {
    const readings = { stored: first, hold: false, held: [] as Array<() => void> };
    const handlers: Record<string, Handler> = {
      'rules.list': () => {
        const then = readings.stored;
        return readings.hold ? new Promise((resolve) => readings.held.push(() => resolve(then))) : then;
      },
      'rules.save': (args) => void (readings.stored = (args as { rules: RuleView[] }).rules),
      'rules.preview': () => ({ total: 0, messages: [] }),
      'rules.applyToInbox': () => 0,
    };
    return { readings, handlers };
  }

  it('keeps a change of the list made while a reading of it was on its way', async () => {
    const { readings, handlers } = heldReadings([rule('a', 'First'), rule('b', 'Second')]);
    const { held } = readings;
    const calls = await openRules(handlers);
    readings.hold = true;
    click(button('Edit'));
    click(document.querySelector('.rule-editor .link-button')!);
    click(labelled('First enabled'));
    await settle();
    await act(async () => held.shift()!());
    await settle();
    expect(labelled<HTMLElement>('First enabled').getAttribute('aria-checked')).toBe('false');
    click(labelled('Second enabled'));
    await settle();
    expect(calls('rules.save').map((args) => (args as { rules: RuleView[] }).rules.map((item) => item.isEnabled)).at(-1)).toEqual([false, false]);
  });

  it('keeps a rule saved in the editor when a reading asked before the save answers after it', async () => {
    const { readings, handlers } = heldReadings([rule('a', 'First')]);
    const { held } = readings;
    const calls = await openRules(handlers);
    readings.hold = true;
    // Leaving the editor reads the list; a new rule is saved before that reading answers.
    click(button('Edit'));
    click(document.querySelector('.rule-editor .link-button')!);
    click(button('New Rule'));
    type(labelled('value'), 'shop.example');
    click(button('Turn On Rule'));
    await settle();
    expect(readings.stored.map((item) => item.id)).toHaveLength(2);
    await act(async () => held.shift()!());
    await settle();
    expect(labelled<HTMLElement>('From contains shop.example enabled')).not.toBeNull();
    // A change made now is laid over the rules as saved, the new one among them.
    click(labelled('First enabled'));
    await act(async () => held.shift()!());
    await settle();
    const last = (calls('rules.save').at(-1) as { rules: RuleView[] }).rules;
    expect(last.map((item) => [item.name, item.isEnabled])).toEqual([
      ['First', false],
      ['From contains shop.example', true],
    ]);
    expect(labelled<HTMLElement>('From contains shop.example enabled')).not.toBeNull();
  });

  it('shows a failed reading of the list only while no newer answer is on show', async () => {
    const answers: Array<(fail: boolean) => void> = [];
    let hold = false;
    await openRules({
      'rules.list': () =>
        hold
          ? new Promise((resolve, reject) =>
              answers.push((fail) =>
                fail
                  ? reject({ message: 'The mail database couldn’t be read: busy', help: null })
                  : resolve([rule('a', 'First')]),
              ),
            )
          : [rule('a', 'First')],
      'rules.preview': () => ({ total: 0, messages: [] }),
    });
    hold = true;
    click(button('Edit'));
    click(document.querySelector('.rule-editor .link-button')!);
    click(button('Edit'));
    click(document.querySelector('.rule-editor .link-button')!);
    await act(async () => answers[1](false));
    await act(async () => answers[0](true));
    await settle();
    expect(document.querySelector('.settings-empty.is-danger')).toBeNull();
  });

  it('reloads the list and tells the failure when saving it fails', async () => {
    const calls = await openRules({
      'rules.list': () => [rule('a', 'First')],
      'rules.save': () => {
        throw { message: 'The rules could not be saved.', help: null };
      },
    });
    const loads = calls('rules.list').length;
    click(labelled('First enabled'));
    expect(labelled('First enabled').getAttribute('aria-checked')).toBe('false');
    await settle();
    expect(document.querySelector('.notice-text')?.textContent).toBe('The rules could not be saved.');
    expect(calls('rules.list')).toHaveLength(loads + 1);
    expect(labelled('First enabled').getAttribute('aria-checked')).toBe('true');
  });

  // Rules as stored, with saves answered one by one: true makes that save fail.
  function heldSaves() {
    const held = {
      stored: [rule('a', 'First'), rule('b', 'Second')],
      answers: [] as Array<(fail: boolean) => void>,
    };
    const handlers: Record<string, Handler> = {
      'rules.list': () => held.stored,
      'rules.save': (args) =>
        new Promise<null>((resolve, reject) =>
          held.answers.push((fail) => {
            if (fail) return reject({ message: 'The rules could not be saved.', help: null });
            held.stored = (args as { rules: RuleView[] }).rules;
            resolve(null);
          }),
        ),
    };
    const answer = async (index: number, fail: boolean) => {
      await act(async () => held.answers[index](fail));
      await settle();
    };
    return { held, handlers, answer };
  }
  const switches = (...labels: string[]) =>
    labels.map((label) => labelled(label).getAttribute('aria-checked'));

  it('keeps a failed change of the list out of the saves queued behind it', async () => {
    const { handlers, answer } = heldSaves();
    const calls = await openRules({
      ...handlers,
      'rules.preview': () => ({ total: 0, messages: [] }),
      'rules.applyToInbox': () => 0,
    });
    // Two switches, then the editor's save: each waits for the one before.
    click(labelled('First enabled'));
    click(labelled('Second enabled'));
    click(button('Edit'));
    type(document.querySelector<HTMLInputElement>('.rule-form input:not([disabled])')!, 'Renamed');
    click(button('Save'));
    await settle();
    await answer(0, true);
    const notice = document.querySelector('.notice-text')?.textContent;
    expect(notice).toBe('The rules could not be saved.');
    await answer(1, false);
    await answer(2, false);
    const saves = calls('rules.save').map((args) => (args as { rules: RuleView[] }).rules);
    expect(saves.map((rules) => rules.map((item) => [item.name, item.isEnabled]))).toEqual([
      [['First', false], ['Second', true]],
      [['First', true], ['Second', false]],
      [['Renamed', true], ['Second', false]],
    ]);
    expect(switches('Renamed enabled', 'Second enabled')).toEqual(['true', 'false']);
  });

  it('shows a change still waiting to be saved when the one before it fails', async () => {
    const { held, handlers, answer } = heldSaves();
    await openRules(handlers);
    click(labelled('First enabled'));
    click(labelled('Second enabled'));
    await settle();
    await answer(0, true);
    expect(switches('First enabled', 'Second enabled')).toEqual(['true', 'false']);
    await answer(1, false);
    expect(switches('First enabled', 'Second enabled')).toEqual(['true', 'false']);
    expect(held.stored.map((item) => item.isEnabled)).toEqual([true, false]);
  });

  // The second message's date lies beyond any date that can be written.
  const preview = () => ({
    total: 3,
    messages: [
      { id: 'm1', from: 'a@uber.com', subject: 'Receipt', dateMs: 0 },
      { id: 'm2', from: 'b@uber.com', subject: 'Receipt', dateMs: 9e15 },
    ],
  });

  it.each([
    ['applies it to the Inbox with the switch on', true, 'Rule turned on · 3 messages in Inbox', 1],
    ['leaves the Inbox alone with the switch off', false, 'Rule turned on', 0],
  ])('a new rule %s', async (_, alsoInbox, notice, applied) => {
    const calls = await openRules({ 'rules.list': () => [], 'rules.save': () => null, 'rules.preview': preview, 'rules.applyToInbox': () => 3 });
    click(button('New Rule'));
    const save = () => button('Turn On Rule');
    expect(save().disabled).toBe(true);
    type(labelled('value'), '   ');
    expect(save().disabled).toBe(true);
    type(labelled('value'), 'uber.com');
    await act(async () => new Promise((resolve) => setTimeout(resolve, 300)));
    await settle();
    expect(document.querySelector('.rule-preview')?.textContent).toContain('3 messages in Inbox match, the newest 2 shown.');
    expect((calls('rules.preview').at(-1) as { limit: number }).limit).toBe(20);
    if (!alsoInbox) click(labelled('Also apply to the 3 messages already in Inbox'));
    click(save());
    await settle();
    const saved = (calls('rules.save')[0] as { rules: RuleView[] }).rules;
    expect(saved.map((item) => item.name)).toEqual(['From contains uber.com']);
    expect(calls('rules.applyToInbox')).toHaveLength(applied);
    expect(document.querySelector('.notice-text')?.textContent).toBe(notice);
    expect(document.querySelector('.rule-editor')).toBeNull();
  });

  it('leaves out a condition added and left blank, which would keep a rule where all must match from ever matching', async () => {
    const calls = await openRules({ 'rules.list': () => [], 'rules.save': () => null, 'rules.preview': preview, 'rules.applyToInbox': () => 3 });
    click(button('New Rule'));
    click(button('Add condition'));
    const [, second] = document.querySelectorAll<HTMLInputElement>('[aria-label="value"]');
    type(second, 'receipt');
    await act(async () => new Promise((resolve) => setTimeout(resolve, 300)));
    await settle();
    expect((calls('rules.preview').at(-1) as { rule: RuleView }).rule.conditions).toEqual([{ field: 'subject', match: 'contains', value: 'receipt' }]);
    click(button('Turn On Rule'));
    await settle();
    const [saved] = (calls('rules.save')[0] as { rules: RuleView[] }).rules;
    expect([saved.name, saved.conditions]).toEqual(['Subject contains receipt', [{ field: 'subject', match: 'contains', value: 'receipt' }]]);
    expect((calls('rules.applyToInbox')[0] as RuleView).conditions).toHaveLength(1);
  });

  it.each([
    ['move', 'Choose folder'],
    ['category', 'Choose category'],
  ])('waits for the target of a %s action before saving, and still previews the matches', async (kind, placeholder) => {
    await openRules({
      'rules.list': () => [],
      'rules.save': () => null,
      'rules.preview': (args) => {
        // Like the backend, a target that is not a text cannot be read.
        const actions = (args as { rule: RuleView }).rule.actions as Array<Record<string, unknown>>;
        if (actions.some((action) => ('folderId' in action && typeof action.folderId !== 'string') || ('categoryId' in action && typeof action.categoryId !== 'string')))
          throw { message: 'invalid type: null, expected a string', help: null };
        return preview();
      },
    });
    click(button('New Rule'));
    type(labelled('value'), 'uber.com');
    const action = labelled<HTMLSelectElement>('Action');
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(action, kind);
      action.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(async () => new Promise((resolve) => setTimeout(resolve, 300)));
    await settle();
    expect(document.querySelector('.rule-editor')?.textContent).toContain(placeholder);
    expect(button('Turn On Rule').disabled).toBe(true);
    expect(document.querySelector('.rule-preview')?.textContent).toContain('3 messages in Inbox match');
  });

  it('keeps a rule from moving mail to a folder of an account it no longer covers', async () => {
    const account = (id: string) => ({ id, name: id, address: `${id}@example.org`, provider: 'custom', color: null, state: { kind: 'idle' } });
    const folder = (id: string, accountId: string) => ({ id, accountId, name: `Receipts ${accountId}`, role: 'other', unread: 0, olderOnServer: false });
    await openRules({
      'sidebar.get': () => ({ accounts: [account('a'), account('b')], folders: [folder('fa', 'a'), folder('fb', 'b')], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null }),
      'rules.list': () => [rule('r', 'Receipts', { accountId: 'a', actions: [{ kind: 'move', folderId: 'fa' }] })],
      'rules.save': () => null,
      'rules.preview': preview,
    });
    click(button('Edit'));
    expect(button('Save').disabled).toBe(false);
    const accountChoice = labelled<HTMLSelectElement>('Account');
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(accountChoice, 'b');
      accountChoice.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(labelled<HTMLSelectElement>('Folder').selectedOptions[0]?.textContent).toBe('Choose folder');
    expect(button('Save').disabled).toBe(true);
  });

  const twoAccounts = () => {
    const account = (id: string) => ({ id, name: id, address: `${id}@example.org`, provider: 'custom', color: null, state: { kind: 'idle' } });
    const folder = (id: string, accountId: string) => ({ id, accountId, name: `Receipts ${accountId}`, role: 'other', unread: 0, olderOnServer: false });
    return { accounts: [account('a'), account('b')], folders: [folder('fa', 'a'), folder('fb', 'b')], inboxUnread: 0, flagged: 0, snoozed: 0, drafts: 0, waitingOn: null };
  };
  function choose(label: string, value: string) {
    const choice = labelled<HTMLSelectElement>(label);
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(choice, value);
      choice.dispatchEvent(new Event('change', { bubbles: true }));
    });
  }

  it.each<[string, RuleView[], string, string]>([
    ['a stored rule for all accounts takes the account of its folder', [rule('r', 'Receipts', { actions: [{ kind: 'move', folderId: 'fb' }] })], 'Edit', 'b'],
    ['a new rule that moves takes the account whose folders it offers', [], 'New Rule', 'a'],
  ])('a rule that moves mail to a folder covers only that folder\'s account: %s', async (_, stored, opens, account) => {
    const calls = await openRules({ 'sidebar.get': twoAccounts, 'rules.list': () => stored, 'rules.save': () => null, 'rules.preview': preview, 'rules.applyToInbox': () => 0 });
    click(button(opens));
    if (opens === 'New Rule') {
      type(labelled('value'), 'uber.com');
      choose('Action', 'move');
    }
    await settle();
    const accountChoice = labelled<HTMLSelectElement>('Account');
    expect(accountChoice.value).toBe(account);
    expect([...accountChoice.options].map((option) => option.textContent)).toEqual(['a@example.org', 'b@example.org']);
    expect(labelled<HTMLSelectElement>('Folder').value).toBe(`f${account}`);
    click(button(opens === 'Edit' ? 'Save' : 'Turn On Rule'));
    await settle();
    const saved = (calls('rules.save')[0] as { rules: RuleView[] }).rules;
    expect(saved.map((item) => [item.accountId, item.actions])).toEqual([[account, [{ kind: 'move', folderId: `f${account}` }]]]);
  });

  it('shows a rule that moves mail to a folder no longer there as such', async () => {
    await openRules({
      'sidebar.get': twoAccounts,
      'rules.list': () => [rule('r', 'Gone', { accountId: 'a', actions: [{ kind: 'move', folderId: 'a/Old' }] }), rule('s', 'Kept', { accountId: 'a', actions: [{ kind: 'move', folderId: 'fa' }] })],
      'rules.preview': preview,
    });
    const text = document.querySelector('.settings-sections')?.textContent ?? '';
    expect(text).toContain('When From contains “r@example.org”: move to folder · Its folder no longer exists');
    expect(text.split('no longer exists')).toHaveLength(2);
  });

  it('shows a rule kept for a removed account as such, and lets another account be chosen', async () => {
    const calls = await openRules({ 'sidebar.get': twoAccounts, 'rules.list': () => [rule('r', 'Receipts', { accountId: 'gone' })], 'rules.save': () => null, 'rules.preview': preview });
    expect(document.querySelector('.settings-sections')?.textContent).toContain('When From contains “r@example.org”: archive · Removed account');
    click(button('Edit'));
    const accountChoice = labelled<HTMLSelectElement>('Account');
    expect(accountChoice.selectedOptions[0]?.textContent).toBe('Removed account');
    choose('Account', '');
    click(button('Save'));
    await settle();
    expect((calls('rules.save')[0] as { rules: RuleView[] }).rules.map((item) => item.accountId)).toEqual([null]);
  });

  it('saves a rule kept off without running it on the Inbox', async () => {
    const calls = await openRules({ 'rules.list': () => [rule('a', 'Quiet', { isEnabled: false })], 'rules.save': () => null, 'rules.preview': preview, 'rules.applyToInbox': () => 3 });
    click(button('Edit'));
    click(button('Save'));
    await settle();
    expect(calls('rules.applyToInbox')).toHaveLength(0);
    expect(document.querySelector('.notice-text')?.textContent).toBe('Rule turned on');
    expect((calls('rules.save')[0] as { rules: RuleView[] }).rules).toEqual([rule('a', 'Quiet', { isEnabled: false })]);
  });

  // WebKit delivers the Enter that ends a composition after it, marked only by its key code.
  it.each([[{ isComposing: true }], [{ keyCode: 229 }]])('asks for a rule from the words only on an Enter that is not ending an input method\'s composition (%o)', async (ime) => {
    const calls = await openRules({ 'rules.list': () => [], 'rules.suggest': () => ({ rule: null, problems: [] }) });
    setRuleWriterAvailable(() => true);
    try {
      click(button('New Rule'));
      const words = document.querySelector<HTMLInputElement>('.rule-describe input')!;
      type(words, 'からのメールをアーカイブ');
      press(words, 'Enter', ime);
      await settle();
      expect(calls('rules.suggest')).toEqual([]);
      press(words, 'Enter');
      await settle();
      expect(calls('rules.suggest')).toEqual([{ text: 'からのメールをアーカイブ' }]);
    } finally {
      setRuleWriterAvailable(() => false);
    }
  });

  it('keeps a changed rule open on Escape or a press beside Settings, and closes Settings on Escape when nothing changed', async () => {
    await openRules({ 'rules.list': () => [rule('a', 'First')] });
    click(button('Edit'));
    const name = document.activeElement as HTMLInputElement;
    expect(name.value).toBe('First');
    type(name, 'Renamed');
    press(name, 'Escape');
    act(() => document.querySelector('.scrim')!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true })));
    await settle();
    expect(name.isConnected && name.value).toBe('Renamed');
    type(name, 'First');
    press(name, 'Escape');
    await settle();
    expect(document.querySelector('.rule-editor')).toBeNull();
  });

  it('keeps the form and shows why when saving fails', async () => {
    await openRules({
      'rules.list': () => [rule('a', 'First')],
      'rules.save': () => {
        throw { message: 'The rules could not be saved.', help: null };
      },
    });
    click(button('Edit'));
    click(button('Save'));
    await settle();
    expect(document.querySelector('.rule-editor .form-error')?.textContent).toBe('The rules could not be saved.');
    expect(button('Save').disabled).toBe(false);
  });
});

describe('the categories of the Rules page', () => {
  it('bring the user back to Settings › Rules when their dialogs close', async () => {
    const own = { id: 'c1', name: 'Bills', shortName: 'Bills', definition: '', isBuiltIn: false, symbol: 'tag' };
    const calls = await openRules({
      'rules.list': () => [],
      'categories.list': () => [own],
      'categories.editor': () => ({ category: null, field: 'from', value: '', otherRules: 0, canSortByDescription: false }),
      'categories.save': () => ({}),
      'categories.delete': () => null,
      'subscriptions.list': () => [],
      'senders.notifications': () => [],
    });
    const onRulesPage = () => document.querySelector('.settings-sections')?.textContent?.includes('New Category…') === true;
    const steps: Array<[string, string]> = [
      ['New Category…', 'Cancel'],
      ['New Category…', 'Create'],
      ['Delete Bills', 'Delete'],
    ];
    for (const [opens, closes] of steps) {
      click(button(opens) ?? labelled(opens));
      await settle();
      expect(onRulesPage()).toBe(false);
      if (closes === 'Create') type(document.querySelector<HTMLInputElement>('[aria-label="Name, e.g. Invoices to pay"]')!, 'Trips');
      click(button(closes));
      await settle();
      expect(onRulesPage()).toBe(true);
    }
    expect(calls('categories.save')).toHaveLength(1);
    expect(calls('categories.delete')).toEqual([{ id: 'c1' }]);
  });
});

describe('a rule drafted from a sender', () => {
  const drafted = rule('drafted', 'Mail from Shop');

  async function openWith(lists: Array<RuleView[] | 'fail'>) {
    const backend = fakeBackend({
      'rules.list': () => {
        const next = lists.length > 1 ? lists.shift()! : lists[0];
        if (next === 'fail') throw { message: 'The mail database couldn’t be read: busy', help: null };
        return next;
      },
      'rules.save': () => null,
      'rules.preview': () => ({ total: 0, messages: [] }),
      'rules.applyToInbox': () => 0,
      'categories.list': () => [],
    });
    const api = createMailboxStore({ transport: backend.transport, scheme: () => 'light', afterTriage: () => 'below' });
    const context = { api, platform: 'linux', scheme: 'light', macKeys: false } as unknown as AppContextValue;
    mounted.push(
      render(
        <AppContext.Provider value={context}>
          <RulesPage rule={drafted} />
        </AppContext.Provider>,
      ),
    );
    await settle();
    return (name: string) => backend.named(name).map((call) => call.args);
  }

  it('is not dropped by Escape before it is saved', async () => {
    await openWith([[]]);
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    act(() => document.querySelector('.rule-editor input')!.dispatchEvent(escape));
    expect(escape.defaultPrevented).toBe(true);
  });

  it.each<[string, Array<RuleView[] | 'fail'>, string[][]]>([
    ['keeps the stored rules when the list comes only when saving', ['fail', 'fail', [rule('a', 'First'), rule('b', 'Second')]], [['a', 'b', 'drafted']]],
    ['saves nothing while the stored rules cannot be read', ['fail'], []],
  ])('%s', async (_, lists, saves) => {
    const calls = await openWith([...lists]);
    expect(document.querySelector('.rule-editor')).not.toBeNull();
    click(button('Turn On Rule'));
    await settle();
    expect(calls('rules.save').map((args) => (args as { rules: RuleView[] }).rules.map((item) => item.id))).toEqual(saves);
    if (saves.length === 0) {
      expect(document.querySelector('.rule-editor .form-error')?.textContent).toBe('The mail database couldn’t be read: busy');
      expect(button('Turn On Rule').disabled).toBe(false);
    }
  });
});

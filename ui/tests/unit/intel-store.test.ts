// The intelligence store: insights of the open conversation, Today with its brief, the
// backend events it follows, and the wording shared by the intelligence views.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createIntelligenceStore } from '../../src/intel/store';
import { briefNoticeText, ruleProblemText, summarizeButton, writerBadge, writingLabel, writtenByText } from '../../src/intel/wording';
import { assistantsWeekText, lastConnectedText, receiptRowText, thisWeekDetail } from '../../src/intel/Assistants';
import { parseMinute } from '../../src/intel/MorningBrief';
import { detailLineText, itemDetail } from '../../src/intel/Today';
import { itemTimeText, tripDates, waitingText } from '../../src/intel/time';
import type { DetailLine } from '../../src/intel/views';
import { setLanguage } from '../../src/i18n/language';
import { callCommand } from '../../src/transport';
import { type Handler, fakeBackend } from './backend';

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function storeWith(handlers: Record<string, Handler>, view: { openId?: string | null; today?: { open: boolean; focusItemId: string | null } } = {}) {
  const backend = fakeBackend(handlers);
  const notices: Array<{ message: string; extra?: unknown }> = [];
  const store = createIntelligenceStore({
    call: (name, args) => callCommand(backend.transport, name, args ?? null),
    notify: (message, extra) => notices.push({ message, extra }),
    openThreadId: () => view.openId ?? null,
    today: () => view.today ?? { open: false, focusItemId: null },
  });
  return { store, backend, notices };
}

const INSIGHTS = { threadId: 't1', oneLine: 'Lunch moves to Friday.', bullets: [], suggestedReplies: [], writer: 'modelServer', isCurrent: true };
const TODAY = { sections: [], trips: [], summary: { state: 'notWritten' }, builtAtMs: 0 };

afterEach(async () => {
  vi.useRealTimers();
  await setLanguage('en', ['en']);
});

describe('the intelligence status', () => {
  it('keeps a saved change when a reading asked before the save answers after it', async () => {
    const old = { settings: { engine: 'off' }, uses: [] };
    const saved = { settings: { engine: 'modelServer' }, uses: [] };
    const readings: Array<(status: unknown) => void> = [];
    const { store } = storeWith({ 'intelligence.status': () => new Promise((resolve) => readings.push(resolve)) });
    await new Promise((resolve) => setTimeout(resolve, 0));
    await flush();
    readings.shift()!(old);
    await flush();
    const reading = store.loadStatus();
    await flush();
    // The save answers with the status it left; the reading asked before it answers later.
    store.setStatus(saved as never);
    readings.shift()!(old);
    await reading;
    expect(store.state.status).toEqual(saved);
    // A later reading is taken again.
    const later = store.loadStatus();
    await flush();
    readings.shift()!({ settings: { engine: 'cloud' }, uses: [] });
    await later;
    expect(store.state.status?.settings).toEqual({ engine: 'cloud' });
  });
});

describe('insights', () => {
  it('asks for stored insights and then a quiet summary, every time a conversation opens', async () => {
    const { store, backend } = storeWith({ 'ai.insights': () => null, 'ai.summarize': () => INSIGHTS });
    await store.loadInsights('t1');
    await store.loadInsights('t1');
    expect(backend.calls.filter((call) => call.name.startsWith('ai.')).map((call) => [call.name, call.args])).toEqual([
      ['ai.insights', { id: 't1' }],
      ['ai.summarize', { threadId: 't1', force: false }],
      ['ai.insights', { id: 't1' }],
      ['ai.summarize', { threadId: 't1', force: false }],
    ]);
    expect(store.state.insights.t1?.oneLine).toBe('Lunch moves to Friday.');
  });

  it('keeps null insights when both reads fail, without a notice', async () => {
    const { store, notices } = storeWith({});
    await store.loadInsights('t1');
    expect(store.state.insights.t1).toBeNull();
    expect(notices).toEqual([]);
  });

  it('keeps the summary the user asked for when the quiet one or the stored insights answer later', async () => {
    const asked = { ...INSIGHTS, oneLine: 'Asked for.' };
    const quiet: Array<(value: unknown) => void> = [];
    const stored: Array<(value: unknown) => void> = [];
    const { store } = storeWith({
      'ai.insights': () => new Promise((resolve) => stored.push(resolve)),
      'ai.summarize': (args) => ((args as { force: boolean }).force ? asked : new Promise((resolve) => quiet.push(resolve))),
    });
    // The quiet summary of an opening is still on its way when the user asks for one.
    const opening = store.loadInsights('t1');
    await flush();
    stored.shift()!(null);
    await flush();
    await store.summarize('t1');
    quiet.shift()!({ ...INSIGHTS, oneLine: 'Quiet.' });
    await opening;
    expect(store.state.insights.t1?.oneLine).toBe('Asked for.');
    // Stored insights read before the asked-for summary answered do not replace it either.
    const again = store.loadInsights('t1');
    await flush();
    const running = store.summarize('t1');
    stored.shift()!({ ...INSIGHTS, oneLine: 'Old.' });
    await running;
    await flush();
    quiet.shift()?.({ ...INSIGHTS, oneLine: 'Quiet.' });
    await again;
    expect(store.state.insights.t1?.oneLine).toBe('Asked for.');
  });

  it('tells a failed summary the user asked for and always ends the summarizing mark', async () => {
    const { store, notices } = storeWith({ 'ai.summarize': () => Promise.reject({ message: 'The model server stopped answering.', help: null }) });
    const running = store.summarize('t1');
    expect(store.state.summarizing.has('t1')).toBe(true);
    await running;
    expect(store.state.summarizing.has('t1')).toBe(false);
    expect(notices.map((notice) => notice.message)).toEqual(['The model server stopped answering.']);
  });
});

describe('Today and the brief', () => {
  it('writes a missing brief once, even when asked again while it runs', async () => {
    let finish: (value: unknown) => void = () => {};
    const { store, backend } = storeWith({
      'intelligence.status': () => null,
      'today.get': () => TODAY,
      'today.writeBrief': () => new Promise((resolve) => (finish = resolve)),
    });
    await store.loadToday(null);
    expect(store.state.writingBrief).toBe(true);
    void store.refreshBrief();
    finish({ state: 'ready', lines: [{ text: 'Ben asks about lunch.', threadIds: ['t1'] }], writer: 'anthropic', writtenAtMs: 1 });
    await flush();
    expect(backend.named('today.writeBrief').map((call) => call.args)).toEqual([{ force: false }]);
    expect(store.state.writingBrief).toBe(false);
    expect(store.state.today?.summary).toMatchObject({ state: 'ready', writer: 'anthropic' });
  });

  it('shows a failed brief as failed and a failed Today as a notice that keeps the old data', async () => {
    let fail = false;
    const { store, notices } = storeWith({
      'today.get': () => (fail ? Promise.reject({ message: "The mail database couldn't be read: busy", help: null }) : TODAY),
      'today.writeBrief': () => Promise.reject({ message: 'no', help: null }),
    });
    await store.loadToday('item-1');
    await flush();
    expect(store.state.today?.summary).toEqual({ state: 'failed' });
    fail = true;
    await store.loadToday(null);
    expect(store.state.today?.summary).toEqual({ state: 'failed' });
    expect(notices.map((notice) => notice.message)).toEqual(["The mail database couldn't be read: busy"]);
  });
});

describe('Today that could not be read', () => {
  it('drops the failure sentence while a new reading runs, and shows the newest outcome', async () => {
    const answers: Array<(fail: boolean) => void> = [];
    const { store } = storeWith({
      'intelligence.status': () => null,
      'today.get': () =>
        new Promise((resolve, reject) =>
          answers.push((fail) =>
            fail
              ? reject({ message: "The mail database couldn't be read: busy", help: null })
              : resolve({ ...TODAY, summary: { state: 'unavailable' } }),
          ),
        ),
    });
    const first = store.loadToday(null);
    await flush();
    answers[0](true);
    await first;
    expect(store.state.todayFailure).toBe("The mail database couldn't be read: busy");
    const second = store.loadToday(null);
    await flush();
    expect(store.state.todayFailure).toBeNull();
    answers[1](true);
    await second;
    expect(store.state.todayFailure).toBe("The mail database couldn't be read: busy");
    const third = store.loadToday(null);
    await flush();
    answers[2](false);
    await third;
    expect([store.state.todayFailure, store.state.today?.summary]).toEqual([null, { state: 'unavailable' }]);
  });
});

describe('Today during a burst of mail changes', () => {
  it('runs one load at a time, folds the changes meanwhile into one more, and keeps its result', async () => {
    const view = { today: { open: true, focusItemId: null as string | null } };
    const answers: Array<(value: unknown) => void> = [];
    const { store, backend } = storeWith(
      { 'intelligence.status': () => null, 'today.get': () => new Promise((resolve) => answers.push(resolve)) },
      view,
    );
    const shown = store.loadToday(null);
    await flush();
    for (let i = 0; i < 20; i++) {
      view.today = { open: true, focusItemId: `item-${i}` };
      store.onEvent({ kind: 'mailboxChanged', accountId: 'a' });
    }
    await flush();
    expect(backend.named('today.get')).toHaveLength(1);
    answers[0]({ ...TODAY, summary: { state: 'unavailable' }, builtAtMs: 1 });
    await shown;
    await flush();
    expect(backend.named('today.get').map((call) => call.args)).toEqual([{ focusItemId: null }, { focusItemId: 'item-19' }]);
    answers[1]({ ...TODAY, summary: { state: 'unavailable' }, builtAtMs: 2 });
    await flush();
    expect(store.state.today?.builtAtMs).toBe(2);
    store.onEvent({ kind: 'mailboxChanged', accountId: 'a' });
    await flush();
    expect(backend.named('today.get')).toHaveLength(3);
  });
});

describe('Today when an account is removed', () => {
  it('drops what it showed, ignores an older reading and reads again while open', async () => {
    const row = { id: 't-gone', accountIds: ['gone'] };
    const withRow = (builtAtMs: number) => ({
      ...TODAY,
      summary: { state: 'unavailable' },
      sections: [{ kind: 'needsReply', threads: [row], items: [], itemThreadIds: [], total: 1 }],
      builtAtMs,
    });
    const answers: Array<(value: unknown) => void> = [];
    const view = { today: { open: false, focusItemId: null as string | null } };
    const { store, backend } = storeWith(
      {
        'intelligence.status': () => null,
        'today.get': () => new Promise((resolve) => answers.push(resolve)),
      },
      view,
    );
    const first = store.loadToday(null);
    await flush();
    answers[0](withRow(1));
    await first;
    expect(store.state.today?.builtAtMs).toBe(1);

    // A reading already on its way when the account goes holds the account's rows too.
    const asked = store.loadToday(null);
    await flush();
    store.forgetAccount('gone');
    expect(store.state.today).toBeNull();
    answers[1](withRow(2));
    await asked;
    expect(store.state.today).toBeNull();
    expect(backend.named('today.get')).toHaveLength(2);

    // Today on screen is read again straight away.
    view.today = { open: true, focusItemId: 'item-1' };
    store.forgetAccount('gone');
    await flush();
    expect(backend.named('today.get').at(-1)?.args).toEqual({ focusItemId: 'item-1' });
    answers[2]({ ...TODAY, summary: { state: 'unavailable' }, builtAtMs: 3 });
    await flush();
    expect(store.state.today?.builtAtMs).toBe(3);
  });
});

describe('a brief that could not be written', () => {
  it('is not written again on every mail change while Today is open, and shows as failed', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const { store, backend } = storeWith(
      { 'intelligence.status': () => null, 'today.get': () => TODAY, 'today.writeBrief': () => ({ state: 'failed' }) },
      { today: { open: true, focusItemId: null } },
    );
    await store.loadToday(null);
    await flush();
    for (let i = 0; i < 5; i++) {
      store.onEvent({ kind: 'mailboxChanged', accountId: 'a' });
      await flush();
    }
    expect(backend.named('today.writeBrief')).toHaveLength(1);
    expect(store.state.today?.summary).toEqual({ state: 'failed' });

    // Later, a mail change may try again; the refresh button always does.
    vi.setSystemTime(Date.now() + 11 * 60_000);
    store.onEvent({ kind: 'mailboxChanged', accountId: 'a' });
    await flush();
    expect(backend.named('today.writeBrief')).toHaveLength(2);
    await store.refreshBrief();
    expect(backend.named('today.writeBrief').map((call) => call.args)).toEqual([{ force: false }, { force: false }, { force: true }]);
  });
});

describe('backend events', () => {
  it('reloads insights only for the open conversation, and Today only while it is open', async () => {
    const view = { openId: 't1', today: { open: false, focusItemId: null as string | null } };
    const { store, backend } = storeWith({ 'ai.insights': () => INSIGHTS, 'ai.summarize': () => null, 'today.get': () => ({ ...TODAY, summary: { state: 'unavailable' } }) }, view);
    store.onEvent({ kind: 'insightsChanged', threadIds: ['t2'] });
    store.onEvent({ kind: 'mailboxChanged' });
    await flush();
    expect(backend.calls.filter((call) => call.name !== 'intelligence.status')).toEqual([]);
    store.onEvent({ kind: 'insightsChanged', threadIds: ['t2', 't1'] });
    view.today = { open: true, focusItemId: 'trip-item' };
    store.onEvent({ kind: 'mailboxChanged' });
    await flush();
    expect(backend.named('ai.insights').map((call) => call.args)).toEqual([{ id: 't1' }]);
    expect(backend.named('today.get').map((call) => call.args)).toEqual([{ focusItemId: 'trip-item' }]);
  });

  it('reloads the status on a settings change and announces the brief for 12 seconds with a way to Today', async () => {
    const { store, backend, notices } = storeWith({ 'intelligence.status': () => ({ uses: [{ use: 'ask', writer: 'openAI' }] }) });
    await flush();
    const before = backend.named('intelligence.status').length;
    store.onEvent({ kind: 'intelligenceChanged' });
    await flush();
    expect(backend.named('intelligence.status').length).toBe(before + 1);
    expect(store.writer('ask')).toBe('openAI');
    expect(store.writer('draft')).toBeNull();
    store.onEvent({ kind: 'morningBrief', written: null, counts: { needsReply: 1, parcels: 2 } });
    expect(notices).toEqual([{ message: 'Your Morning brief: 1 needs a reply · 2 parcels arriving', extra: { action: { kind: 'today' }, seconds: 12 } }]);
  });

  it('hands streamed draft steps to the listeners of their request until they leave', () => {
    const { store } = storeWith({});
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = store.onDraft('r1', first);
    store.onDraft('r1', second);
    store.onEvent({ kind: 'aiDraft', requestId: 'r1', body: 'Hello', finished: false });
    store.onEvent({ kind: 'aiDraft', requestId: 'r2', body: 'Other', finished: false });
    stopFirst();
    store.onEvent({ kind: 'aiDraft', requestId: 'r1', body: 'Hello there', finished: true });
    expect(first.mock.calls.map(([event]) => event.body)).toEqual(['Hello']);
    expect(second.mock.calls.map(([event]) => event.body)).toEqual(['Hello', 'Hello there']);
  });
});

describe('shared wording', () => {
  it.each([
    [{ written: 'Two replies owed.' }, 'Your Morning brief: Two replies owed.'],
    [{ written: null, counts: { needsReply: 0, meetings: 0, deadlines: 0, waitingOn: 0, parcels: 0, trips: 0 } }, 'Your Morning brief'],
    [{ counts: { meetings: 1, deadlines: 3, waitingOn: 2, trips: 1 } }, 'Your Morning brief: 1 meeting today · 3 deadlines this week · waiting on 2 · 1 trip coming up'],
    [{}, 'Your Morning brief'],
    [
      { written: 'Ana needs the slides. '.repeat(100_000) },
      `Your Morning brief: ${'Ana needs the slides. '.repeat(13)}Ana needs the…`,
    ],
  ])('morning brief notice %#', (event, text) => {
    expect(briefNoticeText(event)).toBe(text);
  });

  it.each([
    ['anthropic', 'Claude', 'Summarize with Claude', 'Writing with Claude…', 'Written by Claude, through your key'],
    ['openAI', 'OpenAI', 'Summarize with OpenAI', 'Writing with OpenAI…', 'Written by OpenAI, through your key'],
    ['modelServer', 'On this computer', 'Summarize this conversation', 'Writing on this computer…', 'Written on this computer by your model server'],
    [null, null, 'Summarize this conversation', 'Writing on this computer…', 'Written on this computer by your model server'],
  ] as const)('names the writer %s', (writer, badge, button, writing, tooltip) => {
    expect([writerBadge(writer, 'linux'), summarizeButton(writer), writingLabel(writer), writtenByText(writer)]).toEqual([badge, button, writing, tooltip]);
  });

  it.each([
    [{ kind: 'noFolderNamed', name: 'Receipts' }, 'There\'s no folder called “Receipts”.'],
    [{ kind: 'unsupported', what: 'how old the mail is, snoozing' }, "A rule can't do this yet: how old the mail is, snoozing."],
    [{ kind: 'noAction' }, 'Say what to do: archive, move to Trash or a folder, flag, mark as read, or add to a category.'],
  ])('rule problem %#', (problem, text) => {
    expect(ruleProblemText(problem)).toBe(text);
  });
});

describe('assistants and receipt wording', () => {
  it.each([
    [[{ client: 'Claude Desktop', conversations: 0, lookups: 1, drafts: 0 }], 'Claude Desktop searched or listed your mail once.'],
    [[{ client: 'Zed', conversations: 2, lookups: 0, drafts: 1 }], 'Zed read 2 conversations and saved 1 draft.'],
    [
      [
        { client: 'A', conversations: 1, lookups: 3, drafts: 2 },
        { client: 'B', conversations: 0, lookups: 0, drafts: 0 },
      ],
      'A read 1 conversation, searched or listed your mail 3 times, and saved 2 drafts.',
    ],
    [[{ client: 'B', conversations: 0, lookups: 0, drafts: 0 }], null],
  ])('week text %#', (week, text) => {
    expect(assistantsWeekText(week)).toBe(text);
  });

  it('adds the last connection only within seven days', () => {
    const now = new Date(2026, 2, 12, 15, 0).getTime();
    const base = { supported: true, isOn: true, excludedAccounts: [], startProblem: null, snippet: '', week: [], totalReads: 0 };
    expect(thisWeekDetail({ ...base, lastConnectedMs: now - 8 * 86_400_000 }, now)).toBe('No assistant has read your mail.');
    expect(thisWeekDetail({ ...base, lastConnectedMs: null }, now)).toBe('No assistant has read your mail.');
    expect(thisWeekDetail({ ...base, lastConnectedMs: 9e15 }, now)).toBe('No assistant has read your mail.');
    expect(lastConnectedText(new Date(2026, 2, 11, 9, 5).getTime(), now)).toMatch(/^Last connected yesterday at 09:05( AM)?\.$/);
    expect(lastConnectedText(new Date(2026, 2, 9, 9, 5).getTime(), now)).toMatch(/^Last connected Monday at 09:05( AM)?\.$/);
  });

  it.each([
    [{ provider: 'anthropic', count: 5, summaries: 1, drafts: 5, questions: 0, rules: 2, read: 0, sent: 0, briefs: 0 }, true, 'Sent to Anthropic', '1 summary, 5 drafts or rewrites, and 2 rules, when you asked'],
    [{ provider: 'openAI', count: 0, summaries: 0, drafts: 0, questions: 0, rules: 0, read: 0, sent: 0, briefs: 0 }, false, 'Sent to OpenAI', 'Nothing this week.'],
    [{ provider: null, count: 0, summaries: 0, drafts: 0, questions: 0, rules: 0, read: 0, sent: 0, briefs: 0 }, false, 'Sent on its own', 'Nothing. On its own is off in Settings › Intelligence'],
    [{ provider: null, count: 4, summaries: 0, drafts: 0, questions: 0, rules: 0, read: 3, sent: 0, briefs: 1 }, true, 'Sent on its own', '3 messages read for Today and 1 Morning brief'],
  ] as const)('receipt row %#', (row, onItsOwn, title, detail) => {
    expect(receiptRowText(row, onItsOwn)).toEqual({ title, detail });
  });
});

describe('times and details', () => {
  it.each([
    ['7:05', 425],
    ['07:05', 425],
    ['23:59', 1439],
    ['24:00', null],
    ['7:60', null],
    ['7', null],
    ['ab:cd', null],
  ])('brief time %s', (text, minute) => {
    expect(parseMinute(text)).toBe(minute);
  });

  it('counts whole days waited, less one when today is earlier in the day than the start', () => {
    const now = new Date(2026, 2, 12, 9, 0).getTime();
    expect(waitingText(new Date(2026, 2, 12, 8, 0).getTime(), now)).toBe('Waiting since today');
    expect(waitingText(new Date(2026, 2, 11, 10, 0).getTime(), now)).toBe('Waiting since today');
    expect(waitingText(new Date(2026, 2, 10, 8, 0).getTime(), now)).toBe('Waiting 2 days');
    expect(waitingText(new Date(2026, 2, 11, 8, 0).getTime(), now)).toBe('Waiting 1 day');
    // Seconds count too: a day is not whole until the clock passes the minute it was sent in.
    expect(waitingText(new Date(2026, 2, 11, 9, 0, 30).getTime(), new Date(2026, 2, 12, 9, 0, 10).getTime())).toBe('Waiting since today');
  });

  it('picks the route of a flight, the carrier of a parcel and the place of anything else, in the interface language', async () => {
    await setLanguage('de', ['de']);
    const item = { id: 'i', title: 'x', startMs: null, endMs: null, isAllDay: false, timeZone: null, location: 'Room 4', details: [] };
    const cases: Array<[string, DetailLine[], string]> = [
      ['flight', [{ kind: 'seat', value: '3A' }, { kind: 'route', value: 'LHR → LIS' }], 'LHR → LIS'],
      ['delivery', [{ kind: 'tracking', value: '1Z' }, { kind: 'carrier', value: 'Parcel Express' }], 'Parcel Express'],
      // A carrier whose name begins like a label is still the carrier.
      ['delivery', [{ kind: 'carrier', value: 'Tracking Express' }, { kind: 'tracking', value: '1Z' }], 'Tracking Express'],
      ['delivery', [{ kind: 'tracking', value: '1Z' }, { kind: 'videoCall', value: '' }], 'Videoanruf'],
      ['delivery', [{ kind: 'reference', value: 'AB12' }], 'Buchungsnummer AB12'],
      ['delivery', [{ kind: 'tracking', value: '1Z' }], ''],
      ['event', [{ kind: 'notes', value: 'Bring slides' }], 'Room 4'],
    ];
    for (const [kind, detailLines, shown] of cases) expect(itemDetail({ ...item, kind, detailLines }, 0)).toBe(shown);
    expect(detailLineText({ kind: 'tracking', value: '1Z' })).toBe('Sendungsnummer 1Z');
    expect(detailLineText({ kind: 'seat', value: '3A' })).toBe('Sitzplatz 3A');
  });

  it('calls the next calendar day tomorrow on the days the clocks change', () => {
    const item = { id: 'i', kind: 'task', title: 'x', endMs: null, isAllDay: true, timeZone: 'Europe/London', location: null, details: [] };
    // 23:30 the evening before the 23-hour day of 30 March 2025, and 00:30 on the 25-hour day
    // of 26 October.
    const beforeShortDay = Date.UTC(2025, 2, 29, 23, 30);
    expect(itemTimeText({ ...item, startMs: Date.UTC(2025, 2, 30, 12, 0) }, beforeShortDay, 'en-GB')).toBe('Due tomorrow');
    expect(itemTimeText({ ...item, startMs: Date.UTC(2025, 2, 31, 12, 0) }, beforeShortDay, 'en-GB')).toBe('Due Mon 31 Mar');
    const earlyOnLongDay = Date.UTC(2025, 9, 25, 23, 30);
    expect(itemTimeText({ ...item, startMs: Date.UTC(2025, 9, 27, 12, 0) }, earlyOnLongDay, 'en-GB')).toBe('Due tomorrow');
  });

  it('shows one date for a trip that starts and ends on the same day', () => {
    const start = new Date(2025, 2, 3, 8, 0).getTime();
    expect(tripDates(start, new Date(2025, 2, 3, 20, 0).getTime(), 'en-GB')).toBe('Mon 3 Mar');
    expect(tripDates(start, new Date(2025, 2, 5, 20, 0).getTime(), 'en-GB')).toBe('Mon 3 Mar – Wed 5 Mar');
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DraftSaver } from '../../src/compose/saver';
import { type ComposeHost, createComposeStore } from '../../src/compose/store';
import type { ComposeDraft, SendIssueView } from '../../src/compose/views';
import { createMockTransport } from '../../src/mock';
import { COMPOSE_TABS_KEY } from '../../src/storage';
import { callCommand, type Transport } from '../../src/transport';
import { draft } from './compose-fixture';

type Answer = (args: unknown) => unknown;

/** A backend that answers from a table and records every call. */
function fakeBackend(answers: Record<string, Answer>) {
  const calls: Array<{ name: string; args: unknown }> = [];
  const transport: Transport = {
    kind: 'mock',
    async handle(name, args) {
      calls.push({ name, args: structuredClone(args) });
      const answer = answers[name];
      if (!answer) throw { message: `no ${name}` };
      return structuredClone(await answer(args));
    },
  };
  const named = (name: string) => calls.filter((call) => call.name === name);
  return { transport, calls, named };
}

function fakeHost() {
  const notices: Array<{ message: string; undo?: unknown; seconds?: number }> = [];
  const host: ComposeHost = {
    notify: (message, undo, options) => void notices.push({ message, undo, seconds: options?.seconds }),
    currentNotice: () => null,
    refreshMailbox: vi.fn(),
  };
  return { host, notices };
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('the draft saver', () => {
  it('postpones both saves while typing, then saves after a quiet second and mirrors after five', async () => {
    vi.useFakeTimers();
    const saves: Array<{ subject: string; mirror: boolean }> = [];
    const saver = new DraftSaver(draft(), async (value, mirror) => void saves.push({ subject: value.subject, mirror }), () => {});
    for (let key = 0; key < 10; key++) {
      saver.change((value) => ({ ...value, subject: `${value.subject}x` }));
      await vi.advanceTimersByTimeAsync(600);
    }
    expect(saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(400);
    expect(saves).toEqual([{ subject: 'xxxxxxxxxx', mirror: false }]);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(saves).toEqual([
      { subject: 'xxxxxxxxxx', mirror: false },
      { subject: 'xxxxxxxxxx', mirror: true },
    ]);
    expect(saver.hasChanges).toBe(false);
  });

  it('keeps a failed save marked unsaved and tries again at the next flush', async () => {
    let fail = true;
    const errors: Array<string | null> = [];
    const saver = new DraftSaver(
      draft(),
      async () => {
        if (fail) throw { message: 'The mail database couldn\'t be read: disk full' };
      },
      (message) => errors.push(message),
    );
    saver.change((value) => ({ ...value, subject: 'a' }));
    await saver.flush(false);
    expect(saver.unsaved).toBe(true);
    expect(errors).toEqual(["The mail database couldn't be read: disk full"]);
    fail = false;
    await saver.flush(true);
    expect(saver.hasChanges).toBe(false);
    expect(errors.at(-1)).toBeNull();
  });

  it('runs the last job of a stop after the running save, and ignores changes once stopped', async () => {
    const order: string[] = [];
    let release!: () => void;
    const saver = new DraftSaver(
      draft(),
      (value) => new Promise<void>((resolve) => {
        order.push(`save ${value.subject}`);
        release = resolve;
      }),
      () => {},
    );
    saver.change((value) => ({ ...value, subject: 'a' }));
    void saver.flush(false);
    await settle();
    const stopped = saver.stop(async () => void order.push('send'));
    saver.change((value) => ({ ...value, subject: 'late' }));
    await settle();
    expect(order).toEqual(['save a']);
    release();
    await stopped;
    expect(order).toEqual(['save a', 'send']);
    expect(saver.draft.subject).toBe('a');
  });
});

function started(patch: Partial<ComposeDraft> = {}) {
  return draft({ id: 'd1', ...patch });
}

describe('the compose state', () => {
  it('sends with the checks, the undo notice and reopens the draft on undo', async () => {
    const issues: SendIssueView[] = [{ check: 'recipients', title: 'New recipient', detail: 'd', recipients: ['ana@example.org'] }];
    const backend = fakeBackend({
      'compose.start': () => started(),
      'compose.save': () => null,
      'compose.checks': () => issues,
      'compose.quietChecks': () => null,
      'compose.send': () => ({ draftId: 'd1', sendAtMs: Date.now() + 9_500, scheduled: false, archive: null }),
      'compose.undoSend': () => started({ subject: 'Back' }),
      'outbox.list': () => [],
    });
    const { host, notices } = fakeHost();
    const store = createComposeStore(backend.transport, host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    store.change(key, (value) => ({ ...value, to: [{ name: 'Ana Lopez', address: 'ana@example.org' }], subject: 'Hi' }));

    const sending = store.send(key);
    await vi.waitFor(() => expect(store.state.checks?.quietName).toBe('Ana'));
    expect(backend.named('compose.send')).toEqual([]);
    store.answerChecks('quiet');
    expect(await sending).toBe(true);

    expect(backend.named('compose.quietChecks')[0].args).toEqual({ issues });
    expect(backend.named('compose.send')[0].args).toMatchObject({ draft: { subject: 'Hi', to: [{ address: 'ana@example.org' }] }, archiveThread: false });
    // The saver's pending save ran before the send, never after it.
    expect(backend.calls.map((call) => call.name).filter((name) => name === 'compose.save' || name === 'compose.send').at(-1)).toBe('compose.send');
    expect(store.state.composers).toEqual([]);
    expect(notices.at(-1)).toMatchObject({ message: 'Sending…', undo: { kind: 'send', draftId: 'd1' }, seconds: 10 });

    await store.undoSend(notices.at(-1)!.undo as never);
    expect(store.state.composers.map((composer) => composer.draft.subject)).toEqual(['Back']);
  });

  it('asks the checks of two drafts sent at once one after the other, so neither send hangs', async () => {
    let next = 0;
    const backend = fakeBackend({
      'compose.start': () => started({ id: `d${++next}`, to: [{ name: '', address: 'ana@example.org' }] }),
      'compose.save': () => null,
      'compose.checks': (args) => [{ check: 'attachment', title: (args as ComposeDraft).id, detail: 'd', recipients: [] }],
      'compose.send': (args) => ({ draftId: (args as { draft: ComposeDraft }).draft.id, sendAtMs: Date.now() + 5_000, scheduled: false, archive: null }),
      'outbox.list': () => [],
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    await store.start({ kind: 'new' });
    const [first, second] = store.state.composers.map((composer) => composer.key);
    const sendingFirst = store.send(first);
    await vi.waitFor(() => expect(store.state.checks?.key).toBe(first));
    // The second draft's findings arrive while the first sheet still waits for its answer.
    const sendingSecond = store.send(second);
    await vi.waitFor(() => expect(backend.named('compose.checks')).toHaveLength(2));
    await settle();
    expect(store.state.checks?.key).toBe(first);
    store.answerChecks('send');
    expect(await sendingFirst).toBe(true);
    await vi.waitFor(() => expect(store.state.checks?.key).toBe(second));
    store.answerChecks('fix');
    expect(await sendingSecond).toBe(false);
    expect(backend.named('compose.send').map((call) => (call.args as { draft: ComposeDraft }).draft.id)).toEqual(['d1']);
    expect(store.state.composers.map((composer) => [composer.id, composer.sending])).toEqual([['d2', false]]);
  });

  it('returns to the composer without sending when the answer is Fix, and reports a refused send in the composer', async () => {
    let refuse = false;
    const backend = fakeBackend({
      'compose.start': () => started({ to: [{ name: '', address: 'ana@example.org' }] }),
      'compose.save': () => null,
      'compose.checks': () => (refuse ? [] : [{ check: 'attachment', title: 't', detail: 'd', recipients: [] }]),
      'compose.send': () => {
        throw { message: 'This message is already in the Outbox.' };
      },
      'outbox.list': () => [],
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    const first = store.send(key);
    await vi.waitFor(() => expect(store.state.checks).not.toBeNull());
    store.answerChecks('fix');
    expect(await first).toBe(false);
    expect(backend.named('compose.send')).toEqual([]);

    refuse = true;
    expect(await store.send(key)).toBe(false);
    const composer = store.state.composers[0];
    expect(composer.error).toBe('This message is already in the Outbox.');
    expect(composer.sending).toBe(false);
    // The saver works again after the refusal.
    store.change(key, (value) => ({ ...value, subject: 'again' }));
    expect(composer.saver.unsaved).toBe(true);
  });

  it.each([
    ['refused', () => {
      throw { message: 'The outgoing server is not answering.' };
    }],
    ['answered with nothing', () => null],
  ])('saves the changes at once when the send is %s, then keeps saving', async (_how, answer) => {
    const backend = fakeBackend({
      'compose.start': () => started({ to: [{ name: '', address: 'ana@example.org' }] }),
      'compose.save': () => null,
      'compose.checks': () => [],
      'compose.send': answer,
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    store.change(key, (value) => ({ ...value, subject: 'Lunch' }));
    expect(await store.send(key, {}, { cc: 'bo@example.org' })).toBe(false);
    await settle();
    const saved = backend.named('compose.save').at(-1)?.args as { draft: ComposeDraft } | undefined;
    expect(saved?.draft).toMatchObject({ subject: 'Lunch', cc: [{ address: 'bo@example.org' }] });
    store.change(key, (value) => ({ ...value, subject: 'Lunch at one' }));
    expect(store.state.composers[0].saver.unsaved).toBe(true);
  });

  it.each([
    ['typed text that is no address', { to: 'not an address' }, [], '“not an address” in To isn\'t a complete address.'],
    ['no recipient at all', {}, [], 'Add at least one recipient.'],
    ['a marked chip', {}, [{ name: '', address: 'ana@' }], '“ana@” isn\'t a complete address.'],
    ['an address with a control character', {}, [{ name: '', address: 'ana\u0001@x.com' }], '“ana\u0001@x.com” isn\'t a complete address.'],
  ])('refuses to send with %s', async (_what, typed, to, sentence) => {
    const backend = fakeBackend({ 'compose.start': () => started({ to }), 'compose.save': () => null, 'compose.checks': () => [] });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    expect(await store.send(store.state.activeKey!, {}, typed)).toBe(false);
    expect(store.state.composers[0].error).toBe(sentence);
    expect(backend.named('compose.checks')).toEqual([]);
  });

  it('discards a fresh or empty draft when its tab closes and keeps one with a recipient with a last mirrored save', async () => {
    const backend = fakeBackend({
      'compose.start': () => started({ replyThreadId: 't1', subject: 'Re: Plans' }),
      'compose.save': () => null,
      'compose.discard': () => null,
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'reply', threadId: 't1' });
    await store.close(store.state.activeKey!);
    expect(backend.named('compose.discard')).toHaveLength(1);
    expect(backend.named('compose.save')).toEqual([]);

    await store.start({ kind: 'reply', threadId: 't1' });
    const key = store.state.activeKey!;
    store.change(key, (value) => ({ ...value, to: [{ name: '', address: 'ana@example.org' }] }));
    await store.close(key);
    expect(backend.named('compose.discard')).toHaveLength(1);
    expect(backend.named('compose.save').at(-1)!.args).toMatchObject({ mirror: true, draft: { to: [{ address: 'ana@example.org' }] } });
    expect(store.state.composers).toEqual([]);
  });

  it('keeps a just-started reply with an added file when its tab closes', async () => {
    const file = { id: 'f1', filename: 'plan.pdf', mimeType: 'application/pdf', size: 3, contentId: null };
    const backend = fakeBackend({
      'compose.start': () => started({ replyThreadId: 't1', to: [{ name: '', address: 'ana@example.org' }] }),
      'compose.attach': () => file,
      'compose.save': () => null,
      'compose.discard': () => null,
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'reply', threadId: 't1' });
    const key = store.state.activeKey!;
    await store.attach(key, [{ name: 'plan.pdf', type: 'application/pdf', size: 3, read: async () => 'AAAA' }], false);
    await store.close(key);
    expect(backend.named('compose.discard')).toEqual([]);
    expect(store.state.composers).toEqual([]);
  });

  it('brings the server copy up to date after a file is added', async () => {
    vi.useFakeTimers();
    const file = { id: 'f1', filename: 'plan.pdf', mimeType: 'application/pdf', size: 3, contentId: null };
    const backend = fakeBackend({
      'compose.start': () => started({ to: [{ name: '', address: 'ana@example.org' }] }),
      'compose.attach': () => file,
      'compose.save': () => null,
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    await store.attach(key, [{ name: 'plan.pdf', type: 'application/pdf', size: 3, read: async () => 'AAAA' }], false);
    expect(backend.named('compose.save')).toEqual([]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(backend.named('compose.save')).toHaveLength(1);
    expect(backend.named('compose.save')[0].args).toMatchObject({ mirror: true, draft: { attachments: [{ id: 'f1' }] } });
    // Once mirrored, closing the tab has nothing left to save.
    await store.close(key);
    expect(backend.named('compose.save')).toHaveLength(1);
  });

  it('names only the files it took away when saving and sending, so a file added in another window stays', async () => {
    const file = (id: string) => ({ id, filename: `${id}.pdf`, mimeType: 'application/pdf', size: 3, contentId: null });
    const backend = fakeBackend({
      'compose.start': () => started({ attachments: [file('a'), file('b')], to: [{ name: '', address: 'ana@example.org' }] }),
      'compose.save': () => null,
      'compose.checks': () => [],
      'compose.send': () => ({ draftId: 'd1', sendAtMs: Date.now() + 9_500, scheduled: false, archive: null }),
      'outbox.list': () => [],
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    store.change(key, (value) => ({ ...value, subject: 'Plans' }));
    await store.saveAll();
    store.change(key, (value) => ({ ...value, attachments: value.attachments.filter((entry) => entry.id !== 'a') }));
    await store.saveAll();
    expect(backend.named('compose.save').map((call) => (call.args as { removedAttachmentIds: string[] }).removedAttachmentIds)).toEqual([[], ['a']]);
    store.change(key, (value) => ({ ...value, attachments: [] }));
    expect(await store.send(key)).toBe(true);
    expect(backend.named('compose.send')[0].args).toMatchObject({ removedAttachmentIds: ['a', 'b'] });
  });

  it('brings a closed tab back with the failure when its last save fails, and closes it once a save goes through', async () => {
    let fail = true;
    const backend = fakeBackend({
      'compose.start': () => started(),
      'compose.save': () => {
        if (fail) throw { message: "The mail database couldn't be read: disk full" };
        return null;
      },
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    store.change(key, (value) => ({ ...value, subject: 'Words worth keeping' }));
    await store.close(key);
    expect(store.state.composers).toHaveLength(1);
    expect(store.state.activeKey).toBe(key);
    expect(store.state.composers[0]).toMatchObject({ error: "The mail database couldn't be read: disk full", draft: { subject: 'Words worth keeping' } });
    expect(JSON.parse(localStorage.getItem(COMPOSE_TABS_KEY)!)).toEqual(['d1']);
    fail = false;
    await store.close(key);
    expect(store.state.composers).toEqual([]);
    expect(backend.named('compose.save').at(-1)!.args).toMatchObject({ mirror: true, draft: { subject: 'Words worth keeping' } });
  });

  it('refuses a file that would take the attachments past 25 MB', async () => {
    const big = { id: 'a', filename: 'big.bin', mimeType: 'application/octet-stream', size: 20_000_000, contentId: null };
    const backend = fakeBackend({ 'compose.start': () => started({ attachments: [big] }), 'compose.attach': () => ({ ...big, id: 'b' }) });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    const read = vi.fn(async () => 'AAAA');
    await store.attach(key, [{ name: 'more.bin', type: '', size: 10_000_000, read }], false);
    expect(read).not.toHaveBeenCalled();
    expect(backend.named('compose.attach')).toEqual([]);
    expect(store.state.composers[0].error).toBe('Attachments are larger than 25 MB, which most servers refuse.');
    await store.attach(key, [{ name: '', type: '', size: 5_000_000, read }], false);
    expect(backend.named('compose.attach')[0].args).toEqual({ draftId: 'd1', filename: 'Attachment', mimeType: 'application/octet-stream', dataBase64: 'AAAA', inline: false });
    expect(store.state.composers[0].draft.attachments.map((entry) => entry.id)).toEqual(['a', 'b']);
  });

  it('answers, for each picture given, the attachment it became or nothing, so each shows its own data', async () => {
    const big = { id: 'a', filename: 'big.bin', mimeType: 'application/octet-stream', size: 20_000_000, contentId: null };
    const backend = fakeBackend({
      'compose.start': () => started({ attachments: [big] }),
      'compose.attach': (args) => ({ id: 'p', filename: (args as { filename: string }).filename, mimeType: 'image/png', size: 3, contentId: 'cid-small' }),
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    const picture = (name: string, size: number) => ({ name, type: 'image/png', size, read: async () => 'AAAA' });
    const added = await store.attach(key, [picture('huge.png', 10_000_000), picture('small.png', 3)], true);
    expect(added.map((view) => view?.filename ?? null)).toEqual([null, 'small.png']);
  });

  it('reopens stored tabs only for drafts still being edited and rewrites the stored list', async () => {
    localStorage.setItem(COMPOSE_TABS_KEY, JSON.stringify(['d1', 'gone', 'd2']));
    const backend = fakeBackend({
      'compose.open': (args) => {
        const id = (args as { id: string }).id;
        if (id === 'gone') throw { message: "This draft isn't here any more." };
        return started({ id, state: id === 'd2' ? 'queued' : 'editing' });
      },
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.restoreTabs();
    expect(store.state.composers.map((composer) => composer.id)).toEqual(['d1']);
    expect(store.state.activeKey).toBeNull();
    expect(JSON.parse(localStorage.getItem(COMPOSE_TABS_KEY)!)).toEqual(['d1']);
  });

  it('says why a message whose tab was closed on its way was not sent', async () => {
    let checked: (issues: unknown) => void = () => {};
    const backend = fakeBackend({
      'compose.start': () => started({ to: [{ name: '', address: 'ana@example.org' }] }),
      'compose.save': () => null,
      'compose.checks': () => new Promise((resolve) => (checked = resolve)),
      'compose.send': () => {
        throw { message: 'The mail database couldn’t be read: disk full' };
      },
      'outbox.list': () => [],
    });
    const { host, notices } = fakeHost();
    const store = createComposeStore(backend.transport, host);
    await store.start({ kind: 'new' });
    const key = store.state.activeKey!;
    const sending = store.send(key);
    await vi.waitFor(() => expect(backend.named('compose.checks')).toHaveLength(1));
    await store.close(key);
    checked([]);
    expect(await sending).toBe(false);
    const said = notices.map((notice) => notice.message);
    expect(said).toEqual(['The mail database couldn’t be read: disk full']);
  });

  it('keeps the newest Outbox when answers to a burst of changes come out of order', async () => {
    const row = {
      draftId: 'd1', accountId: 'home', subject: 'Hi', to: [], sendAtMs: null, lastError: null,
      sendAttempts: 0, state: 'queued',
    };
    const answers: Array<(rows: unknown) => void> = [];
    const later = () => new Promise((resolve) => answers.push(resolve));
    const backend = fakeBackend({ 'outbox.list': later });
    const store = createComposeStore(backend.transport, fakeHost().host);
    store.onEvent({ kind: 'outboxChanged' });
    store.onEvent({ kind: 'outboxChanged' });
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    // The later list (the message went out) comes first, the earlier one (still queued) after it.
    answers[1]([]);
    await settle();
    answers[0]([row]);
    await settle();
    expect(store.state.outbox).toEqual([]);
  });

  it('says "Already sent" when the undo comes too late, and "Sent" only for its own drafts', async () => {
    const backend = fakeBackend({ 'compose.undoSend': () => null, 'outbox.list': () => [] });
    const { host, notices } = fakeHost();
    const store = createComposeStore(backend.transport, host);
    await store.undoSend({ kind: 'send', draftId: 'd9', archive: null });
    expect(notices.map((notice) => notice.message)).toEqual(['Already sent']);
    store.onEvent({ kind: 'sent', draftId: 'not-ours' });
    expect(notices).toHaveLength(1);
    store.onEvent({ kind: 'sent', draftId: 'not-ours', message: "Sent, but the reminder if nobody replies couldn't be set: The mail database failed: disk full" });
    expect(notices.at(-1)!.message).toBe("Sent, but the reminder if nobody replies couldn't be set: The mail database failed: disk full");
  });

  it('undoes Send & Archive by taking the send back first, and keeps the conversation archived when that is too late', async () => {
    const archive = { kind: 'move', id: 'tok-1' };
    let taken: ComposeDraft | null = started({ subject: 'Back', replyThreadId: 't1' });
    const backend = fakeBackend({ 'compose.undoSend': () => taken, 'triage.undo': () => null, 'outbox.list': () => [] });
    const { host, notices } = fakeHost();
    const store = createComposeStore(backend.transport, host);

    await store.undoSend({ kind: 'send', draftId: 'd1', archive });
    expect(backend.calls.map((call) => call.name).filter((name) => name !== 'outbox.list')).toEqual(['compose.undoSend', 'triage.undo']);
    expect(backend.named('triage.undo')[0].args).toEqual(archive);
    expect(store.state.composers.map((composer) => composer.draft.subject)).toEqual(['Back']);

    taken = null;
    await store.undoSend({ kind: 'send', draftId: 'd2', archive });
    expect(backend.named('triage.undo')).toHaveLength(1);
    expect(notices.at(-1)!.message).toBe('Already sent');
    expect(store.state.composers).toHaveLength(1);
  });

  it('turns backend events into notices and new drafts', async () => {
    const backend = fakeBackend({ 'compose.start': () => started(), 'outbox.list': () => [] });
    const notices: Array<{ message: string; action?: unknown; seconds?: number }> = [];
    const store = createComposeStore(backend.transport, {
      notify: (message, _undo, options) => void notices.push({ message, action: options?.action, seconds: options?.seconds }),
      currentNotice: () => null,
      refreshMailbox: () => {},
    });
    store.onEvent({ kind: 'sendWaiting', draftId: 'd', message: 'No route.', announce: false });
    expect(notices).toEqual([]);
    store.onEvent({ kind: 'sendWaiting', draftId: 'd', message: 'No route.', announce: true });
    store.onEvent({ kind: 'sendFailed', draftId: 'd', message: 'Mailbox full.' });
    store.onEvent({ kind: 'replyReminder', threadId: 't1', subject: 'Plans', recipient: { name: 'Ana', address: 'ana@example.org' }, sentAtMs: Date.now() - 3 * 86_400_000, automatic: false });
    store.onEvent({ kind: 'replyReminder', threadId: 't2', subject: 'Auto', recipient: null, sentAtMs: Date.now(), automatic: true });
    expect(notices).toEqual([
      { message: "Couldn't send yet: No route. It's tried again by itself.", action: { kind: 'outbox' }, seconds: undefined },
      { message: 'Not sent: Mailbox full.', action: { kind: 'outbox' }, seconds: undefined },
      { message: 'Ana · Plans · No reply for 3 days', action: { kind: 'remindAgain', threadId: 't1' }, seconds: 12 },
    ]);
    store.onEvent({ kind: 'composeMailto', url: 'mailto:ana@example.org' });
    await vi.waitFor(() => expect(store.state.composers).toHaveLength(1));
    expect(backend.named('compose.start')[0].args).toEqual({ kind: 'new', mailto: 'mailto:ana@example.org' });
  });

  it('waits at most a second and a half for the last saves before quitting', async () => {
    vi.useFakeTimers();
    const backend = fakeBackend({ 'compose.start': () => started(), 'compose.save': () => new Promise(() => {}) });
    const store = createComposeStore(backend.transport, fakeHost().host);
    await store.start({ kind: 'new' });
    store.change(store.state.activeKey!, (value) => ({ ...value, subject: 'unsaved' }));
    let done = false;
    void store.saveAll().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1_400);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(done).toBe(true);
    expect(backend.named('compose.save')[0].args).toMatchObject({ mirror: true });
  });
});

describe('the composing settings', () => {
  it('keep a change made while an earlier reading of them was on its way', async () => {
    const before = { undoSendSeconds: 10, checksOff: [], replyAllLimit: 10, quietCount: 0 };
    let stored = before;
    const readings: Array<() => void> = [];
    const backend = fakeBackend({
      // Each reading answers with what was stored when it was asked, once it is let go.
      'settings.compose': () => {
        const then = stored;
        return new Promise((resolve) => readings.push(() => resolve(then)));
      },
      'settings.setCompose': (args) => void (stored = args as typeof stored),
    });
    const store = createComposeStore(backend.transport, fakeHost().host);
    const opening = store.loadSettings();
    readings.shift()!();
    await opening;
    const again = store.loadSettings();
    const saved = store.setSettings({ ...before, undoSendSeconds: 30 });
    readings.shift()!();
    await again;
    expect(store.state.settings?.undoSendSeconds).toBe(30);
    await settle();
    readings.shift()!();
    await saved;
    expect(store.state.settings?.undoSendSeconds).toBe(30);
    // The next change builds on the one shown, so the first one is not taken back.
    const next = store.setSettings({ ...store.state.settings!, replyAllLimit: 20 });
    await settle();
    readings.shift()!();
    await next;
    expect(stored).toMatchObject({ undoSendSeconds: 30, replyAllLimit: 20 });
  });
});

describe('the development backend keeps files added in another window', () => {
  it.each([
    { command: 'compose.save', removed: [] as string[] | undefined, kept: ['mine', 'other'] },
    { command: 'compose.send', removed: [], kept: ['mine', 'other'] },
    { command: 'compose.save', removed: ['other'], kept: ['mine'] },
    { command: 'compose.send', removed: ['other'], kept: ['mine'] },
    { command: 'compose.save', removed: undefined, kept: ['mine'] },
  ])('$command with removed $removed keeps $kept', async ({ command, removed, kept }) => {
    const { transport } = createMockTransport({ empty: false, latencyMs: 0, intelligence: 'on' });
    const started = await callCommand<ComposeDraft>(transport, 'compose.start', { kind: 'new' });
    const names = new Map<string, string>();
    for (const name of ['mine', 'other']) {
      const added = await callCommand<{ id: string }>(transport, 'compose.attach', { draftId: started.id, filename: name, mimeType: 'text/plain', dataBase64: 'aGk=' });
      names.set(added.id, name);
    }
    const mine = (await callCommand<ComposeDraft>(transport, 'compose.open', { id: started.id })).attachments.filter((entry) => names.get(entry.id) === 'mine');
    const edited = { ...started, to: [{ name: '', address: 'ana@example.org' }], attachments: mine };
    await callCommand(transport, command, { draft: edited, mirror: false, ...(removed ? { removedAttachmentIds: removed.map((name) => [...names].find(([, n]) => n === name)![0]) } : {}) });
    const now = await callCommand<ComposeDraft>(transport, 'compose.open', { id: started.id });
    expect(now.attachments.map((entry) => entry.filename)).toEqual(kept);
  });

  it.each([
    { removed: [] as boolean[], warned: false },
    { removed: [true], warned: true },
  ])('counts such a file in the checks before sending (removed: $removed)', async ({ removed, warned }) => {
    const { transport } = createMockTransport({ empty: false, latencyMs: 0, intelligence: 'on' });
    const started = await callCommand<ComposeDraft>(transport, 'compose.start', { kind: 'new' });
    const other = await callCommand<{ id: string }>(transport, 'compose.attach', { draftId: started.id, filename: 'report.pdf', mimeType: 'application/pdf', dataBase64: 'aGk=' });
    const issues = await callCommand<SendIssueView[]>(transport, 'compose.checks', {
      ...started,
      body: '<p>I have attached the report.</p>',
      removedAttachmentIds: removed.map(() => other.id),
    });
    expect(issues.some((issue) => issue.check === 'attachment')).toBe(warned);
  });
});

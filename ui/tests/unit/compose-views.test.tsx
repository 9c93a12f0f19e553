import { act } from 'react';
import { afterEach, describe, expect, it, onTestFinished } from 'vitest';
import { saveIdentity } from '../../src/compose/Addresses';
import { AiWriting } from '../../src/compose/AiWriting';
import { ComposingSettingsPane } from '../../src/compose/ComposingSettingsPane';
import { OutboxDialog } from '../../src/compose/Outbox';
import { RichEditor } from '../../src/compose/RichEditor';
import { createComposeStore } from '../../src/compose/store';
import { setLanguage } from '../../src/i18n/language';
import type { ComposeSettings, OutboxItemView } from '../../src/compose/views';
import type { Transport } from '../../src/transport';
import { draft } from './compose-fixture';
import { click, press, render } from './render';

const settle = () => act(async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
});

function backend(answers: Record<string, (args: unknown) => unknown>) {
  const calls: Array<{ name: string; args: unknown }> = [];
  const transport: Transport = {
    kind: 'mock',
    async handle(name, args) {
      calls.push({ name, args });
      if (!(name in answers)) throw { message: `no ${name}` };
      return structuredClone(await answers[name](args));
    },
  };
  return { transport, calls };
}

// A backend holding the composing settings: each save replaces them and is recorded.
function settingsBackend(initial: ComposeSettings) {
  const held = { settings: initial, saved: [] as ComposeSettings[] };
  const { transport, calls } = backend({
    'settings.compose': () => held.settings,
    'settings.setCompose': (args) => {
      held.saved.push(args as ComposeSettings);
      held.settings = args as ComposeSettings;
      return null;
    },
    'identities.list': () => [],
    'templates.list': () => [],
  });
  return { transport, calls, held };
}

const host = { notify: () => {}, currentNotice: () => null, refreshMailbox: () => {} };
let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
});

describe('the Outbox dialog', () => {
  const row = (draftId: string, patch: Partial<OutboxItemView>): OutboxItemView => ({
    draftId,
    accountId: 'home',
    subject: '',
    to: [{ name: 'Ana Lopez', address: 'ana@example.org' }, { name: '', address: 'ben@example.org' }],
    sendAtMs: null,
    lastError: null,
    sendAttempts: 0,
    state: 'queued',
    ...patch,
  });

  it('offers Edit, Try Again and delete for a failed row and nothing for one being sent', async () => {
    const { transport } = backend({
      'outbox.list': () => [row('failed', { state: 'failed', lastError: 'Mailbox full' }), row('sending', { state: 'sending', subject: 'Plans' })],
    });
    const store = createComposeStore(transport, host);
    const view = render(<OutboxDialog store={store} onClose={() => {}} />);
    unmount = view.unmount;
    await settle();
    const failed = view.container.ownerDocument.querySelector('[data-draft-id="failed"]')!;
    const sending = view.container.ownerDocument.querySelector('[data-draft-id="sending"]')!;
    expect(failed.textContent).toContain('(No subject)');
    expect(failed.textContent).toContain('To Ana Lopez, ben@example.org');
    expect(failed.textContent).toContain('Not sent: Mailbox full');
    expect([...failed.querySelectorAll('button')].map((button) => button.getAttribute('aria-label') ?? button.textContent)).toEqual(['Edit', 'Try Again', 'Delete']);
    expect(sending.querySelectorAll('button')).toHaveLength(0);
    expect(sending.textContent).toContain('Sending now…');
  });
});

describe('the Composing settings pane', () => {
  it('sends the whole settings for each change and resets the quieted recipients', async () => {
    const { transport, calls } = settingsBackend({ undoSendSeconds: 10, checksOff: [], replyAllLimit: 7, quietCount: 3 });
    const store = createComposeStore(transport, host);
    const view = render(<ComposingSettingsPane store={store} />);
    unmount = view.unmount;
    await settle();
    const document = view.container.ownerDocument;
    expect(view.container.textContent).toContain('Add an account to give its address a signature.');
    expect(view.container.textContent).toContain("3 recipients you chose Don't Warn for.");
    const limits = [...document.querySelectorAll<HTMLOptionElement>('select[aria-label="Reply-all limit"] option')].map((option) => option.value);
    expect(limits).toEqual(['5', '7', '10', '15', '20', '30', '50']);

    click(document.querySelector('[role="switch"][aria-label="Unfamiliar recipients"]')!);
    await settle();
    expect(calls.filter((call) => call.name === 'settings.setCompose').at(-1)!.args).toEqual({ undoSendSeconds: 10, checksOff: ['recipients'], replyAllLimit: 7, quietCount: 3 });

    click([...document.querySelectorAll('button')].find((button) => button.textContent === 'Reset')!);
    await settle();
    expect(calls.filter((call) => call.name === 'settings.setCompose').at(-1)!.args).toMatchObject({ quietCount: 0, checksOff: ['recipients'] });
    expect(view.container.textContent).not.toContain('Not warned about');
  });

  it('saves two quick changes one after the other, the second on top of the first', async () => {
    const { transport, held } = settingsBackend({ undoSendSeconds: 10, checksOff: [], replyAllLimit: 7, quietCount: 0 });
    const store = createComposeStore(transport, host);
    const view = render(<ComposingSettingsPane store={store} />);
    unmount = view.unmount;
    await settle();
    const document = view.container.ownerDocument;
    const undo = document.querySelector<HTMLSelectElement>('select[aria-label="Undo Send"]')!;
    act(() => {
      undo.value = '30';
      undo.dispatchEvent(new Event('change', { bubbles: true }));
    });
    click(document.querySelector('[role="switch"][aria-label="Unfamiliar recipients"]')!);
    await settle();
    expect(held.saved).toEqual([
      { undoSendSeconds: 30, checksOff: [], replyAllLimit: 7, quietCount: 0 },
      { undoSendSeconds: 30, checksOff: ['recipients'], replyAllLimit: 7, quietCount: 0 },
    ]);
    expect(held.settings).toMatchObject({ undoSendSeconds: 30, checksOff: ['recipients'] });
    expect(undo.value).toBe('30');
  });

  it('says so when a template could not be deleted', async () => {
    const template = { id: 't1', name: 'Thanks', subject: '', bodyHtml: '<div>Thanks!</div>' };
    const { transport } = backend({
      'settings.compose': () => ({ undoSendSeconds: 10, checksOff: [], replyAllLimit: 10, quietCount: 0 }),
      'identities.list': () => [],
      'templates.list': () => [template],
      'templates.delete': () => {
        throw { message: 'The mail database couldn\'t be read: disk I/O error' };
      },
    });
    const view = render(<ComposingSettingsPane store={createComposeStore(transport, host)} />);
    unmount = view.unmount;
    await settle();
    click(view.container.querySelector('[aria-label="Delete Thanks"]')!);
    await settle();
    expect(view.container.querySelector('[aria-label="Templates"] [role="alert"]')?.textContent).toBe(
      "The mail database couldn't be read: disk I/O error",
    );
    expect(view.container.textContent).toContain('Thanks');
  });
});

describe('rewriting with AI in the composer', () => {
  const body = '<p>Hi Bob,</p><p>Thanks for the update.</p><div class="wrenhollow-signature"><div>Sam</div></div>';

  // A composer whose rewrite answers only when the test says so.
  async function composerWithPendingRewrite() {
    let answer: (text: string) => void = () => {};
    const { transport, calls } = backend({
      'compose.start': () => ({ ...draft({ body }) }),
      'compose.save': () => null,
      'ai.rewrite': () => new Promise<string>((resolve) => (answer = resolve)),
    });
    const store = createComposeStore(transport, host);
    await store.start({ kind: 'new' });
    const composer = store.state.composers[0];
    const view = render(<AiWriting composer={composer} store={store} />);
    unmount = view.unmount;
    click([...view.container.querySelectorAll('button')].find((button) => button.textContent === 'Rewrite')!);
    click([...document.querySelectorAll('[role="menuitem"]')].find((item) => item.textContent === 'Shorter')!);
    await settle();
    return { store, key: composer.key, calls, answer: async (text: string) => {
      answer(text);
      await settle();
    } };
  }
  const current = (store: ReturnType<typeof createComposeStore>) => store.state.composers[0];

  it('replaces the words it was given and keeps the signature', async () => {
    const { store, calls, answer } = await composerWithPendingRewrite();
    expect(calls.find((call) => call.name === 'ai.rewrite')!.args).toMatchObject({ text: 'Hi Bob,\nThanks for the update.', style: 'shorter' });
    await answer('Thanks, Bob.');
    expect(current(store).draft.body).toBe('<p>Thanks, Bob.</p><div class="wrenhollow-signature"><div>Sam</div></div>');
    expect(current(store).error).toBeNull();
  });

  it('never puts the answer over words typed while the model wrote', async () => {
    const { store, key, answer } = await composerWithPendingRewrite();
    const typed = '<p>Hi Bob,</p><p>Thanks for the update. One more thing: the room moved.</p><div class="wrenhollow-signature"><div>Sam</div></div>';
    act(() => store.change(key, (value) => ({ ...value, body: typed })));
    await answer('Thanks, Bob.');
    expect(current(store).draft.body).toBe(typed);
    expect(current(store).error).toBe("The message changed while it was being rewritten, so the rewrite wasn't used.");
  });
});

describe('drafting with AI in the composer', () => {
  const mine = '<p>Dear Ana, the figures are attached.</p><div class="wrenhollow-signature"><div>Sam</div></div>';

  // A composer whose draft request is running; `step` plays one "aiDraft" event of it.
  async function composerDrafting(start: Partial<ReturnType<typeof draft>>) {
    const { transport, calls } = backend({
      'compose.start': () => ({ ...draft(start) }),
      'compose.save': () => null,
      'ai.draft': () => null,
      'ai.cancelDraft': () => null,
    });
    const store = createComposeStore(transport, host);
    await store.start({ kind: 'new' });
    const view = render(<AiWriting composer={store.state.composers[0]} store={store} />);
    unmount = view.unmount;
    click([...view.container.querySelectorAll('button')].find((button) => button.textContent?.includes('Draft with AI'))!);
    const input = view.container.querySelector<HTMLInputElement>('.compose-ai-ask input')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, 'ask for the budget');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    press(input, 'Enter');
    await settle();
    const requestId = (calls.find((call) => call.name === 'ai.draft')!.args as { requestId: string }).requestId;
    const step = (patch: { subject?: string; body?: string; finished?: boolean; error?: string | null }) =>
      act(() => store.onEvent({ kind: 'aiDraft', requestId, subject: '', body: '', finished: false, error: null, ...patch }));
    const stop = () => click([...view.container.querySelectorAll('button')].find((button) => button.textContent === 'Stop')!);
    return { store, calls, step, stop };
  }

  it.each([
    { end: 'a failed stream', format: 'rich' as const },
    { end: 'Stop', format: 'rich' as const },
    { end: 'a failed stream', format: 'markdown' as const },
    { end: 'Stop', format: 'markdown' as const },
  ])('gives back the words the user had after $end ($format)', async ({ end, format }) => {
    const start = format === 'rich' ? { body: mine } : { format, body: '<p>Dear Ana</p>', markdownSource: 'Dear Ana\n\nSam' };
    const { store, calls, step, stop } = await composerDrafting(start);
    step({ subject: 'Budget', body: 'Hi Ana,' });
    step({ subject: 'Budget', body: 'Hi Ana,\n\nHere is the half-written' });
    expect(store.state.composers[0].draft.subject).toBe('Budget');
    if (end === 'Stop') stop();
    else step({ finished: true, error: 'The model server stopped answering.' });
    await settle();
    const now = store.state.composers[0].draft;
    expect({ body: now.body, markdownSource: now.markdownSource, subject: now.subject }).toEqual({
      body: start.body,
      markdownSource: start.markdownSource ?? null,
      subject: '',
    });
    if (end === 'Stop') expect(calls.some((call) => call.name === 'ai.cancelDraft')).toBe(true);
    else expect(store.state.composers[0].error).toBe('The model server stopped answering.');
  });

  it('says why the draft stopped in the interface language', async () => {
    const { store, step } = await composerDrafting({ body: mine });
    await setLanguage('de', ['de']);
    onTestFinished(() => setLanguage('en', ['en']));
    step({ finished: true, error: "The draft stopped: The model server's reply couldn't be read." });
    expect(store.state.composers[0].error).toBe('Der Entwurf wurde abgebrochen: Die Antwort des Modellservers konnte nicht gelesen werden.');
  });

  it('keeps a finished draft', async () => {
    const { store, step } = await composerDrafting({ body: mine });
    step({ subject: 'Budget', body: 'Hi Ana,\n\nThe budget is ready.' });
    step({ subject: 'Budget', body: 'Hi Ana,\n\nThe budget is ready.', finished: true });
    expect(store.state.composers[0].draft).toMatchObject({
      subject: 'Budget',
      body: '<p>Hi Ana,</p><p>The budget is ready.</p><div class="wrenhollow-signature"><div>Sam</div></div>',
    });
  });

  it('saves the user\'s text, not half a draft, when the composer is closed meanwhile', async () => {
    const { store, calls, step } = await composerDrafting({ body: mine });
    step({ subject: 'Budget', body: 'Hi Ana,\n\nHere is the half-written' });
    await act(() => store.close(store.state.composers[0].key));
    expect(calls.filter((call) => call.name === 'compose.save').at(-1)!.args).toMatchObject({ draft: { body: mine, subject: '' } });
    expect(calls.some((call) => call.name === 'ai.cancelDraft')).toBe(true);
  });

  it('keeps a subject the user typed over the half-written one when stopped', async () => {
    const { store, step, stop } = await composerDrafting({ body: mine });
    step({ subject: 'Budget', body: 'Hi Ana,' });
    act(() => store.change(store.state.composers[0].key, (value) => ({ ...value, subject: 'Figures for May' })));
    stop();
    expect(store.state.composers[0].draft).toMatchObject({ body: mine, subject: 'Figures for May' });
  });
});

describe('saving an address with its own server', () => {
  const alias = { id: 'a1', accountId: 'home', name: 'Ana', address: 'ana@example.org', replyTo: null, signatureHtml: '', isDefault: false, smtp: { host: 'smtp.example.org', port: 587, security: 'startTls' as const }, smtpUsername: 'ana' };
  const before = { ...alias, smtp: { ...alias.smtp, host: 'old.example.org' } };
  it.each([
    { save: true, keep: true, password: 'secret', previous: before, expected: ['identities.save', 'identities.setRelayPassword'] },
    { save: true, keep: true, password: '', previous: before, expected: ['identities.save'] },
    { save: false, keep: true, password: 'secret', previous: null, expected: ['identities.save'] },
    { save: true, keep: false, password: 'secret', previous: before, expected: ['identities.save', 'identities.setRelayPassword', 'identities.save'] },
    { save: true, keep: false, password: 'secret', previous: null, expected: ['identities.save', 'identities.setRelayPassword', 'identities.delete'] },
  ])('keeps the password only with its saved address (save $save, keep $keep, previous $previous.smtp.host)', async ({ save, keep, password, previous, expected }) => {
    const { transport, calls } = backend({
      'identities.save': () => {
        if (!save) throw { message: "Enter the outgoing server's name." };
        return null;
      },
      'identities.setRelayPassword': () => {
        if (!keep) throw { message: "The password couldn't be saved: locked" };
        return null;
      },
      'identities.delete': () => null,
    });
    const store = createComposeStore(transport, host);
    const saving = saveIdentity(store, alias, password, previous);
    if (save && keep) await saving;
    else await expect(saving).rejects.toBeTruthy();
    expect(calls.map((call) => call.name)).toEqual(expected);
    if (!keep && previous) expect(calls.at(-1)!.args).toEqual(previous);
  });
});

describe('a draft the model stops writing', () => {
  afterEach(async () => {
    await setLanguage('en', ['en']);
  });

  it('says why in the interface language, with the reason kept', async () => {
    await setLanguage('fr', ['fr']);
    const { transport, calls } = backend({
      'compose.start': () => ({ ...draft({ body: '' }) }),
      'compose.save': () => null,
      'ai.draft': () => null,
    });
    const store = createComposeStore(transport, host);
    await store.start({ kind: 'new' });
    const view = render(<AiWriting composer={store.state.composers[0]} store={store} />);
    unmount = view.unmount;
    click([...view.container.querySelectorAll('button')].find((button) => button.textContent?.includes('Rédiger avec l’IA'))!);
    const input = view.container.querySelector<HTMLInputElement>('.compose-ai-ask input')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, 'Say thanks');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    press(input, 'Enter');
    await settle();
    const { requestId } = calls.find((call) => call.name === 'ai.draft')!.args as { requestId: string };
    act(() => store.onEvent({ kind: 'aiDraft', requestId, subject: '', body: '', finished: true, error: 'The draft stopped: Connection reset by peer' }));
    expect(store.state.composers[0].error).toBe('Le brouillon s’est arrêté\u00a0: Connection reset by peer');
  });
});

describe('Enter in the composer\'s small fields under an input method', () => {
  const typeInto = (input: HTMLInputElement, value: string) => act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const imes = [[{ isComposing: true }], [{ keyCode: 229 }]] as const;

  it.each(imes)('asks the model only on an Enter that does not end a composition (%o)', async (ime) => {
    const { transport, calls } = backend({
      'compose.start': () => ({ ...draft({ body: '' }) }),
      'compose.save': () => null,
      'ai.draft': () => null,
    });
    const store = createComposeStore(transport, host);
    await store.start({ kind: 'new' });
    const view = render(<AiWriting composer={store.state.composers[0]} store={store} />);
    unmount = view.unmount;
    click([...view.container.querySelectorAll('button')].find((button) => button.textContent?.includes('Draft with AI'))!);
    const input = view.container.querySelector<HTMLInputElement>('.compose-ai-ask input')!;
    typeInto(input, '会議の');
    press(input, 'Enter', ime);
    await settle();
    expect(calls.filter((call) => call.name === 'ai.draft')).toEqual([]);
    press(input, 'Enter');
    await settle();
    expect(calls.filter((call) => call.name === 'ai.draft').map((call) => call.args)).toMatchObject([{ instruction: '会議の' }]);
  });

  it.each(imes)('adds a link only on an Enter that does not end a composition (%o)', (ime) => {
    const inserted: string[] = [];
    const editing = Object.getOwnPropertyDescriptor(document, 'execCommand');
    Object.defineProperty(document, 'execCommand', {
      configurable: true,
      value: (name: string, _ui: boolean, value: string) => inserted.push(`${name} ${value}`),
    });
    onTestFinished(() => {
      if (editing) Object.defineProperty(document, 'execCommand', editing);
      else delete (document as Partial<Document>).execCommand;
    });
    const view = render(<RichEditor html="" label="Message" onChange={() => {}} />);
    unmount = view.unmount;
    click(view.container.querySelector('[aria-label="Link"]')!);
    const input = document.querySelector<HTMLInputElement>('[role="dialog"] input')!;
    typeInto(input, 'example.jp/会議');
    press(input, 'Enter', ime);
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(inserted).toEqual([]);
    press(input, 'Enter');
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(inserted).toEqual(['insertHTML <a href="https://example.jp/会議">https://example.jp/会議</a>']);
  });
});

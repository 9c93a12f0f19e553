import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n/language';
import { createMockTransport, NOT_READY } from '../../src/mock';
import {
  CommandError,
  type PageBridge,
  type Transport,
  callCommand,
  detectTransport,
  installedFontFamilies,
  listenToEvents,
  mockRequest,
} from '../../src/transport';

function fakeBridge(answer: (args: unknown) => Promise<unknown>) {
  const calls: Array<{ command: string; args: unknown }> = [];
  let deliver: ((payload: unknown) => void) | null = null;
  let confirm: (() => void) | null = null;
  const removed = vi.fn();
  const bridge: PageBridge = {
    invoke(command, args) {
      calls.push({ command, args });
      return answer(args);
    },
    listen(_event, handler) {
      deliver = handler;
      return new Promise((resolve) => {
        confirm = () => resolve(removed);
      });
    },
  };
  return {
    transport: { kind: 'framework', bridge } as Transport,
    calls,
    removed,
    send: (payload: unknown) => deliver?.(payload),
    confirm: () => confirm?.(),
  };
}

async function rejection(promise: Promise<unknown>): Promise<CommandError> {
  try {
    await promise;
  } catch (error) {
    return error as CommandError;
  }
  throw new Error('the call resolved');
}

describe('callCommand', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('calls wh_call on the page bridge with the name and arguments', async () => {
    const fake = fakeBridge(async () => ({ version: '1.0.0' }));
    await expect(callCommand(fake.transport, 'app.info', null)).resolves.toEqual({ version: '1.0.0' });
    expect(fake.calls).toEqual([{ command: 'wh_call', args: { name: 'app.info', args: null } }]);
  });

  it.each([
    ['the backend error object kept whole', { message: 'No such account.', help: 'https://help.example/a' }, 'No such account.', 'https://help.example/a'],
    ['an error object whose help is null', { message: 'Nope.', help: null }, 'Nope.', null],
    ['an error object whose help is not text', { message: 'Nope.', help: 42 }, 'Nope.', null],
    ['a plain-text rejection', 'command not found', 'command not found', null],
    ['a thrown Error', new TypeError('bridge gone'), 'bridge gone', null],
    ['an object without a message', { code: 7 }, 'The action failed, and no reason was given.', null],
    ['an empty message', { message: '' }, 'The action failed, and no reason was given.', null],
    ['no value at all', undefined, 'The action failed, and no reason was given.', null],
  ])('turns %s into a CommandError', async (_what, thrown, message, help) => {
    const fake = fakeBridge(() => Promise.reject(thrown));
    const error = await rejection(callCommand(fake.transport, 'accounts.list'));
    expect(error).toBeInstanceOf(CommandError);
    expect(error.name).toBe('CommandError');
    expect(error.message).toBe(message);
    expect(error.help).toBe(help);
  });

  it('talks to the development server with the token and reads its errors', async () => {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ message: 'Bad token.', help: null }), { status: 403 }));
    vi.stubGlobal('fetch', fetchMock);
    const error = await rejection(callCommand({ kind: 'devserver', token: 'abc' }, 'app.info', { a: 1 }));
    expect(error.message).toBe('Bad token.');
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/call');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'content-type': 'application/json', 'x-wrenhollow-token': 'abc' });
    expect(JSON.parse(init.body as string)).toEqual({ name: 'app.info', args: { a: 1 } });
  });

  it('reports a development-server answer that is not JSON as a CommandError', async () => {
    vi.stubGlobal('fetch', async () => new Response('<html>', { status: 200 }));
    await expect(callCommand({ kind: 'devserver', token: 't' }, 'app.info')).rejects.toBeInstanceOf(CommandError);
  });

  it('calls through the development imitation, which refuses what it does not know', async () => {
    const { transport } = createMockTransport({ empty: false, latencyMs: 0, intelligence: 'on' });
    await expect(callCommand<{ platform: string }>(transport, 'app.info')).resolves.toMatchObject({ platform: 'linux' });
    const error = await rejection(callCommand(transport, 'no.such'));
    expect(error).toBeInstanceOf(CommandError);
    expect(error.message).toBe(NOT_READY);
    expect(error.help).toBeNull();
  });
});

describe("the backend's sentences", () => {
  afterEach(async () => {
    await setLanguage('en', ['en']);
  });

  it('reach the interface in its language, with their values, and unknown ones as they came', async () => {
    await setLanguage('de', ['de']);
    const long = `That signed in as ${', not x. Sign in with '.repeat(5000)}`;
    const cases: Array<[unknown, string]> = [
      [{ message: "This conversation isn't here any more." }, 'Diese Unterhaltung ist nicht mehr da.'],
      ["This draft isn't here any more.", 'Dieser Entwurf ist nicht mehr da.'],
      [
        { message: "The incoming server: This file couldn't be read." },
        'Der Posteingangsserver: Diese Datei konnte nicht gelesen werden.',
      ],
      [{ message: 'The outgoing server: 535 5.7.8 Authentication failed' }, 'Der Postausgangsserver: 535 5.7.8 Authentication failed'],
      [
        { message: 'That signed in as ann@x.org, not bob@y.org. Sign in with bob@y.org.' },
        'Damit wurdest du als ann@x.org angemeldet, nicht als bob@y.org. Melde dich mit bob@y.org an.',
      ],
      [{ message: 'Check these addresses: %@, a%d@x' }, 'Prüfe diese Adressen: %@, a%d@x'],
      [
        { message: "Open at sign-in couldn't be changed: The program's path can't be written to a start entry." },
        '„Bei der Anmeldung öffnen“ konnte nicht geändert werden: Der Pfad des Programms kann nicht in einen Starteintrag geschrieben werden.',
      ],
      [
        { message: "Couldn't install the update: WrenHollow couldn't restart into the new version (No such file). Quit it and open it again." },
        'Das Update konnte nicht installiert werden: WrenHollow konnte nicht in die neue Version neu starten (No such file). Beende es und öffne es erneut.',
      ],
      [
        { message: "Settings couldn't be saved: The mail database failed: disk I/O error" },
        'Die Einstellungen konnten nicht gespeichert werden: Die Mail-Datenbank ist fehlgeschlagen: disk I/O error',
      ],
      [{ message: 'The server said no.' }, 'The server said no.'],
      [{ message: long }, long],
    ];
    for (const [thrown, message] of cases) {
      const fake = fakeBridge(() => Promise.reject(thrown));
      expect((await rejection(callCommand(fake.transport, 'accounts.list'))).message).toBe(message);
    }
  });
});

describe('listenToEvents', () => {
  it('delivers bridge events until unsubscribed', async () => {
    const fake = fakeBridge(async () => null);
    const seen: unknown[] = [];
    const stop = listenToEvents(fake.transport, (event) => seen.push(event));
    fake.confirm();
    await Promise.resolve();
    // Payloads without the shape of an event never reach the views.
    for (const payload of [null, 'outboxChanged', 42, [{ kind: 'x' }], {}, { kind: 7 }]) fake.send(payload);
    fake.send({ kind: 'outboxChanged' });
    stop();
    fake.send({ kind: 'newMessage' });
    expect(seen).toEqual([{ kind: 'outboxChanged' }]);
    expect(fake.removed).toHaveBeenCalledTimes(1);
  });

  it('removes a listener whose unsubscribe came before registration completed', async () => {
    const fake = fakeBridge(async () => null);
    const seen: unknown[] = [];
    const stop = listenToEvents(fake.transport, (event) => seen.push(event));
    stop();
    fake.send({ kind: 'openToday' });
    expect(fake.removed).not.toHaveBeenCalled();
    fake.confirm();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(fake.removed).toHaveBeenCalledTimes(1);
    fake.send({ kind: 'openToday' });
    expect(seen).toEqual([]);
  });

  it('survives a bridge that refuses the listener', async () => {
    const bridge: PageBridge = {
      invoke: async () => null,
      listen: () => {
        throw new Error('no events here');
      },
    };
    const stop = listenToEvents({ kind: 'framework', bridge }, () => {});
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(() => stop()).not.toThrow();
  });

  it('reads the development server stream and closes it on unsubscribe', () => {
    const sources: Array<{ url: string; closed: boolean; onmessage: ((m: { data: string }) => void) | null }> = [];
    vi.stubGlobal(
      'EventSource',
      class {
        url: string;
        closed = false;
        onmessage: ((m: { data: string }) => void) | null = null;
        constructor(url: string) {
          this.url = url;
          sources.push(this);
        }
        close() {
          this.closed = true;
        }
      },
    );
    const seen: unknown[] = [];
    const stop = listenToEvents({ kind: 'devserver', token: 'a b&c' }, (event) => seen.push(event));
    expect(sources[0].url).toBe('/api/events?k=a%20b%26c');
    sources[0].onmessage!({ data: '{"kind":"sent","draftId":"d1"}' });
    sources[0].onmessage!({ data: 'not json' });
    sources[0].onmessage!({ data: 'null' });
    sources[0].onmessage!({ data: '{"draftId":"d2"}' });
    stop();
    expect(seen).toEqual([{ kind: 'sent', draftId: 'd1' }]);
    expect(sources[0].closed).toBe(true);
    vi.unstubAllGlobals();
  });

  it('hands the imitation its events and stops on unsubscribe', () => {
    const { engine, transport } = createMockTransport({ empty: false, latencyMs: 0, intelligence: 'on' });
    const seen: unknown[] = [];
    const stop = listenToEvents(transport, (event) => seen.push(event));
    engine.emit({ kind: 'mailboxChanged', accountId: 'a1' });
    stop();
    engine.emit({ kind: 'mailboxChanged', accountId: 'a2' });
    expect(seen).toEqual([{ kind: 'mailboxChanged', accountId: 'a1' }]);
  });
});

describe('transport detection', () => {
  const pageAt = (hash: string, bridge?: unknown) =>
    ({ location: { hash }, ...(bridge ? { __WRENHOLLOW_BRIDGE__: bridge } : {}) }) as unknown as Window;

  it.each([
    ['the page bridge wins over everything', pageAt('#k=abc', {}), 'framework'],
    ['a development-server token', pageAt('#k=abc'), 'devserver'],
    ['an empty token', pageAt('#k='), null],
    ['no fragment', pageAt(''), null],
    ['mock alone is never detected', pageAt('#mock'), null],
  ])('%s', (_what, page, kind) => {
    expect(detectTransport(page)?.kind ?? null).toBe(kind);
  });

  it.each([
    ['#mock', { empty: false, latencyMs: 40, intelligence: 'on' }, 'windows', false],
    ['#mock&slow&instant&empty&noai&platform=linux', { empty: true, latencyMs: 400, intelligence: 'none' }, 'linux', false],
    ['#mock&instant&slowdraft&firstrun', { empty: false, latencyMs: 0, intelligence: 'on', draftStepMs: 600 }, 'windows', true],
  ])('reads the imitation options of %s', (hash, options, platform, firstRun) => {
    expect(mockRequest({ hash })).toEqual({ options, platform, firstRun });
  });

  it('asks for no imitation without "mock"', () => {
    expect(mockRequest({ hash: '#instant' })).toBeNull();
  });
});

describe('values the program starts the page with', () => {
  it.each([
    ['a list of names', { fontFamilies: ['DejaVu Sans', 7, 'Noto Sans'] }, ['dejavu sans', 'noto sans']],
    ['no list', {}, null],
    ['an empty list', { fontFamilies: [] }, null],
    ['no values at all', undefined, null],
  ])('font families from %s', (_case, values, expected) => {
    const { transport } = fakeBridge(async () => null);
    if (transport.kind === 'framework' && values !== undefined) transport.bridge.values = values;
    const families = installedFontFamilies(transport);
    expect(families ? [...families] : null).toEqual(expected);
  });

  it('has no font families outside the program', () => {
    expect(installedFontFamilies({ kind: 'devserver', token: 't' })).toBeNull();
  });
});

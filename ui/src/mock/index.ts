// A development imitation of the backend, loaded only when the page address asks for
// "mock": it lets the interface run in an ordinary browser and in browser tests. Every
// interface area teaches it the commands it needs; unknown commands fail the way the
// backend does for a part that is not set up.
import type { AppEventPayload, EventHandler, MockOptions, Transport } from '../transport';
import { teachCompose } from './compose';
import { teachHygiene, teachMail } from './mail';
import { teachSettings } from './settings';
import { teachPrivacy } from './privacy';
import { teachShell } from './shell';
import { teachIntelligence } from './intel';

type Handler = (args: unknown) => unknown;

export interface MockEngine {
  readonly options: MockOptions;
  /** Commands called so far, oldest first, for development tools and tests. */
  readonly calls: Array<{ name: string; args: unknown }>;
  on(name: string, handler: Handler): void;
  /** The handler taught for a command, so one area can build on what another answers. */
  handler(name: string): Handler | undefined;
  emit(event: AppEventPayload): void;
}

export const NOT_READY = "This part of WrenHollow isn't ready yet.";

export function createMockTransport(options: MockOptions): { engine: MockEngine; transport: Transport } {
  const handlers = new Map<string, Handler>();
  const listeners = new Set<EventHandler>();
  const calls: Array<{ name: string; args: unknown }> = [];
  handlers.set('app.info', () => {
    return {
      version: '1.0.0',
      platform: 'linux',
      testOnly: false,
      launchMailto: null,
      launchShare: null,
      launchThread: null,
      setAsideDatabase: null,
    };
  });

  handlers.set('app.listening', () => null);

  const engine: MockEngine = {
    options,
    calls,
    on: (name, handler) => void handlers.set(name, handler),
    handler: (name) => handlers.get(name),
    emit: (event) => {
      for (const listener of [...listeners]) listener(structuredClone(event));
    },
  };

  teachShell(engine);
  teachMail(engine);
  teachCompose(engine);
  teachSettings(engine);
  teachPrivacy(engine);
  teachIntelligence(engine);
  teachHygiene(engine);

  const delay = () =>
    new Promise<void>((resolve) => (options.latencyMs > 0 ? setTimeout(resolve, options.latencyMs) : resolve()));

  const transport: Transport = {
    kind: 'mock',
    async handle(name, args) {
      calls.push({ name, args });
      await delay();
      const handler = handlers.get(name);
      if (!handler) throw { message: NOT_READY, help: null };
      // Answers are copied so callers can never change the imitation's own state.
      return structuredClone(await handler(args));
    },
    listen(handler) {
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
  };
  return { engine, transport };
}

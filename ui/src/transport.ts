// The interface reaches the backend through two operations only: calling a named command
// and receiving backend events. Every store goes through this file, so none of them knows
// whether the page runs inside the program, against a development server or against the
// development imitation of the backend.

import { translate } from './i18n/language';
import { translateSentence } from './i18n/sentences';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** A backend event: the JSON object of one application event, with its `kind`. */
export type AppEventPayload = { kind: string; [field: string]: unknown };

export type EventHandler = (event: AppEventPayload) => void;

/** Whether a payload has the shape of an event: an object with a text "kind". */
export function isAppEvent(payload: unknown): payload is AppEventPayload {
  return (
    typeof payload === 'object' &&
    payload !== null &&
    !Array.isArray(payload) &&
    typeof (payload as { kind?: unknown }).kind === 'string'
  );
}

/**
 * The object the desktop program places on the page's window before the interface's
 * script runs. `invoke` runs a framework command with a JSON argument object and settles
 * with its JSON answer (rejecting with the backend's error object whole); `listen`
 * registers a handler for a framework event and settles, once registered, with the
 * function that removes it.
 */
export interface PageBridge {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** What the program knows of this computer before the page starts (its installed font families). */
  values?: { fontFamilies?: unknown };
  /** The page's own window operations (the title strip uses them). */
  window?: {
    startDragging(): Promise<unknown>;
    minimize(): Promise<unknown>;
    toggleMaximize(): Promise<unknown>;
    close(): Promise<unknown>;
  };
}

export const PAGE_BRIDGE_PROPERTY = '__WRENHOLLOW_BRIDGE__';
export const FRAMEWORK_COMMAND = 'wh_call';
export const FRAMEWORK_EVENT = 'wh://event';

export type Transport =
  | { kind: 'framework'; bridge: PageBridge }
  | { kind: 'devserver'; token: string }
  | {
      kind: 'mock';
      handle: (name: string, args: unknown) => Promise<unknown>;
      listen?: (handler: EventHandler) => () => void;
    };

/** The one error of every failed call: the backend's sentence and an optional help page. */
export class CommandError extends Error {
  readonly help: string | null;

  constructor(message: string, help: string | null = null) {
    super(message);
    this.name = 'CommandError';
    this.help = help;
  }
}

export function toCommandError(value: unknown): { message: string; help: string | null } {
  if (value instanceof CommandError) return { message: value.message, help: value.help };
  if (typeof value === 'object' && value !== null) {
    const record = value as { message?: unknown; help?: unknown };
    if (typeof record.message === 'string' && record.message.trim() !== '') {
      return { message: translateSentence(record.message), help: typeof record.help === 'string' ? record.help : null };
    }
  }
  if (typeof value === 'string' && value.trim() !== '') return { message: translateSentence(value), help: null };
  // Anything else ("{code: 7}", undefined) would read "[object Object]": a sentence instead.
  return { message: translate('The action failed, and no reason was given.'), help: null };
}

function asCommandError(value: unknown): CommandError {
  if (value instanceof CommandError) return value;
  const { message, help } = toCommandError(value);
  return new CommandError(message, help);
}

function fragmentParams(location: Pick<Location, 'hash'>): URLSearchParams {
  const hash = location.hash.startsWith('#') ? location.hash.slice(1) : location.hash;
  return new URLSearchParams(hash);
}

/** The font families installed here, lower-cased, when the program's window was told them. */
export function installedFontFamilies(transport: Transport): ReadonlySet<string> | null {
  if (transport.kind !== 'framework') return null;
  const families = transport.bridge.values?.fontFamilies;
  if (!Array.isArray(families)) return null;
  const names = families.filter((name): name is string => typeof name === 'string').map((name) => name.toLowerCase());
  return names.length > 0 ? new Set(names) : null;
}

export function detectTransport(win: Window): Transport | null {
  const bridge = (win as unknown as Record<string, unknown>)[PAGE_BRIDGE_PROPERTY];
  if (typeof bridge === 'object' && bridge !== null) {
    return { kind: 'framework', bridge: bridge as PageBridge };
  }
  const token = fragmentParams(win.location).get('k');
  if (token) return { kind: 'devserver', token };
  return null;
}

async function callDevServer(token: string, name: string, args: unknown): Promise<unknown> {
  const response = await fetch('/api/call', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-wrenhollow-token': token },
    body: JSON.stringify({ name, args }),
  });
  const body: unknown = await response.json();
  if (!response.ok) throw body;
  return body;
}

export async function callCommand<T = unknown>(
  transport: Transport,
  name: string,
  args: unknown = null,
): Promise<T> {
  try {
    switch (transport.kind) {
      case 'framework':
        return (await transport.bridge.invoke(FRAMEWORK_COMMAND, { name, args })) as T;
      case 'mock':
        return (await transport.handle(name, args)) as T;
      case 'devserver':
        return (await callDevServer(transport.token, name, args)) as T;
    }
  } catch (error) {
    throw asCommandError(error);
  }
}

export function listenToEvents(transport: Transport, handler: EventHandler): () => void {
  switch (transport.kind) {
    case 'framework': {
      // Registration completes later; an unsubscribe that comes first is remembered and
      // carried out as soon as the framework hands back its remover.
      let unsubscribed = false;
      let remove: (() => void) | null = null;
      // A bridge that refuses the listener leaves the store without events; it still works
      // on what it loads itself.
      let registration: Promise<() => void>;
      try {
        registration = Promise.resolve(
          transport.bridge.listen(FRAMEWORK_EVENT, (payload) => {
            if (!unsubscribed && isAppEvent(payload)) handler(payload);
          }),
        );
      } catch (error) {
        registration = Promise.reject(error);
      }
      registration.then(
        (remover) => {
          if (unsubscribed) remover();
          else remove = remover;
        },
        () => {},
      );
      return () => {
        if (unsubscribed) return;
        unsubscribed = true;
        if (remove) remove();
      };
    }
    case 'devserver': {
      const source = new EventSource(`/api/events?k=${encodeURIComponent(transport.token)}`);
      source.onmessage = (message) => {
        let event: unknown;
        try {
          event = JSON.parse(message.data as string);
        } catch {
          return;
        }
        if (isAppEvent(event)) handler(event);
      };
      return () => source.close();
    }
    case 'mock':
      return transport.listen
        ? transport.listen((event: unknown) => {
            if (isAppEvent(event)) handler(event);
          })
        : () => {};
  }
}

export interface MockOptions {
  empty: boolean;
  latencyMs: number;
  intelligence: 'none' | 'on';
  draftStepMs?: number;
}

/** Reads what the address fragment asks of the development imitation; null without "mock". */
export function mockRequest(location: Pick<Location, 'hash'>): {
  options: MockOptions;
  platform: string;
  firstRun: boolean;
} | null {
  const params = fragmentParams(location);
  if (!params.has('mock')) return null;
  const options: MockOptions = {
    empty: params.has('empty'),
    latencyMs: params.has('slow') ? 400 : params.has('instant') ? 0 : 40,
    intelligence: params.has('noai') ? 'none' : 'on',
  };
  if (params.has('slowdraft')) options.draftStepMs = 600;
  return { options, platform: params.get('platform') ?? 'windows', firstRun: params.has('firstrun') };
}

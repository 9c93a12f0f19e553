// A scripted backend for component tests: it answers the named commands, refuses the rest
// the way the program does for a part that is not set up, records every call and can send
// events to the page.
import { act } from 'react';
import type { AppEventPayload, Transport } from '../../src/transport';

export type Handler = (args: unknown) => unknown;

export function fakeBackend(handlers: Record<string, Handler>) {
  const calls: Array<{ name: string; args: unknown }> = [];
  const listeners = new Set<(event: AppEventPayload) => void>();
  const transport: Transport = {
    kind: 'mock',
    async handle(name, args) {
      calls.push({ name, args: structuredClone(args) });
      const handler = handlers[name];
      if (!handler) throw { message: "This part of WrenHollow isn't ready yet.", help: null };
      return structuredClone(await handler(args));
    },
    listen(handler) {
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
  };
  return {
    transport,
    calls,
    named: (name: string) => calls.filter((call) => call.name === name),
    emit: (event: AppEventPayload) => act(() => listeners.forEach((listener) => listener(event))),
  };
}

/** Lets answered commands and the renders they cause run to the end. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });
}

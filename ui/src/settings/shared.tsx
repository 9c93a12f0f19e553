// What the pages of Settings share: a setting the backend holds (loaded when its page opens,
// shown changed at once, a failed save told as a notice and undone) and a titled card.
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';
import { useApp } from '../root/context';
import { toCommandError } from '../transport';

/**
 * Changes to a record the backend keeps whole, sent one after another: the backend runs
 * commands side by side, so a quick second change could be stored before the first and then
 * lose to it. Each change is a step laid over the record when its turn comes, over what the
 * backend holds then, not over what was on show when it was made: a change before it that
 * failed is not carried along. What is shown is the held record with the steps still waiting.
 */
export interface ChangeQueue<T> {
  /** The record as the backend holds it, read from it. */
  hold(value: T): void;
  change(step: (value: T) => T): Promise<void>;
}

export function createChangeQueue<T>(options: {
  /** Stores the record; answers it as the backend holds it now. */
  save: (next: T) => Promise<T>;
  /** Tells a failed save; answers what the backend holds after it, or null for no change. */
  failed: (error: unknown) => Promise<T | null>;
  show: (value: T) => void;
}): ChangeQueue<T> {
  let held: T | null = null;
  const waiting: Array<{ step: (value: T) => T }> = [];
  let queue: Promise<void> = Promise.resolve();
  const showNow = () => {
    if (held === null) return;
    let shown: T = held;
    for (const entry of waiting) shown = entry.step(shown);
    options.show(shown);
  };
  return {
    hold(value) {
      held = value;
      showNow();
    },
    change(step) {
      const entry = { step };
      waiting.push(entry);
      showNow();
      const run = queue.then(async () => {
        try {
          if (held !== null) held = await options.save(step(held));
        } catch (error) {
          held = (await options.failed(error).catch(() => null)) ?? held;
        }
        waiting.splice(waiting.indexOf(entry), 1);
        showNow();
      });
      queue = run;
      return run;
    },
  };
}

/**
 * A record the backend keeps behind a getter and a setter that takes it whole. Until the
 * first answer the value is null, so its row stays hidden; a failed load keeps it hidden.
 * A change names only the fields it changes; a refused one shows what the backend holds again.
 */
export function useBackendSetting<T extends object>(
  getter: string,
  setter: string,
): [T | null, (change: Partial<T>) => void] {
  const { api } = useApp();
  const [value, setValue] = useState<T | null>(null);
  const live = useRef(true);
  const [queue] = useState(() =>
    createChangeQueue<T>({
      save: async (next) => {
        await api.call(setter, next);
        return next;
      },
      failed: async (error) => {
        api.notify(toCommandError(error).message);
        return null;
      },
      show: (shown) => live.current && setValue(shown),
    }),
  );
  useEffect(() => {
    live.current = true;
    api.call<T>(getter).then(
      (answer) => {
        if (answer !== null && answer !== undefined) queue.hold(answer);
      },
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, [api, getter, queue]);
  return [value, (change) => void queue.change((held) => ({ ...held, ...change }))];
}

export function Card({ heading, label, children, note }: { heading?: string; label?: string; children: ReactNode; note?: string }) {
  return (
    <>
      {heading ? <h2 className="settings-heading">{heading}</h2> : null}
      <section className="settings-card" aria-label={label ?? heading}>
        {children}
      </section>
      {note ? <p className="settings-note">{note}</p> : null}
    </>
  );
}

export function Choice<T extends string | number>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: ReadonlyArray<readonly [T, string]>;
  onChange: (value: T) => void;
}) {
  return (
    <select
      aria-label={label}
      value={String(value)}
      onChange={(event) => {
        const chosen = options.find(([id]) => String(id) === event.target.value);
        if (chosen) onChange(chosen[0]);
      }}
    >
      {options.map(([id, text]) => (
        <option key={String(id)} value={String(id)}>
          {text}
        </option>
      ))}
    </select>
  );
}

/** The detail under a choice that can follow the system: named after the platform. */
export function followsSystem(platform: string): string {
  if (platform === 'windows') return translate('Follows Windows when set to System');
  if (platform === 'android') return translate('Follows Android when set to System');
  return translate('Follows the system when set to System');
}

// What the pages of Settings share: a setting the backend holds (loaded when its page opens,
// shown changed at once, a failed save told as a notice and undone) and a titled card.
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';
import { useApp } from '../root/context';
import { toCommandError } from '../transport';

/**
 * A record the backend keeps behind a getter and a setter that takes it whole. Until the
 * first answer the value is null, so its row stays hidden; a failed load keeps it hidden.
 */
export function useBackendSetting<T>(getter: string, setter: string): [T | null, (next: T) => void] {
  const { api } = useApp();
  const [value, setValue] = useState<T | null>(null);
  // What the backend holds: a refused save shows it again instead of the refused choice.
  const stored = useRef<T | null>(null);
  const changes = useRef(0);
  useEffect(() => {
    let live = true;
    api.call<T>(getter).then(
      (answer) => {
        if (!live || answer === null || answer === undefined) return;
        stored.current = answer;
        setValue(answer);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api, getter]);
  // The backend runs commands side by side: each save waits for the one before it, or a
  // quick second choice could be stored before the first and then lose to it.
  const saving = useRef<Promise<unknown>>(Promise.resolve());
  const change = (next: T) => {
    setValue(next);
    const number = ++changes.current;
    saving.current = saving.current.then(() =>
      api.call(setter, next).then(
        () => {
          stored.current = next;
        },
        (error: unknown) => {
          api.notify(toCommandError(error).message);
          // A newer choice waits for its own save and stays on show.
          if (number === changes.current && stored.current !== null) setValue(stored.current);
        },
      ),
    );
  };
  return [value, change];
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

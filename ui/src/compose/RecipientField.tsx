// One address field of the composer: chips for the recipients, typed text committed at a
// separator, Enter, Tab, a paste with several people or leaving the field, and suggestions
// from the people the user writes to.
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';
import { belongsToInputMethod } from '../shell/keyboard';
import { Icon } from '../primitives';
import { endsWithSeparator, formatRecipient, isValidAddress } from '../primitives/recipients';
import { displayName, type Person } from '../primitives/text';
import { commitTyped } from './recipients';

export const SUGGEST_DELAY_MS = 80;

export interface RecipientFieldProps {
  label: string;
  people: Person[];
  onChange: (people: Person[]) => void;
  search: (text: string) => Promise<Person[]>;
  typed: string;
  onTyped: (text: string) => void;
  autoFocus?: boolean;
}

export function RecipientField({ label, people, onChange, search, typed, onTyped, autoFocus }: RecipientFieldProps) {
  const [lastFound, setLastFound] = useState<{ text: string; people: Person[] }>({ text: '', people: [] });
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const setSuggestions = (people: Person[], text = '') => setLastFound({ text, people });
  // People found for earlier text stay on show while the search for the new text runs, but
  // only those that still hold what is typed now: a quick comma or Enter must not take someone
  // found for fewer letters.
  const usable = (text: string): Person[] => {
    let end = text.length;
    while (end > 0 && /[\s,;]/u.test(text[end - 1])) end -= 1;
    const wanted = text.slice(0, end).trim();
    if (lastFound.text === wanted) return lastFound.people;
    const needle = wanted.toLowerCase();
    return lastFound.people.filter((person) => person.address.toLowerCase().includes(needle) || person.name.toLowerCase().includes(needle));
  };
  const suggestions = usable(typed);
  const current = Math.min(active, suggestions.length - 1);

  // One search at a time: while it runs, only the newest text waits for its turn, so quick
  // typing never piles searches up in the backend, and an answer counts only while its text is
  // still the one typed.
  const latest = useRef({ text: '', people });
  latest.current = { text: typed.trim(), people };
  const searching = useRef<{ running: boolean; next: string | null }>({ running: false, next: null });
  const lookUp = (text: string) => {
    const state = searching.current;
    if (state.running) {
      state.next = text;
      return;
    }
    state.running = true;
    search(text)
      .then(
        (found) => {
          if (latest.current.text !== text) return;
          const present = new Set(latest.current.people.map((person) => person.address.toLowerCase()));
          setSuggestions(
            found.filter((person) => !present.has(person.address.toLowerCase())),
            text,
          );
          setActive(0);
        },
        () => latest.current.text === text && setSuggestions([]),
      )
      .finally(() => {
        state.running = false;
        const next = state.next;
        state.next = null;
        if (next !== null && next === latest.current.text) lookUp(next);
      });
  };

  useEffect(() => {
    const text = typed.trim();
    if (!text) {
      searching.current.next = null;
      setSuggestions([]);
      return;
    }
    const timer = setTimeout(() => lookUp(text), SUGGEST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]); // eslint-disable-line react-hooks/exhaustive-deps

  const commit = (text: string) => {
    if (text.trim() === '') return;
    const committed = commitTyped(people, text, usable(text)[0] ?? null);
    onChange(committed.people);
    onTyped('');
    setSuggestions([]);
  };
  const pick = (person: Person) => {
    onChange(commitTyped(people, formatRecipient(person)).people);
    onTyped('');
    setSuggestions([]);
    input.current?.focus();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    // Keys an input method takes (choosing a candidate, ending a composition) are its own.
    if (belongsToInputMethod(event.nativeEvent)) return;
    if (suggestions.length > 0 && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      setActive((index) => (index + (event.key === 'ArrowDown' ? 1 : suggestions.length - 1)) % suggestions.length);
    } else if (event.key === 'Escape' && suggestions.length > 0) {
      event.preventDefault();
      event.stopPropagation();
      setSuggestions([]);
    } else if (event.key === 'Enter' && !event.ctrlKey && !event.metaKey && typed.trim() !== '') {
      event.preventDefault();
      if (suggestions.length > 0) pick(suggestions[current]);
      else commit(typed);
    } else if (event.key === 'Tab' && typed.trim() !== '') {
      commit(typed);
    } else if (event.key === 'Backspace' && typed === '' && people.length > 0) {
      onChange(people.slice(0, -1));
    }
  };

  return (
    <div className="recipient-field">
      <span className="compose-label">{label}</span>
      <div className="recipient-chips">
        {/* Names come from other people's mail: each is set apart, so that direction marks in
            one cannot turn around the text that follows it, such as an address or the next chip. */}
        {people.map((person) => {
          const complete = isValidAddress(person.address);
          return (
            <span
              key={person.address}
              className={complete ? 'recipient-chip' : 'recipient-chip is-invalid'}
              title={complete ? person.address : translate('“%@” isn\'t a complete address.', person.address)}
            >
              <bdi>{displayName(person)}</bdi>
              <button
                type="button"
                className="chip-remove"
                aria-label={translate('Remove %@', displayName(person))}
                onClick={() => onChange(people.filter((other) => other !== person))}
              >
                <Icon name="close" size={10} />
              </button>
            </span>
          );
        })}
        <input
          ref={input}
          className="recipient-input"
          aria-label={label}
          value={typed}
          autoFocus={autoFocus}
          onChange={(event) => {
            const text = event.target.value;
            if (endsWithSeparator(text)) commit(text);
            else onTyped(text);
          }}
          onPaste={(event) => {
            const text = event.clipboardData.getData('text/plain');
            if (/[,;\n\r]/.test(text)) {
              event.preventDefault();
              commit(`${typed}${text}`);
            }
          }}
          onBlur={() => commit(typed)}
          onKeyDown={onKeyDown}
        />
      </div>
      {suggestions.length > 0 ? (
        <ul className="recipient-suggestions" role="listbox" aria-label={translate('Suggestions')}>
          {suggestions.map((person, index) => (
            <li
              key={person.address}
              role="option"
              aria-selected={index === current}
              className={index === current ? 'suggestion is-active' : 'suggestion'}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => pick(person)}
            >
              <bdi className="suggestion-name">{displayName(person)}</bdi>
              {person.name ? <bdi className="suggestion-address">{person.address}</bdi> : null}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

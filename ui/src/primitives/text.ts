// Small operations on names, identifiers and text shared by every view.
import { type Dispatch, type SetStateAction, useEffect, useRef, useState } from 'react';
import { translate } from '../i18n/language';

export interface Person {
  name: string;
  address: string;
}

// The mail database keeps these English stand-ins where a message gave no sender or subject
// (or its header could not be read); they are shown in the interface's language.
const STORED_SENDER = 'Unknown sender';
const STORED_SUBJECTS: ReadonlyMap<string, string> = new Map([
  ['(no subject)', '(No subject)'],
  ["(This message's details couldn't be read)", "(This message's details couldn't be read)"],
]);

/**
 * The first `limit` UTF-16 units of a text, one fewer when the cut would fall inside a
 * character written as a pair (an emoji), so no half of one is ever kept.
 */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return text.slice(0, /[\uD800-\uDBFF]/.test(text[limit - 1]) ? limit - 1 : limit);
}

/** A text of at most about `limit` UTF-16 units: a longer one is cut there and ends in "…". */
export function shortened(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return `${cutText(text, limit).trimEnd()}…`;
}

/** The name to show for a person: the stored stand-in for no sender is translated. */
export function personName(person: Person): string {
  const name = person.name.trim();
  return name === STORED_SENDER && person.address.trim() === '' ? translate('Unknown sender') : name;
}

export function displayName(person: Person): string {
  return personName(person) || person.address;
}

/** A subject as shown: a blank one, or a stored stand-in, in the interface's language. */
export function subjectText(subject: string): string {
  if (subject.trim() === '') return translate('(No subject)');
  const standIn = STORED_SUBJECTS.get(subject);
  return standIn === undefined ? subject : translate(standIn);
}

// A name set apart in running text: direction overrides inside it (U+202E and the like) end
// with it instead of turning around the text that follows. The name's own isolates are
// balanced first: a closing mark of its own would end the isolation early, and one it left
// open would take the closing mark put after it.
export function isolated(text: string): string {
  let open = 0;
  let balanced = '';
  for (const character of text) {
    if (character >= '\u2066' && character <= '\u2068') open += 1;
    else if (character === '\u2069') {
      if (open === 0) continue;
      open -= 1;
    }
    balanced += character;
  }
  return `\u2068${balanced}${'\u2069'.repeat(open)}\u2069`;
}

// Direction marks that reach past the text holding them.
const DIRECTION_MARKS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/u;

/** A name for running text, isolated when it carries direction marks and left as it is else. */
export function setApart(text: string): string {
  return DIRECTION_MARKS.test(text) ? isolated(text) : text;
}

export function initials(person: Person): string {
  const source = person.name.trim() || person.address.split('@')[0];
  const words = source
    .replace(/[^\p{L}\p{N}\s]/gu, ' ')
    .split(/\s+/u)
    .filter((word) => word.length > 0);
  if (words.length === 0) return '?';
  const first = Array.from(words[0])[0];
  const last = words.length > 1 ? Array.from(words[words.length - 1])[0] : '';
  return (first + last).toUpperCase();
}

export function joinNames(names: readonly string[]): string {
  if (names.length === 0) return '';
  if (names.length === 1) return names[0];
  return translate('%@ and %@', names.slice(0, -1).join(', '), names[names.length - 1]);
}

let idCounter = 0;

export function uniqueId(prefix: string): string {
  idCounter += 1;
  return `${prefix}-${Date.now().toString(36)}${idCounter.toString(36)}`;
}

/** The current time, refreshed every minute: enough for "5 min ago" and date labels. */
export function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

/**
 * The text of a field that saves what it holds: it follows the stored value while it shows the
 * one stored before, and keeps anything typed since. The answer to an earlier save brings that
 * save's text, which must not replace what was typed after it.
 */
export function useStoredText(stored: string): [string, Dispatch<SetStateAction<string>>] {
  const [text, setText] = useState(stored);
  const before = useRef(stored);
  useEffect(() => {
    const was = before.current;
    before.current = stored;
    setText((now) => (now === was ? stored : now));
  }, [stored]);
  return [text, setText];
}

/**
 * Runs `leave`, as it is at the last drawing, when the view goes away. A field taken away with
 * its dialog (Escape, a press beside it) gets no blur, so what it saves on leaving is saved here.
 */
export function useOnLeave(leave: () => void): void {
  const latest = useRef(leave);
  latest.current = leave;
  useEffect(() => () => latest.current(), []);
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// White space other than the line breaks (LF, CR, VT, FF, NEL, LS, PS). Every such character
// is a single UTF-16 unit.
const EDGE_BLANK = /^[^\S\n\r\v\f\u0085\u2028\u2029]$/u;

// Walked from both ends rather than matched with a trailing-blanks pattern: such a pattern
// restarts at every blank of a long inner run and reads the run again each time.
export function trimLine(text: string): string {
  let start = 0;
  let end = text.length;
  while (start < end && EDGE_BLANK.test(text[start])) start += 1;
  while (end > start && EDGE_BLANK.test(text[end - 1])) end -= 1;
  return text.slice(start, end);
}

// Reading and writing recipient addresses as people type them into address fields.
import type { Person } from './text';

// A part of an address: no blank, "@", brackets, backslash, comma, semicolon, colon or quote,
// no control character (which no header line may carry), and none of the invisible marks
// (direction overrides, zero-width characters) that make an address read as another.
const ATOM = '[^\\s@<>()\\[\\]\\\\,;:"\\p{Cc}\\p{Cf}]';
const VALID_ADDRESS = new RegExp(`^${ATOM}+@${ATOM}+\\.(?:(?!\\.)${ATOM}){2,}$`, 'u');

export function isValidAddress(text: string): boolean {
  const address = text.trim();
  if (address.startsWith('.') || !VALID_ADDRESS.test(address)) return false;
  const domain = address.slice(address.lastIndexOf('@') + 1);
  return !domain.startsWith('.') && !domain.includes('..');
}

// Inside a quoted name, a backslash before a quote or a backslash keeps that character in the
// name (as formatRecipient writes them), so a quote there does not close the name.
function escapedQuote(text: string, index: number, inQuotes: boolean): boolean {
  return inQuotes && text[index] === '\\' && (text[index + 1] === '"' || text[index + 1] === '\\');
}

export function splitRecipients(text: string): string[] {
  const parts: string[] = [];
  let inQuotes = false;
  let inBrackets = false;
  let part = '';
  for (let index = 0; index < text.length; index += 1) {
    const char = text[index];
    if (escapedQuote(text, index, inQuotes)) {
      part += text.slice(index, index + 2);
      index += 1;
      continue;
    }
    if (char === '"' && !inBrackets) inQuotes = !inQuotes;
    else if (char === '<' && !inQuotes) inBrackets = true;
    else if (char === '>' && !inQuotes) inBrackets = false;
    else if (!inQuotes && !inBrackets && (char === ',' || char === ';' || char === '\n' || char === '\r')) {
      parts.push(part);
      part = '';
      continue;
    }
    part += char;
  }
  parts.push(part);
  return parts.map((p) => p.trim()).filter((p) => p.length > 0);
}

export function endsWithSeparator(text: string): boolean {
  const match = /[,;]\s*$/u.exec(text);
  if (!match) return false;
  let inQuotes = false;
  let inBrackets = false;
  const head = text.slice(0, match.index);
  for (let index = 0; index < head.length; index += 1) {
    const char = head[index];
    if (escapedQuote(head, index, inQuotes)) {
      index += 1;
      continue;
    }
    if (char === '"' && !inBrackets) inQuotes = !inQuotes;
    else if (char === '<' && !inQuotes) inBrackets = true;
    else if (char === '>' && !inQuotes) inBrackets = false;
  }
  return !inQuotes && !inBrackets;
}

export function parseRecipient(text: string): Person | null {
  const trimmed = text.trim();
  // A name followed by an address in angle brackets: the text ends in ">" and its last "<" opens
  // the address. Found by position rather than by a pattern, which read a long text with a "<"
  // and many blanks over and over, for minutes.
  const open = trimmed.endsWith('>') ? trimmed.lastIndexOf('<') : -1;
  const inner = open >= 0 ? trimmed.slice(open + 1, -1) : null;
  if (inner !== null && !inner.includes('>')) {
    const address = inner.trim();
    if (!isValidAddress(address)) return null;
    let name = trimmed.slice(0, open).trim();
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) {
      name = name.slice(1, -1).replace(/\\(["\\])/g, '$1').trim();
    } else {
      name = name.replace(/\\"/g, '"').trim();
    }
    return { name: name === address ? '' : name, address };
  }
  const address = trimmed.replace(/^mailto:/i, '');
  return isValidAddress(address) ? { name: '', address } : null;
}

export function parseRecipients(text: string): { people: Person[]; invalid: string[] } {
  const people: Person[] = [];
  const invalid: string[] = [];
  for (const part of splitRecipients(text)) {
    const person = parseRecipient(part);
    if (person) people.push(person);
    else invalid.push(part);
  }
  return { people, invalid };
}

export function mergeRecipients(list: readonly Person[], added: readonly Person[]): Person[] {
  const seen = new Set(list.map((person) => person.address.toLowerCase()));
  const merged = [...list];
  for (const person of added) {
    const key = person.address.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    merged.push(person);
  }
  return merged;
}

export function formatRecipient(person: Person): string {
  // Line breaks separate people in typed text, so a name never carries one into it.
  const name = person.name
    .split(/[\r\n]+/)
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .join(' ');
  if (!name || name === person.address) return person.address;
  if (/[",;<>@]/u.test(name)) {
    return `"${name.replace(/["\\]/g, '\\$&')}" <${person.address}>`;
  }
  return `${name} <${person.address}>`;
}

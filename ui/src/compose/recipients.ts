// Turning what the user typed into an address field into recipients.
import { isValidAddress, mergeRecipients, parseRecipient, splitRecipients } from '../primitives/recipients';
import type { Person } from '../primitives/text';

export interface Committed {
  people: Person[];
  /** Pieces that are not complete addresses, in the order typed. */
  invalid: string[];
}

/**
 * Adds the typed text to a field's recipients. A piece that is not a complete address
 * becomes a marked chip holding the text; when the whole text was one such piece and a
 * suggestion is showing, the suggestion is taken instead.
 */
export function commitTyped(list: readonly Person[], text: string, suggestion: Person | null = null): Committed {
  const pieces = splitRecipients(text);
  if (pieces.length === 1 && !parseRecipient(pieces[0]) && suggestion) {
    return { people: mergeRecipients(list, [suggestion]), invalid: [] };
  }
  const added: Person[] = [];
  const invalid: string[] = [];
  for (const piece of pieces) {
    const person = parseRecipient(piece);
    if (person) added.push(person);
    else {
      invalid.push(piece);
      added.push({ name: '', address: piece });
    }
  }
  return { people: mergeRecipients(list, added), invalid };
}

export function incompleteAddresses(people: readonly Person[]): string[] {
  return people.filter((person) => !isValidAddress(person.address)).map((person) => person.address);
}

import { act, useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecipientField, SUGGEST_DELAY_MS } from '../../src/compose/RecipientField';
import type { Person } from '../../src/primitives/text';
import { press, render } from './render';

const zoe: Person = { name: 'Zoe Adams', address: 'zoe@example.org' };
// A sender's name ending in a right-to-left override, which would show the text after it backwards.
const mallory: Person = { name: 'Mallory \u202E', address: 'gro.elpmaxe@yrollam.example' };

// A field whose search knows Zoe for "z" and "zo" and is still busy with any other text.
function Field({ onPeople, found = [zoe] }: { onPeople: (people: Person[]) => void; found?: Person[] }) {
  const [people, setPeople] = useState<Person[]>([]);
  const [typed, setTyped] = useState('');
  return (
    <RecipientField
      label="To"
      people={people}
      onChange={(next) => {
        setPeople(next);
        onPeople(next);
      }}
      search={(text) => (text === 'z' || text === 'zo' ? Promise.resolve(found) : new Promise<Person[]>(() => {}))}
      typed={typed}
      onTyped={setTyped}
    />
  );
}

function type(input: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function waitForSearch() {
  await act(async () => {
    vi.advanceTimersByTime(SUGGEST_DELAY_MS);
    await Promise.resolve();
  });
}

let unmount: (() => void) | null = null;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  unmount?.();
  unmount = null;
  vi.useRealTimers();
});

describe('the recipient field while a search is under way', () => {
  // Each row: what is typed after Zoe was suggested for "z", how it is committed, and who lands
  // in the field.
  it.each([
    ['zed@example.org', 'Enter', [{ name: '', address: 'zed@example.org' }]],
    ['zed,', null, [{ name: '', address: 'zed' }]],
    ['zo', 'Enter', [zoe]],
    ['zoe adams,', null, [zoe]],
  ] as const)('typing %j then %s adds %j', async (text, key, expected) => {
    let people: Person[] = [];
    const view = render(<Field onPeople={(next) => (people = next)} />);
    unmount = view.unmount;
    const input = view.container.querySelector('input')!;
    type(input, 'z');
    await waitForSearch();
    expect(view.container.querySelectorAll('[role="option"]')).toHaveLength(1);
    type(input, text);
    if (key) press(input, key);
    expect(people).toEqual(expected);
  });
});

it('keeps direction marks in a name from turning the address or the next chip around', async () => {
  const view = render(<Field onPeople={() => {}} found={[mallory, zoe]} />);
  unmount = view.unmount;
  const input = view.container.querySelector('input')!;
  type(input, 'z');
  await waitForSearch();
  const options = Array.from(view.container.querySelectorAll('[role="option"]'));
  expect(options.map((option) => Array.from(option.children).map((part) => [part.tagName, part.textContent]))).toEqual([
    [['BDI', mallory.name], ['BDI', mallory.address]],
    [['BDI', zoe.name], ['BDI', zoe.address]],
  ]);
  press(input, 'Enter');
  type(input, 'z');
  await waitForSearch();
  press(input, 'Enter');
  const chips = Array.from(view.container.querySelectorAll('.recipient-chip'));
  expect(chips.map((chip) => chip.querySelector('bdi')?.textContent)).toEqual([mallory.name, zoe.name]);
});

describe('the recipient field under an input method', () => {
  // Each row: how the input method marks the key, and the key it takes while a name is half typed.
  it.each([
    [{ isComposing: true }, 'Enter'],
    [{ keyCode: 229 }, 'Enter'],
    [{ keyCode: 229 }, 'Tab'],
  ] as const)('leaves %o %s to the input method', async (ime, key) => {
    let people: Person[] = [];
    const view = render(<Field onPeople={(next) => (people = next)} />);
    unmount = view.unmount;
    const input = view.container.querySelector('input')!;
    type(input, 'z');
    await waitForSearch();
    press(input, key, ime);
    expect(people).toEqual([]);
    expect(input.value).toBe('z');
    expect(view.container.querySelector('[role="option"]')?.getAttribute('aria-selected')).toBe('true');
    press(input, 'Enter');
    expect(people).toEqual([zoe]);
  });
});

it('runs one search at a time, then only the newest text, and never shows people found for older text', async () => {
  const calls: string[] = [];
  const answers: Array<(people: Person[]) => void> = [];
  function Slow() {
    const [typed, setTyped] = useState('');
    return (
      <RecipientField
        label="To"
        people={[]}
        onChange={() => {}}
        search={(text) => {
          calls.push(text);
          return new Promise<Person[]>((resolve) => answers.push(resolve));
        }}
        typed={typed}
        onTyped={setTyped}
      />
    );
  }
  const view = render(<Slow />);
  unmount = view.unmount;
  const input = view.container.querySelector('input')!;
  for (const text of ['a', 'al', 'ali', 'alic']) {
    type(input, text);
    await waitForSearch();
  }
  expect(calls).toEqual(['a']);
  await act(async () => answers[0]([{ name: 'Al Old', address: 'al@example.org' }]));
  expect(calls).toEqual(['a', 'alic']);
  expect(view.container.querySelectorAll('[role="option"]')).toHaveLength(0);
  await act(async () => answers[1]([{ name: 'Alice', address: 'alice@example.org' }]));
  const options = Array.from(view.container.querySelectorAll('[role="option"]'));
  expect(options.map((option) => option.textContent)).toEqual([expect.stringContaining('Alice')]);
});

import { describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../src/i18n/language';
import {
  displayName,
  endsWithSeparator,
  escapeHtml,
  formatRecipient,
  initials,
  isolated,
  isValidAddress,
  joinNames,
  mergeRecipients,
  parseRecipient,
  parseRecipients,
  splitRecipients,
  subjectText,
  trimLine,
  uniqueId,
} from '../../src/primitives';
import { senderText } from '../../src/mail/list';
import { personText } from '../../src/mail/Reader';

describe('names', () => {
  it.each([
    [{ name: 'ada lovelace', address: 'ada@example.com' }, 'AL'],
    [{ name: '', address: 'grace.hopper@example.com' }, 'GH'],
    [{ name: '  Émile  ', address: 'e@example.com' }, 'É'],
    [{ name: 'Jean-Luc de la Tour', address: 'j@example.com' }, 'JT'],
    [{ name: '(!!)', address: 'x@example.com' }, '?'],
    [{ name: '', address: '@example.com' }, '?'],
  ])('initials of %j are %s', (person, shown) => {
    expect(initials(person)).toBe(shown);
  });

  it.each([
    ['Work', '\u2068Work\u2069'],
    ['\u202eevil', '\u2068\u202eevil\u2069'],
    // A closing mark of its own would end the isolation before the override inside it.
    ['\u2069\u202eevil', '\u2068\u202eevil\u2069'],
    // An isolate it leaves open is closed before the name's own end.
    ['\u2067Label', '\u2068\u2067Label\u2069\u2069'],
    ['\u2066a\u2069\u2069b', '\u2068\u2066a\u2069b\u2069'],
  ])('isolates %j as %j', (name, shown) => {
    expect(isolated(name)).toBe(shown);
  });

  it('shows the trimmed name, else the address', () => {
    expect(displayName({ name: '  Bo  ', address: 'bo@example.com' })).toBe('Bo');
    expect(displayName({ name: '   ', address: 'bo@example.com' })).toBe('bo@example.com');
  });

  it('shows the stand-ins stored for a missing sender or subject in the interface language', async () => {
    await setLanguage('de', ['de']);
    try {
      const unknown = { name: 'Unknown sender', address: '' };
      const shown: Array<[string, string]> = [
        [displayName(unknown), 'Unbekannter Absender'],
        [personText(unknown), '\u2068Unbekannter Absender\u2069'],
        [JSON.stringify(senderText([unknown], new Set())), JSON.stringify({ kind: 'names', text: 'Unbekannter Absender', names: ['Unbekannter Absender'] })],
        [subjectText('(no subject)'), '(Kein Betreff)'],
        [subjectText('  '), '(Kein Betreff)'],
        [subjectText("(This message's details couldn't be read)"), '(Die Angaben dieser Nachricht konnten nicht gelesen werden)'],
        // A person or subject that only looks like a stand-in keeps its own words.
        [displayName({ name: 'Unknown sender', address: 'who@example.com' }), 'Unknown sender'],
        [subjectText('(No Subject)'), '(No Subject)'],
        [subjectText('constructor'), 'constructor'],
      ];
      for (const [actual, expected] of shown) expect(actual).toBe(expected);
    } finally {
      await setLanguage('en', ['en']);
    }
  });

  it.each([
    [[], ''],
    [['Ana'], 'Ana'],
    [['Ana', 'Bo'], 'Ana and Bo'],
    [['Ana', 'Bo', 'Cy'], 'Ana, Bo and Cy'],
  ])('joins %j as %s', async (names, shown) => {
    await setLanguage('en', ['en']);
    expect(joinNames(names)).toBe(shown);
  });

  it('makes identifiers that never repeat, even within one millisecond', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const ids = new Set(Array.from({ length: 50 }, () => uniqueId('draft')));
    expect(ids.size).toBe(50);
    expect([...ids][0]).toMatch(/^draft-[0-9a-z]+$/);
  });
});

describe('text', () => {
  it('escapes markup but leaves the apostrophe', () => {
    expect(escapeHtml(`<a href="x">Tom & Jerry's</a>`)).toBe('&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry\'s&lt;/a&gt;');
  });

  it('trims blanks and tabs but keeps line breaks at the ends', () => {
    expect(trimLine(' \t\u00a0text \u2003')).toBe('text');
    expect(trimLine('\n text \r')).toBe('\n text \r');
    expect(trimLine('\u2028 a \u2029')).toBe('\u2028 a \u2029');
    expect(trimLine('   ')).toBe('');
  });

  it('trims a line whose inner run of blanks is a million long', () => {
    const inner = ' \t'.repeat(500_000);
    expect(trimLine(`  a${inner}b\t `)).toBe(`a${inner}b`);
  });
});

describe('recipients', () => {
  it.each([
    ['ada@example.com', true],
    ['  ada@example.com  ', true],
    ['a.b+c@mail.example.co', true],
    ['ada@example.c', false],
    ['ada@example', false],
    ['ada@@example.com', false],
    ['.ada@example.com', false],
    ['ada@.example.com', false],
    ['ada@example..com', false],
    ['ada@exa mple.com', false],
    ['ada,b@example.com', false],
    ['ada@example.c.', false],
    ['élodie@exämple.fr', true],
    // Invisible marks no real address holds: a right-to-left override shows the rest backwards
    // (this one reads "evil.ceo@company.com"), a zero-width space hides a look-alike.
    ['\u202emoc.ynapmoc@oec.live', false],
    ['ceo@company.com\u200b.example', false],
    ['ceo\u2066@company.com', false],
    ['ceo\u0000@company.com', false],
    ['ceo@compa\u0007ny.com', false],
    ['ceo@company.com\u007f', false],
    ['ceo\u0085@company.com', false],
  ])('%j is valid: %s', (text, valid) => {
    expect(isValidAddress(text)).toBe(valid);
  });

  it.each([
    ['a@x.com, b@x.com; c@x.com\nd@x.com', ['a@x.com', 'b@x.com', 'c@x.com', 'd@x.com']],
    ['"Doe, Jane" <jane@x.com>, bo@x.com', ['"Doe, Jane" <jane@x.com>', 'bo@x.com']],
    ['Team <a,b@x.com>; ,, ', ['Team <a,b@x.com>']],
    ['"O\\"Neil, Pat" <pat@x.com>, bo@x.com', ['"O\\"Neil, Pat" <pat@x.com>', 'bo@x.com']],
  ])('splits %j', (text, parts) => {
    expect(splitRecipients(text)).toEqual(parts);
  });

  it.each([
    ['ada@x.com,', true],
    ['ada@x.com ;  ', true],
    ['"Doe, ', false],
    ['Team <a,', false],
    ['"O\\"Neil, ', false],
    ['"O\\"Neil" <pat@x.com>,', true],
    ['ada@x.com', false],
  ])('%j ends a recipient: %s', (text, ended) => {
    expect(endsWithSeparator(text)).toBe(ended);
  });

  it.each([
    ['"Doe, Jane" <jane@x.com>', { name: 'Doe, Jane', address: 'jane@x.com' }],
    ['Jane Doe <  jane@x.com >', { name: 'Jane Doe', address: 'jane@x.com' }],
    ['"Say \\"hi\\"" <hi@x.com>', { name: 'Say "hi"', address: 'hi@x.com' }],
    ['jane@x.com <jane@x.com>', { name: '', address: 'jane@x.com' }],
    ['MAILTO:bo@x.com', { name: '', address: 'bo@x.com' }],
    ['Jane <not-an-address>', null],
    ['Jane <jane@x.com> extra', null],
    ['<b> <jane@x.com>', { name: '<b>', address: 'jane@x.com' }],
    ['Jane <jane@x.com> >', null],
    ['Jane <jane@x.com', null],
    ['just words', null],
  ])('parses %j', (text, person) => {
    expect(parseRecipient(text)).toEqual(person);
  });

  it('keeps the parts it cannot read, as written', () => {
    expect(parseRecipients('Ana <ana@x.com>, nonsense; bo@x.com')).toEqual({
      people: [
        { name: 'Ana', address: 'ana@x.com' },
        { name: '', address: 'bo@x.com' },
      ],
      invalid: ['nonsense'],
    });
  });

  it('adds only people whose address is not there yet, ignoring case', () => {
    const merged = mergeRecipients(
      [{ name: 'Ana', address: 'Ana@x.com' }],
      [
        { name: '', address: 'ana@X.com' },
        { name: 'Bo', address: 'bo@x.com' },
        { name: 'Bo again', address: 'BO@x.com' },
      ],
    );
    expect(merged.map((p) => p.address)).toEqual(['Ana@x.com', 'bo@x.com']);
  });

  it.each([
    [{ name: '', address: 'a@x.com' }, 'a@x.com'],
    [{ name: 'a@x.com', address: 'a@x.com' }, 'a@x.com'],
    [{ name: ' Jane Doe ', address: 'j@x.com' }, 'Jane Doe <j@x.com>'],
    [{ name: 'Doe, Jane', address: 'j@x.com' }, '"Doe, Jane" <j@x.com>'],
    [{ name: 'Say "hi"', address: 'h@x.com' }, '"Say \\"hi\\"" <h@x.com>'],
    // A sender's name can hold line breaks (an encoded word may say anything); written as they
    // are, they would cut the person in two where the text is read back.
    [{ name: 'Ana\r\nLima', address: 'a@x.com' }, 'Ana Lima <a@x.com>'],
    [{ name: 'Lima,\n Ana', address: 'a@x.com' }, '"Lima, Ana" <a@x.com>'],
  ])('writes %j as %s', (person, text) => {
    expect(formatRecipient(person)).toBe(text);
    expect(parseRecipients(text).people).toHaveLength(1);
  });

  it('reads back what it writes', () => {
    for (const person of [
      { name: 'Doe, Jane', address: 'j@x.com' },
      { name: 'Say "hi"; <now>', address: 'h@x.com' },
      { name: 'O"Neil, Pat', address: 'pat@x.com' },
      { name: '27" screen; used', address: 'sale@x.com' },
      // A backslash at the end of a quoted name must not take the closing quote with it.
      { name: 'Smith, J\\', address: 'js@x.com' },
      { name: 'a\\"b, c\\\\', address: 'ab@x.com' },
      { name: 'Dept\\Sales', address: 'ds@x.com' },
    ]) {
      expect(parseRecipients(formatRecipient(person)).people).toEqual([person]);
      const next = { name: 'Bo', address: 'bo@x.com' };
      const text = `${formatRecipient(person)}, ${formatRecipient(next)}`;
      expect(parseRecipients(text)).toEqual({ people: [person, next], invalid: [] });
      expect(endsWithSeparator(`${formatRecipient(person)},`)).toBe(true);
    }
  });
});

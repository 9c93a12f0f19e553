import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../src/i18n/language';
import { translateSentence } from '../../src/i18n/sentences';
import type { AccountView } from '../../src/mail/views';
import { accountStatus } from '../../src/settings/Accounts';

afterEach(async () => {
  await setLanguage('en', ['en']);
});

describe('what the checks before sending say', () => {
  it('reads in the interface language with the addresses, counts and lists it names', async () => {
    await setLanguage('de', ['de']);
    const cases: Array<[string, string]> = [
      ['ann@examp1e.com looks like an address you write to', 'ann@examp1e.com sieht aus wie eine Adresse, an die du schreibst'],
      [
        "examp1e.com looks like example.com, where you've written before. Check it's the right address.",
        'examp1e.com sieht aus wie example.com, wohin du schon geschrieben hast. Prüfe, ob die Adresse stimmt.',
      ],
      ['At acme.com you usually write to a@acme.com and b@acme.com.', 'Bei acme.com schreibst du sonst an a@acme.com und b@acme.com.'],
      ['Replying to 12 people', 'Antwort an 12 Personen'],
      [
        "a@x.org, b@y.org, c@z.org and 2 more weren't on the message you're answering.",
        'a@x.org, b@y.org, c@z.org und 2 weitere standen nicht auf der Nachricht, die du beantwortest.',
      ],
      ['“[Name]” is still in the message.', '“[Name]” steht noch in der Nachricht.'],
      [
        "A private key and 1 more is in the message. Anyone it's forwarded to can read it.",
        'Ein privater Schlüssel und 1 weitere steht in der Nachricht. Alle, an die sie weitergeleitet wird, können es lesen.',
      ],
      ['No subject', 'Kein Betreff'],
      // Only a value is read as a list; a sentence nobody knows stays whole.
      ['Tom and Jerry', 'Tom and Jerry'],
      ['The server closed the connection and 3 more', 'The server closed the connection and 3 more'],
    ];
    for (const [english, german] of cases) expect(translateSentence(english)).toBe(german);
  });

  it('leaves a text that almost matches many times as it came', () => {
    const hostile = `${' looks like '.repeat(150)}x`;
    expect(translateSentence(hostile)).toBe(hostile);
    const long = `${'a looks like b, where '.repeat(5000)}`;
    expect(translateSentence(long)).toBe(long);
  });
});

describe("an account's trouble", () => {
  it('reads in the interface language when the backend names it, and as it came otherwise', async () => {
    await setLanguage('fr', ['fr']);
    const status = (message: string) =>
      accountStatus({ state: { kind: 'needsSignIn', message } } as unknown as AccountView).text;
    expect(status("Signing in with Microsoft isn't available in this copy of WrenHollow yet.")).toBe(
      'La connexion avec Microsoft n’est pas encore disponible dans cette copie de WrenHollow.',
    );
    expect(status('LOGIN failed: [AUTHENTICATIONFAILED]')).toBe('LOGIN failed: [AUTHENTICATIONFAILED]');
  });
});

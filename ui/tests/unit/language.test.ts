import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import de from '../../src/i18n/de';
import es from '../../src/i18n/es';
import fr from '../../src/i18n/fr';
import ptBR from '../../src/i18n/pt-BR';
import {
  type Catalog,
  chooseCode,
  currentLanguage,
  currentLocale,
  englishCatalog,
  formattingLocale,
  pluralForms,
  setCatalogLoadersForTesting,
  setLanguage,
  themeDisplayName,
  translate,
} from '../../src/i18n/language';
import { BACKEND_TEMPLATES } from '../../src/i18n/sentences';

const realLoaders = {
  es: () => import('../../src/i18n/es'),
  de: () => import('../../src/i18n/de'),
  fr: () => import('../../src/i18n/fr'),
  'pt-BR': () => import('../../src/i18n/pt-BR'),
};

afterEach(async () => {
  setCatalogLoadersForTesting(realLoaders);
  await setLanguage('en', ['en']);
});

describe('catalogs', () => {
  it.each([
    ['de', de.strings],
    ['es', es.strings],
    ['fr', fr.strings],
    ['pt-BR', ptBR.strings],
  ] as Array<[string, Catalog]>)('%s has exactly the English keys, with complete plural entries', (_code, strings) => {
    expect(Object.keys(strings).sort()).toEqual(Object.keys(englishCatalog).sort());
    for (const [key, entry] of Object.entries(strings)) {
      if (typeof entry === 'string') continue;
      expect(entry.one, key).toBeTypeOf('string');
      expect(entry.other, key).toBeTypeOf('string');
    }
  });

  it('counts a text in every catalog where one catalog counts it, keeping the number in each form', () => {
    const catalogs: Array<[string, Catalog]> = [
      ['en', englishCatalog],
      ['de', de.strings],
      ['es', es.strings],
      ['fr', fr.strings],
      ['pt-BR', ptBR.strings],
    ];
    const values = (text: string) => (text.match(/%(?:\d+\$)?(?:@|lld|ld|d)/g) ?? []).length;
    const counted = new Set(
      catalogs.flatMap(([, strings]) => Object.keys(strings).filter((key) => typeof strings[key] === 'object')),
    );
    const faults: string[] = [];
    for (const key of counted) {
      for (const [code, strings] of catalogs) {
        const entry = strings[key];
        if (typeof entry !== 'object') faults.push(`${code}: ${key} is one text for every count`);
        // The form for one may spell the number out ("once").
        if (typeof entry === 'object')
          for (const [form, text] of Object.entries(entry)) {
            const dropped = text === undefined ? 0 : values(key) - values(text);
            if (dropped !== 0 && !(dropped === 1 && form === 'one'))
              faults.push(`${code}: ${key} (${form}) drops a value`);
          }
      }
    }
    expect(faults).toEqual([]);
  });

  it('names a category or the Morning brief with the same words wherever a text points to it', () => {
    const QUIET_CATEGORIES =
      "Who it's from, the subject and the summary, for mail in your Inbox. Updates and Promotions stay quiet. Click one to open the conversation.";
    const naming: Array<[string, string[]]> = [
      [
        'Notifications',
        [
          '%@ as notifications',
          'Treat Sender as Notifications',
          'Stop Treating Sender as Notifications',
          '%@ goes to Notifications',
          "Mail from this sender isn't going to Notifications.",
        ],
      ],
      ['Morning brief', ['Your Morning brief', 'Your Morning brief: %@', 'Morning brief time']],
      ['Primary', ['%@ goes to Primary again', 'A category files mail by sender or subject, beside Primary, Updates and Promotions.']],
      ['Updates', ['A category files mail by sender or subject, beside Primary, Updates and Promotions.', QUIET_CATEGORIES]],
      ['Promotions', ['A category files mail by sender or subject, beside Primary, Updates and Promotions.', QUIET_CATEGORIES]],
    ];
    for (const [code, strings] of [
      ['en', englishCatalog],
      ['de', de.strings],
      ['es', es.strings],
      ['fr', fr.strings],
      ['pt-BR', ptBR.strings],
    ] as Array<[string, Catalog]>) {
      for (const [category, keys] of naming) {
        const word = String(strings[category]).toLowerCase();
        for (const key of keys) expect(String(strings[key]).toLowerCase(), `${code}: ${key}`).toContain(word);
      }
    }
  });

  it('holds every text the interface asks for by name, also where it picks one of two', () => {
    const sources = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
        entry.isDirectory() ? sources(join(dir, entry.name)) : /\.tsx?$/.test(entry.name) ? [join(dir, entry.name)] : [],
      );
    // A quoted text, in single or double quotes.
    const literal = String.raw`(?:'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)")`;
    const direct = new RegExp(String.raw`translate\(\s*` + literal, 'g');
    const either = new RegExp(String.raw`translate\([^(),\n]*?\?\s*` + literal + String.raw`\s*:\s*` + literal + String.raw`\s*[,)]`, 'g');
    const missing: string[] = [];
    for (const file of sources(join(__dirname, '../../src'))) {
      const text = readFileSync(file, 'utf8');
      for (const match of [...text.matchAll(direct), ...text.matchAll(either)]) {
        for (const key of match.slice(1).filter((group) => group !== undefined)) {
          const plain = key.replace(/\\(.)/g, '$1');
          if (!(plain in englishCatalog)) missing.push(`${file}: ${plain}`);
        }
      }
    }
    expect(missing).toEqual([]);
  });

  it("holds every sentence the backend writes, whole or as the template of one with values", () => {
    const sources = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
        entry.isDirectory() ? sources(join(dir, entry.name)) : /\.[ch]pp$/.test(entry.name) ? [join(dir, entry.name)] : [],
      );
    // ApiError("…") with its adjacent literals, and whether a value is added after them.
    const error = /ApiError\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)(\+)?/g;
    const leads = BACKEND_TEMPLATES.map((template) => template.slice(0, template.indexOf('%@')));
    const missing: string[] = [];
    let found = 0;
    for (const file of sources(join(__dirname, '../../../src'))) {
      for (const match of readFileSync(file, 'utf8').matchAll(error)) {
        const text = [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((part) => part[1].replace(/\\(.)/g, '$1')).join('');
        found += 1;
        const covered = match[2] ? leads.includes(text) : text in englishCatalog;
        if (!covered) missing.push(`${file}: ${text}`);
      }
    }
    expect(found).toBeGreaterThan(40);
    expect(missing).toEqual([]);
    for (const template of BACKEND_TEMPLATES) expect(englishCatalog).toHaveProperty([template]);
  });

  it('holds every sentence the rule, sender, category and rule-writing commands keep as constants', () => {
    // Sentences kept under a name ("conversation_gone_sentence") reach ApiError by that name.
    const root = join(__dirname, '../../../src/api');
    const constant = /_sentence\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g;
    const missing: string[] = [];
    let found = 0;
    for (const file of [join(root, 'hygiene/hygiene.hpp'), join(root, 'ai/ai_commands.hpp')]) {
      for (const match of readFileSync(file, 'utf8').matchAll(constant)) {
        const text = [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((part) => part[1].replace(/\\(.)/g, '$1')).join('');
        found += 1;
        if (!(text in englishCatalog)) missing.push(`${file}: ${text}`);
      }
    }
    expect(found).toBeGreaterThan(10);
    expect(missing).toEqual([]);
  });

  it('holds every sentence the backend can show, whole or as the template of one with values', () => {
    // What the backend writes for the interface: a text (or the opening of one that goes on with a
    // value) that begins as a sentence. Their SQL, protocol commands, the words they look for in a
    // server's answer, MIME headers and provider names are no such text, nor are the joining of a
    // sentence to the server's words and a size, whose parts and values are read on their own.
    const root = join(__dirname, '../../../src');
    const tree = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((entry) => (entry.isDirectory() ? tree(join(dir, entry.name)) : [join(dir, entry.name)]));
    // Not for the interface: what assistants are told (their tools and their relay), the answers
    // to a message frame's picture requests, which the frame never shows, and the key store's own
    // words, which follow a translated opening as they are.
    const elsewhere = new Set(
      ['api/assistants/host.cpp', 'api/assistants/tools.cpp', 'api/assistants/server.cpp', 'api/privacy/remote_pictures.cpp', 'store/secrets.cpp'].map((file) => join(root, file)),
    );
    const files = [
      ...['sync', 'smtp', 'api', 'store'].flatMap((dir) => tree(join(root, dir))),
      ...['errors.cpp', 'errors.hpp', 'connect.cpp', 'session_messages.cpp', 'session_watch.cpp'].map((name) => join(root, 'imap', name)),
      ...['guarded_http.hpp', 'test_only.cpp'].map((name) => join(root, 'core', name)),
      join(root, 'mime/safety.cpp'),
      ...['command_bridge.cpp', 'framework/desktop.cpp', 'framework/page_bridge.cpp'].map((name) => join(root, 'app', name)),
      join(root, 'platform/private_files.cpp'),
      ...['failures.cpp', 'failures.hpp', 'local_server.cpp', 'stream.hpp', 'transport.cpp'].map((name) => join(root, 'intel/ai', name)),
      join(root, 'app/services/startup.hpp'),
      join(root, 'platform/minisign.cpp'),
    ].filter((file) => /\.[ch]pp$/.test(file) && !elsewhere.has(file));
    const literals = /((?:"(?:[^"\\\n]|\\.)*"\s*)+)(\+)?/g;
    const notShown =
      /^(?:SELECT|UPDATE|INSERT|DELETE|WITH|FROM|NOT|NULL|COALESCE|PRAGMA|MAIL|RCPT|AUTH|EHLO|HELO|UID|HEADER|Content-|HTTP\/)\b|^[^a-z]*$|^This is a multi-part message in MIME format\.$|^(?:Proton Mail Bridge|Proton Mail|iCloud Mail|Yahoo Mail|AOL Mail|Zoho Mail|LM Studio|Mobile User|WrenHollow Attachments)$|^%@ It said: %@$|^%@ bytes$|^(?:Mail from|File into|Flight(?: to)?|Train to|Stay at|Parcel from|Car hire:|Pay(?: invoice)?) %@$|\.ics$/;
    const keys = Object.keys(englishCatalog);
    const missing: string[] = [];
    let found = 0;
    for (const file of files) {
      const code = readFileSync(file, 'utf8').replace(/^\s*\/\/.*$/gm, '');
      for (const match of code.matchAll(literals)) {
        const words = [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)]
          .map((part) => part[1].replace(/\\u([0-9a-fA-F]{4})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16))).replace(/\\(.)/g, '$1'))
          .join('')
          .replaceAll('{}', '%@');
        // A text that ends in a blank is the opening of one that goes on with a value, also when
        // it is kept under a name; a sentence followed by advice of its own brings its own space.
        const text = (match[2] || /\s$/.test(words) ? `${words}%@` : words).replace(/\.%@$/, '. %@');
        if (!/^(?:[A-Z]\S*|iCloud|%@|“%@”) /.test(text) || notShown.test(text)) continue;
        found += 1;
        // A sentence the code goes on with after its opening ("… It said: " and the server's words).
        const candidates = text in englishCatalog ? [text] : keys.filter((candidate) => candidate.startsWith(text));
        if (!candidates.some((key) => !key.includes('%@') || BACKEND_TEMPLATES.includes(key))) missing.push(`${file}: ${text}`);
      }
    }
    expect(found).toBeGreaterThan(300);
    expect(missing).toEqual([]);
  });

  it.each([
    ['de', de.strings],
    ['es', es.strings],
    ['fr', fr.strings],
    ['pt-BR', ptBR.strings],
  ] as Array<[string, Catalog]>)('%s keeps every value a text carries, so no address or server word is dropped', (_code, strings) => {
    const values = (text: string) => (text.match(/%(?:\d+\$)?(?:@|lld|ld|d)/g) ?? []).length;
    const dropped = Object.entries(strings).filter(
      ([key, entry]) => typeof entry === 'string' && typeof englishCatalog[key] === 'string' && values(entry) !== values(key),
    );
    expect(dropped).toEqual([]);
  });

  it('keeps every English text equal to its key', () => {
    for (const [key, entry] of Object.entries(englishCatalog)) {
      expect(typeof entry === 'string' ? entry : entry.other).toBe(key);
    }
  });
});

describe('translate', () => {
  it.each([
    ['en', ['en'], '%lld messages', [1], '1 message'],
    ['en', ['en'], '%lld messages', [0], '0 messages'],
    ['en', ['en'], '%lld messages', [1234], '1,234 messages'],
    ['de', ['de'], '%lld messages', [1234], '1.234 Nachrichten'],
    ['de', ['de'], '%lld messages', [1], '1 Nachricht'],
    ['fr', ['fr'], '%lld messages', [1000000], '1\u202f000\u202f000 de messages'],
    ['en', ['en'], 'Not in any catalog: %@ has %d', ['Ana', 3], 'Not in any catalog: Ana has 3'],
    ['en', ['en'], 'Missing %@ and %@', ['one'], 'Missing one and %@'],
    ['en', ['en'], 'Order %2$@ then %1$@, %@', ['a', 'b'], 'Order b then a, a'],
    ['en', ['en'], '100%% done by %@', ['Bo'], '100% done by Bo'],
    ['de', ['de'], 'Today, %@', ['09:30'], 'Heute, 09:30'],
    ['fr', ['fr'], '%lld new', [1], '1 nouveau'],
    ['es', ['es'], '%lld new', [3], '3 nuevos'],
    ['pt-BR', ['pt-BR'], '%lld new', [1], '1 nova'],
  ])('in %s %j: %s %j → %s', async (code, preferred, key, args, shown) => {
    await setLanguage(code, preferred);
    expect(translate(key, ...args)).toBe(shown);
  });

  it.each(['constructor', 'toString', '__proto__', 'hasOwnProperty', 'valueOf'])(
    'reads the inherited name %s as a text of its own',
    async (key) => {
      for (const code of ['en', 'de']) {
        await setLanguage(code, [code]);
        expect(translate(key)).toBe(key);
        expect(pluralForms(key)).toEqual({ one: key, other: key });
      }
    },
  );

  it('gives both plural forms for views that show them', async () => {
    await setLanguage('es', ['es']);
    expect(pluralForms('%lld messages')).toEqual({ one: '%lld mensaje', other: '%lld mensajes' });
    expect(pluralForms('Light')).toEqual({ one: 'Claro', other: 'Claro' });
  });

  it('translates theme and accent names and leaves other names alone', async () => {
    await setLanguage('de', ['de']);
    expect(themeDisplayName('Paper')).toBe('Papier');
    expect(themeDisplayName('Harbor')).toBe('Harbor');
  });
});

describe('setLanguage', () => {
  it.each([
    ['system', ['pt-PT', 'en'], 'pt-BR', 'pt-PT'],
    ['system', ['en-GB'], 'en', 'en-GB'],
    ['system', ['nl-NL', 'fr-CA'], 'fr', 'fr-CA'],
    ['system', ['ja'], 'en', 'en'],
    ['system', [], 'en', 'en'],
    ['de', ['en-GB'], 'de', 'de-GB'],
    ['de', ['de-AT', 'de-DE'], 'de', 'de-AT'],
    ['pt-BR', ['pt-br'], 'pt-BR', 'pt-BR'],
    ['klingon', ['de'], 'en', 'en'],
    ['system', ['C'], 'en', 'en'],
    ['fr', ['C'], 'fr', 'fr'],
  ])('%s with preferred %j gives %s formatted as %s', async (choice, preferred, code, locale) => {
    await setLanguage(choice, preferred);
    expect(currentLanguage()).toBe(code);
    expect(currentLocale()).toBe(locale);
    expect(document.documentElement.lang).toBe(code);
  });

  it('lets only the latest of two quick changes take effect', async () => {
    let releaseGerman!: () => void;
    setCatalogLoadersForTesting({
      ...realLoaders,
      de: () => new Promise((resolve) => (releaseGerman = () => resolve(realLoaders.de()))),
    });
    const first = setLanguage('de', ['de']);
    const second = setLanguage('fr', ['fr']);
    await second;
    releaseGerman();
    await first;
    expect(currentLanguage()).toBe('fr');
    expect(translate('Light')).toBe('Clair');
  });

  it('stays in English when a catalog cannot be loaded', async () => {
    setCatalogLoadersForTesting({ ...realLoaders, es: () => Promise.reject(new Error('offline')) });
    await setLanguage('es', ['es']);
    expect(currentLanguage()).toBe('en');
    expect(translate('Light')).toBe('Light');
  });

  it('ignores a system language that is no language tag, as under the POSIX locale', async () => {
    vi.stubGlobal('navigator', { languages: ['C'], language: 'C' });
    try {
      await setLanguage('system');
      expect(currentLocale()).toBe('en');
      expect(() => new Date(0).toLocaleString(currentLocale())).not.toThrow();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('matches codes ignoring case and by primary language', () => {
    expect(chooseCode('system', ['PT-br'])).toBe('pt-BR');
    expect(chooseCode('system', ['es-MX'])).toBe('es');
    expect(formattingLocale('de', ['not a tag'])).toBe('de');
  });
});

describe('storage that throws on every access', () => {
  beforeEach(() => {
    vi.resetModules();
    const throwing = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    vi.stubGlobal('localStorage', {
      getItem: throwing,
      setItem: throwing,
      removeItem: throwing,
      key: throwing,
      clear: throwing,
      get length() {
        return throwing();
      },
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it('leaves the defaults working and keeps changes for the session', async () => {
    const storage = await import('../../src/storage');
    const language = await import('../../src/i18n/language');
    expect(storage.preferences().language).toBe('system');
    await language.setLanguage(storage.preferences().language, ['de-DE']);
    expect(language.translate('Dark')).toBe('Dunkel');
    storage.updatePreferences({ language: 'fr', sidebarHidden: true });
    expect(storage.preferences()).toMatchObject({ language: 'fr', sidebarHidden: true, listWidth: 316 });
    expect(storage.readStored(storage.PREFS_KEY)).toBeNull();

    const { createAppearanceStore } = await import('../../src/appearance/store');
    const appearance = createAppearanceStore({ touchOnly: false });
    expect(appearance.view().look).toBe('harbor');
    appearance.patch({ textSize: 15 });
    expect(appearance.view().snapshot.textSize).toBe(15);
  });
});

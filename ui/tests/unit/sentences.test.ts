import { afterEach, describe, expect, it } from 'vitest';
import { outboxStatus } from '../../src/compose/draft';
import { createComposeStore } from '../../src/compose/store';
import type { OutboxItemView } from '../../src/compose/views';
import { setLanguage } from '../../src/i18n/language';
import { translateSentence } from '../../src/i18n/sentences';
import type { AccountView } from '../../src/mail/views';
import { accountStatus } from '../../src/settings/Accounts';
import { fakeBackend } from './backend';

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

describe('what commands refuse with', () => {
  it('reads in the interface language, with the names, paths and outside words it carries kept', async () => {
    await setLanguage('es', ['es']);
    const cases: Array<[string, string]> = [
      ["This can't be undone any more.", 'Esto ya no se puede deshacer.'],
      ['Enter the password.', 'Escribe la contraseña.'],
      ['Microsoft sign-in failed: AADSTS50011 reply address mismatch', 'El inicio de sesión de Microsoft falló: AADSTS50011 reply address mismatch'],
      [
        "This conversation can't go to Claude: it's suspected phishing or spam, in Junk or Trash, or holds a sign-in code.",
        'Esta conversación no puede ir a Claude: se sospecha que es phishing o spam, está en Correo no deseado o en la Papelera, o contiene un código de inicio de sesión.',
      ],
      ["The calendar file couldn't be written: /home/ana/.cache/Calendar isn't a folder", 'No se pudo escribir el archivo de calendario: /home/ana/.cache/Calendar no es una carpeta'],
      [
        "The calendar file couldn't be written: every name for this event is taken",
        'No se pudo escribir el archivo de calendario: todos los nombres para este evento están ocupados',
      ],
      ['This invitation was called off, so there\'s nothing to answer.', 'Esta invitación se canceló, así que no hay nada que responder.'],
      ['The command stopped: std::bad_alloc', 'El comando se detuvo: std::bad_alloc'],
      [
        "It's a Windows program, whatever its name says. Programs sent by email are a common way to spread malware, so WrenHollow doesn't download or open them.",
        'Es un programa de Windows, diga lo que diga su nombre. Los programas enviados por correo son una forma habitual de propagar malware, así que WrenHollow no los descarga ni los abre.',
      ],
      [
        "Settings couldn't be saved: Couldn't write a file in /home/ana/.config/wrenhollow: Permission denied.",
        'No se pudieron guardar los ajustes: No se pudo escribir un archivo en /home/ana/.config/wrenhollow: Permission denied.',
      ],
      // Why a model failed, also where the sentence opens with the model's or its maker's name.
      ['Anthropic is limiting requests on your key. Try again in a minute.', 'Anthropic está limitando las solicitudes con tu clave. Vuelve a intentarlo en un minuto.'],
      ['OpenAI refused the request: content_policy_violation', 'OpenAI rechazó la solicitud: content_policy_violation'],
      ['The model server refused the request: model "x" not found', 'El servidor de modelos rechazó la solicitud: model "x" not found'],
      ['The model server couldn\'t be reached: The reply is larger than 16 MiB.', 'No se pudo contactar con el servidor de modelos: La respuesta supera los 16 MiB.'],
    ];
    for (const [english, spanish] of cases) expect(translateSentence(english)).toBe(spanish);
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

describe('what syncing, sending and updating say', () => {
  it('reads in the interface language with the server words, addresses and names it carries', async () => {
    await setLanguage('de', ['de']);
    const cases: Array<[string, string]> = [
      ['Lost the connection to the mail server. WrenHollow will reconnect.', 'Die Verbindung zum Mailserver wurde unterbrochen. WrenHollow verbindet sich erneut.'],
      ['Downloading 12 messages', 'Lade 12 Nachrichten'],
      ['Checking Projekte', 'Prüfe Projekte'],
      ['The outgoing server refused the message: 552 5.3.4 Message too big', 'Der Postausgangsserver hat die Nachricht abgelehnt: 552 5.3.4 Message too big'],
      ['The outgoing server refused bob@example.org: 550 No such user', 'Der Postausgangsserver hat bob@example.org abgelehnt: 550 No such user'],
      [
        'The outgoing server rejected the sign-in for ann@example.org. It said: 535 Bad credentials.',
        'Der Postausgangsserver hat die Anmeldung für ann@example.org abgelehnt. Er sagte: 535 Bad credentials.',
      ],
      ['The outgoing server rejected the sign-in for ann@example.org.', 'Der Postausgangsserver hat die Anmeldung für ann@example.org abgelehnt.'],
      [
        'The connection to the outgoing server dropped: The server closed the connection.',
        'Die Verbindung zum Postausgangsserver brach ab: Der Server hat die Verbindung geschlossen.',
      ],
      [
        "The server wouldn't move 3 messages out of Inbox, so they're back where they were. It said: NO [OVERQUOTA] Full",
        'Der Server wollte 3 Nachrichten nicht aus Inbox verschieben, sie sind also wieder dort, wo sie waren. Er sagte: NO [OVERQUOTA] Full',
      ],
      [
        "Couldn't move 1 message back to INBOX: it's no longer in Archiv on the server.",
        '1 Nachricht konnte nicht zurück nach INBOX verschoben werden: Sie ist auf dem Server nicht mehr in Archiv.',
      ],
      [
        "Couldn't move 2 messages back to INBOX: they're no longer in Archiv on the server.",
        '2 Nachrichten konnten nicht zurück nach INBOX verschoben werden: Sie sind auf dem Server nicht mehr in Archiv.',
      ],
      ['The server refused: [OVERQUOTA] Mailbox full', 'Der Server hat abgelehnt: [OVERQUOTA] Mailbox full'],
      [
        'Gmail accepted the password, then stopped answering. WrenHollow will try again.',
        'Gmail hat das Passwort angenommen und dann nicht mehr geantwortet. WrenHollow versucht es erneut.',
      ],
      [
        "The server didn't answer the sign-in in time. WrenHollow will try again.",
        'Der Server hat auf die Anmeldung nicht rechtzeitig geantwortet. WrenHollow versucht es erneut.',
      ],
      [
        "Couldn't reach the outgoing server at smtp.example.org:587. Check the server name and your connection. A VPN, a firewall, or an office, school or hotel network may be blocking port 587. Many providers also accept port 465 with SSL/TLS.",
        'Der Postausgangsserver smtp.example.org:587 war nicht erreichbar. Prüfe den Servernamen und deine Verbindung. Ein VPN, eine Firewall oder ein Büro-, Schul- oder Hotelnetzwerk blockiert vielleicht Port 587. Viele Anbieter nehmen auch Port 465 mit SSL/TLS an.',
      ],
      [
        'The outgoing server refused to start a secure connection (STARTTLS). It said: 502 5.5.1 not here',
        'Der Postausgangsserver hat es abgelehnt, eine sichere Verbindung (STARTTLS) aufzubauen. Er sagte: 502 5.5.1 not here',
      ],
      [
        "Couldn't reach the outgoing server at smtp.example.org:2525. Check the server name, the port and your connection.",
        'Der Postausgangsserver smtp.example.org:2525 war nicht erreichbar. Prüfe den Servernamen, den Port und deine Verbindung.',
      ],
      [
        "imap.example.org:143 refused to start a secure connection (STARTTLS), so WrenHollow won't sign in to it. Check the Security setting and the port your provider lists.",
        'imap.example.org:143 hat es abgelehnt, eine sichere Verbindung (STARTTLS) aufzubauen, daher meldet sich WrenHollow dort nicht an. Prüfe die Sicherheitseinstellung und den Port, den dein Anbieter nennt.',
      ],
      [
        "Couldn't reach the outgoing server. smtp.example.org:465 expects a secure connection from the start. Choose SSL/TLS as the Security setting.",
        'Der Postausgangsserver war nicht erreichbar. smtp.example.org:465 erwartet von Anfang an eine sichere Verbindung. Wähle SSL/TLS als Sicherheitseinstellung.',
      ],
      [
        "The account is removed, but the system's password store wouldn't delete its password, so it's still stored there. Delete the WrenHollow entries in the password store yourself. It said: Cannot delete an item in a locked collection",
        'Das Konto ist entfernt, aber der Passwortspeicher des Systems hat sein Passwort nicht gelöscht, es ist also noch dort gespeichert. Lösche die WrenHollow-Einträge im Passwortspeicher selbst. Er meldete: Cannot delete an item in a locked collection',
      ],
      [
        "The address is deleted, but the system's password store wouldn't delete the password of its outgoing server, so it's still stored there. Delete the WrenHollow entry in the password store yourself. It said: Cannot delete an item in a locked collection",
        'Die Adresse ist gelöscht, aber der Passwortspeicher des Systems hat das Passwort ihres Postausgangsservers nicht gelöscht, es ist also noch dort gespeichert. Lösche den WrenHollow-Eintrag im Passwortspeicher selbst. Er meldete: Cannot delete an item in a locked collection',
      ],
      [
        "Sent, but the reminder if nobody replies couldn't be set: The mail database failed: disk full",
        'Gesendet, aber die Erinnerung, falls niemand antwortet, konnte nicht gesetzt werden: Die Mail-Datenbank ist fehlgeschlagen: disk full',
      ],
      ['Nothing is answering at imap.example.org:143. Check the port.', 'Unter imap.example.org:143 antwortet nichts. Prüfe den Port.'],
      ["The update feed's answer isn't an update manifest.", 'Die Antwort des Update-Feeds ist kein Update-Manifest.'],
      ['The update feed offers version 2.1.0 but nothing for this computer.', 'Der Update-Feed bietet Version 2.1.0 an, aber nichts für diesen Computer.'],
      ["The update's signature doesn't match its contents.", 'Die Signatur des Updates passt nicht zu seinem Inhalt.'],
      ["https:// feed isn't a web address.", 'https:// feed ist keine Webadresse.'],
    ];
    for (const [english, german] of cases) expect(translateSentence(english)).toBe(german);
  });

  it('keeps the names and server words it carries as they came, and writes counts and sizes the way the language does', async () => {
    await setLanguage('de', ['de']);
    const cases: Array<[string, string]> = [
      // A folder, a subject or a server's words that read like one of the interface's own texts.
      ['Checking Sent', 'Prüfe Sent'],
      [
        "The server wouldn't move 1 message out of Inbox, so it's back where it was. It said: Archive",
        'Der Server wollte 1 Nachricht nicht aus Inbox verschieben, sie ist also wieder dort, wo sie war. Er sagte: Archive',
      ],
      ['The outgoing server refused Sent: Inbox', 'Der Postausgangsserver hat Sent abgelehnt: Inbox'],
      ['Searching No subject', 'Durchsuche No subject'],
      ['Downloading 12345 messages', 'Lade 12.345 Nachrichten'],
      ['Archived 1500 conversations', '1.500 Unterhaltungen archiviert'],
      [
        'This message is 31.5 MB once its attachments are encoded for sending, and the outgoing server takes up to 1.25 GB. Remove an attachment, or share a link to the file instead.',
        'Diese Nachricht ist mit den für den Versand kodierten Anhängen 31,5 MB groß, und der Postausgangsserver nimmt bis zu 1,25 GB an. Entferne einen Anhang oder teile stattdessen einen Link zur Datei.',
      ],
    ];
    for (const [english, german] of cases) expect(translateSentence(english)).toBe(german);
  });

  it("translates each of an account's notices when several come together, one a line", async () => {
    await setLanguage('fr', ['fr']);
    const notices = [
      "The server wouldn't move 2 messages out of Inbox, so they're back where they were. It said: NO Over quota. Try later.",
      "The server wouldn't delete 1 message in Trash, so it's still there. It said: NO Locked",
    ];
    const lines = translateSentence(notices.join('\n')).split('\n');
    expect(lines).toEqual(notices.map((notice) => translateSentence(notice)));
    expect(lines[1]).not.toBe(notices[1]);
    expect(lines[0]).toContain('NO Over quota. Try later.');
  });

  it("shows an account's step and an outbox message's failure in the interface language", async () => {
    await setLanguage('es', ['es']);
    const step = accountStatus({ state: { kind: 'syncing', step: 'Checking for new mail' } } as unknown as AccountView).text;
    expect(step).toBe('Buscando correo nuevo');
    const row = (state: OutboxItemView['state'], sendAttempts: number, lastError: string | null): OutboxItemView =>
      ({ draftId: 'd', accountId: 'a', subject: '', to: [], sendAtMs: null, lastError, sendAttempts, state }) as OutboxItemView;
    expect(outboxStatus(row('failed', 1, 'The account for this message is no longer set up.'), 0)).toBe(
      'No enviado: La cuenta de este mensaje ya no está configurada.',
    );
    expect(outboxStatus(row('queued', 2, "The server didn't answer in time."), 0)).toContain('El servidor no respondió a tiempo.');
  });

  it('gives the notices of a send that waits or fails in the interface language', async () => {
    await setLanguage('fr', ['fr']);
    const notices: string[] = [];
    const store = createComposeStore(fakeBackend({ 'outbox.list': () => [] }).transport, {
      notify: (message) => void notices.push(message),
      currentNotice: () => null,
      refreshMailbox: () => {},
    });
    store.onEvent({ kind: 'sendWaiting', draftId: 'd', message: "The server didn't answer in time.", announce: true });
    store.onEvent({ kind: 'sendFailed', draftId: 'd', message: 'The outgoing server refused the message: 552 Too big' });
    expect(notices).toEqual([
      expect.stringContaining('Le serveur n’a pas répondu à temps.'),
      expect.stringContaining('Le serveur sortant a refusé le message : 552 Too big'),
    ]);
  });
});

// Sentences the backend writes (the message of a failed command) arrive in English. Each one
// the backend can write has its catalog entry; one that carries a value (an address, a folder's
// name, a server's own reason) is matched by its template and only the template is translated:
// a value stays as it came, so a folder named "Sent" or a subject is never turned into another
// word. Only where the backend goes on with a sentence of its own (after ": " or ". " at the
// end) is the value translated in turn, and counts, sizes and lists the backend wrote are
// written again in the interface's language. A sentence nobody knows stays as it came.
import { formatByteSize } from './format';
import { currentLocale, englishCatalog, translate } from './language';

/** Backend sentences that carry values, as catalog keys with "%@" where a value goes; a
 * sentence that another one begins or ends with comes after it. */
export const BACKEND_TEMPLATES: readonly string[] = [
  "Check these addresses: %@",
  "“%@” isn't an address mail can be sent to.",
  "Couldn't install the update: %@",
  "It couldn't be opened: %@",
  "Its folder couldn't be shown: %@",
  "No such command: %@",
  "Open at sign-in couldn't be changed: %@",
  "That signed in as %@, not %@. Sign in with %@.",
  "The call to wh_call nests deeper than %@ levels and was refused.",
  "The incoming server: %@",
  "The outgoing server: %@",
  "The password couldn't be saved: %@",
  "WrenHollow couldn't make itself the default mail app: %@",
  "Couldn't create the folder %@: %@.",
  "Couldn't remove %@: %@.",
  "WrenHollow couldn't restart into the new version (%@). Quit it and open it again.",
  "xdg-mime couldn't run: %@",
  "Settings couldn't be saved: %@",
  "The mail database failed: %@",
  "A file beside the mail database failed: %@",
  "A value in the mail database couldn't be read: %@",
  // Refusals and failures of the account, Microsoft sign-in, writing, reading and start-up commands.
  "The draft stopped: %@",
  "This conversation can't go to %@: it's suspected phishing or spam, in Junk or Trash, or holds a sign-in code.",
  "WrenHollow couldn't open its connection for assistants (%@). Restarting WrenHollow may help.",
  "That doesn't look like an API key: it has spaces or line breaks in it. Copy it again from %@.",
  "WrenHollow couldn't get ready for Microsoft's answer: %@",
  "WrenHollow stopped waiting for Microsoft's answer: %@",
  "Microsoft sign-in failed: %@",
  "Every name for %@ in %@ is taken already.",
  "WrenHollow couldn't open its mail database, so it put the file aside as %@ and started a new one. It copied what it could of your accounts, drafts, templates and rules; your mail downloads again from the servers.",
  "The calendar file couldn't be written: %@",
  "The system's password store refused: %@",
  "The account is removed, but the system's password store wouldn't delete its password, so it's still stored there. Delete the WrenHollow entries in the password store yourself. It said: %@",
  "The account wasn't added, and the system's password store wouldn't delete the password it was given for it, so it's still stored there. Delete the WrenHollow entries in the password store yourself. It said: %@",
  "The address is deleted, but the system's password store wouldn't delete the password of its outgoing server, so it's still stored there. Delete the WrenHollow entry in the password store yourself. It said: %@",
  "Test-only mode (an AI agent is running WrenHollow): only local test servers are allowed, not %@.",
  "Test-only mode (an AI agent is running WrenHollow): only test accounts at @%@ are allowed, not %@.",
  "The command stopped: %@",
  "The backend gave no answer to %@.",
  "The answer to %@ was not JSON.",
  "%@ isn't a folder",
  "The rule “%@” files mail into a category that isn't here any more.",
  // Why the model server or a cloud model failed; a named sentence comes before the one of any name.
  "The model server refused the request: %@",
  "The model server couldn't be reached: %@",
  "The server at %@ didn't list its models. Is it OpenAI-compatible, with an address ending in /v1?",
  "WrenHollow only uses a model server on this computer. Use an address like %@.",
  "No model server is answering at %@. Start Ollama or LM Studio, or check the address in Settings › Intelligence.",
  "WrenHollow couldn't reach %@. Check your connection, then try again.",
  "%@ didn't accept your key. Check it in Settings › Intelligence.",
  "%@ is limiting requests on your key. Try again in a minute.",
  "%@ isn't answering right now. Try again soon.",
  "%@ has no model %@ for your key. Choose another in Settings › Intelligence.",
  "%@'s reply couldn't be read. Try again, or choose another model.",
  "%@ declined to answer this one.",
  "%@ refused the request: %@",
  // Why an attachment is blocked, or asked about before it opens.
  "It's a program named to look like a document. %@",
  "It's a program, installer or script. %@ If you expected it, ask the sender to share it another way.",
  "It's an archive with a program inside (%@). %@",
  "It's a Windows program, whatever its name says. %@",
  "It's a Mac program, whatever its name says. %@",
  "It's a Linux program, whatever its name says. %@",
  "It's an installer, whatever its name says. %@",
  "It's %@, whatever its name says. %@",
  "Its name is written to look like something else. Its real name is “%@”.",
  // Why a file or folder of ours couldn't be used; the longer opening comes first.
  "Couldn't change the permissions of %@: %@.",
  "Couldn't flush the folder %@: %@.",
  "Couldn't follow the symbolic link %@: %@.",
  "Couldn't read the file %@: %@.",
  "Couldn't read the folder %@: %@.",
  "Couldn't replace %@: %@.",
  "Couldn't use the file %@: %@.",
  "Couldn't use the folder %@: %@.",
  "Couldn't write a file in %@: %@.",
  "Couldn't write %@: %@.",
  // What syncing is doing, and what it or sending ran into.
  "Searching %@",
  "Checking %@",
  "Downloading older mail in %@",
  "Downloading %@ messages",
  "The mail database couldn't be read: %@",
  "The mail database couldn't be updated: %@",
  "No sending address is set up for %@",
  "The server wouldn't delete 1 message in %@, so it's still there. It said: %@",
  "The server wouldn't delete %@ messages in %@, so they're still there. It said: %@",
  "The server wouldn't move 1 message back to %@, so it's still where it was moved to. It said: %@",
  "The server wouldn't move %@ messages back to %@, so they're still where they were moved to. It said: %@",
  "The server wouldn't move 1 message out of %@, so it's back where it was. It said: %@",
  "The server wouldn't move %@ messages out of %@, so they're back where they were. It said: %@",
  "Couldn't move 1 message back to %@: it's no longer in %@ on the server.",
  "Couldn't move %@ messages back to %@: they're no longer in %@ on the server.",
  "1 message stays in %@: the server had moved it there before you filed it elsewhere, and it couldn't be moved on.",
  "%@ messages stay in %@: the server had moved them there before you filed them elsewhere, and they couldn't be moved on.",
  "1 message couldn't be filed where you put it: the server had moved it to %@, which is no longer on the server.",
  "%@ messages couldn't be filed where you put them: the server had moved them to %@, which is no longer on the server.",
  "The message “%@” was sent, but its copy couldn't be saved in %@ on the server.",
  "The server keeps %@ read-only, so it didn't take the read and flag changes on 1 message there. It said: %@",
  "The server keeps %@ read-only, so it didn't take the read and flag changes on %@ messages there. It said: %@",
  "The connection to the outgoing server dropped: %@",
  "The outgoing server refused the message: %@",
  "The outgoing server turned this computer away: %@",
  "Sent, but the reminder if nobody replies couldn't be set: %@",
  "The outgoing server refused to start a secure connection (STARTTLS). It said: %@",
  "The outgoing server refused %@: %@",
  "This message is %@ once its attachments are encoded for sending, and the outgoing server takes up to %@. Remove an attachment, or share a link to the file instead.",
  "The outgoing server takes only %@ of this message's %@ recipients at once. Send it to fewer people at a time. It said: %@",
  "Couldn't reach the outgoing server. %@",
  "The password for sending as %@ couldn't be read. %@",
  "The address %@… is too long for a mail server to take.",
  "The outgoing server rejected the sign-in for %@. It said: %@",
  "The outgoing server rejected the sign-in for %@.",
  "The server refused: %@",
  "WrenHollow couldn't get ready for Microsoft's answer: %@",
  "WrenHollow stopped waiting for Microsoft's answer: %@",
  "Microsoft sign-in failed: %@",
  "The system's password store refused: %@",
  "The system's password store couldn't be read, so this account can't sign in. Unlock it and open WrenHollow again. It said: %@",
  "%@ accepted the password, then stopped answering. WrenHollow will try again.",
  "%@ didn't answer the sign-in in time. WrenHollow will try again.",
  // Why a server couldn't be reached, and what may help.
  "%@ took too long to answer. A slow or busy network can cause this.",
  "%@ didn't present a certificate this computer trusts, so WrenHollow didn't connect.",
  "Nothing is answering at %@. Make sure Proton Mail Bridge is running, and check the port it shows.",
  "Nothing is answering at %@. Check the port. %@",
  "Nothing is answering at %@. Check the port.",
  "%@ doesn't answer as an outgoing mail server. Check the server name and the port.",
  "%@ didn't answer with a secure connection (SSL/TLS). Choose STARTTLS as the Security setting, or the port your provider lists for SSL/TLS.",
  "%@ doesn't offer a secure connection (STARTTLS), so WrenHollow won't send through it. Check the Security setting and the port your provider lists.",
  "%@ refused to start a secure connection (STARTTLS), so WrenHollow won't sign in to it. Check the Security setting and the port your provider lists.",
  "%@ expects a secure connection from the start. Choose SSL/TLS as the Security setting.",
  "%@ didn't accept a secure connection of this kind. Try the other Security setting (SSL/TLS or STARTTLS) or the port your provider lists.",
  "Couldn't find %@. Check the server name.",
  "%@ didn't answer in time. %@",
  "Couldn't reach the outgoing server at %@. Check the server name and your connection. %@",
  "Couldn't reach the outgoing server at %@. Check the server name, the port and your connection.",
  "Couldn't reach %@. Check the server name and your connection. %@",
  "Couldn't reach %@. Check the server name, the port and your connection.",
  "Many providers also accept port %@ with %@.",
  "%@ also accepts port %@ with %@.",
  "A VPN, a firewall, or an office, school or hotel network may be blocking port %@. %@",
  "A VPN, a firewall, or an office, school or hotel network may be blocking port %@.",
  // Why an update check or download failed.
  "Update feed request failed with status: %@",
  "The update feed offers version %@ but nothing for this computer.",
  "Download request failed with status: %@",
  "The update's signature doesn't name version %@.",
  "%@ isn't a web address.",
  // What a move says it did.
  "Archived %@ conversations",
  "Moved %@ conversations to Trash",
  "Moved %@ conversations to Inbox",
  "Moved %@ conversations to Junk",
  "Deleted %@ conversations forever",
  "Moved %@ conversations",
  // What the checks before sending say.
  "%@ looks like %@, where you've written before. Check it's the right address.",
  "%@ looks like %@",
  "You've written to %@, never to %@. Check it's the right person.",
  "First message to %@",
  "At %@ you usually write to %@.",
  "Replying to %@ people",
  "%@ wasn't on the message you're answering.",
  "%@ weren't on the message you're answering.",
  "The message says “%@”, but there's no attachment.",
  "%@ is still in the message.",
  "%@ are still in the message.",
  "%@ is in the message. Anyone it's forwarded to can read it.",
  // Why a draft written with AI stopped.
  "The draft stopped: %@",
  "%@ declined to answer this one.",
];

// A longer text is a server's or a file's own words, not one of these sentences.
const LONGEST_MATCHED = 2000;
// A value that is itself a sentence ("The incoming server: " and the reason) is looked at
// again, this many levels deep at most.
const DEEPEST = 4;

/** What a template's value is: words kept as they came; a sentence of the backend's own; a
 * count; a size as the backend writes it ("1.5 MB"); a list of addresses ("a, b and 2 more"); a
 * list of the backend's own names for what it found ("A private key and 1 more"). */
type Slot = 'text' | 'sentence' | 'count' | 'size' | 'list' | 'labels';

// Templates whose values are more than words to keep; any other template keeps its values,
// except a last one after ": " or ". ", where the backend goes on with a sentence.
const SLOTS: Readonly<Record<string, readonly Slot[]>> = {
  'Downloading %@ messages': ['count'],
  "The server wouldn't delete %@ messages in %@, so they're still there. It said: %@": ['count', 'text', 'text'],
  "The server wouldn't move %@ messages back to %@, so they're still where they were moved to. It said: %@": ['count', 'text', 'text'],
  "The server wouldn't move %@ messages out of %@, so they're back where they were. It said: %@": ['count', 'text', 'text'],
  "%@ messages stay in %@: the server had moved them there before you filed them elsewhere, and they couldn't be moved on.": ['count', 'text'],
  "%@ messages couldn't be filed where you put them: the server had moved them to %@, which is no longer on the server.": ['count', 'text'],
  "The server wouldn't delete 1 message in %@, so it's still there. It said: %@": ['text', 'text'],
  "The server wouldn't move 1 message back to %@, so it's still where it was moved to. It said: %@": ['text', 'text'],
  "The server wouldn't move 1 message out of %@, so it's back where it was. It said: %@": ['text', 'text'],
  'This message is %@ once its attachments are encoded for sending, and the outgoing server takes up to %@. Remove an attachment, or share a link to the file instead.': ['size', 'size'],
  "The outgoing server takes only %@ of this message's %@ recipients at once. Send it to fewer people at a time. It said: %@": ['count', 'count', 'text'],
  'The call to wh_call nests deeper than %@ levels and was refused.': ['count'],
  'Archived %@ conversations': ['count'],
  'Moved %@ conversations to Trash': ['count'],
  'Moved %@ conversations to Inbox': ['count'],
  'Moved %@ conversations to Junk': ['count'],
  'Deleted %@ conversations forever': ['count'],
  'Moved %@ conversations': ['count'],
  'Replying to %@ people': ['count'],
  'Check these addresses: %@': ['list'],
  'At %@ you usually write to %@.': ['text', 'list'],
  "%@ wasn't on the message you're answering.": ['list'],
  "%@ weren't on the message you're answering.": ['list'],
  "%@ is in the message. Anyone it's forwarded to can read it.": ['labels'],
  // An address, or in its place the backend's own words for one it doesn't name.
  '%@ looks like %@': ['text', 'labels'],
};

type Template = { key: string; lead: string; pattern: RegExp; slots: readonly Slot[] };

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function slotsOf(key: string): readonly Slot[] {
  const listed = SLOTS[key];
  if (listed) return listed;
  const count = key.split('%@').length - 1;
  const last = /(?::|\.) %@$/.test(key) ? 'sentence' : 'text';
  return Array.from({ length: count }, (_, index) => (index === count - 1 ? last : 'text'));
}

const templates: Template[] = BACKEND_TEMPLATES.map((key) => ({
  key,
  lead: key.slice(0, key.indexOf('%@')),
  pattern: new RegExp(`^${key.split('%@').map(escapeRegExp).join('([\\s\\S]*?)')}$`),
  slots: slotsOf(key),
}));

function known(text: string): boolean {
  return Object.prototype.hasOwnProperty.call(englishCatalog, text);
}

const WHOLE_NUMBER = /^\d{1,15}$/;
const BACKEND_SIZE = /^(\d{1,15})(?:\.(\d{1,2}))? (bytes?|KB|MB|GB)$/;

function count(value: string): string | number {
  return WHOLE_NUMBER.test(value) ? Number(value) : value;
}

function size(value: string): string {
  const match = BACKEND_SIZE.exec(value);
  if (!match) return value;
  const [, whole, fraction = '', unit] = match;
  if (unit === 'byte' || unit === 'bytes') return formatByteSize(Number(whole));
  const number = new Intl.NumberFormat(currentLocale(), {
    minimumFractionDigits: fraction.length,
    maximumFractionDigits: fraction.length,
  }).format(Number(`${whole}.${fraction || '0'}`));
  return `${number} ${unit}`;
}

// "a@x.org, b@y.org and 2 more" or "a@x.org and b@y.org": only the joining is translated.
function list(value: string, labels: boolean): string {
  const item = (text: string) => (labels && known(text) ? translate(text) : text);
  const more = /^([\s\S]+) and (\d{1,15}) more$/.exec(value);
  if (more) return translate('%@ and %@ more', item(more[1]), Number(more[2]));
  const pair = /^(\S+@\S+) and (\S+@\S+)$/.exec(value);
  if (pair) return translate('%@ and %@', pair[1], pair[2]);
  return item(value);
}

function fillSlot(value: string, slot: Slot, depth: number): string | number {
  switch (slot) {
    case 'sentence':
      // A name or a single word here is the server's, even when it reads like one of ours.
      return known(value) && !/[.!?…]$/.test(value) ? value : translateSentence(value, depth);
    case 'count':
      return count(value);
    case 'size':
      return size(value);
    case 'list':
      return list(value, false);
    case 'labels':
      return list(value, true);
    default:
      return value;
  }
}

/** The backend's sentence in the interface's language; an unknown one unchanged. Sentences the
 * backend set one per line (an account's several notices) are each translated. */
export function translateSentence(text: string, depth = 0): string {
  if (depth === 0 && text.includes('\n') && text.length <= LONGEST_MATCHED) {
    return text
      .split('\n')
      .map((line) => translateSentence(line, depth + 1))
      .join('\n');
  }
  if (known(text)) return translate(text);
  if (depth >= DEEPEST || text.length > LONGEST_MATCHED) return text;
  for (const template of templates) {
    if (!text.startsWith(template.lead)) continue;
    const match = template.pattern.exec(text);
    if (!match) continue;
    return translate(template.key, ...match.slice(1).map((value, index) => fillSlot(value, template.slots[index] ?? 'text', depth + 1)));
  }
  return text;
}

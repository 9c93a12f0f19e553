// Shared wording of the intelligence views: who writes a text, what each use reads and
// writes, the morning-brief notice, and the texts other views borrow.
import { translate } from '../i18n/language';
import { shortened } from '../primitives/text';
import { toCommandError } from '../transport';
import type { AiUse, CloudProvider, Writer } from './views';

/** The name a cloud writer goes by in sentences about its answers. */
export function writerName(writer: CloudProvider): string {
  return writer === 'anthropic' ? 'Claude' : 'OpenAI';
}

/** The firm behind a provider, where the business is meant. */
export function firmName(provider: CloudProvider): string {
  return provider === 'anthropic' ? 'Anthropic' : 'OpenAI';
}

/** The provider as the key sheet and the key row name it. */
export function providerSettingsName(provider: CloudProvider): string {
  return provider === 'anthropic' ? translate('Claude (Anthropic)') : 'OpenAI';
}

export function localLabel(platform: string): string {
  return platform === 'windows' ? translate('On this PC') : translate('On this computer');
}

export function writerBadge(writer: Writer | null, platform: string): string | null {
  if (!writer) return null;
  return writer === 'modelServer' ? localLabel(platform) : writerName(writer);
}

export function summarizeTitle(writer: Writer | null): string {
  return writer && writer !== 'modelServer' ? translate('Summarize with %@', writerName(writer)) : translate('Summarize');
}

export function summarizeButton(writer: Writer | null): string {
  return writer && writer !== 'modelServer'
    ? translate('Summarize with %@', writerName(writer))
    : translate('Summarize this conversation');
}

export function writingLabel(writer: Writer | null): string {
  return writer && writer !== 'modelServer' ? translate('Writing with %@…', writerName(writer)) : translate('Writing on this computer…');
}

export function writtenByText(writer: Writer | null): string {
  return writer && writer !== 'modelServer'
    ? translate('Written by %@, through your key', writerName(writer))
    : translate('Written on this computer by your model server');
}

/** The composer's AI texts for a writer: its prompt, its written-by note, its rewrite and draft titles. */
export function composerAiTexts(writer: Writer | null): { describe: string; writtenBy: string; rewrite: string; draft: string; none: string } {
  const check = translate('Check it before you send: missing details show as [placeholders].');
  const none = translate("Writing needs a model server on this computer, or a cloud model you've allowed (Settings › Intelligence).");
  if (writer && writer !== 'modelServer') {
    const name = writerName(writer);
    return {
      describe: translate('Describe the email and %@ writes it', name),
      writtenBy: translate('Written by %@, through your key. %@', name, check),
      rewrite: translate('Rewrite the selection, or the whole message, with %@', name),
      draft: translate('Draft with AI: describe the email and %@ writes it', name),
      none,
    };
  }
  return {
    describe: translate('Describe the email and WrenHollow writes it on this computer'),
    writtenBy: translate('Written on this computer by your model server. %@', check),
    rewrite: translate('Rewrite the selection, or the whole message, on this computer'),
    draft: translate('Draft with AI: describe the email and WrenHollow writes it on this computer'),
    none,
  };
}

const UNSUPPORTED_PARTS = ['how old the mail is', 'attachments', 'replying or forwarding'];

/** The sentence for one problem of a rule written from words. */
export function ruleProblemText(problem: { kind: string; what?: string | null; name?: string | null }): string {
  switch (problem.kind) {
    case 'noCondition':
      return translate("Say which mail: who it's from or to, or what its subject or mailing list has in it.");
    case 'noFolder':
      return translate('Say which folder to move it to.');
    case 'noFolderNamed':
      return translate("There's no folder called “%@”.", problem.name ?? problem.what ?? '');
    case 'noCategory':
      return translate('Say which category to add it to.');
    case 'noCategoryNamed':
      return translate("There's no category called “%@”. Make it first with New Category.", problem.name ?? problem.what ?? '');
    case 'noAction':
      return translate('Say what to do: archive, move to Trash or a folder, flag, mark as read, or add to a category.');
    case 'unsupported': {
      const parts = (problem.what ?? '')
        .split(',')
        .map((part) => part.trim())
        .filter((part) => part !== '')
        .map((part) => (UNSUPPORTED_PARTS.includes(part) ? translate(part) : part));
      return translate("A rule can't do this yet: %@.", parts.join(', '));
    }
    default:
      return problem.what ?? '';
  }
}

export function errorText(error: unknown): string {
  return toCommandError(error).message;
}

export interface BriefCounts {
  needsReply?: number;
  meetings?: number;
  deadlines?: number;
  waitingOn?: number;
  parcels?: number;
  trips?: number;
}

const COUNT_TEXTS: ReadonlyArray<[keyof BriefCounts, string]> = [
  ['needsReply', '%lld need a reply'],
  ['meetings', '%lld meetings today'],
  ['deadlines', '%lld deadlines this week'],
  ['waitingOn', 'waiting on %lld'],
  ['parcels', '%lld parcels arriving'],
  ['trips', '%lld trips coming up'],
];

// How much of a written brief the notice line takes; Today shows the brief itself.
export const BRIEF_NOTICE_CHARS = 300;

/** The notice that announces the morning brief. */
export function briefNoticeText(event: { [field: string]: unknown }): string {
  if (typeof event.written === 'string' && event.written.trim() !== '') {
    return translate('Your Morning brief: %@', shortened(event.written, BRIEF_NOTICE_CHARS));
  }
  const counts = (event.counts ?? {}) as Record<string, unknown>;
  const parts = COUNT_TEXTS.flatMap(([key, text]) => {
    const value = counts[key];
    return typeof value === 'number' && value > 0 ? [translate(text, value)] : [];
  });
  return parts.length > 0 ? translate('Your Morning brief: %@', parts.join(' · ')) : translate('Your Morning brief');
}

export const USER_USES: readonly AiUse[] = ['summarize', 'draft', 'rewrite', 'ask', 'writeRule'];
export const OWN_USES: readonly AiUse[] = ['summaries', 'detection', 'waitingOn', 'morningBrief'];

export const USE_VOCABULARY: Record<AiUse, { title: string; description: string; icon: string }> = {
  summarize: {
    title: 'Summarize',
    description: 'Reads: this conversation, up to 9,000 characters. Writes: a summary, key points and replies.',
    icon: 'summarize',
  },
  draft: { title: 'Draft with AI', description: 'Reads: your description and, for a reply, that conversation. Writes: a draft you check.', icon: 'sparkle' },
  rewrite: { title: 'Rewrite', description: 'Reads: your draft or the selection. Writes: a new version of it.', icon: 'pencil' },
  ask: {
    title: 'Ask your mailbox',
    description: 'Reads: your question and up to 6 matching emails, with attachment text. Writes: an answer.',
    icon: 'search',
  },
  writeRule: { title: 'Write Rule', description: 'Reads: your description, and your folder and category names. Writes: a rule you check.', icon: 'filter' },
  summaries: {
    title: 'Summaries and suggested replies',
    description: 'Reads: each new message, whether or not you open it. Writes: a summary and replies.',
    icon: 'doc',
  },
  detection: { title: 'Meetings, tasks, travel and parcels', description: 'Reads: each new message. Writes: what it finds, for Today.', icon: 'today' },
  waitingOn: { title: 'Waiting On', description: 'Reads: mail you send. Writes: whether it waits on an answer.', icon: 'hourglass' },
  morningBrief: { title: 'Morning brief', description: 'Reads: the mail since yesterday that needs you most. Writes: the brief.', icon: 'sun' },
};

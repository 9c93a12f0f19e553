// The command palette: type a few letters of a command, a mailbox, a conversation or a
// question and run the chosen row with Enter. In "move to" mode it picks a destination.
import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from 'react';
import { currentLocale, translate } from '../i18n/language';
import { Icon, type Person, displayName, initials, isolated, subjectText, useGrowingCount, useNow } from '../primitives';
import { rowDate } from '../mail/ThreadList';
import type { ThreadRowView } from '../mail/views';
import { useApp } from '../root/context';
import { useDesktopState } from './Chrome';
import { fuzzyRank, normaliseForMatch } from './fuzzy';
import { type ShortcutCommand, belongsToInputMethod, isQuitPress, shortcutPair } from './keyboard';

export type PaletteSection = 'commands' | 'conversations' | 'search' | 'destinations';

export interface PaletteRow {
  id: string;
  section: PaletteSection;
  label: string;
  icon: string;
  detail?: string;
  sub?: string;
  /** Conversation rows show their first participant's avatar instead of an icon. */
  person?: Person;
  keys?: string[];
  run: () => void;
}

/** A row that the mail views add: its label, icon, optional shortcut command and action. */
export interface PaletteEntry {
  id: string;
  label: string;
  icon: string;
  detail?: string;
  shortcut?: ShortcutCommand;
  run: () => void;
}

/** What "search.local" answers for each conversation (the rows of the conversation list). */
export type ConversationHit = Pick<ThreadRowView, 'id' | 'subject' | 'participants' | 'snippet' | 'dateMs'>;

/** What the mail views offer the palette; every list is optional and may be empty. */
export interface PaletteSources {
  conversationActions?: PaletteEntry[];
  mailboxes?: PaletteEntry[];
  accountInboxes?: PaletteEntry[];
  waitingAndCategories?: PaletteEntry[];
  emptyFolders?: PaletteEntry[];
  destinations?: PaletteEntry[];
  openConversation?: (id: string) => void;
  openToday?: () => void;
  newMessage?: () => void;
  askEngineName?: string;
}

// The words that open a question, as a list separated by commas; each language has its own,
// and the English ones work in every language. Accents and case are not compared.
const ENGLISH_QUESTION_WORDS = 'what, when, where, who, which, how, did, does, is, are, find';

function questionWords(): string[] {
  const words = `${ENGLISH_QUESTION_WORDS},${translate('what, when, where, who, which, how, did, does, is, are, find')}`;
  return [...new Set(words.split(',').map((word) => normaliseForMatch(word.trim())).filter((word) => word !== ''))];
}

export function readsAsQuestion(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed.endsWith('?')) return true;
  // Only the opening words count; an opening Spanish question mark goes before them.
  const opening = normaliseForMatch(trimmed.replace(/^[¿¡]\s*/u, '').slice(0, 80));
  return questionWords().some((word) => opening.startsWith(`${word} `));
}

const HEADINGS: Partial<Record<PaletteSection, string>> = {
  commands: 'Commands',
  conversations: 'Conversations',
  destinations: 'Move to',
};

export interface PaletteProps {
  mode: 'commands' | 'moveTo';
  sources: PaletteSources;
  onClose: () => void;
  cycleAppearance: () => void;
  toggleSidebar: () => void;
}

const SEARCH_DELAY_MS = 120;
// "Move to" lists every folder the servers offer, which can be thousands.
const ROWS_STEP = 100;

export function Palette({ mode, sources, onClose, cycleAppearance, toggleSidebar }: PaletteProps) {
  const { api, desktop, macKeys } = useApp();
  const desktopState = useDesktopState();
  const [text, setText] = useState('');
  const [active, setActive] = useState(0);
  const [hits, setHits] = useState<ConversationHit[]>([]);
  const [searching, setSearching] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const trimmed = text.trim();
  const now = useNow();

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    input.current?.focus();
    return () => previous?.focus?.();
  }, []);

  // Conversations are searched locally while typing, at most five, the newest text winning.
  useEffect(() => {
    if (mode !== 'commands' || trimmed.length < 2) {
      setHits([]);
      setSearching(false);
      return;
    }
    let live = true;
    setSearching(true);
    const timer = setTimeout(() => {
      api.call<ConversationHit[]>('search.local', { query: text, limit: 5 }).then(
        (answer) => live && setHits(Array.isArray(answer) ? answer : []),
        () => live && setHits([]),
      ).finally(() => live && setSearching(false));
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [api, mode, text, trimmed.length]);

  const close = (then: () => void) => () => {
    onClose();
    then();
  };
  const settings = (section: string) => () => api.setOverlay({ kind: 'settings', section });
  const toRow = (entry: PaletteEntry, section: PaletteSection): PaletteRow => ({
    id: entry.id,
    section,
    label: entry.label,
    icon: entry.icon,
    detail: entry.detail,
    keys: entry.shortcut ? shortcutPair(entry.shortcut, macKeys) : undefined,
    run: close(entry.run),
  });

  const rows = useMemo<PaletteRow[]>(() => {
    if (mode === 'moveTo') {
      const destinations = (sources.destinations ?? []).map((entry) => toRow(entry, 'destinations'));
      return fuzzyRank(text, destinations, (row) => `${row.label} ${row.detail ?? ''}`);
    }
    const command = (id: string, label: string, icon: string, run: () => void, shortcut?: ShortcutCommand): PaletteRow => ({
      id,
      section: 'commands',
      label,
      icon,
      keys: shortcut ? shortcutPair(shortcut, macKeys) : undefined,
      run: close(run),
    });
    const commands: PaletteRow[] = [
      ...(sources.conversationActions ?? []).map((entry) => toRow(entry, 'commands')),
      ...(sources.openToday ? [command('today', translate('Go to %@', translate('Today')), 'today', sources.openToday)] : []),
      command('intelligence', translate('Intelligence…'), 'settings', settings('intelligence')),
      ...(sources.newMessage ? [command('new', translate('New Message'), 'compose', sources.newMessage, 'compose')] : []),
      command('outbox', translate('Outbox'), 'send', () => api.setOverlay({ kind: 'outbox' }), 'outbox'),
      ...(sources.mailboxes ?? []).map((entry) => toRow(entry, 'commands')),
      ...(sources.accountInboxes ?? []).map((entry) => toRow(entry, 'commands')),
      command('refresh', translate('Get New Mail'), 'refresh', () => api.refresh(), 'refresh'),
      command('settings', translate('Settings…'), 'settings', settings('general'), 'settings'),
      command('accounts', translate('Accounts…'), 'users', settings('accounts')),
      command('addAccount', translate('Add Account…'), 'plus', () => api.setOverlay({ kind: 'addAccount' })),
      command('appearance', translate('Appearance…'), 'palette', settings('appearance')),
      command('cycle', translate('Cycle Appearance Mode'), 'sun', cycleAppearance, 'cycleAppearance'),
      command('sidebar', translate('Toggle Sidebar'), 'sidebar', toggleSidebar, 'toggleSidebar'),
      command('shortcuts', translate('Keyboard Shortcuts'), 'keyboard', () => api.setOverlay({ kind: 'shortcuts' }), 'shortcuts'),
      ...(sources.waitingAndCategories ?? []).map((entry) => toRow(entry, 'commands')),
      command('subscriptions', translate('Subscriptions'), 'mail', () => api.setOverlay({ kind: 'subscriptions' })),
      command('newCategory', translate('New Category…'), 'plus', () => api.setOverlay({ kind: 'categoryEditor', id: null })),
      command('rules', translate('Rules…'), 'rules', settings('rules')),
      ...(sources.emptyFolders ?? []).map((entry) => toRow(entry, 'commands')),
      ...(desktopState && desktopState.update.kind !== 'unavailable'
        ? [
            command('updates', translate('Check for Updates…'), 'refresh', () => {
              api.setOverlay({ kind: 'settings', section: 'general' });
              void desktop.checkForUpdates();
            }),
          ]
        : []),
      command('about', translate('About WrenHollow'), 'info', () => api.setOverlay({ kind: 'about' })),
      command('quit', translate('Quit WrenHollow'), 'power', () => void desktop.quit(), 'quit'),
    ];
    const ranked = fuzzyRank(text, commands, (row) => row.label).slice(0, trimmed === '' ? 40 : 6);
    if (trimmed === '') return ranked;
    const conversations: PaletteRow[] = hits.map((hit) => {
      const sender = hit.participants[0];
      return {
        id: `conversation-${hit.id}`,
        section: 'conversations',
        label: subjectText(hit.subject),
        icon: 'mail',
        person: sender,
        sub: [sender ? isolated(displayName(sender)) : '', hit.snippet].filter(Boolean).join(' · '),
        detail: rowDate(hit.dateMs, now, currentLocale()),
        run: close(() => sources.openConversation?.(hit.id)),
      };
    });
    const search: PaletteRow = {
      id: 'search-all',
      section: 'search',
      label: translate('Search all mail for “%@”', trimmed),
      icon: 'search',
      keys: ['Tab'],
      run: close(() => api.setSearch(trimmed)),
    };
    const ask: PaletteRow = {
      id: 'ask',
      section: 'search',
      label: translate('Ask your mailbox: “%@”', trimmed),
      icon: 'question',
      detail: sources.askEngineName,
      run: close(() => api.setOverlay({ kind: 'ask', question: trimmed })),
    };
    return readsAsQuestion(trimmed) ? [ask, ...ranked, ...conversations, search] : [...ranked, ...conversations, search, ask];
  }, [mode, text, hits, sources, desktopState, macKeys, now]); // eslint-disable-line react-hooks/exhaustive-deps

  const clamped = Math.min(active, Math.max(0, rows.length - 1));
  const [drawn, onListScroll] = useGrowingCount(ROWS_STEP, rows.length, text);
  // The active row is always drawn, however far the arrow keys took it.
  const drawnRows = rows.slice(0, Math.max(drawn, clamped + 1));
  useEffect(() => {
    list.current?.querySelector('[data-active="true"]')?.scrollIntoView?.({ block: 'nearest' });
  }, [clamped]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (isQuitPress(event)) return;
    event.stopPropagation();
    // Enter, the arrows and Escape of an input method's composition belong to the input method.
    if (belongsToInputMethod(event.nativeEvent)) return;
    switch (event.key) {
      case 'Escape':
        event.preventDefault();
        onClose();
        break;
      case 'ArrowDown':
        event.preventDefault();
        setActive(Math.min(clamped + 1, rows.length - 1));
        break;
      case 'ArrowUp':
        event.preventDefault();
        setActive(Math.max(clamped - 1, 0));
        break;
      case 'Enter':
        event.preventDefault();
        rows[clamped]?.run();
        break;
      case 'Tab':
        event.preventDefault();
        if (mode === 'commands' && trimmed !== '') {
          onClose();
          api.setSearch(trimmed);
        }
        break;
    }
  };

  let lastSection: PaletteSection | null = null;
  return (
    <div
      className="scrim is-palette"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="palette" role="dialog" aria-modal="true" aria-label={translate('Command palette')} onKeyDown={onKeyDown}>
        <div className="palette-input">
          <Icon name={mode === 'moveTo' ? 'folder' : 'search'} size={17} />
          <input
            ref={input}
            value={text}
            role="combobox"
            aria-expanded="true"
            aria-controls="palette-list"
            placeholder={
              mode === 'moveTo'
                ? translate('Move to…')
                : translate('Search mail or run a command (from:, is:unread, has:attachment, after:)')
            }
            onChange={(event) => {
              setText(event.target.value);
              setActive(0);
            }}
          />
          <kbd className="key-cap">Esc</kbd>
        </div>
        <div className="palette-list" id="palette-list" role="listbox" ref={list} onScroll={onListScroll}>
          {rows.length === 0 ? <div className="palette-empty">{translate('No matches')}</div> : null}
          {drawnRows.map((row, index) => {
            const heading = row.section !== lastSection ? HEADINGS[row.section] : undefined;
            lastSection = row.section;
            return (
              <div key={row.id} role="presentation">
                {heading ? <div className="palette-section">{translate(heading)}</div> : null}
                <div
                  role="option"
                  aria-selected={index === clamped}
                  data-active={index === clamped}
                  className={index === clamped ? 'palette-row is-active' : 'palette-row'}
                  onPointerMove={() => index !== clamped && setActive(index)}
                  onClick={() => row.run()}
                >
                  {row.person ? (
                    <span className="avatar is-strong is-tiny" aria-hidden="true">
                      {initials(row.person)}
                    </span>
                  ) : (
                    <Icon name={row.icon} />
                  )}
                  <span className="palette-label">
                    <bdi>{row.label}</bdi>
                    {row.sub ? <span className="palette-sub">{row.sub}</span> : null}
                  </span>
                  {row.detail ? <bdi className="palette-detail">{row.detail}</bdi> : null}
                  {row.keys && row.keys.length > 0 ? (
                    <span className="palette-keys">
                      {row.keys.map((key, keyIndex) => (
                        <span key={key}>
                          {keyIndex > 0 ? <span className="palette-or">{translate('or')}</span> : null}
                          <kbd className="key-cap">{key}</kbd>
                        </span>
                      ))}
                    </span>
                  ) : null}
                </div>
              </div>
            );
          })}
        </div>
        <div className="palette-foot">
          <kbd className="key-cap">↑</kbd>
          <kbd className="key-cap">↓</kbd> {translate('Choose')}
          <kbd className="key-cap">Enter</kbd> {translate('Run')}
          {mode === 'commands' ? (
            <>
              <kbd className="key-cap">Tab</kbd> {translate('Search mail')}
            </>
          ) : null}
          {mode === 'commands' && trimmed.length >= 2 && !searching && hits.length > 0 ? (
            <span className="palette-count">{translate('%lld conversations match', hits.length)}</span>
          ) : null}
        </div>
      </div>
    </div>
  );
}

// Running conversation actions and the keyboard's list commands against the mailbox store.
import { translate } from '../i18n/language';
import type { MatchedShortcut } from '../shell/keyboard';
import { isSingleColumn, type Layout } from '../shell/layout';
import type { PaletteEntry, PaletteSources } from '../shell/Palette';
import { type ActionContext, type ActionId, CONVERSATION_ACTIONS, actionContext, availableActions, deletesForever } from './actions';
import { visibleRows } from './state';
import type { MailboxStore } from './store';
import type { Mailbox } from './views';
import { mailboxTitle } from './ThreadList';
import { startEmptyFolder } from './Dialogs';
import { categoryIcon, categoryName, orderedCategories } from './hygiene';
import { preferences } from '../storage';

const NOT_READY = "This part of WrenHollow isn't ready yet.";

/** The context of the conversation actions, with what the hygiene store knows of the targets. */
export function mailActionContext(api: MailboxStore, extra: Partial<ActionContext> = {}): ActionContext {
  const base = actionContext(api.state);
  const one = base.targets.length === 1 ? base.targets[0] : null;
  return {
    ...base,
    categoryCount: api.hygiene.categories.length,
    notificationSender: one ? api.hygiene.notificationSender(one) : null,
    hasSubscription: one ? api.hygiene.hasSubscription(one) : false,
    ...extra,
  };
}

/** Runs one conversation action; `at` is where its menu opens when it opens one. */
export function runConversationAction(
  api: MailboxStore,
  id: ActionId,
  context: ActionContext = mailActionContext(api),
  at?: { x: number; y: number },
): void {
  const action = CONVERSATION_ACTIONS.find((candidate) => candidate.id === id);
  if (!action || !action.available(context)) return;
  const targets = context.targets;
  const hygiene = api.hygiene;
  switch (id) {
    case 'mute':
      void hygiene.mute(targets);
      return;
    case 'blockSender':
      void hygiene.block(targets);
      return;
    case 'createRule':
      void hygiene.createRuleFromSender(targets[0]);
      return;
    case 'treatAsNotifications':
    case 'stopTreatingAsNotifications':
      void hygiene.setNotificationSender(targets[0], id === 'treatAsNotifications');
      return;
    case 'unsubscribe':
      void hygiene.askToUnsubscribe(targets[0]);
      return;
    case 'notExpectingReply':
      void hygiene.stopWaiting(targets);
      return;
    case 'category': {
      const place = at ?? { x: window.innerWidth / 2 - 120, y: 120 };
      api.setOverlay({ kind: 'categoryMenu', x: place.x, y: place.y, threadIds: targets });
      return;
    }
    case 'archive':
      void api.move({ kind: 'archive' }, targets);
      return;
    case 'moveToInbox':
      void api.move({ kind: 'inbox' }, targets);
      return;
    case 'junk':
      void api.move({ kind: 'junk' }, targets);
      return;
    case 'delete':
      if (deletesForever(context)) api.setOverlay({ kind: 'confirmDelete', threadIds: targets });
      else void api.move({ kind: 'trash' }, targets);
      return;
    case 'snooze':
      api.setOverlay({ kind: 'snooze', threadIds: targets });
      return;
    case 'moveTo':
      api.setOverlay({ kind: 'palette', mode: 'moveTo' });
      return;
    case 'toggleRead':
      void api.toggleRead(targets);
      return;
    case 'toggleFlag':
      void api.toggleFlag(targets);
      return;
    case 'print':
      void api.print(targets[0]);
      return;
    case 'savePdf':
      api.setOverlay({ kind: 'savePdf', threadId: targets[0] });
      return;
    case 'reply':
    case 'replyAll':
    case 'forward':
    case 'editDraft':
      if (api.startCompose(id, targets[0])) return;
      api.notify(translate(NOT_READY));
      return;
    default:
      // Summaries belong to the intelligence views, which are not in this window yet.
      api.notify(translate(NOT_READY));
  }
}

/** The visible row `step` rows from the current one (the focused row, else the open one). */
function neighbour(api: MailboxStore, step: number): string | null {
  const rows = visibleRows(api.state);
  if (rows.length === 0) return null;
  const current = api.state.focusId ?? api.state.openId;
  const at = current ? rows.findIndex((row) => row.id === current) : -1;
  const next = at < 0 ? 0 : Math.min(rows.length - 1, Math.max(0, at + step));
  return rows[next].id;
}

const SHORTCUT_ACTIONS: Partial<Record<string, ActionId>> = {
  archive: 'archive',
  trash: 'delete',
  junk: 'junk',
  moveToInbox: 'moveToInbox',
  toggleRead: 'toggleRead',
  toggleFlag: 'toggleFlag',
  mute: 'mute',
  block: 'blockSender',
  snooze: 'snooze',
  moveTo: 'moveTo',
  reply: 'reply',
  replyAll: 'replyAll',
  forward: 'forward',
  editDraft: 'editDraft',
  print: 'print',
  savePdf: 'savePdf',
};

/** Runs a list or conversation command of the keyboard; answers whether it was handled. */
export function runMailShortcut(api: MailboxStore, matched: MatchedShortcut, layout: Layout): boolean {
  const single = isSingleColumn(layout);
  const state = api.state;
  switch (matched.command) {
    case 'next':
    case 'previous': {
      const id = neighbour(api, matched.command === 'next' ? 1 : -1);
      if (!id) return true;
      if (single && state.pane === 'list') api.focusRow(id);
      else api.open(id);
      return true;
    }
    case 'extendNext':
    case 'extendPrevious': {
      const id = neighbour(api, matched.command === 'extendNext' ? 1 : -1);
      if (id) api.focusRow(id, true);
      return true;
    }
    case 'open':
      if (!state.focusId) return false;
      api.open(state.focusId);
      return true;
    case 'back':
      if (single && state.pane === 'reader') {
        api.showPane('list');
        return true;
      }
      return false;
    case 'selectAll':
      api.selectAll();
      return true;
    case 'goAccount': {
      if (!('index' in matched)) return false;
      if (matched.index === 0) {
        api.chooseMailbox({ kind: 'inbox' });
        return true;
      }
      const account = state.sidebar?.accounts[matched.index - 1];
      const inbox = account && state.sidebar?.folders.find((folder) => folder.accountId === account.id && folder.role === 'inbox');
      if (!inbox) return false;
      api.chooseMailbox({ kind: 'folder', id: inbox.id });
      return true;
    }
    case 'goMailbox': {
      if (!('index' in matched)) return false;
      const boxes: Record<number, Mailbox> = { 1: { kind: 'inbox' }, 3: { kind: 'waitingOn' }, 4: { kind: 'snoozed' } };
      if (matched.index === 5) {
        api.showToday();
        return true;
      }
      const box = boxes[matched.index];
      if (!box) return false;
      api.chooseMailbox(box);
      return true;
    }
    case 'contextMenu': {
      const id = state.focusId ?? state.selection[0];
      const element = id ? document.getElementById(`row-${id}`) : null;
      if (!element) return false;
      const rect = element.getBoundingClientRect();
      api.setOverlay({ kind: 'contextMenu', x: rect.left + 40, y: rect.top + rect.height / 2 });
      return true;
    }
    default: {
      const action = SHORTCUT_ACTIONS[matched.command];
      if (!action) return false;
      const context = mailActionContext(api);
      if (availableActions(context).some((candidate) => candidate.id === action)) runConversationAction(api, action, context);
      return true;
    }
  }
}

const MAILBOX_NAMES: Array<[Mailbox, string, string]> = [
  [{ kind: 'inbox' }, 'Inbox', 'tray'],
  [{ kind: 'flagged' }, 'Flagged', 'flag'],
  [{ kind: 'snoozed' }, 'Snoozed', 'clock'],
  [{ kind: 'drafts' }, 'Drafts', 'pencil'],
  [{ kind: 'sent' }, 'Sent', 'send'],
  [{ kind: 'archive' }, 'Archive', 'archive'],
  [{ kind: 'junk' }, 'Junk', 'junk'],
  [{ kind: 'trash' }, 'Trash', 'trash'],
];

/** What the mail views add to the command palette. */
export function paletteSources(api: MailboxStore): PaletteSources {
  const state = api.state;
  const context = mailActionContext(api);
  const go = (label: string) => translate('Go to %@', label);
  const conversationActions: PaletteEntry[] = availableActions(context).map((action) => ({
    id: `action-${action.id}`,
    label: translate(action.title(context)),
    icon: action.icon,
    shortcut: action.command,
    run: () => runConversationAction(api, action.id, context),
  }));
  const mailboxes: PaletteEntry[] = MAILBOX_NAMES.map(([mailbox, name, icon]) => ({
    id: `go-${mailbox.kind}`,
    label: go(mailbox.kind === 'inbox' ? mailboxTitle(mailbox, state.sidebar) : translate(name)),
    icon,
    run: () => api.chooseMailbox(mailbox),
  }));
  const folders = state.sidebar?.folders ?? [];
  const accountInboxes: PaletteEntry[] = (state.sidebar?.accounts ?? []).flatMap((account) => {
    const inbox = folders.find((folder) => folder.accountId === account.id && folder.role === 'inbox');
    return inbox ? [{ id: `go-account-${account.id}`, label: go(account.name || account.address), icon: 'mail', run: () => api.chooseMailbox({ kind: 'folder', id: inbox.id }) }] : [];
  });
  const waitingAndCategories: PaletteEntry[] = [
    { id: 'go-waiting', label: go(translate('Waiting On')), icon: 'hourglass', run: () => api.chooseMailbox({ kind: 'waitingOn' }) },
    ...orderedCategories(api.hygiene.categories, preferences().categoryOrder).map((category) => ({
      id: `go-category-${category.id}`,
      label: go(categoryName(category)),
      icon: categoryIcon(category.symbol),
      run: () => api.chooseMailbox({ kind: 'category', id: category.id }),
    })),
  ];
  const emptyFolders: PaletteEntry[] = (['trash', 'junk'] as const)
    .filter((role) => folders.some((folder) => folder.role === role))
    .map((role) => ({
      id: `empty-${role}`,
      label: translate(role === 'trash' ? 'Empty Trash…' : 'Empty Junk…'),
      icon: role === 'trash' ? 'trash' : 'junk',
      run: () => void startEmptyFolder(api, role, null),
    }));
  const targets = context.targets;
  const accountName = (id: string) => state.sidebar?.accounts.find((account) => account.id === id)?.name ?? '';
  const destinations: PaletteEntry[] = [
    ...([['inbox', 'Inbox'], ['archive', 'Archive'], ['junk', 'Junk'], ['trash', 'Trash']] as const).map(([kind, name]) => ({
      id: `to-${kind}`,
      label: translate(name),
      icon: kind === 'inbox' ? 'tray' : kind,
      run: () => void api.move({ kind }, targets),
    })),
    ...folders
      .filter((folder) => folder.role === 'other')
      .map((folder) => ({
        id: `to-${folder.id}`,
        label: folder.name,
        icon: 'folder',
        detail: accountName(folder.accountId),
        run: () => void api.move({ kind: 'folder', id: folder.id }, targets),
      })),
  ];
  return {
    conversationActions,
    mailboxes,
    accountInboxes,
    waitingAndCategories,
    emptyFolders,
    destinations,
    openConversation: (id) => {
      api.chooseMailbox({ kind: 'inbox' });
      api.open(id);
    },
    openToday: () => api.showToday(),
  };
}

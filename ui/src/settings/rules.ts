// Mail rules as the Rules page edits them: the record the backend stores and its words.
import { formatList } from '../i18n/format';
import { currentLocale, translate } from '../i18n/language';
import { categoryName } from '../mail/hygiene';
import { setApart } from '../primitives/text';

export type ConditionField = 'from' | 'to' | 'subject' | 'listId';
export type ConditionMatch = 'contains' | 'equals' | 'endsWith';
export interface RuleCondition {
  field: ConditionField;
  match: ConditionMatch;
  value: string;
}
export type RuleAction =
  | { kind: 'archive' | 'trash' | 'markRead' | 'flag' }
  | { kind: 'move'; folderId: string | null }
  | { kind: 'category'; categoryId: string | null };
export type ActionKind = RuleAction['kind'];

export interface RuleView {
  id: string;
  name: string;
  isEnabled: boolean;
  accountId: string | null;
  conditions: RuleCondition[];
  matchAll: boolean;
  actions: RuleAction[];
}

export interface CategoryView {
  id: string;
  name: string;
  shortName: string;
  definition: string;
  isBuiltIn: boolean;
  symbol: string;
}

export const FIELDS: ReadonlyArray<readonly [ConditionField, string]> = [
  ['from', 'From'],
  ['to', 'To or Cc'],
  ['subject', 'Subject'],
  ['listId', 'Mailing list'],
];
export const MATCHES: ReadonlyArray<readonly [ConditionMatch, string]> = [
  ['contains', 'contains'],
  ['equals', 'is'],
  ['endsWith', 'ends with'],
];
export const ACTIONS: ReadonlyArray<readonly [ActionKind, string]> = [
  ['archive', 'Archive'],
  ['trash', 'Move to Trash'],
  ['markRead', 'Mark as read'],
  ['flag', 'Flag'],
  ['move', 'Move to folder'],
  ['category', 'Add to category'],
];

let counter = 0;

/** A rule the user has just started: its local id stays once the backend stores it. */
export function newRule(now: number = Date.now()): RuleView {
  counter += 1;
  return {
    id: `rule-${now.toString(36)}${counter.toString(36)}`,
    name: '',
    isEnabled: true,
    accountId: null,
    conditions: [{ field: 'from', match: 'contains', value: '' }],
    matchAll: true,
    actions: [{ kind: 'archive' }],
  };
}

/** Whether a move or category action still waits for its folder or category to be chosen. */
export function lacksTarget(action: RuleAction): boolean {
  if (action.kind === 'move') return !action.folderId;
  if (action.kind === 'category') return !action.categoryId;
  return false;
}

/** Whether the rule moves mail to a folder that is no longer there. */
export function movesToMissingFolder(rule: RuleView, folders: ReadonlyArray<{ id: string }>): boolean {
  return rule.actions.some((action) => action.kind === 'move' && action.folderId !== null && !folders.some((folder) => folder.id === action.folderId));
}

/**
 * A folder belongs to one account, so a rule that moves mail to a folder covers that account
 * alone: a rule for all accounts takes the account of its folder (or, before one is chosen,
 * the account whose folders are offered). Gives the same rule back when nothing changes.
 */
export function withMoveAccount(rule: RuleView, folders: ReadonlyArray<{ id: string; accountId: string }>, offeredAccount: string | null): RuleView {
  if (rule.accountId !== null) return rule;
  const move = rule.actions.find((action): action is { kind: 'move'; folderId: string | null } => action.kind === 'move');
  if (!move) return rule;
  const owner = folders.find((folder) => folder.id === move.folderId)?.accountId ?? offeredAccount;
  return owner ? { ...rule, accountId: owner } : rule;
}

/**
 * The rule without the conditions left blank: a blank condition never holds, so kept in a rule
 * where all must match it would stop the rule from ever matching.
 */
export function withoutBlankConditions(rule: RuleView): RuleView {
  const conditions = rule.conditions.filter((condition) => condition.value.trim() !== '');
  return conditions.length === rule.conditions.length ? rule : { ...rule, conditions };
}

export function canSaveRule(rule: RuleView): boolean {
  return rule.actions.length > 0 && !rule.actions.some(lacksTarget) && rule.conditions.some((condition) => condition.value.trim() !== '');
}

function label(list: ReadonlyArray<readonly [string, string]>, id: string): string {
  return translate(list.find(([key]) => key === id)?.[1] ?? id);
}

// A sender's name or address (rules are drafted from mail) is set apart in running text when it
// carries direction marks, so that an override inside it cannot turn the rest of the line.

function conditionText(condition: RuleCondition, quoted: boolean): string {
  const value = quoted ? `“${setApart(condition.value)}”` : condition.value;
  return `${label(FIELDS, condition.field)} ${label(MATCHES, condition.match)} ${value}`;
}

/** A name for a rule left unnamed: its first condition, or "Rule". */
export function fallbackName(rule: RuleView): string {
  const first = rule.conditions[0];
  return first ? conditionText(first, false) : translate('Rule');
}

// Rules the program makes for a category are stored under an English name; as long as the
// name is still the one the program gave, it is shown in the interface's language.
const FILE_INTO = 'File into ';
const AS_NOTIFICATIONS = ' as notifications';

function madeName(rule: RuleView): string | null {
  if (rule.actions.length !== 1 || rule.actions[0].kind !== 'category' || rule.conditions.length !== 1) return null;
  const { name } = rule;
  if (name.startsWith(FILE_INTO) && name.length > FILE_INTO.length) return translate('File into %@', setApart(name.slice(FILE_INTO.length)));
  const { field, match } = rule.conditions[0];
  if (field === 'from' && match === 'equals' && name.endsWith(AS_NOTIFICATIONS) && name.length > AS_NOTIFICATIONS.length) {
    return translate('%@ as notifications', setApart(name.slice(0, -AS_NOTIFICATIONS.length)));
  }
  return null;
}

export function ruleName(rule: RuleView): string {
  if (rule.name.trim() === '') return fallbackName(rule);
  return madeName(rule) ?? rule.name;
}

function orList(items: string[]): string {
  return new Intl.ListFormat(currentLocale(), { style: 'long', type: 'disjunction' }).format(items);
}

function actionText(action: RuleAction, categories: readonly CategoryView[]): string {
  switch (action.kind) {
    case 'archive':
      return translate('archive');
    case 'trash':
      return translate('move to Trash');
    case 'markRead':
      return translate('mark as read');
    case 'flag':
      return translate('flag');
    case 'move':
      return translate('move to folder');
    case 'category': {
      const category = categories.find((candidate) => candidate.id === action.categoryId);
      return category ? translate('add to %@', setApart(categoryName(category))) : translate('add to category');
    }
  }
}

export function ruleSummary(rule: RuleView, categories: readonly CategoryView[]): string {
  const conditions = rule.conditions.map((condition) => conditionText(condition, true));
  const when = rule.matchAll ? formatList(conditions) : orList(conditions);
  return translate('When %@: %@', when, formatList(rule.actions.map((action) => actionText(action, categories))));
}

export function previewLine(total: number, shown: number): string {
  if (total === 0) return translate('Nothing in Inbox matches. Mail that does is filed as it arrives.');
  if (total > shown) return translate('%lld messages in Inbox match, the newest %lld shown.', total, shown);
  return translate('%lld messages in Inbox match.', total);
}

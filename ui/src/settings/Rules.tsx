// The Rules page: the list of mail rules, the rule editor with its preview of matching
// Inbox mail, and the user's own categories.
import { type KeyboardEvent, useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { isShownTime } from '../i18n/format';
import { currentLocale, translate } from '../i18n/language';
import { Icon, SettingsRow, Switch } from '../primitives';
import { useApp } from '../root/context';
import { toCommandError } from '../transport';
import { Card, Choice } from './shared';
import { ruleWriterAvailable } from './registry';
import { ruleProblemText } from '../intel/wording';
import { belongsToInputMethod } from '../shell/keyboard';
import { categoryName } from '../mail/hygiene';
import {
  ACTIONS,
  type ActionKind,
  type CategoryView,
  FIELDS,
  MATCHES,
  type RuleAction,
  type RuleView,
  canSaveRule,
  fallbackName,
  movesToMissingFolder,
  newRule,
  previewLine,
  ruleName,
  ruleSummary,
  withMoveAccount,
  withoutBlankConditions,
} from './rules';

function isRule(value: unknown): value is RuleView {
  return typeof value === 'object' && value !== null && typeof (value as RuleView).id === 'string' && Array.isArray((value as RuleView).conditions);
}

/** The list with the rule of that id swapped with the one above it. */
function moveUp(list: RuleView[], id: string): RuleView[] {
  const at = list.findIndex((rule) => rule.id === id);
  if (at <= 0) return list;
  const next = [...list];
  [next[at - 1], next[at]] = [next[at], next[at - 1]];
  return next;
}

function useCategories(): CategoryView[] {
  const { api } = useApp();
  const [categories, setCategories] = useState<CategoryView[]>([]);
  useEffect(() => {
    let live = true;
    api.call<CategoryView[]>('categories.list').then(
      (list) => live && Array.isArray(list) && setCategories(list),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api]);
  return categories;
}

export function RulesPage({ rule: opening }: { rule?: unknown }) {
  const { api } = useApp();
  const [rules, setRules] = useState<RuleView[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ rule: RuleView; isNew: boolean } | null>(null);
  const categories = useCategories();
  const openedWith = useRef(false);
  const sidebar = useSyncExternalStore(api.subscribe, () => api.state.sidebar);

  // The rules as the backend last confirmed them (read, or saved), and the changes of the list
  // waiting for their turn to be saved.
  const confirmed = useRef<RuleView[] | null>(null);
  const queued = useRef<Array<(list: RuleView[]) => RuleView[]>>([]);
  const withQueued = (list: RuleView[]) =>
    queued.current.reduce((now, change) => change(now), list);

  // A reading asked before a save of the list ended (or before a later reading) may hold the
  // rules as they were: shown, it would take the save back, and the next change would be laid
  // over the old list. Each save counts as a change when it starts and again when it ends.
  const readings = useRef({ changes: 0, asked: 0, shown: 0 });
  const load = useCallback(async () => {
    const order = readings.current;
    const changes = order.changes;
    const ticket = ++order.asked;
    const current = () => changes === order.changes && ticket > order.shown;
    try {
      const answer = await api.call<RuleView[]>('rules.list');
      const list = Array.isArray(answer) ? answer : [];
      if (!current()) return list;
      order.shown = ticket;
      confirmed.current = list;
      setRules(withQueued(list));
      setLoadError(null);
      return list;
    } catch (error) {
      if (current()) {
        order.shown = ticket;
        setLoadError(toCommandError(error).message);
      }
      return null;
    }
  }, [api]);

  useEffect(() => {
    void load().then((list) => {
      // Opened from "Create Rule from Sender…": straight into the editor with that rule.
      if (openedWith.current || !isRule(opening)) return;
      openedWith.current = true;
      setEditing({ rule: opening, isNew: !(list ?? []).some((rule) => rule.id === opening.id) });
    });
  }, [load, opening]);

  // The backend runs commands side by side: each save of the whole list waits for the one
  // before it, or a quick second change could be stored first and then lose to the first.
  // Each is made on the rules as last confirmed (read now when they never loaded), so a change
  // whose save failed is not stored by the save behind it.
  const saving = useRef<Promise<unknown>>(Promise.resolve());
  const storeInTurn = (
    build: (stored: RuleView[]) => RuleView[],
    failed = async (_: unknown) => {},
  ) => {
    readings.current.changes += 1;
    const done = saving.current.then(async () => {
      let next: RuleView[];
      try {
        const stored = confirmed.current ?? (await api.call<RuleView[]>('rules.list'));
        next = build(Array.isArray(stored) ? stored : []);
        await api.call('rules.save', { rules: next });
      } catch (error) {
        readings.current.changes += 1;
        // A reading taken here, before the next save starts, holds the rules as stored.
        await failed(error);
        throw error;
      }
      readings.current.changes += 1;
      confirmed.current = next;
      setRules(withQueued(next));
      setLoadError(null);
      return next;
    });
    saving.current = done.catch(() => {});
    return done;
  };
  const saveList = (change: (list: RuleView[]) => RuleView[]) => {
    setRules((now) => change(now ?? []));
    queued.current.push(change);
    const unqueue = () => {
      const at = queued.current.indexOf(change);
      if (at >= 0) queued.current.splice(at, 1);
    };
    const stored = (list: RuleView[]) => {
      unqueue();
      return change(list);
    };
    storeInTurn(stored, async (error) => {
      unqueue();
      api.notify(toCommandError(error).message);
      setRules(withQueued(confirmed.current ?? []));
      await load();
    }).catch(() => {});
  };

  if (editing) {
    return (
      <RuleEditor
        initial={editing.rule}
        isNew={editing.isNew}
        categories={categories}
        store={storeInTurn}
        onClose={() => {
          setEditing(null);
          void load();
        }}
      />
    );
  }

  const list = rules ?? [];
  return (
    <div className="settings-sections">
      <Card
        heading={translate('Rules')}
        note={translate('Rules file new mail as it arrives, top to bottom. Right-click a message and choose Create Rule from Sender to start one from it.')}
      >
        {loadError ? <p className="settings-empty is-danger">{loadError}</p> : null}
        {rules && list.length === 0 ? (
          <SettingsRow icon="filter" title={translate('No rules yet')} detail={translate('Archive newsletters, flag your boss, file receipts: a rule runs on every new message.')} />
        ) : null}
        {list.map((rule, index) => {
          const name = ruleName(rule);
          return (
            <SettingsRow
              key={rule.id}
              icon="filter"
              title={name}
              detail={[
                ruleSummary(rule, categories),
                ...(sidebar && rule.accountId !== null && !sidebar.accounts.some((account) => account.id === rule.accountId) ? [translate('Removed account')] : []),
                ...(sidebar && movesToMissingFolder(rule, sidebar.folders) ? [translate('Its folder no longer exists')] : []),
              ].join(' · ')}
              control={
                <span className="settings-buttons">
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={translate('Move %@ up', name)}
                    title={translate('Run earlier')}
                    disabled={index === 0}
                    onClick={() => saveList((now) => moveUp(now, rule.id))}
                  >
                    <Icon name="chevronUp" />
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={translate('Delete %@', name)}
                    title={translate('Delete')}
                    onClick={(event) => {
                      // Deleting asks nothing: the second click of a double click lands on the
                      // next rule's button, which has moved up under the pointer.
                      if (event.detail > 1) return;
                      saveList((now) => now.filter((other) => other.id !== rule.id));
                    }}
                  >
                    <Icon name="trash" />
                  </button>
                  <button type="button" className="secondary-button" onClick={() => setEditing({ rule, isNew: false })}>
                    {translate('Edit')}
                  </button>
                  <Switch
                    label={translate('%@ enabled', name)}
                    on={rule.isEnabled}
                    onChange={(on) =>
                      saveList((now) =>
                        now.map((other) =>
                          other.id === rule.id ? { ...other, isEnabled: on } : other,
                        ),
                      )
                    }
                  />
                </span>
              }
            />
          );
        })}
        <button type="button" className="settings-add" disabled={rules === null} onClick={() => setEditing({ rule: newRule(), isNew: true })}>
          {translate('New Rule')}
        </button>
      </Card>
      <CategoriesCard categories={categories} />
    </div>
  );
}

// Settings shows one overlay at a time: the category dialogs bring the user back here.
const BACK = { kind: 'settings', section: 'rules' } as const;

function CategoriesCard({ categories }: { categories: CategoryView[] }) {
  const { api } = useApp();
  const own = categories.filter((category) => !category.isBuiltIn);
  return (
    <Card heading={translate('Categories')}>
      {own.length === 0 ? (
        <SettingsRow icon="tag" title={translate('No categories of your own yet')} detail={translate('A category files mail by sender or subject, beside Primary, Updates and Promotions.')} />
      ) : null}
      {own.map((category) => (
        <SettingsRow
          key={category.id}
          icon={CATEGORY_ICONS[category.symbol] ?? 'tag'}
          title={categoryName(category)}
          detail={category.definition}
          control={
            <span className="settings-buttons">
              <button type="button" className="secondary-button" onClick={() => api.setOverlay({ kind: 'categoryEditor', id: category.id, back: BACK })}>
                {translate('Edit')}
              </button>
              <button type="button" className="icon-button" aria-label={translate('Delete %@', categoryName(category))} onClick={() => api.setOverlay({ kind: 'deleteCategory', id: category.id, back: BACK })}>
                <Icon name="trash" />
              </button>
            </span>
          }
        />
      ))}
      <button type="button" className="settings-add" onClick={() => api.setOverlay({ kind: 'categoryEditor', id: null, back: BACK })}>
        {translate('New Category…')}
      </button>
    </Card>
  );
}

const CATEGORY_ICONS: Readonly<Record<string, string>> = {
  tag: 'tag',
  'doc.text': 'doc',
  calendar: 'today',
  person: 'users',
  bell: 'bell',
  flag: 'flag',
  key: 'key',
  phone: 'mail',
  laptop: 'laptop',
  sparkles: 'sparkle',
  receipt: 'doc',
  'bell.badge': 'bell',
  airplane: 'send',
};

interface Preview {
  total: number;
  messages: Array<{ id: string; from: string; subject: string; dateMs: number }>;
}

const PREVIEW_DELAY_MS = 250;

function usePreview(rule: RuleView): Preview | null {
  const { api } = useApp();
  const [preview, setPreview] = useState<Preview | null>(null);
  const latest = useRef(0);
  const key = JSON.stringify(rule);
  useEffect(() => {
    const request = ++latest.current;
    const timer = setTimeout(() => {
      // Which mail matches depends on the conditions alone; an action whose folder or category
      // is not chosen yet is sent with an empty one, which the backend can read.
      const actions = rule.actions.map((action) =>
        action.kind === 'move' ? { ...action, folderId: action.folderId ?? '' } : action.kind === 'category' ? { ...action, categoryId: action.categoryId ?? '' } : action,
      );
      api.call<Preview>('rules.preview', { rule: { ...withoutBlankConditions(rule), actions, isEnabled: true }, limit: 20 }).then(
        (answer) => request === latest.current && setPreview(answer && Array.isArray(answer.messages) ? answer : { total: 0, messages: [] }),
        () => request === latest.current && setPreview({ total: 0, messages: [] }),
      );
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
    // The form's content, not its identity, decides when to look again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [api, key]);
  return preview;
}

function RuleEditor({
  initial,
  isNew,
  categories,
  store,
  onClose,
}: {
  initial: RuleView;
  isNew: boolean;
  categories: CategoryView[];
  /** Saves the list built on the rules as stored, after the list's own saves on their way. */
  store: (build: (stored: RuleView[]) => RuleView[]) => Promise<RuleView[]>;
  onClose: () => void;
}) {
  const { api } = useApp();
  const sidebar = useSyncExternalStore(api.subscribe, () => api.state.sidebar);
  const [rule, setRule] = useState<RuleView>(initial);
  const [alsoInbox, setAlsoInbox] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [words, setWords] = useState('');
  const [writing, setWriting] = useState(false);
  const [problems, setProblems] = useState<string[]>([]);
  const nameRef = useRef<HTMLInputElement>(null);
  const preview = usePreview(rule);
  const canWrite = ruleWriterAvailable();
  useEffect(() => nameRef.current?.focus(), []);

  const accounts = sidebar?.accounts ?? [];
  const folderAccount = rule.accountId ?? accounts[0]?.id ?? null;
  const allFolders = sidebar?.folders;
  const firstAccount = accounts[0]?.id ?? null;
  // Only the account's own folders exist for its mail: a move pins the rule to that account.
  useEffect(() => setRule((now) => withMoveAccount(now, allFolders ?? [], firstAccount)), [rule, allFolders, firstAccount]);
  const moves = rule.actions.some((action) => action.kind === 'move');
  // A rule kept for an account that was removed matches nothing until another is chosen.
  const accountGone = sidebar != null && rule.accountId !== null && !accounts.some((account) => account.id === rule.accountId);
  const accountOptions: Array<readonly [string, string]> = [
    ...(moves ? [] : [['', translate('All accounts')] as const]),
    ...(accountGone ? [[rule.accountId!, translate('Removed account')] as const] : []),
    ...accounts.map((account) => [account.id, account.address] as const),
  ];
  const folders = (sidebar?.folders ?? []).filter((folder) => folder.accountId === folderAccount && folder.role !== 'sent' && folder.role !== 'drafts');
  const own = categories.filter((category) => !category.isBuiltIn);
  const change = (patch: Partial<RuleView>) => setRule((now) => ({ ...now, ...patch }));
  // A folder or category the form shows as "Choose…" is not one the rule can use: a folder of
  // another account (after the account was changed) or one that is gone.
  const targetsOffered = rule.actions.every((action) =>
    action.kind === 'move' ? folders.some((folder) => folder.id === action.folderId) : action.kind === 'category' ? own.some((category) => category.id === action.categoryId) : true,
  );
  const savable = canSaveRule(rule) && targetsOffered;

  const setAction = (index: number, kind: ActionKind) => {
    let action: RuleAction;
    if (kind === 'move') action = { kind, folderId: folders.find((folder) => folder.role === 'other')?.id ?? null };
    else if (kind === 'category') action = { kind, categoryId: own[0]?.id ?? null };
    else action = { kind };
    change({ actions: rule.actions.map((old, at) => (at === index ? action : old)) });
  };

  const write = async () => {
    const text = words.trim();
    if (!canWrite || writing || text === '') return;
    setWriting(true);
    setProblems([]);
    try {
      const answer = await api.call<{ rule: RuleView | null; problems: Array<{ kind: string; what?: string; name?: string }> }>('rules.suggest', { text });
      setProblems((answer.problems ?? []).map(ruleProblemText));
      if (answer.rule) setRule((now) => ({ ...answer.rule!, id: now.id, isEnabled: now.isEnabled }));
    } catch (failure) {
      const message = toCommandError(failure).message;
      setProblems([message || translate("Couldn't write the rule: %@", '')]);
    }
    setWriting(false);
  };

  const save = async () => {
    if (!savable || saving) return;
    setSaving(true);
    setError(null);
    const filled = withoutBlankConditions(rule);
    const form = { ...filled, name: rule.name.trim() === '' ? fallbackName(filled) : rule.name };
    try {
      // The save replaces the whole list, so it is built on the stored rules; when they never
      // loaded they are asked for now, and a failure keeps every rule as it was.
      // A change of the list made just before (a switch, a move) is stored first, or it could
      // land after this save and take the new rule out again.
      let named = form;
      await store((current) => {
        // The form has no switch: a stored rule keeps its own, which the form may hold as
        // flipped by a change of the list whose save then failed.
        const before = current.find((other) => other.id === form.id);
        named = before ? { ...form, isEnabled: before.isEnabled } : form;
        if (!before) return [...current, named];
        return current.map((other) => (other.id === named.id ? named : other));
      });
      const moved = alsoInbox && named.isEnabled ? await api.call<number>('rules.applyToInbox', named) : 0;
      api.notify(moved > 0 ? translate('Rule turned on · %lld messages in Inbox', moved) : translate('Rule turned on'));
      onClose();
      void api.refreshAll();
    } catch (failure) {
      setError(toCommandError(failure).message);
      setSaving(false);
    }
  };

  const date = new Intl.DateTimeFormat(currentLocale(), { day: 'numeric', month: 'short', year: 'numeric' });
  // Escape would close Settings and drop the rule: while it holds changes not saved, or is a
  // new rule already drafted (from a sender), the key leaves it open, and "Rules" or Cancel is
  // the way out.
  const changed = JSON.stringify(rule) !== JSON.stringify(withMoveAccount(initial, allFolders ?? [], firstAccount));
  const unsaved = words.trim() !== '' || changed || (isNew && canSaveRule(rule));
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && unsaved && !belongsToInputMethod(event.nativeEvent)) event.preventDefault();
  };
  // A press beside Settings would close it and drop the rule just the same: while the rule
  // holds changes, such a press is stopped before it reaches Settings.
  useEffect(() => {
    if (!unsaved) return;
    const keep = (event: PointerEvent) => {
      if (event.target instanceof Element && event.target.matches('.scrim.is-settings')) event.stopPropagation();
    };
    window.addEventListener('pointerdown', keep, true);
    return () => window.removeEventListener('pointerdown', keep, true);
  }, [unsaved]);
  return (
    <div className="settings-sections rule-editor" onKeyDown={onKeyDown}>
      <button type="button" className="link-button" onClick={onClose}>
        <Icon name="chevronLeft" size={12} /> {translate('Rules')}
      </button>
      <h2 className="settings-heading">{isNew ? translate('New Rule') : translate('Edit Rule')}</h2>
      <section className="settings-card rule-form" aria-label={isNew ? translate('New Rule') : translate('Edit Rule')}>
        <label className="rule-line">
          {translate('Describe the rule')}
          <span className="rule-describe">
            <input
              value={words}
              disabled={!canWrite}
              placeholder={translate('e.g. Archive receipts from Uber, or flag mail from my boss with “urgent” in the subject')}
              onChange={(event) => setWords(event.target.value)}
              onKeyDown={(event) => {
                // The Enter that ends an input method's composition only commits the letters.
                if (event.key === 'Enter' && !event.shiftKey && !belongsToInputMethod(event.nativeEvent)) {
                  event.preventDefault();
                  void write();
                }
              }}
            />
            <button type="button" className="secondary-button" disabled={!canWrite || writing} onClick={() => void write()}>
              {writing ? translate('Writing…') : translate('Write Rule')}
            </button>
          </span>
        </label>
        {!canWrite ? (
          <p className="settings-note">
            {translate("Writing a rule from your words needs a model server on this computer, or a cloud model you've allowed (Settings › Intelligence). The form below works as always.")}
          </p>
        ) : null}
        {problems.map((problem) => (
          <p key={problem} className="rule-problem">
            <Icon name="warning" size={14} /> {problem}
          </p>
        ))}
        <label className="rule-line">
          {translate('Rule name')}
          <input ref={nameRef} value={rule.name} onChange={(event) => change({ name: event.target.value })} />
        </label>
        <div className="rule-line">
          <span>{translate('When')}</span>
          <Choice<'all' | 'any'>
            label={translate('When')}
            value={rule.matchAll ? 'all' : 'any'}
            options={[
              ['all', translate('All match')],
              ['any', translate('Any matches')],
            ]}
            onChange={(value) => change({ matchAll: value === 'all' })}
          />
        </div>
        {rule.conditions.map((condition, index) => (
          <div key={index} className="rule-condition">
            <Choice
              label={translate('Field')}
              value={condition.field}
              options={FIELDS.map(([id, text]) => [id, translate(text)] as const)}
              onChange={(field) => change({ conditions: rule.conditions.map((old, at) => (at === index ? { ...old, field } : old)) })}
            />
            <Choice
              label={translate('Match')}
              value={condition.match}
              options={MATCHES.map(([id, text]) => [id, translate(text)] as const)}
              onChange={(match) => change({ conditions: rule.conditions.map((old, at) => (at === index ? { ...old, match } : old)) })}
            />
            <input
              aria-label={translate('value')}
              value={condition.value}
              onChange={(event) => change({ conditions: rule.conditions.map((old, at) => (at === index ? { ...old, value: event.target.value } : old)) })}
            />
            <button
              type="button"
              className="icon-button"
              aria-label={translate('Remove condition')}
              disabled={rule.conditions.length === 1}
              onClick={() => change({ conditions: rule.conditions.filter((_, at) => at !== index) })}
            >
              <Icon name="close" />
            </button>
          </div>
        ))}
        <button type="button" className="link-button" onClick={() => change({ conditions: [...rule.conditions, { field: 'subject', match: 'contains', value: '' }] })}>
          {translate('Add condition')}
        </button>
        <div className="rule-line">
          <span>{translate('Then')}</span>
        </div>
        {rule.actions.map((action, index) => (
          <div key={index} className="rule-condition">
            <Choice label={translate('Action')} value={action.kind} options={ACTIONS.map(([id, text]) => [id, translate(text)] as const)} onChange={(kind) => setAction(index, kind)} />
            {action.kind === 'move' ? (
              <select
                aria-label={translate('Folder')}
                value={action.folderId ?? ''}
                onChange={(event) => change({ actions: rule.actions.map((old, at) => (at === index ? { kind: 'move', folderId: event.target.value } : old)) })}
              >
                {!folders.some((folder) => folder.id === action.folderId) ? <option value={action.folderId ?? ''}>{translate('Choose folder')}</option> : null}
                {folders.map((folder) => (
                  <option key={folder.id} value={folder.id}>
                    {folder.name}
                  </option>
                ))}
              </select>
            ) : null}
            {action.kind === 'category' ? (
              <select
                aria-label={translate('Category')}
                value={action.categoryId ?? ''}
                onChange={(event) => change({ actions: rule.actions.map((old, at) => (at === index ? { kind: 'category', categoryId: event.target.value } : old)) })}
              >
                {!own.some((category) => category.id === action.categoryId) ? <option value={action.categoryId ?? ''}>{translate('Choose category')}</option> : null}
                {own.map((category) => (
                  <option key={category.id} value={category.id}>
                    {categoryName(category)}
                  </option>
                ))}
              </select>
            ) : null}
            <button
              type="button"
              className="icon-button"
              aria-label={translate('Remove action')}
              disabled={rule.actions.length === 1}
              onClick={() => change({ actions: rule.actions.filter((_, at) => at !== index) })}
            >
              <Icon name="close" />
            </button>
          </div>
        ))}
        <button type="button" className="link-button" onClick={() => change({ actions: [...rule.actions, { kind: 'markRead' }] })}>
          {translate('Add action')}
        </button>
        <div className="rule-line">
          <span>{translate('Account')}</span>
          <Choice<string>
            label={translate('Account')}
            value={rule.accountId ?? ''}
            options={accountOptions}
            onChange={(id) => change({ accountId: id === '' ? null : id })}
          />
        </div>
      </section>
      <h2 className="settings-heading">{translate('Matching mail')}</h2>
      <section className="settings-card rule-preview" aria-label={translate('Matching mail')}>
        <p className="settings-detail">{preview ? previewLine(preview.total, preview.messages.length) : translate('Looking in Inbox…')}</p>
        {preview?.messages.map((message) => (
          <div key={message.id} className="rule-preview-row">
            <span className="rule-preview-from">{message.from}</span>
            <span className="rule-preview-subject">{message.subject}</span>
            <span className="rule-preview-date">{isShownTime(message.dateMs) ? date.format(message.dateMs) : ''}</span>
          </div>
        ))}
        <SettingsRow
          icon="inbox"
          title={
            preview && preview.total > 0
              ? translate('Also apply to the %lld messages already in Inbox', preview.total)
              : translate('Also apply to messages already in Inbox')
          }
          control={
            <Switch
              label={
                preview && preview.total > 0
                  ? translate('Also apply to the %lld messages already in Inbox', preview.total)
                  : translate('Also apply to messages already in Inbox')
              }
              on={alsoInbox}
              onChange={setAlsoInbox}
            />
          }
        />
      </section>
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" onClick={onClose}>
          {translate('Cancel')}
        </button>
        <button type="button" className="primary-button" disabled={!savable || saving} onClick={() => void save()}>
          {isNew ? translate('Turn On Rule') : translate('Save')}
        </button>
      </div>
    </div>
  );
}

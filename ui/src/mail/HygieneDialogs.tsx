// The dialogs and menus of mailbox tidying: the category editor, the deletion question, the
// category menu for conversations, the unsubscribe question and the subscriptions list.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { currentLocale, translate } from '../i18n/language';
import { Dialog, Icon, Menu, type MenuEntry, isolated, setApart, useGrowingCount } from '../primitives';
import { useApp } from '../root/context';
import { usePreferences } from '../storage';
import { belongsToInputMethod } from '../shell/keyboard';
import type { Overlay } from '../shell/frame';
import { toCommandError } from '../transport';
import {
  CATEGORY_SYMBOLS,
  SYMBOL_NAMES,
  type CategoryEditorView,
  type CategoryView,
  type HygieneStore,
  type SubscriptionView,
  blockable,
  categoryIcon,
  categoryName,
  orderedCategories,
  unsubscribeExplanation,
  unsubscribeOutcomeText,
} from './hygiene';
import { useMailbox, useOpen } from './hooks';
import { visibleRows } from './state';

/** The hygiene lists, kept current for a view. */
export function useHygiene(hygiene: HygieneStore): { categories: CategoryView[]; subscriptions: SubscriptionView[] } {
  const categories = useSyncExternalStore(hygiene.subscribe, () => hygiene.categories);
  const subscriptions = useSyncExternalStore(hygiene.subscribe, () => hygiene.subscriptions);
  return { categories, subscriptions };
}

/** The categories in the user's order. */
export function useOrderedCategories(): CategoryView[] {
  const { api } = useApp();
  const { categories } = useHygiene(api.hygiene);
  const { categoryOrder } = usePreferences();
  return useMemo(() => orderedCategories(categories, categoryOrder), [categories, categoryOrder]);
}

const DESCRIPTION_LIMIT = 300;

/**
 * At most `limit` characters, counted as the backend counts them: an emoji is one character,
 * and a cut never leaves half of one, which the backend would refuse to read.
 */
function firstCharacters(text: string, limit: number): string {
  let end = 0;
  for (let count = 0; count < limit && end < text.length; count++) end += (text.codePointAt(end) ?? 0) > 0xffff ? 2 : 1;
  return text.slice(0, end);
}

export function CategoryEditor({ id, back = null }: { id: string | null; back?: Overlay | null }) {
  const { api } = useApp();
  const close = () => api.setOverlay(back);
  const [editor, setEditor] = useState<CategoryEditorView | null>(null);
  const [name, setName] = useState('');
  const [symbol, setSymbol] = useState('tag');
  const [definition, setDefinition] = useState('');
  const [field, setField] = useState<'from' | 'subject'>('from');
  const [value, setValue] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const open = useOpen();
  // What was changed before the stored values arrived stays; the rule's field and words go
  // together, since either alone would make another rule.
  const typed = useRef(new Set<'name' | 'symbol' | 'definition' | 'rule'>());
  const edit =
    <T,>(which: 'name' | 'symbol' | 'definition' | 'rule', set: (next: T) => void) =>
    (next: T) => {
      typed.current.add(which);
      set(next);
    };

  useEffect(() => {
    let live = true;
    api.call<CategoryEditorView>('categories.editor', id ? { id } : {}).then(
      (answer) => {
        if (!live) return;
        setEditor(answer);
        // A new category starts blank.
        if (!answer.category) return;
        const kept = typed.current;
        if (!kept.has('name')) setName(answer.category.name);
        if (!kept.has('symbol')) setSymbol(answer.category.symbol || 'tag');
        if (!kept.has('definition')) setDefinition(answer.category.definition ?? '');
        if (kept.has('rule')) return;
        setField(answer.field === 'subject' ? 'subject' : 'from');
        setValue(answer.value ?? '');
      },
      (failure: unknown) => live && setError(toCommandError(failure).message),
    );
    return () => {
      live = false;
    };
  }, [api, id]);

  // A category being edited saves only over what it holds: saved from an unloaded form, its
  // description and rule would be replaced with blanks and it would come off its mail.
  const canSave = name.trim() !== '' && !saving && (id === null || editor !== null);
  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setError(null);
    try {
      await api.call('categories.save', { ...(id ? { id } : {}), name, symbol, definition, field, value });
      // Closed while it saved: the overlay shown now belongs to someone else.
      if (open.current) close();
      await Promise.all([api.hygiene.refresh(), api.refreshAll()]);
    } catch (failure) {
      setError(toCommandError(failure).message);
      setSaving(false);
    }
  };
  const symbols = CATEGORY_SYMBOLS.some(([known]) => known === symbol) ? CATEGORY_SYMBOLS : [[symbol, categoryIcon(symbol)] as const, ...CATEGORY_SYMBOLS];
  const title = id ? translate('Edit Category') : translate('New Category');
  let help = editor?.canSortByDescription
    ? translate('New mail that fits is filed here as it arrives, and you choose whether to sort older mail.')
    : translate('Filing by description needs a model, which arrives with Intelligence. Until then, only the rule below files mail here.');
  if (id) help += ` ${translate('Changing the description or rule starts over: the category comes off its mail, except mail you filed here yourself.')}`;

  return (
    <Dialog label={title} className="category-editor" onClose={close}>
      <h2 className="dialog-title">{title}</h2>
      <label className="dialog-field">
        <input
          type="text"
          value={name}
          placeholder={translate('Name, e.g. Invoices to pay')}
          aria-label={translate('Name, e.g. Invoices to pay')}
          onChange={(event) => edit('name', setName)(event.target.value)}
          onKeyDown={(event) => {
            // The Enter that ends an input method's composition only commits the letters.
            if (event.key === 'Enter' && !belongsToInputMethod(event.nativeEvent)) {
              event.preventDefault();
              void save();
            }
          }}
        />
      </label>
      <div className="dialog-field">
        <span id="category-icon-label">{translate('Icon')}</span>
        <div className="symbol-choice" role="radiogroup" aria-labelledby="category-icon-label">
          {symbols.map(([known, icon]) => (
            <button
              key={known}
              type="button"
              role="radio"
              aria-checked={symbol === known}
              aria-label={SYMBOL_NAMES[known] ? translate(SYMBOL_NAMES[known]) : known}
              title={SYMBOL_NAMES[known] ? translate(SYMBOL_NAMES[known]) : known}
              className={`icon-button${symbol === known ? ' is-on' : ''}`}
              onClick={() => edit('symbol', setSymbol)(known)}
            >
              <Icon name={icon} size={16} />
            </button>
          ))}
        </div>
      </div>
      <label className="dialog-field">
        {translate('What belongs here, in your words')}
        <textarea
          value={definition}
          placeholder={translate('e.g. Bills and invoices I still need to pay, not receipts for things already paid')}
          onChange={(event) => {
            const typed = firstCharacters(event.target.value, DESCRIPTION_LIMIT);
            edit('definition', setDefinition)(typed);
          }}
        />
      </label>
      <p className="dialog-help">{help}</p>
      <div className="dialog-field category-rule">
        <span>{translate('Also file mail here when')}</span>
        <select
          aria-label={translate('Also file mail here when')}
          value={field}
          onChange={(event) => {
            edit('rule', setField)(event.target.value === 'subject' ? 'subject' : 'from');
          }}
        >
          <option value="from">{translate('From')}</option>
          <option value="subject">{translate('Subject')}</option>
        </select>
        <input
          type="text"
          value={value}
          aria-label={field === 'from' ? translate('sender or @domain') : translate('words in the subject')}
          placeholder={field === 'from' ? translate('sender or @domain') : translate('words in the subject')}
          onChange={(event) => edit('rule', setValue)(event.target.value)}
        />
      </div>
      {editor && editor.otherRules > 0 ? <p className="dialog-help">{translate('%lld other rules in Settings › Rules also file mail here.', editor.otherRules)}</p> : null}
      {error ? (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" onClick={close}>
          {translate('Cancel')}
        </button>
        <button type="button" className="primary-button" disabled={!canSave} onClick={() => void save()}>
          {id ? translate('Save') : translate('Create')}
        </button>
      </div>
    </Dialog>
  );
}

export function DeleteCategory({ category, back = null }: { category: CategoryView; back?: Overlay | null }) {
  const { api } = useApp();
  const close = () => api.setOverlay(back);
  const title = translate('Delete the category “%@”?', setApart(categoryName(category)));
  return (
    <Dialog role="alertdialog" label={title} onClose={close}>
      <h2 className="dialog-title">{title}</h2>
      <p className="dialog-intro">{translate('Its mail stays where it is, out of the category. Rules that file into it stop doing so.')}</p>
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" data-autofocus onClick={close}>
          {translate('Cancel')}
        </button>
        <button
          type="button"
          className="danger-button"
          onClick={() => {
            void api.hygiene.deleteCategory(category);
            if (back) api.setOverlay(back);
          }}
        >
          {translate('Delete')}
        </button>
      </div>
    </Dialog>
  );
}

/** Whether every given conversation that is shown is in the category. */
export function inCategory(category: CategoryView, rows: ReadonlyArray<{ hygiene: { categoryId: string; userCategoryIds: string[] } | null }>): boolean {
  if (rows.length === 0) return false;
  return rows.every((row) => (category.isBuiltIn ? row.hygiene?.categoryId === category.id : Boolean(row.hygiene?.userCategoryIds.includes(category.id))));
}

export function CategoryMenu({ x, y, threadIds }: { x: number; y: number; threadIds: string[] }) {
  const { api } = useApp();
  const state = useMailbox();
  const categories = useOrderedCategories();
  const wanted = new Set(threadIds);
  const rows = visibleRows(state).filter((row) => wanted.has(row.id));
  const entry = (category: CategoryView): MenuEntry => {
    const marked = inCategory(category, rows);
    return {
      kind: 'item',
      id: category.id,
      label: categoryName(category),
      icon: marked ? 'check' : categoryIcon(category.symbol),
      run: () => {
        if (marked && !category.isBuiltIn) void api.hygiene.removeCategory(category.id, threadIds);
        else void api.hygiene.setCategory(category.id, threadIds);
      },
    };
  };
  const builtIn = categories.filter((category) => category.isBuiltIn).map(entry);
  const own = categories.filter((category) => !category.isBuiltIn).map(entry);
  const entries: MenuEntry[] = own.length > 0 ? [...builtIn, { kind: 'separator', id: 'own' }, ...own] : builtIn;
  return <Menu x={x} y={y} label={translate('Category')} entries={entries} onClose={() => api.setOverlay(null)} />;
}

function UnsubscribeQuestion({ subscription, onAnswer, onClose }: { subscription: SubscriptionView; onAnswer: (archiveAll: boolean) => void; onClose: () => void }) {
  // The list's own name is set apart, so that its direction overrides cannot turn the question around.
  const title = subscription.name.trim() ? translate('Unsubscribe from %@?', isolated(subscription.name)) : translate('Unsubscribe from this list?');
  return (
    <Dialog role="alertdialog" label={title} onClose={onClose}>
      <h2 className="dialog-title">{title}</h2>
      <p className="dialog-intro">{unsubscribeExplanation(subscription.method, subscription.accountAddress, subscription.target)}</p>
      <div className="dialog-buttons is-stacked">
        <button type="button" className="primary-button" data-autofocus onClick={() => onAnswer(false)}>
          {translate('Unsubscribe')}
        </button>
        <button type="button" className="secondary-button" onClick={() => onAnswer(true)}>
          {translate('Unsubscribe and Archive Their Mail')}
        </button>
        <button type="button" className="secondary-button" onClick={onClose}>
          {translate('Cancel')}
        </button>
      </div>
    </Dialog>
  );
}

/** The question asked from a conversation; its answer goes through the hygiene store. */
export function Unsubscribe({ subscription }: { subscription: SubscriptionView }) {
  const { api } = useApp();
  return (
    <UnsubscribeQuestion
      subscription={subscription}
      onAnswer={(archiveAll) => void api.hygiene.unsubscribe(subscription, archiveAll)}
      onClose={() => api.setOverlay(null)}
    />
  );
}

// Subscriptions come from whatever mail arrived, so there can be tens of thousands of them.
const SUBSCRIPTIONS_STEP = 100;

export function Subscriptions() {
  const { api } = useApp();
  const { subscriptions } = useHygiene(api.hygiene);
  const [filter, setFilter] = useState('');
  const [lines, setLines] = useState<Record<string, string>>({});
  const [working, setWorking] = useState<string | null>(null);
  const [asking, setAsking] = useState<SubscriptionView | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; subscription: SubscriptionView } | null>(null);
  const close = () => api.setOverlay(null);
  const needle = filter.trim().toLowerCase();
  const shown = subscriptions.filter(
    (subscription) => needle === '' || subscription.name.toLowerCase().includes(needle) || subscription.address.toLowerCase().includes(needle),
  );
  const [drawn, onListScroll] = useGrowingCount(SUBSCRIPTIONS_STEP, shown.length, filter);
  const lastDate = (ms: number) => new Date(ms).toLocaleDateString(currentLocale(), { day: 'numeric', month: 'short', year: 'numeric' });
  const answer = async (subscription: SubscriptionView, archiveAll: boolean) => {
    setAsking(null);
    setWorking(subscription.key);
    // What the last try came to is not what this one will.
    setLines(({ [subscription.key]: _, ...others }) => others);
    const result = await api.hygiene.unsubscribeQuietly(subscription, archiveAll);
    setLines((current) => ({ ...current, [subscription.key]: 'outcome' in result ? unsubscribeOutcomeText(result.outcome) : result.error }));
    setWorking(null);
  };
  return (
    <Dialog label={translate('Subscriptions')} className="subscriptions" onClose={close}>
      <h2 className="dialog-title">{translate('Subscriptions')}</h2>
      <p className="dialog-intro">{translate('Newsletters and other mail that offers an unsubscribe link.')}</p>
      <input
        type="search"
        className="subscriptions-filter"
        placeholder={translate('Filter')}
        aria-label={translate('Filter')}
        value={filter}
        onChange={(event) => setFilter(event.target.value)}
      />
      {shown.length === 0 ? (
        <div className="subscriptions-empty">
          <p className="list-empty-title">{translate('No subscriptions')}</p>
          <p>{translate('Mail with an unsubscribe link will show up here.')}</p>
        </div>
      ) : (
        <ul className="subscriptions-list" onScroll={onListScroll}>
          {shown.slice(0, drawn).map((subscription) => (
            <li key={subscription.key} className="subscription">
              <span className="avatar" aria-hidden="true">
                {(subscription.address.trim()[0] ?? '?').toUpperCase()}
              </span>
              <div className="subscription-text">
                <div className="subscription-name">{subscription.name}</div>
                <div className="subscription-detail">
                  {translate('%@ · %lld messages · last %@', isolated(subscription.address), subscription.messageCount, lastDate(subscription.lastReceivedMs))}
                </div>
                {lines[subscription.key] ? <div className="subscription-outcome">{lines[subscription.key]}</div> : null}
              </div>
              {subscription.unsubscribedAtMs !== null ? (
                <span className="chip">{translate('Unsubscribed')}</span>
              ) : (
                <button
                  type="button"
                  className="secondary-button"
                  disabled={working !== null || subscription.method === 'none'}
                  onClick={() => setAsking(subscription)}
                >
                  {working === subscription.key ? translate('Working…') : translate('Unsubscribe')}
                </button>
              )}
              <button
                type="button"
                className="icon-button"
                aria-label={translate('More for %@', subscription.name)}
                onClick={(event) => {
                  const rect = event.currentTarget.getBoundingClientRect();
                  setMenu({ x: rect.left, y: rect.bottom + 4, subscription });
                }}
              >
                <Icon name="more" />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="dialog-buttons">
        <button type="button" className="primary-button" onClick={close}>
          {translate('Done')}
        </button>
      </div>
      {menu ? (
        <Menu
          x={menu.x}
          y={menu.y}
          label={translate('More for %@', menu.subscription.name)}
          entries={[
            { kind: 'item', id: 'archiveAll', label: translate('Archive all from this sender'), run: () => void api.hygiene.archiveAllFrom(menu.subscription) },
            ...(!blockable(menu.subscription.address, api.state.sidebar?.accounts ?? [])
              ? []
              : [{ kind: 'item' as const, id: 'block', label: translate('Block sender'), run: () => void api.hygiene.blockAddress(menu.subscription.address) }]),
          ]}
          onClose={() => setMenu(null)}
        />
      ) : null}
      {asking ? <UnsubscribeQuestion subscription={asking} onAnswer={(archiveAll) => void answer(asking, archiveAll)} onClose={() => setAsking(null)} /> : null}
    </Dialog>
  );
}

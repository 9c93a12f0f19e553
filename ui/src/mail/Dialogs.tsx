// The dialogs the mail views open over the window: permanent deletion, emptying Trash or
// Junk, the snooze picker and the save-as-PDF hint.
import { type KeyboardEvent, useMemo, useState } from 'react';
import { currentLocale, translate } from '../i18n/language';
import { Dialog, setApart } from '../primitives';
import { useApp } from '../root/context';
import { toCommandError } from '../transport';
import { defaultPickTime, snoozePresets, toFieldValue } from './snooze';
import type { MailboxStore } from './store';

export interface EmptyTarget {
  folderId: string;
  accountName: string;
  count: number;
  /** The newest message counted: emptying goes no further, whatever arrives meanwhile. */
  throughUid: number;
  /** The folder's numbering when counted: renumbered since, the count names other mail. */
  uidValidity: number;
}

interface FolderCount {
  count: number;
  throughUid: number;
  uidValidity: number;
}

/** Counts what Trash or Junk holds and asks before emptying it; answers nothing. */
export async function startEmptyFolder(api: MailboxStore, role: 'trash' | 'junk', accountId: string | null): Promise<void> {
  const name = translate(role === 'trash' ? 'Trash' : 'Junk');
  const sidebar = api.state.sidebar;
  const folders = (sidebar?.folders ?? []).filter((folder) => folder.role === role && (accountId === null || folder.accountId === accountId));
  if (folders.length === 0) {
    api.notify(translate('No %@ folder to empty', name));
    return;
  }
  let counts: FolderCount[];
  try {
    const count = (id: string) => api.call<FolderCount>('folder.count', { id });
    counts = await Promise.all(folders.map((folder) => count(folder.id)));
  } catch {
    api.notify(translate("Couldn't reach the server to empty %@", name));
    return;
  }
  const targets: EmptyTarget[] = folders
    .map((folder, index) => ({
      folderId: folder.id,
      accountName: setApart(sidebar?.accounts.find((account) => account.id === folder.accountId)?.name ?? ''),
      count: Number(counts[index]?.count) || 0,
      throughUid: Number(counts[index]?.throughUid) || 0,
      uidValidity: Number(counts[index]?.uidValidity) || 0,
    }))
    .filter((target) => target.count > 0);
  if (targets.length === 0) {
    api.notify(translate('%@ is already empty', name));
    return;
  }
  api.setOverlay({ kind: 'confirmEmpty', role, targets });
}

/**
 * Empties the targets one after another and answers what the notice says. A failure stops at
 * that target; with several targets the notice names it, and keeps what the earlier ones
 * deleted.
 */
export async function emptyFolders(api: Pick<MailboxStore, 'call'>, role: 'trash' | 'junk', targets: EmptyTarget[]): Promise<string> {
  let deleted = 0;
  for (const [index, target] of targets.entries()) {
    try {
      // Only what the question counted: mail arriving meanwhile stays.
      const { count, throughUid, uidValidity } = target;
      const args = { id: target.folderId, count, throughUid, uidValidity };
      deleted += Number(await api.call<number>('folder.empty', args)) || 0;
    } catch (error) {
      const message = toCommandError(error).message;
      const reason = message && message !== 'undefined' ? message : translate("Couldn't empty it");
      if (targets.length === 1) return reason;
      const name = translate(role === 'trash' ? 'Trash' : 'Junk');
      return index === 0
        ? translate("Couldn't empty %@ (%@): %@", name, target.accountName, reason)
        : translate("Deleted %lld messages for good, then couldn't empty %@ (%@): %@", deleted, name, target.accountName, reason);
    }
  }
  return translate('Deleted %lld messages for good', deleted);
}

function ConfirmButtons({ confirm, danger, onCancel }: { confirm: string; danger: () => void; onCancel: () => void }) {
  return (
    <div className="dialog-buttons">
      <button type="button" className="secondary-button" data-autofocus onClick={onCancel}>
        {translate('Cancel')}
      </button>
      <button type="button" className="danger-button" onClick={danger}>
        {confirm}
      </button>
    </div>
  );
}

export function ConfirmDelete({ threadIds }: { threadIds: string[] }) {
  const { api } = useApp();
  const close = () => api.setOverlay(null);
  return (
    <Dialog role="alertdialog" label={translate('Delete permanently?')} onClose={close}>
      <h2 className="dialog-title">{translate('Delete permanently?')}</h2>
      <p className="dialog-intro">{translate("These messages are already in Trash. They'll be deleted from the server and can't be recovered.")}</p>
      <ConfirmButtons
        confirm={translate('Delete Permanently')}
        onCancel={close}
        danger={() => {
          close();
          void api.deleteForever(threadIds);
        }}
      />
    </Dialog>
  );
}

export function ConfirmEmpty({ role, targets }: { role: 'trash' | 'junk'; targets: EmptyTarget[] }) {
  const { api } = useApp();
  const close = () => api.setOverlay(null);
  const name = translate(role === 'trash' ? 'Trash' : 'Junk');
  const total = targets.reduce((sum, target) => sum + target.count, 0);
  const where = targets.length === 1 ? `${name} (${targets[0].accountName})` : name;
  const numbers = new Intl.NumberFormat(currentLocale());
  const parts =
    targets.length > 1 ? `${targets.map((target) => `${target.accountName}: ${numbers.format(target.count)}`).join(', ')}. ` : '';
  const title = translate('Permanently delete %lld messages from %@?', total, where);
  return (
    <Dialog role="alertdialog" label={title} onClose={close}>
      <h2 className="dialog-title">{title}</h2>
      <p className="dialog-intro">
        {parts}
        {translate("They'll be deleted from the server and can't be recovered. Mail that arrives now isn't affected.")}
      </p>
      <ConfirmButtons
        confirm={translate(role === 'trash' ? 'Empty Trash' : 'Empty Junk')}
        onCancel={close}
        danger={() => {
          close();
          void (async () => {
            api.notify(await emptyFolders(api, role, targets));
            await api.refreshAll();
          })();
        }}
      />
    </Dialog>
  );
}

export function whenText(date: Date, now: Date): string {
  const locale = currentLocale();
  const time = date.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  const startOfDay = (value: Date) => new Date(value.getFullYear(), value.getMonth(), value.getDate()).getTime();
  const days = Math.round((startOfDay(date) - startOfDay(now)) / 86_400_000);
  if (days === 0) return translate('Today, %@', time);
  if (days === 1) return translate('Tomorrow, %@', time);
  const weekday = date.toLocaleDateString(locale, { weekday: 'short' });
  if (days > 1 && days <= 6) return `${weekday} ${time}`;
  return `${date.toLocaleDateString(locale, { weekday: 'short', day: 'numeric', month: 'short' })} ${time}`;
}

export function SnoozePicker({ threadIds }: { threadIds: string[] }) {
  const { api } = useApp();
  const now = useMemo(() => new Date(), []);
  const presets = useMemo(() => snoozePresets(now), [now]);
  const [active, setActive] = useState(0);
  const [picked, setPicked] = useState(() => toFieldValue(defaultPickTime(now)));
  const close = () => api.setOverlay(null);
  const take = (date: Date) => void api.snooze(date.getTime(), threadIds);
  const pickedDate = picked ? new Date(picked) : null;
  const valid = pickedDate !== null && !Number.isNaN(pickedDate.getTime()) && pickedDate.getTime() > Date.now();
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.target instanceof HTMLInputElement) return;
    // Ctrl, Meta or Alt with a digit is a window shortcut (an account, a mailbox), not a preset.
    // Shift stays allowed: some keyboards type their digits with it.
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    // A focused button answers Enter itself: Cancel cancels and Snooze takes the picked time.
    if (event.key === 'Enter' && event.target instanceof HTMLButtonElement) return;
    if (event.key === 'ArrowDown') setActive((index) => Math.min(presets.length - 1, index + 1));
    else if (event.key === 'ArrowUp') setActive((index) => Math.max(0, index - 1));
    else if (event.key === 'Enter') take(presets[active].at);
    else if (/^[1-9]$/.test(event.key) && presets[Number(event.key) - 1]) take(presets[Number(event.key) - 1].at);
    else return;
    event.preventDefault();
  };
  return (
    <Dialog label={translate('Snooze until')} className="snooze" onClose={close}>
      <div onKeyDown={onKeyDown}>
        <h2 className="dialog-title">{translate('Snooze until')}</h2>
        {/* The presets take the focus first, so that their keys work as the picker opens. */}
        <ul className="snooze-presets" role="listbox" aria-label={translate('Snooze until')} tabIndex={0} data-autofocus>
          {presets.map((preset, index) => (
            <li
              key={preset.id}
              role="option"
              aria-selected={index === active}
              className={index === active ? 'snooze-preset is-active' : 'snooze-preset'}
              onPointerEnter={() => setActive(index)}
              onClick={() => take(preset.at)}
            >
              <kbd className="key-cap">{index + 1}</kbd>
              <span className="snooze-label">{translate(preset.label)}</span>
              <span className="snooze-time">{whenText(preset.at, now)}</span>
            </li>
          ))}
        </ul>
        <label className="snooze-pick">
          {translate('Or pick a day and time')}
          <input type="datetime-local" value={picked} min={toFieldValue(now)} onChange={(event) => setPicked(event.target.value)} />
        </label>
        <div className="dialog-buttons">
          <button type="button" className="secondary-button" onClick={close}>
            {translate('Cancel')}
          </button>
          <button
            type="button"
            className="primary-button"
            disabled={!valid}
            title={valid ? translate('Snooze until %@', whenText(pickedDate!, now)) : undefined}
            onClick={() => valid && take(pickedDate!)}
          >
            {translate('Snooze')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function SavePdfHint({ onPrint }: { onPrint: () => void }) {
  const { api, platform } = useApp();
  const close = () => api.setOverlay(null);
  const text =
    platform === 'windows'
      ? 'In the print dialog, choose Save as PDF or Microsoft Print to PDF as the printer.'
      : platform === 'linux'
        ? 'In the print dialog, choose Print to File, with PDF as its format.'
        : 'In the print dialog, choose Save as PDF.';
  return (
    <Dialog label={translate('Save as PDF')} onClose={close}>
      <h2 className="dialog-title">{translate('Save as PDF')}</h2>
      <p className="dialog-intro">{translate(text)}</p>
      <div className="dialog-buttons">
        <button type="button" className="secondary-button" onClick={close}>
          {translate('Cancel')}
        </button>
        <button
          type="button"
          className="primary-button"
          data-autofocus
          onClick={() => {
            close();
            onPrint();
          }}
        >
          {translate('Print…')}
        </button>
      </div>
    </Dialog>
  );
}

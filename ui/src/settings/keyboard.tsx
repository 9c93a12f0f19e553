// The shortcut list the Keyboard page and the Keyboard Shortcuts dialog share: every key
// combination of the interface's shortcut table for each command, as key caps.
import { translate } from '../i18n/language';
import { Dialog, Icon } from '../primitives';
import { type ShortcutCommand, shortcutLabels } from '../shell/keyboard';

export const SHORTCUT_ROWS: ReadonlyArray<readonly [ShortcutCommand, string]> = [
  ['palette', 'Search and Commands'],
  ['search', 'Search Mail'],
  ['next', 'Next Message'],
  ['previous', 'Previous Message'],
  ['open', 'Open'],
  ['archive', 'Archive'],
  ['trash', 'Delete'],
  ['junk', 'Move to Junk'],
  ['moveToInbox', 'Move to Inbox'],
  ['moveTo', 'Move to…'],
  ['toggleRead', 'Mark as Unread'],
  ['toggleFlag', 'Flag'],
  ['undo', 'Undo'],
  ['reply', 'Reply'],
  ['replyAll', 'Reply All'],
  ['forward', 'Forward'],
  ['compose', 'New Message'],
  ['editDraft', 'Edit Draft'],
  ['outbox', 'Outbox'],
  ['refresh', 'Get New Mail'],
  ['toggleSidebar', 'Toggle Sidebar'],
  ['toggleContext', 'Toggle Context Panel'],
  ['cycleAppearance', 'Cycle Appearance Mode'],
  ['settings', 'Settings'],
  ['shortcuts', 'Keyboard Shortcuts'],
  ['appMenu', 'App menu'],
  ['contextMenu', 'Context menu'],
  ['nextPane', 'Move between panes'],
  ['mute', 'Mute Conversation'],
  ['block', 'Block Sender'],
  ['print', 'Print…'],
  ['savePdf', 'Save as PDF…'],
];

/** Rows as (label, key caps), the table's commands first and then the fixed ones. */
export function shortcutRows(mac: boolean): Array<{ label: string; keys: string[] }> {
  const rows = SHORTCUT_ROWS.map(([command, label]) => ({ label: translate(label), keys: shortcutLabels(command, mac) }));
  rows.push(
    { label: translate('All Inboxes, then each account'), keys: mac ? ['⌘0', '⌘1–⌘9'] : ['Ctrl+0', 'Ctrl+1–Ctrl+9'] },
    { label: translate('Send, in the composer'), keys: [mac ? '⌘↩' : 'Ctrl+Enter'] },
    { label: translate('Send & Archive, in a reply'), keys: [mac ? '⇧⌘↩' : 'Ctrl+Shift+Enter'] },
    { label: translate('Bold, Italic, Underline'), keys: mac ? ['⌘B', '⌘I', '⌘U'] : ['Ctrl+B', 'Ctrl+I', 'Ctrl+U'] },
  );
  return rows;
}

export function ShortcutList({ mac }: { mac: boolean }) {
  return (
    <ul className="shortcut-list">
      {shortcutRows(mac).map((row) => (
        <li key={row.label} className="shortcut-row">
          <span className="shortcut-label">{row.label}</span>
          <span className="shortcut-keys">
            {row.keys.map((key) => (
              <kbd key={key} className="kbd">
                {key}
              </kbd>
            ))}
          </span>
        </li>
      ))}
    </ul>
  );
}

export function ShortcutsDialog({ mac, onClose }: { mac: boolean; onClose: () => void }) {
  return (
    <Dialog label={translate('Keyboard Shortcuts')} className="shortcuts" onClose={onClose}>
      <div className="settings-top">
        <h2 className="dialog-title">{translate('Keyboard Shortcuts')}</h2>
        <button type="button" className="icon-button" aria-label={translate('Close')} onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <ShortcutList mac={mac} />
    </Dialog>
  );
}

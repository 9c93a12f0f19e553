// The attachment strip under an expanded message: open, save, save as, show in folder, and
// a question before opening a file the backend cautions about. Programs, installers and
// scripts are shown as blocked and offer nothing.
import { useState } from 'react';
import { translate } from '../i18n/language';
import { translateSentence } from '../i18n/sentences';
import { Dialog, Icon, Menu, type MenuEntry } from '../primitives';
import { useApp } from '../root/context';
import { extensionOf, isBlockedAttachment, shownName, sizeText } from './attachments';
import type { AttachmentView } from './views';

const bytes = (count: number) => translate('%lld bytes', count);

function kindText(attachment: AttachmentView): string {
  const extension = extensionOf(attachment.filename)?.toUpperCase();
  if (attachment.mimeType.toLowerCase().startsWith('image/')) return translate('%@ image', extension ?? '');
  return extension ?? attachment.mimeType;
}

export function AttachmentStrip({ attachments }: { attachments: AttachmentView[] }) {
  const { api } = useApp();
  const [menu, setMenu] = useState<{ x: number; y: number; attachment: AttachmentView } | null>(null);
  const [caution, setCaution] = useState<{ attachment: AttachmentView; text: string } | null>(null);
  const files = attachments.filter((attachment) => !attachment.isInline);
  if (files.length === 0) return null;
  const total = files.reduce((sum, attachment) => sum + attachment.size, 0);
  const open = async (attachment: AttachmentView) => {
    const text = await api.openAttachment(attachment, false);
    if (text) setCaution({ attachment, text });
  };
  const entries = (attachment: AttachmentView): MenuEntry[] => [
    { kind: 'item', id: 'open', label: translate('Open'), run: () => void open(attachment) },
    { kind: 'separator', id: 'sep-1' },
    { kind: 'item', id: 'save', label: translate('Save to Downloads'), run: () => void api.saveAttachment(attachment) },
    { kind: 'item', id: 'saveAs', label: translate('Save As…'), run: () => void api.saveAttachmentAs(attachment) },
    ...(api.isAttachmentSaved(attachment.id)
      ? ([
          { kind: 'separator', id: 'sep-2' },
          { kind: 'item', id: 'show', label: translate('Show in Folder'), run: () => void api.showAttachmentInFolder(attachment.id) },
        ] as MenuEntry[])
      : []),
  ];
  return (
    <div className="attachment-strip">
      <p className="attachment-head">{translate('%lld attachments · %@', files.length, sizeText(total, bytes))}</p>
      <ul className="attachments">
        {files.map((attachment) => {
          const name = shownName(attachment.filename);
          if (isBlockedAttachment(attachment.filename, attachment.mimeType)) {
            return (
              <li key={attachment.id} className="attachment is-blocked">
                <Icon name="warning" size={14} />
                <span className="attachment-name">{name}</span>
                <span className="attachment-meta">{translate('Blocked')}</span>
                <span
                  className="attachment-why"
                  role="img"
                  aria-label={translate('Why is this blocked?')}
                  title={translate('WrenHollow never saves or opens programs, installers or scripts.')}
                >
                  ?
                </span>
              </li>
            );
          }
          return (
            <li
              key={attachment.id}
              className="attachment"
              tabIndex={0}
              aria-label={translate('Open %@', name)}
              title={translate('Double-click to open. Right-click for more.')}
              onDoubleClick={() => void open(attachment)}
              onKeyDown={(event) => {
                // Enter or Space on the Save button inside is that button's own press.
                const pressed = event.key === 'Enter' || event.key === ' ';
                if (pressed && event.target === event.currentTarget) {
                  event.preventDefault();
                  void open(attachment);
                } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
                  event.preventDefault();
                  const rect = event.currentTarget.getBoundingClientRect();
                  setMenu({ x: rect.left + 24, y: rect.bottom, attachment });
                }
              }}
              onContextMenu={(event) => {
                event.preventDefault();
                setMenu({ x: event.clientX, y: event.clientY, attachment });
              }}
            >
              <Icon name={attachment.mimeType.startsWith('image/') ? 'palette' : 'doc'} size={14} />
              <span className="attachment-name">{name}</span>
              <span className="attachment-meta">{`${kindText(attachment)}, ${sizeText(attachment.size, bytes)}`}</span>
              <button
                type="button"
                className="icon-button"
                aria-label={translate('Save %@ to Downloads', name)}
                onClick={(event) => {
                  event.stopPropagation();
                  void api.saveAttachment(attachment);
                }}
              >
                <Icon name="archive" size={13} />
              </button>
            </li>
          );
        })}
      </ul>
      {menu ? <Menu entries={entries(menu.attachment)} x={menu.x} y={menu.y} label={translate('Attachment actions')} onClose={() => setMenu(null)} /> : null}
      {caution ? (
        <Dialog role="alertdialog" label={translate('Open “%@”?', shownName(caution.attachment.filename))} onClose={() => setCaution(null)}>
          <h2 className="dialog-title">{translate('Open “%@”?', shownName(caution.attachment.filename))}</h2>
          <p className="dialog-intro">{`${translateSentence(caution.text)} ${translate('Open it only if you trust the sender.')}`}</p>
          <div className="dialog-buttons">
            <button type="button" className="secondary-button" data-autofocus onClick={() => setCaution(null)}>
              {translate('Cancel')}
            </button>
            <button
              type="button"
              className="primary-button"
              onClick={() => {
                const attachment = caution.attachment;
                setCaution(null);
                void api.openAttachment(attachment, true);
              }}
            >
              {translate('Open')}
            </button>
          </div>
        </Dialog>
      ) : null}
    </div>
  );
}

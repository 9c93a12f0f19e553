// The footer of the composer's small dialogs: Cancel, and the one action they exist for.
import { translate } from '../i18n/language';

export function DialogButtons({ label, onCancel, onConfirm, disabled = false }: { label: string; onCancel: () => void; onConfirm: () => void; disabled?: boolean }) {
  return (
    <div className="dialog-buttons">
      <button type="button" className="secondary-button" onClick={onCancel}>
        {translate('Cancel')}
      </button>
      <button type="button" className="primary-button" disabled={disabled} onClick={onConfirm}>
        {label}
      </button>
    </div>
  );
}

import type { ReactNode } from 'react';
import { Icon } from './Icon';

export function SettingsRow({
  icon,
  title,
  detail,
  control,
}: {
  icon: string;
  title: string;
  detail?: string;
  control?: ReactNode;
}) {
  return (
    <div className="settings-row">
      <span className="settings-icon">
        <Icon name={icon} size={15} />
      </span>
      <span className="settings-text">
        <span className="settings-title">{title}</span>
        {detail ? <span className="settings-detail">{detail}</span> : null}
      </span>
      {control !== undefined ? <span className="settings-control">{control}</span> : null}
    </div>
  );
}

export function Segmented<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: ReadonlyArray<{ id: T; label: string }>;
  onChange: (value: T) => void;
}) {
  return (
    <div className="segmented" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.id}
          type="button"
          role="radio"
          aria-checked={option.id === value}
          className={option.id === value ? 'segment is-on' : 'segment'}
          onClick={() => onChange(option.id)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

export function Switch({
  label,
  on,
  onChange,
  disabled = false,
}: {
  label: string;
  on: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? 'switch is-on' : 'switch'}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="switch-knob" />
    </button>
  );
}

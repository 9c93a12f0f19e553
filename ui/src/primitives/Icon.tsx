import { ICONS } from './icons';

export interface IconProps {
  name: string;
  size?: number;
  stroke?: number;
  label?: string;
  className?: string;
}

export function Icon({ name, size = 16, stroke = 1.5, label, className }: IconProps) {
  const path = ICONS[name];
  return (
    <svg
      className={className ? `icon ${className}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
      focusable="false"
    >
      {path ? <path d={path} /> : null}
    </svg>
  );
}

// The three look cards with their miniature drawings, shared by the Appearance page and the
// chooser a new user meets first.
import { type KeyboardEvent, type RefObject } from 'react';
import { translate } from '../i18n/language';
import { Icon } from '../primitives';
import type { LookName } from './model';

export const LOOK_ORDER: readonly LookName[] = ['classic', 'contour', 'harbor'];

export function lookName(look: LookName): string {
  return look === 'classic' ? translate('Classic') : look === 'harbor' ? 'Harbor' : 'Contour';
}

export function lookBlurb(look: LookName, firstRun: boolean): string {
  if (look === 'classic')
    return firstRun ? translate('Compact, with a rail, a side panel and 20 themes to try.') : translate('The look you know, with its rail, side panel and themes.');
  if (look === 'contour') return translate('One sidebar, a wide reader, the summary above the message.');
  return translate('Floating panels, colour tiles, conversations as chat.');
}

const LINE = 'rgba(0,0,0,0.1)';

function Lines({ x, y, widths, gap = 7, fill = '#C9CCD3' }: { x: number; y: number; widths: number[]; gap?: number; fill?: string }) {
  return (
    <>
      {widths.map((width, index) => (
        <rect key={index} x={x} y={y + index * gap} width={width} height={3} rx={1.5} fill={fill} />
      ))}
    </>
  );
}

function ClassicMiniature() {
  return (
    <>
      <rect width={220} height={132} fill="#F4F5F7" />
      <rect width={18} height={132} fill="#2B2E35" />
      {[16, 28, 40].map((y) => (
        <circle key={y} cx={9} cy={y} r={3} fill="#8A90A0" />
      ))}
      <rect x={18} width={44} height={132} fill="#ECEEF2" />
      <rect x={22} y={12} width={36} height={9} rx={3} fill="#D5DDF5" />
      <Lines x={24} y={30} widths={[30, 24, 28, 20]} />
      {[0, 1, 2, 3].map((row) => (
        <rect key={row} x={66} y={8 + row * 24} width={56} height={20} rx={4} fill={row === 0 ? '#DCE5FB' : '#FFFFFF'} stroke={LINE} />
      ))}
      <rect x={126} y={8} width={58} height={116} rx={4} fill="#FFFFFF" stroke={LINE} />
      <Lines x={132} y={16} widths={[40, 46, 44, 30, 42]} />
      <rect x={188} y={8} width={28} height={40} rx={4} fill="#FFFFFF" stroke={LINE} />
      <rect x={188} y={52} width={28} height={40} rx={4} fill="#FFFFFF" stroke={LINE} />
    </>
  );
}

function ContourMiniature() {
  const avatars = ['#E7A04C', '#5B8DEF', '#6CC08B', '#C275D6'];
  return (
    <>
      <rect width={220} height={132} fill="#FFFFFF" />
      <rect width={48} height={132} fill="#F1F2F5" />
      <Lines x={8} y={14} widths={[30, 26, 32, 22, 28]} gap={9} />
      {avatars.map((colour, row) => (
        <g key={colour}>
          <circle cx={60} cy={16 + row * 26} r={6} fill={colour} />
          <Lines x={70} y={12 + row * 26} widths={[34, 26]} />
        </g>
      ))}
      <rect x={112} width={1} height={132} fill={LINE} />
      <rect x={120} y={10} width={92} height={18} rx={5} fill="#EEF2FD" stroke={LINE} />
      <Lines x={126} y={17} widths={[60]} fill="#9DB2EE" />
      <Lines x={122} y={38} widths={[84, 80, 88, 70, 84, 60]} gap={9} />
    </>
  );
}

function HarborMiniature() {
  const tiles = ['#F2A65A', '#5BA3E8', '#6FC48E', '#D47AD8', '#F07A7A'];
  return (
    <>
      <rect width={220} height={132} fill="#DCE8F2" />
      <rect x={6} y={6} width={22} height={120} rx={6} fill="#FFFFFF" />
      {tiles.map((colour, index) => (
        <rect key={colour} x={11} y={12 + index * 18} width={12} height={12} rx={3} fill={colour} />
      ))}
      <rect x={32} y={6} width={58} height={120} rx={6} fill="#FFFFFF" />
      <Lines x={38} y={14} widths={[40, 30, 44, 36, 40, 28, 42]} gap={14} />
      <rect x={94} y={6} width={86} height={120} rx={6} fill="#FFFFFF" />
      <rect x={100} y={14} width={50} height={14} rx={7} fill="#EEF1F5" />
      <rect x={124} y={34} width={50} height={14} rx={7} fill="#D9E7FB" />
      <rect x={100} y={54} width={58} height={14} rx={7} fill="#EEF1F5" />
      <rect x={184} y={6} width={30} height={60} rx={6} fill="#FFFFFF" />
    </>
  );
}

export function LookMiniature({ look }: { look: LookName }) {
  const clip = `look-clip-${look}`;
  return (
    <svg className="look-thumbnail" viewBox="0 0 220 132" aria-hidden="true" focusable="false">
      <defs>
        <clipPath id={clip}>
          <rect width={220} height={132} rx={8} />
        </clipPath>
      </defs>
      <g clipPath={`url(#${clip})`}>{look === 'classic' ? <ClassicMiniature /> : look === 'contour' ? <ContourMiniature /> : <HarborMiniature />}</g>
      <rect x={0.5} y={0.5} width={219} height={131} rx={8} fill="none" stroke={LINE} />
    </svg>
  );
}

export function LookCards({
  current,
  firstRun,
  onChoose,
  currentRef,
  label,
}: {
  current: LookName;
  firstRun: boolean;
  onChoose: (look: LookName) => void;
  currentRef?: RefObject<HTMLButtonElement | null>;
  label?: string;
}) {
  const onKey = (event: KeyboardEvent<HTMLButtonElement>) => {
    // Enter on a card chooses it; the chooser's own Enter only continues from elsewhere.
    if (event.key === 'Enter') event.stopPropagation();
  };
  return (
    <div className="look-cards" role="radiogroup" aria-label={label ?? translate('Look')}>
      {LOOK_ORDER.map((look) => {
        const isCurrent = look === current;
        const blurbId = `look-blurb-${look}${firstRun ? '-first' : ''}`;
        return (
          <button
            key={look}
            ref={isCurrent ? currentRef : undefined}
            type="button"
            role="radio"
            aria-checked={isCurrent}
            aria-label={lookName(look)}
            aria-describedby={blurbId}
            className={isCurrent ? 'look-card is-current' : 'look-card'}
            data-look={look}
            onClick={() => onChoose(look)}
            onKeyDown={onKey}
          >
            <LookMiniature look={look} />
            <span className="look-card-text">
              <span className="look-card-name">
                {lookName(look)}
                {isCurrent ? <Icon name="check" size={14} className="look-card-check" /> : null}
              </span>
              <span className="look-card-blurb" id={blurbId}>
                {lookBlurb(look, firstRun)}
              </span>
            </span>
          </button>
        );
      })}
    </div>
  );
}

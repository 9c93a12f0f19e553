// The Appearance page of Settings: the look cards, mode, theme, accent, fonts, text size,
// layout and the guarded way back to the original look. Every control changes the
// appearance store at once, so the whole window follows.
import { type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { themeDisplayName, translate } from '../i18n/language';
import { Icon, Segmented, SettingsRow } from '../primitives';
import { useApp } from '../root/context';
import { followsSystem } from '../settings/shared';
import { BLACK, WHITE, contrast, parseColour } from './colour';
import { type FontChoice, type FontKind, fontGroups, lookupFont } from './fonts';
import { LookCards, lookName } from './LookCards';
import {
  type Corners,
  type Density,
  type LookName,
  type Mode,
  type ReadingPane,
  type SidebarStyle,
  type Snapshot,
  type WindowBackground,
  type WindowLayout,
  resolvedLayout,
} from './model';
import { type AppearanceStore, useAppearance } from './store';
import { resolveColour, themeColours } from './style';
import { type Catalogue, type Scheme, type Theme, CATALOGUE, displayTheme } from './themes';

/** The colour of a theme's dot: its primary, or its window colour where the primary would vanish on the menu. */
export function themeDotColour(theme: Theme, scheme: Scheme, menuCard: string | undefined): string {
  const swatch = scheme === 'dark' && theme.darkSwatch ? theme.darkSwatch : theme.swatch;
  const primary = resolveColour(swatch.primary, scheme);
  const card = menuCard ? parseColour(menuCard) : scheme === 'dark' ? BLACK : WHITE;
  return contrast(parseColour(primary), card, scheme === 'dark') < 1.5 ? resolveColour(swatch.window, scheme) : primary;
}

/** The theme menu's sections: the look's own theme first (not for Classic), then all the others. */
export function themeSections(look: LookName, catalogue: Catalogue = CATALOGUE): { own: Theme | null; others: Theme[] } {
  const own = look === 'classic' ? null : (catalogue.themes.find((theme) => theme.id === look) ?? null);
  return { own, others: catalogue.themes.filter((theme) => theme !== own) };
}

/** A role's font groups, with the current font added to its kind when the list lacks it. */
export function fontOptions(
  current: string,
  platform: string,
  installed?: (family: string) => boolean,
): { groups: Array<{ kind: FontKind; choices: FontChoice[] }>; selected: FontChoice } {
  const groups = fontGroups(platform, installed).map((group) => ({ kind: group.kind, choices: [...group.choices] }));
  const selected = lookupFont(current, platform);
  if (!groups.some((group) => group.choices.some((choice) => choice.id === selected.id))) {
    const group = groups.find((candidate) => candidate.kind === selected.kind);
    if (group) group.choices.push(selected);
    else groups.push({ kind: selected.kind, choices: [selected] });
  }
  return { groups, selected };
}

const GROUP_HEADINGS: Record<FontKind, string> = { sans: 'Sans Serif', serif: 'Serif', mono: 'Monospaced' };
const SYSTEM_NAMES: Record<FontKind, string> = { sans: 'System', serif: 'System Serif', mono: 'System Monospaced' };

function FontSelect({ label, value, platform, onChange }: { label: string; value: string; platform: string; onChange: (id: string) => void }) {
  const { groups, selected } = fontOptions(value, platform);
  return (
    <select aria-label={label} value={selected.id} onChange={(event) => onChange(event.target.value)}>
      {groups.map((group) => (
        <optgroup key={group.kind} label={translate(GROUP_HEADINGS[group.kind])}>
          {group.choices.map((choice) => (
            <option key={choice.id} value={choice.id}>
              {choice.label ?? translate(SYSTEM_NAMES[choice.kind])}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}

const MENU_ROOM = 340;
const MENU_GAP = 6;

function ThemeMenu({ store, snapshot, look, scheme }: { store: AppearanceStore; snapshot: Snapshot; look: LookName; scheme: Scheme }) {
  const [place, setPlace] = useState<{ right: number; top?: number; bottom?: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const inUse = displayTheme(CATALOGUE, scheme === 'dark' ? snapshot.darkTheme : snapshot.lightTheme);
  const card = themeColours(inUse, scheme, snapshot.accent, null)['surface.card'];
  const { own, others } = themeSections(look);

  const open = () => {
    const rect = button.current!.getBoundingClientRect();
    const right = window.innerWidth - rect.right;
    setPlace(rect.bottom + MENU_ROOM > window.innerHeight ? { right, bottom: window.innerHeight - rect.top + MENU_GAP } : { right, top: rect.bottom + MENU_GAP });
  };
  const close = (refocus: boolean) => {
    setPlace(null);
    if (refocus) button.current?.focus();
  };

  useLayoutEffect(() => {
    if (!place) return;
    const rows = popover.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]');
    const current = popover.current?.querySelector<HTMLElement>('[aria-checked="true"]');
    (current ?? rows?.[0])?.focus();
  }, [place]);

  useEffect(() => {
    if (!place) return;
    const outside = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!popover.current?.contains(target) && !button.current?.contains(target)) setPlace(null);
    };
    document.addEventListener('pointerdown', outside, true);
    return () => document.removeEventListener('pointerdown', outside, true);
  }, [place]);

  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const rows = [...(popover.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])];
      const at = rows.indexOf(document.activeElement as HTMLElement);
      const next = rows[(at + (event.key === 'ArrowDown' ? 1 : rows.length - 1)) % rows.length];
      next?.focus();
    }
  };

  const row = (theme: Theme, isOwn: boolean) => {
    const checked = theme.id === inUse.id;
    return (
      <button
        key={theme.id}
        type="button"
        role="menuitemradio"
        aria-checked={checked}
        className={`theme-row${isOwn ? ' is-own' : ''}${checked ? ' is-current' : ''}`}
        onClick={() => {
          store.chooseTheme(theme.id, scheme);
          close(true);
        }}
      >
        <span className="theme-dot" style={{ background: themeDotColour(theme, scheme, card) }} />
        <span className="theme-row-name">{themeDisplayName(theme.name)}</span>
        {checked ? <Icon name="check" size={13} className="theme-check" /> : null}
      </button>
    );
  };

  return (
    <span className="theme-menu">
      <button ref={button} type="button" className="theme-button" aria-haspopup="menu" aria-expanded={place !== null} aria-label={translate('Theme')} onClick={() => (place ? close(false) : open())}>
        <span className="theme-dot" style={{ background: themeDotColour(inUse, scheme, card) }} />
        <span>{themeDisplayName(inUse.name)}</span>
        <Icon name="chevronDown" size={14} />
      </button>
      {place ? (
        <div ref={popover} className="theme-popover" role="menu" aria-label={translate('Theme')} style={{ position: 'fixed', ...place }} onKeyDown={onKey}>
          {own ? (
            <>
              <p className="theme-section">{translate('Made for %@', lookName(look))}</p>
              {row(own, true)}
            </>
          ) : null}
          <p className="theme-section">{translate('All themes')}</p>
          <div className="theme-grid">{others.map((theme) => row(theme, false))}</div>
        </div>
      ) : null}
    </span>
  );
}

function AccentDots({ store, snapshot, scheme }: { store: AppearanceStore; snapshot: Snapshot; scheme: Scheme }) {
  return (
    <span className="accent-dots" role="radiogroup" aria-label={translate('Accent colour')}>
      <button
        type="button"
        role="radio"
        aria-checked={snapshot.accent === null}
        aria-label={translate("The theme's own accent")}
        title={translate("The theme's own")}
        className={snapshot.accent === null ? 'accent-dot is-theme is-current' : 'accent-dot is-theme'}
        onClick={() => store.patch({ accent: null })}
      />
      {CATALOGUE.accents.map((accent) => (
        <button
          key={accent.id}
          type="button"
          role="radio"
          aria-checked={snapshot.accent === accent.id}
          aria-label={translate('%@ accent', translate(accent.name))}
          title={translate(accent.name)}
          className={snapshot.accent === accent.id ? 'accent-dot is-current' : 'accent-dot'}
          style={{ background: scheme === 'dark' ? accent.dark : accent.light }}
          onClick={() => store.patch({ accent: accent.id })}
        />
      ))}
    </span>
  );
}

export function AppearancePage({ store }: { store: AppearanceStore }) {
  const { platform, scheme } = useApp();
  const { snapshot, look, canRestore } = useAppearance(store);
  const [asking, setAsking] = useState(false);
  const layout = resolvedLayout(snapshot, platform);
  const follows = followsSystem(platform);
  const font = (role: keyof Snapshot['fonts'], title: string, detail: string, label: string) => (
    <SettingsRow
      icon="text"
      title={translate(title)}
      detail={translate(detail)}
      control={<FontSelect label={translate(label)} value={snapshot.fonts[role]} platform={platform} onChange={(id) => store.patch((now) => ({ fonts: { ...now.fonts, [role]: id } }))} />}
    />
  );
  return (
    <div className="settings-sections look-picker">
      <h2 className="settings-heading">{translate('Look')}</h2>
      <section className="settings-card" aria-label={translate('Look')}>
        <LookCards current={look} firstRun={false} onChoose={(chosen) => store.chooseLook(chosen)} />
      </section>
      <p className="settings-note">
        {translate('A Look sets the colours and layout below in one go. Change anything you like after that. Going back to Classic puts your own settings back.')}
      </p>

      <h2 className="settings-heading">{translate('Appearance')}</h2>
      <section className="settings-card" aria-label={translate('Appearance')}>
        <SettingsRow
          icon="monitor"
          title={translate('Mode')}
          detail={follows}
          control={
            <Segmented<Mode>
              label={translate('Mode')}
              value={snapshot.mode}
              options={[
                { id: 'system', label: translate('System') },
                { id: 'light', label: translate('Light') },
                { id: 'dark', label: translate('Dark') },
              ]}
              onChange={(mode) => store.patch({ mode })}
            />
          }
        />
        <SettingsRow
          icon="palette"
          title={translate('Theme')}
          detail={translate('Colours and type. Every theme works with every Look.')}
          control={<ThemeMenu store={store} snapshot={snapshot} look={look} scheme={scheme} />}
        />
        <SettingsRow icon="palette" title={translate('Accent colour')} detail={translate('Buttons, selection and unread marks.')} control={<AccentDots store={store} snapshot={snapshot} scheme={scheme} />} />
        {platform === 'windows' ? (
          <SettingsRow
            icon="panel"
            title={translate('Window background')}
            detail={translate('Mica shows the desktop through the canvas, on Windows 11')}
            control={
              <Segmented<WindowBackground>
                label={translate('Window background')}
                value={layout.windowBackground}
                options={[
                  { id: 'solid', label: translate('Solid') },
                  { id: 'mica', label: translate('Mica') },
                ]}
                onChange={(windowBackground) => store.patch({ windowBackground })}
              />
            }
          />
        ) : null}
      </section>

      <h2 className="settings-heading">{translate('Text')}</h2>
      <section className="settings-card" aria-label={translate('Text')}>
        {font('interface', 'Interface', 'Lists, buttons and menus.', 'Interface font')}
        {font('reading', 'Reading', 'Messages and summaries.', 'Reading font')}
        {font('compose', 'Writing', 'The composer and the reply box.', 'Writing font')}
        <SettingsRow
          icon="text"
          title={translate('Text size')}
          control={
            <span className="text-size">
              <input
                type="range"
                min={11}
                max={17}
                step={1}
                aria-label={translate('Text size')}
                aria-valuetext={translate('%lld points', snapshot.textSize)}
                value={snapshot.textSize}
                onChange={(event) => store.patch({ textSize: Number(event.target.value) })}
              />
              <span className="text-size-value">{translate('%lld pt', snapshot.textSize)}</span>
            </span>
          }
        />
      </section>

      <h2 className="settings-heading">{translate('Layout')}</h2>
      <section className="settings-card" aria-label={translate('Layout')}>
        <SettingsRow
          icon="sidebar"
          title={translate('Window')}
          detail={translate('Floating sets the sidebar, list and message apart as panels.')}
          control={
            <Segmented<WindowLayout>
              label={translate('Window')}
              value={layout.windowLayout}
              options={[
                { id: 'classic', label: translate('Standard') },
                { id: 'floating', label: translate('Floating') },
              ]}
              onChange={(windowLayout) => store.patch({ windowLayout })}
            />
          }
        />
        <SettingsRow
          icon="panel"
          title={translate('Reading pane')}
          detail={translate('The message beside the list, or below it with the list across the top.')}
          control={
            <Segmented<ReadingPane>
              label={translate('Reading pane')}
              value={layout.readingPane}
              options={[
                { id: 'right', label: translate('Right') },
                { id: 'below', label: translate('Below') },
              ]}
              onChange={(readingPane) => store.patch({ readingPane })}
            />
          }
        />
        <SettingsRow
          icon="sidebar"
          title={translate('Sidebar')}
          detail={translate('Rail adds a narrow strip of what needs you and your accounts beside the sidebar. Icons keeps only the symbols, with names on hover, for more room.')}
          control={
            <Segmented<SidebarStyle>
              label={translate('Sidebar')}
              value={layout.sidebarStyle}
              options={[
                { id: 'full', label: translate('Full') },
                { id: 'rail', label: translate('Rail') },
                { id: 'icons', label: translate('Icons') },
              ]}
              onChange={(sidebarStyle) => store.patch({ sidebarStyle })}
            />
          }
        />
        <SettingsRow
          icon="menu"
          title={translate('Density')}
          detail={translate('How much room rows and cards get.')}
          control={
            <Segmented<Density>
              label={translate('Density')}
              value={snapshot.density}
              options={[
                { id: 'compact', label: translate('Compact') },
                { id: 'comfortable', label: translate('Comfortable') },
                { id: 'spacious', label: translate('Spacious') },
              ]}
              onChange={(density) => store.patch({ density })}
            />
          }
        />
        <SettingsRow
          icon="maximize"
          title={translate('Corners')}
          control={
            <Segmented<Corners>
              label={translate('Corners')}
              value={snapshot.corners}
              options={[
                { id: 'sharp', label: translate('Sharp') },
                { id: 'rounded', label: translate('Rounded') },
                { id: 'pill', label: translate('Pill') },
              ]}
              onChange={(corners) => store.patch({ corners })}
            />
          }
        />
      </section>

      <section className="settings-card restore" aria-label={translate('Restore the original look')}>
        <SettingsRow
          icon="refresh"
          title={translate('Restore the original look')}
          detail={translate('Back to Classic, with every appearance setting at its default.')}
          control={
            asking ? (
              <span className="restore-question" role="alert" aria-label={translate('Restore the original look?')}>
                <span>{translate('This goes back to Classic, and puts every appearance setting back to its default, including the ones you chose for Classic.')}</span>
                <span className="restore-buttons">
                  <button type="button" className="secondary-button" onClick={() => setAsking(false)}>
                    {translate('Cancel')}
                  </button>
                  <button
                    type="button"
                    className="danger-button"
                    onClick={() => {
                      store.restore();
                      setAsking(false);
                    }}
                  >
                    {translate('Restore')}
                  </button>
                </span>
              </span>
            ) : (
              <button type="button" className="secondary-button" disabled={!canRestore} onClick={() => setAsking(true)}>
                {translate('Restore…')}
              </button>
            )
          }
        />
      </section>
    </div>
  );
}

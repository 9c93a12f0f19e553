// The interface's root. For now it owns the platform, the language and the appearance of
// the page and shows the appearance controls; the mail views join it as they are built.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { type AppearanceStore, createAppearanceStore, useAppearance } from '../appearance/store';
import { applyStyle, desktopAppearance, styleVariables } from '../appearance/style';
import { CATALOGUE, themeFits } from '../appearance/themes';
import type { Mode } from '../appearance/model';
import { setLanguage, themeDisplayName, translate, useLanguage } from '../i18n/language';
import { Icon, Menu, type MenuEntry, Segmented, SettingsRow } from '../primitives';
import { preferences } from '../storage';
import { type Transport, callCommand } from '../transport';

const PLATFORMS = ['windows', 'linux', 'android', 'macos'] as const;

export function normalisePlatform(value: unknown): string {
  return typeof value === 'string' && (PLATFORMS as readonly string[]).includes(value) ? value : 'other';
}

function useSystemDark(): boolean {
  const query = useMemo(() => (typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null), []);
  return useSyncExternalStore(
    (listener) => {
      query?.addEventListener('change', listener);
      return () => query?.removeEventListener('change', listener);
    },
    () => query?.matches ?? false,
  );
}

let sharedAppearance: AppearanceStore | null = null;
function appearanceStore(): AppearanceStore {
  sharedAppearance ??= createAppearanceStore();
  return sharedAppearance;
}

export interface InterfaceRootProps {
  transport: Transport;
  platform?: string;
  firstRunAllowed?: boolean;
}

export function InterfaceRoot({ transport, platform: override }: InterfaceRootProps) {
  useLanguage();
  const [platform, setPlatform] = useState(() => (override ? normalisePlatform(override) : 'other'));
  const store = appearanceStore();
  const appearance = useAppearance(store);
  const systemDark = useSystemDark();
  const desktop = useSyncExternalStore(desktopAppearance.subscribe, desktopAppearance.get);

  useEffect(() => {
    if (override) return;
    let live = true;
    callCommand<{ platform?: unknown }>(transport, 'app.info').then(
      (info) => live && setPlatform(normalisePlatform(info?.platform)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [transport, override]);

  useEffect(() => {
    document.documentElement.dataset.platform = platform;
  }, [platform]);

  useEffect(() => {
    const follow = () => {
      if (preferences().language === 'system') void setLanguage('system');
    };
    window.addEventListener('languagechange', follow);
    return () => window.removeEventListener('languagechange', follow);
  }, []);

  const style = useMemo(
    () => styleVariables(appearance.snapshot, appearance.look, systemDark, platform, desktop),
    [appearance.snapshot, appearance.look, systemDark, platform, desktop],
  );
  useLayoutEffect(() => applyStyle(style), [style]);

  return (
    <main className="root-shell">
      <header className="root-strip">
        <h1 className="root-title">{translate('WrenHollow')}</h1>
      </header>
      <AppearanceCard store={store} scheme={style.scheme} />
    </main>
  );
}

function AppearanceCard({ store, scheme }: { store: AppearanceStore; scheme: 'light' | 'dark' }) {
  const { snapshot } = useAppearance(store);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const current = scheme === 'dark' ? snapshot.darkTheme : snapshot.lightTheme;

  const entries: MenuEntry[] = CATALOGUE.themes
    .filter((theme) => themeFits(theme, scheme) || theme.id === current)
    .map((theme) => ({
      kind: 'item',
      id: `theme-${theme.id}`,
      label: themeDisplayName(theme.name),
      icon: theme.id === current ? 'check' : undefined,
      run: () => store.chooseTheme(theme.id, scheme),
    }));
  const currentName = themeDisplayName(CATALOGUE.themes.find((theme) => theme.id === current)?.name ?? current);

  return (
    <section className="settings-card" aria-label={translate('Appearance')}>
      <h2 className="settings-heading">{translate('Appearance')}</h2>
      <SettingsRow
        icon="monitor"
        title={translate('Mode')}
        detail={translate('Follows the system when set to System')}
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
        control={
          <button
            ref={button}
            type="button"
            className="theme-button"
            aria-haspopup="menu"
            aria-label={translate('Theme')}
            onClick={() => {
              const rect = button.current!.getBoundingClientRect();
              setMenuAt({ x: rect.left, y: rect.bottom + 6 });
            }}
          >
            <span>{currentName}</span>
            <Icon name="chevronDown" size={14} />
          </button>
        }
      />
      {menuAt ? (
        <Menu entries={entries} x={menuAt.x} y={menuAt.y} label={translate('Theme')} onClose={() => setMenuAt(null)} />
      ) : null}
    </section>
  );
}

// The interface's views that load after the first frame (see deferred.tsx).
import { deferredView } from './deferred';

export const AboutDialog = deferredView(() => import('../shell/About').then((m) => m.AboutDialog)).View;
export const AddAccountDialog = deferredView(() => import('../mail/AddAccount').then((m) => m.AddAccountDialog)).View;
export const SettingsDialog = deferredView(() => import('../settings/SettingsDialog').then((m) => m.SettingsDialog)).View;
export const ShortcutsDialog = deferredView(() => import('../settings/keyboard').then((m) => m.ShortcutsDialog)).View;
export const Palette = deferredView(() => import('../shell/Palette').then((m) => m.Palette)).View;
export const TodayView = deferredView(() => import('../intel/Today').then((m) => m.TodayView)).View;
export const AskDialog = deferredView(() => import('../intel/AskDialog').then((m) => m.AskDialog)).View;

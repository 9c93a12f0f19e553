// The application context every component of the window reads with `useApp`.
import { createContext, type RefObject, useContext } from 'react';
import type { DesktopController } from '../shell/desktop';
import type { MailboxStore } from '../mail/store';
import type { IntelligenceStore } from '../intel/store';
import type { Layout, Platform } from '../shell/layout';

export interface AppContextValue {
  api: MailboxStore;
  platform: Platform;
  scheme: 'light' | 'dark';
  layout: Layout;
  macKeys: boolean;
  toggleSidebar: () => void;
  closeDrawer: () => void;
  sidebarOpen: boolean;
  contextOpen: boolean;
  toggleContext: () => void;
  focusSearch: () => void;
  searchRef: RefObject<HTMLInputElement | null>;
  toolsIn: 'strip' | 'sidebar' | 'list';
  desktop: DesktopController;
  cycleAppearance: () => void;
  intelligence?: IntelligenceStore;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error('useApp outside AppContext');
  return value;
}

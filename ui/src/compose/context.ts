// The compose state as the views read it.
import { createContext, useContext, useSyncExternalStore } from 'react';
import type { ComposeState, ComposeStore } from './store';

export const ComposeContext = createContext<ComposeStore | null>(null);

export function useComposeStore(): ComposeStore {
  const store = useContext(ComposeContext);
  if (!store) throw new Error('useComposeStore outside ComposeContext');
  return store;
}

export function useComposeState(store: ComposeStore): ComposeState {
  return useSyncExternalStore(store.subscribe, () => store.state);
}

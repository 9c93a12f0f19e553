// How the intelligence views reach their store: the `intelligence` member of the
// application context, read with `useIntelligence` and watched with `useIntel`.
import { useSyncExternalStore } from 'react';
import { useApp } from '../root/context';
import type { IntelligenceState, IntelligenceStore } from './store';

export function useIntelligence(): IntelligenceStore {
  const store = useApp().intelligence;
  if (!store) throw new Error('useIntelligence without an intelligence store');
  return store;
}

export function useIntel(): [IntelligenceState, IntelligenceStore] {
  const store = useIntelligence();
  return [useSyncExternalStore(store.subscribe, () => store.state), store];
}

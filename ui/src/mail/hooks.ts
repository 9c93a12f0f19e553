import { useEffect, useRef, useSyncExternalStore } from 'react';
import { useApp } from '../root/context';
import type { MailboxState } from './state';

export function useMailbox(): MailboxState {
  const { api } = useApp();
  return useSyncExternalStore(api.subscribe, () => api.state);
}

/** Whether the component is still shown, for work that answers after it may have closed. */
export function useOpen(): { readonly current: boolean } {
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  return open;
}

export const THREADS_DRAG_TYPE = 'application/x-wrenhollow-threads';

/** The conversation ids a drop carries; anything but a JSON list of texts counts as none. */
export function droppedThreads(data: DataTransfer | null): string[] {
  try {
    const value: unknown = JSON.parse(data?.getData(THREADS_DRAG_TYPE) ?? '');
    return Array.isArray(value) && value.every((id) => typeof id === 'string') ? value : [];
  } catch {
    return [];
  }
}

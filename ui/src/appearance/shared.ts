import { type AppearanceStore, createAppearanceStore } from './store';

let shared: AppearanceStore | null = null;

/** The page's one appearance store. */
export function appearanceStore(): AppearanceStore {
  shared ??= createAppearanceStore();
  return shared;
}

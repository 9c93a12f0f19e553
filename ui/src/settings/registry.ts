// Pages of Settings that other parts of the interface supply (the composer's Composing
// page, the Intelligence page, the morning-brief card): each registers its component here
// and the dialog draws it when its section opens.
import type { ComponentType } from 'react';

export type ContributedPage = 'composing' | 'intelligence' | 'notifications.brief' | 'privacy.receipt' | 'accounts.addresses';

export interface AddressesEditorProps {
  accountId: string;
}

const pages = new Map<ContributedPage, ComponentType<never>>();
const listeners = new Set<() => void>();

export function registerSettingsPage<P>(id: ContributedPage, component: ComponentType<P>): void {
  pages.set(id, component as ComponentType<never>);
  for (const listener of [...listeners]) listener();
}

export function contributedPage<P = object>(id: ContributedPage): ComponentType<P> | null {
  return (pages.get(id) as ComponentType<P> | undefined) ?? null;
}

export function subscribeToPages(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

let ruleWriter: () => boolean = () => false;

/** The intelligence part says here whether a model may write a rule from the user's words. */
export function setRuleWriterAvailable(available: () => boolean): void {
  ruleWriter = available;
}

export function ruleWriterAvailable(): boolean {
  try {
    return ruleWriter();
  } catch {
    return false;
  }
}

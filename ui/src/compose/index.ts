export { ComposeContext, useComposeState, useComposeStore } from './context';
export { ComposerPanel } from './Composer';
export { OutboxDialog, SendCheckSheet } from './Outbox';
export { createComposeStore, type ComposeStore } from './store';
export { registerComposeSettingsPages } from './settingsPages';

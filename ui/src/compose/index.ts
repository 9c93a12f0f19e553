export { ComposeContext, useComposeState, useComposeStore } from './context';
export { ComposerPanel } from './Composer';
export { ComposingSettingsPane } from './ComposingSettingsPane';
export { OutboxDialog, SendCheckSheet } from './Outbox';
export { createComposeStore, type ComposeStore } from './store';
export { AccountAddresses } from './Addresses';
export { registerComposeSettingsPages } from './settingsPages';

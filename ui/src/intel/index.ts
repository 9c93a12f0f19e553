// The intelligence views: the store, the Today pane, the Ask dialog, the summary card and
// the pages they add to Settings.
import { createElement } from 'react';
import { registerSettingsPage, setRuleWriterAvailable } from '../settings/registry';
import { AssistantsSection, PrivacyReceipt } from './Assistants';
import { deferredView } from '../root/deferred';
import type { IntelligenceStore } from './store';
import './intel.css';

export { createIntelligenceStore, type IntelligenceStore } from './store';
export { SummaryCard, SuggestedReplies } from './SummaryCard';
export { AssistantDraftBanner } from './Assistants';
export { composerAiTexts, localLabel, ruleProblemText, writerBadge } from './wording';

// Settings pages load with the rest of Settings, after the first frame.
const IntelligencePane = deferredView(() => import('./IntelligencePane').then((m) => m.IntelligencePane)).View;
const MorningBriefSection = deferredView(() => import('./MorningBrief').then((m) => m.MorningBriefSection)).View;

function IntelligencePage() {
  return createElement('div', { className: 'intelligence-page' }, createElement(IntelligencePane), createElement(AssistantsSection));
}

/** Adds the intelligence pages to Settings and tells the rule editor when a model can write rules. */
export function registerIntelligenceViews(store: IntelligenceStore): void {
  registerSettingsPage('intelligence', IntelligencePage);
  registerSettingsPage('notifications.brief', MorningBriefSection);
  registerSettingsPage('privacy.receipt', PrivacyReceipt);
  setRuleWriterAvailable(() => store.writer('writeRule') !== null);
}

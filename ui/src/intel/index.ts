// The intelligence views: the store, the Today pane, the Ask dialog, the summary card and
// the pages they add to Settings.
import { createElement } from 'react';
import { registerSettingsPage, setRuleWriterAvailable } from '../settings/registry';
import { AssistantsSection, PrivacyReceipt } from './Assistants';
import { IntelligencePane } from './IntelligencePane';
import { MorningBriefSection } from './MorningBrief';
import type { IntelligenceStore } from './store';
import './intel.css';

export { createIntelligenceStore, type IntelligenceStore } from './store';
export { TodayView } from './Today';
export { AskDialog } from './AskDialog';
export { SummaryCard, SuggestedReplies } from './SummaryCard';
export { AssistantDraftBanner } from './Assistants';
export { composerAiTexts, localLabel, ruleProblemText, writerBadge } from './wording';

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

// The shapes of the intelligence, Today, Ask and assistants results the backend returns.
import type { Person } from '../primitives';

export type Writer = 'modelServer' | 'anthropic' | 'openAI';
export type CloudProvider = 'anthropic' | 'openAI';
export type AiUse =
  | 'summarize'
  | 'draft'
  | 'rewrite'
  | 'ask'
  | 'writeRule'
  | 'summaries'
  | 'detection'
  | 'waitingOn'
  | 'morningBrief';

export interface IntelligenceSettings {
  engine: 'localServer' | 'off';
  serverAddress: string;
  model: string;
  writesSummaries: boolean;
  suggestsReplies: boolean;
  writingInstructions: string;
}

export interface CloudStatus {
  provider: CloudProvider | null;
  hasKey: boolean;
  model: string;
  defaultModel: string;
  modelOnItsOwn: string;
  defaultModelOnItsOwn: string;
  models: Array<{ id: string; name: string }>;
  allowed: AiUse[];
  onItsOwn: AiUse[];
  agreed: AiUse[];
  excludedAccounts: string[];
  dailyLimit: number;
  problem: string | null;
}

export interface IntelligenceView {
  settings: IntelligenceSettings;
  cloud: CloudStatus;
  engineAvailable: boolean;
  uses: Array<{ use: AiUse; writer: Writer | null }>;
  presets: Array<{ name: string; address: string }>;
}

export interface ServerTestView {
  model: string;
  seconds: number | null;
}

export interface InsightsView {
  threadId?: string;
  oneLine: string | null;
  bullets: string[];
  suggestedReplies: string[];
  writer: Writer | null;
  isCurrent?: boolean;
}

export interface BriefLine {
  text: string;
  threadIds: string[];
}

export type BriefView =
  | { state: 'unavailable' | 'notWritten' | 'failed' }
  | { state: 'ready'; lines: BriefLine[]; writer: Writer | null; writtenAtMs: number };

/** One line under a detected item: what it tells and its value, worded by the interface. */
export interface DetailLine {
  kind: 'route' | 'seat' | 'reference' | 'location' | 'carrier' | 'tracking' | 'notes' | 'videoCall' | string;
  value: string;
}

export interface DetectedItemView {
  id: string;
  kind: string;
  title: string;
  startMs: number | null;
  endMs: number | null;
  isAllDay: boolean;
  timeZone: string | null;
  location: string | null;
  details: string[];
  detailLines?: DetailLine[];
  /** A title the travel rules worded: its wording and the values that go into it. */
  titleWords?: { kind: string; values: string[] } | null;
  deliveryStatus?: string | null;
  /** A repeating meeting, whose start is only its first occurrence. */
  repeats?: boolean;
  [field: string]: unknown;
}

export interface TodayThread {
  id: string;
  subject: string;
  participants: Person[];
  dateMs: number;
  hygiene: { waitingSinceMs: number | null } | null;
  [field: string]: unknown;
}

export type SectionKind = 'needsReply' | 'waitingOn' | 'meetings' | 'deadlines' | 'parcels';

export interface TodaySectionView {
  kind: SectionKind;
  threads: TodayThread[];
  items: DetectedItemView[];
  itemThreadIds: string[];
  total: number;
}

export interface TripView {
  id: string;
  title: string;
  startMs: number;
  endMs: number;
  items: DetectedItemView[];
  threadIds: string[];
}

export interface TodayView {
  sections: TodaySectionView[];
  trips: TripView[];
  summary: BriefView;
  builtAtMs: number;
}

export type AskAnswer =
  | { state: 'written'; text: string; citations: number[]; isAnswered: boolean; writer: Writer | null }
  | { state: 'nothingFound'; cloud: CloudProvider | null }
  | { state: 'unavailable' }
  | { state: 'failed'; reason: string | null };

export interface AskSource {
  index: number;
  threadId: string;
  subject: string;
  from: string;
  dateMs: number;
}

export interface AskView {
  answer: AskAnswer;
  sources: AskSource[];
}

export interface AssistantsView {
  supported: boolean;
  isOn: boolean;
  excludedAccounts: string[];
  startProblem: string | null;
  snippet: string;
  week: Array<{ client: string; conversations: number; lookups: number; drafts: number }>;
  lastConnectedMs: number | null;
  totalReads: number;
}

export interface ReceiptRow {
  provider: CloudProvider | null;
  count: number;
  summaries: number;
  drafts: number;
  questions: number;
  rules: number;
  read: number;
  sent: number;
  briefs: number;
}

export interface ReceiptView {
  rows: ReceiptRow[];
  isOnItsOwnOn: boolean;
}

export interface AssistantMark {
  client: string;
  neverWrittenTo: string[];
}

export interface MorningBriefSettings {
  enabled: boolean;
  minute: number;
}

// The Today pane: the morning brief "Since yesterday", then what needs the user today in
// sections (replies owed, waiting on, meetings, deadlines, parcels) and the trips ahead.
import { useEffect, useRef } from 'react';
import { formatCount } from '../i18n/format';
import { currentLocale, translate } from '../i18n/language';
import {
  Icon,
  displayName,
  isolated,
  setApart,
  shortened,
  subjectText,
  useNow,
} from '../primitives';
import { useApp } from '../root/context';
import { useMailbox } from '../mail/hooks';
import { useIntel } from './context';
import { WriterBadge } from './SummaryCard';
import { itemTimeText, shortDate, tripDates, waitingText } from './time';
import type { BriefView, DetailLine, DetectedItemView, SectionKind, TodaySectionView, TodayThread, TripView } from './views';

const SECTIONS: Record<SectionKind, { heading: string; icon: string }> = {
  needsReply: { heading: 'Needs a reply', icon: 'reply' },
  waitingOn: { heading: 'Waiting on', icon: 'hourglass' },
  meetings: { heading: "Today's meetings", icon: 'today' },
  deadlines: { heading: 'Upcoming deadlines', icon: 'doc' },
  parcels: { heading: 'Parcels arriving', icon: 'archive' },
};

export function itemIcon(kind: string): string {
  switch (kind) {
    case 'task':
      return 'doc';
    case 'delivery':
      return 'archive';
    case 'flight':
    case 'train':
      return 'send';
    case 'stay':
      return 'tray';
    default:
      return 'today';
  }
}

// A meeting the rules named by the mail's word for it, alone or with the sender's first name.
const MEETINGS: Readonly<Record<string, (name: string | null) => string>> = {
  meeting: (name) => (name === null ? translate('Meeting') : translate('Meeting with %@', name)),
  call: (name) => (name === null ? translate('Call') : translate('Call with %@', name)),
  sync: (name) => (name === null ? translate('Sync') : translate('Sync with %@', name)),
  review: (name) => (name === null ? translate('Review') : translate('Review with %@', name)),
  'catch-up': (name) => (name === null ? translate('Catch-up') : translate('Catch-up with %@', name)),
  'catch up': (name) => (name === null ? translate('Catch-up') : translate('Catch-up with %@', name)),
  '1:1': (name) => (name === null ? translate('1:1') : translate('1:1 with %@', name)),
  interview: (name) => (name === null ? translate('Interview') : translate('Interview with %@', name)),
  appointment: (name) => (name === null ? translate('Appointment') : translate('Appointment with %@', name)),
  demo: (name) => (name === null ? translate('Demo') : translate('Demo with %@', name)),
  standup: (name) => (name === null ? translate('Stand-up') : translate('Stand-up with %@', name)),
  'stand-up': (name) => (name === null ? translate('Stand-up') : translate('Stand-up with %@', name)),
};

function meetingTitle(item: DetectedItemView, word: string, name: string | null): string {
  const named = Object.prototype.hasOwnProperty.call(MEETINGS, word) ? MEETINGS[word] : undefined;
  return named ? named(name) : item.title;
}

/** A detected item's title: one the travel, parcel, car-hire, meeting or bill rules worded is said in the interface's words. */
export function itemTitle(item: DetectedItemView): string {
  const words = item.titleWords;
  if (!words || typeof words !== 'object' || !Array.isArray(words.values)) return item.title;
  const [first = '', second = ''] = words.values.map(String);
  switch (words.kind) {
    case 'flightTo':
      return translate('Flight to %@ (%@)', first, second);
    case 'flight':
      return translate('Flight %@', first);
    case 'trainToNumber':
      return translate('Train to %@ (%@)', first, second);
    case 'trainTo':
      return translate('Train to %@', first);
    case 'stayAt':
      return translate('Stay at %@', first);
    case 'stayAtYourBooking':
      return translate('Stay at %@', translate('your booking'));
    case 'parcelFrom':
      return translate('Parcel from %@', first);
    case 'parcelFromSomeone':
      return translate('Parcel from a sender');
    case 'meeting':
      return meetingTitle(item, first, null);
    case 'meetingWith':
      return meetingTitle(item, first, second);
    case 'carHire':
      return translate('Car hire: %@', first);
    case 'payInvoice':
      return translate('Pay invoice %@', first);
    case 'payInvoiceFrom':
      return translate('Pay %@ invoice', first);
    case 'payTheInvoice':
      return translate('Pay the invoice');
    default:
      return item.title;
  }
}

/** One line under a detected item, in the interface's words. */
export function detailLineText(line: DetailLine): string {
  switch (line.kind) {
    case 'seat':
      return translate('Seat %@', line.value);
    case 'reference':
      return translate('Booking reference %@', line.value);
    case 'tracking':
      return translate('Tracking number %@', line.value);
    case 'videoCall':
      return translate('Video call');
    default:
      return line.value;
  }
}

/** The detail line of a detected item: its time and the one detail that says most about it. */
export function itemDetail(item: DetectedItemView, now: number): string {
  const lines = Array.isArray(item.detailLines) ? item.detailLines : [];
  let extra: string | null | undefined;
  if (item.kind === 'flight' || item.kind === 'train') extra = lines.find((line) => line.kind === 'route')?.value;
  else if (item.kind === 'delivery') {
    const line = lines.find((candidate) => candidate.kind !== 'tracking');
    extra = line ? detailLineText(line) : undefined;
  } else extra = item.location;
  const repeats = item.repeats ? translate('Repeats') : null;
  return [itemTimeText(item, now), repeats, extra].filter((part): part is string => Boolean(part)).join(' · ');
}

function useOpenThread(): (threadId: string | undefined) => void {
  const { api } = useApp();
  return (threadId) => {
    if (threadId) api.open(threadId);
  };
}

export function TodayView() {
  const [state] = useIntel();
  const mailbox = useMailbox();
  const now = useNow();
  const scroller = useRef<HTMLElement>(null);
  const focus = mailbox.today.focusItemId;
  const today = state.today;
  useEffect(() => {
    if (!today || !focus) return;
    const trip = today.trips.find((candidate) => candidate.items.some((item) => item.id === focus));
    if (!trip) return;
    const section = scroller.current?.querySelector<HTMLElement>(`[data-trip="${CSS.escape(trip.id)}"]`);
    section?.scrollIntoView?.({ block: 'start' });
  }, [today, focus]);
  const date = new Intl.DateTimeFormat(currentLocale(), { weekday: 'long', day: 'numeric', month: 'long' }).format(now);
  return (
    <main className="today" aria-label={translate('Today')} ref={scroller}>
      <header className="today-head">
        <h1>{translate('Today')}</h1>
        <span className="today-date">{date}</span>
      </header>
      {!today && state.todayFailure !== null ? (
        <p className="today-failed" role="alert">
          {state.todayFailure}
        </p>
      ) : !today ? (
        <p className="today-loading" aria-busy="true">
          <span className="spinner" aria-hidden="true" /> {translate('Loading…')}
        </p>
      ) : (
        <>
          <BriefCard summary={today.summary} writing={state.writingBrief} />
          {today.sections.length === 0 && today.trips.length === 0 ? (
            <div className="today-empty">
              <Icon name="sun" size={28} />
              <strong>{translate('Nothing needs you today')}</strong>
              <span>{translate('No replies owed, meetings, deadlines, trips or parcels.')}</span>
            </div>
          ) : (
            <>
              {today.sections.map((section) => (
                <TodaySection key={section.kind} section={section} now={now} />
              ))}
              {today.trips.map((trip) => (
                <TripSection key={trip.id} trip={trip} now={now} focusItemId={focus} />
              ))}
            </>
          )}
        </>
      )}
    </main>
  );
}

// What the brief card shows at most. The lines are a model's answer, stored in a file beside the
// settings; one that runs on, or a file edited by hand, would otherwise fill and stall the view.
export const BRIEF_LINES_SHOWN = 12;
export const BRIEF_LINE_CHARS = 600;
export const BRIEF_SOURCES_SHOWN = 8;

export function BriefCard({ summary, writing }: { summary: BriefView; writing: boolean }) {
  const [, store] = useIntel();
  const open = useOpenThread();
  if (summary.state === 'unavailable') return null;
  let body;
  if (writing || summary.state === 'notWritten') {
    body = (
      <p className="brief-status" role="status">
        <span className="spinner" aria-hidden="true" /> {translate('Reading your mail…')}
      </p>
    );
  } else if (summary.state === 'failed') {
    body = <p className="brief-status">{translate("The summary couldn't be written. The lists below are up to date.")}</p>;
  } else if (summary.state === 'ready' && summary.lines.length === 0) {
    body = <p className="brief-status">{translate('Nothing important since yesterday.')}</p>;
  } else if (summary.state === 'ready') {
    body = (
      <ul className="brief-lines">
        {summary.lines.slice(0, BRIEF_LINES_SHOWN).map((line, index) => (
          <li key={index}>
            <button type="button" className="brief-line" onClick={() => open(line.threadIds[0])}>
              {shortened(line.text, BRIEF_LINE_CHARS)}
            </button>
            {line.threadIds.slice(1, BRIEF_SOURCES_SHOWN).map((threadId, at) => (
              <button
                key={threadId}
                type="button"
                className="brief-source"
                aria-label={translate('Open source %lld', at + 2)}
                onClick={() => open(threadId)}
              >
                [{at + 2}]
              </button>
            ))}
          </li>
        ))}
      </ul>
    );
  }
  return (
    <section className="brief-card" aria-label={translate('Since yesterday')}>
      <div className="brief-head">
        <span className="eyebrow">{translate('Since yesterday')}</span>
        {summary.state === 'ready' ? <WriterBadge writer={summary.writer} /> : null}
        <button
          type="button"
          className="icon-button"
          aria-label={translate('Write the summary again')}
          title={translate('Write the summary again')}
          disabled={writing || summary.state === 'notWritten'}
          onClick={() => void store.refreshBrief()}
        >
          <Icon name="refresh" size={14} />
        </button>
      </div>
      {body}
    </section>
  );
}

function TodayRow({ icon, title, detail, current = false, onOpen }: { icon: string; title: string; detail: string; current?: boolean; onOpen: () => void }) {
  return (
    <li>
      <button type="button" className="today-row" aria-current={current ? 'true' : undefined} onClick={onOpen}>
        <Icon name={icon} size={15} />
        <span className="today-row-text">
          <span className="today-row-title">{title}</span>
          {detail ? <span className="today-row-detail">{detail}</span> : null}
        </span>
      </button>
    </li>
  );
}

function threadDetail(kind: SectionKind, thread: TodayThread, now: number): string {
  if (kind === 'waitingOn') {
    const since = thread.hygiene?.waitingSinceMs;
    return since === null || since === undefined ? '' : waitingText(since, now);
  }
  const first = thread.participants?.[0];
  return [first ? isolated(displayName(first)) : '', shortDate(thread.dateMs)].filter((part) => part !== '').join(' · ');
}

export function TodaySection({ section, now }: { section: TodaySectionView; now: number }) {
  const { api } = useApp();
  const open = useOpenThread();
  const vocabulary = SECTIONS[section.kind] ?? { heading: section.kind, icon: 'today' };
  const heading = translate(vocabulary.heading);
  const shown = section.threads.length + section.items.length;
  return (
    <section className="today-section" aria-label={heading}>
      <h2 className="today-heading">
        {heading}
        {section.total > shown ? <span className="count-badge">{formatCount(section.total)}</span> : null}
      </h2>
      <ul className="today-rows">
        {section.threads.map((thread) => (
          <TodayRow
            key={thread.id}
            icon={vocabulary.icon}
            title={subjectText(thread.subject)}
            detail={threadDetail(section.kind, thread, now)}
            onOpen={() => open(thread.id)}
          />
        ))}
        {section.items.map((item, index) => (
          <TodayRow key={item.id} icon={itemIcon(item.kind)} title={itemTitle(item)} detail={itemDetail(item, now)} onOpen={() => open(section.itemThreadIds[index])} />
        ))}
      </ul>
      {section.kind === 'waitingOn' && section.total > shown ? (
        <button type="button" className="link-button" onClick={() => api.chooseMailbox({ kind: 'waitingOn' })}>
          {translate('Show all %lld in %@', section.total, translate('Waiting On'))}
        </button>
      ) : null}
    </section>
  );
}

/** A trip's name: its destination, or else its first item's title as the interface words it. */
export function tripTitle(trip: TripView): string {
  const first = trip.items[0];
  return first !== undefined && trip.title === first.title ? itemTitle(first) : trip.title;
}

export function TripSection({ trip, now, focusItemId }: { trip: TripView; now: number; focusItemId: string | null }) {
  const open = useOpenThread();
  const heading = translate('Trip · %@', setApart(tripTitle(trip)));
  return (
    <section className="today-section trip-section" aria-label={heading} data-trip={trip.id}>
      <h2 className="today-heading">
        {heading} <span className="trip-dates">{tripDates(trip.startMs, trip.endMs)}</span>
      </h2>
      <ul className="today-rows">
        {trip.items.map((item, index) => (
          <TodayRow
            key={item.id}
            icon={itemIcon(item.kind)}
            title={itemTitle(item)}
            detail={itemDetail(item, now)}
            current={item.id === focusItemId}
            onOpen={() => open(trip.threadIds[index])}
          />
        ))}
      </ul>
    </section>
  );
}

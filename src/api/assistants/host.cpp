// The tools' runs over the accounts open to assistants.
#include "api/assistants/assistants.hpp"
#include "core/drafts.hpp"
#include "core/search.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/assistants/screening.hpp"
#include "platform/regex.hpp"
#include "platform/time.hpp"
#include "platform/wake_signal.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/detections.hpp"
#include "store/draft_factory.hpp"
#include "store/drafts.hpp"
#include "store/screening.hpp"
#include "store/thread_lists.hpp"
#include "store/threads.hpp"
#include "sync/events.hpp"
#include "sync/jobs.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace wh::api {

namespace {

// One sentence for a conversation that is missing, unreadable or withheld, so that the answer does
// not tell an assistant which of them it is.
constexpr std::string_view not_available =
    "That conversation isn't available: it may be hidden from assistants, or no longer here.";
// Callers ask the store for three times the wanted number, as vetting drops some threads, and this
// caps it: a limit of 10 fetches 30, a limit of 80 fetches 150 and not 240.
constexpr std::size_t max_candidates = 150;
constexpr std::size_t today_threads = 100;
// Rows kept in a section of the day's overview; section_of still reports how many there were.
constexpr std::size_t today_rows = 6;
constexpr std::size_t drafts_per_hour = 20;
// Retries after the first attempt, which copy_to_server makes itself, so a draft is tried eleven
// times at most.
constexpr int copy_attempts = 10;
// The longest address a mail server takes: a path of 256 bytes, its angle brackets included.
constexpr std::size_t longest_address = 254;

// A failure with no text of its own, for errors the assistant can do nothing particular about,
// such as a failed read of the store.
const ToolFailure no_sentence{};

ToolFailure sentence(std::string text)
{
    return ToolFailure{std::move(text)};
}

std::int64_t ms_of(core::Timestamp instant)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch())
        .count();
}

core::Timestamp timestamp_of_ms(std::int64_t ms)
{
    return core::Timestamp(std::chrono::milliseconds(ms));
}

std::vector<std::string> as_vector(const std::set<std::string>& ids)
{
    return {ids.begin(), ids.end()};
}

// A conversation holding nothing but the user's own unsent drafts is left out of the lists by this
// test.
bool has_message_besides_drafts(const store::Conversation& conversation)
{
    return std::any_of(conversation.messages.begin(), conversation.messages.end(),
                       [](const auto& entry) { return !entry.isDraft; });
}

// Whether the conversation, as loaded, may be shown. It is vetted once more after loading: mail
// that came after the first vetting, or a thread merged into it meanwhile, is in the loaded copy
// and was never screened.
asio::awaitable<bool> shown_as_loaded(const AppState& state, const store::Conversation& loaded)
{
    std::vector<std::string> ids{loaded.threadId};
    const auto verdicts = co_await vet_conversations(state, std::move(ids), std::nullopt);
    const auto verdict = verdicts.find(loaded.threadId);
    // A thread missing from the verdicts counts as not shown, here as in the other lookups: only
    // an explicit `shown` lets mail through.
    co_return verdict != verdicts.end() && verdict->second == ConversationVerdict::shown;
}

// A conversation with the bodies of only the messages whose text an assistant is shown: in a
// long thread the others' bodies, megabytes each, are never read.
store::StoreResult<std::optional<store::Conversation>>
load_for_digest(const store::MailStore& store, std::string_view thread_id)
{
    auto loaded = store::load_conversation(store, thread_id, store::ConversationDetail::messages);
    if (!loaded || !*loaded)
        return loaded;
    auto& messages = (*loaded)->messages;
    std::size_t kept = 0;
    // Walks from the end, and drafts don't use up the count. With a limit of 2 and the messages A,
    // B, draft, C, the full bodies of C and B are read and A stays as first loaded. The choice has
    // to agree with what digest_conversation shows, or a message would be shown without its text.
    for (std::size_t i = messages.size(); i > 0 && kept < shown_message_limit; --i) {
        auto& entry = messages[i - 1];
        if (entry.isDraft)
            continue;
        ++kept;
        auto full = store::message_by_id(store, entry.message.id);
        if (!full)
            return std::unexpected(std::move(full.error()));
        // A message that is gone by now keeps its entry as first loaded; only a failed read gives
        // up the whole conversation.
        if (*full)
            entry.message = std::move(**full);
    }
    return loaded;
}

// The shown threads' digests in the given order, at most `limit`.
asio::awaitable<std::vector<ConversationDigest>>
shown_digests(const AppState& state, const store::MailStore& store,
              const std::vector<store::Conversation>& threads, const VerdictMap& verdicts,
              std::size_t limit)
{
    // Each thread passes two checks: the verdict the caller obtained for the whole list, which is
    // cheap and spares loading hidden threads, and then a vetting of the copy just loaded. A
    // thread that fails either, or can't be loaded, is skipped without failing the list.
    std::vector<ConversationDigest> digests;
    for (const auto& thread : threads) {
        // Tested before loading, so no further thread is read or vetted once enough are found.
        if (digests.size() >= limit)
            break;
        auto verdict = verdicts.find(thread.threadId);
        if (verdict == verdicts.end() || verdict->second != ConversationVerdict::shown)
            continue;
        auto loaded = load_for_digest(store, thread.threadId);
        if (!loaded || !*loaded || !has_message_besides_drafts(**loaded))
            continue;
        if (!co_await shown_as_loaded(state, **loaded))
            continue;
        digests.push_back(digest_conversation(**loaded));
    }
    co_return digests;
}

// A deadline's title is taken from anywhere in its mail, past the part of the text the vetting
// screens, or written by a model that read it: a title holding a code or a scam is not shown.
bool title_withheld(const std::string& title)
{
    intel::ScreenInput input;
    input.text = title;
    return intel::screen_message(input).withheld();
}

std::vector<std::string> thread_ids_of(const std::vector<store::Conversation>& threads)
{
    std::vector<std::string> ids;
    for (const auto& thread : threads)
        ids.push_back(thread.threadId);
    return ids;
}

// Compares calendar dates in the user's zone, not spans of 24 hours. At 23:30 on a Tuesday,
// something due on Wednesday at 08:00 reads "Due tomorrow, 08:00", and an all-day one "Due
// tomorrow". Other days are written out, as in "Due Fri 7 Jun, 09:00", and that includes days
// already past.
std::string deadline_label(std::int64_t due_ms, bool all_day, const platform::TimeZone& zone,
                           std::int64_t now_ms)
{
    const auto due = zone.to_local(due_ms).date();
    const auto today = zone.to_local(now_ms).date();
    // Starts from midnight and adds a calendar day, so a day of 23 or 25 hours at a clock change
    // still leads to the next date.
    const auto tomorrow = zone.to_local(zone.add_days(zone.start_of_day(now_ms), 1)).date();
    std::string day;
    if (due == today)
        day = "today";
    else if (due == tomorrow)
        day = "tomorrow";
    else
        day = zone.format(due_ms, "%a %-d %b");
    if (all_day)
        return "Due " + day;
    return "Due " + day + ", " + zone.format(due_ms, "%H:%M");
}

// Civil days from the first date to the second.
std::int64_t days_between(const platform::CivilDate& from, const platform::CivilDate& to)
{
    using namespace std::chrono;
    // Dates without a time zone, so clock changes can't shift the count: 28 February to 1 March
    // 2023 is 1 day. The result is negative when the second date is the earlier one.
    const auto a = sys_days(year(from.year) / month(from.month) / day(from.day));
    const auto b = sys_days(year(to.year) / month(to.month) / day(to.day));
    return (b - a).count();
}

TodaySection section_of(std::string title, std::vector<TodayRow> rows)
{
    TodaySection section;
    section.title = std::move(title);
    // Taken before the rows are cut: nine rows give a total of 9 and six rows shown.
    section.total = rows.size();
    if (rows.size() > today_rows)
        rows.resize(today_rows);
    section.rows = std::move(rows);
    return section;
}

// Keeps trying to put the draft's copy on the server, pausing before each attempt.
asio::awaitable<void> retry_server_copy(std::shared_ptr<sync::SyncEngine> engine,
                                        store::MailStorePtr store, std::string draft_id,
                                        std::chrono::milliseconds pause)
{
    try {
        for (int attempt = 0; attempt < copy_attempts; ++attempt) {
            // Pauses first, because the caller has only just made an attempt that left no copy.
            co_await platform::sleep_for(pause);
            co_await sync::save_draft_on_server(*engine, draft_id);
            auto draft = store::load_draft(*store, draft_id);
            // Stops when the copy exists, and also when the draft can't be read or is no longer in
            // the store, as there is then nothing left to copy.
            if (!draft || !*draft || core::draft_server_copy(**draft))
                co_return;
        }
    } catch (const std::exception& error) {
        // An abort is passed on so that a cancelled task ends as cancelled. Other errors end here,
        // since the save has been answered without waiting for these retries.
        if (platform::is_abort(error))
            throw;
    }
}

// A draft that can't be read or no longer exists counts as having no copy.
bool has_server_copy(store::MailStore& store, const std::string& draft_id)
{
    auto draft = store::load_draft(store, draft_id);
    return draft && *draft && core::draft_server_copy(**draft).has_value();
}

// Puts the draft's copy on the server, waking `tried` after the first attempt, and keeps trying
// when no copy is there then. The answer waits for the first attempt only so long.
asio::awaitable<void> copy_to_server(std::shared_ptr<sync::SyncEngine> engine,
                                     store::MailStorePtr store, std::string draft_id,
                                     std::chrono::milliseconds pause,
                                     std::shared_ptr<platform::WakeSignal> tried)
{
    // Runs detached and may outlive the save_draft call that started it, which is why the engine
    // and the signal are held by shared pointers and the id by value.
    try {
        co_await sync::save_draft_on_server(*engine, draft_id);
    } catch (const std::exception& error) {
        // Woken before an abort is rethrown; otherwise save_draft would sit out its whole wait for
        // an attempt that has already ended. After any other error the code goes on to the retries
        // below.
        tried->wake();
        if (platform::is_abort(error))
            throw;
    }
    tried->wake();
    if (!has_server_copy(*store, draft_id))
        co_await retry_server_copy(std::move(engine), std::move(store), std::move(draft_id),
                                   pause);
}

} // namespace

// Gives the accounts a tool may work on, never more than those open to assistants: the whole open
// set when no account is named, which may be empty, or just the named one once it is found in that
// set.
ToolResult<std::set<std::string>> account_scope(const AppState& state,
                                                const std::optional<std::string>& account_id)
{
    auto open = accounts_open_to_assistants(state);
    if (!account_id)
        return open;
    if (!open.contains(*account_id))
        return std::unexpected(sentence("That account isn't available to assistants. "
                                        "list_accounts shows the ones that are."));
    return std::set<std::string>{*account_id};
}

bool mentions_in_filter(std::string_view query)
{
    // Matches "in" as a word of its own, in either case and with blanks allowed before the colon:
    // "in:trash" and "(IN :trash" match, "begin:now" does not because a letter comes before "in".
    static const platform::Regex in_operator("(?i)(^|[^\\p{L}\\p{N}_])in\\s*:");
    // Without a working expression the answer is yes, so that a query is never passed as free of
    // in: without having been checked.
    if (!in_operator.ok())
        return true;
    const std::string_view trimmed = core::trim_white_space(query);
    // The search language drops quotes inside a word, so «i"n":trash» is read as in:trash
    // although the expression sees no "in:"; what the search would read decides as well. The
    // search reads only the start of a long text, where a quote still open at the cut can make
    // a word an in: term that the whole text does not hold.
    return in_operator.is_match(trimmed) || !core::parse_search_query(trimmed).folders.empty() ||
           !core::parse_search_query(core::searched_text(trimmed)).folders.empty();
}

// Gives an empty list both when no account is open and when the accounts can't be read. The order
// is the store's, and save_draft relies on it by writing from the first entry when no account is
// named.
std::vector<AccountEntry> AssistantHost::list_accounts() const
{
    if (!state_->mail || !state_->mail->store)
        return {};
    auto accounts = store::all_accounts(*state_->mail->store);
    if (!accounts)
        return {};
    const auto open = accounts_open_to_assistants(*state_);
    std::vector<AccountEntry> entries;
    for (const auto& account : *accounts)
        if (open.contains(account.id))
            entries.push_back({account.id, account.name, account.address});
    return entries;
}

asio::awaitable<ToolResult<SearchOutcome>>
AssistantHost::search_mail(std::string query, std::optional<std::string> account_id,
                           std::uint64_t limit)
{
    auto scope = account_scope(*state_, account_id);
    if (!scope)
        co_return std::unexpected(scope.error());
    if (!state_->mail || !state_->mail->store)
        co_return std::unexpected(no_sentence);
    const auto store = state_->mail->store;
    const auto accounts = as_vector(*scope);
    // Three times the limit, up to max_candidates, because some of the threads found will be
    // dropped by the vetting.
    const std::size_t wanted = std::min<std::uint64_t>(limit * 3, max_candidates);
    auto found =
        store::search_threads(*store, query, std::span<const std::string>(accounts), wanted);
    if (!found)
        co_return std::unexpected(no_sentence);
    // The search passes a download time to the vetting, where the other lists pass none. Threads
    // still undecided after it come back as `checking`.
    const auto verdicts =
        co_await vet_conversations(*state_, thread_ids_of(*found), search_download_time);
    SearchOutcome outcome;
    for (const auto& thread : *found) {
        // Counted over everything found, not just up to the limit. These threads are not among the
        // digests, so the count is what tells the assistant that results may be incomplete.
        auto verdict = verdicts.find(thread.threadId);
        if (verdict != verdicts.end() && verdict->second == ConversationVerdict::checking)
            ++outcome.stillChecking;
    }
    outcome.conversations = co_await shown_digests(*state_, *store, *found, verdicts, limit);
    co_return outcome;
}

// Refuses early what the store already withholds, fetches missing bodies within a time limit,
// loads a copy, and has the vetting decide whether that copy may be shown. The order matters:
// screening first spares downloads for hidden mail, and loading before the vetting keeps unvetted
// mail out of the answer.
asio::awaitable<ToolResult<ConversationDigest>>
AssistantHost::read_conversation(std::string thread_id)
{
    if (!state_->mail || !state_->mail->store)
        co_return std::unexpected(no_sentence);
    const auto mail = state_->mail;
    const auto& store = *mail->store;
    // Only the rows are needed at this point, to learn whether the conversation exists and which
    // id it now goes by. That id, which may differ from the one asked for, is used from here on.
    auto loaded = store::load_conversation(store, thread_id, store::ConversationDetail::rows);
    if (!loaded || !*loaded)
        co_return std::unexpected(sentence(std::string(not_available)));
    const std::string canonical = (*loaded)->threadId;
    const std::vector<std::string> ids{canonical};

    const auto open = accounts_open_to_assistants(*state_);
    // Limited to the accounts open to assistants. A thread without a verdict is refused like a
    // withheld one, before anything is downloaded for it.
    auto first = store::screen_threads(store, ids, open, store::ScreenCondition::undecided);
    if (!first || !first->contains(canonical) ||
        first->at(canonical) == store::ThreadScreenVerdict::withheld)
        co_return std::unexpected(sentence(std::string(not_available)));

    bool downloaded = true;
    auto unloaded = store::unloaded_messages_in_threads(store, ids);
    if (unloaded && !unloaded->empty() && mail->engine) {
        // Spawned as a task of its own rather than awaited, so that it can be given up at the
        // deadline. The loop looks every 20 ms whether it has finished.
        auto task = mail->engine->runtime().spawn(
            sync::fetch_message_body(*mail->engine, std::move(*unloaded)));
        const auto deadline = std::chrono::steady_clock::now() + read_download_time;
        while (!task.finished() && std::chrono::steady_clock::now() < deadline)
            co_await platform::sleep_for(std::chrono::milliseconds(20));
        if (!task.finished()) {
            task.abort();
            downloaded = false;
        }
    }

    // Loaded before it is vetted, so that what is shown is what was vetted: mail that comes in
    // between is not in this copy.
    auto again = load_for_digest(store, canonical);
    const bool have_copy = again && *again;
    // Vets the id of the copy itself, as the thread may have been merged into another during the
    // download. Without a copy the earlier id is still vetted, so that "still being checked" can
    // be told from "not available".
    std::vector<std::string> vetted{have_copy ? (*again)->threadId : canonical};
    const auto verdicts = co_await vet_conversations(*state_, vetted, std::nullopt);
    const auto verdict = verdicts.find(vetted.front());
    if (verdict != verdicts.end() && verdict->second == ConversationVerdict::shown) {
        if (!have_copy)
            co_return std::unexpected(sentence(std::string(not_available)));
        co_return digest_conversation(**again);
    }
    // `downloaded` says that no fetch was cut off, not that one succeeded. If the conversation is
    // undecided although nothing was cut off, its text could not be had; if the fetch was aborted,
    // it may just need more time.
    if (verdict != verdicts.end() && verdict->second == ConversationVerdict::checking)
        co_return std::unexpected(sentence(
            downloaded ? "WrenHollow couldn't download that conversation to check it. Try again "
                         "in a moment."
                       : "That conversation is still being checked. Try again in a moment."));
    co_return std::unexpected(sentence(std::string(not_available)));
}

asio::awaitable<ToolResult<std::vector<ConversationDigest>>>
AssistantHost::list_waiting_on(std::uint64_t limit)
{
    const auto open = accounts_open_to_assistants(*state_);
    // No open account is an empty answer and not a failure, and this is settled before the store
    // is looked at.
    if (open.empty())
        co_return std::vector<ConversationDigest>{};
    if (!state_->mail || !state_->mail->store)
        co_return std::unexpected(no_sentence);
    const auto store = state_->mail->store;
    const auto accounts = as_vector(open);
    auto threads = store::list_threads(
        *store, store::ThreadFilter::fixed(store::ThreadFilterKind::waitingOn),
        std::span<const std::string>(accounts), std::min<std::uint64_t>(limit * 3, max_candidates));
    if (!threads)
        co_return std::unexpected(no_sentence);
    const auto verdicts =
        co_await vet_conversations(*state_, thread_ids_of(*threads), std::nullopt);
    co_return co_await shown_digests(*state_, *store, *threads, verdicts, limit);
}

asio::awaitable<ToolResult<std::vector<DeadlineEntry>>>
AssistantHost::list_deadlines(std::uint64_t days)
{
    const auto open = accounts_open_to_assistants(*state_);
    if (open.empty())
        co_return std::vector<DeadlineEntry>{};
    if (!state_->mail || !state_->mail->store)
        co_return std::unexpected(no_sentence);
    const auto store = state_->mail->store;
    const auto zone = platform::TimeZone::local();
    const std::int64_t now_ms = platform::system_now_ms();
    const auto today = zone.to_local(now_ms).date();
    using namespace std::chrono;
    const auto start_day = sys_days(year(today.year) / month(today.month) / day(today.day));
    // The cap of 100,000 days, about 273 years, keeps the cast and the date arithmetic from
    // overflowing on a huge argument.
    const year_month_day end_day{start_day + std::chrono::days(static_cast<std::int64_t>(
                                                 std::min<std::uint64_t>(days, 100'000)))};
    if (!end_day.ok() || static_cast<int>(end_day.year()) > 9999)
        co_return std::unexpected(no_sentence);
    // Starts at today's midnight, so a deadline from earlier today is still read. With 7 days on 3
    // June the span runs from 3 June 00:00 to 10 June 00:00 local time, each midnight worked out
    // for its own date so that a clock change in between doesn't move it.
    const std::int64_t from_ms = zone.start_of_day(today);
    const std::int64_t to_ms = zone.start_of_day(platform::CivilDate{
        static_cast<int>(end_day.year()), static_cast<int>(static_cast<unsigned>(end_day.month())),
        static_cast<int>(static_cast<unsigned>(end_day.day()))});
    const auto accounts = as_vector(open);
    // One transaction for the deadlines and the lookups of their threads, so that a merge can't
    // slip in between and leave a task with an outdated id.
    auto tasks = store->read_transaction(
        [&](platform::Connection& db) -> store::StoreResult<std::vector<store::TaskDeadline>> {
            auto read = store::task_deadlines_between(db, timestamp_of_ms(from_ms),
                                                      timestamp_of_ms(to_ms), accounts);
            if (!read)
                return read;
            // A task keeps the thread it was found in; a merge since has moved that thread's
            // mail, and the vetting looks for it, under another.
            for (auto& task : *read) {
                auto current = store::current_thread(db, task.threadID);
                if (!current)
                    return std::unexpected(current.error());
                task.threadID = std::move(*current);
            }
            return read;
        });
    if (!tasks)
        co_return std::unexpected(no_sentence);
    std::vector<std::string> ids;
    for (const auto& task : *tasks)
        ids.push_back(task.threadID);
    const auto verdicts = co_await vet_conversations(*state_, ids, std::nullopt);
    std::vector<DeadlineEntry> entries;
    for (const auto& task : *tasks) {
        auto verdict = verdicts.find(task.threadID);
        // A deadline is listed only if its conversation may be shown and its own title passes
        // screening: the conversation's verdict does not cover the title.
        if (verdict == verdicts.end() || verdict->second != ConversationVerdict::shown ||
            title_withheld(task.title))
            continue;
        const std::int64_t due_ms = ms_of(task.startsAt);
        entries.push_back({task.startsAt, task.title,
                           deadline_label(due_ms, task.isAllDay, zone, now_ms), task.threadID});
    }
    co_return entries;
}

// Builds up to three sections from the same vetted sources as the other tools. A list of threads
// that can't be read just leaves its section out, while a failure of list_deadlines fails the
// whole overview.
asio::awaitable<ToolResult<TodayOverview>> AssistantHost::get_today()
{
    TodayOverview overview;
    const auto open = accounts_open_to_assistants(*state_);
    if (open.empty())
        co_return overview;
    if (!state_->mail || !state_->mail->store)
        co_return std::unexpected(no_sentence);
    const auto store = state_->mail->store;
    const auto zone = platform::TimeZone::local();
    const std::int64_t now_ms = platform::system_now_ms();
    const auto accounts = as_vector(open);

    // The lambda is a coroutine that captures by reference, so it has to be awaited inside this
    // function, while the lambda and the locals it uses are alive. Handing it to a detached task
    // would leave it with dangling references.
    auto shown_threads =
        [&](store::ThreadFilterKind kind) -> asio::awaitable<std::vector<ConversationDigest>> {
        auto threads = store::list_threads(*store, store::ThreadFilter::fixed(kind),
                                           std::span<const std::string>(accounts), today_threads);
        if (!threads)
            co_return std::vector<ConversationDigest>{};
        const auto verdicts =
            co_await vet_conversations(*state_, thread_ids_of(*threads), std::nullopt);
        co_return co_await shown_digests(*state_, *store, *threads, verdicts, today_threads);
    };

    std::vector<TodayRow> needs_reply;
    const auto needing = co_await shown_threads(store::ThreadFilterKind::needsReply);
    for (const auto& digest : needing) {
        // The conversation's display sender: the newest message that is not the user's own.
        std::string sender;
        for (auto it = digest.messages.rbegin(); it != digest.messages.rend(); ++it) {
            if (it->isDraft || it->isFromMe)
                continue;
            sender = it->fromName.empty() ? it->fromAddress : it->fromName;
            break;
        }
        std::string date = zone.format(ms_of(digest.latestDate), "%-d %b %Y");
        // Reads like "Library · 3 Jun 2024", or the date alone when no sender was found among the
        // digest's messages.
        needs_reply.push_back(
            {digest.subject, sender.empty() ? date : sender + " · " + date, digest.threadId});
    }
    std::vector<TodayRow> waiting;
    const auto waited = co_await shown_threads(store::ThreadFilterKind::waitingOn);
    for (const auto& digest : waited) {
        std::string detail;
        if (digest.waitingSince) {
            // Counts dates, not hours: waiting since 23:50 yesterday is already "Waiting 1 day" at
            // 00:10. Zero or less covers today as well as a time ahead of this machine's clock.
            const auto days = days_between(zone.to_local(ms_of(*digest.waitingSince)).date(),
                                           zone.to_local(now_ms).date());
            detail = days <= 0   ? "Waiting since today"
                     : days == 1 ? "Waiting 1 day"
                                 : fmt::format("Waiting {} days", days);
        }
        waiting.push_back({digest.subject, detail, digest.threadId});
    }
    auto deadlines = co_await list_deadlines(7);
    if (!deadlines)
        co_return std::unexpected(no_sentence);
    std::vector<TodayRow> upcoming;
    for (const auto& entry : *deadlines)
        upcoming.push_back({entry.title, entry.when, entry.threadId});

    // The sections come in this fixed order, and one without rows is left out entirely.
    if (!needs_reply.empty())
        overview.sections.push_back(section_of("Needs a reply", std::move(needs_reply)));
    if (!waiting.empty())
        overview.sections.push_back(section_of("Waiting on", std::move(waiting)));
    if (!upcoming.empty())
        overview.sections.push_back(section_of("Upcoming deadlines", std::move(upcoming)));
    co_return overview;
}

// Turns the entries into contacts, or gives the sentence for the first entry that is not
// acceptable. Nothing is returned in part: one bad address refuses the whole list. An empty list
// or blank entries give no contacts and no error, so save_draft checks for that itself.
std::expected<std::vector<core::Contact>, std::string>
parse_recipients(const std::vector<std::string>& entries)
{
    std::vector<core::Contact> contacts;
    for (const auto& entry : entries) {
        // Read as unsigned because a plain char may be signed, and the bytes of accented letters
        // would then be negative and fall below 0x20. The test comes before any trimming, so even
        // a line break at the very end is refused.
        for (const unsigned char c : entry)
            if (c < 0x20 || c == 0x7f)
                return std::unexpected("That isn't an address: it has a line break in it.");
        // C1 controls, U+0080 to U+009F, are two bytes in UTF-8: C2 80 to C2 9F.
        for (std::size_t i = 0; i + 1 < entry.size(); ++i)
            if (static_cast<unsigned char>(entry[i]) == 0xC2 &&
                static_cast<unsigned char>(entry[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(entry[i + 1]) <= 0x9F)
                return std::unexpected("That isn't an address: it has a line break in it.");
        // Splits at commas and semicolons outside quotes: "Sales, North" <a@x>; b@y, with the name
        // in quotes, gives two pieces and not three. The quotes stay in the piece until the name
        // is trimmed. If a quote is left open, the rest of the entry stays in one piece.
        std::vector<std::string> pieces(1);
        bool quoted = false;
        for (const char c : entry) {
            if (c == '"')
                quoted = !quoted;
            if (!quoted && (c == ',' || c == ';'))
                pieces.emplace_back();
            else
                pieces.back() += c;
        }
        std::optional<std::string> rejected;
        for (const auto& raw : pieces) {
            const std::string piece(core::trim_white_space(raw));
            // Blank pieces come from doubled or trailing separators, as in "a@x, ;", and are no
            // error.
            if (piece.empty())
                continue;
            std::string name;
            std::string address = piece;
            // The last brackets hold the address, so a name may have some too: "A <b> <c@z>" gives
            // the name "A <b>" and the address "c@z". Without a proper pair the whole piece is
            // taken as the address.
            const auto open = piece.rfind('<');
            const auto close = piece.rfind('>');
            if (open != std::string::npos && close != std::string::npos && close > open) {
                address = std::string(core::trim_white_space(
                    std::string_view(piece).substr(open + 1, close - open - 1)));
                name = std::string(core::trim_quotes_and_blanks(
                    core::trim_white_space(std::string_view(piece).substr(0, open))));
            }
            if (!core::is_plausible_address(address) || address.size() > longest_address) {
                if (!rejected)
                    rejected = piece;
                continue;
            }
            contacts.push_back({name.empty() ? address : name, address});
        }
        // Quotes back the first piece that failed, shortened because the input may be of any
        // length.
        if (rejected)
            return std::unexpected("That isn't an address: " +
                                   core::unicode::shortened(*rejected, quoted_input_chars));
    }
    return contacts;
}

// Checks the request, settles the account and the sending address, builds the draft, records its
// mark, stores it, and then tries to copy it to the server. Nothing is written before the mark is
// recorded, so the refusals above that point leave no trace. Once the draft is stored the save
// counts as done: a copy that fails or is late only changes the answer's second value.
asio::awaitable<ToolResult<SavedDraft>> AssistantHost::save_draft(DraftRequest request,
                                                                  std::string client)
{
    if (!state_->mail || !state_->mail->store)
        co_return std::unexpected(sentence("WrenHollow has no mail account to write from yet."));
    const auto mail = state_->mail;
    const auto store = mail->store;
    const auto now = platform::system_now_precise();

    const std::string over_limit = fmt::format(
        "That's {} drafts in an hour, which is the limit. Try again later.", drafts_per_hour);
    // An early refusal that spares the work below. The count that decides is the one made when the
    // mark is recorded.
    if (drafts_saved_in_hour_before(state_->assistants.snapshot(), now) >= drafts_per_hour)
        co_return std::unexpected(sentence(over_limit));

    auto to = parse_recipients(request.to);
    if (!to)
        co_return std::unexpected(sentence(to.error()));
    auto cc = parse_recipients(request.cc);
    if (!cc)
        co_return std::unexpected(sentence(cc.error()));
    // Cc alone is not enough, and the list can be empty even when the request had entries, if they
    // were all blank.
    if (to->empty())
        co_return std::unexpected(sentence("A draft needs someone to go to."));
    // One entry may name many people, "a@x, b@y; c@z": the limit counts the people.
    if (to->size() + cc->size() > draft_recipient_limit)
        co_return std::unexpected(
            sentence(fmt::format("Too many recipients: {} at most.", draft_recipient_limit)));

    std::string account_id;
    if (request.replyThreadId) {
        // Goes through read_conversation so that a reply can be drafted only to a conversation the
        // assistant may see, with the same refusals as for reading it.
        auto conversation = co_await read_conversation(*request.replyThreadId);
        if (!conversation)
            co_return std::unexpected(conversation.error());
        if (request.accountId && *request.accountId != conversation->accountId)
            co_return std::unexpected(sentence(
                "A reply is written from its conversation's account, so leave account_id out."));
        account_id = conversation->accountId;
        // Replaced by the id the conversation has now, since the draft is attached to the thread
        // by it.
        request.replyThreadId = conversation->threadId;
    } else if (request.accountId) {
        auto scope = account_scope(*state_, request.accountId);
        if (!scope)
            co_return std::unexpected(scope.error());
        account_id = *request.accountId;
    } else {
        const auto accounts = list_accounts();
        if (accounts.empty())
            co_return std::unexpected(sentence("No account is available to assistants."));
        account_id = accounts.front().id;
    }

    auto identities = store::sending_identities(*store, account_id);
    if (!identities)
        co_return std::unexpected(no_sentence);
    if (identities->empty())
        co_return std::unexpected(sentence("That account has no address to write from."));
    // Prefers the default identity, else the first. The list is known not to be empty here, so
    // `identity` can be dereferenced below.
    auto identity = std::find_if(identities->begin(), identities->end(),
                                 [](const auto& entry) { return entry.isDefault; });
    if (identity == identities->end())
        identity = identities->begin();

    const bool reply = request.replyThreadId.has_value();
    auto made = store::new_reply_or_forward_draft(
        *store, reply ? store::ComposeKind::reply : store::ComposeKind::newMessage,
        request.replyThreadId, std::nullopt, *identity);
    if (!made)
        co_return std::unexpected(no_sentence);
    core::Draft draft = std::move(*made);
    // The recipients are those of the request alone: whatever new_reply_or_forward_draft filled in
    // is replaced, and bcc is emptied, so nobody is addressed whom the request did not name.
    draft.to = *to;
    draft.cc = *cc;
    draft.bcc.clear();

    // One line: every control character, and the line and paragraph separators, become spaces
    // so that nothing an assistant writes can break out of the Subject header.
    std::string subject;
    // Goes by code points, not bytes, because U+2028 and the C1 controls take several bytes in
    // UTF-8, and copies the other characters unchanged. A subject of "Hi", CR, LF, "Bcc: x"
    // becomes the single line "Hi  Bcc: x".
    for (std::size_t at = 0; at < request.subject.size();) {
        const auto decoded = core::unicode::decode_at(request.subject, at);
        const char32_t c = decoded.cp;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
            subject += ' ';
        else
            subject.append(request.subject, at, decoded.len);
        at += decoded.len;
    }
    subject = std::string(core::trim_white_space(subject));
    // A reply with a blank subject keeps the one the draft was made with. A new message takes the
    // request's subject even when it is empty.
    if (!subject.empty() || !reply)
        draft.subject = subject;
    // The assistant's plain text is turned into HTML paragraphs and put in front of the body the
    // draft was made with, which is kept.
    draft.body =
        core::text_paragraphs_to_html(core::split_into_paragraphs(request.body)) + draft.body;

    std::vector<std::string> never_written;
    {
        // If the user's own addresses can't be read, none is left out, so at worst one of them is
        // reported as never written to.
        const auto own = store::own_addresses(*store).value_or(std::set<std::string>{});
        auto consider = [&](const std::vector<core::Contact>& contacts) {
            for (const auto& contact : contacts) {
                if (own.contains(core::to_lower_unicode(contact.address)))
                    continue;
                auto sent = store::has_sent_to_address(*store, contact.address);
                // A failed lookup counts as never written to, so the doubt shows up in the mark
                // instead of being lost. An address named in both to and cc may be listed twice.
                if (!sent || !*sent)
                    never_written.push_back(contact.address);
            }
        };
        consider(draft.to);
        consider(draft.cc);
    }
    // Counted again as the mark is recorded: drafts asked for at the same moment all passed the
    // check above before any of them was recorded. The mark holds the draft's place in the hour
    // while it is stored, and is taken back when storing fails: only saved drafts count.
    if (!record_draft_mark_within(*state_, draft.id, DraftMark{client, never_written, now},
                                  drafts_per_hour))
        co_return std::unexpected(sentence(over_limit));

    // The mark is already recorded by now, so the draft is never in the store without it. Both
    // carry the same time.
    draft.updatedAt = now;
    if (!store::upsert_draft(*store, draft)) {
        forget_draft_mark(*state_, draft.id);
        co_return std::unexpected(no_sentence);
    }

    bool in_drafts = false;
    // Without an engine the draft is kept in the local store only, and the answer says it is not
    // in Drafts.
    if (mail->engine) {
        // The copy goes through the account's worker, which may be busy with other server work
        // for a long time; past the wait it carries on by itself, as for a draft saved in the
        // window, and the answer says the draft is not yet in Drafts.
        auto tried = std::make_shared<platform::WakeSignal>();
        mail->engine->runtime().detach(
            copy_to_server(mail->engine, store, draft.id, copy_retry_pause, tried));
        co_await tried->wait_for(server_copy_wait);
        // Looks in the store instead of trusting the signal, which is also woken after a failed
        // attempt, while the wait may simply have run out.
        in_drafts = has_server_copy(*store, draft.id);
    }

    // Announces a change for every account, not just the draft's. The draft is saved by now, so if
    // the accounts can't be read only the announcement is skipped.
    if (auto accounts = store::all_accounts(*store))
        for (const auto& account : *accounts)
            sync::broadcast_app_event(state_->events, sync::app_event::MailboxChanged{account.id});
    co_return SavedDraft{identity->address, in_drafts};
}

} // namespace wh::api

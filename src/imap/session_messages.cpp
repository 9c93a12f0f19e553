// The session's message operations: summaries, flags, bodies and parts, search, flag changes,
// moves, removals, appending and folder management.

#include "imap/session.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/unicode.hpp"
#include "imap/connection.hpp"
#include "imap/session_frame.hpp"
#include "imap/uid_set.hpp"
#include "mime/parser.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace wh::imap {

namespace {

using Kind = CommandFailure::Kind;
template <class T> using Outcome = std::expected<T, CommandFailure>;

constexpr std::string_view message_gone = message_gone_sentence;
constexpr std::string_view attachment_gone = attachment_gone_sentence;

const char* items_text(int items)
{
    switch (items) {
    case 0:
        return "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
    case 1:
        return "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";
    case 2:
        return "(UID FLAGS)";
    default:
        return "(UID)";
    }
}

// What one entry of a flag map costs: the entry and its tree node.
constexpr std::size_t flag_entry_cost = sizeof(FlagMap::value_type) + 4 * sizeof(void*);

CommandFailure gone(std::string_view sentence)
{
    return CommandFailure::from_error(ImapError::retry_later(std::string(sentence)));
}

// A line break would end the command early, and a NUL made a space would name another folder.
bool has_unsendable_byte(std::string_view name)
{
    return name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

CommandFailure unsendable_name()
{
    return CommandFailure::from_error(
        ImapError::retry_later(std::string(unsendable_name_sentence)));
}

bool retryable(Kind kind)
{
    return kind == Kind::TimedOut || kind == Kind::ConnectionLost;
}

std::vector<std::vector<std::uint32_t>> chunks_of(const std::vector<std::uint32_t>& uids,
                                                  std::size_t size)
{
    std::vector<std::vector<std::uint32_t>> out;
    for (std::size_t at = 0; at < uids.size(); at += size) {
        out.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(at),
                         uids.begin() +
                             static_cast<std::ptrdiff_t>(std::min(uids.size(), at + size)));
    }
    return out;
}

// A section text as numbers; none when it is not "1", "1.2", ...
bool is_part_path(std::string_view section)
{
    if (section.empty() || section.front() == '.' || section.back() == '.') {
        return false;
    }
    for (std::size_t i = 0; i < section.size(); ++i) {
        const char c = section[i];
        if (c == '.') {
            if (section[i - 1] == '.') {
                return false;
            }
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Threads that read header summaries for every fetch the program makes. A back-fill fetches
// batch after batch, and starting and ending a few threads for each one cost as much as much
// of the reading; these wait between fetches instead. Never destroyed: the threads wait for
// work until the program ends.
class SummaryHelpers {
public:
    static SummaryHelpers& shared()
    {
        static auto* helpers = new SummaryHelpers;
        return *helpers;
    }

    // Reading a message's headers takes several times as long as the message takes on the
    // wire, so keeping up with a reply needs several helpers; one core stays with the thread
    // that reads the reply.
    static std::size_t most()
    {
        static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        return std::min<std::size_t>(6, cores - 1);
    }

    // Runs `work` on a helper, starting one when none is free; false when there is no helper
    // to run it (none could be started).
    bool run(std::function<void()> work) noexcept
    {
        try {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= waiting_ && threads_ < most()) {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            }
            if (threads_ == 0) {
                return false;
            }
            queue_.push_back(std::move(work));
        } catch (...) {
            return false;
        }
        ready_.notify_one();
        return true;
    }

private:
    SummaryHelpers() = default;

    void serve() noexcept
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                ++waiting_;
                ready_.wait(lock, [&] { return !queue_.empty(); });
                --waiting_;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work(); // never throws: see SummaryPipeline::drain
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t waiting_ = 0;
    std::size_t threads_ = 0;
};

// Reads the header summaries of a fetch on the helper threads while the rest of the reply is
// still arriving: reading headers is most of the work on this side of the wire, and it then
// runs at the same time as the wire instead of after it. Messages go in chunks; `finish` hands
// back every summary in the order the messages came. A chunk no helper read is read by the
// thread that calls `finish`.
class SummaryPipeline {
public:
    SummaryPipeline() = default;
    SummaryPipeline(const SummaryPipeline&) = delete;
    SummaryPipeline& operator=(const SummaryPipeline&) = delete;
    ~SummaryPipeline()
    {
        std::unique_lock lock(mutex_);
        abandoned_ = true;
        idle_.wait(lock, [&] { return helping_ == 0; });
    }

    void add(FetchedMessage message)
    {
        pending_.push_back(std::move(message));
        if (pending_.size() >= chunk_size) {
            submit();
        }
    }

    std::vector<MessageSummary> finish()
    {
        submit();
        while (work_one()) {
        }
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return helping_ == 0; });
        }
        std::vector<MessageSummary> out;
        for (auto& job : jobs_) {
            if (!job.done) {
                job.out.clear();
                for (const auto& message : job.in) {
                    job.out.push_back(summary_from_fetch(message));
                }
            }
            for (auto& summary : job.out) {
                out.push_back(std::move(summary));
            }
        }
        return out;
    }

private:
    // The last chunk is read only once the reply's last line is in, so its size is what a
    // fetch waits beyond the wire: back-fill fetches a few hundred messages at a time.
    static constexpr std::size_t chunk_size = 16;

    struct Job {
        std::vector<FetchedMessage> in;
        std::vector<MessageSummary> out;
        bool done = false;
    };

    void submit()
    {
        if (pending_.empty()) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{std::exchange(pending_, {}), {}, false});
            if (helping_ >= std::min(SummaryHelpers::most(), jobs_.size() - next_)) {
                return; // the helpers at work take it
            }
            ++helping_;
        }
        if (!SummaryHelpers::shared().run([this] { drain(); })) {
            std::lock_guard lock(mutex_);
            --helping_; // the work stays with the other helpers and the caller
        }
    }

    // A helper's turn: reads the waiting chunks until none is left.
    void drain() noexcept
    {
        while (work_one(true)) {
        }
    }

    // Summarises one waiting chunk; false when there is none. A helper that finds none ends
    // its turn in the same hold of the lock, so that a chunk added meanwhile finds the count
    // of helpers already lowered; nothing of the pipeline is touched after that, since the
    // pipeline may end right then.
    bool work_one(bool helper = false) noexcept
    {
        Job* job = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (abandoned_ || next_ >= jobs_.size()) {
                if (helper) {
                    --helping_;
                    idle_.notify_all();
                }
                return false;
            }
            job = &jobs_[next_++];
        }
        try {
            std::vector<MessageSummary> out;
            out.reserve(job->in.size());
            for (const auto& message : job->in) {
                out.push_back(summary_from_fetch(message));
            }
            std::lock_guard lock(mutex_);
            job->out = std::move(out);
            job->done = true;
        } catch (...) {
            // Left undone: `finish` summarises the chunk itself.
        }
        return true;
    }

    std::vector<FetchedMessage> pending_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Job> jobs_; // elements stay in place while more are added
    std::size_t next_ = 0;
    std::size_t helping_ = 0; // helper turns asked for and not yet over
    bool abandoned_ = false;
};

} // namespace

// --- Summaries ---------------------------------------------------------------------------

ImapSession::Attempt<void> ImapSession::reopen_current_folder()
{
    if (!opened_folder_) {
        co_return std::unexpected(CommandFailure::from_error(
            ImapError::retry_later("No folder is open on the mail server.")));
    }
    co_return co_await ensure_selected(*opened_folder_);
}

ImapSession::Attempt<std::vector<FetchedMessage>>
ImapSession::run_fetch(const FetchTarget& target, Items items,
                       std::function<void(FetchedMessage)> take)
{
    std::string set;
    switch (target.form) {
    case FetchTarget::Form::sequence_range:
        set = fmt::format("{}:{}", target.first, target.last);
        break;
    case FetchTarget::Form::uids_from:
        set = fmt::format("{}:*", target.first);
        break;
    case FetchTarget::Form::uid_list:
        set = compact_uid_set(target.uids);
        break;
    }
    const bool by_sequence = target.form == FetchTarget::Form::sequence_range;
    const std::string verb = by_sequence ? "FETCH" : "UID FETCH";
    std::vector<std::uint32_t> asked;
    if (target.form == FetchTarget::Form::uid_list) {
        asked = target.uids;
        std::sort(asked.begin(), asked.end());
    }
    // By sequence number, the UID that answered first: one message has one UID, and a server
    // naming further UIDs for it would make a range of a few messages yield any number.
    std::unordered_map<std::uint32_t, std::uint32_t> uid_at;
    // The range asked for, in the numbers of the moment: a message expunged during the reply
    // moves every message after it down one number.
    std::uint32_t first = target.first;
    std::uint32_t last = target.last;
    const auto follow_expunge = [&](std::uint32_t gone) {
        if (gone == 0 || gone > last) {
            return;
        }
        --last;
        if (gone < first) {
            --first;
        }
        std::unordered_map<std::uint32_t, std::uint32_t> renumbered;
        if (first <= last) {
            for (const auto& [sequence, uid] : uid_at) {
                if (sequence != gone) {
                    renumbered.emplace(sequence > gone ? sequence - 1 : sequence, uid);
                }
            }
        }
        uid_at = std::move(renumbered);
    };
    // Each message is read out of its response as soon as that arrives, so the reply never
    // holds the parsed responses of the whole fetch at once.
    std::vector<FetchedMessage> out;
    UntaggedHandler on_untagged = [&](Response& response) -> std::optional<std::size_t> {
        if (response.name == "EXPUNGE") {
            if (by_sequence && response.number) {
                follow_expunge(*response.number);
            }
            return std::nullopt;
        }
        // What the message read out of it holds is at most what the response held.
        const auto cost = footprint(response);
        auto message = take_fetched_message(response);
        if (!message) {
            return std::nullopt;
        }
        if (target.form == FetchTarget::Form::uid_list &&
            !std::binary_search(asked.begin(), asked.end(), message->uid)) {
            return cost; // news about a message nobody asked for
        }
        // The same for a range of sequence numbers: a flag change elsewhere reported with its
        // UID would otherwise be filed as a message without headers, and a UID far above the
        // folder's own would stop the search for new mail.
        if (by_sequence && (message->sequence < first || message->sequence > last)) {
            return cost;
        }
        if (by_sequence && uid_at.try_emplace(message->sequence, message->uid).first->second !=
                               message->uid) {
            return cost;
        }
        if (take) {
            take(std::move(*message));
        } else {
            out.push_back(std::move(*message));
        }
        return cost;
    };
    auto reply =
        co_await run_command(verb, verb, args(raw(set), raw(items_text(static_cast<int>(items)))),
                             true, {}, std::move(on_untagged));
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return out;
}

ImapSession::Attempt<std::vector<MessageSummary>>
ImapSession::fetch_summaries(const FetchTarget& target)
{
    // A server may tell of a flag change at any time, in a FETCH of the message's UID and
    // flags alone, before or after the message's own answer. Such news is no message: filed as
    // one, it would stand in the message's place without its headers. A message that got no
    // other answer is asked for again.
    SummaryPipeline pipeline;
    std::set<std::uint32_t> with_header;
    LeftOut left_out;
    auto batch = co_await run_fetch(target, Items::full, [&](FetchedMessage m) {
        if (m.flags.known) {
            left_out.told.insert_or_assign(m.uid, m.flags);
        }
        if (!m.has_header) {
            // News about a message below those asked for is no message of this fetch.
            const bool below = target.form == FetchTarget::Form::uids_from && m.uid < target.first;
            if (!below && !with_header.contains(m.uid)) {
                left_out.headerless.insert_or_assign(m.uid, std::move(m));
            }
            return;
        }
        // The first full answer stands for the message; a repeated one adds nothing.
        if (!with_header.insert(m.uid).second) {
            return;
        }
        left_out.headerless.erase(m.uid);
        if (!m.flags.known) {
            left_out.flagless.insert(m.uid);
        }
        pipeline.add(std::move(m));
    });
    if (batch) {
        auto out = pipeline.finish();
        if (auto completed = co_await complete_summaries(out, std::move(left_out)); !completed) {
            co_return std::unexpected(std::move(completed.error()));
        }
        co_return out;
    }
    const auto kind = batch.error().kind;
    if (!(kind == Kind::Unreadable ||
          (kind == Kind::ConnectionLost && reconnected_this_attempt_))) {
        co_return std::unexpected(std::move(batch.error()));
    }
    // One unreadable message must not keep the others out: fetch them one by one.
    if (auto reopened = co_await reopen_current_folder(); !reopened) {
        co_return std::unexpected(std::move(reopened.error()));
    }
    auto probe = co_await run_fetch(target, Items::uid_flags);
    if (!probe) {
        co_return std::unexpected(std::move(probe.error()));
    }
    std::vector<MessageSummary> out;
    LeftOut flags_left_out;
    std::set<std::uint32_t> tried;
    for (const auto& listed : *probe) {
        // A UID listed again is not fetched again: each costs a round trip or two.
        if (!tried.insert(listed.uid).second) {
            continue;
        }
        if (listed.flags.known) {
            flags_left_out.told.insert_or_assign(listed.uid, listed.flags);
        }
        bool done = false;
        std::optional<FetchedMessage> headerless;
        for (auto items : {Items::full, Items::reduced}) {
            if (auto reopened = co_await reopen_current_folder(); !reopened) {
                co_return std::unexpected(std::move(reopened.error()));
            }
            FetchTarget one;
            one.uids = {listed.uid};
            auto single = co_await run_fetch(one, items);
            if (single) {
                done = true;
                auto answer = std::ranges::find_if(
                    *single, [](const FetchedMessage& m) { return m.has_header; });
                if (answer != single->end()) {
                    headerless.reset();
                    if (!answer->flags.known) {
                        flags_left_out.flagless.insert(listed.uid);
                    }
                    out.push_back(summary_from_fetch(*answer));
                    break;
                }
                // An empty answer: the message vanished meanwhile.
                if (single->empty()) {
                    break;
                }
                headerless = std::move(single->front());
                continue;
            }
            const auto failed = single.error().kind;
            if (failed != Kind::ConnectionLost && failed != Kind::Unreadable) {
                co_return std::unexpected(std::move(single.error()));
            }
        }
        if (headerless) {
            if (!headerless->flags.known) {
                flags_left_out.flagless.insert(listed.uid);
            }
            out.push_back(incomplete_message_summary(*headerless));
        } else if (!done) {
            out.push_back(unreadable_message_summary(listed.uid));
        }
    }
    if (auto completed = co_await complete_summaries(out, std::move(flags_left_out)); !completed) {
        co_return std::unexpected(std::move(completed.error()));
    }
    co_return out;
}

ImapSession::Attempt<void> ImapSession::complete_summaries(std::vector<MessageSummary>& out,
                                                           LeftOut left_out)
{
    // A follow-up that the connection or the clock cut short fails the whole fetch, which the
    // operation then runs again; any other failure leaves what is missing missing.
    const auto fetch_again = [this](std::vector<std::uint32_t> uids, Items items,
                                    std::function<void(FetchedMessage)> take) -> Attempt<void> {
        for (auto& chunk : chunks_of(uids, 100)) {
            FetchTarget again;
            again.uids = std::move(chunk);
            auto fetched = co_await run_fetch(again, items, take);
            if (!fetched && retryable(fetched.error().kind)) {
                co_return std::unexpected(std::move(fetched.error()));
            }
        }
        co_return std::expected<void, CommandFailure>{};
    };
    auto& told = left_out.told;
    if (!left_out.headerless.empty()) {
        std::vector<std::uint32_t> uids;
        for (const auto& [uid, message] : left_out.headerless) {
            uids.push_back(uid);
        }
        std::map<std::uint32_t, FetchedMessage> answered;
        auto fetched = co_await fetch_again(std::move(uids), Items::reduced, [&](FetchedMessage m) {
            if (m.flags.known) {
                told.insert_or_assign(m.uid, m.flags);
            }
            if (m.has_header) {
                answered.try_emplace(m.uid, std::move(m));
            }
        });
        if (!fetched) {
            co_return std::unexpected(std::move(fetched.error()));
        }
        for (auto& [uid, first] : left_out.headerless) {
            auto found = answered.find(uid);
            auto& message = found != answered.end() ? found->second : first;
            if (!message.flags.known) {
                left_out.flagless.insert(uid);
            }
            out.push_back(found != answered.end() ? summary_from_fetch(message)
                                                  : incomplete_message_summary(message));
        }
    }
    std::vector<std::uint32_t> unknown;
    for (const auto uid : left_out.flagless) {
        if (!told.contains(uid)) {
            unknown.push_back(uid);
        }
    }
    if (!unknown.empty()) {
        auto fetched =
            co_await fetch_again(std::move(unknown), Items::uid_flags, [&](FetchedMessage m) {
                if (m.flags.known) {
                    told.insert_or_assign(m.uid, m.flags);
                }
            });
        if (!fetched) {
            co_return std::unexpected(std::move(fetched.error()));
        }
    }
    for (auto& summary : out) {
        if (!left_out.flagless.contains(summary.uid)) {
            continue;
        }
        const auto flags = told.find(summary.uid);
        if (flags == told.end()) {
            summary.isSeen = true;
            continue;
        }
        summary.isSeen = flags->second.seen;
        summary.isFlagged = flags->second.flagged;
        summary.isAnswered = flags->second.answered;
    }
    co_return std::expected<void, CommandFailure>{};
}

ImapSession::Attempt<std::optional<std::uint32_t>>
ImapSession::sequence_of_lowest_uid_from(std::uint32_t lo, std::uint32_t uid)
{
    auto found = co_await run_command("UID SEARCH", "UID SEARCH",
                                      args(raw(fmt::format("UID {}:4294967295", lo))));
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    std::vector<std::uint32_t> candidates;
    for (auto candidate : search_uids(found->untagged)) {
        if (candidate >= uid) {
            candidates.push_back(candidate);
        }
    }
    // A message expunged between the search and its fetch has no place: the next one up is
    // asked for instead, a few at most.
    const auto tried = std::min<std::size_t>(candidates.size(), max_short_window_rounds);
    std::ranges::partial_sort(candidates, candidates.begin() + static_cast<std::ptrdiff_t>(tried));
    for (std::size_t i = 0; i < tried; ++i) {
        const auto candidate = candidates[i];
        auto fetched = co_await run_command("UID FETCH", "UID FETCH",
                                            args(raw(std::to_string(candidate)), raw("(UID)")));
        if (!fetched) {
            co_return std::unexpected(std::move(fetched.error()));
        }
        for (const auto& response : fetched->untagged) {
            auto message = fetched_message_from(response);
            if (message && message->uid == candidate && message->sequence != 0) {
                co_return message->sequence;
            }
        }
    }
    if (tried < candidates.size()) {
        co_return std::nullopt;
    }
    // Every message at or above the UID went meanwhile.
    auto past = co_await place_past_the_last(uid);
    if (!past) {
        co_return std::unexpected(std::move(past.error()));
    }
    co_return past->place;
}

ImapSession::Attempt<ImapSession::LastMessage>
ImapSession::place_past_the_last(std::uint32_t uid)
{
    auto highest_probe =
        co_await run_command("UID FETCH", "UID FETCH", args(raw("4294967295:*"), raw("(UID)")));
    // Exchange refuses "*" in a folder that holds no message ("The specified message set is
    // invalid."); a search tells an empty folder from a refusal of another kind.
    if (!highest_probe && highest_probe.error().kind == CommandFailure::Kind::Refused) {
        co_return co_await place_past_the_last_by_search(uid);
    }
    if (!highest_probe) {
        co_return std::unexpected(std::move(highest_probe.error()));
    }
    LastMessage last;
    std::uint32_t last_sequence = 0;
    for (const auto& response : highest_probe->untagged) {
        if (auto message = fetched_message_from(response)) {
            if (!last.highest || message->uid >= *last.highest) {
                last_sequence = message->sequence;
            }
            last.highest = std::max(last.highest.value_or(0), message->uid);
        }
    }
    // Every message lies below the UID: the place at or above it is just past the last
    // message, so that the newest of them count as the ones below it.
    if (last.highest && *last.highest < uid && last_sequence != 0 &&
        last_sequence < std::numeric_limits<std::uint32_t>::max()) {
        last.place = last_sequence + 1;
    }
    co_return last;
}

ImapSession::Attempt<ImapSession::LastMessage>
ImapSession::place_past_the_last_by_search(std::uint32_t uid)
{
    auto all = co_await run_command("UID SEARCH", "UID SEARCH", args(raw("ALL")));
    if (!all) {
        co_return std::unexpected(std::move(all.error()));
    }
    auto uids = search_uids(all->untagged);
    std::ranges::sort(uids);
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    LastMessage last;
    if (uids.empty()) {
        co_return last;
    }
    last.highest = uids.back();
    // Sequence numbers follow the UIDs: the last message's is the number of messages.
    if (*last.highest < uid && uids.size() < std::numeric_limits<std::uint32_t>::max()) {
        last.place = static_cast<std::uint32_t>(uids.size() + 1);
    }
    co_return last;
}

ImapSession::Attempt<std::optional<std::uint32_t>>
ImapSession::lowest_sequence_at_or_above(std::uint32_t uid)
{
    std::uint64_t lo = uid;
    for (int empty_windows = 0;; ++empty_windows) {
        if (empty_windows == max_empty_windows) {
            // A server may claim a highest UID far beyond its messages (up to 4294967295): the
            // rest of the walk is one search instead of millions of windows.
            co_return co_await sequence_of_lowest_uid_from(static_cast<std::uint32_t>(lo), uid);
        }
        const std::uint64_t hi = std::min<std::uint64_t>(lo + 1999, 4294967295u);
        auto window = co_await run_command("UID FETCH", "UID FETCH",
                                           args(raw(fmt::format("{}:{}", lo, hi)), raw("(UID)")));
        if (!window) {
            co_return std::unexpected(std::move(window.error()));
        }
        std::optional<std::uint32_t> lowest;
        for (const auto& response : window->untagged) {
            auto message = fetched_message_from(response);
            if (message && message->uid >= uid && message->sequence != 0 &&
                (!lowest || message->sequence < *lowest)) {
                lowest = message->sequence;
            }
        }
        if (lowest) {
            co_return lowest;
        }
        auto last = co_await place_past_the_last(uid);
        if (!last) {
            co_return std::unexpected(std::move(last.error()));
        }
        if (last->place) {
            co_return last->place;
        }
        const auto highest = last->highest;
        if (!highest || hi >= *highest) {
            co_return std::nullopt;
        }
        lo = hi + 1;
    }
}

asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
ImapSession::fetch_summaries_in_range(std::uint32_t count, std::uint32_t exists)
{
    if (count == 0 || exists == 0) {
        co_return std::vector<MessageSummary>{};
    }
    FetchTarget target;
    target.form = FetchTarget::Form::sequence_range;
    target.first = count >= exists ? 1 : exists - count + 1;
    target.last = exists;
    auto step = [&]() -> Attempt<std::vector<MessageSummary>> {
        if (auto reopened = co_await reopen_current_folder(); !reopened) {
            co_return std::unexpected(std::move(reopened.error()));
        }
        co_return co_await fetch_summaries(target);
    };
    co_return co_await operation<std::vector<MessageSummary>>(Rule::reading, false, step);
}

asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
ImapSession::fetch_summaries_from(std::uint32_t first_uid)
{
    FetchTarget target;
    target.form = FetchTarget::Form::uids_from;
    target.first = std::max<std::uint32_t>(first_uid, 1);
    auto step = [&]() -> Attempt<std::vector<MessageSummary>> {
        if (auto reopened = co_await reopen_current_folder(); !reopened) {
            co_return std::unexpected(std::move(reopened.error()));
        }
        co_return co_await fetch_summaries(target);
    };
    auto result = co_await operation<std::vector<MessageSummary>>(Rule::reading, false, step);
    if (result) {
        // "N:*" always includes the last message, even when its UID is below N.
        std::erase_if(*result, [&](const MessageSummary& s) { return s.uid < first_uid; });
    }
    co_return result;
}

asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
ImapSession::fetch_newest_summaries(std::uint32_t below_uid, std::uint32_t count)
{
    if (below_uid < 2 || count == 0) {
        co_return std::vector<MessageSummary>{};
    }
    auto step = [&]() -> Attempt<std::vector<MessageSummary>> {
        if (auto reopened = co_await reopen_current_folder(); !reopened) {
            co_return std::unexpected(std::move(reopened.error()));
        }
        // A message expunged between the probe and the fetch (or during the fetch) leaves the
        // window short although older messages remain, and a short batch reads as the end of
        // the folder's history: the missing messages are asked for below the oldest one given,
        // a few times at most.
        std::vector<MessageSummary> out;
        std::uint32_t below = below_uid;
        for (int round = 0; round < max_short_window_rounds && out.size() < count; ++round) {
            auto h = co_await lowest_sequence_at_or_above(below);
            if (!h) {
                co_return std::unexpected(std::move(h.error()));
            }
            if (!*h || **h < 2) {
                break;
            }
            const auto wanted = count - static_cast<std::uint32_t>(out.size());
            FetchTarget target;
            target.form = FetchTarget::Form::sequence_range;
            target.last = **h - 1;
            target.first = target.last < wanted ? 1 : **h - wanted;
            auto batch = co_await fetch_summaries(target);
            if (!batch) {
                co_return std::unexpected(std::move(batch.error()));
            }
            std::erase_if(*batch, [&](const MessageSummary& s) { return s.uid >= below; });
            if (!batch->empty()) {
                below = std::ranges::min_element(*batch, {}, &MessageSummary::uid)->uid;
                out.insert(out.begin(), std::make_move_iterator(batch->begin()),
                           std::make_move_iterator(batch->end()));
            }
            if (target.first == 1) {
                break;
            }
        }
        co_return out;
    };
    auto result = co_await operation<std::vector<MessageSummary>>(Rule::reading, false, step);
    if (result) {
        std::erase_if(*result, [&](const MessageSummary& s) { return s.uid >= below_uid; });
    }
    co_return result;
}

template <class T, class Chunk>
asio::awaitable<std::expected<std::vector<T>, ImapError>>
ImapSession::chunked(std::vector<std::uint32_t> uids, std::size_t size, Chunk& chunk)
{
    std::vector<T> out;
    if (uids.empty()) {
        co_return out;
    }
    auto guard = co_await state_.lock();
    for (auto& piece : chunks_of(uids, size)) {
        reconnected_this_attempt_ = false;
        commands_sent_ = 0;
        auto result = co_await chunk(piece);
        if (!result && retryable(result.error().kind) && !reconnected_this_attempt_) {
            reconnected_this_attempt_ = false;
            commands_sent_ = 0;
            result = co_await chunk(piece);
        }
        if (!result) {
            co_return std::unexpected(to_imap_error(result.error(), false));
        }
        for (auto& item : *result) {
            out.push_back(std::move(item));
        }
    }
    co_return out;
}

asio::awaitable<std::expected<std::vector<MessageSummary>, ImapError>>
ImapSession::fetch_summaries_for_uids(std::vector<std::uint32_t> uids)
{
    auto chunk =
        [this](const std::vector<std::uint32_t>& piece) -> Attempt<std::vector<MessageSummary>> {
        if (auto reopened = co_await reopen_current_folder(); !reopened) {
            co_return std::unexpected(std::move(reopened.error()));
        }
        FetchTarget target;
        target.uids = piece;
        co_return co_await fetch_summaries(target);
    };
    co_return co_await chunked<MessageSummary>(std::move(uids), 100, chunk);
}

// --- Flags -------------------------------------------------------------------------------

ImapSession::Attempt<FlagMap> ImapSession::fetch_flags(std::string set)
{
    // Each answer goes into the map as it arrives: a folder of half a million messages would
    // otherwise keep more responses than one command may.
    FlagMap out;
    UntaggedHandler on_untagged = [&](Response& response) -> std::optional<std::size_t> {
        auto message = fetched_message_from(response);
        if (!message) {
            return std::nullopt;
        }
        // A later answer without FLAGS (say, only a MODSEQ) says nothing about them.
        if (message->flags.known)
            out[message->uid] = message->flags;
        else
            out.try_emplace(message->uid, message->flags);
        return flag_entry_cost;
    };
    auto reply = co_await run_command("UID FETCH", "UID FETCH", args(raw(set), raw("(UID FLAGS)")),
                                      true, {}, std::move(on_untagged));
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return out;
}

asio::awaitable<std::expected<FlagMap, ImapError>>
ImapSession::fetch_flags_in_range(std::uint32_t first, std::uint32_t last)
{
    auto step = [&]() -> Attempt<FlagMap> {
        if (auto reopened = co_await reopen_current_folder(); !reopened) {
            co_return std::unexpected(std::move(reopened.error()));
        }
        co_return co_await fetch_flags(fmt::format("{}:{}", first, last));
    };
    auto result = co_await operation<FlagMap>(Rule::reading, false, step);
    if (result) {
        std::erase_if(*result,
                      [&](const auto& entry) { return entry.first < first || entry.first > last; });
    }
    co_return result;
}

asio::awaitable<std::expected<FlagMap, ImapError>>
ImapSession::fetch_flags_for_uids(std::vector<std::uint32_t> uids)
{
    auto chunk = [this](const std::vector<std::uint32_t>& piece)
        -> Attempt<std::vector<std::pair<std::uint32_t, ServerFlags>>> {
        if (auto reopened = co_await reopen_current_folder(); !reopened) {
            co_return std::unexpected(std::move(reopened.error()));
        }
        auto flags = co_await fetch_flags(compact_uid_set(piece));
        if (!flags) {
            co_return std::unexpected(std::move(flags.error()));
        }
        const std::set<std::uint32_t> asked(piece.begin(), piece.end());
        std::vector<std::pair<std::uint32_t, ServerFlags>> kept;
        for (const auto& [uid, value] : *flags) {
            if (asked.contains(uid)) {
                kept.emplace_back(uid, value);
            }
        }
        co_return kept;
    };
    auto pairs =
        co_await chunked<std::pair<std::uint32_t, ServerFlags>>(std::move(uids), 500, chunk);
    if (!pairs) {
        co_return std::unexpected(std::move(pairs.error()));
    }
    FlagMap out;
    for (const auto& [uid, value] : *pairs) {
        out[uid] = value;
    }
    co_return out;
}

// --- Bodies ------------------------------------------------------------------------------

ImapSession::Attempt<ImapSession::Structure>
ImapSession::fetch_body_structure(const std::string& folder, std::uint32_t uid,
                                  std::string_view gone_sentence)
{
    if (auto selected = co_await ensure_selected(folder); !selected) {
        co_return std::unexpected(std::move(selected.error()));
    }
    auto reply = co_await run_command("UID FETCH", "UID FETCH",
                                      args(raw(std::to_string(uid)), raw("(UID BODYSTRUCTURE)")));
    if (!reply) {
        const auto kind = reply.error().kind;
        if (kind == Kind::Unreadable ||
            (kind == Kind::ConnectionLost && reconnected_this_attempt_)) {
            co_return Structure{};
        }
        co_return std::unexpected(std::move(reply.error()));
    }
    // A FETCH of the message without its structure is news of its flags, which a server may
    // send before the answer: it tells only that the message is there.
    bool there = false;
    for (const auto& response : reply->untagged) {
        auto message = fetched_message_from(response);
        if (!message || message->uid != uid) {
            continue;
        }
        there = true;
        if (!message->has_structure) {
            continue;
        }
        Structure out;
        if (message->parts && !message->parts->empty()) {
            out.kind = Structure::Kind::parts;
            out.parts = std::move(*message->parts);
        }
        co_return out;
    }
    if (there) {
        co_return Structure{};
    }
    co_return std::unexpected(gone(gone_sentence));
}

ImapSession::Attempt<std::string> ImapSession::fetch_whole_message(const std::string& folder,
                                                                   std::uint32_t uid)
{
    if (auto selected = co_await ensure_selected(folder); !selected) {
        co_return std::unexpected(std::move(selected.error()));
    }
    auto reply = co_await run_command("UID FETCH", "UID FETCH",
                                      args(raw(std::to_string(uid)), raw("(UID BODY.PEEK[])")),
                                      true, body_literal_limit);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    for (auto& response : reply->untagged) {
        auto message = fetched_message_from(response);
        if (!message || message->uid != uid) {
            continue;
        }
        // Without the bytes it is news of the message's flags; the answer may still follow.
        if (auto bytes = take_body_section_bytes(response, "")) {
            co_return std::move(*bytes);
        }
    }
    co_return std::unexpected(gone(message_gone));
}

ImapSession::Attempt<mime::SectionBytes>
ImapSession::fetch_sections(std::uint32_t uid, const std::vector<std::string>& sections)
{
    mime::SectionBytes out;
    if (sections.empty()) {
        co_return out;
    }
    std::string items = "(UID";
    for (const auto& section : sections) {
        items += fmt::format(" BODY.PEEK[{}]", section);
    }
    items += ")";
    auto reply =
        co_await run_command("UID FETCH", "UID FETCH", args(raw(std::to_string(uid)), raw(items)),
                             true, body_literal_limit);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    for (const auto& response : reply->untagged) {
        auto message = fetched_message_from(response);
        if (!message || message->uid != uid) {
            continue;
        }
        for (const auto& section : sections) {
            if (!is_part_path(section)) {
                continue;
            }
            if (auto bytes = body_section_bytes(response, section)) {
                out[section] = std::move(*bytes);
            }
        }
    }
    co_return out;
}

asio::awaitable<std::expected<FetchedBody, ImapError>> ImapSession::fetch_body(std::uint32_t uid,
                                                                               std::string folder)
{
    auto step = [&]() -> Attempt<FetchedBody> {
        auto structure = co_await fetch_body_structure(folder, uid, message_gone);
        if (!structure) {
            co_return std::unexpected(std::move(structure.error()));
        }
        if (structure->kind == Structure::Kind::none) {
            auto whole = co_await fetch_whole_message(folder, uid);
            if (!whole) {
                co_return std::unexpected(std::move(whole.error()));
            }
            auto parsed = mime::ParsedMessage::parse(*whole);
            // The parser keeps its own copy of the bytes: the download goes before the parts
            // are decoded.
            std::string().swap(*whole);
            if (!parsed) {
                co_return FetchedBody{};
            }
            auto listed = mime::list_message_parts(*parsed);
            co_return mime::assemble_message_body(listed.parts, listed.bytes);
        }
        if (auto selected = co_await ensure_selected(folder); !selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
        const auto& parts = structure->parts;
        const auto index = mime::index_body_parts(parts);
        std::vector<std::string> sections;
        auto add = [&](std::optional<std::size_t> position) {
            if (!position || *position >= parts.size()) {
                return;
            }
            const auto& section = parts[*position].section;
            if (std::find(sections.begin(), sections.end(), section) == sections.end()) {
                sections.push_back(section);
            }
        };
        add(index.calendar);
        add(index.plain);
        add(index.html);
        for (const auto& other : index.others) {
            if (other.inlinePart && other.embeddable) {
                add(other.position);
            }
        }
        auto bytes = co_await fetch_sections(uid, sections);
        if (!bytes) {
            co_return std::unexpected(std::move(bytes.error()));
        }
        co_return mime::assemble_message_body(parts, *bytes);
    };
    co_return co_await operation<FetchedBody>(Rule::reading, false, step);
}

asio::awaitable<std::expected<std::string, ImapError>>
ImapSession::fetch_body_part(std::uint32_t uid, std::string folder, std::string section)
{
    auto step = [&]() -> Attempt<std::string> {
        auto structure = co_await fetch_body_structure(folder, uid, attachment_gone);
        if (!structure) {
            co_return std::unexpected(std::move(structure.error()));
        }
        if (structure->kind == Structure::Kind::parts) {
            auto part = std::find_if(structure->parts.begin(), structure->parts.end(),
                                     [&](const BodyPart& p) { return p.section == section; });
            if (part == structure->parts.end()) {
                co_return std::unexpected(gone(attachment_gone));
            }
            if (auto selected = co_await ensure_selected(folder); !selected) {
                co_return std::unexpected(std::move(selected.error()));
            }
            std::vector<std::string> wanted(1, section);
            auto bytes = co_await fetch_sections(uid, wanted);
            if (!bytes) {
                co_return std::unexpected(std::move(bytes.error()));
            }
            auto found = bytes->find(section);
            if (found == bytes->end()) {
                co_return std::unexpected(gone(attachment_gone));
            }
            co_return mime::decode_transfer_encoding(found->second, part->encoding);
        }
        auto whole = co_await fetch_whole_message(folder, uid);
        if (!whole) {
            co_return std::unexpected(std::move(whole.error()));
        }
        auto parsed = mime::ParsedMessage::parse(*whole);
        std::string().swap(*whole);
        if (!parsed) {
            co_return std::unexpected(gone(attachment_gone));
        }
        auto listed = mime::list_message_parts(*parsed);
        const bool listed_part =
            std::any_of(listed.parts.begin(), listed.parts.end(),
                        [&](const BodyPart& p) { return p.section == section; });
        auto found = listed.bytes.find(section);
        if (!listed_part || found == listed.bytes.end()) {
            co_return std::unexpected(gone(attachment_gone));
        }
        co_return std::move(found->second);
    };
    co_return co_await operation<std::string>(Rule::reading, false, step);
}

// --- Search ------------------------------------------------------------------------------

asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>>
ImapSession::search_folder(core::SearchQuery query, std::string folder, std::uint32_t limit)
{
    const auto zone = search_zone_ ? *search_zone_ : platform::TimeZone::local();
    const auto keys = search_keys(query, zone);
    if (keys.empty() || limit == 0) {
        co_return std::vector<std::uint32_t>{};
    }
    // Free text outside ASCII goes as a literal (see `free_text`) under the UTF-8 charset.
    std::vector<Arg> criteria;
    for (const auto& key : keys) {
        criteria.insert(criteria.end(), key.begin(), key.end());
    }
    if (std::any_of(criteria.begin(), criteria.end(), [](const Arg& arg) {
            return std::any_of(arg.text.begin(), arg.text.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        })) {
        criteria.insert(criteria.begin(), {raw("CHARSET"), raw("UTF-8")});
    }
    auto step = [&]() -> Attempt<std::vector<std::uint32_t>> {
        if (auto selected = co_await ensure_selected(folder); !selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
        auto reply = co_await run_command("UID SEARCH", "UID SEARCH", criteria);
        if (!reply) {
            co_return std::unexpected(std::move(reply.error()));
        }
        auto uids = search_uids(reply->untagged);
        std::sort(uids.begin(), uids.end(), std::greater<>());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        if (uids.size() > limit) {
            uids.resize(limit);
        }
        co_return uids;
    };
    co_return co_await operation<std::vector<std::uint32_t>>(Rule::reading, false, step);
}

// --- Flag changes, moves and removals ----------------------------------------------------

asio::awaitable<std::expected<void, ImapError>>
ImapSession::store_flag(std::optional<bool> seen, std::optional<bool> flagged,
                        std::vector<std::uint32_t> uids, std::string folder)
{
    if (uids.empty() || (!seen && !flagged)) {
        co_return std::expected<void, ImapError>{};
    }
    auto step = [&]() -> Attempt<void> {
        if (auto selected = co_await ensure_selected(folder); !selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
        std::vector<std::pair<std::string, std::optional<bool>>> changes;
        changes.emplace_back("\\Seen", seen);
        changes.emplace_back("\\Flagged", flagged);
        for (const auto& [flag, on] : changes) {
            if (!on) {
                continue;
            }
            for (const auto& piece : chunks_of(uids, 500)) {
                auto stored =
                    co_await run_command("UID STORE", "UID STORE",
                                         args(raw(compact_uid_set(piece)),
                                              raw(fmt::format("{}FLAGS.SILENT", *on ? "+" : "-")),
                                              raw(fmt::format("({})", flag))));
                if (!stored && stored.error().kind == CommandFailure::Kind::Refused &&
                    selected_read_only_) {
                    // Refused without a word of why, but the server said when it opened the
                    // folder that it keeps it read-only.
                    auto refusal = ImapError::server_refused(std::move(stored.error().text));
                    refusal.folder_read_only = true;
                    co_return std::unexpected(CommandFailure::from_error(std::move(refusal)));
                }
                if (!stored) {
                    co_return std::unexpected(std::move(stored.error()));
                }
            }
        }
        co_return Outcome<void>{};
    };
    // Setting a flag twice does no harm, so a flag change repeats like a read.
    co_return co_await operation<void>(Rule::reading, true, step);
}

// Marks the messages \Deleted and expunges only them (UID EXPUNGE): other messages marked
// \Deleted in the folder stay.
ImapSession::Attempt<void> ImapSession::delete_and_expunge(std::string set)
{
    auto marked = co_await run_command("UID STORE", "UID STORE",
                                       args(raw(set), raw("+FLAGS.SILENT"), raw("(\\Deleted)")));
    if (!marked) {
        co_return std::unexpected(std::move(marked.error()));
    }
    auto expunged = co_await run_command("UID EXPUNGE", "UID EXPUNGE", args(raw(set)));
    if (!expunged) {
        co_return std::unexpected(std::move(expunged.error()));
    }
    co_return Outcome<void>{};
}

ImapSession::Attempt<void> ImapSession::copy_or_move(const std::string& verb,
                                                     const std::string& set,
                                                     const std::string& target,
                                                     const std::set<std::uint32_t>& moved,
                                                     std::map<std::uint32_t, std::uint32_t>& map)
{
    // Each code is read as it arrives, and what its sets cost to read counts against what one
    // command may keep: a flood of short codes naming vast sets would otherwise take any time.
    UntaggedHandler on_untagged = [&](Response& response) -> std::optional<std::size_t> {
        if (!response.is_status(Status::ok) || !response.code ||
            response.code->name != "COPYUID") {
            return std::nullopt;
        }
        const auto read = collect_copyuid(response, map, &moved);
        return footprint(response) + read * sizeof(std::uint32_t);
    };
    auto done = co_await run_command(verb, verb, args(raw(set), raw(target)), true, {},
                                     std::move(on_untagged));
    if (!done) {
        co_return std::unexpected(std::move(done.error()));
    }
    collect_copyuid(done->completion, map, &moved);
    co_return Outcome<void>{};
}

ImapSession::Attempt<void> ImapSession::delete_and_expunge_all(std::span<const std::uint32_t> uids)
{
    for (const auto& set : uid_set_pieces(uids)) {
        if (auto removed = co_await delete_and_expunge(set); !removed) {
            co_return std::unexpected(std::move(removed.error()));
        }
    }
    co_return Outcome<void>{};
}

asio::awaitable<std::expected<std::map<std::uint32_t, std::uint32_t>, ImapError>>
ImapSession::move_messages(std::vector<std::uint32_t> uids, std::string source,
                           std::string destination)
{
    using UidMap = std::map<std::uint32_t, std::uint32_t>;
    if (uids.empty()) {
        co_return UidMap{};
    }
    auto step = [&]() -> Attempt<UidMap> {
        auto capabilities = co_await ensure_connection();
        if (!capabilities) {
            co_return std::unexpected(CommandFailure::from_error(std::move(capabilities.error())));
        }
        const bool by_move = capabilities->move;
        if (!by_move && !capabilities->uidplus) {
            co_return std::unexpected(CommandFailure::from_error(ImapError::move_refused()));
        }
        if (auto selected = co_await select_folder(source); !selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
        const auto target = quote_imap_string(destination);
        const std::set<std::uint32_t> asked(uids.begin(), uids.end());
        UidMap map;
        const std::string verb = by_move ? "UID MOVE" : "UID COPY";
        // A set of any size in pieces the server reads: one longer than its line limit is
        // refused whole.
        for (const auto& set : uid_set_pieces(uids)) {
            if (auto moved = co_await copy_or_move(verb, set, target, asked, map); !moved) {
                co_return std::unexpected(std::move(moved.error()));
            }
            if (by_move) {
                continue;
            }
            if (auto removed = co_await delete_and_expunge(set); !removed) {
                co_return std::unexpected(std::move(removed.error()));
            }
        }
        co_return map;
    };
    co_return co_await operation<UidMap>(Rule::change, true, step);
}

namespace {

// Search keys [first, last) joined so that any one of them matches. OR takes two keys, so they
// pair up as a balanced tree in prefix form ("OR OR a b OR c d"): a server never meets a deep
// nesting, and no parenthesis has to sit against a literal.
void any_of_keys(const std::vector<std::vector<Arg>>& keys, std::size_t first, std::size_t last,
                 std::vector<Arg>& out)
{
    if (last - first == 1) {
        out.insert(out.end(), keys[first].begin(), keys[first].end());
        return;
    }
    const std::size_t middle = first + (last - first) / 2;
    out.push_back(raw("OR"));
    any_of_keys(keys, first, middle, out);
    any_of_keys(keys, middle, last, out);
}

bool has_eight_bit(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

} // namespace

asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>>
ImapSession::find_uids_by_message_id(std::vector<std::string> message_ids, std::string folder)
{
    std::vector<std::uint32_t> out;
    if (message_ids.empty()) {
        co_return out;
    }
    // Several Message-IDs go in one SEARCH joined by OR, so that many waiting changes cost a
    // few round trips; a line stays well within what servers read as one command.
    constexpr std::size_t ids_per_search = 50;
    constexpr std::size_t criteria_budget = 8000;
    // A Message-ID outside ASCII goes as a literal under the UTF-8 charset; one that is not
    // even UTF-8 cannot be asked for in a way the server must understand, and is not found.
    std::erase_if(message_ids, [](const std::string& id) {
        return has_eight_bit(id) && !core::unicode::is_valid_utf8(id);
    });
    std::vector<std::vector<Arg>> batches;
    for (std::size_t next = 0; next < message_ids.size();) {
        std::vector<std::vector<Arg>> keys;
        std::size_t bytes = 0;
        bool eight_bit = false;
        while (next < message_ids.size() && keys.size() < ids_per_search &&
               (keys.empty() || bytes < criteria_budget)) {
            const auto& id = message_ids[next++];
            eight_bit = eight_bit || has_eight_bit(id);
            keys.push_back(args(raw("HEADER"), raw("Message-ID"), free_text(id)));
            bytes += id.size() + 30;
        }
        std::vector<Arg> criteria;
        if (eight_bit) {
            criteria.push_back(raw("CHARSET"));
            criteria.push_back(raw("UTF-8"));
        }
        any_of_keys(keys, 0, keys.size(), criteria);
        batches.push_back(std::move(criteria));
    }
    auto guard = co_await state_.lock();
    for (const auto& criteria : batches) {
        auto attempt = [&]() -> Attempt<std::vector<std::uint32_t>> {
            if (auto selected = co_await ensure_selected(folder); !selected) {
                co_return std::unexpected(std::move(selected.error()));
            }
            auto reply = co_await run_command("UID SEARCH", "UID SEARCH", criteria);
            if (!reply) {
                co_return std::unexpected(std::move(reply.error()));
            }
            co_return search_uids(reply->untagged);
        };
        reconnected_this_attempt_ = false;
        commands_sent_ = 0;
        auto found = co_await attempt();
        if (!found && retryable(found.error().kind) && !reconnected_this_attempt_) {
            reconnected_this_attempt_ = false;
            commands_sent_ = 0;
            found = co_await attempt();
        }
        if (!found) {
            co_return std::unexpected(to_imap_error(found.error(), false));
        }
        out.insert(out.end(), found->begin(), found->end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    co_return out;
}

asio::awaitable<std::expected<void, ImapError>>
ImapSession::remove_messages(std::vector<std::uint32_t> uids, std::string folder)
{
    if (uids.empty()) {
        co_return std::expected<void, ImapError>{};
    }
    auto step = [&]() -> Attempt<void> {
        auto capabilities = co_await ensure_connection();
        if (!capabilities) {
            co_return std::unexpected(CommandFailure::from_error(std::move(capabilities.error())));
        }
        if (!capabilities->uidplus) {
            co_return std::unexpected(CommandFailure::from_error(ImapError::move_refused()));
        }
        std::optional<std::string> trash;
        if (capabilities->gmail_extensions) {
            auto trash_name = co_await folder_by_role(FolderRole::trash);
            if (!trash_name) {
                co_return std::unexpected(std::move(trash_name.error()));
            }
            auto drafts_name = co_await folder_by_role(FolderRole::drafts);
            if (!drafts_name) {
                co_return std::unexpected(std::move(drafts_name.error()));
            }
            const bool is_drafts = *drafts_name && folder == **drafts_name;
            if (*trash_name && folder != **trash_name && !is_drafts) {
                trash = *trash_name;
            }
        }
        if (auto selected = co_await select_folder(folder); !selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
        if (!trash) {
            co_return co_await delete_and_expunge_all(uids);
        }
        // Such servers only delete for good from the trash: move there, then expunge.
        std::map<std::uint32_t, std::uint32_t> map;
        const auto target = quote_imap_string(*trash);
        const std::set<std::uint32_t> asked(uids.begin(), uids.end());
        for (const auto& set : uid_set_pieces(uids)) {
            if (auto moved = co_await copy_or_move("UID MOVE", set, target, asked, map);
                !moved) {
                co_return std::unexpected(std::move(moved.error()));
            }
        }
        if (map.empty()) {
            co_return Outcome<void>{};
        }
        // Only the copies of the messages removed here: the map holds no pairs the server added
        // for other UIDs, which would name other messages in the trash.
        std::vector<std::uint32_t> copies;
        for (const auto& [old_uid, new_uid] : map) {
            copies.push_back(new_uid);
        }
        if (auto selected = co_await select_folder(*trash); !selected) {
            co_return std::unexpected(std::move(selected.error()));
        }
        co_return co_await delete_and_expunge_all(copies);
    };
    co_return co_await operation<void>(Rule::change, true, step);
}

// --- Appending and folder management ------------------------------------------------------

ImapSession::Attempt<std::optional<std::uint32_t>>
ImapSession::append_attempt(const std::string& message, const std::string& folder, bool seen,
                            bool draft)
{
    std::string flags;
    if (seen || draft) {
        flags = fmt::format(" ({}{}{})", seen ? "\\Seen" : "", seen && draft ? " " : "",
                            draft ? "\\Draft" : "");
    }
    auto reply = co_await run_command("APPEND", "APPEND",
                                      args(raw(quote_imap_string(folder) + flags), lit(message)),
                                      /*allow_literal_plus=*/false);
    if (!reply) {
        if (retryable(reply.error().kind) && last_pieces_written_ > 1) {
            // The message may already be stored: a second copy would be worse than a failure
            // the user sees, so the frame must not repeat this.
            commands_sent_ = std::max<std::uint32_t>(commands_sent_, 2);
        }
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return appended_uid(reply->completion);
}

asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapError>>
ImapSession::append_message(std::string message, std::string folder, bool seen, bool draft)
{
    auto step = [&] { return append_attempt(message, folder, seen, draft); };
    co_return co_await operation<std::optional<std::uint32_t>>(Rule::change, true, step);
}

ImapSession::Attempt<void> ImapSession::leave_folder(const std::string& name)
{
    if (selected_folder_ && *selected_folder_ == name) {
        auto capabilities = co_await ensure_connection();
        if (!capabilities) {
            co_return std::unexpected(CommandFailure::from_error(std::move(capabilities.error())));
        }
        if (capabilities->unselect) {
            // CLOSE would expunge; UNSELECT leaves the folder as it is. Its outcome does not
            // matter.
            (void)co_await run_command("UNSELECT", "UNSELECT", args());
        }
    }
    selected_folder_.reset();
    if (opened_folder_ && *opened_folder_ == name) {
        opened_folder_.reset();
    }
    known_validity_.erase(name);
    co_return Outcome<void>{};
}

ImapSession::Attempt<void> ImapSession::folder_command(std::string verb,
                                                       std::vector<std::string> names)
{
    for (const auto& name : names) {
        if (has_unsendable_byte(name)) {
            co_return std::unexpected(unsendable_name());
        }
    }
    std::vector<Arg> arguments;
    for (const auto& name : names) {
        arguments.push_back(raw(quote_imap_string(name)));
    }
    auto reply = co_await run_command(verb, verb, std::move(arguments));
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    role_map_.clear();
    co_return Outcome<void>{};
}

asio::awaitable<std::expected<void, ImapError>> ImapSession::create_folder(std::string name)
{
    std::vector<std::string> names(1, name);
    bool sent_before = false;
    auto step = [&]() -> Attempt<void> {
        auto created = co_await folder_command("CREATE", names);
        // Repeated because the answer to the first CREATE was lost: the folder the server
        // says is there already is the one the first made. Taken for a refusal, callers would
        // make another folder of its kind beside it.
        if (!created && sent_before && created.error().kind == CommandFailure::Kind::Refused &&
            created.error().text.starts_with("[ALREADYEXISTS]")) {
            role_map_.clear();
            co_return Outcome<void>{};
        }
        sent_before = commands_sent_ > 0;
        co_return created;
    };
    co_return co_await operation<void>(Rule::change, true, step);
}

asio::awaitable<std::expected<void, ImapError>> ImapSession::rename_folder(std::string name,
                                                                           std::string new_name)
{
    auto step = [&]() -> Attempt<void> {
        if (has_unsendable_byte(name) || has_unsendable_byte(new_name)) {
            co_return std::unexpected(unsendable_name());
        }
        if (auto left = co_await leave_folder(name); !left) {
            co_return std::unexpected(std::move(left.error()));
        }
        known_validity_.erase(new_name);
        std::vector<std::string> names;
        names.push_back(name);
        names.push_back(new_name);
        co_return co_await folder_command("RENAME", names);
    };
    co_return co_await operation<void>(Rule::change, true, step);
}

asio::awaitable<std::expected<void, ImapError>> ImapSession::delete_server_folder(std::string name)
{
    auto step = [&]() -> Attempt<void> {
        if (has_unsendable_byte(name)) {
            co_return std::unexpected(unsendable_name());
        }
        if (auto left = co_await leave_folder(name); !left) {
            co_return std::unexpected(std::move(left.error()));
        }
        std::vector<std::string> names(1, name);
        co_return co_await folder_command("DELETE", names);
    };
    co_return co_await operation<void>(Rule::change, true, step);
}

} // namespace wh::imap

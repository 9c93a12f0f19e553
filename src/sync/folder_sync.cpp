#include "sync/folder_sync.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "sync/replay.hpp"

#include <algorithm>
#include <limits>

namespace wh::sync {

namespace {

// Stand-ins for unreadable messages asked for again in one run.
constexpr std::uint32_t unreadable_retry_limit = 20;

// Past this many uids a second look asks for the whole range again rather than uid by uid.
constexpr std::size_t confirm_by_uid_limit = 500;

// The summaries of `uids`; none when the server refuses to give them just now.
asio::awaitable<SyncResult<std::optional<std::vector<mime::MessageSummary>>>>
summaries_unless_refused(imap::MailServer& session, std::vector<std::uint32_t> uids)
{
    auto fetched = co_await session.fetch_summaries_for_uids(std::move(uids));
    if (!fetched && imap::refused_by_server(fetched.error()))
        co_return std::nullopt;
    if (!fetched)
        co_return std::unexpected(SyncError::from_server(std::move(fetched.error())));
    co_return std::move(*fetched);
}

// Messages left out of earlier answers asked for in one run, the newest first.
constexpr std::size_t left_out_limit = 100;

// Messages the server lists between stored ones that the store does not hold: a server may
// answer a fetch for fewer messages than it was asked for (Exchange, for a message it can't
// describe just then), and such a message would never be asked for again, since new mail lies
// above the highest stored uid and older mail below the lowest.
asio::awaitable<SyncResult<void>> fetch_left_out(WorkerShared& shared, imap::MailServer& session,
                                                 const StoredFolder& folder, const FlagMap& flags,
                                                 const std::vector<std::uint32_t>& stored,
                                                 UidRange range)
{
    const std::set<std::uint32_t> held(stored.begin(), stored.end());
    std::vector<std::uint32_t> candidates;
    for (auto it = flags.rbegin(); it != flags.rend(); ++it)
        if (it->first >= range.lowest && it->first <= range.highest && !held.contains(it->first))
            candidates.push_back(it->first);
    if (candidates.empty())
        co_return SyncResult<void>{};
    // Rows waiting for a local action are not among `stored`, but they are no gap.
    auto known = shared.store->known_uids(folder.id, candidates);
    if (!known)
        co_return std::unexpected(SyncError::from_store(std::move(known.error())));
    std::erase_if(candidates, [&](std::uint32_t uid) { return known->contains(uid); });
    if (candidates.size() > left_out_limit)
        candidates.resize(left_out_limit);
    if (candidates.empty())
        co_return SyncResult<void>{};
    // Refused now, they are asked for again at the next check.
    auto fetched = co_await summaries_unless_refused(session, std::move(candidates));
    if (!fetched || !*fetched)
        co_return fetched ? SyncResult<void>{} : std::unexpected(std::move(fetched.error()));
    if (auto stored_now = shared.store->ingest_headers(folder, **fetched); !stored_now)
        co_return std::unexpected(SyncError::from_store(std::move(stored_now.error())));
    co_return SyncResult<void>{};
}

// The stored uids that the server's flag answer left out, asked about once more: an answer can
// miss messages that are still there (an expunge or append under way, a cut-short reply), and a
// message is removed locally only when the second answer leaves it out too. Returns the uids
// the server confirmed, so those stay.
asio::awaitable<SyncResult<std::set<std::uint32_t>>>
confirm_missing(imap::MailServer& session, const std::vector<std::uint32_t>& missing,
                std::optional<UidRange> range)
{
    std::set<std::uint32_t> still_there;
    if (missing.empty())
        co_return still_there;
    std::expected<FlagMap, imap::ImapError> again;
    if (range && missing.size() > confirm_by_uid_limit)
        again = co_await session.fetch_flags_in_range(range->lowest, range->highest);
    else
        again = co_await session.fetch_flags_for_uids(missing);
    if (!again)
        co_return std::unexpected(SyncError::from_server(std::move(again.error())));
    for (const auto& [uid, state] : *again)
        still_there.insert(uid);
    co_return still_there;
}

// Removes the candidates the server left out of two answers in a row.
asio::awaitable<SyncResult<void>>
delete_confirmed_vanished(WorkerShared& shared, imap::MailServer& session,
                          const StoredFolder& folder, const FlagMap& flags,
                          std::vector<std::uint32_t> candidates, std::optional<UidRange> range)
{
    std::erase_if(candidates, [&](std::uint32_t uid) { return flags.contains(uid); });
    if (candidates.empty())
        co_return SyncResult<void>{};
    auto confirmed = co_await confirm_missing(session, candidates, range);
    if (!confirmed)
        co_return std::unexpected(std::move(confirmed.error()));
    if (auto deleted = shared.store->delete_vanished_uids(folder.id, *confirmed, candidates);
        !deleted)
        co_return std::unexpected(SyncError::from_store(std::move(deleted.error())));
    co_return SyncResult<void>{};
}

// Step 8: the server's flags over the stored uids, and the messages that vanished there. Gives
// whether this was a full check.
asio::awaitable<SyncResult<bool>> refresh_flags(WorkerShared& shared, imap::MailServer& session,
                                                const StoredFolder& folder)
{
    const auto started = monotonic_now(shared);
    bool full = false;
    {
        auto control = shared.control.lock();
        auto last = control->flag_checks.find(folder.id);
        full = last == control->flag_checks.end() ||
               started - last->second > shared.settings.flag_check_interval;
    }
    auto range = full ? shared.store->backfill_mark(folder.id)
                      : shared.store->newest_uids(folder.id, shared.settings.flag_window);
    if (!range)
        co_return std::unexpected(SyncError::from_store(std::move(range.error())));
    if (!*range)
        co_return full;

    auto flags = co_await session.fetch_flags_in_range((*range)->lowest, (*range)->highest);
    if (!flags)
        co_return std::unexpected(SyncError::from_server(std::move(flags.error())));
    if (auto updated = shared.store->update_server_flags(folder.id, *flags); !updated)
        co_return std::unexpected(SyncError::from_store(std::move(updated.error())));
    auto stored = shared.store->uids_in_range(folder.id, **range);
    if (!stored)
        co_return std::unexpected(SyncError::from_store(std::move(stored.error())));
    if (auto filled = co_await fetch_left_out(shared, session, folder, *flags, *stored, **range);
        !filled)
        co_return std::unexpected(std::move(filled.error()));
    if (auto vanished = co_await delete_confirmed_vanished(shared, session, folder, *flags,
                                                           std::move(*stored), **range);
        !vanished)
        co_return std::unexpected(std::move(vanished.error()));
    if (!full)
        co_return false;
    {
        auto control = shared.control.lock();
        control->flag_checks[folder.id] = started;
    }

    // Messages stored out of order below the back-fill boundary (a server search, say).
    auto below = shared.store->uids_below_backfill(folder.id);
    if (!below)
        co_return std::unexpected(SyncError::from_store(std::move(below.error())));
    if (below->empty())
        co_return true;
    auto below_flags = co_await session.fetch_flags_for_uids(*below);
    if (!below_flags)
        co_return std::unexpected(SyncError::from_server(std::move(below_flags.error())));
    if (auto updated = shared.store->update_server_flags(folder.id, *below_flags); !updated)
        co_return std::unexpected(SyncError::from_store(std::move(updated.error())));
    if (auto vanished = co_await delete_confirmed_vanished(shared, session, folder, *below_flags,
                                                           std::move(*below), std::nullopt);
        !vanished)
        co_return std::unexpected(std::move(vanished.error()));
    co_return true;
}

// The newest stand-ins for messages whose details couldn't be read, asked for again: a
// connection lost in the middle of a fetch leaves them as much as a reply that can't be read,
// and the message is filed in their place once the server gives it.
asio::awaitable<SyncResult<void>> fetch_unreadable_again(WorkerShared& shared,
                                                         imap::MailServer& session,
                                                         const StoredFolder& folder)
{
    auto uids = shared.store->unreadable_uids(folder.id, unreadable_retry_limit);
    if (!uids)
        co_return std::unexpected(SyncError::from_store(std::move(uids.error())));
    if (uids->empty())
        co_return SyncResult<void>{};
    // A server that refuses them now keeps the stand-ins until the next try; the rest of the
    // folder's synchronisation does not wait on them.
    auto fetched = co_await summaries_unless_refused(session, std::move(*uids));
    if (!fetched || !*fetched)
        co_return fetched ? SyncResult<void>{} : std::unexpected(std::move(fetched.error()));
    if (auto replaced = shared.store->replace_unreadable(folder, **fetched); !replaced)
        co_return std::unexpected(SyncError::from_store(std::move(replaced.error())));
    co_return SyncResult<void>{};
}

// Keeps what a folder numbered anew still has to hand on when its run ends early, for the
// next run: the reset that emptied the folder is committed. The store's copy of it, made with
// the reset, is what a run after a restart goes on.
class StartingOverKept {
public:
    StartingOverKept(WorkerShared& shared, std::string folder_id, FolderStartingOver& state)
        : shared_(shared), folder_id_(std::move(folder_id)), state_(state)
    {
    }
    StartingOverKept(const StartingOverKept&) = delete;
    StartingOverKept& operator=(const StartingOverKept&) = delete;
    // Kept even when nothing is left to hand on: the store's copy (for a restart) may still hold
    // changes this run placed already.
    ~StartingOverKept()
    {
        if (finished_)
            return;
        auto control = shared_.control.lock();
        control->starting_over[folder_id_] = std::move(state_);
    }
    void finished() { finished_ = true; }

private:
    WorkerShared& shared_;
    std::string folder_id_;
    FolderStartingOver& state_;
    bool finished_ = false;
};

bool usable_message_id(std::string_view id)
{
    return !id.empty() && id.size() <= 998 &&
           std::ranges::none_of(id, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// After a new UIDVALIDITY: the user's waiting changes go back on their messages, found by
// Message-ID. A message older than the newest ones fetched again is looked up on the server and
// stored first. A change whose message the server no longer holds has nothing left to change.
// `carried` keeps the changes not yet placed.
asio::awaitable<SyncResult<void>> carry_over(WorkerShared& shared, imap::MailServer& session,
                                             const StoredFolder& folder,
                                             std::vector<CarriedChange>& carried)
{
    auto left = shared.store->reapply_changes(folder.id, carried);
    if (!left)
        co_return std::unexpected(SyncError::from_store(std::move(left.error())));
    carried = *left;
    if (left->empty())
        co_return SyncResult<void>{};
    // A Message-ID the server can't be asked about (a line break in it, say) is no reason to
    // hold back the others.
    std::vector<std::string> message_ids;
    for (const auto& change : *left)
        if (usable_message_id(change.messageID))
            message_ids.push_back(change.messageID);
    if (message_ids.empty()) {
        carried.clear();
        co_return SyncResult<void>{};
    }
    auto found = co_await session.find_uids_by_message_id(message_ids, folder.name);
    // A search the server refuses (an id it can't take, say) would be refused again at every
    // run, and hold the folder back for good: those changes have no message to go on. The
    // refusal may be for one id alone: the others are each asked for on their own.
    if (!found && imap::refused_by_server(found.error()) && message_ids.size() > 1) {
        found = std::vector<std::uint32_t>{};
        for (auto& id : message_ids) {
            std::vector<std::string> one{std::move(id)};
            auto uids = co_await session.find_uids_by_message_id(std::move(one), folder.name);
            if (!uids && imap::refused_by_server(uids.error()))
                continue;
            if (!uids)
                co_return std::unexpected(SyncError::from_server(std::move(uids.error())));
            found->insert(found->end(), uids->begin(), uids->end());
        }
    }
    if (!found && imap::refused_by_server(found.error())) {
        carried.clear();
        co_return SyncResult<void>{};
    }
    if (!found)
        co_return std::unexpected(SyncError::from_server(std::move(found.error())));
    auto known = shared.store->known_uids(folder.id, *found);
    if (!known)
        co_return std::unexpected(SyncError::from_store(std::move(known.error())));
    auto stored_now = shared.store->folder_by_id(folder.id);
    if (!stored_now)
        co_return std::unexpected(SyncError::from_store(std::move(stored_now.error())));
    std::vector<std::uint32_t> missing =
        uids_to_store(*found, *known, *stored_now ? (*stored_now)->highestUID : 0);
    if (found->empty()) {
        carried.clear();
        co_return SyncResult<void>{};
    }
    if (!missing.empty()) {
        auto summaries = co_await session.fetch_summaries_for_uids(std::move(missing));
        if (!summaries)
            co_return std::unexpected(SyncError::from_server(std::move(summaries.error())));
        if (auto stored = shared.store->ingest_headers(folder, *summaries); !stored)
            co_return std::unexpected(SyncError::from_store(std::move(stored.error())));
    }
    auto again = shared.store->reapply_changes(folder.id, *left);
    if (!again)
        co_return std::unexpected(SyncError::from_store(std::move(again.error())));
    // What is still unplaced found a message the server holds but whose details couldn't be
    // read: stored as a stand-in without Message-ID. Each is asked for on its own, and goes on
    // the message at the uid the server names.
    for (auto change : *again) {
        if (!usable_message_id(change.messageID))
            continue;
        std::vector<std::string> one{change.messageID};
        auto uids = co_await session.find_uids_by_message_id(std::move(one), folder.name);
        if (!uids && imap::refused_by_server(uids.error()))
            continue;
        if (!uids)
            co_return std::unexpected(SyncError::from_server(std::move(uids.error())));
        for (const auto uid : *uids) {
            change.uid = uid;
            auto placed = shared.store->reapply_changes(folder.id, std::span(&change, 1));
            if (!placed)
                co_return std::unexpected(SyncError::from_store(std::move(placed.error())));
            if (placed->empty())
                break;
        }
    }
    carried.clear();
    co_return SyncResult<void>{};
}

// Step 10: bodies of the first few new messages, then the announcement.
asio::awaitable<SyncResult<void>> announce_new_mail(WorkerShared& shared, imap::MailServer& session,
                                                    const StoredFolder& folder,
                                                    std::vector<std::string> announce)
{
    const std::size_t with_body = std::min(announce.size(), announced_body_limit);
    for (std::size_t i = 0; i < with_body; ++i) {
        auto row = shared.store->message_row(announce[i]);
        if (!row)
            co_return std::unexpected(SyncError::from_store(std::move(row.error())));
        // Gone, or moved away by a rule in this very run.
        if (!*row || (*row)->pendingAction)
            continue;
        auto uid = server_uid((*row)->uid);
        if (!uid)
            continue;
        auto body = co_await session.fetch_body(*uid, folder.name);
        if (!body)
            continue; // the user's open will try again
        if (auto stored = shared.store->store_body(announce[i], *body); !stored)
            co_return std::unexpected(SyncError::from_store(std::move(stored.error())));
    }
    if (announce.empty())
        co_return SyncResult<void>{};
    auto reopened = co_await session.open_folder(folder.name);
    if (!reopened)
        co_return std::unexpected(SyncError::from_server(std::move(reopened.error())));
    if (shared.new_mail_reporter)
        shared.new_mail_reporter(std::move(announce));
    co_return SyncResult<void>{};
}

} // namespace

std::vector<std::uint32_t> uids_to_store(std::span<const std::uint32_t> found,
                                         const std::set<std::uint32_t>& known,
                                         std::uint32_t highest_stored)
{
    std::vector<std::uint32_t> out;
    for (const auto uid : found)
        if (uid <= highest_stored && !known.contains(uid))
            out.push_back(uid);
    return out;
}

std::uint32_t first_fetch_count(const SyncSettings& settings, FolderRole role)
{
    switch (role) {
    case FolderRole::inbox:
        return settings.first_fetch_inbox;
    case FolderRole::sent:
        return settings.first_fetch_sent;
    case FolderRole::drafts:
        return settings.first_fetch_drafts;
    default:
        return settings.first_fetch_other;
    }
}

asio::awaitable<SyncResult<void>> sync_one_folder(WorkerShared& shared, imap::MailServer& session,
                                                  StoredFolder folder)
{
    auto& store = *shared.store;
    auto status = co_await session.open_folder(folder.name);
    if (!status)
        co_return std::unexpected(SyncError::from_server(std::move(status.error())));

    // A server put back from a backup keeps its UIDVALIDITY but hands out uids the store holds
    // again (see numbered_anew); its mail is not new to the user.
    const bool uids_reused = uids_handed_out_again(*status, folder);
    FolderStartingOver over;
    bool remembered = false;
    {
        auto control = shared.control.lock();
        if (auto kept = control->starting_over.extract(folder.id)) {
            over = std::move(kept.mapped());
            remembered = true;
        }
    }
    // The first run since the program started: the store kept what earlier resets hand on.
    if (!remembered) {
        auto kept = store.kept_reset(folder.id);
        if (!kept)
            co_return std::unexpected(SyncError::from_store(std::move(kept.error())));
        over.carried = std::move(kept->carried);
        over.held_mail = std::move(kept->held_mail);
    }
    StartingOverKept keep(shared, folder.id, over);
    auto& carried = over.carried;
    const auto& held_before = over.held_mail;
    if (numbered_anew(*status, folder)) {
        // The reset forgets the new mail not yet announced or ruled: its ids name other
        // messages now.
        auto reset = store.reset_folder(folder.id, status->uid_validity);
        if (!reset)
            co_return std::unexpected(SyncError::from_store(std::move(reset.error())));
        // Numbered anew once more before an earlier start was carried through: the changes
        // still waiting go with those of this start.
        carried.insert(carried.end(), std::make_move_iterator(reset->carried.begin()),
                       std::make_move_iterator(reset->carried.end()));
        over.held_mail.merge(reset->held_mail);
    }

    const bool hands_on = !over.carried.empty() || !over.held_mail.empty();

    auto fresh = store.folder_by_id(folder.id);
    if (!fresh)
        co_return std::unexpected(SyncError::from_store(std::move(fresh.error())));
    if (!*fresh) {
        keep.finished(); // the folder is gone, and its changes with it
        co_return SyncResult<void>{};
    }
    folder = std::move(**fresh);
    const bool first_sync = folder.highestUID == 0;
    const bool synced_before = folder.lastSyncedAt.has_value() && !uids_reused;

    std::vector<mime::MessageSummary> summaries;
    if (first_sync) {
        auto fetched = co_await session.fetch_summaries_in_range(
            first_fetch_count(shared.settings, folder.role), status->exists);
        if (!fetched)
            co_return std::unexpected(SyncError::from_server(std::move(fetched.error())));
        summaries = std::move(*fetched);
        // As below: a uid at or above the SELECT's UIDNEXT is no message the folder held then.
        // Stored, it would stand above the server's next uid and start the folder over again
        // at every synchronisation.
        if (status->uid_next != 0)
            std::erase_if(summaries, [&](const mime::MessageSummary& summary) {
                return summary.uid >= status->uid_next;
            });
    } else {
        const std::uint64_t next_wanted = std::uint64_t{folder.highestUID} + 1;
        // A server that reports no UIDNEXT (0) may still have new mail: ask from the highest
        // stored uid on, so such a folder keeps receiving mail.
        const bool nothing_new = status->uid_next != 0 && status->uid_next <= next_wanted;
        if (!nothing_new && next_wanted <= std::numeric_limits<std::uint32_t>::max()) {
            auto fetched =
                co_await session.fetch_summaries_from(static_cast<std::uint32_t>(next_wanted));
            // Exchange refuses a set ending in "*" while the folder holds no message ("The
            // specified message set is invalid."): an empty folder has no new mail to give, and
            // the refusal would keep its vanished messages here for good.
            if (!fetched && status->exists == 0 && imap::refused_by_server(fetched.error()))
                fetched = std::vector<mime::MessageSummary>{};
            if (!fetched)
                co_return std::unexpected(SyncError::from_server(std::move(fetched.error())));
            summaries = std::move(*fetched);
            // A UID at or above the UIDNEXT of the SELECT is no message the folder held then.
            // One that arrived since comes with the next synchronisation; one the server made
            // up would stand above every UID the server hands out next, and no new mail would
            // be asked for again.
            if (status->uid_next != 0)
                std::erase_if(summaries, [&](const mime::MessageSummary& summary) {
                    return summary.uid >= status->uid_next;
                });
        }
    }

    // Mail the folder held before it was numbered anew comes back under new uids, but it is not
    // new: the rules already had their say on it (the user may have moved it back since), and it
    // was announced when it arrived.
    const auto held_before_now = [&](const mime::MessageSummary& summary) {
        return !held_before.empty() && held_before.contains(held_mail_key(summary));
    };
    // New inbox mail waits for the rules and the announcement from the transaction that stores
    // it on: new to the store no more, it gets them in this run or, cut short, in a later one.
    NewMailWaits waits;
    if (folder.role == FolderRole::inbox)
        waits = [&](const mime::MessageSummary& summary) {
            if (held_before_now(summary))
                return WaitsFor{};
            return WaitsFor{.rules = true, .announcement = synced_before && !summary.isSeen};
        };
    auto new_ids = store.ingest_headers(folder, summaries, waits);
    if (!new_ids)
        co_return std::unexpected(SyncError::from_store(std::move(new_ids.error())));

    std::vector<std::string> arrived = *new_ids;
    if (!held_before.empty()) {
        std::set<std::string> seen_before;
        for (const auto& summary : summaries)
            if (held_before_now(summary))
                seen_before.insert(message_id_for(folder.id, summary.uid));
        std::erase_if(arrived, [&](const std::string& id) { return seen_before.contains(id); });
    }
    std::vector<std::string> announce_now;
    if (folder.role == FolderRole::inbox && synced_before)
        announce_now = keep_ids_in_set(arrived, unseen_summary_ids(folder.id, summaries));

    if (first_sync) {
        if (auto marked = store.set_backfill_state(folder.id, summaries, status->exists); !marked)
            co_return std::unexpected(SyncError::from_store(std::move(marked.error())));
    }

    auto waiting = store.waiting_new_mail(folder.id);
    if (!waiting)
        co_return std::unexpected(SyncError::from_store(std::move(waiting.error())));
    // Mail that arrived in an earlier run cut short is announced with this run's, unless it
    // is gone or read since.
    const std::set<std::string> this_run(announce_now.begin(), announce_now.end());
    std::vector<std::string> stale;
    std::erase_if(waiting->for_announcement, [&](const std::string& id) {
        if (this_run.contains(id))
            return false;
        auto row = store.message_row(id);
        const bool gone = row && (!*row || (*row)->isSeen);
        if (gone)
            stale.push_back(id);
        return gone;
    });
    if (auto forgotten = store.forget_announcement(stale); !forgotten)
        co_return std::unexpected(SyncError::from_store(std::move(forgotten.error())));
    const auto earlier = std::ranges::count_if(
        waiting->for_announcement, [&](const std::string& id) { return !this_run.contains(id); });

    if (!carried.empty()) {
        if (auto kept = co_await carry_over(shared, session, folder, carried); !kept)
            co_return kept;
    }

    if (folder.role == FolderRole::inbox) {
        auto ruled = store.apply_rules_to_new_mail(waiting->for_rules, wall_now(shared));
        if (!ruled)
            co_return std::unexpected(SyncError::from_store(std::move(ruled.error())));
        // Ruled in one transaction, that also forgets the mail waiting for the rules: whatever
        // follows, the rules never see this mail again.
        if (*ruled) {
            // Carry the rules' changes to the server in this same run.
            auto pushed = co_await push_flag_changes(shared, session);
            if (!pushed)
                co_return std::unexpected(std::move(pushed.error()));
            auto applied = co_await apply_pending_actions(shared, session);
            if (!applied)
                co_return std::unexpected(std::move(applied.error()));
            auto reopened = co_await session.open_folder(folder.name);
            if (!reopened)
                co_return std::unexpected(SyncError::from_server(std::move(reopened.error())));
            // Numbered anew meanwhile: this run's uids name other messages now, and their flags
            // and bodies would land on the wrong rows. The next run starts the folder over.
            if (numbered_anew(*reopened, folder))
                co_return SyncResult<void>{};
        }
    }

    // A folder's first messages show as soon as they are stored, not only when the whole pass
    // (bodies to keep offline, older mail) is over.
    if (first_sync && !new_ids->empty())
        shared.mailbox_reporter();

    auto refreshed = co_await refresh_flags(shared, session, folder);
    if (!refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
    // Stand-ins stored in this run are asked for again at once, older ones with every full check.
    if (*refreshed || std::ranges::any_of(summaries, imap::is_unreadable_summary)) {
        if (auto again = co_await fetch_unreadable_again(shared, session, folder); !again)
            co_return again;
    }

    if (auto synced = store.set_last_synced(folder.id, wall_now(shared)); !synced)
        co_return std::unexpected(SyncError::from_store(std::move(synced.error())));
    if (hands_on) {
        if (auto forgotten = store.forget_reset(folder.id); !forgotten)
            co_return std::unexpected(SyncError::from_store(std::move(forgotten.error())));
    }
    keep.finished();

    const bool nothing_new = earlier == 0 && (!synced_before || arrived.empty());
    if (folder.role != FolderRole::inbox || nothing_new)
        co_return SyncResult<void>{};
    auto& announce = waiting->for_announcement;
    auto announced = co_await announce_new_mail(shared, session, folder, announce);
    if (!announced)
        co_return announced;
    if (auto forgotten = store.forget_announcement(announce); !forgotten)
        co_return std::unexpected(SyncError::from_store(std::move(forgotten.error())));
    co_return SyncResult<void>{};
}

} // namespace wh::sync

#include "api/triage/marking.hpp"

#include "api/commands/run.hpp"
#include "api/state/command_helpers.hpp"
#include "api/triage/notify.hpp"
#include "core/unicode.hpp"
#include "store/accounts.hpp"
#include "store/bodies.hpp"
#include "store/chunks.hpp"
#include "store/threads.hpp"

#include <fmt/format.h>
#include <functional>
#include <set>
#include <utility>

namespace wh::api {

namespace {

using platform::Connection;
using store::StoreError;
using store::StoreResult;

StoreResult<void> ran(platform::SqlResult<std::int64_t> result)
{
    if (!result)
        return std::unexpected(StoreError(std::move(result.error())));
    return {};
}

// The messages of conversation ?1 a mark may go on, best first. Messages on their way to Trash
// or to deletion are passed over, and so are messages the server has moved already, whether or
// not the user has asked for them back: their place here is gone, so a change to them would
// reach no message on the server and be lost when the message comes back. The copy where the
// server holds such a message takes the mark, and goes back with it. Messages in Trash and
// Junk come last, as the Inbox does not count them and the Flagged view does not look there.
constexpr std::string_view markable_messages =
    "FROM message JOIN folder ON folder.id = message.folderID "
    "WHERE threadID = ?1 AND (pendingAction IS NULL OR pendingAction NOT IN ('trash', 'purge', "
    "'moved', 'restore')) ORDER BY folder.role IN ('trash', 'junk'), date DESC";

// The conversation's message that "unread" marks: the newest one someone else sent, else the
// newest of all.
StoreResult<std::optional<std::string>> message_to_mark_unread(Connection& c,
                                                               const std::string& thread_id,
                                                               const std::set<std::string>& own)
{
    static const std::string newest_first =
        fmt::format("SELECT message.id, fromAddress {}", markable_messages);
    auto st = c.prepare_cached(newest_first);
    if (!st)
        return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind_all(thread_id); !b)
        return std::unexpected(StoreError(std::move(b.error())));
    auto rows = st->collect([](const platform::Statement& row)
                                -> platform::SqlResult<std::pair<std::string, std::string>> {
        auto id = row.get<std::string>(0);
        auto from = row.get<std::string>(1);
        if (!id || !from)
            return std::unexpected(!id ? id.error() : from.error());
        return std::pair{std::move(*id), std::move(*from)};
    });
    if (!rows)
        return std::unexpected(StoreError(std::move(rows.error())));
    if (rows->empty())
        return std::nullopt;
    for (auto& [id, from] : *rows)
        if (!own.contains(core::to_lower_unicode(from)))
            return std::optional<std::string>(std::move(id));
    return std::optional<std::string>(std::move(rows->front().first));
}

// Writes one value of each conversation's threadState row, making the row when it is missing.
// A list shown before a merge names a conversation by its absorbed id: the conversation it is
// part of now is the one written.
StoreResult<void> set_thread_state(Connection& c, std::span<const std::string> given,
                                   std::string_view upsert, std::optional<std::int64_t> value)
{
    auto threads = store::current_threads(c, given);
    if (!threads)
        return std::unexpected(std::move(threads.error()));
    for (const auto& thread : *threads)
        if (auto r = ran(c.execute(upsert, thread, value)); !r)
            return r;
    return {};
}

} // namespace

namespace {

using PerThread = std::function<StoreResult<void>(Connection&, const std::string&)>;

// Changes read or flagged states conversation by conversation in one transaction, then sends
// the changed flags of the conversations' accounts to their servers.
std::expected<void, ApiError> change_flags(AppState& state, const MailServices& mail,
                                           const std::vector<std::string>& given,
                                           const PerThread& per_thread)
{
    // The conversations the ids name now, looked up in the transaction that changes them: a
    // list shown before a merge names absorbed ones, and a merge may come at any moment.
    std::vector<std::string> threads;
    auto written = mail.store->write_transaction([&](Connection& c) -> StoreResult<void> {
        auto current = store::current_threads(c, given);
        if (!current)
            return std::unexpected(std::move(current.error()));
        threads = std::move(*current);
        for (const auto& thread : threads)
            if (auto r = per_thread(c, thread); !r)
                return r;
        return {};
    });
    if (!written)
        return std::unexpected(database_read_error(written.error()));
    // The changes are made: without their accounts the flags wait for the workers' next pass.
    auto accounts = store::accounts_of_threads(*mail.store, threads);
    push_flag_changes_in_background(state, mail,
                                    accounts ? std::move(*accounts) : std::vector<std::string>{});
    return {};
}

} // namespace

BodyResult<void> messages_set_seen(AppState& state, args::SeenArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto own = store::own_addresses(*(*mail)->store);
    if (!own)
        co_return std::unexpected(database_read_error(own.error()));
    co_return change_flags(
        state, **mail, request.threadIds,
        [&](Connection& c, const std::string& thread) -> StoreResult<void> {
            if (request.seen)
                return ran(c.execute("UPDATE message SET isSeen = 1, hasPendingFlags = 1 "
                                     "WHERE threadID = ? AND isSeen = 0",
                                     thread));
            auto chosen = message_to_mark_unread(c, thread, *own);
            if (!chosen)
                return std::unexpected(std::move(chosen.error()));
            if (!*chosen)
                return {};
            return ran(c.execute("UPDATE message SET isSeen = 0, hasPendingFlags = 1 WHERE id = ?",
                                 **chosen));
        });
}

BodyResult<void> messages_set_flagged(AppState& state, args::FlagArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    co_return change_flags(
        state, **mail, request.threadIds,
        [&](Connection& c, const std::string& thread) -> StoreResult<void> {
            // The newest message outside Trash and Junk while there is one.
            static const std::string flag_newest =
                fmt::format("UPDATE message SET isFlagged = 1, hasPendingFlags = 1 WHERE id = "
                            "(SELECT message.id {} LIMIT 1)",
                            markable_messages);
            if (request.flagged)
                return ran(c.execute(flag_newest, thread));
            return ran(c.execute("UPDATE message SET isFlagged = 0, hasPendingFlags = 1 "
                                 "WHERE threadID = ? AND isFlagged = 1",
                                 thread));
        });
}

BodyResult<void> messages_set_pinned(AppState& state, args::PinArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::optional<std::int64_t> value =
        request.pinned ? std::optional(state_now_ms(state)) : std::nullopt;
    auto written = (*mail)->store->write_transaction([&](Connection& c) -> StoreResult<void> {
        return set_thread_state(c, request.threadIds,
                                "INSERT INTO threadState (threadID, pinnedAt) VALUES (?, ?) "
                                "ON CONFLICT(threadID) DO UPDATE SET pinnedAt = excluded.pinnedAt",
                                value);
    });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

BodyResult<void> triage_snooze(AppState& state, args::SnoozeArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    if (request.untilMs &&
        (*request.untilMs < earliest_snooze_ms || *request.untilMs > latest_snooze_ms))
        co_return std::unexpected(ApiError(std::string(bad_snooze_time_sentence)));

    const std::span<const std::string> threads = request.threadIds;
    auto written = (*mail)->store->write_transaction([&](Connection& c) -> StoreResult<void> {
        if (!request.untilMs) {
            auto current = store::current_threads(c, threads);
            if (!current)
                return std::unexpected(std::move(current.error()));
            auto woken = store::execute_in_chunks<std::string>(
                c, "UPDATE threadState SET snoozedUntil = NULL WHERE threadID IN ({})", {},
                *current);
            if (!woken)
                return std::unexpected(std::move(woken.error()));
            return {};
        }
        return set_thread_state(c, threads,
                                "INSERT INTO threadState (threadID, snoozedUntil) VALUES (?, ?) "
                                "ON CONFLICT(threadID) DO UPDATE SET snoozedUntil = "
                                "excluded.snoozedUntil",
                                request.untilMs);
    });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

} // namespace wh::api

WH_COMMAND_BODY(messages_set_seen);
WH_COMMAND_BODY(messages_set_flagged);
WH_COMMAND_BODY(messages_set_pinned);
WH_COMMAND_BODY(triage_snooze);

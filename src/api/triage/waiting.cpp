/*
 * Takes conversations off the waiting list by clearing expectsReply on their sent messages, and
 * puts them back by setting it again on the rows that the stop handed out. The token of message
 * ids is all that links the two; nothing about a stop is remembered here. The other two commands
 * read and set the number of days, which is held by the store and copied to a settings file under
 * a mutex. Each command first asks for the mail services and passes their error on, and the three
 * that change something notify all accounts only after their writes have succeeded.
 */
#include "api/triage/waiting.hpp"

#include "api/commands/run.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "api/state/settings_files.hpp"
#include "api/triage/notify.hpp"
#include "store/chunks.hpp"
#include "store/threads.hpp"

#include <limits>
#include <mutex>
#include <utility>

namespace wh::api {

namespace {

using platform::Connection;
using platform::Statement;
using store::StoreError;
using store::StoreResult;

// Keeps the store's value and hygiene.json in step: a change and the file's write happen
// together, so the file never holds an older value than the store after two quick changes.
std::mutex& hygiene_file_mutex()
{
    // A function-local static is built on the first call, even when several threads arrive
    // together, and is then shared by all later calls.
    static std::mutex mutex;
    return mutex;
}

} // namespace

// The token holds only messages whose flag this call really cleared, so a conversation without
// such a message adds nothing and the token may be empty. The coroutine keeps its own copy of the
// request, while the state is held by reference and must outlive it.
BodyResult<args::WaitingToken> waiting_stop(AppState& state, args::ThreadsArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    // Finding the rows and clearing them share one transaction, so the ids handed back are the
    // rows the updates were run on.
    auto changed = (*mail)->store->write_transaction(
        [&](Connection& c) -> StoreResult<std::vector<std::string>> {
            // A list shown before a merge names conversations that are part of others now.
            auto threads = store::current_threads(c, request.threadIds);
            if (!threads)
                return std::unexpected(std::move(threads.error()));
            std::vector<std::string> ids;
            auto read = store::query_in_chunks<std::string>(
                c, false,
                [](std::size_t n) {
                    // The test for expectsReply = 1 keeps rows that were not waiting out of the
                    // token; without it, a later restore would flag them too.
                    return store::chunk_sql(
                        "SELECT message.id FROM message JOIN folder ON folder.id = "
                        "message.folderID WHERE folder.role = 'sent' AND "
                        "message.expectsReply = 1 AND message.threadID IN ({})",
                        n);
                },
                {}, std::span<const std::string>(*threads), {},
                [&](const Statement& st) -> StoreResult<void> {
                    auto id = st.get<std::string>(0);
                    if (!id)
                        return std::unexpected(StoreError(std::move(id.error())));
                    ids.push_back(std::move(*id));
                    return {};
                });
            if (!read)
                return std::unexpected(std::move(read.error()));
            // The updates start only after the query has ended, so they don't change rows that the
            // query is still walking through.
            for (const auto& id : ids)
                if (auto r = c.execute("UPDATE message SET expectsReply = 0, "
                                       "expectsReplySource = 'user' WHERE id = ?",
                                       id);
                    !r)
                    return std::unexpected(StoreError(std::move(r.error())));
            return ids;
        });
    if (!changed)
        co_return std::unexpected(database_read_error(changed.error()));
    notify_all_accounts_changed(state);
    co_return args::WaitingToken{std::move(*changed)};
}

// An id whose message has gone matches no row, which SQL doesn't count as an error, so the
// remaining ids are still restored. The source stays 'user', whatever it was before the stop.
BodyResult<void> waiting_restore(AppState& state, args::WaitingToken token)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto written = (*mail)->store->write_transaction([&](Connection& c) -> StoreResult<void> {
        for (const auto& id : token.rowIds)
            if (auto r = c.execute("UPDATE message SET expectsReply = 1, "
                                   "expectsReplySource = 'user' WHERE id = ?",
                                   id);
                !r)
                return std::unexpected(StoreError(std::move(r.error())));
        return {};
    });
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

BodyResult<args::HygieneSettings> settings_hygiene(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::int64_t days = (*mail)->store->waiting_on_days();
    // The store's value is wider and signed, so it is checked before narrowing: 0 and 14 pass
    // unchanged, while -1 or 4294967296 is answered as 3 instead of wrapping round.
    const bool fits = days >= 0 && days <= std::numeric_limits<std::uint32_t>::max();
    co_return args::HygieneSettings{fits ? static_cast<std::uint32_t>(days) : 3u};
}

BodyResult<void> settings_set_hygiene(AppState& state, args::HygieneSettings settings)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto& db = *(*mail)->store;
    const auto path = hygiene_file_path(state);
    {
        std::lock_guard lock(hygiene_file_mutex());
        db.set_waiting_on_days(clamp_waiting_on_days(settings.waitingOnDays));
        // Without a path only the store's value changes.
        if (path) {
            // Reads the value back from the store, so the file gets what was kept after clamping,
            // not the number in the request.
            const HygienePrefs prefs{db.waiting_on_days()};
            if (auto written = write_settings_text(*path, settings_file_text(prefs)); !written)
                co_return std::unexpected(ApiError(std::move(written.error().message)));
        }
    }
    notify_all_accounts_changed(state);
    co_return std::expected<void, ApiError>{};
}

} // namespace wh::api

WH_COMMAND_BODY(waiting_stop);
WH_COMMAND_BODY(waiting_restore);
WH_COMMAND_BODY(settings_hygiene);
WH_COMMAND_BODY(settings_set_hygiene);

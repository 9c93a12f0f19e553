// The composer's supporting commands: sending identities, templates, recipient suggestions,
// the compose settings and reply reminders moved to later.

#include "api/accounts/accounts.hpp"
#include "api/commands/run.hpp"
#include "api/compose/compose.hpp"
#include "api/compose/compose_support.hpp"
#include "api/state/command_helpers.hpp"
#include "api/state/services.hpp"
#include "core/records.hpp"
#include "core/test_only.hpp"
#include "core/unicode.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "smtp/message.hpp"
#include "store/accounts.hpp"
#include "store/correspondents.hpp"
#include "sync/outbox.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace wh::api {

namespace {

using platform::Connection;
using store::identity_secret_key;
using store::StoreError;
using store::StoreResult;

// Runs one statement in a write transaction of its own.
template <class... Args>
StoreResult<void> write_one(const store::MailStore& store, std::string_view sql,
                            const Args&... args)
{
    // A failed statement is wrapped as a StoreError, so callers handle it like other store
    // failures. The values are passed apart from the SQL text and fill its "?" marks in order.
    return store.write_transaction([&](Connection& c) -> StoreResult<void> {
        if (auto r = c.execute(sql, args...); !r)
            return std::unexpected(StoreError(std::move(r.error())));
        return {};
    });
}

// The answer when an address is gone but the key store would not delete the password of its
// outgoing server.
ApiError relay_password_kept_error(const store::SecretStoreError& kept)
{
    return ApiError("The address is deleted, but the system's password store wouldn't delete the "
                    "password of its outgoing server, so it's still stored there. Delete the "
                    "WrenHollow entry in the password store yourself. It said: " +
                    kept.description);
}

} // namespace

// Gathers the addresses account by account, in the order the accounts are listed. If one account
// can't be read the whole command fails, so a partial list isn't taken for a complete one.
BodyResult<std::vector<args::IdentityView>> identities_list(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& store = *(*mail)->store;
    auto accounts = store::all_accounts(store);
    if (!accounts)
        co_return std::unexpected(database_read_error(accounts.error()));
    std::vector<args::IdentityView> all;
    for (const auto& account : *accounts) {
        auto identities = store::sending_identities(store, account.id);
        if (!identities)
            co_return std::unexpected(database_read_error(identities.error()));
        all.insert(all.end(), identities->begin(), identities->end());
    }
    co_return all;
}

// Checks all the fields first and writes last, so a refused view leaves the stored address as it
// was. If several fields are wrong, the order of the checks decides which message the user sees.
// The password of the outgoing server isn't handled here: identities_set_relay_password takes it,
// and needs the address to be saved already.
BodyResult<void> identities_save(AppState& state, args::IdentityView view)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& store = *(*mail)->store;
    // A blank id would be shared by every address saved without one, each replacing the last.
    if (core::trim_blanks(view.id).empty())
        co_return std::unexpected(ApiError("This address can't be saved without an id."));
    const std::string address(core::trim_blanks(view.address));
    if (!core::is_plausible_address(address))
        co_return std::unexpected(
            ApiError("Enter the whole email address, like name@example.com."));
    if (!smtp::address_fits_a_line(address))
        co_return std::unexpected(ApiError("This address is too long for a mail server to take."));
    // Replies go where Reply-To says: every piece of it must be an address that can be written.
    if (view.replyTo && !core::trim_blanks(*view.replyTo).empty()) {
        const auto people = smtp::parse_typed_addresses(*view.replyTo);
        // all_of is true for an empty list, so a text that yields no addresses has to be refused
        // by a test of its own.
        const bool sound = !people.empty() && std::ranges::all_of(people, [](const auto& person) {
            return core::is_plausible_address(person.address) &&
                   smtp::address_fits_a_line(person.address);
        });
        if (!sound)
            co_return std::unexpected(
                ApiError("Enter whole email addresses for Reply-To, like name@example.com."));
    }
    // The server override is settled before anything is read, so that the stored identity is
    // read and written in one transaction.
    std::optional<core::ServerEndpoint> smtp_override;
    std::optional<std::string> smtp_username;
    if (view.smtpOverride) {
        // "[]" is as blank as "": its brackets come off before the name is looked up, and a
        // blank name reaches this machine. A name with a space or line break in it is none.
        const std::string host(core::trim_blanks(view.smtpOverride->host));
        bool spaced = false;
        // Walks the name by character rather than by byte, so white space outside ASCII can be
        // recognised: the no-break space U+00A0, two bytes in UTF-8, is judged as one character.
        // Control characters count as spaces too. The walk stops at the first hit.
        for (std::size_t at = 0; at < host.size() && !spaced;) {
            const auto decoded = core::unicode::decode_at(host, at);
            spaced = core::is_white_space(decoded.cp) || decoded.cp < 0x20 || decoded.cp == 0x7F;
            at += decoded.len;
        }
        if (host.empty() || host == "[]" || spaced)
            co_return std::unexpected(ApiError("Enter the outgoing server's name."));
        // The check gets the test mode's two settings along with the host. It runs before the
        // override is built, so a refused host isn't stored, and its own message goes to the user.
        if (auto allowed = core::check_test_server_host(state.test_mode.test_only,
                                                        state.test_mode.allow_emulator_host, host);
            !allowed)
            co_return std::unexpected(ApiError(std::move(allowed.error().message)));
        // Port 0 becomes 587, the standard port for mail submission; another number is kept as
        // given.
        smtp_override = core::ServerEndpoint{
            host, view.smtpOverride->port == 0 ? std::uint16_t{587} : view.smtpOverride->port,
            view.smtpOverride->security};
        // A blank user name is left unset instead of being stored as an empty one. The name is
        // read only together with an override, so removing the override clears a stored user name
        // as well.
        const std::string user(core::trim_blanks(view.smtpUsername.value_or(std::string())));
        if (!user.empty())
            smtp_username = user;
    }
    // Addresses are listed and sent from through their account: one saved for an account that
    // isn't set up would be stored and never seen again.
    auto saved = store::edit_identity(store, view.id, [&](std::optional<core::Identity> stored) {
        // A stored identity is the starting point, so fields not assigned below keep their values.
        // That includes its account: the view's account counts only for a new address.
        core::Identity identity;
        if (stored) {
            identity = std::move(*stored);
        } else {
            identity.id = view.id;
            identity.accountId = view.accountId;
        }
        identity.name = std::string(core::trim_blanks(view.name));
        identity.address = address;
        identity.replyTo = view.replyTo && !core::trim_blanks(*view.replyTo).empty()
                               ? view.replyTo
                               : std::nullopt;
        identity.signatureHtml = view.signatureHtml;
        // The default mark can be set here but not taken away: stored true and sent false stays
        // true. Saving the default address with the mark off therefore doesn't leave its account
        // without a default.
        identity.isDefault = identity.isDefault || view.isDefault;
        identity.smtpOverride = smtp_override;
        identity.smtpUsername = smtp_username;
        return identity;
    });
    if (!saved)
        co_return std::unexpected(database_read_error(saved.error()));
    if (!*saved)
        co_return std::unexpected(ApiError("The account for this address isn't set up any more."));
    co_return std::expected<void, ApiError>{};
}

// Deletes the address first and its password second. The other way round, an address that turns
// out to be kept would have lost its password. An address that is already absent counts as
// success, so a repeated deletion isn't an error, and the key store isn't asked in that case.
BodyResult<void> identities_delete(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    // Judged and deleted in one transaction: an address made the default meanwhile stays.
    auto removal = store::delete_removable_identity(*(*mail)->store, request.id);
    if (!removal)
        co_return std::unexpected(database_read_error(removal.error()));
    if (*removal == store::IdentityRemoval::absent)
        co_return std::expected<void, ApiError>{};
    if (*removal == store::IdentityRemoval::kept)
        co_return std::unexpected(
            ApiError("The account's own address and the default address stay."));
    // A password the key store kept (locked, or gone from the bus) would outlive its address
    // unseen: the user hears of it.
    if ((*mail)->secrets)
        if (auto removed = co_await key_store_delete(**mail, identity_secret_key(request.id));
            !removed)
            co_return std::unexpected(relay_password_kept_error(removed.error()));
    co_return std::expected<void, ApiError>{};
}

// Stores the password between two looks at the database, since no transaction covers both the
// database and the key store, and other commands may run during the wait for the key store. The
// first look refuses an address that isn't saved; the second catches one that was deleted
// meanwhile.
BodyResult<void> identities_set_relay_password(AppState& state, args::RelayPasswordArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    // A blank id or an empty password is answered as success with nothing done. An empty password
    // therefore doesn't clear a stored one.
    if (core::trim_blanks(request.identityId).empty() || request.password.empty())
        co_return std::expected<void, ApiError>{};
    if (!(*mail)->secrets)
        co_return std::unexpected(ApiError(std::string(not_ready_sentence)));
    // The password belongs to a saved address: stored for one that isn't (its save failed or
    // was abandoned), it would stay in the key store with nothing to remove it.
    auto identity = store::get_identity(*(*mail)->store, request.identityId);
    if (!identity)
        co_return std::unexpected(database_read_error(identity.error()));
    if (!*identity)
        co_return std::unexpected(ApiError("Save the address before its password."));
    if (auto stored = co_await key_store_set(**mail, identity_secret_key(request.identityId),
                                             request.password);
        !stored)
        co_return std::unexpected(
            ApiError("The password couldn't be saved: " + stored.error().description));
    // The address may have been deleted while the password was being written, and its
    // deletion took the entry before this write put it back.
    auto still = store::get_identity(*(*mail)->store, request.identityId);
    // Covers two cases: the second read failed, or it worked and found no address. Both take the
    // new entry out again, because in neither is it known that an address still owns it.
    if (!still || !*still) {
        auto removed = co_await key_store_delete(**mail, identity_secret_key(request.identityId));
        // Only a deletion seen here means the entry now outlives its address.
        if (!removed && still)
            co_return std::unexpected(relay_password_kept_error(removed.error()));
        // After a failed read the database error is what the user hears, whether or not the entry
        // could be removed. If the address is simply gone, the answer is the same as for one that
        // was not saved.
        if (!still)
            co_return std::unexpected(database_read_error(still.error()));
        co_return std::unexpected(ApiError("Save the address before its password."));
    }
    co_return std::expected<void, ApiError>{};
}

BodyResult<std::vector<args::TemplateView>> templates_list(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto templates =
        (*mail)->store->read_transaction([](Connection& c) { return store::list_templates(c); });
    if (!templates)
        co_return std::unexpected(database_read_error(templates.error()));
    // Sorts by name without regard to case. Names that differ only in case are ordered by their
    // plain characters, so "Offer" comes before "offer". Entirely equal names keep the order the
    // store gave them, as the sort is stable.
    std::ranges::stable_sort(*templates, [](const auto& a, const auto& b) {
        const auto la = core::to_lower_unicode(a.name);
        const auto lb = core::to_lower_unicode(b.name);
        return la != lb ? la < lb : a.name < b.name;
    });
    // The list sits inside the result object, so without the move it would be copied on return.
    co_return std::move(*templates);
}

BodyResult<void> templates_save(AppState& state, args::TemplateView view)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    // A blank id stands for a new template and gets a fresh UUID. A given id replaces the whole
    // payload of its row, or inserts the row if there is none. The answer doesn't carry the id, so
    // a caller finds a new template through templates_list.
    const std::string id = core::trim_blanks(view.id).empty()
                               ? platform::new_uuid_v4(platform::UuidLetters::Lower)
                               : view.id;
    nlohmann::ordered_json payload;
    payload["id"] = id;
    payload["name"] = std::string(core::trim_blanks(view.name));
    payload["subject"] = view.subject;
    payload["bodyHtml"] = view.bodyHtml;
    payload["updatedAt"] =
        platform::format_utc_timestamp(sync::timestamp_from_ms(current_clock(state)->now_ms()));
    // Bytes that aren't valid UTF-8 become the replacement character; with the library's default
    // setting dump would throw on them. The -1 keeps the text on one line.
    const std::string text =
        payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto written = write_one(*(*mail)->store,
                             "INSERT INTO mailTemplate (id, payload) VALUES (?, ?) ON "
                             "CONFLICT(id) DO UPDATE SET payload = excluded.payload",
                             id, text);
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    co_return std::expected<void, ApiError>{};
}

// Deleting an id without a row changes nothing and still succeeds.
BodyResult<void> templates_delete(AppState& state, args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto written = write_one(*(*mail)->store, "DELETE FROM mailTemplate WHERE id = ?", request.id);
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    co_return std::expected<void, ApiError>{};
}

BodyResult<std::vector<args::Person>> contacts_search(AppState& state,
                                                      args::ContactSearchArgs request)
{
    const std::string text(core::trim_blanks(request.text));
    // An empty search is answered before the mail services are asked for, so it gives an empty
    // list even while they aren't ready.
    if (text.empty())
        co_return std::vector<args::Person>{};
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::string pattern = store::contains_pattern(core::to_lower_unicode(text));
    // Eight suggestions unless the request says otherwise, and 50 at most: a request for 200 gets
    // 50.
    const std::int64_t limit = std::min<std::int64_t>(request.limit.value_or(8), 50);
    auto found = (*mail)->store->read_transaction(
        [&](Connection& c) { return store::suggest_contacts(c, pattern, limit); });
    if (!found)
        co_return std::unexpected(database_read_error(found.error()));
    std::vector<args::Person> people;
    for (auto& row : *found)
        people.push_back({row.name.value_or(std::string()), std::move(row.address)});
    co_return people;
}

BodyResult<args::ComposeSettings> settings_compose(AppState& state)
{
    const auto prefs = state.compose.snapshot();
    args::ComposeSettings settings;
    // The range is applied on reading as well as on writing, so a value stored outside it still
    // comes out usable: 0 gives 5 seconds and 90 gives 30.
    settings.undoSendSeconds = std::clamp<std::uint32_t>(prefs.undoSendSeconds, 5, 30);
    settings.checksOff.assign(prefs.sendChecks.off.begin(), prefs.sendChecks.off.end());
    const auto limit = prefs.sendChecks.replyAllLimit;
    // A stored limit that doesn't fit the 32-bit field comes out as 10. A plain cast would wrap
    // round and turn -1 into 4,294,967,295.
    settings.replyAllLimit =
        limit >= 0 && limit <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}
            ? static_cast<std::uint32_t>(limit)
            : 10;
    // Only the number of quiet entries is handed out, not the entries themselves, and it is held
    // at the field's maximum instead of wrapping round.
    settings.quietCount = static_cast<std::uint32_t>(std::min<std::size_t>(
        prefs.sendChecks.quiet.size(), std::numeric_limits<std::uint32_t>::max()));
    co_return settings;
}

BodyResult<void> settings_set_compose(AppState& state, args::ComposeSettings settings)
{
    auto written = state.compose.update([&](ComposePrefs& prefs) {
        prefs.undoSendSeconds = std::clamp<std::uint32_t>(settings.undoSendSeconds, 5, 30);
        prefs.sendChecks.off = {settings.checksOff.begin(), settings.checksOff.end()};
        // A limit of 0 is stored as 1.
        prefs.sendChecks.replyAllLimit = std::max<std::uint32_t>(settings.replyAllLimit, 1);
        // The count works in one direction only: zero empties the list, and another number leaves
        // it as it is. A caller that wants to keep the list has to send a count other than zero,
        // for example the one it read.
        if (settings.quietCount == 0)
            prefs.sendChecks.quiet.clear();
    });
    if (!written)
        co_return std::unexpected(ApiError(std::move(written.error().message)));
    co_return std::expected<void, ApiError>{};
}

BodyResult<void> reminders_remind_again(AppState& state, args::RemindAgainArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const std::int64_t now = current_clock(state)->now_ms();
    // Without a usable time the reminder moves by 86,400,000 milliseconds, which is 24 hours. A
    // requested time has to be in range and later than now, so one in the past also gives a
    // reminder a day from now.
    std::int64_t due = now + 86'400'000;
    if (request.atMs && representable_ms(request.atMs) && *request.atMs > now)
        due = *request.atMs;
    // Reminders belong to messages, so the thread is turned into its message ids, and all
    // reminders on them get the same new time. Setting fired to 0 puts those that have already
    // gone off back among the waiting ones. A thread without reminders changes no row and still
    // succeeds.
    auto written = write_one(*(*mail)->store,
                             "UPDATE replyReminder SET fired = 0, dueAt = ? WHERE messageID IN "
                             "(SELECT messageID FROM message WHERE threadID = ?)",
                             due, request.threadId);
    if (!written)
        co_return std::unexpected(database_read_error(written.error()));
    co_return std::expected<void, ApiError>{};
}

WH_COMMAND_BODY(identities_list);
WH_COMMAND_BODY(identities_save);
WH_COMMAND_BODY(identities_delete);
WH_COMMAND_BODY(identities_set_relay_password);
WH_COMMAND_BODY(templates_list);
WH_COMMAND_BODY(templates_save);
WH_COMMAND_BODY(templates_delete);
WH_COMMAND_BODY(contacts_search);
WH_COMMAND_BODY(settings_compose);
WH_COMMAND_BODY(settings_set_compose);
WH_COMMAND_BODY(reminders_remind_again);

} // namespace wh::api

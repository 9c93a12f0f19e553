/*
 * Reads and writes accounts, sending identities, own addresses and blocked senders through short
 * transactions on the mail store. Public functions taking a MailStore open the transaction, while
 * helpers taking a Connection run inside the one already open, so a check and the write that
 * depends on it see the same data. Identities are stored as JSON payloads: a change reads the
 * payload, alters the record and writes it back whole. Sent mail is a second source, giving
 * display names for identities and the people the user has written to. Failures travel back as
 * StoreError values, with a missing row reported separately as an empty optional, false or an enum
 * value.
 */
#include "store/accounts.hpp"

#include "core/records.hpp"
#include "core/records_json.hpp"
#include "core/unicode.hpp"
#include "platform/uuid.hpp"
#include "store/chunks.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace wh::store {

namespace {

// Takes the newest sent message from the address whose From name says something: not blank, and
// not just the address repeated. A NULL name drops out too, since its comparisons yield NULL. The
// SQL lower-cases the column but not the second parameter, so the caller must pass that already
// lower-cased.
constexpr std::string_view sent_name_sql =
    "SELECT message.fromName FROM message JOIN folder ON folder.id = message.folderID\n"
    "WHERE message.accountID = ? AND folder.role = 'sent'\n"
    "AND unicode_lower(message.fromAddress) = ?\n"
    "AND trim(message.fromName) != '' AND lower(message.fromName) != lower(message.fromAddress)\n"
    "ORDER BY message.date DESC LIMIT 1";

StoreResult<std::optional<std::string>> display_name_from_sent_mail(platform::Connection& db,
                                                                    std::string_view account_id,
                                                                    std::string_view address)
{
    return from_sql(
        db.query_optional<std::string>(sent_name_sql, account_id, core::to_lower_unicode(address)));
}

// The query sets no order, so callers that show the list run sort_identities on it. A payload that
// can't be parsed is left out rather than failing the whole read.
StoreResult<std::vector<core::Identity>> read_account_identities(platform::Connection& db,
                                                                 std::string_view account_id)
{
    auto payloads =
        query_payloads(db, "SELECT payload FROM identity WHERE accountID = ?", account_id);
    if (!payloads)
        return std::unexpected(payloads.error());
    std::vector<core::Identity> identities;
    for (const auto& payload : *payloads)
        if (auto identity = core::read_identity_json(payload))
            identities.push_back(std::move(*identity));
    return identities;
}

// Must run inside a write transaction: making an identity the default can rewrite several rows,
// and a reader between those writes would see the default mark missing or doubled.
StoreResult<void> write_identity(platform::Connection& db, const core::Identity& identity)
{
    // The old default loses its mark before the new one is written. With A as default, saving B as
    // default rewrites A's payload with isDefault false and then stores B. B's own row is excluded
    // by id, as the final statement replaces it anyway. Saving a non-default identity leaves the
    // others untouched.
    if (identity.isDefault) {
        auto others =
            query_payloads(db, "SELECT payload FROM identity WHERE accountID = ? AND id != ?",
                           identity.accountId, identity.id);
        if (!others)
            return std::unexpected(others.error());
        for (const auto& payload : *others) {
            auto other = core::read_identity_json(payload);
            // Rows already without the mark need no write, and a payload that can't be parsed
            // stays as it is.
            if (!other || !other->isDefault)
                continue;
            other->isDefault = false;
            if (auto cleared = db.execute("UPDATE identity SET payload = ? WHERE id = ?",
                                          core::write_json(*other), other->id);
                !cleared)
                return std::unexpected(StoreError(cleared.error()));
        }
    }
    // For an id already stored, the payload alone is replaced; the accountID column keeps the
    // value it was inserted with.
    return execute_statement(db,
                             "INSERT INTO identity (id, accountID, payload) VALUES (?, ?, ?)\n"
                             "ON CONFLICT(id) DO UPDATE SET payload = excluded.payload",
                             identity.id, identity.accountId, core::write_json(identity));
}

// Has three outcomes callers must tell apart: an error when the query fails, an empty optional
// when no account has this id, and the account otherwise. Opens no transaction, so writers can
// call it next to their own statements.
StoreResult<std::optional<StoredAccount>> select_account(platform::Connection& db,
                                                         std::string_view id)
{
    auto accounts = query_rows(db, "SELECT * FROM account WHERE id = ?", read_account_row, id);
    if (!accounts)
        return std::unexpected(accounts.error());
    if (accounts->empty())
        return std::optional<StoredAccount>{};
    return std::optional<StoredAccount>{std::move(accounts->front())};
}

// Blank names count as placeholders, and spaces and tabs around the text are ignored. For two
// spaces, "Mobile User" and a tab, first is 2 and last is 12, so the 11 characters between them
// are compared. The comparison is exact, so "mobile user" counts as a name the user chose.
bool is_placeholder_name(std::string_view name)
{
    const auto first = name.find_first_not_of(" \t");
    // Must come before the substr below, which throws when its start lies past the end of the
    // text.
    if (first == std::string_view::npos)
        return true;
    const auto last = name.find_last_not_of(" \t");
    return name.substr(first, last - first + 1) == "Mobile User";
}

// Puts a default identity ahead of the rest, then orders by address, byte by byte. Equal addresses
// keep the order they were read in.
void sort_identities(std::vector<core::Identity>& identities)
{
    std::stable_sort(identities.begin(), identities.end(),
                     [](const core::Identity& a, const core::Identity& b) {
                         if (a.isDefault != b.isDefault)
                             return a.isDefault;
                         return a.address < b.address;
                     });
}

} // namespace

StoreResult<std::vector<StoredAccount>> all_accounts(const MailStore& store)
{
    return store.read_transaction([](platform::Connection& db) {
        return query_rows(db, "SELECT * FROM account ORDER BY createdAt, id", read_account_row);
    });
}

StoreResult<std::optional<StoredAccount>> get_account(const MailStore& store, std::string_view id)
{
    return store.read_transaction([&](platform::Connection& db) { return select_account(db, id); });
}

namespace {

// Expects `configuration` to be the JSON of `account.configuration`, which isn't read here. Taking
// the finished text lets callers serialise before they open the write transaction.
StoreResult<void> upsert_account(platform::Connection& db, const StoredAccount& account,
                                 const std::string& configuration)
{
    // An update on conflict keeps the existing row in place. INSERT OR REPLACE would delete and
    // insert it again, which can set off foreign key actions on rows that refer to the account.
    // The bound values below must follow the numbered parameters, with the colour last.
    auto st = db.prepare(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt, color)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, address = excluded.address,\n"
        "colorIndex = excluded.colorIndex, configuration = excluded.configuration,\n"
        "createdAt = excluded.createdAt, color = excluded.color");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto bound =
            st->bind_all(account.id, account.name, account.address, account.colorIndex,
                         configuration, timestamp_to_millis(account.createdAt), account.color);
        !bound)
        return std::unexpected(StoreError(bound.error()));
    return from_sql(st->run());
}

// Checks the stored accounts, then writes the account when `may_write` allows it, all in one
// write transaction.
template <class Check>
StoreResult<bool> save_account_when(const MailStore& store, const StoredAccount& account,
                                    Check may_write)
{
    // Serialised before the transaction opens, so the writer isn't held for it.
    const std::string configuration = write_json(account.configuration);
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<bool> {
        auto allowed = may_write(db);
        // Passes on both an error and a plain false from the check; in either case nothing has
        // been written yet.
        if (!allowed || !*allowed)
            return allowed;
        if (auto written = upsert_account(db, account, configuration); !written)
            return std::unexpected(written.error());
        return true;
    });
}

} // namespace

// Writes without looking at what is stored: an unknown id is inserted and a known one is
// overwritten in full. To change some fields of an account that may have been removed meanwhile,
// edit_account is the one to use.
StoreResult<void> save_account(const MailStore& store, const StoredAccount& account)
{
    const std::string configuration = write_json(account.configuration);
    return store.write_transaction(
        [&](platform::Connection& db) { return upsert_account(db, account, configuration); });
}

StoreResult<std::optional<StoredAccount>> edit_account(const MailStore& store, std::string_view id,
                                                       const AccountEdit& edit)
{
    // Filled when the edit brings a new configuration, which can be serialised ahead of the
    // transaction. A configuration that is kept becomes known only once the row is read, so it is
    // serialised inside.
    std::optional<std::string> configuration;
    if (edit.configuration)
        configuration = write_json(*edit.configuration);
    return store.write_transaction(
        [&](platform::Connection& db) -> StoreResult<std::optional<StoredAccount>> {
            auto row = select_account(db, id);
            // Returns the error or the empty optional as it is, so an account removed meanwhile
            // isn't inserted again by the upsert below.
            if (!row || !*row)
                return row;
            // Refers into `row`, so the changes made here are also what the function returns.
            auto& account = **row;
            if (edit.name)
                account.name = *edit.name;
            // Assigned without a test, unlike the name and configuration: an edit without a colour
            // clears the stored one. A caller that wants to keep the colour has to pass it along.
            account.color = edit.color;
            if (edit.configuration)
                account.configuration = *edit.configuration;
            auto written = upsert_account(
                db, account, configuration ? *configuration : write_json(account.configuration));
            if (!written)
                return std::unexpected(written.error());
            return row;
        });
}

bool same_account_address(std::string_view a, std::string_view b)
{
    // insert_new_account does the same folding inline so that it folds the new address once.
    // Change both together, or the two will disagree about which addresses are equal.
    return core::fold_case_unicode(a) == core::fold_case_unicode(b);
}

StoreResult<bool> insert_new_account(const MailStore& store, const StoredAccount& account)
{
    // The look at stored addresses and the insert share one write transaction, so two attempts to
    // add the same mailbox can't both find it absent.
    return save_account_when(store, account, [&](platform::Connection& db) -> StoreResult<bool> {
        auto addresses = query_column<std::string>(db, "SELECT address FROM account");
        if (!addresses)
            return std::unexpected(addresses.error());
        const auto wanted = core::fold_case_unicode(account.address);
        // With no accounts stored none_of is true, so the first account is let in.
        return std::ranges::none_of(*addresses, [&](const std::string& address) {
            return core::fold_case_unicode(address) == wanted;
        });
    });
}

// Needs the message rows still in place, because the first half of each condition finds
// conversations through them. The second half compares a prefix with substr rather than LIKE, so
// "%" and "_" in an id stay plain characters. For account "acc1" the first five characters must be
// "acc1:", which takes "acc1:77" but not "acc12:77". The prefix half is off for an account id that
// itself holds a colon, since "a:b:" could also begin a conversation of account "a".
StoreResult<void> delete_account_conversation_rows(platform::Connection& db,
                                                   std::string_view account_id)
{
    // A conversation belongs to the account of its messages. Its id is the account id, a colon
    // and more, which also finds the rows of conversations whose messages have all gone.
    constexpr std::string_view by_thread[] = {
        "DELETE FROM threadState WHERE threadID IN (SELECT threadID FROM message WHERE "
        "accountID = ?1) OR (instr(?1, ':') = 0 AND substr(threadID, 1, length(?1) + 1) = ?1 "
        "|| ':')",
        "DELETE FROM threadInsights WHERE threadID IN (SELECT threadID FROM message WHERE "
        "accountID = ?1) OR (instr(?1, ':') = 0 AND substr(threadID, 1, length(?1) + 1) = ?1 "
        "|| ':')",
        "DELETE FROM categoryExclusion WHERE threadID IN (SELECT threadID FROM message WHERE "
        "accountID = ?1) OR (instr(?1, ':') = 0 AND substr(threadID, 1, length(?1) + 1) = ?1 "
        "|| ':')",
        "DELETE FROM threadAlias WHERE canonicalID IN (SELECT threadID FROM message WHERE "
        "accountID = ?1) OR (instr(?1, ':') = 0 AND substr(canonicalID, 1, length(?1) + 1) = "
        "?1 || ':')",
    };
    // Stops at the first failure. Deletions already done belong to the caller's transaction, so
    // the caller must not commit after an error.
    for (const auto sql : by_thread) {
        if (auto done = execute_statement(db, sql, account_id); !done)
            return done;
    }
    return {};
}

StoreResult<std::optional<StoredFolder>> get_folder(const MailStore& store, std::string_view id)
{
    return store.read_transaction(
        [&](platform::Connection& db) -> StoreResult<std::optional<StoredFolder>> {
            auto folders = query_rows(db, "SELECT * FROM folder WHERE id = ?", read_folder_row, id);
            if (!folders)
                return std::unexpected(folders.error());
            if (folders->empty())
                return std::optional<StoredFolder>{};
            return std::optional<StoredFolder>{std::move(folders->front())};
        });
}

// Works in up to three steps. It reads the identities; if there are some, it looks up better names
// for placeholders and writes those that were found; if there are none, it creates a default
// identity. The usual call, with real names in place, ends without a write transaction.
StoreResult<std::vector<core::Identity>> sending_identities(const MailStore& store,
                                                            std::string_view account_id)
{
    auto identities = store.read_transaction(
        [&](platform::Connection& db) { return read_account_identities(db, account_id); });
    if (!identities)
        return identities;

    if (!identities->empty()) {
        std::map<std::string, std::string> names; // by identity id
        for (const auto& identity : *identities) {
            if (!is_placeholder_name(identity.name))
                continue;
            auto name = store.read_transaction([&](platform::Connection& db) {
                return display_name_from_sent_mail(db, identity.accountId, identity.address);
            });
            if (!name)
                return std::unexpected(name.error());
            // Skipping an equal name avoids a pointless write on each call. If the identity is
            // called "Mobile User" and its sent mail says "Mobile User" too, there is nothing to
            // change.
            if (*name && **name != identity.name)
                names.emplace(identity.id, std::move(**name));
        }
        if (names.empty()) {
            sort_identities(*identities);
            return identities;
        }
        // Only the name changes, and only while it is still a placeholder: the user may have
        // edited the identity or chosen another default since it was read.
        return store.write_transaction(
            [&](platform::Connection& db) -> StoreResult<std::vector<core::Identity>> {
                auto current = read_account_identities(db, account_id);
                if (!current)
                    return current;
                for (auto& identity : *current) {
                    const auto name = names.find(identity.id);
                    // Both tests run on the fresh list: an identity deleted since isn't in it and
                    // so isn't brought back, and one renamed since is no longer a placeholder and
                    // keeps its new name.
                    if (name == names.end() || !is_placeholder_name(identity.name))
                        continue;
                    identity.name = name->second;
                    // A plain update of the payload instead of write_identity, which would also go
                    // through the other identities to clear their default marks. An id that was
                    // just read needs no insert either.
                    if (auto saved = execute_statement(
                            db, "UPDATE identity SET payload = ? WHERE id = ?",
                            core::write_json(identity), identity.id);
                        !saved)
                        return std::unexpected(saved.error());
                }
                sort_identities(*current);
                return current;
            });
    }

    // Read again under the writer: another task may have made the default identity since.
    return store.write_transaction(
        [&](platform::Connection& db) -> StoreResult<std::vector<core::Identity>> {
            auto again = read_account_identities(db, account_id);
            // Returns an error or the identities another task made in the meantime; going on would
            // add a second default.
            if (!again || !again->empty()) {
                if (again)
                    sort_identities(*again);
                return again;
            }
            auto account = select_account(db, account_id);
            if (!account)
                return std::unexpected(account.error());
            // Without an account there is nothing to attach an identity to, so none is created.
            if (!*account)
                return std::vector<core::Identity>{};
            auto name = display_name_from_sent_mail(db, (*account)->id, (*account)->address);
            if (!name)
                return std::unexpected(name.error());
            core::Identity identity;
            identity.id = platform::new_uuid_v4(platform::UuidLetters::Upper);
            identity.accountId = (*account)->id;
            // Without a usable name in sent mail the identity is stored with an empty one. That
            // counts as a placeholder, so later calls look again and fill it in once a sent
            // message carries a name.
            identity.name = name->value_or("");
            identity.address = (*account)->address;
            identity.isDefault = true;
            if (auto written = write_identity(db, identity); !written)
                return std::unexpected(written.error());
            return std::vector<core::Identity>{std::move(identity)};
        });
}

StoreResult<void> save_identity(const MailStore& store, const core::Identity& identity)
{
    // One transaction covers both the new identity and the default marks cleared on others.
    return store.write_transaction(
        [&](platform::Connection& db) { return write_identity(db, identity); });
}

// Deletes whatever the identity is, a default one included, and an unknown id is no error.
// delete_removable_identity is the form that checks first.
StoreResult<void> delete_identity(const MailStore& store, std::string_view id)
{
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        auto st = db.prepare("DELETE FROM identity WHERE id = ?");
        if (!st)
            return std::unexpected(StoreError(st.error()));
        if (auto bound = st->bind_all(id); !bound)
            return std::unexpected(StoreError(bound.error()));
        return from_sql(st->run());
    });
}

namespace {

// A payload that can't be parsed gives none, just like a missing row. Callers therefore treat it
// as absent: delete_removable_identity leaves it alone, and edit_identity passes none to its
// callback.
StoreResult<std::optional<core::Identity>> select_identity(platform::Connection& db,
                                                           std::string_view id)
{
    auto payload =
        query_first_row(db, "SELECT payload FROM identity WHERE id = ?", payload_text, id);
    if (!payload)
        return std::unexpected(std::move(payload.error()));
    if (!*payload)
        return std::optional<core::Identity>{};
    auto identity = core::read_identity_json(**payload);
    if (!identity)
        return std::optional<core::Identity>{};
    return std::optional<core::Identity>{std::move(*identity)};
}

} // namespace

StoreResult<IdentityRemoval> delete_removable_identity(const MailStore& store,
                                                      std::string_view id)
{
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<IdentityRemoval> {
        auto identity = select_identity(db, id);
        if (!identity)
            return std::unexpected(identity.error());
        if (!*identity)
            return IdentityRemoval::absent;
        if ((*identity)->isDefault)
            return IdentityRemoval::kept;
        auto account = select_account(db, (*identity)->accountId);
        if (!account)
            return std::unexpected(account.error());
        // The address test needs the account row. An identity whose account is gone has no address
        // to protect and can be deleted if it isn't a default.
        if (*account && core::unicode::iequals_ascii((*account)->address, (*identity)->address))
            return IdentityRemoval::kept;
        if (auto deleted = execute_statement(db, "DELETE FROM identity WHERE id = ?", id);
            !deleted)
            return std::unexpected(deleted.error());
        return IdentityRemoval::deleted;
    });
}

StoreResult<std::optional<core::Identity>> get_identity(const MailStore& store, std::string_view id)
{
    return store.read_transaction(
        [&](platform::Connection& db) { return select_identity(db, id); });
}

StoreResult<bool>
edit_identity(const MailStore& store, std::string_view id,
              const std::function<core::Identity(std::optional<core::Identity>)>& edit)
{
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<bool> {
        auto stored = select_identity(db, id);
        if (!stored)
            return std::unexpected(stored.error());
        // Noted before the stored identity is moved into `edit`, and used afterwards to decide
        // whether the account must be checked.
        const bool is_new = !*stored;
        // The callback runs with the write transaction open, so it should be quick. Its result is
        // saved under the id it carries, not under the `id` parameter, so for a new identity the
        // callback has to fill in both id and accountId.
        const core::Identity identity = edit(std::move(*stored));
        if (is_new) {
            auto account = select_account(db, identity.accountId);
            if (!account)
                return std::unexpected(account.error());
            if (!*account)
                return false;
        }
        if (auto written = write_identity(db, identity); !written)
            return std::unexpected(written.error());
        return true;
    });
}

// Templates come in no set order, and those whose payload can't be parsed are left out.
StoreResult<std::vector<core::MailTemplate>> list_templates(platform::Connection& db)
{
    auto payloads = query_payloads(db, "SELECT payload FROM mailTemplate");
    if (!payloads)
        return std::unexpected(payloads.error());
    std::vector<core::MailTemplate> templates;
    for (const auto& payload : *payloads)
        if (auto mail_template = core::read_mail_template_json(payload))
            templates.push_back(std::move(*mail_template));
    return templates;
}

// json_extract raises an error on malformed JSON, which would fail the whole query. The CASE turns
// such a payload into NULL, and the row is then filtered out. UNION ALL may repeat an address, as
// when a default identity uses its account's own; the set keeps one copy.
StoreResult<std::set<std::string>> select_own_addresses(platform::Connection& db)
{
    auto addresses = query_column<std::optional<std::string>>(
        db, "SELECT unicode_lower(address) FROM account\n"
            "UNION ALL SELECT unicode_lower(json_extract(CASE WHEN json_valid(payload) THEN "
            "payload END, '$.address')) FROM identity\n"
            "WHERE json_extract(CASE WHEN json_valid(payload) THEN payload END, '$.address') IS "
            "NOT NULL");
    if (!addresses)
        return std::unexpected(addresses.error());
    std::set<std::string> out;
    for (auto& address : *addresses)
        if (address)
            out.insert(std::move(*address));
    return out;
}

StoreResult<std::set<std::string>> own_addresses(const MailStore& store)
{
    return store.read_transaction(
        [](platform::Connection& db) { return select_own_addresses(db); });
}

namespace {

// A full-text phrase that every sent message holding `address` among its recipients matches:
// each recipient's address is written into the recipients text as it is, between spaces, so
// its words follow each other there. None for an address without a letter or digit, whose
// phrase would be empty, or with control characters.
std::optional<std::string> recipients_phrase(std::string_view address)
{
    bool has_word = false;
    // Limits the phrase to the recipientsText column, so the address appearing elsewhere in a
    // message, such as its body, doesn't count.
    std::string phrase = "recipientsText : \"";
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::nullopt;
        // std::isalnum needs the unsigned value, as a negative char would be undefined behaviour.
        // In the default C locale bytes above 0x7f aren't letters, so an address made of non-ASCII
        // letters alone yields no phrase and takes the slower statement.
        has_word = has_word || std::isalnum(byte) != 0;
        phrase += c;
        // A quote inside a full-text phrase is written twice, or it would end the phrase early:
        // a"b becomes a""b.
        if (c == '"')
            phrase += '"';
    }
    if (!has_word)
        return std::nullopt;
    return phrase + '"';
}

} // namespace

StoreResult<bool> has_sent_to_address(const MailStore& store, std::string_view address)
{
    // Compared with each recipient's parsed address, never as a pattern over the recipients
    // text: a "%" or "_" in the address, or an address inside a longer one, must not match.
    // Where the address has words, only sent messages the full-text index finds them in are
    // parsed (walked along the folder's own index, so other mail is never read); without, every
    // sent message is. The index is named: left to itself SQLite preferred reading the whole
    // thread-row index, which holds the recipients too, over the sent folders' own entries.
    constexpr std::string_view every_sent =
        "SELECT EXISTS(SELECT 1 FROM folder CROSS JOIN message INDEXED BY message_folder_date\n"
        "ON folder.id = message.folderID,\n"
        "json_each(CASE WHEN json_valid(message.\"to\") THEN message.\"to\" ELSE '[]' END) AS "
        "person\n"
        "WHERE folder.role = 'sent'\n"
        "AND unicode_lower(json_extract(person.value, '$.address')) = ?1)\n"
        "OR EXISTS(SELECT 1 FROM folder CROSS JOIN message INDEXED BY message_folder_date\n"
        "ON folder.id = message.folderID,\n"
        "json_each(CASE WHEN json_valid(message.cc) THEN message.cc ELSE '[]' END) AS person\n"
        "WHERE folder.role = 'sent'\n"
        "AND unicode_lower(json_extract(person.value, '$.address')) = ?1)";
    // The same test as above, with the full-text matches as an extra filter. They merely narrow
    // the candidates; the comparison with ?1 still decides, so a phrase found inside a longer
    // address gives no false match. The unary plus keeps SQLite from using an index on seq for
    // this condition, and CROSS JOIN keeps folder as the outer loop.
    constexpr std::string_view found_sent =
        "SELECT EXISTS(SELECT 1 FROM folder CROSS JOIN message INDEXED BY message_folder_date\n"
        "ON folder.id = message.folderID,\n"
        "json_each(CASE WHEN json_valid(message.\"to\") THEN message.\"to\" ELSE '[]' END) AS "
        "person\n"
        "WHERE folder.role = 'sent' AND +message.seq IN (SELECT rowid FROM messageSearch WHERE "
        "messageSearch MATCH ?2)\n"
        "AND unicode_lower(json_extract(person.value, '$.address')) = ?1)\n"
        "OR EXISTS(SELECT 1 FROM folder CROSS JOIN message INDEXED BY message_folder_date\n"
        "ON folder.id = message.folderID,\n"
        "json_each(CASE WHEN json_valid(message.cc) THEN message.cc ELSE '[]' END) AS person\n"
        "WHERE folder.role = 'sent' AND +message.seq IN (SELECT rowid FROM messageSearch WHERE "
        "messageSearch MATCH ?2)\n"
        "AND unicode_lower(json_extract(person.value, '$.address')) = ?1)";
    // The SQL lower-cases just the stored side, so the wanted address has to arrive lower-cased.
    const std::string wanted = core::to_lower_unicode(address);
    const auto phrase = recipients_phrase(wanted);
    return store.read_transaction([&](platform::Connection& db) -> StoreResult<bool> {
        auto st = db.prepare_cached(phrase ? found_sent : every_sent);
        if (!st)
            return std::unexpected(StoreError(st.error()));
        // Must follow the same choice as the statement above: every_sent has one parameter, and a
        // second value would have no place to go.
        auto bound = phrase ? st->bind_all(wanted, *phrase) : st->bind_all(wanted);
        if (!bound)
            return std::unexpected(StoreError(bound.error()));
        auto row = st->step();
        if (!row)
            return std::unexpected(StoreError(row.error()));
        // A SELECT of EXISTS yields exactly one row even when nothing matches, so after a
        // successful step the column can be read directly.
        return from_sql(st->get<bool>(0));
    });
}

StoreResult<void> set_senders_blocked(const MailStore& store,
                                      const std::vector<std::string>& addresses, bool blocked,
                                      core::Timestamp at)
{
    const std::int64_t at_ms = timestamp_to_millis(at);
    return store.write_transaction([&](platform::Connection& db) -> StoreResult<void> {
        for (const auto& address : addresses) {
            const std::string lowered = core::to_lower_unicode(address);
            // OR IGNORE leaves an existing row and its createdAt alone, so repeated addresses in
            // the list do no harm. Unblocking doesn't use the time, and an address that wasn't
            // blocked is no error.
            auto changed =
                blocked ? db.execute("INSERT OR IGNORE INTO blockedSender (address, createdAt) "
                                     "VALUES (?, ?)",
                                     lowered, at_ms)
                        : db.execute("DELETE FROM blockedSender WHERE address = ?", lowered);
            if (!changed)
                return std::unexpected(StoreError(changed.error()));
        }
        return {};
    });
}

// The addresses are split over several statements, each limited to `limit` rows, because the
// newest messages might all fall in one chunk. A message has one From address and the set holds no
// repeats, so no message is read twice. With a limit of 2, chunks dated 50, 40 and 45, 10 merge to
// 50, 45, 40, 10 and are cut to 50, 45.
StoreResult<std::vector<SentRecipientLists>>
select_recipients_of_own_mail(platform::Connection& db, const std::set<std::string>& own,
                              std::int64_t limit)
{
    const std::vector<std::string> addresses(own.begin(), own.end());
    const std::vector<platform::SqlValue> limit_value{limit};
    std::vector<SentRecipientLists> rows;
    auto read = query_in_chunks<std::string>(
        db, true,
        [](std::size_t n) {
            // Only the copies in Sent: anyone can write the user's address into a From line,
            // and mail that only claims to come from the user must not make its recipients
            // look like people the user writes to.
            return chunk_sql("SELECT message.date, message.\"to\", message.cc FROM message JOIN "
                             "folder ON folder.id = message.folderID WHERE folder.role = 'sent' "
                             "AND unicode_lower(message.fromAddress) IN ({})\n"
                             "ORDER BY message.date DESC LIMIT ?",
                             n);
        },
        {}, addresses, limit_value,
        [&](const platform::Statement& row) -> StoreResult<void> {
            // The date must be present, while a NULL recipient list is kept as none.
            auto date = row.get<std::int64_t>(0);
            auto to = row.get<std::optional<std::string>>(1);
            auto cc = row.get<std::optional<std::string>>(2);
            if (!date)
                return std::unexpected(StoreError(date.error()));
            if (!to)
                return std::unexpected(StoreError(to.error()));
            if (!cc)
                return std::unexpected(StoreError(cc.error()));
            rows.push_back({*date, std::move(*to), std::move(*cc)});
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    // Each chunk gave its own newest; the newest of them all are kept.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.date > b.date; });
    // SQLite takes a negative LIMIT as no limit, so nothing is cut here in that case either.
    if (limit >= 0 && rows.size() > static_cast<std::size_t>(limit))
        rows.resize(static_cast<std::size_t>(limit));
    return rows;
}

} // namespace wh::store

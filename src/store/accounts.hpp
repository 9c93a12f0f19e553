#pragma once
// Accounts, their sending identities, mail templates and blocked senders in the mail
// database, and the two look-ups composing needs: the user's own addresses and whether the
// user ever wrote to an address.

#include "core/records.hpp"
#include "platform/sqlite.hpp"
#include "store/account_rows.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/folders.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wh::store {

// Oldest first; accounts created in the same millisecond by id.
StoreResult<std::vector<StoredAccount>> all_accounts(const MailStore& store);
StoreResult<std::optional<StoredAccount>> get_account(const MailStore& store, std::string_view id);
StoreResult<void> save_account(const MailStore& store, const StoredAccount& account);
// What an edit of an account's settings sheet changes. The rest of the row is taken as it is
// stored when the edit is written, so a change saved while the edit waited on its servers stays.
struct AccountEdit {
    std::optional<std::string> name;                   // none keeps the stored name
    std::optional<std::string> color;                  // none clears the colour
    std::optional<AccountConfiguration> configuration; // none keeps the stored one
};
// Applies the edit to the stored row in one write transaction: the row as written, or none, and
// nothing written, when the account has been removed.
StoreResult<std::optional<StoredAccount>> edit_account(const MailStore& store, std::string_view id,
                                                       const AccountEdit& edit);
// Whether two account addresses name the same mailbox: equal once letter case (in every
// script, not only ASCII) and the composition of accents are set aside.
bool same_account_address(std::string_view a, std::string_view b);
// The same write for a new account: false, and nothing written, when an account with the same
// address (`same_account_address`) has been stored meanwhile.
StoreResult<bool> insert_new_account(const MailStore& store, const StoredAccount& account);
// In the caller's transaction, before the account's messages go: what is kept per conversation
// of the account without a foreign key (snooze, mute and pin, the one-line insight, categories
// taken off, the ids merges left behind). Other accounts' conversations keep theirs.
StoreResult<void> delete_account_conversation_rows(platform::Connection& db,
                                                   std::string_view account_id);
StoreResult<std::optional<StoredFolder>> get_folder(const MailStore& store, std::string_view id);

// The identities the account may send as, default first, then by address. An account without
// any gets its default identity made here, named after its sent mail; placeholder names
// ("Mobile User" or blank) are refreshed from sent mail as well. Unknown account: empty list.
StoreResult<std::vector<core::Identity>> sending_identities(const MailStore& store,
                                                            std::string_view account_id);
// Saving a default identity clears the default mark of the account's other identities.
StoreResult<void> save_identity(const MailStore& store, const core::Identity& identity);
StoreResult<void> delete_identity(const MailStore& store, std::string_view id);
// Deletes an identity unless it is its account's default or the account's own address (ASCII
// letters in any case), judged in the deleting transaction on the identity as it is then.
enum class IdentityRemoval { absent, kept, deleted };
StoreResult<IdentityRemoval> delete_removable_identity(const MailStore& store,
                                                      std::string_view id);
StoreResult<std::optional<core::Identity>> get_identity(const MailStore& store,
                                                        std::string_view id);
// Saves what `edit` makes of the stored identity (none when there is no such identity yet),
// read in the same write transaction, so that a change saved meanwhile (another address made
// the default) is built on rather than undone. False, and nothing written, for a new identity
// whose account isn't stored.
StoreResult<bool>
edit_identity(const MailStore& store, std::string_view id,
              const std::function<core::Identity(std::optional<core::Identity>)>& edit);

// Inside the caller's transaction.
StoreResult<std::vector<core::MailTemplate>> list_templates(platform::Connection& db);
// Lower-cased addresses of every account and identity.
StoreResult<std::set<std::string>> select_own_addresses(platform::Connection& db);
// The same in a read transaction of its own.
StoreResult<std::set<std::string>> own_addresses(const MailStore& store);

// The recipient lists (the "to" and cc JSON texts) of the newest `limit` messages in Sent
// folders sent from any of the lower-cased `own` addresses, newest first. However many addresses there are,
// no statement carries more than `max_in_list` of them.
struct SentRecipientLists {
    std::int64_t date = 0;
    std::optional<std::string> to;
    std::optional<std::string> cc;
};
StoreResult<std::vector<SentRecipientLists>>
select_recipients_of_own_mail(platform::Connection& db, const std::set<std::string>& own,
                              std::int64_t limit);

// Whether a message in a sent folder names exactly this address (letter case aside) among its
// recipients. Only whole addresses count: remote pictures are trusted on this answer.
StoreResult<bool> has_sent_to_address(const MailStore& store, std::string_view address);

// Addresses are kept lower-cased; blocking again keeps the first time.
StoreResult<void> set_senders_blocked(const MailStore& store,
                                      const std::vector<std::string>& addresses, bool blocked,
                                      core::Timestamp at);

} // namespace wh::store

#pragma once
// Which threads may be handed to a language model or an assistant at all.

#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>

namespace wh::store {

enum class ThreadScreenVerdict : std::uint8_t {
    clear,        // nothing against the thread, and the caller's condition does not hold
    withheld,     // a message is phishing, spam, in Trash or Junk, moving away, or carries a
                  // sign-in code or link; or a message belongs to an account not allowed
    conditionMet, // not withheld, and the caller's condition holds for some message
};

// The conditions a caller may screen for; each is fixed SQL over `message` and `folder`.
enum class ScreenCondition {
    uncheckedForPhishing, // waits for the phishing check
    undecided,            // not decided on yet, in a mail folder
};

// One verdict per thread that has at least one message; duplicates are screened once.
StoreResult<std::map<std::string, ThreadScreenVerdict>>
screen_threads(const MailStore& store, std::span<const std::string> thread_ids,
               const std::set<std::string>& allowed_account_ids, ScreenCondition condition);

// The thread's messages still waiting for the phishing check, with bodies, by date; in the
// caller's transaction.
StoreResult<std::vector<StoredMessage>> thread_messages_with_bodies(platform::Connection& db,
                                                                    const std::string& thread_id);
// The thread's undecided messages in the mail folders, with bodies, by date.
StoreResult<std::vector<StoredMessage>> thread_undecided_messages(platform::Connection& db,
                                                                  const std::string& thread_id);
// The same rows without their bodies.
StoreResult<std::vector<StoredMessage>>
thread_undecided_message_rows(platform::Connection& db, const std::string& thread_id);

} // namespace wh::store

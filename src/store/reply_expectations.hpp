#pragma once
// What the reply-expectation classifier needs of the store: the sent mail still to be
// decided, storing its decisions, and whether any awaited reply crossed the age windows of
// the waiting-on view since the previous check.

#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/database.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace wh::store {

inline constexpr std::size_t reply_check_batch = 20;

struct ReplyCheckCandidate {
    StoredMessage message; // with bodies
    bool bulk = false;     // some message of its conversation is bulk mail
};

struct ReplyDecision {
    std::string messageID;
    bool expectsReply = false;
    std::string source;
};

// At most 20 sent messages, newest first, dated at or after `since`, undecided, with a body
// and no pending action; ids in `skip` are passed over. Ids in `held` keep their place among
// the 20 without being returned: mail waiting for a model holds back the older mail behind it.
StoreResult<std::vector<ReplyCheckCandidate>>
sent_mail_awaiting_reply_check(const MailStore& store, core::Timestamp since,
                               const std::set<std::string>& skip,
                               const std::set<std::string>& held = {});

// All decisions in one write transaction; an empty list touches nothing.
StoreResult<void> set_expects_reply(const MailStore& store,
                                    std::span<const ReplyDecision> decisions);

// True when a message expecting a reply and still without one became `first_age` or
// `second_age` old in the interval (previous, now].
StoreResult<bool> any_waiting_reply_in_windows(platform::Connection& db, core::Timestamp previous,
                                               core::Timestamp now, std::chrono::seconds first_age,
                                               std::chrono::seconds second_age);

// `time` minus `amount` in milliseconds; `time` itself when the subtraction would leave the
// range of times.
std::int64_t millis_earlier_or_same(core::Timestamp time, std::chrono::seconds amount);
// The queue time rule actions stamp into `pendingSince`: one hour before `time`.
std::int64_t millis_one_hour_earlier(core::Timestamp time);

} // namespace wh::store

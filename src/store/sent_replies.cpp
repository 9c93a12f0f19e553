/*
 * Finds, for each sent message, the earliest stored mail that counts as a reply to it. Search keys
 * from the whole batch are gathered first, so the database is queried for the batch and not per
 * message. The matching rows are read once, filed in memory by reference, by thread and by sender
 * with subject, and each sent message is then tested against the candidates filed under its own
 * keys. The queries only narrow the field; is_reply makes the decision. Results stand in the order
 * of the sent messages, with an empty entry where no reply was found.
 */
#include "store/sent_replies.hpp"

#include "core/records.hpp"
#include "core/records_json.hpp"
#include "core/text.hpp"
#include "store/chunks.hpp"
#include "store/rows.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

namespace wh::store {

namespace {

// Limits the match by sender and subject only; replies found by header or thread have no upper
// limit.
constexpr auto subject_reply_window = std::chrono::seconds(2'592'000); // 30 days

// Runs of spaces give no empty pieces: "a  b" yields "a" and "b", because the second space is
// found at the start position itself and is skipped.
std::vector<std::string> split_at_spaces(std::string_view text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        if (end > start)
            pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Expects an address already in lower case. Without "@" the whole text is taken as the local part.
bool is_bounce_sender(std::string_view lowered_address)
{
    const std::string_view local = lowered_address.substr(0, lowered_address.find('@'));
    return local == "postmaster" || local == "mail-daemon" || local == "mailer-daemon";
}

// Reads columns by position, so the SELECT in find_replies_to_sent must keep the same order.
StoreResult<ReplyCandidate> read_candidate(const platform::Statement& row)
{
    ReplyCandidate c;
    auto message_id = row.get<std::optional<std::string>>(0);
    auto in_reply_to = row.get<std::optional<std::string>>(1);
    auto references = row.get<std::string>(2);
    auto thread = row.get<std::string>(3);
    auto subject = row.get<std::string>(4);
    auto from = row.get<std::string>(5);
    auto date = row.get<std::int64_t>(6);
    auto auto_reply = row.get<bool>(7);
    // Reports the first column that could not be read. A NULL Message-ID or In-Reply-To is a valid
    // value here, not an error; NULL is only expected in those two columns.
    for (const platform::SqliteError* error :
         {message_id ? nullptr : &message_id.error(), in_reply_to ? nullptr : &in_reply_to.error(),
          references ? nullptr : &references.error(), thread ? nullptr : &thread.error(),
          subject ? nullptr : &subject.error(), from ? nullptr : &from.error(),
          date ? nullptr : &date.error(), auto_reply ? nullptr : &auto_reply.error()})
        if (error)
            return std::unexpected(StoreError(*error));
    auto instant = millis_to_timestamp(*date);
    if (!instant)
        return std::unexpected(instant.error());
    c.messageID = std::move(*message_id);
    c.inReplyTo = std::move(*in_reply_to);
    c.referenceIDs = split_at_spaces(*references);
    c.threadID = std::move(*thread);
    c.subject = std::move(*subject);
    c.fromAddress = std::move(*from);
    c.date = *instant;
    c.isAutoReply = *auto_reply;
    return c;
}

// A sent message with its comparison keys worked out once, before it is held against many
// candidates. It refers to the caller's message and to an entry of the "answered" map, so both
// must outlive it.
struct PreparedSent {
    const SentMessageRef& sent;
    std::set<std::string> recipients;
    std::string subject_key;
    // The Message-IDs the stored sent message names in its reply headers: the mail it answers.
    const std::set<std::string>* answers = nullptr;
};

// The order of the tests is the rule. Exclusions come first and win even over a matching reply
// header; then headers count whatever the date; only after the date test do the weaker signs,
// thread and subject, count. The lowered address and subject key are passed in so they are not
// computed anew for each pair.
bool is_reply(const PreparedSent& s, const ReplyCandidate& c, const std::string& lowered_from,
              const std::string& subject_key, const std::set<std::string>& own_addresses)
{
    const SentMessageRef& sent = s.sent;
    if (own_addresses.contains(lowered_from) || c.isAutoReply)
        return false;
    if (is_bounce_sender(lowered_from))
        return false;
    // The same Message-ID means another copy of the sent message, not an answer to it.
    if (sent.messageID && c.messageID && *sent.messageID == *c.messageID)
        return false;
    // The mail our message answers is no answer to it, however late its Date line runs.
    if (s.answers && c.messageID && s.answers->contains(*c.messageID))
        return false;
    // A message that names ours in its reply headers was written after ours, whatever its
    // Date line says: a replier whose clock runs behind still answered.
    if (sent.messageID && !sent.messageID->empty()) {
        // The sent ID is known to be present here, so a candidate without In-Reply-To cannot
        // compare equal.
        if (c.inReplyTo == sent.messageID)
            return true;
        if (std::find(c.referenceIDs.begin(), c.referenceIDs.end(), *sent.messageID) !=
            c.referenceIDs.end())
            return true;
    }
    // Mail with exactly the same time is not later and does not count.
    if (c.date <= sent.date)
        return false;
    if (sent.threadID && c.threadID == *sent.threadID)
        return true;
    // An empty subject key would match any other empty one, so it is ruled out first. The window
    // includes its end: for mail sent on 1 March at 09:00 UTC, a matching message from 31 March at
    // 09:00 UTC still counts, and one a second later does not.
    if (!s.subject_key.empty() && s.recipients.contains(lowered_from))
        return subject_key == s.subject_key &&
               c.date - sent.date <= subject_reply_window;
    return false;
}

} // namespace

// Turns one row into a message's row id and the data needed to look for replies. The query must
// deliver id, Message-ID, thread, subject, date in milliseconds and two contact lists in JSON, in
// this order.
StoreResult<std::pair<std::string, SentMessageRef>>
read_awaiting_reply_row(const platform::Statement& row)
{
    auto id = row.get<std::string>(0);
    if (!id)
        return std::unexpected(StoreError(id.error()));
    SentMessageRef ref;
    auto message_id = row.get<std::optional<std::string>>(1);
    if (!message_id)
        return std::unexpected(StoreError(message_id.error()));
    auto thread = row.get<std::string>(2);
    if (!thread)
        return std::unexpected(StoreError(thread.error()));
    auto subject = row.get<std::string>(3);
    if (!subject)
        return std::unexpected(StoreError(subject.error()));
    auto date = row.get<std::int64_t>(4);
    if (!date)
        return std::unexpected(StoreError(date.error()));
    auto instant = millis_to_timestamp(*date);
    if (!instant)
        return std::unexpected(instant.error());
    // Addresses of both lists go into one recipient list.
    for (int column : {5, 6}) {
        auto text = row.get<std::string>(column);
        if (!text)
            return std::unexpected(StoreError(text.error()));
        // A list that cannot be parsed leaves out its recipients but keeps the row, which can
        // still find replies by header or thread. A column that cannot be read fails the row.
        if (auto contacts = core::read_contact_list_json(*text))
            for (const auto& contact : *contacts)
                ref.recipients.push_back(contact.address);
    }
    ref.subject = std::move(*subject);
    ref.messageID = std::move(*message_id);
    ref.threadID = std::move(*thread);
    ref.date = *instant;
    return std::pair{std::move(*id), std::move(ref)};
}

// The result has one entry per sent message, at the same index. Own addresses must be given in
// lower case, because they are compared with lowered sender addresses.
StoreResult<std::vector<std::optional<ReplyCandidate>>>
find_replies_to_sent(platform::Connection& db, const std::vector<SentMessageRef>& sent,
                     const std::set<std::string>& own_addresses)
{
    using Result = std::vector<std::optional<ReplyCandidate>>;
    // Also guards the front() call below, which needs an element.
    if (sent.empty())
        return Result{};

    // The earliest date in the batch bounds the queries. For later messages it lets in too much,
    // and is_reply tests each message's own date.
    core::Timestamp since = sent.front().date;
    // Sets: a long list of sent mail must not cost a search of the list for every entry.
    std::set<std::string> thread_set, message_set, recipient_set;
    for (const auto& s : sent) {
        since = std::min(since, s.date);
        if (s.threadID)
            thread_set.insert(*s.threadID);
        if (s.messageID && !s.messageID->empty())
            message_set.insert(*s.messageID);
        // Lowered in the same way as the candidates' senders, as the two are compared as plain
        // strings.
        for (const auto& recipient : s.recipients)
            recipient_set.insert(core::to_lower_unicode(recipient));
    }
    const std::vector<std::string> thread_ids(thread_set.begin(), thread_set.end());
    const std::vector<std::string> message_ids(message_set.begin(), message_set.end());
    const std::vector<std::string> recipients(recipient_set.begin(), recipient_set.end());

    // Each list goes into "IN (...)" in chunks: the rows matched by any of them are gathered
    // first, then read. Mail that names a sent message in its reply headers is read whatever
    // its date; the threads and the senders only count for mail dated after the earliest one.
    const std::vector<platform::SqlValue> after_since{timestamp_to_millis(since)};
    // A message can meet several conditions or turn up in several chunks; the set keeps its id
    // once.
    std::set<std::string> matched;
    struct Condition {
        const char* sql;
        const std::vector<std::string>* list;
        std::span<const platform::SqlValue> before;
    };
    const Condition conditions[] = {
        {"message.date > ? AND message.threadID IN ({})", &thread_ids, after_since},
        {"message.id IN (SELECT messageRowID FROM messageReference WHERE referenceID IN ({}))",
         &message_ids, {}},
        {"message.date > ? AND unicode_lower(message.fromAddress) IN ({})", &recipients,
         after_since},
    };
    for (const auto& [condition, list, before] : conditions) {
        // Mail in sent and drafts folders is never a reply. In the conditions with a date, its "?"
        // stands before the list, so the date is bound first through "before".
        const std::string sql_template =
            std::string("SELECT message.id FROM message JOIN folder ON folder.id = "
                        "message.folderID\n"
                        "WHERE folder.role NOT IN ('sent', 'drafts') AND ") +
            condition;
        auto found = query_in_chunks<std::string>(
            db, true, [&](std::size_t n) { return chunk_sql(sql_template, n); }, before, *list,
            {},
            [&](const platform::Statement& row) -> StoreResult<void> {
                auto id = row.get<std::string>(0);
                if (!id)
                    return std::unexpected(StoreError(id.error()));
                matched.insert(std::move(*id));
                return {};
            });
        if (!found)
            return std::unexpected(found.error());
    }
    // What each stored sent message answers, by its Message-ID.
    std::map<std::string, std::set<std::string>> answered;
    // Here "sent" is only a table alias: any stored message with one of these Message-IDs is read,
    // whatever its folder.
    auto answers = query_in_chunks<std::string>(
        db, true,
        [](std::size_t n) {
            return chunk_sql("SELECT sent.messageID, messageReference.referenceID FROM message "
                             "sent JOIN messageReference ON messageReference.messageRowID = "
                             "sent.id WHERE sent.messageID IN ({})",
                             n);
        },
        {}, message_ids, {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            auto sent_id = row.get<std::string>(0);
            auto reference = row.get<std::string>(1);
            if (!sent_id || !reference)
                return std::unexpected(StoreError(!sent_id ? sent_id.error() : reference.error()));
            // Stored copies with the same Message-ID pool their references in one set.
            answered[std::move(*sent_id)].insert(std::move(*reference));
            return {};
        });
    if (!answers)
        return std::unexpected(answers.error());
    // Ids are distinct, so each matched message is read once.
    const std::vector<std::string> matched_ids(matched.begin(), matched.end());
    std::vector<ReplyCandidate> read;
    auto rows = query_in_chunks<std::string>(
        db, true,
        [](std::size_t n) {
            // read_candidate relies on this column order.
            return chunk_sql("SELECT messageID, inReplyTo, referenceIDs, threadID, subject, "
                             "fromAddress, date, isAutoReply FROM message WHERE id IN ({})",
                             n);
        },
        {}, matched_ids, {},
        [&](const platform::Statement& row) -> StoreResult<void> {
            auto candidate = read_candidate(row);
            if (!candidate)
                return std::unexpected(candidate.error());
            read.push_back(std::move(*candidate));
            return {};
        });
    if (!rows)
        return std::unexpected(rows.error());
    // Every rule that makes a reply needs one of three things: a reply header naming the sent
    // message, its thread, or a sender among its recipients with its subject. The candidates
    // are filed under each, so that a sent message is only held against those that can answer
    // it, not against all mail from all its recipients.
    std::vector<std::string> lowered_from, subject_keys;
    // Both lists run parallel to "read": entry i belongs to candidate i.
    lowered_from.reserve(read.size());
    subject_keys.reserve(read.size());
    // The indexes hold positions in "read", which no longer grows from here on.
    std::unordered_map<std::string, std::vector<std::size_t>> by_reference, by_thread;
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> by_sender_subject;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const ReplyCandidate& c = read[i];
        lowered_from.push_back(core::to_lower_unicode(c.fromAddress));
        subject_keys.push_back(core::strip_reply_prefixes(c.subject));
        // A candidate often names the same message in both headers. As candidates are filed in
        // rising order, looking at the last entry is enough to avoid a duplicate: candidate 4 with
        // In-Reply-To A and References A and B is filed once under A and once under B.
        auto file_reference = [&](const std::string& id) {
            auto& list = by_reference[id];
            if (list.empty() || list.back() != i)
                list.push_back(i);
        };
        if (c.inReplyTo)
            file_reference(*c.inReplyTo);
        for (const auto& reference : c.referenceIDs)
            file_reference(reference);
        by_thread[c.threadID].push_back(i);
        // Candidates with an empty subject key are filed too, but the lookup below skips empty
        // keys.
        by_sender_subject[{lowered_from.back(), subject_keys.back()}].push_back(i);
    }

    Result result;
    result.reserve(sent.size());
    std::vector<std::size_t> possible;
    for (const auto& s : sent) {
        PreparedSent prepared{s, {}, core::strip_reply_prefixes(s.subject)};
        // Points into the map, which is not changed any more; it stays null when the stored
        // message names no earlier mail.
        if (s.messageID)
            if (auto found = answered.find(*s.messageID); found != answered.end())
                prepared.answers = &found->second;
        for (const auto& recipient : s.recipients)
            prepared.recipients.insert(core::to_lower_unicode(recipient));
        possible.clear();
        // Appends the candidates filed under a key. One that is found by header and by thread is
        // added twice and reduced below.
        auto add = [&](const auto& index, const auto& key) {
            if (auto found = index.find(key); found != index.end())
                possible.insert(possible.end(), found->second.begin(), found->second.end());
        };
        if (s.messageID && !s.messageID->empty())
            add(by_reference, *s.messageID);
        if (s.threadID)
            add(by_thread, *s.threadID);
        if (!prepared.subject_key.empty())
            for (const auto& recipient : prepared.recipients)
                add(by_sender_subject, std::pair{recipient, prepared.subject_key});
        // In the order the rows came, so that the first of equally early replies wins.
        std::ranges::sort(possible);
        // std::unique only removes neighbours, so it needs the sorted order: 2, 5, 2 becomes 2, 2,
        // 5 and then 2, 5.
        possible.erase(std::unique(possible.begin(), possible.end()), possible.end());
        const ReplyCandidate* best = nullptr;
        // The cheap date comparison comes first, so is_reply runs only for candidates that would
        // beat the best so far. With dates 10:00, 09:00 and 09:00, all of them replies, the second
        // wins and the third is not tested.
        for (const std::size_t i : possible)
            if ((best == nullptr || read[i].date < best->date) &&
                is_reply(prepared, read[i], lowered_from[i], subject_keys[i], own_addresses))
                best = &read[i];
        // Copied, not moved, because one mail may be the reply to several sent messages.
        result.push_back(best ? std::optional<ReplyCandidate>(*best) : std::nullopt);
    }
    return result;
}

} // namespace wh::store

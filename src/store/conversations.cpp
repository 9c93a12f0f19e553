#include "store/conversations.hpp"

#include "core/unicode.hpp"
#include "store/chunks.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace wh::store {

namespace {

using platform::Connection;
using platform::Statement;

// A message read for a load, in full or as a list's summary, with its folder's role.
template <class Message> struct RowOf {
    Message message;
    FolderRole role = FolderRole::inbox;
};
using FullRow = RowOf<StoredMessage>;
using SummaryRow = RowOf<MessageSummary>;

template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using OwnAddresses = TextMap<std::set<std::string, std::less<>>>;

struct ThreadStateRow {
    std::optional<std::int64_t> snoozedUntil;
    std::optional<std::int64_t> resurfacedAt;
    bool muted = false;
    std::optional<std::int64_t> pinnedAt;
};

template <class Message> bool awaits_reply(const Message& m)
{
    return m.expectsReply == true && !m.repliedAt;
}

// The ids, each once, as one JSON array for "json_each(?)"; nullopt when an id holds a
// character JSON would escape or text that is not UTF-8.
std::optional<std::string> json_id_list(std::span<const std::string> ids)
{
    std::string list = "[";
    std::unordered_set<std::string_view> listed;
    listed.reserve(ids.size());
    for (const auto& id : ids) {
        bool ascii = true;
        for (char c : id) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || c == '"' || c == '\\')
                return std::nullopt;
            ascii = ascii && byte < 0x80;
        }
        if (!ascii && !core::unicode::is_valid_utf8(id))
            return std::nullopt;
        if (!listed.insert(id).second)
            continue;
        if (list.size() > 1)
            list += ',';
        list += '"';
        list += id;
        list += '"';
    }
    list += ']';
    return list;
}

// The threads a load asks for, with their JSON array made once for all its statements.
struct ThreadIds {
    std::span<const std::string> ids;
    std::optional<std::string> json; // none: the ids go in as placeholders
};

// Hands `on_row` every row of `table` whose `thread_column` is one of `ids` and that meets
// `where` (or every such row, when `where` is empty), selecting `columns`. The ids go in as
// one JSON array that SQLite walks, seeking each thread's rows by the column's index: a list of
// placeholders would be copied into a temporary index first, which for thousands of threads
// costs more than the seeks. Ids JSON cannot carry plainly go in as placeholders.
std::string rows_of_json_threads(std::string_view columns, std::string_view table,
                                 std::string_view thread_column, std::string_view where)
{
    return "SELECT " + std::string(columns) + " FROM json_each(?) AS wanted CROSS JOIN " +
           std::string(table) + " ON " + std::string(thread_column) + " = wanted.value" +
           (where.empty() ? std::string() : " WHERE (" + std::string(where) + ")");
}

template <class OnRow>
StoreResult<void> query_thread_rows(Connection& db, std::string_view columns,
                                    std::string_view table, std::string_view thread_column,
                                    std::string_view where, const ThreadIds& ids, OnRow&& on_row)
{
    if (ids.ids.empty())
        return {};
    if (ids.json) {
        const platform::SqlValue value{*ids.json};
        return query_in_chunks<platform::SqlValue>(
            db, true,
            [&](std::size_t) { return rows_of_json_threads(columns, table, thread_column, where); },
            {}, std::span(&value, 1), {}, on_row);
    }
    return query_in_chunks<std::string>(
        db, true,
        [&](std::size_t n) {
            return "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE " +
                   std::string(thread_column) + " IN (" + placeholders(n) + ")" +
                   (where.empty() ? std::string() : " AND (" + std::string(where) + ")");
        },
        {}, ids.ids, {}, on_row);
}

// Every folder's role, by folder id; a role that does not parse fails only the rows that use it.
StoreResult<TextMap<StoreResult<FolderRole>>> read_folder_roles(Connection& db)
{
    auto rows =
        query_rows(db, "SELECT id, role FROM folder",
                   [](const Statement& row) -> StoreResult<std::pair<std::string, std::string>> {
                       auto id = row.get<std::string>(0);
                       auto role = row.get<std::string>(1);
                       if (!id || !role)
                           return std::unexpected(StoreError(!id ? id.error() : role.error()));
                       return std::pair{std::move(*id), std::move(*role)};
                   });
    if (!rows)
        return std::unexpected(rows.error());
    TextMap<StoreResult<FolderRole>> roles;
    for (auto& [id, role] : *rows)
        roles.emplace(std::move(id), parse_folder_role(role));
    return roles;
}

constexpr std::string_view visible_messages =
    "message.pendingAction IS NULL OR message.pendingAction = 'restore'";

// Reads the threads' messages that are not on their way out into `rows` with `read_row(row,
// message)`, `columns` selected. Each row's folder is looked up here rather than joined: a list
// reads thousands of rows from a handful of folders. A row whose folder is gone is left out,
// as a join would.
template <class Rows, class ReadRow>
StoreResult<void> read_messages(Connection& db, const ThreadIds& ids, const std::string& columns,
                                Rows& rows, ReadRow&& read_row)
{
    auto roles = read_folder_roles(db);
    if (!roles)
        return std::unexpected(roles.error());
    return query_thread_rows(db, columns, "message", "message.threadID", visible_messages, ids,
                             [&](const Statement& row) -> StoreResult<void> {
                                 // Filled in place: a list reads thousands.
                                 auto& added = rows.emplace_back();
                                 if (auto read = read_row(row, added.message); !read) {
                                     rows.pop_back();
                                     return std::unexpected(read.error());
                                 }
                                 auto role = roles->find(added.message.folderID);
                                 if (role == roles->end()) {
                                     rows.pop_back();
                                     return {};
                                 }
                                 if (!role->second) {
                                     rows.pop_back();
                                     return std::unexpected(role->second.error());
                                 }
                                 added.role = *role->second;
                                 return {};
                             });
}

// Every column of the threads' messages, with or without their bodies.
StoreResult<void> read_full_messages(Connection& db, const ThreadIds& ids, bool with_bodies,
                                     std::deque<FullRow>& rows)
{
    return read_messages(
        db, ids, cached_message_column_list(with_bodies), rows,
        [located = std::optional<MessageColumns>()](
            const Statement& row, StoredMessage& into) mutable -> StoreResult<void> {
            auto message = read_message_row(row, located);
            if (!message)
                return std::unexpected(message.error());
            into = std::move(*message);
            return {};
        });
}

// Only what a list's rows show, the texts kept in `texts`.
StoreResult<void> read_summaries(Connection& db, const ThreadIds& ids, TextArena& texts,
                                 std::vector<SummaryRow>& rows)
{
    return read_messages(db, ids, summary_column_list(), rows,
                         [&](const Statement& row, MessageSummary& into) {
                             return read_summary_row(row, texts, into);
                         });
}

StoreResult<void> read_states(Connection& db, const ThreadIds& ids,
                              std::unordered_map<std::string, ThreadStateRow>& states)
{
    return query_thread_rows(
        db, "threadState.threadID AS threadID, snoozedUntil, resurfacedAt, muted, pinnedAt",
        "threadState", "threadState.threadID", "", ids,
        [&](const Statement& row) -> StoreResult<void> {
            RowFields r(row);
            std::string thread;
            ThreadStateRow state;
            r.take(thread, "threadID");
            r.take(state.snoozedUntil, "snoozedUntil");
            r.take(state.resurfacedAt, "resurfacedAt");
            r.flag(state.muted, "muted");
            r.take(state.pinnedAt, "pinnedAt");
            if (r.error())
                return std::unexpected(*r.error());
            states[std::move(thread)] = state;
            return {};
        });
}

StoreResult<std::unordered_map<std::string, std::vector<StoredAttachment>>>
read_attachments(Connection& db, const std::deque<FullRow>& rows, bool with_contents)
{
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows)
        ids.push_back(row.message.id);
    std::unordered_map<std::string, std::vector<StoredAttachment>> by_message;
    auto r = query_in_chunks<std::string>(
        db, true,
        [&](std::size_t n) {
            return chunk_sql(with_contents
                                 ? "SELECT * FROM attachment WHERE messageRowID IN ({}) ORDER BY "
                                   "rowid"
                                 : "SELECT id, messageRowID, filename, mimeType, size, contentID, "
                                   "isInline, NULL AS data, section, localPath FROM attachment "
                                   "WHERE messageRowID IN ({}) ORDER BY rowid",
                             n);
        },
        {}, ids, {},
        [&](const Statement& row) -> StoreResult<void> {
            auto attachment = read_attachment_row(row);
            if (!attachment)
                return std::unexpected(attachment.error());
            by_message[attachment->messageRowID].push_back(std::move(*attachment));
            return {};
        });
    if (!r)
        return std::unexpected(r.error());
    return by_message;
}

StoreResult<OwnAddresses> read_own_addresses(Connection& db)
{
    auto st = db.prepare_cached("SELECT id, unicode_lower(address) FROM account\nUNION ALL "
                                "SELECT accountID, unicode_lower(json_extract(CASE WHEN "
                                "json_valid(payload) THEN payload END, '$.address')) FROM "
                                "identity\nWHERE json_extract(CASE WHEN json_valid(payload) THEN "
                                "payload END, '$.address') IS NOT NULL");
    if (!st)
        return std::unexpected(StoreError(st.error()));
    OwnAddresses own;
    for (;;) {
        auto more = st->step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return own;
        auto account = st->get<std::string>(0);
        auto address = st->get<platform::SqlValue>(1);
        if (!account)
            return std::unexpected(StoreError(account.error()));
        if (!address)
            return std::unexpected(StoreError(address.error()));
        if (const auto* text = std::get_if<std::string>(&*address))
            own[*account].insert(*text);
    }
}

StoreResult<std::unordered_map<std::string, std::string>> read_insight_lines(Connection& db,
                                                                             const ThreadIds& ids)
{
    std::unordered_map<std::string, std::string> lines;
    auto r = query_thread_rows(db,
                               "threadInsights.threadID, json_extract(CASE WHEN "
                               "json_valid(payload) THEN payload END, '$.oneLine')",
                               "threadInsights", "threadInsights.threadID", "", ids,
                               [&](const Statement& row) -> StoreResult<void> {
                                   auto thread = row.get<std::string>(0);
                                   auto line = row.get<platform::SqlValue>(1);
                                   if (!thread)
                                       return std::unexpected(StoreError(thread.error()));
                                   if (!line)
                                       return std::unexpected(StoreError(line.error()));
                                   const auto* text = std::get_if<std::string>(&*line);
                                   if (text && !text->empty())
                                       lines[std::move(*thread)] = *text;
                                   return {};
                               });
    if (!r)
        return std::unexpected(r.error());
    return lines;
}

// An address in lower case; ASCII, as nearly every address is, without the Unicode tables.
std::string lower_address(std::string_view address)
{
    if (std::ranges::any_of(address, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return core::to_lower_unicode(address);
    std::string lower(address);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Whether `address` is one of `own` (lower-case addresses); one already in lower case is looked
// up as it is.
bool is_own_address(const std::set<std::string, std::less<>>& own, std::string_view address)
{
    if (own.empty())
        return false;
    if (std::ranges::none_of(address, [](char c) {
            return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z');
        }))
        return own.contains(address);
    return own.contains(lower_address(address));
}

// Texts already met, for the handful a conversation holds: a short list searched in order,
// turning into a hash set only when it grows long. The texts must outlive it.
class SeenTexts {
public:
    // True when `text` was not met before.
    bool insert(std::string_view text)
    {
        if (!many_.empty())
            return many_.insert(text).second;
        if (std::ranges::find(few_, text) != few_.end())
            return false;
        few_.push_back(text);
        if (few_.size() > few_limit)
            many_.insert(few_.begin(), few_.end());
        return true;
    }
    void clear()
    {
        few_.clear();
        many_.clear();
    }
    bool contains(std::string_view text) const
    {
        return many_.empty() ? std::ranges::find(few_, text) != few_.end() : many_.contains(text);
    }

private:
    static constexpr std::size_t few_limit = 32;
    std::vector<std::string_view> few_;
    std::unordered_set<std::string_view> many_;
};

StoreResult<std::optional<core::Timestamp>> state_time(std::optional<std::int64_t> ms)
{
    return optional_millis_to_timestamp(ms);
}

const StoredMessage& message_of(const WaitingMessage& m)
{
    return *m.message;
}
FolderRole role_of(const WaitingMessage& m)
{
    return m.role;
}
template <class Message> const Message& message_of(const RowOf<Message>* row)
{
    return row->message;
}
template <class Message> FolderRole role_of(const RowOf<Message>* row)
{
    return row->role;
}

// `waiting_since` over a thread's messages of any kind, oldest first.
template <class Item>
std::optional<core::Timestamp> waiting_since_of(std::span<const Item> messages,
                                                std::int64_t waiting_days, core::Timestamp now)
{
    // Auto-replies and drafts do not count.
    auto kept = [](const Item& m) {
        return !message_of(m).isAutoReply && role_of(m) != FolderRole::drafts;
    };
    auto newest = std::ranges::find_if(messages.rbegin(), messages.rend(), kept);
    if (newest == messages.rend())
        return std::nullopt;
    const auto newest_date = message_of(*newest).date;
    auto last_sent = std::ranges::find_if(messages, [&](const Item& m) {
        return kept(m) && message_of(m).date == newest_date && role_of(m) == FolderRole::sent;
    });
    if (last_sent == messages.end() || !awaits_reply(message_of(*last_sent)))
        return std::nullopt;
    const auto sent_date = message_of(*last_sent).date;
    if (sent_date > days_before(now, waiting_days) || sent_date < days_before(now, 30))
        return std::nullopt;

    std::unordered_set<std::string_view> sent_ids;
    for (const auto& m : messages) {
        if (kept(m) && role_of(m) == FolderRole::sent && message_of(m).messageID)
            sent_ids.insert(*message_of(m).messageID);
    }
    core::Timestamp answer = sent_date;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!kept(*it))
            continue;
        const auto& m = message_of(*it);
        if (!(m.date < sent_date))
            continue;
        if (role_of(*it) == FolderRole::sent) {
            if (!awaits_reply(m))
                break;
            answer = m.date;
        } else if (!m.messageID || !sent_ids.contains(*m.messageID)) {
            break;
        }
    }
    return answer;
}

// What every conversation of one load is made from besides its messages.
struct LoadContext {
    std::span<const std::string> threadIds;
    const std::unordered_map<std::string, ThreadStateRow>& states;
    const std::unordered_map<std::string, std::vector<StoredAttachment>>& attachments;
    const OwnAddresses& ownAddresses;
    const std::unordered_map<std::string, std::string>& insightLines;
    std::int64_t waitingDays = 0;
    core::Timestamp now{};
};

std::optional<std::string> owned_text(const std::optional<std::string>& text)
{
    return text;
}
std::optional<std::string> owned_text(const std::optional<std::string_view>& text)
{
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The conversations of `context.threadIds`, in request order, from their messages' `rows`.
template <class Row, class Rows>
StoreResult<std::vector<Conversation>> make_conversations(const LoadContext& context,
                                                          const Rows& rows)
{
    // Each thread's rows, oldest first, one after the other; a thread asked for twice shares
    // one group. Ordered here rather than by SQLite, which would sort the whole rows.
    std::unordered_map<std::string_view, std::size_t> group_of;
    group_of.reserve(context.threadIds.size());
    for (const auto& id : context.threadIds)
        group_of.try_emplace(id, group_of.size());
    std::vector<std::pair<std::size_t, const Row*>> grouped;
    grouped.reserve(rows.size());
    for (const auto& row : rows) {
        if (auto g = group_of.find(row.message.threadID); g != group_of.end())
            grouped.emplace_back(g->second, &row);
    }
    std::ranges::sort(grouped, [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second->message.date, a.second->message.seq) <
               std::tie(b.first, b.second->message.date, b.second->message.seq);
    });
    std::vector<const Row*> ordered;
    ordered.reserve(grouped.size());
    std::vector<std::size_t> group_start(group_of.size() + 1, 0);
    for (const auto& [group, row] : grouped) {
        ordered.push_back(row);
        ++group_start[group + 1];
    }
    for (std::size_t g = 1; g < group_start.size(); ++g)
        group_start[g] += group_start[g - 1];

    static const std::set<std::string, std::less<>> no_addresses;
    // Reused from conversation to conversation.
    std::vector<const Row*> distinct;
    SeenTexts seen_ids;
    // By Message-ID: whether the chosen copy comes from someone other than the sender of the
    // copy in a sent folder, and its seq.
    std::unordered_map<std::string_view, std::pair<bool, std::int64_t>> first_stored;
    std::unordered_map<std::string_view, std::string> sent_by; // by Message-ID, lower case
    SeenTexts draft_ids;
    SeenTexts unread_copies; // Message-IDs with a copy not read
    SeenTexts participant_addresses;
    std::string joined_categories;
    std::vector<std::optional<std::string>> codes;

    std::vector<Conversation> conversations;
    conversations.reserve(context.threadIds.size());
    for (const auto& thread_id : context.threadIds) {
        const std::size_t g = group_of.at(thread_id);
        const std::span<const Row* const> group(ordered.data() + group_start[g],
                                                ordered.data() + group_start[g + 1]);
        if (group.empty())
            continue;
        const auto& oldest = group.front()->message;
        auto own_it = context.ownAddresses.find(oldest.accountID);
        const auto& own = own_it == context.ownAddresses.end() ? no_addresses : own_it->second;
        auto is_own = [&](const auto& m) { return is_own_address(own, m.fromAddress); };

        distinct.clear();
        seen_ids.clear();
        draft_ids.clear();
        // Of the copies of one Message-ID, the one stored first stands for the message: mail
        // made up later with a known Message-ID and an earlier date must not take the place of
        // the message received. When the user sent it, a copy from someone else comes after
        // the copies from the user: everyone the user wrote to knows the message's Message-ID,
        // and the Inbox is often read before the Sent folder, so a message of theirs carrying
        // it may well be stored first.
        bool repeated = false;
        for (const auto* row : group)
            if (row->message.messageID && !seen_ids.insert(*row->message.messageID))
                repeated = true;
        first_stored.clear();
        sent_by.clear();
        if (repeated)
            for (const auto* row : group)
                if (row->message.messageID && row->role == FolderRole::sent)
                    sent_by.try_emplace(std::string_view(*row->message.messageID),
                                        lower_address(row->message.fromAddress));
        auto rank = [&](const Row* row) {
            auto sent = sent_by.find(std::string_view(*row->message.messageID));
            return std::pair(sent != sent_by.end() &&
                                 lower_address(row->message.fromAddress) != sent->second,
                             row->message.seq);
        };
        unread_copies.clear();
        if (repeated)
            for (const auto* row : group)
                if (row->message.messageID) {
                    if (!row->message.isSeen)
                        unread_copies.insert(*row->message.messageID);
                    auto [kept, added] = first_stored.try_emplace(
                        std::string_view(*row->message.messageID), rank(row));
                    if (!added)
                        kept->second = std::min(kept->second, rank(row));
                }
        for (const auto* row : group) {
            const auto& id = row->message.messageID;
            if (!repeated || !id || first_stored.at(std::string_view(*id)) == rank(row))
                distinct.push_back(row);
            if (row->role == FolderRole::drafts && id)
                draft_ids.insert(*id);
        }
        const auto& newest = distinct.back()->message;
        const auto* incoming = &newest;
        for (auto it = distinct.rbegin(); it != distinct.rend(); ++it) {
            if (!is_own((*it)->message)) {
                incoming = &(*it)->message;
                break;
            }
        }
        ThreadStateRow state;
        if (auto s = context.states.find(thread_id); s != context.states.end())
            state = s->second;

        Conversation c;
        c.threadId = thread_id;
        c.accountId.assign(oldest.accountID);
        c.subject.assign(distinct.front()->message.subject);
        participant_addresses.clear();
        // The names and addresses are the rows' own, which outlive the set.
        auto add_participant = [&](std::string_view name, std::string_view address) {
            if (participant_addresses.insert(address))
                c.participants.push_back(core::Contact{std::string(name), std::string(address)});
        };
        joined_categories.clear();
        codes.clear();
        for (const auto* row : distinct) {
            const auto& m = row->message;
            add_participant(m.fromName, m.fromAddress);
            for (const auto& contact : m.to) {
                if (c.participants.size() >= max_listed_recipients)
                    break;
                add_participant(contact.name, contact.address);
            }
            // A copy left unread elsewhere (the list's echo of the user's own post in the
            // Inbox) keeps the message unread: the Inbox counts it so.
            const bool unread =
                !m.isSeen || (repeated && m.messageID && unread_copies.contains(*m.messageID));
            c.unreadCount += unread ? 1 : 0;
            c.hasAttachments = c.hasAttachments || m.hasAttachments;
            joined_categories += m.userCategoryIDs;
            joined_categories += ',';
            // Only codes are kept: the newest that reads wins.
            if (m.signInCode)
                codes.push_back(owned_text(m.signInCode));
        }
        for (const auto* row : group) {
            if (std::ranges::find(c.folderRoles, row->role) == c.folderRoles.end())
                c.folderRoles.push_back(row->role);
            if (std::ranges::find(c.accountIds, std::string_view(row->message.accountID)) ==
                c.accountIds.end())
                c.accountIds.emplace_back(row->message.accountID);
            c.hasDraft = c.hasDraft || row->role == FolderRole::drafts;
            // A flag on any copy flags the message: the Flagged view lists it so.
            c.isFlagged = c.isFlagged || row->message.isFlagged;
        }
        c.userCategoryIds = core::split_sorted_unique(joined_categories);
        c.messageCount = distinct.size();
        c.hasUnread = c.unreadCount > 0;
        c.from = core::Contact{std::string(incoming->fromName), std::string(incoming->fromAddress)};
        c.snippet.assign(newest.snippet);
        c.latestMessageId.assign(newest.id);
        c.categoryId = incoming->categoryID.empty() ? "primary" : std::string(incoming->categoryID);
        c.isPhishing = incoming->isPhishing;
        if (!c.isPhishing) {
            if (auto line = context.insightLines.find(thread_id);
                line != context.insightLines.end())
                c.summary = line->second;
        }
        if (!codes.empty())
            c.signInCode = core::latest_sign_in_code(codes);
        auto pinned = state_time(state.pinnedAt);
        auto snoozed = state_time(state.snoozedUntil);
        auto resurfaced = state_time(state.resurfacedAt);
        for (const auto* t : {&pinned, &snoozed, &resurfaced}) {
            if (!*t)
                return std::unexpected(t->error());
        }
        c.pinnedAt = *pinned;
        c.snoozedUntil = *snoozed;
        c.resurfacedAt = *resurfaced;
        c.isMuted = state.muted;
        c.date = newest.date;
        if (c.resurfacedAt && *c.resurfacedAt > c.date)
            c.date = *c.resurfacedAt;
        if (!c.snoozedUntil)
            c.waitingSince = waiting_since_of(group, context.waitingDays, context.now);
        // Full rows are read only for loads that want the messages.
        if constexpr (std::is_same_v<Row, FullRow>) {
            for (const auto* row : distinct) {
                ConversationMessage cm;
                cm.message = row->message;
                cm.folderRole = row->role;
                if (auto a = context.attachments.find(row->message.id);
                    a != context.attachments.end())
                    cm.attachments = a->second;
                if (!row->message.isBodyLoaded && row->message.hasAttachments) {
                    std::size_t position = 0, ordinal = 0;
                    while (auto placeholder = next_pending_attachment(
                               row->message.id, row->message.attachmentNames, position, ordinal))
                        cm.attachments.push_back(std::move(*placeholder));
                }
                cm.isFromMe = is_own(row->message);
                cm.isDraft =
                    row->role == FolderRole::drafts ||
                    (row->message.messageID && draft_ids.contains(*row->message.messageID));
                c.messages.push_back(std::move(cm));
            }
        }
        conversations.push_back(std::move(c));
    }
    return conversations;
}

} // namespace

std::string list_rows_statement()
{
    return rows_of_json_threads(summary_column_list(), "message", "message.threadID",
                                visible_messages);
}

std::optional<core::Timestamp> waiting_since(std::span<const WaitingMessage> messages,
                                             std::int64_t waiting_days, core::Timestamp now)
{
    return waiting_since_of(messages, waiting_days, now);
}

core::Timestamp days_before(core::Timestamp now, std::int64_t days)
{
    constexpr std::int64_t day_ticks = core::Timestamp::duration(std::chrono::days(1)).count();
    std::int64_t span = 0;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(days, day_ticks, &span) ||
        __builtin_sub_overflow(now.time_since_epoch().count(), span, &result))
        return days > 0 ? core::Timestamp::min() : core::Timestamp::max();
    return core::Timestamp(core::Timestamp::duration(result));
}

StoreResult<std::vector<Conversation>>
load_conversations(Connection& db, std::span<const std::string> thread_ids, bool with_bodies,
                   std::int64_t waiting_days, core::Timestamp now)
{
    return load_conversations(db, thread_ids,
                              with_bodies ? ConversationDetail::bodies : ConversationDetail::rows,
                              waiting_days, now);
}

StoreResult<std::vector<Conversation>>
load_conversations(Connection& db, std::span<const std::string> thread_ids,
                   ConversationDetail detail, std::int64_t waiting_days, core::Timestamp now)
{
    const bool with_messages = detail != ConversationDetail::rows;
    // A list reads only what its rows show, its texts kept together; an opened conversation
    // reads every column.
    std::deque<FullRow> full_rows;
    std::vector<SummaryRow> summary_rows;
    TextArena texts;
    const ThreadIds ids{thread_ids, json_id_list(thread_ids)};
    if (auto r = with_messages
                     ? read_full_messages(db, ids, detail == ConversationDetail::bodies, full_rows)
                     : read_summaries(db, ids, texts, summary_rows);
        !r)
        return std::unexpected(r.error());
    std::unordered_map<std::string, ThreadStateRow> states;
    if (auto r = read_states(db, ids, states); !r)
        return std::unexpected(r.error());
    std::unordered_map<std::string, std::vector<StoredAttachment>> attachments;
    if (with_messages) {
        auto found = read_attachments(db, full_rows, detail == ConversationDetail::bodies);
        if (!found)
            return std::unexpected(found.error());
        attachments = std::move(*found);
    }
    auto own_addresses = read_own_addresses(db);
    if (!own_addresses)
        return std::unexpected(own_addresses.error());
    auto insight_lines = read_insight_lines(db, ids);
    if (!insight_lines)
        return std::unexpected(insight_lines.error());

    const LoadContext context{thread_ids,     states,       attachments, *own_addresses,
                              *insight_lines, waiting_days, now};
    return with_messages ? make_conversations<FullRow>(context, full_rows)
                         : make_conversations<SummaryRow>(context, summary_rows);
}

StoreResult<std::optional<Conversation>>
load_conversation(const MailStore& store, std::string_view thread_id, ConversationDetail detail)
{
    const std::int64_t waiting_days = store.waiting_on_days();
    const auto now = platform::system_now_precise();
    return store.read_transaction([&](Connection& db) -> StoreResult<std::optional<Conversation>> {
        auto canonical = db.query_optional<std::string>(
            "SELECT canonicalID FROM threadAlias WHERE threadID = ?", thread_id);
        if (!canonical)
            return std::unexpected(StoreError(canonical.error()));
        const std::string id = canonical->value_or(std::string(thread_id));
        auto loaded = load_conversations(db, std::span(&id, 1), detail, waiting_days, now);
        if (!loaded)
            return std::unexpected(loaded.error());
        if (loaded->empty())
            return std::optional<Conversation>{};
        return std::optional<Conversation>{std::move(loaded->front())};
    });
}

} // namespace wh::store

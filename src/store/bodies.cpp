/*
 * Writes downloaded message bodies with their attachment rows into the store, and answers the
 * reads around them: a full message, messages still waiting for a body, attachments and the copies
 * of them on disk. A new body is prepared and its inline pictures are matched against the HTML
 * before the write transaction opens, so that transaction only has to replace rows and update the
 * message. Removing copies from disk works on a list of paths alone, and that list comes from the
 * attachment rows, so it has to be collected while those rows still exist.
 */
#include "store/bodies.hpp"

#include "core/records.hpp"
#include "core/signin.hpp"
#include "store/chunks.hpp"
#include "store/message_list.hpp"
#include "store/statements.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <span>
#include <system_error>

namespace wh::store {

namespace {

using platform::Connection;
using platform::Statement;

// `record` points into the caller's body, so rows must not outlive it; the picture bytes are
// copied only at the insert. A row marked inline has `record->data` set, because only records with
// data can be marked.
struct AttachmentRow {
    std::string id;
    const mime::AttachmentRecord* record = nullptr;
    bool isInline = false;
};

// Missing text and text of nothing but white space count alike.
bool is_blank(const std::optional<std::string>& text)
{
    return !text || core::trim_white_space(*text).empty();
}

// Which of `needles` occur in `text`, found in one pass over it (Aho-Corasick): a message with
// thousands of pictures and a long HTML body costs the length of both, never their product.
std::vector<bool> occurring_in_one_pass(std::string_view text, std::span<const std::string> needles)
{
    // One node stands for one needle prefix. Nodes refer to each other by index, since the vector
    // that holds them moves as it grows.
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> children; // sorted by byte
        // The node of the longest proper suffix of this prefix that is itself a prefix of some
        // needle; 0, the root, stands for the empty one.
        std::uint32_t fail = 0;
        std::int64_t out = -1; // the nearest node that ends a needle: itself or along `fail`
        bool ends = false;
        bool seen = false;
    };
    std::vector<Node> nodes(1);
    // Follows the edge for one byte by binary search, which relies on the edges staying sorted; -1
    // means there is no such edge.
    const auto child = [&](std::uint32_t node, unsigned char c) -> std::int64_t {
        const auto& children = nodes[node].children;
        const auto at =
            std::lower_bound(children.begin(), children.end(), c,
                             [](const auto& edge, unsigned char b) { return edge.first < b; });
        return at != children.end() && at->first == c ? std::int64_t(at->second) : -1;
    };
    std::vector<std::uint32_t> end_of;
    end_of.reserve(needles.size());
    for (const auto& needle : needles) {
        std::uint32_t node = 0;
        for (const char ch : needle) {
            const auto c = static_cast<unsigned char>(ch);
            auto next = child(node, c);
            if (next < 0) {
                next = static_cast<std::int64_t>(nodes.size());
                nodes.emplace_back();
                // Taken only after the new node is added: `emplace_back` may move the nodes, and a
                // reference from before it would dangle.
                auto& children = nodes[node].children;
                // No edge for `c` exists here, so the pair with index 0 finds the first edge with
                // a larger byte, and inserting before it keeps the order.
                children.insert(std::lower_bound(children.begin(), children.end(),
                                                 std::pair{c, std::uint32_t(0)}),
                                {c, static_cast<std::uint32_t>(next)});
            }
            node = static_cast<std::uint32_t>(next);
        }
        // An empty needle ends at the root, which is never marked, so it is reported as not
        // occurring.
        nodes[node].ends = node != 0;
        // Equal needles end at the same node and so share one answer.
        end_of.push_back(node);
    }
    // Failure links, breadth first so that every shorter suffix is linked before it is used.
    std::deque<std::uint32_t> queue;
    // One byte has only the empty suffix, so these nodes keep the root as their failure link.
    for (const auto& [c, next] : nodes[0].children) {
        nodes[next].out = nodes[next].ends ? std::int64_t(next) : -1;
        queue.push_back(next);
    }
    while (!queue.empty()) {
        const auto node = queue.front();
        queue.pop_front();
        for (const auto& [c, next] : nodes[node].children) {
            auto fail = nodes[node].fail;
            // Tries ever shorter suffixes until one goes on with `c`. With the needles "abc" and
            // "bc", the node "ab" links to "b", "b" has an edge for "c", and so "abc" links to
            // "bc".
            while (fail != 0 && child(fail, c) < 0)
                fail = nodes[fail].fail;
            const auto target = child(fail, c);
            nodes[next].fail = target >= 0 ? static_cast<std::uint32_t>(target) : 0;
            // Thanks to this shortcut the scan jumps from one needle's end straight to the next
            // shorter one. When "abc" is reached, "bc" is found through its link without reading
            // the text again.
            nodes[next].out = nodes[next].ends ? std::int64_t(next) : nodes[nodes[next].fail].out;
            queue.push_back(next);
        }
    }
    std::uint32_t node = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // On a mismatch the longest suffix that may still grow is kept and the text never moves
        // back. Each byte lengthens the match by at most one and each fallback shortens it, so the
        // fallbacks number no more than the bytes.
        while (node != 0 && child(node, c) < 0)
            node = nodes[node].fail;
        const auto next = child(node, c);
        node = next >= 0 ? static_cast<std::uint32_t>(next) : 0;
        // A needle already seen had everything along its links marked then.
        for (auto found = nodes[node].out; found >= 0 && !nodes[found].seen;
             found = nodes[nodes[found].fail].out)
            nodes[found].seen = true;
    }
    std::vector<bool> result;
    result.reserve(end_of.size());
    for (const auto end : end_of)
        result.push_back(nodes[end].seen);
    return result;
}

// The same for any number of needles, taken in batches of at most 1 MB: the automaton of a
// batch takes tens of bytes per byte of its needles.
std::vector<bool> occurring(std::string_view text, std::span<const std::string> needles)
{
    constexpr std::size_t batch_bytes = 1u << 20;
    std::vector<bool> result;
    result.reserve(needles.size());
    while (!needles.empty()) {
        std::size_t count = 0;
        std::size_t bytes = 0;
        // The first needle of a batch is taken whatever its size, so one longer than the limit
        // gets a batch of its own and the outer loop always moves on. Two needles of 600,000 bytes
        // go into two batches, as together they pass 1,048,576.
        while (count < needles.size() &&
               (count == 0 || bytes + needles[count].size() <= batch_bytes))
            bytes += needles[count++].size();
        const auto found = occurring_in_one_pass(text, needles.first(count));
        // Appended in order, so that answer i belongs to needle i across batches.
        result.insert(result.end(), found.begin(), found.end());
        needles = needles.subspan(count);
    }
    return result;
}

// Runs the query for the thread ids chunk by chunk inside one read transaction and hands the first
// column of each row to `collect`, which decides what goes into the result. ORDER BY and DISTINCT
// in the template act within one chunk's query, not over the whole list.
template <class Map>
StoreResult<std::vector<std::string>> ids_of_threads(const MailStore& store,
                                                     std::span<const std::string> thread_ids,
                                                     const char* sql_template, Map&& collect)
{
    std::vector<std::string> found;
    if (thread_ids.empty())
        return found;
    auto r = store.read_transaction([&](Connection& db) {
        return query_in_chunks<std::string>(
            db, false, [&](std::size_t n) { return chunk_sql(sql_template, n); }, {}, thread_ids,
            {},
            [&](const Statement& row) -> StoreResult<void> {
                auto text = row.get<std::string>(0);
                if (!text)
                    return std::unexpected(StoreError(text.error()));
                collect(found, std::move(*text));
                return {};
            });
    });
    // Ids gathered before the failure are dropped with it; the caller gets either the full list or
    // an error.
    if (!r)
        return std::unexpected(r.error());
    return found;
}

// The first row of a query read as a message, or none.
template <class... Args>
StoreResult<std::optional<StoredMessage>> one_message(Connection& db, const std::string& sql,
                                                      const Args&... args)
{
    return query_first_row(
        db, sql, [](const platform::Statement& row) { return read_message_row(row); }, args...);
}

} // namespace

// Takes a connection, not the store, so that it can run inside a transaction the caller already
// holds. No such message gives an empty optional, while a column that can't be read gives an
// error.
StoreResult<std::optional<std::pair<std::string, std::int64_t>>>
message_subject_and_date(Connection& db, std::string_view message_id)
{
    return query_first_row(
        db, "SELECT subject, date FROM message WHERE id = ?",
        [](const platform::Statement& row) -> StoreResult<std::pair<std::string, std::int64_t>> {
            auto subject = row.get<std::string>(0);
            auto date = row.get<std::int64_t>(1);
            if (!subject)
                return std::unexpected(StoreError(subject.error()));
            if (!date)
                return std::unexpected(StoreError(date.error()));
            return std::pair{std::move(*subject), *date};
        },
        message_id);
}

// Subject and date are read in a first transaction, the slow work of preparing and matching runs
// with none open, and a second transaction writes the result. The message can vanish between the
// two, so its existence is checked again in the second.
StoreResult<void> store_message_body(const MailStore& store, std::string_view message_id,
                                     const mime::MessageBody& body)
{
    auto found = store.read_transaction(
        [&](Connection& db) { return message_subject_and_date(db, message_id); });
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return {};
    const auto& [subject, date] = **found;
    // A body that cannot be prepared is still kept, as its plain text without extras, so that
    // one odd message never stops the sync that stores it.
    auto prepared = [&]() -> std::expected<core::PreparedBody, core::BodyPreparationError> {
        try {
            return core::prepare_message_body(subject, date,
                                              core::FetchedBody{body.plainText, body.htmlText});
        } catch (const std::exception&) {
            core::PreparedBody plain;
            // Only what the preparation derives is lost here, such as the snippet. The HTML, the
            // calendar part and the attachments are written from `body` itself further down.
            plain.bodyText = body.plainText.value_or("");
            return plain;
        }
    }();
    // An error the preparation returns, unlike an exception it throws, ends the call here before
    // anything is written.
    if (!prepared) {
        const auto& failure = prepared.error();
        if (failure.kind == core::BodyPreparationError::Kind::Json)
            return std::unexpected(StoreError::json(core::JsonError{failure.detail}));
        return std::unexpected(StoreError::invalid(failure.detail));
    }

    // An inline picture is kept with its bytes only when the HTML really refers to it.
    const std::string html = body.htmlText ? core::to_lower_unicode(*body.htmlText) : "";
    // The two lists run in parallel: `references[n]` is the text to look for on behalf of
    // attachment `candidates[n]`.
    std::vector<std::string> references;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < body.attachments.size(); ++i) {
        const auto& record = body.attachments[i];
        // An empty id ("Content-ID: <>") names no picture the reader could show: it would
        // count as referenced by any "cid:" and the picture would be neither shown nor listed.
        if (record.isInline && record.contentId && record.data && body.htmlText &&
            record.contentId->find_first_not_of("<> \t\r\n") != std::string::npos) {
            // The HTML was lowered by the same function, so case does not matter: the id "Logo1"
            // is looked for as "cid:logo1" and is found in "CID:Logo1".
            references.push_back(fmt::format("cid:{}", core::to_lower_unicode(*record.contentId)));
            candidates.push_back(i);
        }
    }
    // Goes by attachment index again. With a PDF at 0 and a picture at 1, `candidates` is {1} and
    // `seen[0]` lands in `referenced[1]`. What was no candidate stays false and is listed as an
    // ordinary attachment.
    std::vector<bool> referenced(body.attachments.size(), false);
    const auto seen = occurring(html, references);
    for (std::size_t n = 0; n < candidates.size(); ++n)
        referenced[candidates[n]] = seen[n];
    std::vector<AttachmentRow> rows;
    std::string attachment_names;
    bool has_attachments = false;
    for (std::size_t i = 0; i < body.attachments.size(); ++i) {
        const auto& record = body.attachments[i];
        const bool is_inline = referenced[i];
        // The id is the message id and the position: the second attachment of "m7" is "m7@1".
        // Storing the same body again gives the same ids, as long as the order of the attachments
        // holds.
        rows.push_back({fmt::format("{}@{}", message_id, i), &record, is_inline});
        if (!is_inline) {
            has_attachments = true;
            // The names are joined by line breaks, with none at either end. Pictures shown inside
            // the HTML count neither here nor for `has_attachments`.
            if (!attachment_names.empty())
                attachment_names += '\n';
            attachment_names += record.filename;
        }
    }
    // Set when a text part was reported to have a size and yet neither form of the text holds more
    // than white space. Without such a part, a message with no text is not marked.
    const bool incomplete =
        body.textPartHasSize && is_blank(body.plainText) && is_blank(body.htmlText);

    return store.write_transaction([&](Connection& db) -> StoreResult<void> {
        // Without this second look, attachment rows would be written for a message deleted since
        // the first transaction.
        auto exists =
            db.query_optional<std::int64_t>("SELECT 1 FROM message WHERE id = ?", message_id);
        if (!exists)
            return std::unexpected(StoreError(exists.error()));
        if (!*exists)
            return {};
        // Old rows go first: the new ones reuse their ids, and a body with fewer attachments would
        // otherwise leave the surplus behind.
        if (auto r = db.execute("DELETE FROM attachment WHERE messageRowID = ?", message_id); !r)
            return std::unexpected(StoreError(r.error()));
        for (const auto& row : rows) {
            const auto& record = *row.record;
            constexpr auto max_size =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            // SQLite integers are signed 64-bit, so a size above their maximum is capped; a plain
            // cast would turn it negative.
            const auto size = static_cast<std::int64_t>(std::min(record.size, max_size));
            // Bytes are kept for inline pictures alone; for other attachments the column stays
            // NULL.
            std::optional<platform::Blob> data;
            if (row.isInline)
                data = platform::Blob(record.data->begin(), record.data->end());
            // An empty section is stored as NULL, so that the column holds either a usable value
            // or nothing.
            std::optional<std::string> section;
            if (!record.section.empty())
                section = record.section;
            auto inserted = db.execute(
                "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, contentID, "
                "isInline, data, section) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                row.id, message_id, record.filename, record.mimeType, size, record.contentId,
                row.isInline, data, section);
            if (!inserted)
                return std::unexpected(StoreError(inserted.error()));
        }
        // The plain text comes from the preparation, the HTML goes in as it was received. Setting
        // `isBodyLoaded` takes the message out of both searches for missing bodies below, even
        // when it is marked incomplete.
        auto updated = db.execute(
            "UPDATE message SET bodyText = ?, bodyHTML = ?, isBodyLoaded = 1, bodyIncomplete = ?, "
            "snippet = ?, hasAttachments = ?, attachmentNames = ?, signInCode = ?, magicLink = ?, "
            "calendarICS = ? WHERE id = ?",
            prepared->bodyText, body.htmlText, incomplete, prepared->snippet, has_attachments,
            attachment_names, prepared->signInCode, prepared->magicLink, body.calendarText,
            message_id);
        if (!updated)
            return std::unexpected(StoreError(updated.error()));
        return {};
    });
}

StoreResult<std::optional<StoredMessage>> message_by_id(const MailStore& store,
                                                        std::string_view message_id)
{
    // The full query, HTML included, is needed only when the stored HTML is neither text nor NULL.
    static const std::string sql =
        "SELECT " + cached_message_column_list(true) + " FROM message WHERE id = ?";
    // The HTML body, megabytes for a newsletter, is left out of the row and read straight into
    // its text afterwards: through the query SQLite first copies it whole into a buffer of its
    // own, which on a first call costs a fresh page of memory per 4 KB of body.
    static const std::string without_html = [] {
        std::string columns = cached_message_column_list(true);
        const std::string html = "message.\"bodyHTML\"";
        // NULL takes the column's place so that the others keep their positions for
        // `read_message_row`. The quoted name has to match the column list exactly: if it is not
        // found, `replace` throws.
        columns.replace(columns.find(html), html.size(), "NULL AS bodyHTML");
        return "SELECT " + columns + ", typeof(message.\"bodyHTML\") FROM message WHERE id = ?";
    }();
    return store.read_transaction([&](Connection& db) -> StoreResult<std::optional<StoredMessage>> {
        std::string html_type;
        auto found = query_first_row(
            db, without_html,
            [&](const Statement& row) -> StoreResult<StoredMessage> {
                // The type was added behind the regular columns, so it is found from the end
                // however many there are.
                auto type = row.get<std::string>(row.column_count() - 1);
                if (!type)
                    return std::unexpected(StoreError(type.error()));
                html_type = std::move(*type);
                return read_message_row(row);
            },
            message_id);
        // For a NULL body the row is already right, since the query put NULL in that place.
        if (!found || !*found || html_type == "null")
            return found;
        if (html_type != "text") // read as the row stands, which reports what is wrong
            return one_message(db, sql, message_id);
        // Read in the same transaction as the row, so the HTML and the other columns belong to the
        // same state of the message.
        auto html = db.read_text_value("message", "bodyHTML", (*found)->seq);
        if (!html)
            return std::unexpected(StoreError(html.error()));
        (*found)->bodyHTML = std::move(*html);
        return found;
    });
}

StoreResult<std::vector<StoredMessage>>
select_messages_missing_bodies(Connection& db, std::string_view account_id,
                               std::span<const FolderRole> roles, std::int64_t since_ms,
                               std::int64_t limit)
{
    // The text varies with the number of roles, one placeholder for each.
    const std::string sql = "SELECT " + cached_message_column_list(false) +
                            " FROM message JOIN folder ON folder.id = message.folderID WHERE "
                            "message.accountID = ? AND message.isBodyLoaded = 0 AND folder.role "
                            "IN (" +
                            placeholders(roles.size()) +
                            ") AND message.date >= ? ORDER BY message.date DESC LIMIT ?";
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    // SQLite numbers parameters from 1, and the calls below must follow the order of the question
    // marks. With two roles the account is 1, the roles 2 and 3, the date 4 and the limit 5.
    int index = 0;
    auto bind = [&](const auto& value) { return from_sql(st->bind(++index, value)); };
    if (auto b = bind(account_id); !b)
        return std::unexpected(b.error());
    for (auto role : roles) {
        if (auto b = bind(folder_role_text(role)); !b)
            return std::unexpected(b.error());
    }
    if (auto b = bind(since_ms); !b)
        return std::unexpected(b.error());
    if (auto b = bind(limit); !b)
        return std::unexpected(b.error());
    return read_message_rows(*st);
}

StoreResult<std::vector<std::string>>
unloaded_messages_in_threads(const MailStore& store, std::span<const std::string> thread_ids)
{
    return ids_of_threads(
        store, thread_ids,
        "SELECT id FROM message WHERE isBodyLoaded = 0 AND threadID IN ({}) "
        "ORDER BY date DESC",
        [](std::vector<std::string>& out, std::string id) { out.push_back(std::move(id)); });
}

StoreResult<std::vector<std::string>> accounts_of_threads(const MailStore& store,
                                                          std::span<const std::string> thread_ids)
{
    auto accounts = ids_of_threads(
        store, thread_ids, "SELECT DISTINCT accountID FROM message WHERE threadID IN ({})",
        [](std::vector<std::string>& out, std::string id) { out.push_back(std::move(id)); });
    if (!accounts)
        return accounts;
    // DISTINCT removes repeats within one query only; an account whose threads fall into two
    // chunks comes back twice. The set drops the repeat and sorts the ids.
    std::set<std::string> sorted(accounts->begin(), accounts->end());
    return std::vector<std::string>(sorted.begin(), sorted.end());
}

StoreResult<std::optional<StoredAttachment>> attachment_by_id(const MailStore& store,
                                                              std::string_view attachment_id)
{
    return store.read_transaction(
        [&](Connection& db) -> StoreResult<std::optional<StoredAttachment>> {
            return query_first_row(db, "SELECT * FROM attachment WHERE id = ?", read_attachment_row,
                                   attachment_id);
        });
}

// An id that matches no row changes nothing and still counts as success. The path recorded here is
// what `saved_attachment_paths` later returns for removal.
StoreResult<void> set_attachment_local_path(const MailStore& store, std::string_view attachment_id,
                                            std::string_view path)
{
    return store.write_transaction([&](Connection& db) -> StoreResult<void> {
        auto r =
            db.execute("UPDATE attachment SET localPath = ? WHERE id = ?", path, attachment_id);
        if (!r)
            return std::unexpected(StoreError(r.error()));
        return {};
    });
}

// Builds the path without touching the disk. The id "m7@1" with the name "../a/b.pdf" gives the
// folder "m7_1" and the file "_a_b.pdf": the slashes become "_" first, then the leading dots go.
std::filesystem::path attachment_copy_path(const std::filesystem::path& directory,
                                           std::string_view attachment_id,
                                           std::string_view filename)
{
    // The folder: the id with anything but ASCII letters, digits and "-" as "_".
    std::string folder;
    for (const char c : attachment_id) {
        // `isalnum` is undefined for negative values, hence the unsigned byte. The test against
        // 0x80 keeps the locale from letting other bytes through.
        const auto u = static_cast<unsigned char>(c);
        folder += (u < 0x80 && std::isalnum(u)) || c == '-' ? c : '_';
    }
    // The file: no separators or control characters, no leading dots, at most 200 bytes.
    std::string name;
    for (const char c : filename) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so names in other scripts stay readable.
        name += (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) ? '_' : c;
    }
    const auto first = name.find_first_not_of('.');
    name = first == std::string::npos ? std::string() : name.substr(first);
    // Also catches names made of dots alone, such as "..", which are empty by now.
    if (core::trim_blanks(name).empty())
        name = "Attachment";
    // Cut between characters: half a character made the path recorded for the copy text the
    // store can't read back, and the message with it could no longer be shown or forwarded.
    if (name.size() > 200) {
        std::size_t cut = 200;
        // In UTF-8 the bytes inside a character have the form 10xxxxxx, so the cut steps back to a
        // byte that starts one. With a three-byte character at 199 to 201, byte 200 is such an
        // inner byte and the name ends up 199 bytes long.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return directory / folder / name;
}

// `value` is a folder id or an account id, depending on `scope`; both queries take it as their one
// parameter. Attachments without a recorded path are left out.
StoreResult<std::vector<std::string>>
saved_attachment_paths(Connection& db, SavedAttachmentScope scope, std::string_view value)
{
    const char* sql = scope == SavedAttachmentScope::Folder
                          ? "SELECT attachment.localPath FROM attachment JOIN message ON "
                            "message.id = attachment.messageRowID WHERE message.folderID = ? AND "
                            "attachment.localPath IS NOT NULL"
                          : "SELECT attachment.localPath FROM attachment JOIN message ON "
                            "message.id = attachment.messageRowID WHERE message.accountID = ? "
                            "AND attachment.localPath IS NOT NULL";
    auto st = db.prepare_cached(sql);
    if (!st)
        return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(value); !b)
        return std::unexpected(StoreError(b.error()));
    return from_sql(st->collect([](const Statement& row) { return row.get<std::string>(0); }));
}

void remove_saved_attachment_files(const MailStore& store, std::span<const std::string> paths)
{
    auto folder = store.attachments_directory();
    if (!folder)
        return;
    // Shared by the calls below, which clear it on success, so one path's failure does not spoil
    // the next.
    std::error_code ec;
    // Resolves links and ".." so that the comparison below is between real locations. It fails if
    // the folder does not exist, and then there is nothing to remove.
    const auto root = std::filesystem::canonical(*folder, ec);
    if (ec)
        return;
    for (const auto& text : paths) {
        const std::filesystem::path path(text);
        if (!path.has_parent_path() || path.parent_path().empty())
            continue;
        // Fails as well when the folder is already gone, for instance because an earlier path in
        // the list lay in it.
        const auto parent = std::filesystem::canonical(path.parent_path(), ec);
        if (ec)
            continue;
        // For a file lying directly in the attachments folder, the removal below would take the
        // whole folder with it.
        if (parent == root)
            continue;
        // Inside the attachments folder, compared component by component.
        auto [root_end, inside] =
            std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
        // All of the root's components must match and at least one more must follow. With the root
        // "/data/att", the parent "/data/att/m7_1" passes, while "/data/attic/x" fails at the
        // second component, though as plain text it begins the same.
        if (root_end != root.end() || inside == parent.end())
            continue;
        // The copy's own folder, directly below the attachments folder or deeper: the folder
        // that holds the file goes with everything beneath it.
        std::filesystem::remove_all(path.parent_path(), ec);
    }
}

} // namespace wh::store

/*
 * Turns rows of the message table into StoredMessage and MessageSummary values, and tests stored
 * messages against mail rules. A list of names drives both the SELECT text and the lookup of
 * column positions, and FieldReader consumes those positions strictly in sequence, so names and
 * reads have to keep the same order. Reading tries a direct path into SQLite or over the JSON text
 * first and falls back to checked reading or the general parser. Full messages own their strings,
 * while summaries hold views into a TextArena that must outlive them.
 */
#include "store/messages.hpp"

#include "core/records_json_detail.hpp"
#include "core/stored_json_detail.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <array>
#include <cstring>
#include <sqlite3.h>

namespace wh::store {

namespace {

namespace json = core::json;

// The order here is the order of the reads in read_message_row: "to" is entry 12 counting from 0,
// and the thirteenth read takes it. A column added, removed or moved here needs the same change
// there, or later fields are filled from the wrong columns.
constexpr std::array<std::string_view, 64> column_names = {
    "seq",
    "id",
    "accountID",
    "folderID",
    "uid",
    "messageID",
    "inReplyTo",
    "referenceIDs",
    "threadID",
    "subject",
    "fromName",
    "fromAddress",
    "to",
    "cc",
    "date",
    "isSeen",
    "isFlagged",
    "isAnswered",
    "hasPendingFlags",
    "snippet",
    "hasAttachments",
    "bodyText",
    "bodyHTML",
    "isBodyLoaded",
    "size",
    "isBulk",
    "authentication",
    "categoryID",
    "senderText",
    "recipientsText",
    "attachmentNames",
    "pendingAction",
    "pendingSince",
    "movedToFolder",
    "movedToUID",
    "replyTo",
    "unsubscribe",
    "listID",
    "signInCode",
    "magicLink",
    "calendarICS",
    "inviteResponse",
    "userCategoryIDs",
    "needsReply",
    "urgency",
    "isPhishing",
    "phishingReasons",
    "isSpam",
    "isColdOutreach",
    "hasDeadline",
    "isMeeting",
    "decisionSource",
    "decidedAt",
    "attachmentText",
    "bodyIncomplete",
    "phishingImpersonating",
    "inviteReplyDraftID",
    "inviteReplyStatus",
    "checkedBy",
    "expectsReply",
    "expectsReplySource",
    "isAutoReply",
    "repliedAt",
    "hasVector",
};

// Whether every byte is below 0x80, checked eight at a time.
bool is_ascii(std::string_view text)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    std::size_t i = 0;
    std::uint64_t seen = 0;
    // The bytes are only ORed together and tested once at the end, which keeps the loop free of
    // branches. The copy through memcpy allows text at any alignment.
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        seen |= word;
    }
    // The last 0 to 7 bytes land in the lowest byte of `seen`, which the mask also covers. For 11
    // bytes, one word is read above and three bytes here.
    for (; i < text.size(); ++i)
        seen |= static_cast<unsigned char>(text[i]);
    return (seen & high_bits) == 0;
}

// Reads the columns of one row in field order; the first failure sticks and later reads
// are skipped.
class FieldReader {
public:
    // Keeps references to both arguments, so the row and the index list must outlive the reader.
    FieldReader(const platform::Statement& row, const std::vector<int>& indexes)
        : row_(row), indexes_(indexes)
    {
    }

    template <class T> void read(T& out)
    {
        // The position moves on even when an earlier read failed, so a skipped field still uses up
        // its column. Nothing checks `next_` against the list: there must be at least as many
        // indexes as reads.
        int column = indexes_[next_++];
        if (error_ || read_plain(column, out))
            return;
        auto value = row_.get<T>(column);
        if (!value)
            error_ = StoreError(std::move(value.error()));
        else
            out = std::move(*value);
    }
    void repaired_text(std::string& out)
    {
        int column = indexes_[next_++];
        if (error_ || read_plain(column, out))
            return;
        // ASCII text was already taken by the plain path, as it has nothing to repair; other
        // values come here.
        if (auto value = read_repaired_text(row_, column))
            out = std::move(*value);
        else
            error_ = std::move(value.error());
    }
    void flag(bool& out)
    {
        // Any value but 0 counts as true. After a failure the value stays 0 and the flag false,
        // which does no harm because the caller rejects the row.
        std::int64_t value = 0;
        read(value);
        out = value != 0;
    }
    void optional_flag(std::optional<bool>& out)
    {
        // NULL stays apart from 0: it gives an empty optional, where 0 gives false and another
        // integer true.
        std::optional<std::int64_t> value;
        read(value);
        out = value ? std::optional<bool>(*value != 0) : std::nullopt;
    }
    void time(core::Timestamp& out)
    {
        std::int64_t value = 0;
        read(value);
        // Without this return a failed read would go on to convert the placeholder 0, and an error
        // from that could replace the first one.
        if (error_)
            return;
        if (auto instant = millis_to_timestamp(value))
            out = *instant;
        else
            error_ = instant.error();
    }
    void optional_time(std::optional<core::Timestamp>& out)
    {
        std::optional<std::int64_t> value;
        read(value);
        if (error_)
            return;
        if (auto instant = optional_millis_to_timestamp(value))
            out = *instant;
        else
            error_ = instant.error();
    }
    template <class T, class Parse> void json_column(T& out, Parse&& parse)
    {
        // The text is a local that dies on return, so `parse` has to give a value that owns its
        // data.
        std::string text;
        read(text);
        if (error_)
            return;
        if (auto value = parse(text))
            out = std::move(*value);
        else
            error_ = value.error();
    }
    template <class T, class Parse> void optional_json_column(std::optional<T>& out, Parse&& parse)
    {
        std::optional<std::string> text;
        read(text);
        // A NULL column leaves `out` untouched, so it must be empty beforehand, as it is in a
        // newly made message.
        if (error_ || !text)
            return;
        if (auto value = parse(*text))
            out = std::move(*value);
        else
            error_ = value.error();
    }

    // Text kept in `texts`, with the same checks as reading it into a string.
    void text(std::string_view& out, TextArena& texts)
    {
        int column = indexes_[next_++];
        if (error_)
            return;
        // SQLite's own memory for a column is valid only until the statement moves on, so even
        // plain text is copied into the arena before its view is handed out.
        if (auto plain = plain_text(column)) {
            out = texts.keep(*plain);
            return;
        }
        if (auto value = row_.get<std::string>(column))
            out = texts.keep(*value);
        else
            error_ = StoreError(std::move(value.error()));
    }
    void optional_text(std::optional<std::string_view>& out, TextArena& texts)
    {
        int column = indexes_[next_++];
        if (error_)
            return;
        // NULL is tested before text because plain_text answers nullopt for NULL and for non-ASCII
        // text alike, and the two need different handling.
        if (plain_null(column)) {
            out.reset();
            return;
        }
        if (auto plain = plain_text(column)) {
            out = texts.keep(*plain);
            return;
        }
        auto value = row_.get<std::optional<std::string>>(column);
        if (!value)
            error_ = StoreError(std::move(value.error()));
        else if (*value)
            out = texts.keep(**value);
        else
            out.reset();
    }
    // A JSON column's text kept in `texts` once `check` (returning StoreResult<void>) passes.
    template <class Check>
    void optional_json_text(std::optional<std::string_view>& out, TextArena& texts, Check&& check)
    {
        // The check runs on the copy already in the arena. When it fails, `out` keeps its view,
        // but the recorded error makes the row unusable.
        optional_text(out, texts);
        if (error_ || !out)
            return;
        if (auto checked = check(*out); !checked)
            error_ = checked.error();
    }
    // Lets a caller report a fault found outside the reader, such as in a contact list parsed
    // separately, without hiding an earlier error.
    void fail(StoreError error)
    {
        if (!error_)
            error_ = std::move(error);
    }

    const std::optional<StoreError>& error() const { return error_; }

private:
    // The common cases read straight from SQLite, as a list reads thousands of rows: an
    // integer, a NULL where one may stand, and ASCII text (valid UTF-8 as it is). Anything else,
    // faults included, goes through the statement's checked reading, which reads or refuses
    // it; false leaves it to that.
    bool read_plain(int column, std::int64_t& out) const
    {
        // The type is tested first because sqlite3_column_int64 converts without complaint: the
        // text "12" would come back as 12 and other text as 0.
        sqlite3_stmt* st = row_.handle();
        if (sqlite3_column_type(st, column) != SQLITE_INTEGER)
            return false;
        out = sqlite3_column_int64(st, column);
        return true;
    }
    std::optional<std::string_view> plain_text(int column) const
    {
        return plain_text_column(row_, column);
    }
    bool plain_null(int column) const
    {
        sqlite3_stmt* st = row_.handle();
        // The range test ensures that the NULL belongs to a real column of a current row.
        // sqlite3_data_count is 0 when there is no row, so that case is left to the checked
        // reading too.
        return sqlite3_column_type(st, column) == SQLITE_NULL && column >= 0 &&
               column < sqlite3_data_count(st);
    }
    bool read_plain(int column, std::string& out) const
    {
        auto text = plain_text(column);
        if (!text)
            return false;
        out.assign(*text);
        return true;
    }
    template <class T> bool read_plain(int column, std::optional<T>& out) const
    {
        if (plain_null(column)) {
            out.reset();
            return true;
        }
        sqlite3_stmt* st = row_.handle();
        // A NULL that failed the range test above must not be taken as an empty value, so it too
        // goes to the checked reading.
        if (sqlite3_column_type(st, column) == SQLITE_NULL)
            return false;
        // Read into a separate value so that `out` is changed only once the plain read has
        // succeeded.
        T value{};
        if (!read_plain(column, value))
            return false;
        out = std::move(value);
        return true;
    }
    // Chosen for types without a plain overload of their own; the answer false sends them to the
    // checked reading.
    template <class T> bool read_plain(int, T&) const { return false; }

    const platform::Statement& row_;
    const std::vector<int>& indexes_;
    // Place in `indexes_` of the next read, not a column number itself.
    std::size_t next_ = 0;
    std::optional<StoreError> error_;
};

// Runs `read` on the parsed root and turns a JSON failure into a StoreError. The result type
// follows from what `read` returns, so the same helper serves contacts, text lists and bare syntax
// checks.
template <class Read>
auto read_json(std::string_view text, Read&& read)
    -> StoreResult<std::invoke_result_t<Read&, const json::InJson&>>
{
    auto value = json::read_payload(text, read);
    if (!value)
        return std::unexpected(StoreError::json(value.error()));
    return std::move(*value);
}

StoreResult<core::Contact> parse_contact(std::string_view text)
{
    return read_json(text, [](const json::InJson& v) { return json::read_contact(v); });
}

StoreResult<mime::AuthenticationResult> parse_authentication(std::string_view text)
{
    auto value = mime::read_authentication_result_json(text);
    if (!value)
        return std::unexpected(StoreError::json(value.error()));
    return std::move(*value);
}

StoreResult<core::UnsubscribeInfo> parse_unsubscribe(std::string_view text)
{
    auto value = core::read_unsubscribe_info_json(text);
    if (!value)
        return std::unexpected(StoreError::json(value.error()));
    return std::move(*value);
}

// Parses the text and throws the result away: the reader ignores the root, so this asks for
// well-formed JSON and not for a particular shape.
StoreResult<void> check_json(std::string_view text)
{
    auto checked = read_json(text, [](const json::InJson&) { return true; });
    if (!checked)
        return std::unexpected(checked.error());
    return {};
}

// Returns the text exactly as stored, for fields that are kept as JSON text but must not carry a
// broken payload onward.
StoreResult<std::string> check_any_json(std::string_view text)
{
    if (auto checked = check_json(text); !checked)
        return std::unexpected(checked.error());
    return std::string(text);
}

StoreResult<std::vector<std::string>> parse_text_list(std::string_view text)
{
    return read_json(text, [](const json::InJson& v) {
        std::vector<std::string> texts;
        for (const auto& item : json::as_array(v, "phishing reasons"))
            texts.push_back(json::as_text(item, "phishing reason"));
        return texts;
    });
}

} // namespace

// The view points into SQLite's memory and ends with the next step, reset or finalize of the
// statement, so callers copy it at once. An empty result is no error: it means the value is not
// text, is not pure ASCII or could not be fetched, and that the checked reading should decide.
std::optional<std::string_view> plain_text_column(const platform::Statement& row, int column)
{
    sqlite3_stmt* st = row.handle();
    if (sqlite3_column_type(st, column) != SQLITE_TEXT)
        return std::nullopt;
    // The text is fetched before its size: asking for the text may convert its encoding, and the
    // byte count has to describe the converted form.
    const auto* text = sqlite3_column_text(st, column);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
    if (!text)
        return std::nullopt;
    const std::string_view view(reinterpret_cast<const char*>(text), size);
    if (!is_ascii(view))
        return std::nullopt;
    return view;
}

// The names are qualified with `message`, so the query must expose the table under that name.
// Quoting is needed because "to" is an SQL keyword.
std::string message_column_list(bool with_bodies)
{
    std::string list;
    for (auto name : column_names) {
        if (!list.empty())
            list += ", ";
        // Leaving a body out still yields a column under its name, so MessageColumns::locate finds
        // all the names and no later field shifts. SQLite then need not load the large texts.
        if (!with_bodies && (name == "bodyText" || name == "bodyHTML")) {
            list += "NULL AS ";
            list += name;
        } else {
            list += "message.\"";
            list += name;
            list += '"';
        }
    }
    return list;
}

// Both lists are built on the first call, whichever is asked for, and the reference stays valid
// until the program ends.
const std::string& cached_message_column_list(bool with_bodies)
{
    static const std::string with = message_column_list(true);
    static const std::string without = message_column_list(false);
    return with_bodies ? with : without;
}

// Looks columns up by name, so the query may order them freely or add others; a name it lacks
// fails the lookup. The indexes come out in the order of `column_names`, which is what FieldReader
// relies on.
StoreResult<MessageColumns> MessageColumns::locate(const platform::Statement& row)
{
    MessageColumns columns;
    columns.indexes.reserve(column_names.size());
    RowReader reader(row);
    for (auto name : column_names) {
        auto index = reader.index(name);
        if (!index)
            return std::unexpected(index.error());
        columns.indexes.push_back(*index);
    }
    return columns;
}

// Unlike the full list, these columns are read by position and not by name. Their order must match
// the reads in read_summary_row, and they must be the first columns of the query, starting at 0.
const std::string& summary_column_list()
{
    static const std::string list =
        "message.seq, message.id, message.accountID, message.folderID, message.messageID, "
        "message.threadID, message.subject, message.fromName, message.fromAddress, message.\"to\", "
        "message.date, message.isSeen, message.isFlagged, message.hasAttachments, "
        "message.snippet, message.isBodyLoaded, message.categoryID, message.signInCode, "
        "message.userCategoryIDs, message.isPhishing, message.expectsReply, message.isAutoReply, "
        "message.repliedAt";
    return list;
}

// Looks up all the columns again on each call, which suits a single row; loops should use the
// overload that keeps the positions.
StoreResult<StoredMessage> read_message_row(const platform::Statement& row)
{
    auto columns = MessageColumns::locate(row);
    if (!columns)
        return std::unexpected(columns.error());
    return read_message_row(row, *columns);
}

// Fills `columns` on the first row and reuses it afterwards, so one optional must not be shared
// between statements with different column layouts. A failed lookup leaves it empty, and the next
// call tries again.
StoreResult<StoredMessage> read_message_row(const platform::Statement& row,
                                            std::optional<MessageColumns>& columns)
{
    if (!columns) {
        auto located = MessageColumns::locate(row);
        if (!located)
            return std::unexpected(located.error());
        columns = std::move(*located);
    }
    return read_message_row(row, *columns);
}

StoreResult<StoredMessage> read_message_row(const platform::Statement& row,
                                            const MessageColumns& columns)
{
    StoredMessage m;
    // Each call below takes the next entry of `column_names`, so no line can be moved or dropped
    // alone. Errors need no test in between, because the reader skips its work after the first
    // one.
    FieldReader r(row, columns.indexes);
    r.read(m.seq);
    r.read(m.id);
    r.read(m.accountID);
    r.read(m.folderID);
    r.read(m.uid);
    r.read(m.messageID);
    r.read(m.inReplyTo);
    r.read(m.referenceIDs);
    r.read(m.threadID);
    r.read(m.subject);
    r.read(m.fromName);
    r.read(m.fromAddress);
    r.json_column(m.to, parse_contact_list);
    r.json_column(m.cc, parse_contact_list);
    r.time(m.date);
    r.flag(m.isSeen);
    r.flag(m.isFlagged);
    r.flag(m.isAnswered);
    r.flag(m.hasPendingFlags);
    r.read(m.snippet);
    r.flag(m.hasAttachments);
    r.read(m.bodyText);
    r.read(m.bodyHTML);
    r.flag(m.isBodyLoaded);
    r.read(m.size);
    r.flag(m.isBulk);
    r.optional_json_column(m.authentication, parse_authentication);
    r.read(m.categoryID);
    r.read(m.senderText);
    r.read(m.recipientsText);
    // Earlier versions kept names as the sender wrote them, in any charset; they reach the
    // JSON answers and the names of saved files.
    r.repaired_text(m.attachmentNames);
    r.read(m.pendingAction);
    r.optional_time(m.pendingSince);
    r.read(m.movedToFolder);
    r.read(m.movedToUID);
    r.optional_json_column(m.replyTo, parse_contact);
    r.optional_json_column(m.unsubscribe, parse_unsubscribe);
    r.read(m.listID);
    r.optional_json_column(m.signInCode, check_any_json);
    r.read(m.magicLink);
    r.read(m.calendarICS);
    r.read(m.inviteResponse);
    r.read(m.userCategoryIDs);
    r.flag(m.needsReply);
    r.read(m.urgency);
    r.flag(m.isPhishing);
    r.optional_json_column(m.phishingReasons, parse_text_list);
    r.flag(m.isSpam);
    r.flag(m.isColdOutreach);
    r.flag(m.hasDeadline);
    r.flag(m.isMeeting);
    r.read(m.decisionSource);
    r.optional_time(m.decidedAt);
    r.read(m.attachmentText);
    r.flag(m.bodyIncomplete);
    r.read(m.phishingImpersonating);
    r.read(m.inviteReplyDraftID);
    r.read(m.inviteReplyStatus);
    r.read(m.checkedBy);
    r.optional_flag(m.expectsReply);
    r.read(m.expectsReplySource);
    r.flag(m.isAutoReply);
    r.optional_time(m.repliedAt);
    r.flag(m.hasVector);
    if (r.error())
        return std::unexpected(*r.error());
    return m;
}

namespace {

// One string of a plain contact list from `at` to its closing quote, which `at` is left after;
// nullopt where it holds an escape or a control character, or is not UTF-8.
std::optional<std::string_view> plain_json_string(std::string_view text, std::size_t& at)
{
    // `at` must stand just after the opening quote and moves only on success: for `Ann","address"`
    // from 0 the result is Ann and `at` becomes 4. Scanning bytes is sound in UTF-8, since no byte
    // of a multibyte character equals a quote or a backslash.
    bool ascii = true;
    for (std::size_t i = at; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            std::string_view value = text.substr(at, i - at);
            if (!ascii && !core::unicode::is_valid_utf8(value))
                return std::nullopt;
            at = i + 1;
            return value;
        }
        if (c == '\\' || c < 0x20)
            return std::nullopt;
        ascii = ascii && c < 0x80;
    }
    // The text ended before a closing quote.
    return std::nullopt;
}

bool skip_literal(std::string_view text, std::size_t& at, std::string_view literal)
{
    // `at` moves only past text that matched, so it never exceeds the size and substr cannot
    // throw. At the end of the text the comparison simply fails.
    if (text.substr(at, literal.size()) != literal)
        return false;
    at += literal.size();
    return true;
}

// A contact list exactly as this store writes it, `[{"name":"…","address":"…"},…]` with no
// white space and no escapes, read without the general JSON parser (a list of conversations
// reads thousands): hands `on_contact` each name and address as views into `text`. False for
// any other text, which the parser then reads; `on_contact` may have seen some contacts by then.
template <class OnContact> bool read_plain_contacts(std::string_view text, OnContact&& on_contact)
{
    // For `[{"name":"Ann","address":"x"}]` the position goes 1 after the bracket, 10 after the
    // name's opening quote, 14 after Ann and its quote, 26 at the address, 28 after it, 29 after
    // the brace and 30 at the end, which is the size. Anything after the closing bracket makes the
    // result false.
    std::size_t at = 0;
    if (!skip_literal(text, at, "["))
        return false;
    if (skip_literal(text, at, "]"))
        return at == text.size();
    for (;;) {
        if (!skip_literal(text, at, "{\"name\":\""))
            return false;
        auto name = plain_json_string(text, at);
        if (!name || !skip_literal(text, at, ",\"address\":\""))
            return false;
        auto address = plain_json_string(text, at);
        if (!address || !skip_literal(text, at, "}"))
            return false;
        on_contact(*name, *address);
        if (skip_literal(text, at, "]"))
            return at == text.size();
        if (!skip_literal(text, at, ","))
            return false;
    }
}

std::optional<std::vector<core::Contact>> read_plain_contact_list(std::string_view text)
{
    std::vector<core::Contact> contacts;
    // Contacts gathered before a mismatch are dropped with the vector, so the general parser
    // starts afresh.
    if (!read_plain_contacts(text, [&](std::string_view name, std::string_view address) {
            contacts.push_back(core::Contact{std::string(name), std::string(address)});
        }))
        return std::nullopt;
    return contacts;
}

StoreResult<std::vector<core::Contact>> parse_json_contact_list(std::string_view text)
{
    return read_json(text, [](const json::InJson& v) { return json::read_contact_list(v); });
}

// A contact list whose texts are views into `text` (kept in `texts`) or, when the general
// parser reads it, copies kept in `texts`.
StoreResult<std::span<const ContactView>> contact_views(std::string_view text, TextArena& texts)
{
    // The scratch vector belongs to the arena and is reused from list to list, which saves an
    // allocation per row. The next call overwrites it, so a finished list is passed through `keep`
    // before it is returned.
    auto& read = texts.contact_scratch();
    read.clear();
    if (read_plain_contacts(text, [&](std::string_view name, std::string_view address) {
            // These views are not copied, so `text` itself must already lie in the arena or live
            // as long.
            read.push_back(ContactView{name, address});
        }))
        return texts.keep(std::span<const ContactView>(read));
    auto parsed = parse_json_contact_list(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    // The plain reader may have added some contacts before it gave up; without this they would
    // appear twice.
    read.clear();
    // `parsed` owns its strings and dies on return, so names and addresses are copied into the
    // arena.
    for (const auto& contact : *parsed)
        read.push_back(ContactView{texts.keep(contact.name), texts.keep(contact.address)});
    return texts.keep(std::span<const ContactView>(read));
}

} // namespace

StoreResult<std::vector<core::Contact>> parse_contact_list(std::string_view text)
{
    if (auto plain = read_plain_contact_list(text))
        return std::move(*plain);
    return parse_json_contact_list(text);
}

std::string_view TextArena::keep(std::string_view text)
{
    // Empty text takes no room and gives a view whose data pointer is null, so callers must go by
    // its size.
    if (text.empty())
        return {};
    char* to = allocate(text.size(), 1);
    std::memcpy(to, text.data(), text.size());
    return {to, text.size()};
}

char* TextArena::allocate(std::size_t size, std::size_t align)
{
    constexpr std::size_t block_size = 64 * 1024;
    // Bytes to skip to reach the alignment: an address 5 past a multiple of 8 gives 3. The outer
    // remainder turns a full 8 into 0 for an address already aligned.
    std::size_t pad = next_ ? (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align : 0;
    // A text that fits the current block goes there whatever its size; the size limit below
    // matters once it does not fit.
    if (!next_ || left_ < pad + size) {
        // A block of its own for a text larger than a quarter block, so little is wasted.
        const std::size_t wanted = size + align;
        // The limit is 16384 bytes: with alignment 1, a text of 16383 still opens a shared block,
        // while one of 16384 gets its own.
        if (wanted > block_size / 4) {
            // The `align` extra bytes leave room to move the start forward to an aligned address.
            auto& block = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(wanted));
            // The current block stays open: it is still the last for small texts.
            const auto start = reinterpret_cast<std::uintptr_t>(block.get());
            return block.get() + (align - start % align) % align;
        }
        // The rest of the old block is given up, but the block stays in `blocks_` because earlier
        // views point into it. Growth of `blocks_` moves the owning pointers, not the characters.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size));
        next_ = blocks_.back().get();
        left_ = block_size;
        // The padding was worked out for the old address and has to be redone. The request is sure
        // to fit, as size and alignment together are at most a quarter of the block.
        pad = (align - reinterpret_cast<std::uintptr_t>(next_) % align) % align;
    }
    char* at = next_ + pad;
    next_ = at + size;
    left_ -= pad + size;
    return at;
}

// On failure `m` may be partly filled and must not be used; texts already copied remain in the
// arena.
StoreResult<void> read_summary_row(const platform::Statement& row, TextArena& texts,
                                   MessageSummary& m)
{
    // The positions are simply 0, 1, 2 and so on, built once for all rows, so no lookup by name is
    // needed.
    static const std::vector<int> indexes = [] {
        std::vector<int> all(summary_column_count);
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = static_cast<int>(i);
        return all;
    }();
    FieldReader r(row, indexes);
    r.read(m.seq);
    r.text(m.id, texts);
    r.text(m.accountID, texts);
    r.text(m.folderID, texts);
    r.optional_text(m.messageID, texts);
    r.text(m.threadID, texts);
    r.text(m.subject, texts);
    r.text(m.fromName, texts);
    r.text(m.fromAddress, texts);
    std::string_view to;
    r.text(to, texts);
    // After an earlier failure `to` may be empty, and parsing it would be wasted work. Otherwise
    // it already lies in the arena, as contact_views needs for its uncopied views.
    if (!r.error()) {
        if (auto contacts = contact_views(to, texts))
            m.to = *contacts;
        else
            r.fail(contacts.error());
    }
    r.time(m.date);
    r.flag(m.isSeen);
    r.flag(m.isFlagged);
    r.flag(m.hasAttachments);
    r.text(m.snippet, texts);
    r.flag(m.isBodyLoaded);
    r.text(m.categoryID, texts);
    // The code is checked for JSON syntax but handed on as text, so the list does not pay for
    // building a value from it.
    r.optional_json_text(m.signInCode, texts, check_json);
    r.text(m.userCategoryIDs, texts);
    r.flag(m.isPhishing);
    r.optional_flag(m.expectsReply);
    r.flag(m.isAutoReply);
    r.optional_time(m.repliedAt);
    if (r.error())
        return std::unexpected(*r.error());
    return {};
}

core::RuleMessageView rule_view(const StoredMessage& message, const core::Contact& sender)
{
    // A message without a list id passes an empty optional and not an empty text. The view points
    // into `message`, which must outlive the result.
    std::optional<std::string_view> list_id;
    if (message.listID)
        list_id = *message.listID;
    return {message.accountID, sender, message.to, message.cc, message.subject, list_id};
}

bool message_matches_any_rule(std::span<const core::MailRule> rules, const StoredMessage& message)
{
    // `sender` is a named local because the rule view is made from it, and it has to last while
    // the candidates are in use. The candidates are built once and shared by all the rules; with
    // no rules the answer is false.
    const core::Contact sender{message.fromName, message.fromAddress};
    const core::RuleCandidates candidates(rule_view(message, sender));
    for (const auto& rule : rules) {
        if (core::rule_matches_message(rule, candidates))
            return true;
    }
    return false;
}

std::optional<std::string> next_message_matching_rules(std::span<const core::MailRule> rules,
                                                       std::span<const StoredMessage> messages,
                                                       std::size_t& position)
{
    while (position < messages.size()) {
        // The position is moved on before the test, so after a match at 1 it stands at 2 and the
        // next call resumes there instead of finding the same message again. When none is left it
        // equals the size, and further calls keep returning nullopt.
        const auto& message = messages[position++];
        if (message_matches_any_rule(rules, message))
            return message.id;
    }
    return std::nullopt;
}

std::vector<std::string>
keep_same_subject_candidates(std::span<const std::pair<std::string, std::string>> candidates,
                             std::string_view subject_key)
{
    std::vector<std::string> kept;
    for (const auto& [thread_id, subject] : candidates) {
        // The comparison is exact, so `subject_key` must already be in the form
        // strip_reply_prefixes returns. Thread ids keep their input order, and one listed twice is
        // kept twice.
        if (core::strip_reply_prefixes(subject) == subject_key)
            kept.push_back(thread_id);
    }
    return kept;
}

} // namespace wh::store

#include "imap/messages.hpp"

#include "core/unicode.hpp"
#include "imap/command.hpp"
#include "imap/text_case.hpp"
#include "imap/uid_set.hpp"
#include "mime/parser.hpp"
#include "mime/parts.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <gmime/gmime.h>
#include <type_traits>

namespace wh::imap {

namespace {

// Works on ASCII letters alone and ignores the locale, so bytes of UTF-8 sequences pass unchanged.
char lower_char(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower_char(x) == lower_char(y);
           });
}

std::string lower(std::string_view text)
{
    return ascii_lower(text);
}

// The value of a parameter list ("name" "value" ...) by name, ASCII case ignored.
std::optional<std::string> parameter(const Value& list, std::string_view name)
{
    if (!list.is_list()) {
        return std::nullopt;
    }
    // Names sit at even positions and values at odd ones. A last name without a value is never
    // read, and the first usable match wins.
    for (std::size_t i = 0; i + 1 < list.items.size(); i += 2) {
        if (list.items[i].is_text() && iequals(list.items[i].text, name) &&
            list.items[i + 1].is_text()) {
            return list.items[i + 1].text;
        }
    }
    return std::nullopt;
}

std::optional<std::string> text_of(const Value& value)
{
    if (value.is_text()) {
        return value.text;
    }
    return std::nullopt;
}

// The pairs of a body structure parameter list ("name" "value" ...).
mime::ParameterList parameter_list(const Value& list)
{
    mime::ParameterList pairs;
    if (!list.is_list()) {
        return pairs;
    }
    for (std::size_t i = 0; i + 1 < list.items.size(); i += 2) {
        // A pair with a NIL or list on either side is dropped, and the step of two keeps the pairs
        // after it aligned.
        if (list.items[i].is_text() && list.items[i + 1].is_text()) {
            pairs.emplace_back(list.items[i].text, list.items[i + 1].text);
        }
    }
    return pairs;
}

// Reads one leaf by position: type, subtype, parameters, id, description, encoding, size. With
// fewer than seven fields, or a type or subtype that is not text, there is no part, and walk then
// gives up the whole structure.
std::optional<BodyPart> body_part_from_structure(const Value& s, const std::string& section)
{
    const auto& items = s.items;
    if (items.size() < 7 || !items[0].is_text() || !items[1].is_text()) {
        return std::nullopt;
    }
    BodyPart part;
    part.section = section;
    part.mimeType = lower(items[0].text) + "/" + lower(items[1].text);
    part.charset = parameter(items[2], "charset");
    part.contentId = text_of(items[3]);
    // A missing encoding counts as 7bit, the MIME default, and an unreadable size as 0; neither
    // makes the part fail.
    part.encoding = lower(items[5].is_text() ? items[5].text : "7bit");
    part.size = items[6].number().value_or(0);

    // Where the extension data starts depends on the kind of part.
    std::size_t md5 = 7;
    // Text parts carry a line count after the size, which moves the MD5 field from 7 to 8. A
    // message/rfc822 part carries an envelope, a nested structure and a line count, which moves it
    // to 10. The disposition follows the MD5, so a text part has it at index 9.
    if (iequals(items[0].text, "text")) {
        md5 = 8;
    } else if (iequals(items[0].text, "message") && iequals(items[1].text, "rfc822")) {
        md5 = 10;
    }
    const Value* disposition = nullptr;
    if (items.size() > md5 + 1 && items[md5 + 1].is_list() && !items[md5 + 1].items.empty() &&
        items[md5 + 1].items[0].is_text()) {
        disposition = &items[md5 + 1];
        part.disposition = lower(disposition->items[0].text);
    }
    std::optional<std::string> name;
    // The disposition's filename is preferred; the content type's name parameter is the fallback
    // for parts without one.
    if (disposition != nullptr && disposition->items.size() > 1) {
        name = mime::named_parameter(parameter_list(disposition->items[1]), "filename");
    }
    if (!name) {
        name = mime::named_parameter(parameter_list(items[2]), "name");
    }
    // Some senders put encoded words inside a parameter. They are decoded before the UTF-8 step
    // below, so that step also covers what the decoding yields.
    if (name && name->find("=?") != std::string::npos) {
        name = mime::decode_name_words(*name);
    }
    // A name the server passes on as the sender wrote it may be in any charset; it reaches the
    // screen, the JSON answers and file names on disk, so it is kept as valid UTF-8.
    if (name) {
        name = core::unicode::make_valid_utf8(*name);
    }
    part.filename = std::move(name);
    return part;
}

// A single part of no size, as a server shows the content of a container it cannot split.
bool is_empty_leaf(const Value& s)
{
    // A leaf with too few fields to hold a size, or with an unreadable one, counts as empty as
    // well.
    return s.is_list() && !s.items.empty() && !s.items[0].is_list() &&
           (s.items.size() < 7 || s.items[6].number().value_or(0) == 0);
}

// Visits the structure depth first and appends leaves to `out`. False means the structure as a
// whole cannot be used and passes straight up through each level; true means carry on, even when
// nothing was added. After false, `out` may hold a partial list.
bool walk(const Value& s, const std::string& path, int depth, std::vector<BodyPart>& out)
{
    if (!s.is_list() || s.items.empty()) {
        return false;
    }
    if (s.items[0].is_list()) {
        // The outermost level has depth 0. A multipart that is too deep is skipped with true, so
        // its siblings are still listed.
        if (depth > max_structure_depth) {
            return true;
        }
        std::size_t n = 0;
        for (const auto& child : s.items) {
            if (!child.is_list()) {
                break; // the subtype and extension data follow the children
            }
            // Children are counted even if they add no part, because section numbers follow their
            // position. The second child of the root is "2", and its first child is "2.1".
            ++n;
            const auto child_path =
                path.empty() ? std::to_string(n) : fmt::format("{}.{}", path, n);
            if (!walk(child, child_path, depth + 1, out)) {
                return false;
            }
        }
        // A container that names no boundary cannot be split, and the server lists in its
        // place one empty part that hides the content: the structure says nothing of use, and
        // the message is read whole. Parameters sent as NIL are no parameters at all; children
        // listed with content are the container's own, boundary named or not.
        if (n == 1 && n + 1 < s.items.size() &&
            (s.items[n + 1].is_list() || s.items[n + 1].is_nil()) &&
            !mime::named_parameter(parameter_list(s.items[n + 1]), "boundary") &&
            is_empty_leaf(s.items[0])) {
            // With a single child, item 1 is the subtype and item 2 the parameters. False here
            // makes walk_body_structure return none, even when this container is nested inside a
            // larger structure.
            return false;
        }
        return true;
    }
    // Returning true at the limit keeps the parts already collected. Later leaves are not
    // examined, so a malformed one among them no longer fails the walk.
    if (out.size() >= max_body_parts) {
        return true;
    }
    // The path is empty only when the message itself is a single part, which IMAP addresses as
    // section 1.
    auto part = body_part_from_structure(s, path.empty() ? "1" : path);
    if (!part) {
        return false;
    }
    out.push_back(std::move(*part));
    return true;
}

// Gives 1 to 12, or 0 for an unknown name, which parse_internal_date treats as a failure.
int month_number(std::string_view name)
{
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i) {
        if (iequals(name, months[i])) {
            return i + 1;
        }
    }
    return 0;
}

std::optional<int> digits(std::string_view text)
{
    // Nine digits give at most 999999999, which fits an int, so the sum below cannot overflow.
    // Signs and spaces are refused too.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// "BODY[1.2]" → "1.2"; none for anything with a suffix or a partial range.
std::optional<std::string> plain_section_of(std::string_view item)
{
    if (!item.starts_with("BODY[") && !item.starts_with("body[")) {
        return std::nullopt;
    }
    auto close = item.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // The section starts after the five characters of "BODY[". In "BODY[1.2]" the bracket closes
    // at 8, so three characters are taken. "BODY[]" gives an empty string, which is a valid result
    // and differs from none.
    return std::string(item.substr(5, close - 5));
}

} // namespace

ServerFlags summarize_flags(const Value& flags)
{
    ServerFlags out;
    // An empty list is known and means that no flag is set; only a value that is not a list leaves
    // the flags unknown.
    if (!flags.is_list()) {
        out.known = false;
        return out;
    }
    for (const auto& flag : flags.items) {
        if (flag.is_atom("\\Seen")) {
            out.seen = true;
        } else if (flag.is_atom("\\Flagged")) {
            out.flagged = true;
        } else if (flag.is_atom("\\Answered")) {
            out.answered = true;
        }
    }
    return out;
}

std::optional<std::vector<BodyPart>> walk_body_structure(const Value& structure)
{
    // Parts are collected locally, so a walk that fails halfway exposes none of them.
    std::vector<BodyPart> parts;
    if (!walk(structure, "", 0, parts)) {
        return std::nullopt;
    }
    return parts;
}

std::string decode_rfc2231_value(std::string_view value)
{
    return mime::decode_extended_value(value);
}

std::optional<core::Timestamp> parse_internal_date(std::string_view text)
{
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly padded with a space.
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    // "17-Jul-1996 02:44:25 -0700" has its dashes at 2 and 6 and its space at 11, leaving 14
    // characters for time and zone.
    auto dash1 = text.find('-');
    auto dash2 = text.find('-', dash1 == std::string_view::npos ? 0 : dash1 + 1);
    auto space = text.find(' ');
    // The space must come after the second dash, otherwise the length of the year computed below
    // would wrap round.
    if (dash1 == std::string_view::npos || dash2 == std::string_view::npos ||
        space == std::string_view::npos || space < dash2) {
        return std::nullopt;
    }
    auto day = digits(text.substr(0, dash1));
    const int month = month_number(text.substr(dash1 + 1, dash2 - dash1 - 1));
    auto year = digits(text.substr(dash2 + 1, space - dash2 - 1));
    auto rest = text.substr(space + 1);
    // The length is tested before the indexing, so the fixed positions used here and below all
    // exist.
    if (!day || !month || !year || rest.size() != 14 || rest[2] != ':' || rest[5] != ':' ||
        rest[8] != ' ' || (rest[9] != '+' && rest[9] != '-')) {
        return std::nullopt;
    }
    auto hour = digits(rest.substr(0, 2));
    auto minute = digits(rest.substr(3, 2));
    auto second = digits(rest.substr(6, 2));
    auto zone = digits(rest.substr(10, 4));
    // A day number past 255 would wrap round to another day, not fail.
    if (!hour || !minute || !second || !zone || *hour > 23 || *minute > 59 || *second > 60 ||
        *day > 31 || *zone % 100 > 59) {
        // Second 60 is let through for leap seconds; in the sum below it simply becomes the first
        // second of the next minute.
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                              std::chrono::day(*day)};
    // Catches days the month does not have, such as 30 February, which pass the plain limit of 31.
    // It must come before the conversion to a day count.
    if (!date.ok() || *year > 9999) {
        return std::nullopt;
    }
    // The zone is hours times 100 plus minutes. For -0700, 700 gives 7 hours and 0 minutes, so the
    // offset is -25200 seconds. Subtracting it turns 02:44:25 local into 09:44:25 UTC.
    const int offset = ((*zone / 100) * 60 + *zone % 100) * 60 * (rest[9] == '-' ? -1 : 1);
    const auto seconds = sys_days(date).time_since_epoch().count() * 86400LL + *hour * 3600LL +
                         *minute * 60LL + *second - offset;
    if (seconds < -377'705'023'201LL || seconds > 253'402'207'200LL) {
        return std::nullopt;
    }
    return core::Timestamp(std::chrono::seconds(seconds));
}

namespace {

// A response that is given up after reading hands its header bytes over instead of copying
// them.
template <class R> std::optional<FetchedMessage> read_fetched_message(R& response)
{
    if (response.kind != Response::Kind::data || response.name != "FETCH" ||
        response.values.empty() || !response.values[0].is_list()) {
        return std::nullopt;
    }
    auto& items = response.values[0].items;
    FetchedMessage out;
    out.sequence = response.number.value_or(0);
    // The default is true, so it is cleared here and only a FLAGS item carrying a list sets it
    // again.
    out.flags.known = false;
    bool has_uid = false;
    bool has_date = false;
    bool has_header = false;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const auto& name = items[i];
        auto& value = items[i + 1];
        // Names and values alternate, so a name that is not an atom is skipped together with its
        // value.
        if (!name.is_atom()) {
            continue;
        }
        if (name.is_atom("UID")) {
            if (auto uid = value.number()) {
                out.uid = *uid;
                has_uid = true;
            }
        } else if (name.is_atom("FLAGS")) {
            out.flags = summarize_flags(value);
        } else if (name.is_atom("INTERNALDATE")) {
            // The first INTERNALDATE counts even if it cannot be read, since has_date is set
            // either way. For UID, FLAGS, RFC822.SIZE and BODYSTRUCTURE a later item replaces an
            // earlier one.
            if (!has_date && value.is_text()) {
                out.internal_date = parse_internal_date(value.text);
            }
            has_date = true;
        } else if (name.is_atom("RFC822.SIZE")) {
            out.size = value.number();
        } else if (name.is_atom("BODYSTRUCTURE")) {
            // Set apart from the parts, so a structure that came but could not be read (true, no
            // parts) differs from one that never came.
            out.has_structure = true;
            out.parts = walk_body_structure(value);
        } else if (!has_header &&
                   (name.is_atom("RFC822.HEADER") ||
                    plain_section_of(name.text) == std::optional<std::string>("HEADER") ||
                    plain_section_of(name.text) == std::optional<std::string>("header"))) {
            // A NIL header leaves out.has_header false, yet the local has_header is still set
            // below, so a later header item is not used in its place.
            if (value.is_string()) {
                out.has_header = true;
                // A const response allows only a copy. The branch is chosen at compile time, so
                // one body serves both callers.
                if constexpr (std::is_const_v<R>) {
                    out.header = value.text;
                } else {
                    out.header = std::move(value.text);
                }
            }
            has_header = true;
        }
    }
    // Without its UID the answer cannot be tied to a message, so the other items are dropped with
    // it.
    if (!has_uid) {
        return std::nullopt;
    }
    return out;
}

} // namespace

std::optional<FetchedMessage> fetched_message_from(const Response& response)
{
    return read_fetched_message(response);
}

// Afterwards the response's header text is in a moved-from state and must not be read; its other
// items are unchanged.
std::optional<FetchedMessage> take_fetched_message(Response& response)
{
    return read_fetched_message(response);
}

namespace {

// The value of the last BODY[<section>] item of a FETCH response, or none.
template <class R> auto* section_value(R& response, std::string_view section)
{
    // The type follows the constness of the response, giving a pointer to const or to mutable
    // Value. decltype does not evaluate its operand, so an empty values list does no harm here.
    decltype(&response.values[0]) found = nullptr;
    if (response.kind != Response::Kind::data || response.name != "FETCH" ||
        response.values.empty() || !response.values[0].is_list()) {
        return found;
    }
    auto& items = response.values[0].items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (!items[i].is_atom()) {
            continue;
        }
        auto item_section = plain_section_of(items[i].text);
        if (item_section && *item_section == section && items[i + 1].is_string()) {
            // The search goes on after a match, so a later item for the same section replaces it.
            // The pointer refers into the response and is valid only while that lives unchanged.
            found = &items[i + 1];
        }
    }
    return found;
}

} // namespace

std::optional<std::string> body_section_bytes(const Response& response, std::string_view section)
{
    if (const auto* value = section_value(response, section)) {
        return value->text;
    }
    return std::nullopt;
}

std::optional<std::string> take_body_section_bytes(Response& response, std::string_view section)
{
    if (auto* value = section_value(response, section)) {
        // Only the text of the matching item is moved out, so a second call for the same section
        // would not get the bytes again.
        return std::move(value->text);
    }
    return std::nullopt;
}

MessageSummary summary_from_fetch(const FetchedMessage& message)
{
    mime::FetchDetails details;
    details.uid = message.uid;
    details.internalDate = message.internal_date;
    details.size = message.size;
    details.isSeen = message.flags.seen;
    details.isFlagged = message.flags.flagged;
    details.isAnswered = message.flags.answered;
    // The attachments come from the structure, not from the header. Without readable parts the
    // list stays empty and the message is shown as having none.
    if (message.parts) {
        for (const auto& part : *message.parts) {
            if (mime::is_attachment_part(part)) {
                details.attachmentNames.push_back(mime::part_file_name(part));
            }
        }
    }
    details.hasAttachments = !details.attachmentNames.empty();
    return mime::summarize_message_headers(message.header, details);
}

// The date is the current time, because nothing better is known. The address stays empty, and
// is_unreadable_summary relies on that together with the fixed subject and sender name.
MessageSummary unreadable_message_summary(std::uint32_t uid)
{
    core::Contact sender;
    sender.name = std::string(mime::unknown_sender);
    const auto now = platform::system_now_precise();
    return mime::placeholder_summary(uid, unreadable_subject, sender,
                                     core::Timestamp(now.time_since_epoch()));
}

MessageSummary incomplete_message_summary(const FetchedMessage& message)
{
    auto summary = unreadable_message_summary(message.uid);
    if (message.internal_date) {
        summary.date = *message.internal_date;
    }
    summary.isSeen = message.flags.seen;
    summary.isFlagged = message.flags.flagged;
    summary.isAnswered = message.flags.answered;
    return summary;
}

bool is_unreadable_summary(const MessageSummary& summary)
{
    return summary.subject == unreadable_subject && !summary.messageID && !summary.size &&
           summary.from.address.empty() && summary.from.name == mime::unknown_sender;
}

std::string imap_search_date(core::Timestamp instant, const platform::TimeZone& zone)
{
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    // The calendar day depends on the zone: 23:30 UTC on 4 March is already 5 March one hour
    // further east.
    const auto local = zone.to_local(ms);
    // A search date has a four-digit year: an age reaching back further (older_than:3000y)
    // asks from the year 1000, before any mail, rather than have the whole search refused.
    if (local.year < 1000)
        return "1-Jan-1000";
    if (local.year > 9999)
        return "31-Dec-9999";
    // The month names are fixed English, as IMAP requires, and not taken from the locale. The day
    // is not padded.
    return fmt::format("{}-{}-{}", local.day, months[(local.month - 1) % 12], local.year);
}

// Each inner vector is one complete key, and IMAP joins keys by AND, so every added key narrows
// the result. Keywords and dates go in as raw arguments, words from the user as free text.
std::vector<std::vector<Arg>> search_keys(const core::SearchQuery& query,
                                          const platform::TimeZone& zone)
{
    std::vector<std::vector<Arg>> keys;
    for (const auto& word : query.words) {
        keys.push_back(args(raw("TEXT"), free_text(word)));
    }
    for (const auto& word : query.excludedWords) {
        keys.push_back(args(raw("NOT"), raw("TEXT"), free_text(word)));
    }
    for (const auto& term : query.from) {
        keys.push_back(args(raw("FROM"), free_text(term)));
    }
    for (const auto& term : query.recipients) {
        // OR takes exactly two keys, so a term may match in either To or Cc while still counting
        // as one condition.
        keys.push_back(args(raw("OR"), raw("TO"), free_text(term), raw("CC"), free_text(term)));
    }
    for (const auto& term : query.subject) {
        keys.push_back(args(raw("SUBJECT"), free_text(term)));
    }
    // Three cases: unset adds no key, true asks for SEEN, and false asks for UNSEEN.
    if (query.seen) {
        keys.push_back(args(raw(*query.seen ? "SEEN" : "UNSEEN")));
    }
    if (query.flagged) {
        keys.push_back(args(raw("FLAGGED")));
    }
    if (query.after) {
        // SINCE includes the named day and BEFORE excludes it. Both compare whole dates, so the
        // time of day in the query has no effect beyond choosing the local date.
        keys.push_back(args(raw("SINCE"), raw(imap_search_date(*query.after, zone))));
    }
    if (query.before) {
        keys.push_back(args(raw("BEFORE"), raw(imap_search_date(*query.before, zone))));
    }
    return keys;
}

std::vector<std::string> search_criteria(const core::SearchQuery& query,
                                         const platform::TimeZone& zone)
{
    std::vector<std::string> texts;
    for (const auto& key : search_keys(query, zone)) {
        std::string text;
        for (const auto& arg : key) {
            // The separator is skipped while the text is empty, so an excluded word "invoice"
            // becomes NOT TEXT "invoice" with no leading space.
            text += text.empty() ? "" : " ";
            text += arg.kind == Arg::Kind::raw ? arg.text : quote_imap_string(arg.text);
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

// Joins the numbers of several SEARCH responses in the order received. Nothing is sorted and
// duplicates stay; values that are not numbers are skipped.
std::vector<std::uint32_t> search_uids(const std::vector<Response>& untagged)
{
    std::vector<std::uint32_t> out;
    for (const auto& response : untagged) {
        if (response.kind != Response::Kind::data || response.name != "SEARCH") {
            continue;
        }
        for (const auto& value : response.values) {
            // UIDs start at 1: a 0 names no message.
            if (auto uid = value.number(); uid && *uid != 0) {
                out.push_back(*uid);
            }
        }
    }
    return out;
}

// Argument 0 is the UIDVALIDITY, which is not used; 1 holds the source UIDs and 2 the new ones.
// Sources 4,7:8 with targets 20:22 add 4→20, 7→21 and 8→22 and give 6. If `moved` holds only 7,
// just 7→21 is added, but the result is still 6.
std::size_t collect_copyuid(const Response& response, std::map<std::uint32_t, std::uint32_t>& map,
                            const std::set<std::uint32_t>* moved)
{
    if (!response.is_status(Status::ok) || !response.code || response.code->name != "COPYUID") {
        return 0;
    }
    const auto& args = response.code->args;
    if (args.size() < 3 || !args[1].is_text() || !args[2].is_text()) {
        return 0;
    }
    std::vector<UidSetItem> source_items;
    std::vector<UidSetItem> target_items;
    // Both sets must parse before the map is touched, so a malformed code leaves it as it was.
    if (!parse_uid_set(args[1].text, source_items) || !parse_uid_set(args[2].text, target_items)) {
        return 0;
    }
    const auto source = expand_uid_set(source_items);
    const auto target = expand_uid_set(target_items);
    // Sets of different lengths do not say which copy belongs to which message: pairing them
    // by position would give a message the UID of another, and a later undo or removal would
    // act on that other message. Such a code is not used.
    if (source.size() == target.size()) {
        for (std::size_t k = 0; k < source.size(); ++k) {
            if (!moved || moved->contains(source[k])) {
                // Assignment replaces an earlier entry for the same source UID, so the last
                // response read decides.
                map[source[k]] = target[k];
            }
        }
    }
    // The count covers both sets even if their lengths differ and no pair was added. A caller can
    // thus tell an unpaired code from an absent one, which gives 0.
    return source.size() + target.size();
}

// Argument 1 is read as a set because one APPEND may store several messages; only the first UID is
// given back. An absent code, an unreadable set and an empty one all give none.
std::optional<std::uint32_t> appended_uid(const Response& completion)
{
    if (!completion.code || completion.code->name != "APPENDUID" ||
        completion.code->args.size() < 2 || !completion.code->args[1].is_text()) {
        return std::nullopt;
    }
    std::vector<UidSetItem> items;
    if (!parse_uid_set(completion.code->args[1].text, items)) {
        return std::nullopt;
    }
    auto uids = expand_uid_set(items);
    if (uids.empty()) {
        return std::nullopt;
    }
    return uids.front();
}

} // namespace wh::imap

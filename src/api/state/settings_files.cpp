/*
 * Turns the text of the settings files into records and back, and moves that text to and from
 * disk. Reading goes through read_file_text: the text is checked and parsed by
 * parse_settings_json, then a record reader picks out the fields with typed reads that throw
 * Invalid, which ends as an empty result. An absent field is tolerated unless the reader asks for
 * it with required(), and unknown keys are ignored. Each settings_file_text overload is the
 * counterpart of one reader, so key names and null handling must be changed in both together.
 */
#include "api/state/settings_files.hpp"

#include "platform/json.hpp"
#include "platform/json_walk.hpp"
#include "platform/private_files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace wh::api {

namespace {

using Json = nlohmann::json;
using OutJson = nlohmann::ordered_json;

// This is 33,554,432 bytes; read_small_file still accepts a file of exactly that size.
constexpr std::uintmax_t max_settings_file_bytes = 32u << 20;
// The deepest records read here need five levels, for example top, "tally", "days", one day, one
// client. A record that nests further than 16 would need this raised, or its file would be
// refused.
constexpr std::size_t max_settings_depth = 16;
// What a settings file may take once read: a tiny value of the text takes tens of bytes.
constexpr std::size_t max_settings_memory = 256u << 20;

// A name's position is the number of its SendCheck, used in both directions, so this list and the
// enumeration have to change together.
constexpr std::array<std::string_view, 6> send_check_names = {
    "attachment", "replyAll", "sensitive", "recipients", "unfinished", "duplicate",
};
constexpr std::array<std::string_view, 3> policy_names = {"trusted", "ask", "always"};

// The choice whose name, in declaration order, is `name`.
template <class Choice, std::size_t N>
std::optional<Choice> choice_named(const std::array<std::string_view, N>& names,
                                   std::string_view name)
{
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return std::nullopt;
    // The position becomes the choice's number: "ask" is at index 1 of policy_names and gives the
    // policy numbered 1.
    return static_cast<Choice>(found - names.begin());
}

// A value that makes the whole file invalid.
struct Invalid : std::runtime_error {
    // Thrown by the typed reads at any depth and caught in read_file_text and read_brief_prefs,
    // where the text is dropped and the result is none.
    Invalid() : std::runtime_error("invalid settings file") {}
};

// ---- Parsing with the key rules of the settings files: a record's key given twice makes the
// file invalid, while in the maps (addresses, days, seen keys, draft ids) the later value wins.
// `map_paths` names the objects that are maps, as "/"-joined key paths from the top ("*" stands
// for any one key).

bool path_matches(std::string_view pattern, std::string_view path)
{
    while (true) {
        if (pattern.empty() || path.empty())
            return pattern.empty() && path.empty();
        // Both start with "/".
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        // For the last segment find gives npos; min turns that into the remaining length, the most
        // that remove_prefix may be given.
        const auto pattern_end = std::min(pattern.find('/'), pattern.size());
        const auto path_end = std::min(path.find('/'), path.size());
        const auto segment = pattern.substr(0, pattern_end);
        if (segment != "*" && segment != path.substr(0, path_end))
            return false;
        pattern.remove_prefix(pattern_end);
        path.remove_prefix(path_end);
    }
}

// Walks the text once without building it, refusing a record's key given twice and nesting
// deeper than any settings record has. The library's own reader with a callback was used
// before: it searches an array for discarded elements each time one of its objects closes, so
// a file holding a long list of small records took hours to read and the program never
// started.
class KeyRules : public platform::JsonShapeWalker {
public:
    explicit KeyRules(std::initializer_list<std::string_view> map_paths) : map_paths_(map_paths)
    {
    }

    bool repeated_record_key() const { return repeated_record_key_; }

    bool start_object(std::size_t) { return enter(true); }
    bool start_array(std::size_t) { return enter(false); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool key(Json::string_t& key)
    {
        Frame& top = frames_.back();
        // Kept so that enter() can name the object or array that follows as this key's value.
        top.last_key = key;
        // The key is recorded in every object, but a repeat is refused only where the path matches
        // no map pattern. In the compose file "sendChecks" twice at the top stops the parse, while
        // one address twice under "/sendChecks/quiet" passes.
        if (!top.keys.insert(key).second && !is_map(top.path)) {
            repeated_record_key_ = true;
            return false;
        }
        return true;
    }

private:
    // One object or array that is still open. The path is what the map patterns are compared with;
    // the key set and the last key are filled only for objects.
    struct Frame {
        bool object = false;
        std::string path;
        std::set<std::string> keys;
        std::string last_key;
    };

    bool is_map(const std::string& path) const
    {
        return std::any_of(map_paths_.begin(), map_paths_.end(),
                           [&](std::string_view pattern) { return path_matches(pattern, path); });
    }

    // Opens a frame whose path is the parent's path plus the key it stands under, or "[]" inside
    // an array. The top has the empty path, an array under "list" has "/list", and an object in
    // that array has "/list/[]". A seventeenth level returns false, which stops the parse.
    bool enter(bool object)
    {
        // No settings record nests deeply; a file that does is not ours, and its nesting
        // must not cost memory.
        if (frames_.size() >= max_settings_depth)
            return false;
        std::string path;
        if (!frames_.empty()) {
            const Frame& parent = frames_.back();
            // Keys holding "/" cannot name a record field, so they never match a map pattern.
            path = parent.path + "/" + (parent.object ? parent.last_key : std::string("[]"));
        }
        // The path is finished before the push, because growing the vector would leave a reference
        // to the parent frame dangling.
        frames_.push_back({object, std::move(path), {}, {}});
        return true;
    }

    bool leave()
    {
        frames_.pop_back();
        return true;
    }

    // Refers to the caller's braced list without copying its elements, so a KeyRules must not
    // outlive that list.
    std::initializer_list<std::string_view> map_paths_;
    std::vector<Frame> frames_;
    bool repeated_record_key_ = false;
};

// Reads the text twice: first with KeyRules, which builds no values and refuses bad syntax, deep
// nesting and repeated record keys, then with the parser that builds the tree under a memory
// limit. None covers every refusal, without saying which it was.
std::optional<Json> parse_settings_json(std::string_view text,
                                        std::initializer_list<std::string_view> map_paths)
{
    // The JSON library takes a raw NUL byte as the end of the input, so whatever followed it would
    // go unread. Such a text is refused whole.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    KeyRules rules(map_paths);
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &rules) || rules.repeated_record_key())
            return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // The key rules hold, so keeping the last of a repeated key only concerns the maps.
    auto value = platform::parse_json(text, platform::RepeatedKeys::keep_last,
                                      max_settings_memory);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// ---- Typed reads that throw Invalid.

const Json& object(const Json& value)
{
    if (!value.is_object())
        throw Invalid();
    return value;
}

// Gives a null pointer for an absent key, while a JSON null counts as present. On a value that is
// no object, find reports nothing, so every field would look absent; the readers call object()
// first to refuse that.
const Json* member(const Json& record, std::string_view key)
{
    auto found = record.find(std::string(key));
    return found == record.end() ? nullptr : &*found;
}

const Json& required(const Json& record, std::string_view key)
{
    const Json* value = member(record, key);
    if (!value)
        throw Invalid();
    return *value;
}

bool boolean(const Json& value)
{
    if (!value.is_boolean())
        throw Invalid();
    return value.get<bool>();
}

std::string text(const Json& value)
{
    if (!value.is_string())
        throw Invalid();
    return value.get<std::string>();
}

// The parser stores a whole number without a minus sign as unsigned, which is what is tested here.
// So 4294967295 is accepted, while -1, 2.5 and 4294967296 throw.
std::uint32_t count(const Json& value)
{
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    throw Invalid();
}

// Values without a minus sign arrive as unsigned and are compared with the signed maximum before
// the cast.
std::int64_t signed64(const Json& value)
{
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    // is_number_integer() is also true for unsigned values, so they are excluded here. Otherwise
    // 9223372036854775808, turned away by the first test, would wrap to a negative number.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    throw Invalid();
}

std::vector<std::string> texts(const Json& value)
{
    if (!value.is_array())
        throw Invalid();
    std::vector<std::string> out;
    // One item that is not a string refuses the whole list, and with it the file.
    for (const Json& item : value)
        out.push_back(text(item));
    return out;
}

// Only absence gives none; a value that is present but of the wrong kind still throws from the
// read function.
template <class Read> auto optional_member(const Json& record, std::string_view key, Read read)
{
    const Json* value = member(record, key);
    return value ? std::optional(read(*value)) : std::nullopt;
}

// Runs a record reader; any refusal gives none.
template <class Record, class Read>
std::optional<Record> read_file_text(std::string_view text_in,
                                     std::initializer_list<std::string_view> map_paths, Read read)
{
    auto parsed = parse_settings_json(text_in, map_paths);
    if (!parsed)
        return std::nullopt;
    // A top level that is not an object is refused here, as is a wrong value anywhere below. The
    // record is returned complete or not at all, so callers never see one half filled.
    try {
        return read(object(*parsed));
    } catch (const Invalid&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// ---- The records.

std::set<SendCheck> send_check_set(const Json& value)
{
    std::set<SendCheck> checks;
    for (const auto& name : texts(value)) {
        // An unknown name is skipped instead of making the file invalid: ["replyAll", "other"]
        // gives just the replyAll check. An item that is not a string still throws.
        if (auto check = send_check_from_name(name))
            checks.insert(*check);
    }
    return checks;
}

OutJson send_check_list(const std::set<SendCheck>& checks)
{
    OutJson list = OutJson::array();
    // The set is walked in the enumeration's order, so the same checks give the same list however
    // they were added.
    for (const SendCheck check : checks)
        list.push_back(send_check_name(check));
    return list;
}

SendCheckPrefs read_send_check_prefs(const Json& record)
{
    object(record);
    SendCheckPrefs prefs;
    if (const Json* off = member(record, "off"))
        prefs.off = send_check_set(*off);
    if (const Json* limit = member(record, "replyAllLimit"))
        prefs.replyAllLimit = signed64(*limit);
    if (const Json* quiet = member(record, "quiet")) {
        for (const auto& [address, checks] : object(*quiet).items()) {
            auto set = send_check_set(checks);
            // An address whose list is empty or holds only unknown names gets no entry, so it is
            // gone from the file after the next save.
            if (!set.empty())
                prefs.quiet[address] = std::move(set);
        }
    }
    return prefs;
}

ComposePrefs read_compose(const Json& record)
{
    ComposePrefs prefs;
    // An explicit null is not the same as an absent key here: count() refuses it and the file with
    // it.
    if (const Json* seconds = member(record, "undoSendSeconds"))
        prefs.undoSendSeconds = count(*seconds);
    if (const Json* checks = member(record, "sendChecks"))
        prefs.sendChecks = read_send_check_prefs(*checks);
    return prefs;
}

DesktopSettings read_desktop_settings(const Json& record)
{
    object(record);
    DesktopSettings settings;
    // Pairing each key with its field lets one loop read them all. A new switch needs a line here
    // and one in the matching settings_file_text.
    const std::pair<std::string_view, bool DesktopSettings::*> fields[] = {
        {"keepRunning", &DesktopSettings::keepRunning},
        {"openAtSignIn", &DesktopSettings::openAtSignIn},
        {"notifyNewMail", &DesktopSettings::notifyNewMail},
        {"checkForUpdates", &DesktopSettings::checkForUpdates},
    };
    for (const auto& [key, field] : fields) {
        if (const Json* value = member(record, key))
            settings.*field = boolean(*value);
    }
    return settings;
}

DesktopState read_desktop(const Json& record)
{
    DesktopState state;
    if (const Json* settings = member(record, "settings"))
        state.settings = read_desktop_settings(*settings);
    // The writer puts null for "no check yet", so null has to read as absent here, unlike in the
    // fields around it.
    if (const Json* last = member(record, "lastUpdateCheckMs"); last && !last->is_null())
        state.lastUpdateCheckMs = signed64(*last);
    if (const Json* told = member(record, "toldStillRunning"))
        state.toldStillRunning = boolean(*told);
    return state;
}

RemoteImagesPrefs read_remote_images(const Json& record)
{
    RemoteImagesPrefs prefs;
    if (const Json* policy = member(record, "remoteImages")) {
        // An unknown policy name refuses the file, whereas unknown send-check names are passed
        // over.
        auto parsed = remote_images_policy_from_name(text(*policy));
        if (!parsed)
            throw Invalid();
        prefs.policy = *parsed;
    }
    if (const Json* messages = member(record, "reader.remoteContentMessages"))
        prefs.messages = texts(*messages);
    if (const Json* senders = member(record, "reader.remoteContentSenders")) {
        for (auto& sender : texts(*senders))
            prefs.senders.insert(std::move(sender));
    }
    return prefs;
}

PrivacyTally read_privacy(const Json& record)
{
    PrivacyTally tally;
    // Both "days" and "seen" are required, as are the four counts of each day, so even "{}" is
    // refused as a privacy file.
    for (const auto& [day, counts] : object(required(record, "days")).items()) {
        if (!is_calendar_date(day))
            throw Invalid();
        object(counts);
        // The values are given by position, so their order has to follow the fields of
        // TallyCounts.
        tally.days[day] = TallyCounts{
            count(required(counts, "trackers")), count(required(counts, "links")),
            count(required(counts, "imageMessages")), count(required(counts, "failedSenders"))};
    }
    // Here the date is the value and the key is free text, the reverse of "days", so the date
    // check applies to the value.
    for (const auto& [key, day] : object(required(record, "seen")).items()) {
        std::string date = text(day);
        if (!is_calendar_date(date))
            throw Invalid();
        tally.seen[key] = std::move(date);
    }
    return tally;
}

HygienePrefs read_hygiene(const Json& record)
{
    HygienePrefs prefs;
    // The number is kept as the file has it, even out of range; waiting_on_days_from_file does the
    // clamping.
    if (const Json* days = member(record, "waitingOnDays"); days && !days->is_null())
        prefs.waitingOnDays = signed64(*days);
    return prefs;
}

core::Timestamp timestamp(const Json& value)
{
    auto parsed = core::parse_timestamp(text(value));
    if (!parsed)
        throw Invalid();
    return *parsed;
}

AssistantsState read_assistants(const Json& record)
{
    AssistantsState state;
    if (const Json* settings = member(record, "settings")) {
        object(*settings);
        if (const Json* on = member(*settings, "isOn"))
            state.settings.isOn = boolean(*on);
        if (const Json* excluded = member(*settings, "excludedAccounts")) {
            for (auto& id : texts(*excluded))
                state.settings.excludedAccounts.insert(std::move(id));
        }
    }
    if (const Json* tally = member(record, "tally")) {
        object(*tally);
        if (const Json* days = member(*tally, "days")) {
            for (const auto& [day, clients] : object(*days).items()) {
                // The day's entry is created before its clients are read, so a day with an empty
                // object stays in the tally without clients. Day keys are not checked as dates
                // here, unlike in read_privacy.
                auto& by_client = state.tally.days[day];
                for (const auto& [client, counts] : object(clients).items()) {
                    object(counts);
                    AssistantCounts read;
                    // An absent count reads as 0, while one of the wrong kind still refuses the
                    // file.
                    read.conversations =
                        optional_member(counts, "conversations", count).value_or(0);
                    read.lookups = optional_member(counts, "lookups", count).value_or(0);
                    read.drafts = optional_member(counts, "drafts", count).value_or(0);
                    by_client[client] = read;
                }
            }
        }
        if (const Json* last = member(*tally, "lastConnected"); last && !last->is_null())
            state.tally.lastConnected = timestamp(*last);
    }
    if (const Json* marks = member(record, "marks")) {
        object(*marks);
        // The file's "marks" is a record whose own "marks" member maps draft ids to marks, hence
        // the two steps and the map path "/marks/marks".
        if (const Json* inner = member(*marks, "marks")) {
            for (const auto& [draft_id, mark] : object(*inner).items()) {
                object(mark);
                // All three fields are required, so one incomplete mark refuses the whole
                // assistants file.
                state.marks.marks[draft_id] = DraftMark{text(required(mark, "client")),
                                                        texts(required(mark, "neverWrittenTo")),
                                                        timestamp(required(mark, "savedAt"))};
            }
        }
    }
    return state;
}

} // namespace

std::string_view send_check_name(SendCheck check)
{
    // The value is used directly as an index, so it must be one of the choices listed in the
    // table.
    return send_check_names[static_cast<std::size_t>(check)];
}

std::optional<SendCheck> send_check_from_name(std::string_view name)
{
    return choice_named<SendCheck>(send_check_names, name);
}

std::string_view remote_images_policy_name(RemoteImagesPolicy policy)
{
    return policy_names[static_cast<std::size_t>(policy)];
}

std::expected<RemoteImagesPolicy, std::string> remote_images_policy_from_name(std::string_view name)
{
    if (auto policy = choice_named<RemoteImagesPolicy>(policy_names, name))
        return *policy;
    // The names are spelled out by hand, so this sentence has to follow any change to
    // policy_names.
    return std::unexpected("unknown variant `" + std::string(name) +
                           "`, expected one of `trusted`, `ask`, `always`");
}

bool is_calendar_date(std::string_view date)
{
    // The length is tested first, which makes every fixed position read below valid.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return false;
    auto number = [&](std::size_t from, std::size_t length) {
        int value = 0;
        for (std::size_t i = from; i < from + length; ++i) {
            // The -1 for a non-digit fails the later range tests: below 0 for the year, below 1
            // for the month and the day.
            if (date[i] < '0' || date[i] > '9')
                return -1;
            value = value * 10 + (date[i] - '0');
        }
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 is a leap year, so 2024-02-29 passes, and 2000 is one through the 400 rule. 1900 is
    // not, so 1900-02-29 fails against 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is already known to be 1 to 12, so the index stays within the table.
    const int last = month == 2 && leap ? 29 : month_days[month - 1];
    return day <= last;
}

std::int64_t clamp_waiting_on_days(std::int64_t days)
{
    return std::clamp(days, min_waiting_on_days, max_waiting_on_days);
}

std::optional<ComposePrefs> read_compose_prefs(std::string_view text_in)
{
    // Only the addresses under "quiet" form a map; a key given twice anywhere else refuses the
    // file.
    return read_file_text<ComposePrefs>(text_in, {"/sendChecks/quiet"}, read_compose);
}

std::optional<DesktopState> read_desktop_state(std::string_view text_in)
{
    return read_file_text<DesktopState>(text_in, {}, read_desktop);
}

std::optional<RemoteImagesPrefs> read_remote_images_prefs(std::string_view text_in)
{
    return read_file_text<RemoteImagesPrefs>(text_in, {}, read_remote_images);
}

std::optional<PrivacyTally> read_privacy_tally(std::string_view text_in)
{
    return read_file_text<PrivacyTally>(text_in, {"/days", "/seen"}, read_privacy);
}

std::optional<HygienePrefs> read_hygiene_prefs(std::string_view text_in)
{
    return read_file_text<HygienePrefs>(text_in, {}, read_hygiene);
}

std::optional<AssistantsState> read_assistants_state(std::string_view text_in)
{
    // The second pattern makes the clients of each day a map as well. A client's counts lie one
    // level deeper and remain a record, so "lookups" given twice is refused.
    return read_file_text<AssistantsState>(
        text_in, {"/tally/days", "/tally/days/*", "/marks/marks"}, read_assistants);
}

std::optional<std::optional<BriefPrefs>> read_brief_prefs(std::string_view section)
{
    auto parsed = parse_settings_json(section, {});
    if (!parsed)
        return std::nullopt;
    // There are three outcomes: the outer none for an invalid section, an engaged but empty value
    // for null, and the record itself. read_file_text would refuse null at the top, so this
    // function does its own reading.
    if (parsed->is_null())
        return std::optional<BriefPrefs>();
    try {
        object(*parsed);
        return std::optional<BriefPrefs>(BriefPrefs{boolean(required(*parsed, "enabled")),
                                                    signed64(required(*parsed, "minute"))});
    } catch (const Invalid&) {
        return std::nullopt;
    }
}

std::string settings_file_text(const ComposePrefs& prefs)
{
    // The ordered JSON type writes keys in the order they are added, so the order of the
    // assignments in these writers is the order of the fields in the file.
    OutJson quiet = OutJson::object();
    for (const auto& [address, checks] : prefs.sendChecks.quiet) // std::map: ascending bytes
        quiet[address] = send_check_list(checks);
    OutJson checks = OutJson::object();
    checks["off"] = send_check_list(prefs.sendChecks.off);
    checks["replyAllLimit"] = prefs.sendChecks.replyAllLimit;
    checks["quiet"] = std::move(quiet);
    OutJson file = OutJson::object();
    file["undoSendSeconds"] = prefs.undoSendSeconds;
    file["sendChecks"] = std::move(checks);
    return platform::write_json_pretty(file);
}

std::string settings_file_text(const DesktopState& state)
{
    OutJson settings = OutJson::object();
    settings["keepRunning"] = state.settings.keepRunning;
    settings["openAtSignIn"] = state.settings.openAtSignIn;
    settings["notifyNewMail"] = state.settings.notifyNewMail;
    settings["checkForUpdates"] = state.settings.checkForUpdates;
    OutJson file = OutJson::object();
    file["settings"] = std::move(settings);
    // Wrapping both branches gives the conditional one type; null is what read_desktop takes as no
    // check yet.
    file["lastUpdateCheckMs"] =
        state.lastUpdateCheckMs ? OutJson(*state.lastUpdateCheckMs) : OutJson(nullptr);
    file["toldStillRunning"] = state.toldStillRunning;
    return platform::write_json_pretty(file);
}

std::string settings_file_text(const RemoteImagesPrefs& prefs)
{
    OutJson file = OutJson::object();
    file["remoteImages"] = remote_images_policy_name(prefs.policy);
    file["reader.remoteContentMessages"] = prefs.messages;
    file["reader.remoteContentSenders"] = OutJson(prefs.senders);
    return platform::write_json_pretty(file);
}

std::string settings_file_text(const PrivacyTally& tally)
{
    // Begun as an object because a default-made value is null: with no day recorded, "days" would
    // be written as null and read_privacy would refuse the file. "seen" below needs the same.
    OutJson days = OutJson::object();
    for (const auto& [day, counts] : tally.days) {
        OutJson entry = OutJson::object();
        entry["trackers"] = counts.trackers;
        entry["links"] = counts.links;
        entry["imageMessages"] = counts.imageMessages;
        entry["failedSenders"] = counts.failedSenders;
        days[day] = std::move(entry);
    }
    OutJson seen = OutJson::object();
    for (const auto& [key, day] : tally.seen)
        seen[key] = day;
    OutJson file = OutJson::object();
    file["days"] = std::move(days);
    file["seen"] = std::move(seen);
    return platform::write_json_compact(file);
}

std::string settings_file_text(const HygienePrefs& prefs)
{
    OutJson file = OutJson::object();
    file["waitingOnDays"] = prefs.waitingOnDays ? OutJson(*prefs.waitingOnDays) : OutJson(nullptr);
    return platform::write_json_pretty(file);
}

std::string settings_file_text(const AssistantsState& state)
{
    OutJson settings = OutJson::object();
    settings["isOn"] = state.settings.isOn;
    settings["excludedAccounts"] = OutJson(state.settings.excludedAccounts);
    OutJson days = OutJson::object();
    for (const auto& [day, clients] : state.tally.days) {
        OutJson by_client = OutJson::object();
        for (const auto& [client, counts] : clients) {
            OutJson entry = OutJson::object();
            entry["conversations"] = counts.conversations;
            entry["lookups"] = counts.lookups;
            entry["drafts"] = counts.drafts;
            by_client[client] = std::move(entry);
        }
        days[day] = std::move(by_client);
    }
    OutJson tally = OutJson::object();
    tally["days"] = std::move(days);
    // The time is stored as text, which timestamp() must be able to parse again; null stands for
    // no connection so far.
    tally["lastConnected"] = state.tally.lastConnected
                                 ? OutJson(core::format_timestamp(*state.tally.lastConnected))
                                 : OutJson(nullptr);
    OutJson marks = OutJson::object();
    for (const auto& [draft_id, mark] : state.marks.marks) {
        OutJson entry = OutJson::object();
        entry["client"] = mark.client;
        entry["neverWrittenTo"] = mark.neverWrittenTo;
        entry["savedAt"] = core::format_timestamp(mark.savedAt);
        marks[draft_id] = std::move(entry);
    }
    // Puts the map inside a record of its own, giving the doubled "marks" that read_assistants
    // looks for.
    OutJson marks_record = OutJson::object();
    marks_record["marks"] = std::move(marks);
    OutJson file = OutJson::object();
    file["settings"] = std::move(settings);
    file["tally"] = std::move(tally);
    file["marks"] = std::move(marks_record);
    return platform::write_json_pretty(file);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path)
{
    std::error_code error;
    // With an error code given, a missing or unreachable path yields false instead of an
    // exception, and a folder is turned away too.
    if (!std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    // Far beyond any real settings file; a bigger one is not ours and is not read into memory.
    const auto size = std::filesystem::file_size(path, error);
    // After a failed call the size is the largest value of its type and no real length, so the
    // error is tested first.
    if (error || size > max_settings_file_bytes)
        return std::nullopt;
    // Binary mode keeps line ends as stored on systems that would otherwise translate them.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream contents;
    // With an empty file this sets the fail state on the output stream, not on the input, so the
    // result is an empty text and not none. The JSON parse then refuses it.
    contents << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(contents).str();
}

std::expected<void, SettingsWriteError> write_settings_text(const std::filesystem::path& path,
                                                            std::string_view text_in)
{
    auto written = platform::write_private_file(path, text_in);
    if (written)
        return {};
    // The system's own words are used when there is an error code, and the writer's message
    // otherwise.
    const std::string words =
        written.error().code ? written.error().code.message() : written.error().message;
    return std::unexpected(SettingsWriteError{"Settings couldn't be saved: " + words});
}

std::optional<std::int64_t>
waiting_on_days_from_file(const std::optional<std::filesystem::path>& path)
{
    const auto prefs = read_settings_file<HygienePrefs>(path);
    // No stored number stays none, so the caller can tell it from a choice; only a stored number
    // is brought into range.
    if (!prefs.waitingOnDays)
        return std::nullopt;
    return clamp_waiting_on_days(*prefs.waitingOnDays);
}

} // namespace wh::api

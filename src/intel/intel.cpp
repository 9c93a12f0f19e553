/*
 * Loads and writes the AI settings, decides whether a use may go to the cloud, and keeps count of
 * cloud requests and of the pause after failures. Intel::make turns the file text into IntelPrefs,
 * joins it with what the key store holds and puts the result into one IntelState; save goes the
 * other way. A cloud generation gets a mark from record_cloud_use, and its success or failure
 * hands that mark back, so a late result can be told from a current one. The policy functions then
 * read the tally and pause left behind. The state mutex behind with_state is not recursive, so
 * save and the policy functions must be called after with_state returns, not from inside it.
 */
#include "intel/intel.hpp"

#include "intel/ai/local_server.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/pass.hpp"
#include "platform/json.hpp"
#include "platform/json_walk.hpp"
#include "platform/private_files.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace wh::intel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the stored switch-on times.
constexpr double reference_epoch_seconds = 978307200.0;

// Inverse of reference_seconds: shifts the stored count to the 1970 epoch, so 0.0 becomes
// 978307200000 ms, the start of 2001. None for a value that is not finite or is out of range; the
// caller then drops that entry.
std::optional<Instant> instant_from_reference_seconds(double seconds)
{
    // NaN compares false with both bounds below, so it would pass the range test and reach the
    // integer cast.
    if (!std::isfinite(seconds))
        return std::nullopt;
    // Rounded, not cut: most millisecond fractions have no exact double, and cutting could lose
    // one millisecond on each read and write.
    const double ms = std::round((seconds + reference_epoch_seconds) * 1000.0);
    // Within the years 1 to 9999, the range of the date library.
    if (ms < -62135596800000.0 || ms > 253402300799000.0)
        return std::nullopt;
    return Instant(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

// Floors to whole milliseconds before converting, so finer digits are not stored. 978307201500 ms
// gives 1.5.
double reference_seconds(Instant at)
{
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
    return static_cast<double>(ms) / 1000.0 - reference_epoch_seconds;
}

// Accepts whole numbers from 0 to 4294967295 and gives none for the rest. A number written with a
// fraction, even 3.0, is a float to the library and is refused, as are strings and negative
// values.
std::optional<std::uint32_t> as_u32(const Json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= 0xffffffffull
                   ? std::optional(static_cast<std::uint32_t>(value.get<std::uint64_t>()))
                   : std::nullopt;
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return value.get<std::int64_t>() <= 0xffffffffll
                   ? std::optional(static_cast<std::uint32_t>(value.get<std::int64_t>()))
                   : std::nullopt;
    return std::nullopt;
}

// Lenient, unlike the tally and brief parts: a missing key or one of the wrong type leaves that
// field's default, and the other fields are still read.
IntelligenceSettings read_ai_section(const Json& ai)
{
    IntelligenceSettings s;
    if (!ai.is_object())
        return s;
    auto text = [&](const char* key, std::string& out) {
        if (auto it = ai.find(key); it != ai.end() && it->is_string())
            out = it->get<std::string>();
    };
    auto flag = [&](const char* key, bool& out) {
        if (auto it = ai.find(key); it != ai.end() && it->is_boolean())
            out = it->get<bool>();
    };
    // Only the exact word "off" switches the engine off; any other string leaves it on.
    if (auto it = ai.find("engine"); it != ai.end() && it->is_string())
        s.engineOff = it->get<std::string>() == "off";
    text("serverAddress", s.serverAddress);
    text("model", s.model);
    text("writingInstructions", s.writingInstructions);
    flag("writesSummaries", s.writesSummaries);
    flag("suggestsReplies", s.suggestsReplies);
    return s;
}

// Reads each key on its own and skips list entries that do not fit, so one bad entry costs only
// itself. An unknown provider name leaves no provider chosen, which closes the cloud.
CloudSettings read_cloud_section(const Json& cloud)
{
    CloudSettings s;
    if (!cloud.is_object())
        return s;
    auto text = [&](const char* key, std::string& out) {
        if (auto it = cloud.find(key); it != cloud.end() && it->is_string())
            out = it->get<std::string>();
    };
    if (auto it = cloud.find("provider"); it != cloud.end() && it->is_string())
        s.provider = cloud_provider_from_name(it->get<std::string>());
    text("model", s.model);
    text("modelOnItsOwn", s.modelOnItsOwn);
    if (auto it = cloud.find("models"); it != cloud.end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_object() && m.contains("id") && m["id"].is_string() && m.contains("name") &&
                m["name"].is_string())
                s.models.push_back({m["id"].get<std::string>(), m["name"].get<std::string>()});
    if (auto it = cloud.find("allowed"); it != cloud.end() && it->is_array()) {
        // The default holds all five user-started uses, so it is emptied before the file's list
        // goes in. An empty list therefore allows none, while a missing list keeps the five.
        s.allowed.clear();
        for (const auto& name : *it)
            if (name.is_string())
                if (auto use = ai_use_from_name(name.get<std::string>());
                    use && is_user_started(*use))
                    s.allowed.insert(*use);
    }
    // Takes only uses the program runs on its own, as "allowed" above takes only user-started
    // ones. cloud_use_permitted_by_settings looks in one container or the other by that same
    // split.
    if (auto it = cloud.find("onItsOwnSince"); it != cloud.end() && it->is_object())
        for (const auto& [name, value] : it->items()) {
            auto use = ai_use_from_name(name);
            if (!use || is_user_started(*use) || !value.is_number())
                continue;
            if (auto at = instant_from_reference_seconds(value.get<double>()))
                s.onItsOwnSince[*use] = *at;
        }
    // Agreement is kept for both kinds of use, so no is_user_started test here.
    if (auto it = cloud.find("agreed"); it != cloud.end() && it->is_array())
        for (const auto& name : *it)
            if (name.is_string())
                if (auto use = ai_use_from_name(name.get<std::string>()))
                    s.agreed.insert(*use);
    if (auto it = cloud.find("excludedAccounts"); it != cloud.end() && it->is_array())
        for (const auto& id : *it)
            if (id.is_string())
                s.excludedAccounts.insert(id.get<std::string>());
    if (auto it = cloud.find("dailyLimit"); it != cloud.end())
        if (auto limit = as_u32(*it))
            s.dailyLimit = *limit;
    return s;
}

// Strict: one count that is not a 32-bit whole number gives none for the whole tally, and
// read_prefs_value then rejects the entire record. The day keys are taken as they stand.
std::optional<CloudTallyDays> read_tally(const Json& tally)
{
    if (!tally.is_object() || !tally.contains("days") || !tally["days"].is_object())
        return std::nullopt;
    CloudTallyDays days;
    for (const auto& [day, counts] : tally["days"].items()) {
        if (!counts.is_object())
            return std::nullopt;
        // Made before its counts are read, so a day with an empty object stays as an empty entry.
        auto& into = days[day];
        for (const auto& [key, count] : counts.items()) {
            auto n = as_u32(count);
            if (!n)
                return std::nullopt;
            into[key] = *n;
        }
    }
    return days;
}

// The whole record, or none when any of its parts does not match.
std::optional<IntelPrefs> read_prefs_value(const Json& ai, const Json& cloud, const Json& tally,
                                           const Json& brief, const Json& posted)
{
    IntelPrefs prefs;
    prefs.ai = read_ai_section(ai);
    prefs.cloud = read_cloud_section(cloud);
    // From here on a part is either null, which keeps the defaults, or must match fully. The
    // sections above never reject the record.
    if (!tally.is_null()) {
        auto days = read_tally(tally);
        if (!days)
            return std::nullopt;
        prefs.tally = std::move(*days);
    }
    if (!brief.is_null()) {
        if (!brief.is_object() || !brief.contains("enabled") || !brief["enabled"].is_boolean() ||
            !brief.contains("minute"))
            return std::nullopt;
        auto minute = as_u32(brief["minute"]);
        if (!minute)
            return std::nullopt;
        prefs.briefEnabled = brief["enabled"].get<bool>();
        prefs.briefMinute = *minute;
    }
    if (posted.is_string())
        prefs.briefPosted = posted.get<std::string>();
    else if (!posted.is_null())
        return std::nullopt;
    return prefs;
}

// Joins provider and use with a dot. add_matching_tally_count tests the part before the dot and
// tally_key_use reads the part after it, so the three must change together.
std::string tally_key(CloudProvider provider, AiUse use)
{
    return std::string(ai::cloud_provider_name(provider)) + "." + ai::ai_use_name(use);
}

// Takes the text after the last dot; a key without a dot is read as a bare use name. A name no use
// has gives none, and the counting functions pass over it.
std::optional<AiUse> tally_key_use(std::string_view key)
{
    const auto dot = key.rfind('.');
    return ai_use_from_name(dot == std::string_view::npos ? key : key.substr(dot + 1));
}

// Floored so that rounding can't carry a time just before midnight into the next day's tally.
core::Timestamp to_timestamp(Instant at)
{
    return std::chrono::floor<std::chrono::microseconds>(at);
}

} // namespace

// Rests on the order of the AiUse values: everything up to writeRule counts as started by the
// user. A new use must be declared on the right side of it, since the settings reader, the cloud
// policy and the daily limit all sort by this test.
bool is_user_started(AiUse use)
{
    return static_cast<std::uint8_t>(use) <= static_cast<std::uint8_t>(AiUse::writeRule);
}

// Searches all_ai_uses for an exact, case-sensitive match. A use left out of that array can be
// written to the file but not read back, nor counted towards the daily limit.
std::optional<AiUse> ai_use_from_name(std::string_view name)
{
    for (auto use : all_ai_uses)
        if (name == ai::ai_use_name(use))
            return use;
    return std::nullopt;
}

// These spellings must stay equal to those of cloud_provider_name, which intel_prefs_text writes;
// otherwise the chosen provider is lost at the next start.
std::optional<CloudProvider> cloud_provider_from_name(std::string_view name)
{
    if (name == "anthropic")
        return CloudProvider::anthropic;
    if (name == "openAI")
        return CloudProvider::openAI;
    return std::nullopt;
}

// Names the entry make looks under. With another prefix, keys already stored would no longer be
// found.
std::string ai_key_name(CloudProvider provider)
{
    return std::string("ai-key.") + ai::cloud_provider_name(provider);
}

namespace {

// Watches the top-level keys of a settings text as it is walked, building nothing: a key
// given twice there makes the file foreign, where a reader would keep the later one silently.
class TopLevelKeys : public platform::JsonShapeWalker {
public:
    bool repeated() const { return repeated_; }

    bool start_object(std::size_t) { return enter(); }
    bool start_array(std::size_t) { return enter(); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }
    bool key(Json::string_t& key)
    {
        // Depth 1 is the inside of the outermost object, so {"ai":1,"ai":2} stops at the second
        // key while {"ai":{"a":1,"a":2}} goes through. In the array form the objects start at
        // depth 2 and are not checked.
        if (depth_ == 1 && !seen_.insert(key).second)
            repeated_ = true;
        return !repeated_;
    }

private:
    // Counts objects and arrays alike; returning false ends the walk as soon as the nesting passes
    // the limit, before the shared reader sees the text.
    bool enter()
    {
        ++depth_;
        return depth_ <= platform::max_json_depth;
    }
    bool leave()
    {
        --depth_;
        return true;
    }

    int depth_ = 0;
    std::set<std::string> seen_;
    bool repeated_ = false;
};

// What the settings may take once read; the file itself is a few kilobytes.
constexpr std::size_t max_intel_prefs_memory = 64u << 20;
// Compared with the size the file system reports before opening, so a larger file is not loaded at
// all.
constexpr std::uintmax_t max_intel_prefs_file_bytes = 16u << 20;

} // namespace

// Takes two shapes: an object with five named parts, or an array of exactly five in the same
// order. Any other shape, a failed parse or a part read_prefs_value rejects gives the defaults of
// the whole record, never a mix.
IntelPrefs read_intel_prefs(std::string_view text)
{
    // Walked once for the top-level keys, then read by the shared reader, which bounds depth
    // and memory: the library's callback reader searched an array again each time one of its
    // objects closed, so a file holding a long list of small records took hours to read.
    TopLevelKeys keys;
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &keys) || keys.repeated())
            return {};
    } catch (const std::exception&) {
        // Anything thrown during the walk counts as a damaged file too.
        return {};
    }
    auto parsed =
        platform::parse_json(text, platform::RepeatedKeys::keep_last, max_intel_prefs_memory);
    if (!parsed)
        return {};
    const Json doc = std::move(*parsed);
    // The lambda below returns a reference, so a missing key needs an object that outlives the
    // call. Being null, it reads as a part that was not given.
    static const Json null;
    std::optional<IntelPrefs> prefs;
    if (doc.is_object()) {
        auto part = [&](const char* key) -> const Json& {
            auto it = doc.find(key);
            return it == doc.end() ? null : *it;
        };
        prefs = read_prefs_value(part("ai"), part("cloud"), part("tally"), part("morningBrief"),
                                 part("briefPosted"));
    } else if (doc.is_array() && doc.size() == 5) {
        prefs = read_prefs_value(doc[0], doc[1], doc[2], doc[3], doc[4]);
    }
    return prefs.value_or(IntelPrefs{});
}

// Writes what read_intel_prefs reads back, with each field present even at its default. The two
// must be changed together.
std::string intel_prefs_text(const IntelPrefs& prefs)
{
    // nlohmann::json keeps object keys sorted, which is the order of "ai" and "cloud".
    Json ai = {
        {"engine", prefs.ai.engineOff ? "off" : "localServer"},
        {"model", prefs.ai.model},
        {"serverAddress", prefs.ai.serverAddress},
        {"suggestsReplies", prefs.ai.suggestsReplies},
        {"writesSummaries", prefs.ai.writesSummaries},
        {"writingInstructions", prefs.ai.writingInstructions},
    };
    // A set of uses runs in enum order, so the names are sorted as text to keep the lists stable
    // if that order changes.
    auto names = [](const std::set<AiUse>& uses) {
        std::vector<std::string> out;
        for (auto use : uses)
            out.emplace_back(ai::ai_use_name(use));
        std::sort(out.begin(), out.end());
        return out;
    };
    Json models = Json::array();
    for (const auto& m : prefs.cloud.models)
        models.push_back(Json{{"id", m.id}, {"name", m.name}});
    Json since = Json::object();
    for (const auto& [use, at] : prefs.cloud.onItsOwnSince)
        since[ai::ai_use_name(use)] = reference_seconds(at);
    Json cloud = {
        {"agreed", names(prefs.cloud.agreed)},
        {"allowed", names(prefs.cloud.allowed)},
        {"dailyLimit", prefs.cloud.dailyLimit},
        {"excludedAccounts", prefs.cloud.excludedAccounts},
        {"model", prefs.cloud.model},
        {"modelOnItsOwn", prefs.cloud.modelOnItsOwn},
        {"models", models},
        {"onItsOwnSince", since},
    };
    // Left out when no provider is chosen; the reader takes the missing key as none.
    if (prefs.cloud.provider)
        cloud["provider"] = ai::cloud_provider_name(*prefs.cloud.provider);
    Json days = Json::object();
    for (const auto& [day, counts] : prefs.tally)
        days[day] = counts;
    // Keeps the parts in the order they are added, where Json would sort them by name.
    OrderedJson doc;
    doc["ai"] = ai;
    doc["cloud"] = cloud;
    doc["tally"] = Json{{"days", days}};
    doc["morningBrief"] =
        OrderedJson{{"enabled", prefs.briefEnabled}, {"minute", prefs.briefMinute}};
    // Null stands for a brief that was never posted, and the reader accepts it as such.
    doc["briefPosted"] = prefs.briefPosted ? OrderedJson(*prefs.briefPosted) : OrderedJson();
    return doc.dump(2);
}

// Cuts the encoding and modifier, splits at '-' and '_', and lets the first part that looks like a
// region decide. "en_AU.UTF-8" becomes "en" and "AU", giving 3. "zh_Hant_TW" passes over "Hant"
// and gives 1, the class of regions in no list. With no region, as in "C" or "de", the answer is
// 0.
std::uint8_t locale_region_class(std::string_view locale)
{
    // Without this cut the last part of "de_DE@euro" would be "DE@euro", too long to be taken as a
    // region.
    const auto cut = locale.find_first_of(".@");
    if (cut != std::string_view::npos)
        locale = locale.substr(0, cut);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= locale.size(); ++i)
        if (i == locale.size() || locale[i] == '-' || locale[i] == '_') {
            parts.push_back(locale.substr(start, i - start));
            start = i + 1;
        }
    // Starts after the language, which can look like a region: in "ca_ES" the first part would
    // read as CA and give 0 instead of 1.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto part = parts[i];
        // Three digits are an area code, as in "en_001", and fall in the general class.
        if (part.size() == 3 &&
            std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return 1;
        if (part.size() != 2)
            continue;
        std::string region;
        for (char c : part)
            region += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        static const std::set<std::string> us = {"US", "CA", "PH", "UM", "AS",
                                                 "GU", "MP", "PR", "VI"};
        static const std::set<std::string> day_month_short = {"IN", "NZ", "SG", "PK", "MY"};
        if (us.contains(region))
            return 0;
        if (day_month_short.contains(region))
            return 2;
        if (region == "AU")
            return 3;
        return 1;
    }
    return 0;
}

// Looks for the user's line and takes the fifth field up to its first comma, trimmed.
// "u:x:1000:1000:Full Name,Room 4:/home/u:/bin/sh" gives "Full Name". Lines with fewer than five
// fields are skipped; no match gives none.
std::optional<std::string> full_name_from_passwd(std::string_view passwd, std::string_view user)
{
    std::size_t start = 0;
    // A last line without a newline still counts: its end is the text's size, and the start then
    // moves one past it and ends the loop.
    while (start <= passwd.size()) {
        auto end = passwd.find('\n', start);
        if (end == std::string_view::npos)
            end = passwd.size();
        const auto line = passwd.substr(start, end - start);
        start = end + 1;
        std::vector<std::string_view> fields;
        std::size_t from = 0;
        for (std::size_t i = 0; i <= line.size(); ++i)
            if (i == line.size() || line[i] == ':') {
                fields.push_back(line.substr(from, i - from));
                from = i + 1;
            }
        if (fields.size() <= 4 || fields[0] != user)
            continue;
        auto comment = fields[4].substr(0, fields[4].find(','));
        // isspace is undefined for negative values, which bytes of UTF-8 letters can be where char
        // is signed; hence the cast.
        while (!comment.empty() && std::isspace(static_cast<unsigned char>(comment.front())))
            comment.remove_prefix(1);
        while (!comment.empty() && std::isspace(static_cast<unsigned char>(comment.back())))
            comment.remove_suffix(1);
        // An empty name does not end the search; a later line for the same user may still give
        // one.
        if (!comment.empty())
            return std::string(comment);
    }
    return std::nullopt;
}

// The static is filled once, also when threads arrive together, and a missing name is kept as
// well, so a later change of USER or of the file is not seen. An account without a line in
// /etc/passwd has no name here.
std::optional<std::string> computer_user_full_name()
{
    static const std::optional<std::string> name = []() -> std::optional<std::string> {
        const char* user = std::getenv("USER");
        if (!user)
            return std::nullopt;
        std::ifstream in("/etc/passwd", std::ios::binary);
        if (!in)
            return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return full_name_from_passwd(text.str(), user);
    }();
    return name;
}

// ---- Intel

Intel::Intel(IntelParts&& parts)
    : testOnly(parts.testOnly), dataFolder(std::move(parts.dataFolder)),
      store(std::move(parts.store)), secrets(std::move(parts.secrets)),
      runtime(parts.runtime), events(std::move(parts.events)),
      transport(std::move(parts.transport)), clock(std::move(parts.clock)),
      zone(std::move(parts.zone))
{
}

// Order matters: the file is read first, then the server password is settled, then the development
// switches override both, and only then is the state filled. No lock is needed before the object
// is returned, as no one else has it yet.
std::shared_ptr<Intel> Intel::make(IntelParts parts)
{
    IntelPrefs prefs;
    if (parts.dataFolder) {
        const auto path = *parts.dataFolder / intelligence_file_name;
        // The error code form does not throw when there is no file, as on a first start.
        std::error_code size_error;
        const auto size = std::filesystem::file_size(path, size_error);
        // A file far larger than any settings written here is not ours: its defaults apply.
        std::ifstream in;
        if (!size_error && size <= max_intel_prefs_file_bytes)
            in.open(path, std::ios::binary);
        // A stream that was never opened also tests true here. Its text stays empty, which
        // read_intel_prefs answers with the defaults, the same outcome as a failed open that skips
        // this block.
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            if (in.good() || in.eof())
                prefs = read_intel_prefs(text.str());
        }
    }
    // The first flag tells save to leave the password out of the file; the second asks for a save
    // at the end, which rewrites a file that still holds it.
    bool password_kept = false;
    bool moved_password = false;
    if (parts.secrets) {
        auto split = ai::split_server_password(prefs.ai.serverAddress);
        if (split.password) {
            // A file written before passwords went to the key store: moved there now. Should
            // the key store refuse, the file stays as it is rather than lose the password.
            if (parts.secrets->set_secret(server_password_key, *split.password))
                password_kept = moved_password = true;
        } else if (ai::address_without_user_info(split.address) != split.address) {
            // The address names a user but no password, so the key store is asked. The outer
            // optional tells whether it answered, the inner one whether it has such an entry; the
            // password is put back in memory only.
            auto password = parts.secrets->get_secret(server_password_key);
            if (password && *password) {
                prefs.ai.serverAddress = ai::address_with_password(split.address, **password);
                password_kept = true;
            }
        }
    }
    if (parts.testOnly.dev_switches) {
        if (parts.devServer) {
            // This address has nothing to do with the key store's entry. With the first flag left
            // set, save would cut out a password that is kept nowhere else.
            prefs.ai.serverAddress = *parts.devServer;
            password_kept = moved_password = false;
        }
        if (parts.devModel)
            prefs.ai.model = *parts.devModel;
    }
    IntelState state;
    state.settings = prefs.ai;
    state.serverPasswordKept = password_kept;
    state.cloud = prefs.cloud;
    state.tally = prefs.tally;
    state.briefEnabled = prefs.briefEnabled;
    state.briefMinute = prefs.briefMinute;
    state.briefPosted = prefs.briefPosted;
    if (parts.testOnly.test_only)
        state.devCloudServer = parts.devCloudServer;
    // Only whether a key exists is noted, not the key itself. A key store that fails to answer
    // counts as having none.
    if (prefs.cloud.provider && parts.secrets) {
        auto key = parts.secrets->get_secret(ai_key_name(*prefs.cloud.provider));
        state.hasKey = key && key->has_value();
    }
    state.dateStyle = parts.locale ? locale_region_class(*parts.locale) : 0;

    // The parts are moved away here, so everything read from them must come before this line. The
    // private constructor is out of reach of make_shared, hence the plain new.
    std::shared_ptr<Intel> intel(new Intel(std::move(parts)));
    intel->state_ = std::move(state);
    // Captures the store and the events, not the object: a shared pointer to it inside its own
    // member would keep it alive forever.
    if (intel->store)
        intel->check_thread_phishing = [store = intel->store,
                                        events = intel->events](const std::string& thread_id) {
            return intel::check_thread_phishing(*store, events, thread_id);
        };
    if (moved_password)
        intel->save();
    return intel;
}

Instant Intel::now() const
{
    return Instant(std::chrono::milliseconds(clock->now_ms()));
}

// Takes save_mutex_ first and the state mutex inside it, the latter only while copying. Does
// nothing without a data folder.
void Intel::save()
{
    if (!dataFolder)
        return;
    std::lock_guard saving(save_mutex_);
    const auto prefs = with_state([](const IntelState& s) {
        IntelPrefs prefs{s.settings,     s.cloud,       s.tally,
                         s.briefEnabled, s.briefMinute, s.briefPosted};
        // Only a password the key store is known to hold is cut; otherwise the file is the one
        // place that keeps it.
        if (s.serverPasswordKept)
            prefs.ai.serverAddress = ai::split_server_password(s.settings.serverAddress).address;
        return prefs;
    });
    // A failed write is dropped: the state in memory keeps the change, the next save retries.
    (void)platform::write_private_file(*dataFolder / intelligence_file_name,
                                       intel_prefs_text(prefs));
}

void Intel::changed() const
{
    sync::broadcast_app_event(events, sync::app_event::IntelligenceChanged{});
}

// Drops ended tasks before adding the new one. A task given without an end test stays until
// abort_background_tasks takes it. The tests run under tasks_mutex_, so they must not call back
// into this list.
void Intel::add_background_task(std::function<void()> abort, std::function<bool()> ended)
{
    std::lock_guard lock(tasks_mutex_);
    std::erase_if(background_,
                  [](const BackgroundTask& task) { return task.ended && task.ended(); });
    background_.push_back({std::move(abort), std::move(ended)});
}

// Both lambdas share ownership of the slot, so it lives as long as its entry does. Until something
// is attached it reports as not ended and keeps its place.
std::shared_ptr<Intel::BackgroundSlot> Intel::reserve_background_task()
{
    auto slot = std::make_shared<BackgroundSlot>();
    add_background_task([slot] { slot->abort(); }, [slot] { return slot->ended(); });
    return slot;
}

// Settles the race with abort under the slot's mutex: attached first, the calls are stored for
// abort to use; aborted first, nothing is stored and the task is stopped right here.
void Intel::BackgroundSlot::attach(std::function<void()> abort, std::function<bool()> ended)
{
    {
        std::lock_guard lock(mutex_);
        if (!aborted_) {
            abort_ = std::move(abort);
            ended_ = std::move(ended);
            return;
        }
    }
    // Called after the lock is released, so an abort that reaches back into the slot can't
    // deadlock.
    if (abort)
        abort();
}

// Sets the flag and copies the call in one locked step, so a concurrent attach either has stored
// its call already or sees the flag. The call itself runs unlocked.
void Intel::BackgroundSlot::abort()
{
    std::function<void()> abort;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        abort = abort_;
    }
    if (abort)
        abort();
}

bool Intel::BackgroundSlot::ended()
{
    std::function<bool()> ended;
    {
        std::lock_guard lock(mutex_);
        ended = ended_;
    }
    return ended && ended();
}

// Empties the list under the lock and aborts outside it, so an abort may use the list again. Tasks
// added meanwhile are left alone, and aborted ones no longer count even while they wind down.
void Intel::abort_background_tasks()
{
    std::vector<BackgroundTask> taken;
    {
        std::lock_guard lock(tasks_mutex_);
        taken.swap(background_);
    }
    for (auto& task : taken)
        if (task.abort)
            task.abort();
}

// Ended tasks are included until the next add_background_task clears them.
std::size_t Intel::background_task_count()
{
    std::lock_guard lock(tasks_mutex_);
    return background_.size();
}

// Gives a generation its mark: the key generation and its serial, starting at 1. With a use it
// also adds to today's tally and saves; without one only the serial moves.
ai::CloudRequestMark Intel::record_cloud_use(std::uint64_t key, std::optional<AiUse> use,
                                            CloudProvider provider)
{
    // Clock and zone are asked before the lock, as both are injected and may run any code.
    const auto at = to_timestamp(now());
    const auto here = zone();
    const auto mark = with_state([&](IntelState& s) -> std::optional<ai::CloudRequestMark> {
        if (key != s.keyGeneration)
            return std::nullopt;
        s.cloudRequests += 1;
        if (use) {
            // The file may hold any 32-bit count; one at its largest stays there.
            auto& count = s.tally[local_date_key(at, here)][tally_key(provider, *use)];
            if (count < std::numeric_limits<std::uint32_t>::max())
                count += 1;
            // Date keys such as "2026-03-01" sort as text in date order, so a plain comparison
            // finds the old days. On 2026-03-07 the oldest kept is 2026-03-01, seven days with
            // today.
            const auto oldest = date_key_six_days_before(at, here);
            std::erase_if(s.tally, [&](const auto& day) { return day.first < oldest; });
        }
        return ai::CloudRequestMark{key, s.cloudRequests};
    });
    // A key replaced since the engine was made: its generation counts for no one.
    if (!mark)
        return {key, 0};
    // Outside with_state, since save takes the state mutex itself.
    if (use)
        save();
    return *mark;
}

void Intel::record_cloud_use(AiUse use, CloudProvider provider)
{
    // Read under a lock of its own; should the key be replaced before the next call, the
    // generation no longer matches and nothing is counted.
    const auto key = with_state([](const IntelState& s) { return s.keyGeneration; });
    record_cloud_use(key, use, provider);
}

// Takes a fresh serial without touching the tally; the provider passed is not used when there is
// no use.
ai::CloudRequestMark Intel::current_cloud_request()
{
    const auto key = with_state([](const IntelState& s) { return s.keyGeneration; });
    return record_cloud_use(key, std::nullopt, CloudProvider::anthropic);
}

void Intel::record_cloud_success()
{
    // The new serial is higher than that of any failure recorded before, so this success is not
    // taken for a late one.
    record_cloud_success(current_cloud_request());
}

void Intel::record_cloud_failure(const ai::AiError& error)
{
    record_cloud_failure(error, current_cloud_request());
}

// Ends the back-off unless the result is out of date. With requests 1 and 2 sent, a failure of 1
// sets requestsAtFailure to 2; a success of 2 is then ignored, and one of 3 clears the pause.
// These fields are not part of IntelPrefs, so nothing is saved.
void Intel::record_cloud_success(const ai::CloudRequestMark& request)
{
    with_state([&](IntelState& s) {
        // A generation sent before the last failure was recorded says nothing of the cloud now.
        if (request.key != s.keyGeneration || request.serial <= s.requestsAtFailure)
            return;
        s.pausedUntil.reset();
        s.cloudFailures = 0;
        s.cloudStopped = false;
        s.cloudProblem.reset();
    });
}

std::optional<std::chrono::nanoseconds> cloud_failure_delay(const ai::CloudFailure& failure,
                                                            std::uint32_t n)
{
    using std::chrono::seconds;
    using K = ai::CloudFailure::Kind;
    // The server's own wish comes before the kind of failure, even for a refused key, and is held
    // between one second and one hour: 0.2 becomes 1 and 7200 becomes 3600.
    if (failure.retryAfter) {
        double value = *failure.retryAfter;
        // clamp would let NaN through to the integer cast. Infinity also becomes one second, not
        // the upper bound.
        if (!std::isfinite(value))
            value = 1;
        value = std::clamp(value, 1.0, 3600.0);
        return std::chrono::nanoseconds(static_cast<std::int64_t>(std::round(value * 1e9)));
    }
    switch (failure.kind) {
    case K::KeyRefused:
        return std::nullopt;
    case K::RateLimited:
        return seconds(60);
    case K::ServerError:
    case K::Unreachable: {
        // Five times longer with each failure: 60, 300, 1500, then 7500 cut to 1800 seconds. The
        // loop stops once 1800 is reached, so a large n can't overflow.
        std::int64_t delay = 60;
        for (std::uint32_t i = 1; i < n && delay < 1800; ++i)
            delay *= 5;
        return seconds(std::min<std::int64_t>(delay, 1800));
    }
    default:
        return seconds(1800);
    }
}

// Errors that did not come from the cloud change nothing. A counted failure sets the pause and the
// text of the problem, and listeners are told once the lock is released.
void Intel::record_cloud_failure(const ai::AiError& error, const ai::CloudRequestMark& request)
{
    if (error.kind != ai::AiError::Kind::CloudFailed)
        return;
    const auto at = now();
    const bool counted = with_state([&](IntelState& s) {
        if (request.key != s.keyGeneration)
            return false;
        // Covers all requests sent so far, not just the failed one, so a success of one already
        // under way can't end the pause.
        s.requestsAtFailure = s.cloudRequests;
        s.cloudProblem = ai::cloud_failure_text(error.cloud);
        s.cloudFailures += 1;
        const auto delay = cloud_failure_delay(error.cloud, s.cloudFailures);
        if (!delay) {
            // No time limit ends this state, unlike the pause below; a success recorded later
            // clears it.
            s.cloudStopped = true;
            return true;
        }
        // Stops at the last instant there is, where the plain sum would overflow.
        const auto latest = Instant::max();
        s.pausedUntil = at > latest - *delay ? latest : at + *delay;
        return true;
    });
    if (counted)
        changed();
}

// ---- The cloud use policy.

bool cloud_use_permitted_by_settings(const CloudSettings& cloud, AiUse use,
                                     const std::optional<std::string>& account,
                                     const std::optional<Instant>& message_time)
{
    // Looks at consent alone: key, pause and daily limit are cloud_use_allowed's part. Without an
    // account the exclusion list is not consulted, so callers that know the account must pass it.
    if (!cloud.provider)
        return false;
    if (account && cloud.excludedAccounts.contains(*account))
        return false;
    if (is_user_started(use))
        return cloud.allowed.contains(use);
    auto since = cloud.onItsOwnSince.find(use);
    if (since == cloud.onItsOwnSince.end())
        return false;
    // Mail from before the switch-on stays out, mail of that very instant goes in. A call without
    // a message time is not held back.
    return !message_time || *message_time >= since->second;
}

bool cloud_use_allowed(Intel& intel, AiUse use, const std::optional<std::string>& account,
                       const std::optional<Instant>& message_time)
{
    // Read before the lock is taken, as in record_cloud_use.
    const auto at = intel.now();
    const auto here = intel.zone();
    return intel.with_state([&](const IntelState& s) {
        if (!s.hasKey || !cloud_use_permitted_by_settings(s.cloud, use, account, message_time))
            return false;
        // What the user starts is held back by neither the pause nor the daily limit.
        if (is_user_started(use))
            return true;
        if (s.cloudStopped || (s.pausedUntil && at < *s.pausedUntil))
            return false;
        // Adds up today's background uses across all providers; user-started ones and unknown keys
        // are left out. The 64-bit sum has room for many full 32-bit counts.
        std::uint64_t today = 0;
        if (auto day = s.tally.find(local_date_key(to_timestamp(at), here)); day != s.tally.end())
            for (const auto& [key, count] : day->second)
                if (auto counted = tally_key_use(key); counted && !is_user_started(*counted))
                    today += count;
        // With a limit of 200 the 200th use still passes, at 199 counted, and the next does not. A
        // limit of 0 allows none.
        return today < s.cloud.dailyLimit;
    });
}

// Reports what was last learnt about the server; it does not contact it.
bool local_server_available(Intel& intel)
{
    return intel.with_state(
        [](const IntelState& s) { return !s.settings.engineOff && s.localAnswered; });
}

// Asks without an account or message time, so a yes is general: a particular message still has to
// pass cloud_use_allowed with its own.
bool ai_available_for_use(Intel& intel, AiUse use)
{
    return cloud_use_allowed(intel, use) || local_server_available(intel);
}

// With summaries on, either engine will do. With them off, the cloud serves detection or, when
// replies are suggested, any use, while the local server needs the replies switch. With both
// switches off, only detection in the cloud is left.
bool background_ai_allowed(Intel& intel, AiUse use)
{
    const auto settings = intel.with_state([](const IntelState& s) { return s.settings; });
    const bool cloud = cloud_use_allowed(intel, use);
    if (settings.writesSummaries)
        return cloud || local_server_available(intel);
    if (cloud)
        return use == AiUse::detection || settings.suggestsReplies;
    return settings.suggestsReplies && local_server_available(intel);
}

// One step of a sum over tally entries: returns the sum unchanged when the key's use is not wanted
// or belongs to another provider. Without a provider, entries of all providers count.
std::uint64_t add_matching_tally_count(const std::vector<AiUse>& uses,
                                       const std::optional<CloudProvider>& provider,
                                       std::uint64_t sum, std::string_view key, std::uint32_t count)
{
    const auto use = tally_key_use(key);
    if (!use || std::find(uses.begin(), uses.end(), *use) == uses.end())
        return sum;
    // The dot is part of the test, so a provider whose name merely begins with this one does not
    // match.
    if (provider && !key.starts_with(std::string(ai::cloud_provider_name(*provider)) + "."))
        return sum;
    return sum + count;
}

// Keeps order and duplicates; on_its_own_uses returns exactly the rest of the same list.
std::vector<AiUse> user_started_uses(const std::vector<AiUse>& uses)
{
    std::vector<AiUse> out;
    std::copy_if(uses.begin(), uses.end(), std::back_inserter(out), is_user_started);
    return out;
}

std::vector<AiUse> on_its_own_uses(const std::vector<AiUse>& uses)
{
    std::vector<AiUse> out;
    std::copy_if(uses.begin(), uses.end(), std::back_inserter(out),
                 [](AiUse use) { return !is_user_started(use); });
    return out;
}

// Applies the exclusion list only, not provider or consent. The result is in the set's sorted
// order.
std::vector<std::string> accounts_open_to_cloud(const std::set<std::string>& accounts,
                                                const CloudSettings& cloud)
{
    std::vector<std::string> out;
    for (const auto& id : accounts)
        if (!cloud.excludedAccounts.contains(id))
            out.push_back(id);
    return out;
}

} // namespace wh::intel

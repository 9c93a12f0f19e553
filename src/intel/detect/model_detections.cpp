#include "intel/detect/model_detections.hpp"

#include "core/markdown.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/rules.hpp"
#include "platform/regex.hpp"
#include "store/detections.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace wh::intel {

namespace {

namespace uc = core::unicode;
using core::DetectedKind;

constexpr std::size_t max_title_chars = 100;
// The model's place names, carriers and booking codes are shown in one line under the item; a
// model that runs on could otherwise have a whole mail, or megabytes, stored and shown there.
constexpr std::size_t max_detail_chars = 200;
constexpr std::chrono::seconds default_meeting_length{3600};

constexpr std::array<std::string_view, 40> title_stop_words = {
    "with",      "from",     "your",   "this",     "that",      "about",   "into",     "after",
    "before",    "their",    "there",  "have",     "task",      "tasks",   "meeting",  "event",
    "item",      "reminder", "todo",   "today",    "tomorrow",  "tonight", "monday",   "tuesday",
    "wednesday", "thursday", "friday", "saturday", "sunday",    "january", "february", "march",
    "april",     "june",     "july",   "august",   "september", "october", "november", "december",
};

struct ReadDate {
    Timestamp at{};
    bool hasTime = false;
    Timestamp day{}; // the day as written, local 00:00 in the user's zone
    int hour = 0;    // the time of day as written
    int minute = 0;
    // The zone the model wrote after the time, and its text as written.
    std::optional<platform::TimeZone> zone;
    std::string zoneText;
};

const platform::Regex& line_join_pattern()
{
    static const platform::Regex pattern("\\s*\\n\\s*");
    return pattern;
}

} // namespace

std::string one_line_plain_text(std::string_view text)
{
    auto plain = core::markdown_to_plain_text(text);
    auto joined =
        line_join_pattern().replace_all(plain, [](const platform::RegexMatch&) { return " "; });
    return std::string(core::trim_white_space(joined));
}

namespace {

std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        auto d = uc::decode_at(text, i);
        if (uc::is_alphanumeric(d.cp)) {
            current.append(text.substr(i, d.len));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
        i += d.len;
    }
    if (!current.empty())
        words.push_back(std::move(current));
    return words;
}

bool only_separators(std::string_view between)
{
    bool joined = false;
    for (std::size_t i = 0; i < between.size();) {
        char c = between[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            ++i;
        } else if (c == '@' && !joined) {
            joined = true;
            ++i;
        } else if (!joined && i + 1 < between.size() &&
                   uc::iequals_ascii(between.substr(i, 2), "at")) {
            joined = true;
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// memmem runs in time linear in the mail; std::string::find compares the whole needle at every
// place its first letter occurs, which a long needle against a long mail of that letter turns
// into minutes.
bool holds(const std::string& text, std::string_view needle)
{
    return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

std::optional<ReadDate> read_date_time(std::string_view text, const DetectionMessage& message,
                                       const platform::TimeZone& zone)
{
    auto reference = local_day_start(message.date, zone);
    if (!reference)
        return std::nullopt;
    auto masked = mask_date_text(text);
    auto mentions = scan_date_mentions(masked);
    if (mentions.empty())
        return std::nullopt;
    const auto& first = mentions.front();
    auto resolved =
        resolve_date_mention(first, *reference, std::string_view(masked).substr(0, first.start));
    if (!resolved)
        return std::nullopt;
    auto after = std::string_view(masked).substr(first.end);
    auto times = find_times_of_day(after);
    if (!times.empty() && only_separators(after.substr(0, times.front().start))) {
        const auto& time = times.front();
        auto at = at_time_of_day(resolved->at, time.hour, time.minute, zone);
        if (!at)
            return std::nullopt;
        ReadDate read{*at, true, resolved->at, time.hour, time.minute, std::nullopt, {}};
        if (auto said = zone_written_after(after, time.end)) {
            read.zone = said->first;
            read.zoneText = core::trim_white_space(after.substr(time.end, said->second - time.end));
        }
        return read;
    }
    return ReadDate{resolved->at, false, resolved->at, 0, 0, std::nullopt, {}};
}

// Whether a text writes a zone's name as the model did, as a word of its own: "ET" is no zone
// in "meet".
bool names_zone(std::string_view text, std::string_view name)
{
    const auto is_word_char = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    const std::boyer_moore_horspool_searcher searcher(name.begin(), name.end());
    for (auto at = text.begin();;) {
        const auto found = std::search(at, text.end(), searcher);
        if (found == text.end())
            return false;
        const auto end = found + static_cast<std::ptrdiff_t>(name.size());
        if ((found == text.begin() || !is_word_char(*(found - 1))) &&
            (end == text.end() || !is_word_char(*end)))
            return true;
        at = found + 1;
    }
}

// The zone of a time the model read, where the mail states one: beside that time on that day
// in the mail ("Friday 6 March at 15:00 ET"), else the zone the model wrote when the mail names
// it. A time the mail places in a zone is that zone's time, not the user's.
std::optional<platform::TimeZone> stated_zone(const ModelDetectionContext& context,
                                              const ReadDate& read)
{
    if (!read.hasTime)
        return std::nullopt;
    for (const auto& text :
         texts_mentioning_day(read.day, context.text, context.message, context.zone))
        for (const auto& time : find_times_of_day(text))
            if (time.hour == read.hour && time.minute == read.minute)
                if (auto said = zone_written_after(text, time.end))
                    return said->first;
    if (read.zone && !read.zoneText.empty() &&
        (names_zone(context.text.subject, read.zoneText) ||
         names_zone(context.text.text, read.zoneText)))
        return read.zone;
    return std::nullopt;
}

// The written day and time of a read date in the zone the mail states for it.
void place_in_stated_zone(const ModelDetectionContext& context, ReadDate& read)
{
    auto in = stated_zone(context, read);
    if (!in)
        return;
    const auto day = context.zone.to_local(timestamp_ms(read.day)).date();
    auto placed = in->to_instant({day.year, day.month, day.day, read.hour, read.minute, 0, 0});
    if (auto at = placed ? timestamp_from_ms(*placed) : std::nullopt) {
        read.at = *at;
        read.zone = in;
    }
}

std::optional<std::string> reference_value(std::string_view value, const std::string& reference)
{
    if (uc::char_count(value) > max_detail_chars)
        return std::nullopt;
    auto code = core::normalize_reference_code(value);
    if (code.size() <= 2 || !holds(reference, code))
        return std::nullopt;
    return std::string(core::trim_white_space(value));
}

std::optional<std::string> tracking_value(std::string_view value, const std::string& reference)
{
    auto kept = reference_value(value, reference);
    if (!kept)
        return std::nullopt;
    std::string compact;
    for (char c : *kept)
        if (c != '-' && c != ' ')
            compact += c;
    auto digits =
        std::count_if(compact.begin(), compact.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool alnum = std::all_of(compact.begin(), compact.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!alnum || compact.size() < 8 || compact.size() > 34 || digits < 6)
        return std::nullopt;
    return kept;
}

bool some_text_matches(const std::vector<std::string>& texts, const platform::Regex& pattern)
{
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return pattern.is_match(t); });
}

bool kind_has_evidence(const ModelDetectionContext& context, DetectedKind kind,
                       const ReadDate& start, const std::optional<ReadDate>& end, Timestamp day,
                       const std::string& title, const std::optional<std::string>& number)
{
    const auto& message = context.message;
    const auto& zone = context.zone;
    switch (kind) {
    case DetectedKind::stay:
        return end.has_value();
    case DetectedKind::meeting: {
        if (is_receipt_text(context.text))
            return false;
        if (!message.isBulk)
            return true;
        if (!start.hasTime)
            return false;
        for (const auto& text : texts_mentioning_day(day, context.text, message, zone))
            for (const auto& time : find_times_of_day(text))
                if (time.hour == start.hour && time.minute == start.minute)
                    return true;
        return false;
    }
    case DetectedKind::task: {
        if (message.isBulk)
            return false;
        const auto& pattern =
            is_receipt_text(context.text) ? due_or_pay_by_pattern() : deadline_pattern();
        return some_text_matches(texts_mentioning_day(day, context.text, message, zone), pattern);
    }
    case DetectedKind::flight:
        return number.has_value();
    case DetectedKind::delivery: {
        auto full = context.text.subject + "\n" + context.text.text;
        if (find_tracking_number(full))
            return true;
        if (is_money_transfer(context.text, title))
            return false;
        return find_parcel_carrier(full).has_value() ||
               parcel_evidence_pattern().is_match(context.text.lower);
    }
    case DetectedKind::train:
        return true;
    default:
        return false;
    }
}

std::optional<core::Place> place_named(std::string_view name)
{
    auto trimmed = core::trim_white_space(name);
    if (trimmed.empty() || uc::char_count(trimmed) > max_detail_chars)
        return std::nullopt;
    return core::Place{std::string(trimmed), std::nullopt};
}

std::optional<std::string> carrier_named(const std::string& text)
{
    if (text.empty() || uc::char_count(text) > max_detail_chars)
        return std::nullopt;
    return text;
}

} // namespace

ModelDetectionContext model_detection_context(DetectionMessage message,
                                              const platform::TimeZone& zone)
{
    ModelDetectionContext context{std::move(message), {}, zone, {}, {}};
    context.text = detection_text_of_message(context.message);
    auto searched = context.text.subject + "\n" + context.text.text;
    for (const auto& mention : find_dates_in_text(searched, context.message.date, zone))
        context.days.insert(mention.at);
    context.referenceText =
        core::normalize_reference_code(context.text.subject + " " + context.text.text);
    return context;
}

std::optional<std::vector<ModelDetectionItem>>
read_detection_answer_items(const nlohmann::json& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    std::vector<ModelDetectionItem> items;
    auto found = answer.find("items");
    if (found == answer.end() || found->is_null())
        return items;
    if (!found->is_array())
        return std::nullopt;
    // Every element is checked, but only the first few are copied: an answer of millions of
    // empty objects would otherwise take gigabytes.
    for (const auto& element : *found) {
        if (!element.is_object())
            return std::nullopt;
        if (items.size() == most_model_items)
            continue;
        auto text = [&](const char* key) {
            auto value = element.find(key);
            return value != element.end() && value->is_string() ? value->get<std::string>()
                                                                : std::string();
        };
        items.push_back({text("kind"), text("title"), text("start"), text("end"), text("location"),
                         text("number"), text("confirmation"), text("origin"), text("destination"),
                         text("carrier"), text("tracking")});
    }
    return items;
}

ModelDetectionItem one_line_model_item(ModelDetectionItem item)
{
    for (auto* text :
         {&item.kind, &item.title, &item.start, &item.end, &item.location, &item.number,
          &item.confirmation, &item.origin, &item.destination, &item.carrier, &item.tracking})
        *text = one_line_plain_text(*text);
    return item;
}

std::optional<core::DetectedItem> accept_model_detection(const ModelDetectionContext& context,
                                                         const ModelDetectionItem& proposed)
{
    const auto& zone = context.zone;
    auto kind =
        core::parse_detected_kind(core::trim_white_space(core::to_lower_unicode(proposed.kind)));
    if (!kind || *kind == DetectedKind::carRental || *kind == DetectedKind::reservation)
        return std::nullopt;

    auto title = one_line_plain_text(proposed.title);
    if (title.empty() || uc::char_count(title) > max_title_chars)
        return std::nullopt;
    std::set<std::string> significant;
    for (auto& word : words_of(core::to_lower_unicode(title)))
        if (uc::char_count(word) >= 4 && std::find(title_stop_words.begin(), title_stop_words.end(),
                                                   word) == title_stop_words.end())
            significant.insert(word);
    if (significant.empty())
        return std::nullopt;
    auto present = std::count_if(significant.begin(), significant.end(), [&](const auto& w) {
        return context.text.lower.find(w) != std::string::npos;
    });
    if (std::size_t(present) * 2 < significant.size())
        return std::nullopt;

    auto start = read_date_time(proposed.start, context.message, zone);
    if (!start)
        return std::nullopt;
    // The days are checked as written: a time in another zone may fall on another day here.
    const auto day = start->day;
    if (!context.days.contains(day))
        return std::nullopt;
    place_in_stated_zone(context, *start);
    std::optional<ReadDate> end;
    if (!proposed.end.empty())
        end = read_date_time(proposed.end, context.message, zone);
    // Like the start, an end is taken only on a day the mail names: an all-day meeting has no
    // length limit, so an end the model made up could stretch it over years.
    if (end && !context.days.contains(end->day))
        end.reset();
    if (end)
        place_in_stated_zone(context, *end);

    std::optional<std::string> number = reference_value(proposed.number, context.referenceText);
    if (!kind_has_evidence(context, *kind, *start, end, day, title, number))
        return std::nullopt;
    auto confirmation = reference_value(proposed.confirmation, context.referenceText);
    auto tracking = tracking_value(proposed.tracking, context.referenceText);

    core::DetectedItem item;
    item.kind = *kind;
    item.title = title;
    item.start = start->at;
    if (*kind != DetectedKind::task && *kind != DetectedKind::delivery && end)
        item.end = end->at;
    if (*kind == DetectedKind::meeting && start->hasTime && !item.end)
        item.end = start->at + default_meeting_length;
    item.isAllDay = *kind == DetectedKind::delivery || !start->hasTime;

    auto location = one_line_plain_text(proposed.location);
    if (!location.empty()) {
        if (web_address_pattern().is_match(location)) {
            // Only a link the mail itself holds: one the model made up would lead into a
            // stranger's call.
            if (*kind == DetectedKind::meeting) {
                auto link = find_meeting_link({location});
                if (link && (holds(context.text.text, *link) || holds(context.text.subject, *link)))
                    item.videoLink = std::move(link);
            }
        } else if (uc::char_count(location) <= max_detail_chars) {
            item.location = location;
        }
    }

    if (*kind == DetectedKind::flight || *kind == DetectedKind::stay ||
        *kind == DetectedKind::train) {
        core::Travel travel;
        travel.number = number;
        travel.carrier = carrier_named(proposed.carrier);
        travel.from = place_named(proposed.origin);
        travel.to = place_named(proposed.destination);
        travel.confirmation = confirmation;
        item.travel = std::move(travel);
    } else if (*kind == DetectedKind::delivery) {
        core::Delivery delivery;
        delivery.carrier = carrier_named(proposed.carrier);
        delivery.trackingNumber = tracking;
        item.delivery = std::move(delivery);
    }
    if (*kind == DetectedKind::meeting)
        item.organizer = core::Contact{context.message.fromName, context.message.fromAddress};
    item.source = detection_source(context.message, core::DetectionOrigin::model);
    // A flight is keyed by its day where it leaves, as its booking in another mail is.
    const bool flight_zone = *kind == DetectedKind::flight && start->zone;
    item.id = key_of_item(item, context.message.threadId, flight_zone ? *start->zone : zone);
    return item;
}

std::vector<core::DetectedItem>
accept_model_detections(const ModelDetectionContext& context,
                        const std::vector<ModelDetectionItem>& proposed)
{
    std::vector<core::DetectedItem> accepted;
    for (const auto& item : proposed)
        if (auto kept = accept_model_detection(context, item))
            accepted.push_back(std::move(*kept));
    // A model reads a notice that a flight is off as the flight; the mail's own words say
    // whether it still takes place, as they do for the rules' items.
    mark_called_off_items(accepted, context.text, context.message, context.zone);
    return accepted;
}

std::optional<std::vector<core::DetectedItem>>
model_detections_for_message(ModelDetector& detector, const DetectionMessage& message,
                             const platform::TimeZone& zone)
{
    auto context = model_detection_context(message, zone);
    auto answer = detector.detections_answer(context.message, context.text);
    if (!answer)
        return std::nullopt;
    auto items = read_detection_answer_items(*answer);
    if (!items)
        return std::nullopt;
    return accept_model_detections(context, *items);
}

namespace {

std::string_view organizer_address(const core::DetectedItem& item)
{
    return item.organizer ? core::trim_white_space(item.organizer->address) : std::string_view();
}

// The meeting a notice calls off, as the rules' meetings are one per organiser and time: the
// model names a meeting in its own words ("Project sync", "Sync on Friday"), so a notice's
// title rarely gives the key of the meeting it cancels. The same start in the same account,
// from the same organiser or in the same conversation, names it; where several meetings fit
// equally, none is taken.
store::StoreResult<std::optional<core::DetectedItem>>
meeting_called_off(platform::Connection& db, const core::DetectedItem& notice)
{
    auto st = db.prepare_cached("SELECT payload FROM detectedItem WHERE kind = 'meeting' AND "
                                "cancelled = 0 AND origin IN ('rules', 'model')\n"
                                "    AND accountID = ? AND startsAt = ? AND id <> ?");
    if (!st)
        return std::unexpected(store::StoreError(st.error()));
    if (auto bound = st->bind_all(notice.source.accountId, timestamp_ms(*notice.start), notice.id);
        !bound)
        return std::unexpected(store::StoreError(bound.error()));
    auto payloads =
        st->collect([](const platform::Statement& row) { return row.get<std::string>(0); });
    if (!payloads)
        return std::unexpected(store::StoreError(payloads.error()));
    const auto sender = organizer_address(notice);
    std::optional<core::DetectedItem> best;
    int best_score = 0;
    bool tied = false;
    for (const auto& payload : *payloads) {
        auto stored = core::deserialize_detected_item(payload);
        if (!stored)
            continue;
        const auto organizer = organizer_address(*stored);
        const int score = (!sender.empty() && uc::iequals_ascii(organizer, sender) ? 2 : 0) +
                          (stored->source.threadId == notice.source.threadId ? 1 : 0);
        if (score == 0 || score < best_score)
            continue;
        tied = score == best_score;
        if (!tied) {
            best_score = score;
            best = std::move(*stored);
        }
    }
    if (tied)
        return std::nullopt;
    return best;
}

} // namespace

store::StoreResult<void> store_model_detections(const store::MailStore& store,
                                                const DetectionMessage& message,
                                                const std::vector<core::DetectedItem>& items,
                                                Timestamp now)
{
    std::vector<core::DetectedItem> accepted = items;
    auto held = store.read_transaction(
        [&](platform::Connection& db) -> store::StoreResult<std::vector<core::DetectedItem>> {
            auto st = db.prepare_cached(
                "SELECT detectedItem.payload FROM detectedItem JOIN detectedItemSource ON "
                "detectedItemSource.itemID = detectedItem.id\n"
                "    WHERE detectedItemSource.accountID = ? AND detectedItemSource.messageID = ?");
            if (!st)
                return std::unexpected(store::StoreError(st.error()));
            if (auto bound = st->bind_all(message.accountId, message.messageKey); !bound)
                return std::unexpected(store::StoreError(bound.error()));
            auto payloads =
                st->collect([](const platform::Statement& row) { return row.get<std::string>(0); });
            if (!payloads)
                return std::unexpected(store::StoreError(payloads.error()));
            std::vector<core::DetectedItem> found;
            for (const auto& payload : *payloads)
                if (auto item = core::deserialize_detected_item(payload))
                    found.push_back(std::move(*item));
            for (auto& item : accepted) {
                if (item.kind != DetectedKind::meeting || !item.isCancelled || !item.start)
                    continue;
                auto meeting = meeting_called_off(db, item);
                if (!meeting)
                    return std::unexpected(meeting.error());
                if (*meeting) {
                    item.id = (*meeting)->id;
                    item.title = (*meeting)->title;
                }
            }
            return found;
        });
    if (!held)
        return std::unexpected(held.error());
    store::MessageDetections record{message.accountId, message.messageKey, std::move(*held), false};
    // A set of the ids kept so far: a message whose rules found thousands of items (a mail of
    // flight lines) would otherwise compare each with all before it.
    std::unordered_set<std::string> known;
    // A task the message yielded before its conversation merged into another is the same task
    // under the surviving conversation's id.
    std::unordered_set<std::string> known_tasks;
    for (const auto& item : record.items) {
        known.insert(item.id);
        if (auto key = store::task_key_without_thread(item.id); !key.empty())
            known_tasks.emplace(key);
    }
    for (const auto& item : accepted) {
        const auto key = store::task_key_without_thread(item.id);
        if ((key.empty() || !known_tasks.contains(std::string(key))) &&
            known.insert(item.id).second)
            record.items.push_back(item);
    }
    return store::save_detections(store, std::span(&record, 1), now);
}

} // namespace wh::intel

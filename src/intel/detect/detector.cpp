#include "intel/detect/detector.hpp"

#include "core/invite.hpp"
#include "core/records.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/compose/own_text.hpp"
#include "intel/compose/registrable.hpp"
#include "intel/detect/airports.hpp"
#include "intel/detect/dates.hpp"
#include "intel/detect/rules.hpp"
#include "intel/detect/schema.hpp"
#include "platform/regex.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>

namespace wh::intel {
namespace {

using core::DetectedKind;
using platform::Regex;
using platform::TimeZone;

constexpr std::size_t max_schema_objects = 20;

// The value of one part ("UNTIL", "COUNT", ...) of a repeat rule; empty when absent.
std::string_view rule_part(std::string_view rule, std::string_view name)
{
    std::size_t pos = 0;
    while (pos <= rule.size()) {
        auto next = rule.find(';', pos);
        if (next == std::string_view::npos)
            next = rule.size();
        const auto part = rule.substr(pos, next - pos);
        const auto equals = part.find('=');
        if (equals != std::string_view::npos &&
            core::unicode::iequals_ascii(core::trim_white_space(part.substr(0, equals)), name))
            return core::trim_white_space(part.substr(equals + 1));
        pos = next + 1;
    }
    return {};
}

} // namespace

// Whether a series that began at `first` may still have an occurrence at or after `since`. Only
// a rule that plainly ends earlier (UNTIL, or COUNT occurrences at its longest spacing) says no;
// a rule that cannot be read keeps the series. Someone added to a series that began long ago
// still gets its coming meetings.
bool series_reaches(const std::optional<std::string>& recurrence, Timestamp first, Timestamp since)
{
    using std::chrono::days;
    if (!recurrence || recurrence->empty())
        return true;
    const std::string_view rule = *recurrence;
    const auto until = rule_part(rule, "UNTIL");
    if (until.size() >= 8) {
        const auto year = rule_number(until.substr(0, 4));
        const auto month = rule_number(until.substr(4, 2));
        const auto day = rule_number(until.substr(6, 2));
        if (year && month && day) {
            const std::chrono::year_month_day date{
                std::chrono::year{static_cast<int>(*year)},
                std::chrono::month{static_cast<unsigned>(*month)},
                std::chrono::day{static_cast<unsigned>(*day)}};
            // The whole day and a day more: the end may be a date or a time in any zone.
            if (date.ok() &&
                std::chrono::sys_days{date} + days{2} < std::chrono::floor<days>(since))
                return false;
        }
    }
    const auto count = rule_number(rule_part(rule, "COUNT"));
    if (!count || *count < 1)
        return true;
    const auto interval = rule_number(rule_part(rule, "INTERVAL")).value_or(1);
    const auto frequency = rule_part(rule, "FREQ");
    std::int64_t longest_step = 0; // seconds between two occurrences, at most
    if (core::unicode::iequals_ascii(frequency, "DAILY"))
        longest_step = 86'400 + 3'600;
    else if (core::unicode::iequals_ascii(frequency, "WEEKLY"))
        longest_step = 7 * 86'400 + 3'600;
    else if (core::unicode::iequals_ascii(frequency, "MONTHLY"))
        longest_step = 31 * 86'400 + 3'600;
    else if (core::unicode::iequals_ascii(frequency, "YEARLY"))
        longest_step = 366 * 86'400 + 3'600;
    else
        return true;
    const auto span = static_cast<double>(*count - 1) *
                      static_cast<double>(std::max<std::int64_t>(interval, 1)) *
                      static_cast<double>(longest_step);
    const auto gap = std::chrono::duration<double>(since - first).count();
    return span >= gap;
}

namespace {

const Regex& model_hint_pattern()
{
    static const Regex re = [] {
        static constexpr std::string_view words[] = {
            "flight", "boarding", "itinerary", "e-ticket", "check-in", "check in", "checkout",
            "check-out", "reservation", "booking", "hotel", "train", "shipped", "delivery",
            "tracking", "parcel", "package", "arriving", "deadline", "due", "meeting", "invite",
            "appointment",
            // The same things in the other languages the program speaks, so that mail the
            // rules cannot read in German, French, Spanish or Portuguese still goes to the
            // model: their plurals are listed where they do not just add an "s".
            "flug", "flüge", "flugticket", "bordkarte", "buchung", "buchungen", "reservierung",
            "hotelbuchung", "zugticket", "lieferung", "sendung", "paket", "pakete", "zustellung",
            "frist", "fällig", "termin", "termine", "besprechung", "einladung", "vol",
            "carte d'embarquement", "réservation", "billet", "livraison", "colis", "expédié",
            "échéance", "réunion", "rendez-vous", "vuelo", "tarjeta de embarque", "reserva",
            "billete", "envío", "entrega", "paquete", "plazo", "vencimiento", "reunión",
            "reuniones", "cita", "voo", "cartão de embarque", "passagem", "bilhete", "encomenda",
            "pacote", "prazo", "vencimento", "reunião", "reuniões", "compromisso"};
        std::string pattern = "\\b(?:";
        bool first = true;
        for (auto word : words) {
            if (!first)
                pattern += "|";
            first = false;
            pattern += platform::regex_escape(word);
        }
        pattern += ")s?\\b";
        return Regex(pattern);
    }();
    return re;
}

const Regex& meeting_link_pattern()
{
    static const Regex re(
        R"(https://(?:[A-Za-z0-9_-]+\.)?(?:zoom\.us/(?:j|my|w)/|meet\.google\.com/[a-z]+-[a-z]+-[a-z]+(?![a-z-])|teams\.microsoft\.com/l/meetup-join/|teams\.live\.com/meet/|webex\.com/|whereby\.com/|meet\.jit\.si/|facetime\.apple\.com/join)[^\s"<>\\]*)");
    return re;
}

const Regex& calendar_zone_pattern()
{
    static const Regex re(R"(DTSTART;[^:\r\n]*TZID="?([^;:"\r\n]+))");
    return re;
}

std::string replace_all_text(std::string text, std::string_view from, std::string_view to)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto hit = text.find(from, pos);
        if (hit == std::string::npos)
            break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

std::optional<DetectedItem> invitation_item(const DetectionMessage& message, const TimeZone& zone)
{
    auto invite = core::parse_invitation_in_zone(*message.calendarText, zone);
    if (!invite)
        return std::nullopt;
    Timestamp end{};
    // An end before the start (a slip in the sender's calendar) says nothing about the length;
    // taken as it stands, it would drop the whole meeting.
    if (invite->end && !(*invite->end < invite->start)) {
        end = *invite->end;
    } else {
        auto length = invite->isAllDay ? 86'400 : 3'600;
        if (timestamp_ms(invite->start) >
            std::numeric_limits<std::int64_t>::max() / 1'000'000 - length * 1000LL)
            return std::nullopt;
        end = invite->start + std::chrono::seconds(length);
    }
    DetectedItem item;
    item.kind = DetectedKind::meeting;
    item.title = invite->summary;
    item.start = invite->start;
    item.end = end;
    item.isAllDay = invite->isAllDay;
    // An all-day start is placed in the user's zone; a zone named beside it would move the day.
    auto zone_match =
        invite->isAllDay ? std::nullopt : calendar_zone_pattern().find(invite->eventText);
    if (zone_match) {
        std::string name(*zone_match->group(1));
        while (!name.empty() && name.front() == '"')
            name.erase(0, 1);
        while (!name.empty() && name.back() == '"')
            name.pop_back();
        if (TimeZone::named(name))
            item.timeZone = name;
    }
    // A zone known under another name (a prefixed one, or one the calendar defines that keeps
    // the user's clock) still places a series' occurrences and its calendar file.
    if (!item.timeZone && !invite->isAllDay)
        item.timeZone = invite->startZone;
    item.location = invite->location;
    std::string raw = *message.calendarText;
    raw = replace_all_text(std::move(raw), "\r\n", "\n");
    raw = replace_all_text(std::move(raw), "\n ", "");
    raw = replace_all_text(std::move(raw), "\n\t", "");
    raw = replace_all_text(std::move(raw), "\\n", "\n");
    raw = replace_all_text(std::move(raw), "\\,", ",");
    raw = replace_all_text(std::move(raw), "\\;", ";");
    item.videoLink = find_meeting_link({invite->location.value_or(""), raw});
    if (invite->organizer)
        item.organizer = core::Contact{invite->organizer->name, invite->organizer->address};
    item.isCancelled = core::is_cancel_method(invite->method) || invite->statusCancelled;
    item.recurrence = invite->recurrence;
    item.excludedStarts = invite->excludedStarts;
    item.sequence = invite->sequence;
    item.sentFrom = message.fromAddress;
    item.source = detection_source(message, core::DetectionOrigin::invitation);
    item.id = key_of_item(item, message.threadId, zone, core::invitation_event_identity(*invite));
    return item;
}

// Whether `domain` (a bare domain or an "@domain" value) belongs to the same organisation as
// the From address.
bool same_organisation_as_sender(const DetectionMessage& message, std::string_view domain)
{
    const auto at = message.fromAddress.rfind('@');
    if (at == std::string::npos)
        return false;
    if (const auto domain_at = domain.rfind('@'); domain_at != std::string_view::npos)
        domain.remove_prefix(domain_at + 1);
    const auto from_domain =
        registrable_domain(std::string_view(message.fromAddress).substr(at + 1));
    return !from_domain.empty() && from_domain == registrable_domain(domain);
}

// DMARC passes only for the From domain. A DKIM pass alone says nothing about the sender: anyone
// can sign with a domain of their own, so it counts only when the signing domain belongs to the
// same organisation as the From address.
bool authentication_passed(const DetectionMessage& message)
{
    const auto& auth = message.authentication;
    if (!auth)
        return false;
    if (auth->dmarc)
        return true;
    return auth->dkim && auth->signedBy && same_organisation_as_sender(message, *auth->signedBy);
}

// The receiving server checked the message and nothing vouched for its From address: no DMARC
// pass, and no DKIM or SPF pass for the sender's own organisation. Unchecked mail says nothing.
bool sender_failed_authentication(const DetectionMessage& message)
{
    const auto& auth = message.authentication;
    if (!auth || authentication_passed(message))
        return false;
    return !(auth->spf && auth->mailedBy && same_organisation_as_sender(message, *auth->mailedBy));
}

bool mentions_json_ld(std::string_view html)
{
    constexpr std::string_view needle = "application/ld+json";
    for (std::size_t i = 0; i + needle.size() <= html.size(); ++i)
        if (core::unicode::iequals_ascii(html.substr(i, needle.size()), needle))
            return true;
    return false;
}

std::vector<DetectedItem> schema_items(const DetectionMessage& message, const TimeZone& zone)
{
    std::vector<DetectedItem> items;
    if (!authentication_passed(message) || !message.bodyHTML ||
        !mentions_json_ld(*message.bodyHTML))
        return items;
    for (const auto& object : json_ld_objects(*message.bodyHTML, max_schema_objects))
        if (auto item = map_schema_object(object, message, zone))
            items.push_back(std::move(*item));
    return items;
}

bool is_skipped(const DetectionMessage& message)
{
    if (message.fromOwnAddress)
        return true;
    if (message.folderRole) {
        switch (*message.folderRole) {
        case core::FolderRole::sent:
        case core::FolderRole::drafts:
        case core::FolderRole::trash:
        case core::FolderRole::junk:
            return true;
        default:
            break;
        }
    }
    const auto& c = message.classification;
    return c && (c->isPhishing || c->isSpam || c->isColdOutreach);
}

} // namespace

std::optional<std::int64_t> rule_number(std::string_view text)
{
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string key_of_item(const DetectedItem& item, const std::string& thread_id,
                        const TimeZone& zone, const std::optional<std::string>& uid)
{
    core::DetectedKeyParts parts;
    parts.kind = item.kind;
    parts.start = item.start;
    parts.title = item.title;
    parts.threadId = thread_id;
    parts.uid = uid;
    parts.travel = item.travel;
    parts.delivery = item.delivery;
    const TimeZone* key_zone = &zone;
    std::optional<TimeZone> airport_zone;
    if (item.kind == DetectedKind::flight && parts.travel) {
        // A flight is one per number and day of departure, as its booking and its boarding
        // pass write them: "LH 0400" is LH400, and the day is the one at the airport it leaves,
        // wherever the user reads about it.
        if (parts.travel->number)
            parts.travel->number = canonical_flight_number(*parts.travel->number);
        const auto& from = parts.travel->from;
        if (from && from->code)
            if (auto name = airport_time_zone(*from->code))
                if ((airport_zone = TimeZone::named(*name)))
                    key_zone = &*airport_zone;
    }
    return core::detected_item_key(parts, *key_zone);
}

core::Source detection_source(const DetectionMessage& message, core::DetectionOrigin origin)
{
    core::Source source;
    source.accountId = message.accountId;
    source.messageId = message.messageKey;
    source.threadId = message.threadId;
    source.sentAt = message.date;
    source.sender = message.fromName.empty() ? message.fromAddress : message.fromName;
    source.origin = origin;
    return source;
}

std::optional<std::string> find_meeting_link(const std::vector<std::string>& texts)
{
    for (const auto& text : texts) {
        auto m = meeting_link_pattern().find(text);
        if (!m)
            continue;
        std::string link(m->text());
        while (!link.empty() &&
               std::string_view(".,;)>").find(link.back()) != std::string_view::npos)
            link.pop_back();
        return link;
    }
    return std::nullopt;
}

DetectionText detection_text_of_message(const DetectionMessage& message)
{
    DetectionText out;
    out.subject = message.subject;
    std::string joined;
    for (const auto& paragraph : strip_quoted_history(message.paragraphs)) {
        if (!joined.empty())
            joined += "\n\n";
        joined += paragraph;
    }
    out.text = core::strip_footer_lines(joined);
    for (auto line : split_lines(out.text)) {
        auto trimmed = core::trim_white_space(line);
        if (!trimmed.empty())
            out.lines.emplace_back(trimmed);
    }
    out.lower = core::to_lower_unicode(out.subject + "\n" + out.text);
    return out;
}

std::vector<DetectedItem> dedupe_detected_items(std::vector<DetectedItem> items)
{
    std::vector<DetectedItem> out;
    std::unordered_map<std::string, std::size_t> position;
    for (auto& item : items) {
        auto [it, inserted] = position.try_emplace(item.id, out.size());
        if (inserted)
            out.push_back(std::move(item));
        else if (item.isCancelled)
            out[it->second] = std::move(item);
    }
    return out;
}

std::vector<DetectedItem> drop_implausible_items(std::vector<DetectedItem> items,
                                                 const DetectionMessage& message,
                                                 const TimeZone& zone)
{
    std::vector<DetectedItem> out;
    auto day = local_day_start(message.date, zone);
    if (!day)
        return out;
    auto window_start = day_start_after(*day, -1);
    auto delivery_end = day_start_after(*day, 61);
    auto other_end = day_start_after(*day, 401);
    if (!window_start || !delivery_end || !other_end)
        return out;
    const bool promotional =
        message.classification && message.classification->categoryId == "promotions";
    for (auto& item : items) {
        if (item.isCancelled) {
            out.push_back(std::move(item));
            continue;
        }
        if (!item.start || core::trim_white_space(item.title).empty())
            continue;
        if (item.kind == DetectedKind::task && promotional)
            continue;
        const Timestamp start = *item.start;
        const Timestamp window_end =
            item.kind == DetectedKind::delivery ? *delivery_end : *other_end;
        if (!(start < window_end))
            continue;
        if (start < *window_start &&
            !(item.recurrence && series_reaches(item.recurrence, start, *window_start)))
            continue;
        if (item.end) {
            const Timestamp end = *item.end;
            if (end < start)
                continue;
            double hours = std::chrono::duration<double>(end - start).count() / 3600.0;
            bool fits = true;
            switch (item.kind) {
            case DetectedKind::meeting:
                // An invitation states its own times (a workshop, an off-site, a conference
                // day); only a meeting guessed from words is checked for a sensible length.
                fits = item.isAllDay || hours <= 12 ||
                       item.source.origin == core::DetectionOrigin::invitation;
                break;
            case DetectedKind::flight:
                fits = hours <= 20;
                break;
            case DetectedKind::train:
                fits = hours <= 24;
                break;
            case DetectedKind::stay: {
                auto nights = days_between(zone.to_local(timestamp_ms(start)).date(),
                                           zone.to_local(timestamp_ms(end)).date());
                fits = nights >= 1 && nights <= 60;
                break;
            }
            default:
                break;
            }
            if (!fits)
                continue;
        } else if (item.kind == DetectedKind::stay) {
            continue;
        }
        out.push_back(std::move(item));
    }
    return out;
}

DetectionResult detect_items_in_message(const DetectionMessage& message, const TimeZone& zone)
{
    DetectionResult result;
    if (is_skipped(message))
        return result;
    result.senderUnauthenticated = sender_failed_authentication(message);
    std::vector<DetectedItem> items;
    std::optional<DetectionText> text;
    if (message.calendarText)
        if (auto item = invitation_item(message, zone))
            items.push_back(std::move(*item));
    if (items.empty())
        items = schema_items(message, zone);
    if (items.empty()) {
        text = detection_text_of_message(message);
        items = run_text_rules(*text, message, zone);
    }
    result.items = drop_implausible_items(dedupe_detected_items(std::move(items)), message, zone);
    if (result.items.size() > max_items_per_message)
        result.items.resize(max_items_per_message);
    if (!result.items.empty())
        return result;
    const auto& c = message.classification;
    if (c && (c->hasDeadline || c->isMeeting)) {
        result.needsModel = true;
        return result;
    }
    if (!text)
        text = detection_text_of_message(message);
    result.needsModel = model_hint_pattern().is_match(text->lower);
    return result;
}

} // namespace wh::intel

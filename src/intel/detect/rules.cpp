/*
 * Reads the text of one mail with regular expressions and word lists and turns it into flights,
 * trains, stays, parcels, bills, tasks and meetings. run_text_rules drives it: the rules run in a
 * fixed order, an early find can switch off a later rule, and the cancellation pass goes over the
 * collected items just before they are returned. A rule narrows the text to lines or sentences,
 * looks for dates and times in them, fills an item and takes its key. Positions are byte offsets
 * into the text they were found in, so a text must not change between finding an offset and using
 * it. The patterns are function-local statics, built on first use and shared by later calls; those
 * without (?i) for lower-case words expect text that is already lower-cased.
 */
#include "intel/detect/rules.hpp"

#include "core/invite.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/detect/airports.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>

namespace wh::intel {
namespace {

using core::DetectedKind;
using core::Place;
using platform::Regex;
using platform::RegexMatch;
using platform::TimeZone;
namespace uni = core::unicode;

// Lists of names matched as whole words, in list order.
class NameList {
public:
    // names_ and patterns_ run in parallel: patterns_[i] is built from names_[i], and first_in
    // relies on that. Each name is escaped, so a point or bracket in it is plain text. No (?i) is
    // added, so a name has to appear in the case it is listed in; that keeps short capital names
    // apart from ordinary lower-case words.
    explicit NameList(std::vector<std::string> names) : names_(std::move(names))
    {
        for (const auto& name : names_)
            patterns_.emplace_back("\\b" + platform::regex_escape(name) + "\\b");
    }
    // The order of the list decides, not the position in the text: if the text holds both the
    // third and the tenth name, the third is returned even where the tenth comes first. A longer
    // name must therefore be listed before a shorter one it contains, or the shorter one would
    // win.
    std::optional<std::string> first_in(std::string_view text) const
    {
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (patterns_[i].is_match(text))
                return names_[i];
        return std::nullopt;
    }

private:
    std::vector<std::string> names_;
    std::vector<Regex> patterns_;
};

// Builds "\b(?:one|two)\b" from escaped words. It adds no (?i), so the callers here pass
// lower-case words and match them against lower-cased text. An empty word must not be passed: the
// alternation would then match at a word boundary of nearly any text.
Regex word_alternation(const std::vector<std::string_view>& words, std::string_view suffix = "")
{
    std::string pattern = "\\b(?:";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            pattern += "|";
        pattern += platform::regex_escape(words[i]);
    }
    pattern += ")";
    pattern += suffix;
    pattern += "\\b";
    return Regex(pattern);
}

// Finds a word inside longer words too: "inn" is found in "dinner". It therefore serves as a cheap
// first gate, and the rules behind it still need a labelled line, a number or a date before they
// produce an item.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (auto word : words)
        if (text.find(word) != std::string_view::npos)
            return true;
    return false;
}

bool has_ascii_digit(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t count_ascii_digits(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

std::optional<std::string> opt_nonempty(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

// Takes the whole first code point, not the first byte, so that a letter such as "é", two bytes in
// UTF-8, is raised as a unit. The rest keeps its case.
std::string upper_first(std::string_view text)
{
    if (text.empty())
        return {};
    auto d = uni::decode_at(text, 0);
    return core::to_upper_unicode(text.substr(0, d.len)) + std::string(text.substr(d.len));
}

// The text without the characters `strip` holds for at either end.
template <typename Strip> std::string_view trim_where(std::string_view text, Strip strip)
{
    // Both loops step by whole code points, so a multi-byte dash or quotation mark is removed
    // entirely or not at all. The result is a view into `text` and may be empty when `strip` holds
    // for everything.
    while (!text.empty()) {
        auto d = uni::decode_at(text, 0);
        if (!strip(d.cp))
            break;
        text.remove_prefix(d.len);
    }
    while (!text.empty()) {
        auto d = uni::decode_before(text, text.size());
        if (!strip(d.cp))
            break;
        text.remove_suffix(d.len);
    }
    return text;
}

// The mail's own date is handed over as the reference for the dates in its text. The first mention
// found is taken; a text without a date gives none, which the callers treat as "go on with the
// next line or sentence".
std::optional<DateMention> first_date(std::string_view text, const DetectionMessage& message,
                                      const TimeZone& zone)
{
    auto mentions = find_dates_in_text(text, message.date, zone);
    if (mentions.empty())
        return std::nullopt;
    return mentions.front();
}

// Leaves the id unset. The key is worked out from the item itself, so a rule fills in the start
// and its other identifying fields first and calls key_of_item afterwards.
DetectedItem new_item(DetectedKind kind, std::string title, const DetectionMessage& message)
{
    DetectedItem item;
    item.kind = kind;
    item.title = std::move(title);
    item.source = detection_source(message, core::DetectionOrigin::rules);
    return item;
}

// Empty pieces are dropped, so a double space does not count as a word when request_task_items
// measures the length of an action.
std::vector<std::string> word_pieces(std::string_view text)
{
    std::vector<std::string> out;
    for (auto piece : uni::split_view(text, ' '))
        if (!piece.empty())
            out.emplace_back(piece);
    return out;
}

// ---- patterns ----

const Regex& times_pattern()
{
    // Besides the English forms, the German "10 Uhr", "10.30 Uhr" and the French and
    // Portuguese "14h", "10h05"; a capital H without minutes is a seat ("Seat 14H").
    static const Regex re(
        R"((?i)\b\d{1,2}(?::\d{2})?\s?(?:am|pm)\b|\b\d{1,2}[:.]\d{2}\s?Uhr\b|\b\d{1,2}:\d{2}\b|)"
        R"(\b\d{1,2}\s?Uhr\b|\b\d{1,2}h\d{2}\b|\b\d{1,2}(?-i:h)\b|\bnoon\b|\bmidnight\b)");
    return re;
}
const Regex& subject_prefix_pattern()
{
    // The outer repetition takes a whole chain of prefixes in one match: for "Re: AW: Fwd: Lease"
    // the match ends before "Lease". "fwd?" covers both "Fw" and "Fwd".
    static const Regex re(R"(^(?i:(re|fwd?|aw|tr|sv):\s*+)+)");
    return re;
}
const Regex& booking_reference_pattern()
{
    // The label may be in any case, but the value in group 1 must be capitals and digits, or digit
    // groups such as "1234 567 890". That keeps ordinary words after "booking" from being taken:
    // "booking for two" has no match. find_booking_reference filters the capital words that still
    // get through.
    static const Regex re(
        R"((?i:\b(?:booking reference|booking ref\.?|booking code|booking number|booking no\.?|booking|confirmation (?:code|number|no\.?|#)|confirmation|reservation (?:code|number|no\.?)|record locator|pnr|itinerary (?:number|no\.?))\b)\s*+(?i:is)?\s*+[:#]?\s*+(\d{3,4}(?: \d{3}){1,3}\b|[A-Z0-9]{5,8}\b))");
    return re;
}
const Regex& receipt_pattern()
{
    static const Regex re(
        R"((?i)\b(?:debited|credited|txn|transaction alert|receipt|payment (?:received|successful|confirmed|complete)|has been paid|you(?:'ve| have) (?:paid|spent|sent)|order (?:confirmed|placed)|thanks for your (?:order|purchase|payment))\b)");
    return re;
}

// Travel.
const Regex& flight_number_pattern()
{
    // Two characters with at least one letter among them, then one to four digits, with or without
    // a space: "LH 400", "U2 8123". Other pairs have the same shape, such as "Q3 2026", so
    // flight_items checks group 1 against a list of codes that are no airline.
    static const Regex re(R"(\b([A-Z][A-Z0-9]|[0-9][A-Z])\s?(\d{1,4})\b)");
    return re;
}
const Regex& rail_words_pattern()
{
    static const Regex re = word_alternation(
        {"train", "rail", "railway", "platform", "coach", "carriage", "eurostar", "amtrak", "sncf",
         "deutsche bahn", "trenitalia", "renfe", "lner", "avanti", "gwr", "irctc", "trainline",
         "ouigo", "italo", "öbb", "sbb", "via rail",
         // German, Spanish and Portuguese, as the notices of those railways write them.
         "zug", "bahn", "gleis", "hbf", "verbindung", "tren", "trem", "comboio"});
    return re;
}
// The words for a flight and its airport in German, French, Spanish and Portuguese; whole
// words, so that an excursion ("Ausflug") or a Dutch "voor" is none.
const Regex& foreign_flight_words_pattern()
{
    static const Regex re =
        word_alternation({"flug", "flüge", "abflug", "flughafen", "vol", "vols", "aéroport",
                          "vuelo", "vuelos", "aeropuerto", "voo", "voos", "aeroporto"});
    return re;
}
const NameList& rail_operators()
{
    static const NameList list({"Eurostar",     "Amtrak",
                                "SNCF",         "TGV",
                                "Ouigo",        "Deutsche Bahn",
                                "ICE",          "Trenitalia",
                                "Frecciarossa", "Italo",
                                "Renfe",        "AVE",
                                "LNER",         "Avanti West Coast",
                                "GWR",          "ScotRail",
                                "Southeastern", "Thameslink",
                                "ÖBB",          "SBB",
                                "NS",           "VIA Rail",
                                "IRCTC"});
    return list;
}
const Regex& train_number_pattern()
{
    // Group 1 holds just the digits and a possible capital, without the word that introduces them:
    // "Train no. 1234" gives "1234". The whole match, word included, is what train_items passes on
    // to be blanked, so that "Train no." does not end up in a place name.
    static const Regex re(
        R"((?i:\btrain\s*+(?:no\.?|number|#)?|\b(?:eurostar|amtrak|ice|tgv|avanti|lner|italo|frecciarossa|ave))\s*+[:#]?\s*+(\d{2,5}[A-Z]?)\b)");
    return re;
}
// The label of a line that gives the schedule a change replaces ("Previous: LH 400 ... 10:05",
// "Ursprünglicher Flug: ...", "Vol initial : ..."). The colon tells the label from a place
// ("Alte Oper", "Alt-Tegel").
const Regex& replaced_schedule_pattern()
{
    static const Regex re(
        R"(^(?i:(?:(?:your\s++|(?:flight|vol|flug|vuelo|voo|train|zug|tren|comboio)\s++)?)"
        R"((?:old|previous(?:ly)?|original(?:ly)?|formerly|bisher\w*+|alte[rs]?|alt|)"
        R"(urspr(?:ü|ue)nglich\w*+|ancien(?:ne)?|initial(?:e|ement)?|)"
        R"(anterior|antigo|antiguo)\b[\p{L} '-]{0,30}?|was\s*+):))");
    return re;
}
const Regex& route_separator_pattern()
{
    // Arrows divide a route even without spaces around them. The words need white space on both
    // sides, so the "To" of "Toronto" or the "a" inside a name divides nothing.
    static const Regex re(R"((?i)\s*+(?:→|->|⟶|➔)\s*+|\s+(?:to|nach|à|a|para)\s+)");
    return re;
}
// The last piece before a route word begins with "from": "de Paris", "desde Madrid",
// "d'Amsterdam".
const Regex& route_origin_pattern()
{
    // The match has to run to the end of the text with no separator in between. A "de" in an
    // earlier piece, cut off by a comma or a middle dot, therefore does not introduce the place
    // that stands before the route word.
    static const Regex re(
        R"((?i)(?:^|[\s·•|,;])(?:(?:de|desde|du)\s++|d['’])[^\s·•|,;][^·•|,;]*+$)");
    return re;
}
// Whether the place before `at` is introduced by "from"; only the last 200 bytes are read, as
// a place is at most 40 characters.
bool follows_route_origin(std::string_view line, std::size_t at)
{
    std::size_t from = at > 200 ? at - 200 : 0;
    // Moves past UTF-8 continuation bytes so that the window starts on a whole character. A place
    // of 40 characters takes at most 160 bytes, which leaves room in the 200 for the word that
    // introduces it.
    while (from < at && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80)
        ++from;
    return route_origin_pattern().is_match(line.substr(from, at - from));
}
// The word after "à" or "a" that gives the time, not the place: "de Paris à 10h05", "de Madrid
// a las 07:15" (a time of the line is blanked by then).
const Regex& time_after_route_word_pattern()
{
    static const Regex re(R"(^(?:(?:las|la|les|los|el|le)\s++)?·)");
    return re;
}
const Regex& place_labels_pattern()
{
    // The group repeats, so several labels go at once: "Outbound flight from Paris" becomes
    // "Paris". The "\b" after a label keeps a name that merely begins with one, such as
    // "Fromelles", whole.
    static const Regex re(
        R"(^(?i:(outbound|return|inbound|departure|departs|depart|arrival|arrives|arrive|)"
        R"(from|von|flight|train|journey|leg \d+)\b:?\s*+|(?:de|desde|du)\s++|d['’])+)");
    return re;
}
const Regex& trailing_link_word_pattern()
{
    static const Regex re(R"(\s(?i:on|at|am|um|le|el|em|the)$)");
    return re;
}
const Regex& code_in_parentheses_pattern()
{
    static const Regex re(R"(\(([A-Z]{3})\))");
    return re;
}
const Regex& bare_code_pattern()
{
    static const Regex re(R"(^[A-Z]{3}$)");
    return re;
}
const Regex& check_in_pattern()
{
    // Also the labels that begin a French, Spanish or Portuguese booking's lines.
    static const Regex re(R"((?i)\b(?:check[- ]?in|anreise)\b|^(?:arriv[ée]e|entrada|llegada|)"
                          R"(chegada)\b)");
    return re;
}
const Regex& check_out_pattern()
{
    static const Regex re(R"((?i)\b(?:check[- ]?out|abreise)\b|^(?:d[ée]part|salida|sa[íi]da)\b)");
    return re;
}
const Regex& nights_pattern()
{
    static const Regex re(R"(\b(\d{1,2})\s+(?:nights?|n[äa]chte|nuits?|noches|noites)\b)");
    return re;
}
const Regex& quoted_stay_name_pattern()
{
    static const Regex re(
        R"((?i:\b(?:stay|staying|booking|reservation|room|booked|apartment)\s+at)\s+[“"‘']([^”"’'\n]{3,60})[”"’'])");
    return re;
}
const Regex& plain_stay_name_pattern()
{
    // Stops at a comma, a full stop or a line end, so it can run on into the sentence: "Your stay
    // at Hotel Central is confirmed" gives "Hotel Central is confirmed". stay_items cuts that down
    // with after_stay_name_pattern.
    static const Regex re(
        R"((?i:\b(?:stay|staying|reservation|booking)\s+at)\s+([A-Z][^,.\n]{2,50}))");
    return re;
}
// The rest of the sentence after an unquoted stay name: "Hotel Adlon is confirmed",
// "Hotel Adlon has been cancelled", "Hotel Adlon for 2 nights".
const Regex& after_stay_name_pattern()
{
    static const Regex re(
        R"(\s+(?:is|are|was|were|has|have|had|will|for|from|until|between)\b[\s\S]*$)");
    return re;
}

// Parcels and bills.
const Regex& delivered_pattern()
{
    // Lower-case words without (?i): it is run on text.lower. Bare "delivered" is not enough,
    // since "will be delivered" speaks of a parcel still on its way.
    static const Regex re(
        R"(\b(has been|was|been) delivered\b|\bdelivered today\b|\bdelivered at\b|\bparcel was left\b)");
    return re;
}
const Regex& tracking_number_pattern()
{
    // Accepts 8 to 34 capitals or digits, which a heading in capitals also satisfies: "TRACKING
    // INFORMATION" captures "INFORMATION". find_tracking_number therefore counts the digits before
    // it believes the capture.
    static const Regex re(
        R"((?i:\btracking(?: number| no\.?| id| #| code)?)\s*+(?i:is)?\s*+[:#]?\s*+([A-Z0-9]{8,34})\b)");
    return re;
}
const Regex& parcel_service_pattern()
{
    static const Regex re(R"(\b(1Z[0-9A-Z]{16})\b)");
    return re;
}
const Regex& order_number_pattern()
{
    // Six to 25 characters in group 1. "ORDER CONFIRMED" fits this shape as well, so parcel_items
    // drops a capture with fewer than five digits.
    static const Regex re(
        R"((?i:\border)\s*+(?i:number|no\.?)?\s*+[:#]?\s*+#?\s*+([0-9A-Z][0-9A-Z-]{5,24})\b)");
    return re;
}
const Regex& ordered_item_pattern()
{
    static const Regex re(
        R"((?i:\b(?:order of|your order|item|items)\s*+:?)\s*+[“"]([^”"\n]{2,80})[”"])");
    return re;
}
const Regex& expected_arrival_pattern()
{
    static const Regex re(
        R"((?i)\b(arriv\w*|expected|estimated delivery|delivery date|will be delivered|deliver(?:ed)? (?:by|on)|get it by|due to arrive|delivery (?:by|on))\b)");
    return re;
}
const NameList& carriers()
{
    static const NameList list({"Amazon Logistics",
                                "Royal Mail",
                                "Parcelforce",
                                "Evri",
                                "Hermes",
                                "DPD",
                                "Yodel",
                                "UPS",
                                "FedEx",
                                "DHL",
                                "USPS",
                                "GLS",
                                "Canada Post",
                                "Australia Post",
                                "PostNL",
                                "La Poste",
                                "Colissimo",
                                "Chronopost",
                                "Deutsche Post",
                                "OnTrac",
                                "Purolator",
                                "Correos",
                                "Poste Italiane",
                                "An Post",
                                "Blue Dart",
                                "Delhivery",
                                "Ekart",
                                "India Post",
                                "Japan Post",
                                "Amazon"});
    return list;
}
const Regex& payouts_pattern()
{
    // This pattern and the two after it are lower-case and without (?i); is_money_transfer lowers
    // the text before it uses them.
    static const Regex re(
        R"(\b(payouts?|refund(s|ed)?|reimbursements?|remittance|disbursements?|direct deposit|(bank|wire|money) transfers?)\b)");
    return re;
}
const Regex& bank_pattern()
{
    static const Regex re(R"(\b(your bank|bank account|account ending)\b)");
    return re;
}
const Regex& movement_pattern()
{
    static const Regex re(
        R"(\b(arriv\w*|deposit\w*|credit\w*|transfer\w*|paid (in)?to|sent to|on (its|the) way)\b)");
    return re;
}
const Regex& due_pattern()
{
    static const Regex re(R"((?i)\bdue\b|\bpay(?:ment)? by\b)");
    return re;
}
const Regex& invoice_number_pattern()
{
    static const Regex re(R"((?i:\binvoice)\s*+(?i:no\.?|number|#)?\s*+([A-Z0-9][A-Z0-9-]{2,}))");
    return re;
}
const Regex& amount_pattern()
{
    // The number begins and ends with a digit, so the full stop of the sentence is left out:
    // "Please pay €120.50." gives "€120.50". It follows that an amount needs at least two digits
    // to be found.
    static const Regex re(
        R"(((?:[€$£₹¥]|\b(?:USD|EUR|GBP|INR|JPY|AUD|CAD|CHF|SGD|AED|Rs\.?))\s?\d[\d.,]*\d|\d[\d.,]*\d\s?(?:[€$£₹¥]|\b(?:USD|EUR|GBP|INR)\b)))");
    return re;
}

// Tasks and meetings.
#define WH_REQUEST_WORDS                                                                           \
    "could you(?: please)?|can you(?: please)?|would you(?: please)?|will you|please|kindly|i "    \
    "need you to|we need you to|need you to|make sure (?:to|you)|remember to|don't forget "        \
    "to|do not forget to"

// Anchored where a request word was found: trying the pattern at every position of a long
// sentence without a deadline word would cost time in the square of its length.
const Regex& request_pattern()
{
    // "\G" ties the match to the offset that find is given, here the start of a request word.
    // Group 1 is lazy and ends at the first deadline word after it: "Please send the report by
    // Friday" gives "send the report" and "Friday". Group 2 takes the rest of the sentence, times
    // and closing marks included.
    static const Regex re(R"((?i)\G\b(?:)" WH_REQUEST_WORDS
                          R"()\s++(.+?)\s++(?:by|before|no later than|until)\s++(.+)$)");
    return re;
}
const Regex& request_word_pattern()
{
    static const Regex re(R"((?i)\b(?:)" WH_REQUEST_WORDS R"()\s)");
    return re;
}
#undef WH_REQUEST_WORDS
const Regex& deadline_connector_pattern()
{
    // A quick test for a deadline word with something behind it. Without one request_pattern
    // cannot match, so find_request can leave before it tries any request word.
    static const Regex re(R"((?i)\s(?:by|before|no later than|until)\s.)");
    return re;
}

// A request's deadline runs to the sentence's end, and no match crosses a byte that is no
// UTF-8: such a byte is read as U+FFFD instead, so that it hides no request.
void readable(std::string& sentence)
{
    // Must run before offsets are taken from the sentence, since replacing bytes can change its
    // length. Both callers do it first thing, ahead of the search for requests, times and dates.
    if (!uni::is_valid_utf8(sentence))
        sentence = uni::make_valid_utf8(sentence);
}

// The first match of the request pattern: action in group 1, deadline in group 2.
std::optional<RegexMatch> find_request(std::string_view sentence)
{
    if (!deadline_connector_pattern().is_match(sentence))
        return std::nullopt;
    // Each try may read to the end of the sentence, so the number of request words tried is held
    // to eight. That keeps a long text that repeats "please" from costing time in the square of
    // its length.
    int tries = 0;
    for (const auto& word : request_word_pattern().find_all(sentence)) {
        if (auto m = request_pattern().find(sentence, word.start()))
            return m;
        if (++tries == 8)
            break;
    }
    return std::nullopt;
}
const Regex& trailing_due_pattern()
{
    // Cleans an action whose last word belonged to the deadline: "send the payment, due by Friday"
    // gives the action "send the payment, due", and the match takes ", due" off it.
    static const Regex re(R"((?i)[,;]?\s*+\bdue$)");
    return re;
}
const Regex& not_an_action_pattern()
{
    // Phrases that look like requests but ask for nothing to put on a list. It is anchored at the
    // start, so "send the note" is still an action while "note that we close" is not.
    static const Regex re(
        R"((?i)^(find|see|note|let (me|us) know|feel free|do not reply|don't reply|reply|contact|call us|allow|expect|keep in mind)\b)");
    return re;
}
const Regex& me_or_us_pattern()
{
    static const Regex re(R"(\b(me|us)\b)");
    return re;
}
const Regex& meeting_word_pattern()
{
    static const Regex re(
        R"((?i)\b(meeting|call|sync|review|catch-up|catch up|1:1|interview|appointment|demo|)"
        R"(standup|stand-up|termin|besprechung|réunion|rendez-vous|reunión|reunião)\b)");
    return re;
}
const Regex& past_pattern()
{
    // A word of the past anywhere in the sentence rules the whole sentence out as a meeting. It is
    // matched as a word, so "blast" does not count as "last".
    static const Regex re(
        R"((?i)\b(yesterday|last|earlier|was|were|had|went|gestern|letzte[nrs]?|ayer|ontem)\b)");
    return re;
}
// A sentence about when something runs out ("Your demo account expires on Friday at 23:59",
// "the review deadline is 5 May at 17:00") names a deadline, not a meeting; a call about a
// deadline is still a call.
const Regex& expiry_pattern()
{
    static const Regex re(
        R"((?i)\b(?:(?:expires?|expiring)\s++(?:on|at|in|by|tomorrow|today|tonight|this|)"
        R"(next)\b|expir(?:y|ation)\s*+(?:date\b|:)|deadline\s*+(?::|is\b)|)"
        R"(call for (?:papers|proposals|submissions|abstracts|applications|entries|nominations|)"
        R"(speakers)\b))");
    return re;
}

// A record of a meeting that took place ("the minutes of Monday's meeting at 10:00", "notes from
// our call") names no meeting to come; "30 minutes from the start" is a length, and "a summary
// of the project" a topic.
const Regex& meeting_record_pattern()
{
    static const Regex re(
        R"((?i)(?<![0-9] )\b(?:notes|minutes|recap|summary|recording|transcript)\s++)"
        R"((?:of|from)\s++(?:(?:the|our|your|this|\w++['’]s)\s++)?(?:\w++\s++)?)"
        R"((?:meeting|call|sync|review|catch-up|catch up|1:1|interview|appointment|demo|)"
        R"(standup|stand-up)\b)");
    return re;
}

// What joins the two ends of a range of times: "10:00-11:00", "3pm to 4pm", "9 bis 10".
const Regex& range_joiner_pattern()
{
    // Anchored at both ends because it is given exactly the text between two times. Any further
    // word between them, as in "10:00 and then 11:00", means that they form no range.
    static const Regex re(R"((?i)^\s*+(?:-|–|—|to|till|until|bis|à|a|até)\s*+$)");
    return re;
}

// A run of weekdays ("Monday to Friday", "Mon-Fri", "weekdays") gives opening hours, such as
// when a shop takes calls, not a meeting on the first of them.
const Regex& weekday_span_pattern()
{
    static const Regex re = [] {
        // One expression for a day name is used on both sides of the joiner, so a single "Monday"
        // does not match; it takes a pair such as "Mon-Fri" or "Tuesday to Thursday", or the word
        // "weekdays".
        const std::string day = "(?:mon(?:day)?|tue(?:s|sday)?|wed(?:nesday)?|"
                                "thu(?:r|rs|rsday)?|fri(?:day)?|sat(?:urday)?|sun(?:day)?)";
        return Regex(R"((?i)\b)" + day + R"(\.?\s*+(?:-|–|—|to|through|thru|till|until)\s*+)" +
                     day + R"(\b|\bweekdays\b)");
    }();
    return re;
}

const Regex& moved_pattern()
{
    static const Regex re(
        R"((?i)\b(move|moved|moving|reschedule|rescheduled|push|pushed|shift|shifted|change|changed|bring|brought)\b)");
    return re;
}

// Reads the time of day in the user's zone, on the day of the mention. Where a zone is written
// beside the time, date_at_in is used instead.
std::optional<Timestamp> date_at(const DateMention& mention, const TimeOfDay& time,
                                 const TimeZone& zone)
{
    return at_time_of_day(mention.at, time.hour, time.minute, zone);
}

struct DatedLine {
    DateMention date;
    std::optional<TimeOfDay> time;
};

// A line counts when label and date stand on it together; one that has the label but no date is
// passed over and the search goes on. The time is optional, and callers read its absence as an
// all-day entry. If a line holds several times, the first is kept.
std::optional<DatedLine> first_dated_line_matching(const DetectionText& text,
                                                   const DetectionMessage& message,
                                                   const TimeZone& zone, const Regex& pattern)
{
    for (const auto& line : text.lines) {
        // "Previous check-in: 12 March" gives dates a change has replaced.
        if (!pattern.is_match(line) || replaced_schedule_pattern().is_match(line))
            continue;
        auto date = first_date(line, message, zone);
        if (!date)
            continue;
        auto times = find_times_of_day(line);
        DatedLine out{*date, std::nullopt};
        if (!times.empty())
            out.time = times.front();
        return out;
    }
    return std::nullopt;
}

bool is_numeric_char(char32_t c)
{
    // Beyond ASCII a character is numeric when it is alphanumeric without being alphabetic. That
    // takes in the digits of other scripts and leaves letters such as "é" out.
    if (c < 0x80)
        return c >= '0' && c <= '9';
    return uni::is_alphanumeric(c) && !uni::is_alphabetic(c);
}

bool has_numeric(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto d = uni::decode_at(text, i);
        if (is_numeric_char(d.cp))
            return true;
        i += d.len;
    }
    return false;
}

std::optional<std::string> sender_name(const DetectionMessage& message)
{
    // An empty name becomes none, so that an item's operator is absent rather than an empty
    // string.
    return opt_nonempty(message.fromName);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared operations

std::vector<std::string_view> split_lines(std::string_view text)
{
    // Empty lines are kept: "a\n\nb" gives "a", "" and "b", a text ending in a line feed gives a
    // last empty line, and an empty text gives one empty line. The views point into `text`, which
    // must outlive them.
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        auto d = uni::decode_at(text, i);
        if (core::is_line_terminator(d.cp)) {
            out.push_back(text.substr(start, i - start));
            start = i + d.len;
        }
        i += d.len;
    }
    out.push_back(text.substr(start));
    return out;
}

std::string full_text(const DetectionText& text)
{
    // The subject comes first, so a search for the first match prefers it to the body. The line
    // feed between them stops patterns that exclude one, such as the stay names, from running out
    // of the subject into the body.
    return text.subject + "\n" + text.text;
}

namespace {

// Whether the point at `at` ends the day of a date written as German does ("12. März 2026"):
// that point ends no sentence.
bool is_ordinal_date_point(std::string_view line, std::size_t at)
{
    // `at` is the offset of the point. The digits before it must be one or two, standing alone,
    // and a date read from there must reach beyond the point. In "12. März 2026" the date starts
    // at the "1" and goes on past offset 3, so the sentence continues; in "We are in room 12.
    // Bring" no date is found and the point ends the sentence.
    auto is_digit = [&](std::size_t k) { return line[k] >= '0' && line[k] <= '9'; };
    if (at == 0 || !is_digit(at - 1))
        return false;
    std::size_t day = at - 1;
    if (day > 0 && is_digit(day - 1))
        --day;
    // Longer numbers and the later parts of a dotted date are no ordinal day: in "2026." a digit
    // stands before the last two, and in "10.12." a point stands before the "12".
    if (day > 0 && (is_digit(day - 1) || line[day - 1] == '.'))
        return false;
    // A date is at most a few words long.
    auto window = line.substr(day, 40);
    auto mentions = scan_date_mentions(window);
    return !mentions.empty() && mentions.front().start == 0 && mentions.front().end > at - day + 1;
}

} // namespace

// Works line by line, so no sentence crosses a line end. A ".", "!" or "?" ends one when white
// space follows and then a digit, an ASCII capital or an opening quotation mark. "10.30 Uhr" stays
// whole because no space follows the point, and "approx. ten" because a small letter does. Pieces
// are trimmed and empty ones dropped.
std::vector<std::string> split_sentences(std::string_view text)
{
    std::vector<std::string> out;
    auto push = [&](std::string_view piece) {
        auto trimmed = core::trim_white_space(piece);
        if (!trimmed.empty())
            out.emplace_back(trimmed);
    };
    for (auto line : split_lines(text)) {
        std::size_t start = 0, i = 0;
        while (i < line.size()) {
            char c = line[i];
            if (c != '.' && c != '!' && c != '?') {
                i += uni::decode_at(line, i).len;
                continue;
            }
            // `j` goes to the first character after the white space. If it has not moved beyond i
            // + 1 there was no space, and if it reaches the end the final push after the loop
            // takes the rest.
            std::size_t j = i + 1;
            while (j < line.size()) {
                auto d = uni::decode_at(line, j);
                if (!core::is_white_space(d.cp))
                    break;
                j += d.len;
            }
            if (j > i + 1 && j < line.size()) {
                auto next = uni::decode_at(line, j).cp;
                if (((next >= '0' && next <= '9') || (next >= 'A' && next <= 'Z') ||
                     next == U'\u201C' || next == '"') &&
                    !is_ordinal_date_point(line, i)) {
                    push(line.substr(start, i + 1 - start));
                    start = j;
                }
            }
            // Goes on at `j` whether or not a sentence was cut. In "Wait... Then" each of the
            // first two points sees another point behind it, and the third one, followed by a
            // space and a capital, makes the cut.
            i = j;
        }
        push(line.substr(start));
    }
    return out;
}

namespace {

// Whether the word before `at` makes hours written "12h" a span rather than a time of day
// ("within 12h", "dans 2h", "em 12h").
bool names_a_duration(std::string_view text, std::size_t at)
{
    static constexpr std::string_view spans[] = {
        "within", "in",    "for",     "every",  "after",     "over",   "under", "last",
        "next",   "past",  "about",   "dans",   "en",        "pendant", "sous", "depuis",
        "toutes", "em",    "por",     "durante", "dentro",   "cada",   "innerhalb", "binnen",
        "nach",   "alle",  "seit"};
    // Steps back over blanks and then over ASCII letters to pick out one word: for "within 12h"
    // with `at` on the "1" it reads "within". If a digit, a bracket or the start of the text comes
    // there instead, start equals end and the hours are taken as a time of day.
    std::size_t end = at;
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    std::size_t start = end;
    while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1])) != 0)
        --start;
    if (start == end)
        return false;
    std::string word = core::to_lower_unicode(text.substr(start, end - start));
    return std::find(std::begin(spans), std::end(spans), word) != std::end(spans);
}

} // namespace

// Gives the times in text order with byte offsets into `text`; callers use the offsets to look at
// the words around a time, to find a zone after it and to blank it out. Values that are no time of
// day, such as "25:10", are left out.
std::vector<TimeOfDay> find_times_of_day(std::string_view text)
{
    std::vector<TimeOfDay> out;
    for (const auto& m : times_pattern().find_all(text)) {
        std::string lower = core::to_lower_unicode(m.text());
        TimeOfDay t{m.start(), m.end(), 0, 0};
        if (lower == "noon") {
            t.hour = 12;
        } else if (lower == "midnight") {
            t.hour = 0;
        } else {
            // Collects the runs of digits whatever separates them, so one loop serves all
            // spellings: "10.30 uhr" gives 10 and 30, "14h05" gives 14 and 5, "3pm" gives just 3.
            // A value of -1 means that no run is open; a run still open at the end is added after
            // the loop.
            std::vector<int> numbers;
            int value = -1;
            for (char c : lower) {
                if (c >= '0' && c <= '9') {
                    value = (value < 0 ? 0 : value * 10) + (c - '0');
                } else if (value >= 0) {
                    numbers.push_back(value);
                    value = -1;
                }
            }
            if (value >= 0)
                numbers.push_back(value);
            if (numbers.empty())
                continue; // digits other than ASCII
            t.hour = numbers[0];
            t.minute = numbers.size() > 1 ? numbers[1] : 0;
            // The twelve-hour clock has two special cases at twelve: "12pm" stays 12, since just
            // hours below 12 are raised, and "12am" becomes 0. "3:30 pm" becomes 15:30, while
            // "15:00 pm" is left at 15.
            if (lower.ends_with("pm") && t.hour < 12)
                t.hour += 12;
            else if (lower.ends_with("am") && t.hour == 12)
                t.hour = 0;
        }
        if (t.hour > 23 || t.minute > 59)
            continue;
        // Applies to the bare form "12h" alone; "10h05" ends in a digit and is a time of day
        // whatever word comes before it.
        if (lower.ends_with('h') && names_a_duration(text, m.start()))
            continue;
        out.push_back(t);
    }
    return out;
}

// The ASCII set leaves out signs such as "$", "+", "<" and "=", so trimming an action or title
// does not take a currency or plus sign from its end.
bool is_punctuation_char(char32_t c)
{
    if (c < 0x80)
        return std::string_view("!#%&'()*,-./:;?@[\\]_{}\"").find(static_cast<char>(c)) !=
               std::string_view::npos;
    switch (c) {
    case U'¡':
    case U'§':
    case U'«':
    case U'¶':
    case U'·':
    case U'»':
    case U'¿':
    case U'\u3001':
    case U'\u3002':
    case U'\u300C':
    case U'\u300D':
        return true;
    default:
        // Covers dashes, curly quotation marks, bullets and the ellipsis. The gap between the two
        // ranges leaves out U+2028 to U+202F, which are separators and direction marks, not
        // punctuation.
        return (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E);
    }
}

std::string trim_space_and_punctuation(std::string_view text)
{
    return std::string(trim_where(
        text, [](char32_t c) { return core::is_white_space(c) || is_punctuation_char(c); }));
}

// Leading spaces are skipped. An empty text comes back empty, which callers test for before they
// use the word as a name or build a pattern from it.
std::string first_word(std::string_view text)
{
    for (auto piece : uni::split_view(text, ' '))
        if (!piece.empty())
            return std::string(piece);
    return std::string(text);
}

std::string subject_without_prefixes(std::string_view subject)
{
    std::size_t cut = 0;
    if (auto m = subject_prefix_pattern().find(subject))
        cut = m->end();
    return std::string(core::trim_white_space(subject.substr(cut)));
}

std::optional<std::string> find_booking_reference(std::string_view text)
{
    for (const auto& m : booking_reference_pattern().find_all(text)) {
        auto group = m.group(1);
        if (!group)
            continue;
        // A capture without a digit is believed only at a length of six, the length of an
        // airline's record locator: "QWERTY" passes, "HOTEL" and "DETAILS" do not.
        if (!has_ascii_digit(*group) && group->size() != 6)
            continue;
        // These words have six letters and would pass the test above. They turn up when no value
        // follows a label: for "BOOKING NUMBER: see below" the pattern falls back to the shorter
        // label "BOOKING" and captures "NUMBER".
        if (*group == "NUMBER" || *group == "DETAIL" || *group == "STATUS")
            continue;
        return std::string(*group);
    }
    return std::nullopt;
}

// Looks at the first match alone and returns its group 1, trimmed. When that group took no part in
// the match the answer is none, even if a later match would have one. The pattern must have a
// group 1.
std::optional<std::string> first_capture(const Regex& pattern, std::string_view text)
{
    auto m = pattern.find(text);
    if (!m || !m->matched(1))
        return std::nullopt;
    return std::string(core::trim_white_space(*m->group(1)));
}

std::optional<std::string> non_empty_text(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

bool is_receipt_text(const DetectionText& text)
{
    return receipt_pattern().is_match(text.lower);
}

std::vector<std::string> texts_mentioning_day(Timestamp day, const DetectionText& text,
                                              const DetectionMessage& message, const TimeZone& zone)
{
    std::vector<std::string> out;
    // A day that cannot be placed in the zone is mentioned by no text, so the costlier walk
    // through the sentences is skipped.
    if (!local_day_start(day, zone))
        return out;
    auto mentions_day = [&](std::string_view piece) {
        return text_mentions_day(piece, message.date, zone, day);
    };
    // The subject is tested and returned whole, ahead of the sentences of the body, which keep
    // their order. An empty result means that the mail does not name the day.
    if (mentions_day(text.subject))
        out.push_back(text.subject);
    for (auto& sentence : split_sentences(text.text))
        if (mentions_day(sentence))
            out.push_back(std::move(sentence));
    return out;
}

const Regex& web_address_pattern()
{
    static const Regex re(R"(^https?://)");
    return re;
}
const Regex& due_or_pay_by_pattern()
{
    static const Regex re(R"((?i)\b(?:due|pay by)\b)");
    return re;
}
const Regex& deadline_pattern()
{
    static const Regex re(
        R"((?i)\b(?:due|by|before|until|till|deadline|no later than|last (?:date|day)|expires?|expiring|ends?|closes?|needs? to|must|have to|has to|should|please|remember|don't forget|renew|submit|pay|reply|respond|register|sign|complete|send|return|rsvp)\b)");
    return re;
}
const Regex& parcel_evidence_pattern()
{
    static const Regex re(
        R"(\b(parcels?|packages?|shipments?|shipped|shipping|dispatched|couriers?|deliver(y|ies|ed)|tracking|track your|your (order|purchase|items?)|order (number|no|#\s*\d+)|pakete?|sendung|lieferung|colis|livraison|paquetes?|envío|entrega|pacco|spedizione|consegna|pakket|bezorging|leverans)\b)");
    return re;
}
const Regex& local_date_time_pattern()
{
    // Groups 1 to 5 run from year to minute; group 6, the seconds, may be unmatched and has to be
    // tested before it is read. The anchors refuse a text with a zone or anything else after the
    // time.
    static const Regex re(R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?$)");
    return re;
}
const Regex& offset_pattern()
{
    // Finds an offset at the end of the text. A bare date is not mistaken for one: in "2026-03-12"
    // a hyphen stands between the last two pairs, where the pattern allows a colon or nothing.
    static const Regex re(R"([+-]\d{2}:?\d{2}$)");
    return re;
}
const Regex& line_break_pattern()
{
    // Possessive: a long run of white space without a line feed must not be tried again from
    // every position inside it.
    static const Regex re(R"(\s*+\n\s*)");
    return re;
}

// ---------------------------------------------------------------------------------------------
// Cancellations

namespace {

// Words saying that a thing is off. Only participles, set phrases and the sender's own "I have
// to cancel" count, never the noun or the bare verb, so "free cancellation until 10 May",
// "cancel anytime" or "if you need to cancel, call us" say nothing about the booking.
const Regex& called_off_pattern()
{
    static const Regex re(
        "\\b(?:cancell?ed|called off|annulliert|storniert|abgesagt|f\u00e4llt (?:\\w+ )?aus|"
        "entf\u00e4llt|annul\u00e9e?s?|cancelad[oa]s?|anulad[oa]s?|"
        "(?:i|we) (?:have to|had to|need to|must) cancel|"
        "(?:i'm|we're|i\u2019m|we\u2019re|i am|we are) cancell?ing)(?:\\b|$)");
    return re;
}
// Words that make a cancellation a mere possibility, deny it, or give it to another booking
// than the one at hand ("if your flight is cancelled, we rebook you", "Su reserva no ha sido
// cancelada", "your previous booking has been cancelled"), or that speak of a fee that is
// waived ("Bei Buchung bis 10.03. entfällt die Servicegebühr").
const Regex& hedge_pattern()
{
    static const Regex re(
        "\\b(?:if|in case|in the event|unless|whether|should|not|never|falls|wenn|sofern|ob|"
        "nicht|kein|keine|si|en cas|pas|jamais|en caso|no|nunca|caso|em caso|n\u00e3o|"
        "previous|old|earlier|former|vorherige[nrs]?|bisherige[nrs]?|alte[nrs]?|"
        "ancienne?|pr\u00e9c\u00e9dente?|anterior|antig[oa]|"
        "\\w*geb\u00fchr\\w*|\\w*kosten|zuschlag)\\b");
    return re;
}
// The nouns by which a sentence names each kind of item.
const Regex& kind_words_pattern(DetectedKind kind)
{
    // One pattern per kind, in lower case, matched against CalledOff::lower. The default branch
    // serves meetings; mark_called_off_items lets no kind through beyond the four named here, so
    // no other kind is judged by the meeting words.
    static const Regex flight = word_alternation({"flight", "flug", "vol", "vuelo", "voo"});
    static const Regex train = word_alternation(
        {"train", "journey", "zug", "verbindung", "fahrt", "tren", "trem", "comboio"});
    static const Regex stay = word_alternation(
        {"stay", "booking", "reservation", "hotel", "room", "buchung", "reservierung",
         "aufenthalt", "zimmer", "r\u00e9servation", "s\u00e9jour", "chambre", "reserva",
         "estancia", "habitaci\u00f3n", "estadia", "hospedagem", "quarto"});
    static const Regex meeting = word_alternation(
        {"meeting", "call", "appointment", "event", "termin", "besprechung",
         "r\u00e9union", "rendez-vous", "reuni\u00f3n", "cita", "reuni\u00e3o", "compromisso",
         "evento"});
    switch (kind) {
    case DetectedKind::flight:
        return flight;
    case DetectedKind::train:
        return train;
    case DetectedKind::stay:
        return stay;
    default:
        return meeting;
    }
}

// Whether the called-off word at [start, end) of a lower-cased sentence states a fact: no
// hedge in its clause, the stretch between the nearest ",", ";" or ":" on either side.
bool states_cancellation(std::string_view sentence, std::size_t start, std::size_t end)
{
    // Traced on "if your flight is cancelled, we rebook you": the clause ends at the comma, holds
    // "if", and so states nothing. In "your flight is cancelled, not delayed" the "not" stands
    // beyond the comma and does not weaken the statement.
    const auto open = sentence.substr(0, start).find_last_of(",;:");
    const auto close = sentence.find_first_of(",;:", end);
    const auto from = open == std::string_view::npos ? 0 : open + 1;
    const auto to = close == std::string_view::npos ? sentence.size() : close;
    return !hedge_pattern().is_match(sentence.substr(from, to - from));
}

// The part of a lower-cased sentence, between semicolons, that states that something is off;
// none when no part does. "The webinar was cancelled; join our call on Friday" is not about
// the call.
std::optional<std::string> called_off_part(std::string_view lower)
{
    for (const auto& m : called_off_pattern().find_all(lower))
        if (states_cancellation(lower, m.start(), m.end())) {
            // The clause that was just judged may be too short to name the thing: in "your flight,
            // due on monday, has been cancelled" the word "flight" lies outside it. The part
            // returned therefore reaches to the nearest semicolons on both sides.
            const auto open = lower.substr(0, m.start()).rfind(';');
            const auto from = open == std::string_view::npos ? 0 : open + 1;
            const auto to = std::min(lower.find(';', m.end()), lower.size());
            return std::string(lower.substr(from, to - from));
        }
    return std::nullopt;
}

// A sentence, or the subject, that states that something is off, with what it names.
struct CalledOff {
    // `lower` is the part between semicolons and is searched for the kind of item. `flights` holds
    // numbers in their canonical form and `days` the moments of the dates named; an empty list
    // means that the statement does not limit itself in that respect.
    std::string lower;
    std::vector<std::string> flights;
    std::vector<Timestamp> days;
};

// A notice names a handful of things; the rest of a long text is not read for cancellations.
constexpr std::size_t max_called_off_statements = 32;

CalledOff called_off_statement(std::string lower, std::string_view original,
                               const DetectionMessage& message, const TimeZone& zone)
{
    CalledOff out{std::move(lower), {}, {}};
    // Flight numbers need capitals, so they and the dates are read from the original sentence and
    // not from the lower-cased part. Letters and digits are joined before they are made canonical,
    // so "LH 400" and "LH400" compare equal.
    for (const auto& m : flight_number_pattern().find_all(original))
        out.flights.push_back(
            canonical_flight_number(std::string(*m.group(1)) + std::string(*m.group(2))));
    for (const auto& mention : find_dates_in_text(original, message.date, zone))
        out.days.push_back(mention.at);
    return out;
}

// Whether a statement speaks of this item: it names the item's kind (or the first word of its
// title), names no other flight number, and names no day other than the item's.
bool statement_names_item(const CalledOff& statement, const DetectedItem& item,
                          const std::optional<Regex>& title_word,
                          const std::vector<Timestamp>& item_days)
{
    // All three tests must pass. "Your flight LH 400 on 12 March is cancelled" touches a flight
    // with that number on that day, but neither another number nor the same number on 13 March.
    // "Your flight is cancelled" names no number and no day and so fits each flight of the mail.
    if (!kind_words_pattern(item.kind).is_match(statement.lower) &&
        (!title_word || !title_word->is_match(statement.lower)))
        return false;
    // A model writes the number as the mail does ("LH 400"); the statement's are joined.
    const auto& flights = statement.flights;
    if (item.kind == DetectedKind::flight && item.travel && item.travel->number &&
        !flights.empty() &&
        std::find(flights.begin(), flights.end(), canonical_flight_number(*item.travel->number)) ==
            flights.end())
        return false;
    // One common day is enough. If the statement names days but the item has no start or end,
    // nothing can agree and the item is left as it is.
    return statement.days.empty() ||
           std::any_of(item_days.begin(), item_days.end(), [&](Timestamp day) {
               return std::find(statement.days.begin(), statement.days.end(), day) !=
                      statement.days.end();
           });
}

} // namespace

// The sender's sentences speak first; the subject only when none of them states a
// cancellation ("Your flight was cancelled" over a mail that names the new flight).
void mark_called_off_items(std::vector<DetectedItem>& items, const DetectionText& text,
                           const DetectionMessage& message, const TimeZone& zone)
{
    std::vector<CalledOff> statements;
    for (const auto& sentence : split_sentences(text.text)) {
        if (statements.size() == max_called_off_statements)
            break;
        if (auto part = called_off_part(core::to_lower_unicode(sentence)))
            statements.push_back(called_off_statement(std::move(*part), sentence, message, zone));
    }
    // Just one source is used: as soon as a sentence of the body states a cancellation, the
    // subject is not read at all.
    if (statements.empty())
        if (auto part = called_off_part(core::to_lower_unicode(text.subject)))
            statements.push_back(called_off_statement(std::move(*part), text.subject, message,
                                                      zone));
    if (statements.empty())
        return;
    for (auto& item : items) {
        if (item.kind != DetectedKind::flight && item.kind != DetectedKind::train &&
            item.kind != DetectedKind::stay && item.kind != DetectedKind::meeting)
            continue;
        const auto word = core::to_lower_unicode(first_word(item.title));
        std::optional<Regex> title_word;
        // The title's first word lets a statement name an item in the item's own terms: "The
        // standup is cancelled" has none of the meeting words but fits "Standup with ...". An
        // empty word gets no pattern, because an empty alternation would match nearly any
        // statement.
        if (!word.empty())
            title_word.emplace(word_alternation({word}));
        // Start and end are brought back to the start of their local day, the form the days of a
        // statement are compared in. A train that leaves at 23:30 and arrives at 00:40 has two
        // days here, and a notice naming either one fits it.
        std::vector<Timestamp> item_days;
        for (const auto& at : {item.start, item.end})
            if (auto day = at ? local_day_start(*at, zone) : std::nullopt)
                if (auto day_at = timestamp_from_ms(day->instant_ms))
                    item_days.push_back(*day_at);
        if (std::any_of(statements.begin(), statements.end(), [&](const auto& s) {
                return statement_names_item(s, item, title_word, item_days);
            }))
            item.isCancelled = true;
    }
}

// ---------------------------------------------------------------------------------------------
// Runner

std::vector<DetectedItem> run_text_rules(const DetectionText& text, const DetectionMessage& message,
                                         const TimeZone& zone)
{
    std::vector<DetectedItem> items;
    // Each way out of the function goes through done(), so no item is returned without the
    // cancellation pass. It moves `items` out and may therefore be called just once, as the last
    // step.
    auto done = [&] {
        mark_called_off_items(items, text, message, zone);
        return std::move(items);
    };
    auto append = [&](std::vector<DetectedItem> more) {
        for (auto& item : more)
            items.push_back(std::move(item));
    };
    auto flights = flight_items(text, message, zone);
    // Read before the vector is moved into append, as its contents are gone afterwards. With a
    // flight found the train rule is skipped, since both read the same lines through
    // parse_travel_leg and one journey would come out twice.
    bool had_flight = !flights.empty();
    append(std::move(flights));
    if (!had_flight)
        append(train_items(text, message, zone));
    append(stay_items(text, message, zone));
    append(parcel_items(text, message, zone));
    // A promotion can still yield travel, stays and parcels, which were read above, but no tasks,
    // bills or meetings.
    if (message.classification && message.classification->categoryId == "promotions")
        return done();
    const bool receipt = is_receipt_text(text);
    std::vector<DetectedItem> tasks;
    // Bulk mail and receipts ask nothing of the reader personally: a receipt records a payment
    // already made, and a "please" in a mass mailing is no task.
    if (!message.isBulk && !receipt)
        tasks = request_task_items(text, message, zone);
    bool had_task = !tasks.empty();
    append(std::move(tasks));
    // The bill rule stands in for a request that was not found. When "please pay by Friday" has
    // already given a task, a bill for the same demand would be a second entry. A receipt does not
    // switch this rule off.
    if (!had_task && !message.isBulk &&
        contains_any(text.lower, {"invoice", "your bill", "payment due"}))
        append(bill_items(text, message, zone));
    if (message.isBulk)
        return done();
    if (!receipt)
        append(meeting_items(text, message, zone));
    return done();
}

// ---------------------------------------------------------------------------------------------
// Travel

std::optional<Place> parse_place(std::string_view piece)
{
    // Takes a piece such as "Outbound: from Frankfurt (FRA) -" apart into the name "Frankfurt" and
    // the code "FRA". The order matters: labels are anchored at the start and go first, then the
    // code in brackets, then the spaces and dashes left at the ends.
    std::string rest(piece);
    if (auto m = place_labels_pattern().find(rest))
        rest.erase(m->start(), m->end() - m->start());
    std::optional<std::string> code;
    if (auto m = code_in_parentheses_pattern().find(rest)) {
        code = std::string(*m->group(1));
        rest.erase(m->start(), m->end() - m->start());
    }
    auto strip = [](char32_t c) {
        return core::is_white_space(c) || c == ':' || c == '-' || c == U'\u2013';
    };
    // The link word is looked for at the very end of the text, so trailing spaces and dashes have
    // to go first. Cutting the word off can bare new ones, hence the second trim after it.
    std::string_view view = trim_where(rest, strip);
    // The word that led to the date or time blanked after the place: "New York (JFK) on".
    if (auto m = trailing_link_word_pattern().find(view))
        view = trim_where(view.substr(0, m->start()), strip);
    // A piece that is nothing but three capitals is both name and code: "FRA" gives the name "FRA"
    // with the code "FRA", which is enough for place_at_airports to look up a zone.
    if (!code && bare_code_pattern().is_match(view))
        code = std::string(view);
    bool has_letter = false;
    for (std::size_t i = 0; i < view.size();) {
        auto d = uni::decode_at(view, i);
        if ((d.cp < 0x80 && ((d.cp >= 'a' && d.cp <= 'z') || (d.cp >= 'A' && d.cp <= 'Z'))) ||
            (d.cp > 0xA9 && uni::is_alphabetic(d.cp)))
            has_letter = true;
        i += d.len;
    }
    // A place needs a letter, so what is left of a blanked time or a number is none, and more than
    // 40 characters are a stretch of sentence. follows_route_origin counts on this limit for the
    // size of its window.
    if (!has_letter || uni::char_count(view) > 40)
        return std::nullopt;
    return Place{std::string(view), code};
}

namespace {

// A zone written straight after a time: "12:35 EST", "12:35 CET", "12:35 +0100", "12:35 GMT+1",
// "12:35 (UTC)". Its offset, and where its text ends.
struct SaidZone {
    // `end` is a byte offset into the whole line, just past the zone's text and its closing
    // bracket. parse_travel_leg blanks up to it, and said_times_of_day skips times that begin
    // before it.
    TimeZone zone;
    std::size_t end = 0;
};

std::optional<int> zone_abbreviation_minutes(std::string_view lower)
{
    // Minutes east of UTC. zone_after_time asks region_zone and daylight_zone first, so an entry
    // here decides when those two give no zone, as for "msk" or "jst".
    static constexpr std::pair<std::string_view, int> names[] = {
        {"utc", 0},    {"gmt", 0},    {"z", 0},      {"wet", 0},     {"west", 60},   {"bst", 60},
        {"cet", 60},   {"cest", 120}, {"met", 60},   {"mest", 120},  {"eet", 120},   {"eest", 180},
        {"mez", 60},   {"mesz", 120},
        {"msk", 180},  {"est", -300}, {"edt", -240}, {"cst", -360},  {"cdt", -300},  {"mst", -420},
        {"mdt", -360}, {"pst", -480}, {"pdt", -420}, {"akst", -540}, {"akdt", -480}, {"hst", -600},
        {"jst", 540},  {"kst", 540},  {"hkt", 480},  {"sgt", 480},   {"awst", 480},  {"acst", 570},
        {"acdt", 630}, {"aest", 600}, {"aedt", 660}, {"nzst", 720},  {"nzdt", 780}};
    for (const auto& [name, minutes] : names)
        if (name == lower)
            return minutes;
    return std::nullopt;
}

// A zone named by an abbreviation that belongs to one region's clock, summer and winter: the
// time is that region's local time whichever half of the year the writer named, as "10:00 CET"
// written in July means ten o'clock in Berlin. Names used by regions whose clocks differ (MST
// in Arizona and Colorado, AEST in Queensland and New South Wales, ACST in the Northern
// Territory and South Australia) keep their fixed offsets.
std::optional<TimeZone> daylight_zone(std::string_view lower)
{
    static constexpr std::pair<std::string_view, std::string_view> zones[] = {
        {"wet", "Europe/Lisbon"},       {"west", "Europe/Lisbon"},
        {"bst", "Europe/London"},       {"cet", "Europe/Berlin"},
        {"cest", "Europe/Berlin"},      {"met", "Europe/Berlin"},
        {"mest", "Europe/Berlin"},      {"mez", "Europe/Berlin"},
        {"mesz", "Europe/Berlin"},      {"eet", "Europe/Athens"},
        {"eest", "Europe/Athens"},      {"est", "America/New_York"},
        {"edt", "America/New_York"},    {"cst", "America/Chicago"},
        {"cdt", "America/Chicago"},     {"mdt", "America/Denver"},
        {"pst", "America/Los_Angeles"}, {"pdt", "America/Los_Angeles"},
        {"akst", "America/Anchorage"},  {"akdt", "America/Anchorage"},
        {"acdt", "Australia/Adelaide"}, {"aedt", "Australia/Sydney"},
        {"nzst", "Pacific/Auckland"},   {"nzdt", "Pacific/Auckland"}};
    for (const auto& [name, zone] : zones)
        if (name == lower)
            return TimeZone::named(zone);
    return std::nullopt;
}

std::optional<TimeZone> region_zone(std::string_view name)
{
    static constexpr std::pair<std::string_view, std::string_view> regions[] = {
        {"ET", "America/New_York"},
        {"CT", "America/Chicago"},
        {"MT", "America/Denver"},
        {"PT", "America/Los_Angeles"}};
    for (const auto& [abbreviation, zone] : regions)
        if (abbreviation == name)
            return TimeZone::named(zone);
    return std::nullopt;
}

// "+0100", "+01:00", "-5", "+5:30"; seconds east of UTC.
std::optional<int> read_offset(std::string_view text, std::size_t& used)
{
    // `used` is the number of bytes read and stays 0 on failure, so a caller can add it either
    // way. Trace for "+5:30": the "5" is read, the colon pads it to "05", then "30" makes "0530",
    // so 5 * 3600 + 30 * 60 = 19800 seconds with 5 bytes used.
    used = 0;
    if (text.empty() || (text[0] != '+' && text[0] != '-'))
        return std::nullopt;
    const int sign = text[0] == '-' ? -1 : 1;
    std::size_t pos = 1;
    std::string digits;
    bool colon = false;
    while (pos < text.size() && digits.size() < 4) {
        const char c = text[pos];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        } else if (c == ':' && !colon && (digits.size() == 1 || digits.size() == 2)) {
            colon = true;
            if (digits.size() == 1)
                digits.insert(digits.begin(), '0');
        } else {
            break;
        }
        ++pos;
    }
    // A fifth digit means that this is some longer number and no offset. Three digits fall out
    // further down, since hours and minutes cannot be told apart in them.
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        return std::nullopt;
    int hours = 0;
    int minutes = 0;
    if (digits.size() == 1 || digits.size() == 2) {
        // A colon promises minutes: "+05:" without them is refused, while a plain "+05" or "-5"
        // counts as whole hours.
        if (colon)
            return std::nullopt;
        hours = std::stoi(digits);
    } else if (digits.size() == 4) {
        hours = std::stoi(digits.substr(0, 2));
        minutes = std::stoi(digits.substr(2));
    } else {
        return std::nullopt;
    }
    // UTC+14 is the greatest offset in use, so larger hours are some other number.
    if (hours > 14 || minutes > 59)
        return std::nullopt;
    used = pos;
    return sign * (hours * 3600 + minutes * 60);
}

// `at` is the end of a time. From there it reads at most one space, an optional "Uhr", an optional
// bracket and then a name or an offset, and returns none as soon as something does not fit.
// Callers then take the time in the user's or the airport's zone.
std::optional<SaidZone> zone_after_time(std::string_view line, std::size_t at)
{
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto is_capital = [](char c) { return c >= 'A' && c <= 'Z'; };
    std::size_t pos = at;
    if (pos < line.size() && line[pos] == ' ')
        ++pos;
    // German times carry their word for o'clock before the zone: "10:00 Uhr MEZ".
    if (line.substr(pos).starts_with("Uhr "))
        pos += 4;
    const bool bracketed = pos < line.size() && line[pos] == '(';
    if (bracketed)
        ++pos;
    std::size_t end = pos;
    // Zone names are written in capitals; "met" or "est" after a time is a word.
    while (end < line.size() && end - pos < 5 && is_capital(line[end]))
        ++end;
    std::optional<int> seconds;
    // The North American zones by region ("3pm ET") follow their clock changes.
    std::optional<TimeZone> region;
    if (end > pos && (region = region_zone(line.substr(pos, end - pos)))) {
        // Only marks that a zone was found, so that the test below lets it through; the region
        // itself is used at the end in place of a fixed offset.
        seconds = 0;
    } else if (end > pos &&
               (region = daylight_zone(core::unicode::ascii_lower(line.substr(pos, end - pos))))) {
        seconds = 0;
    } else if (end > pos) {
        const auto minutes =
            zone_abbreviation_minutes(core::unicode::ascii_lower(line.substr(pos, end - pos)));
        // Capitals that name no zone end the search: after "10:00 LH" comes a flight code, not a
        // zone.
        if (!minutes)
            return std::nullopt;
        seconds = *minutes * 60;
        // "GMT+1", "UTC-03:00": an offset from UTC under its own name.
        std::size_t used = 0;
        // Reached with minutes equal to 0 for "UTC", "GMT" and "Z"; the length of three lets the
        // first two carry an offset. "GMT+1" gives 3600 seconds and moves `end` two bytes on.
        // Without a readable offset behind the name, plain UTC stands.
        if (*minutes == 0 && end - pos == 3)
            if (auto offset = read_offset(line.substr(end), used)) {
                seconds = offset;
                end += used;
            }
    } else {
        // Without a zone's name only a full offset counts, and only when no hyphen joins it to
        // the time: "06:00-08:15" is a range and "06:25+1" the next day, not zones.
        std::size_t used = 0;
        // `pos` lies beyond `at` when a space or bracket was passed. Directly after the time just
        // a "+" is read, so "12:35+0100" has a zone while the hyphen of "06:00-08:15" is left to
        // be a range.
        if (pos < line.size() && (pos > at || line[pos] == '+'))
            seconds = read_offset(line.substr(pos), used);
        if (seconds && used < 5)
            seconds.reset();
        end = pos + used;
    }
    // The zone must end where the reading stopped. A letter or digit right after it, as in "CETs",
    // shows that the name was the beginning of a longer word.
    if (!seconds ||
        (end < line.size() && (is_letter(line[end]) || (line[end] >= '0' && line[end] <= '9'))))
        return std::nullopt;
    // An opened bracket has to close straight after the zone, so "12:35 (UTC)" counts and "12:35
    // (UTC, local)" does not.
    if (bracketed) {
        if (end >= line.size() || line[end] != ')')
            return std::nullopt;
        ++end;
    }
    auto zone = region ? region : TimeZone::fixed(*seconds);
    if (!zone)
        return std::nullopt;
    return SaidZone{*zone, end};
}

} // namespace

// `at` is the byte offset at which a time ends in `text`. The second value of the pair is the
// offset just past the zone's text, for callers that want to read on from there.
std::optional<std::pair<TimeZone, std::size_t>> zone_written_after(std::string_view text,
                                                                   std::size_t at)
{
    auto said = zone_after_time(text, at);
    if (!said)
        return std::nullopt;
    return std::pair{said->zone, said->end};
}

namespace {

// The date's day, as the user's zone names it, at a time of day read in `in`.
std::optional<Timestamp> date_at_in(const DateMention& date, const TimeOfDay& time,
                                    const TimeZone& zone, const TimeZone& in)
{
    // The day is read in the user's zone and the time in the other. For a user in Berlin "12
    // January, 10:00 ET" is 10:00 in New York on the 12th, 15:00 UTC. Reading the day in New York
    // would go wrong, because the 12th begins in Berlin when it is still 18:00 on the 11th there.
    const auto day = zone.to_local(timestamp_ms(date.at)).date();
    auto placed = in.to_instant({day.year, day.month, day.day, time.hour, time.minute, 0, 0});
    return placed ? timestamp_from_ms(*placed) : std::nullopt;
}

// The times of day of a text, each with the zone written straight after it. A time inside a
// zone written after another ("09:40 +01:00") is no time of its own.
struct SaidTimes {
    // The two vectors run in parallel: zones[i] is the zone written after times[i], or none.
    // Callers index one by positions in the other, so both must grow together.
    std::vector<TimeOfDay> times;
    std::vector<std::optional<SaidZone>> zones;
};

// Words that mark the time after them as the one that no longer holds ("11:30 (previously
// 10:05)", "11:30 (was 10:05)", "16:00 statt 14:00").
const Regex& replaced_time_pattern()
{
    static const Regex re(
        R"((?i)\b(?:previously|originally|formerly|instead of|was|bisher|statt|anstatt|)"
        R"(auparavant|au lieu de|anteriormente|en lugar de|em vez de)\s*+:?\s*+$)");
    return re;
}

// Words that mark the time after them as when boarding starts or check-in closes, not when the
// journey leaves ("Boarding 09:20 Departure 10:05").
const Regex& boarding_time_pattern()
{
    static const Regex re(
        R"((?i)\b(?:boarding(?:\s++time)?|gate\s++clos\w*+|check-?in\s++(?:clos\w*+|opens?)|)"
        R"(embarquement|embarque|einstieg)\s*+(?:from|at|until|by|ab|à|às)?\s*+:?\s*+$)");
    return re;
}

// `travel`: the text is a journey's line, whose boarding times are not its own.
SaidTimes said_times_of_day(std::string_view text, bool travel = false)
{
    SaidTimes out;
    for (const auto& t : find_times_of_day(text)) {
        // For "09:40 +01:00" the time finder reports 09:40 and 01:00. The zone after the first
        // ends behind the second, so 01:00 is skipped here.
        if (!out.zones.empty() && out.zones.back() && t.start < out.zones.back()->end)
            continue;
        // The marking words stand directly before the time, so 40 bytes of context suffice. The
        // loop below moves the cut to the start of a character.
        std::size_t from = t.start > 40 ? t.start - 40 : 0;
        while (from < t.start && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
            ++from;
        const auto before = text.substr(from, t.start - from);
        if (replaced_time_pattern().is_match(before) ||
            (travel && boarding_time_pattern().is_match(before)))
            continue;
        out.times.push_back(t);
        out.zones.push_back(zone_after_time(text, t.end));
    }
    return out;
}

// A flight's times are local times at its airports: the departure at the airport it leaves, the
// arrival at the one it lands at. An airport whose zone is not known keeps the user's zone. A
// zone written beside a time says where that time is, whatever the airport.
void place_at_airports(TravelLeg& leg, const DateMention& date, const std::vector<TimeOfDay>& times,
                       const TimeZone& zone, const std::vector<std::optional<SaidZone>>& said,
                       bool airport_times)
{
    // A zone written beside the time comes first, then the zone of the airport code, then none.
    // Trains pass airport_times as false, so a three-letter code in their lines is not looked up
    // as an airport. `times` and `said` must have at least one entry each.
    auto zone_of = [&](const std::optional<Place>& place,
                       const std::optional<SaidZone>& written) -> std::optional<TimeZone> {
        if (written)
            return written->zone;
        if (!airport_times || !place || !place->code)
            return std::nullopt;
        if (auto name = airport_time_zone(*place->code))
            return TimeZone::named(*name);
        return std::nullopt;
    };
    const auto departure_zone = zone_of(leg.from, said[0]);
    const auto arrival_zone =
        zone_of(leg.to, said.size() > 1 ? said[1] : std::optional<SaidZone>());
    // With neither zone known, the start and end that parse_travel_leg worked out in the user's
    // zone are already right and stay.
    if (!departure_zone && !arrival_zone)
        return;
    auto at = [&](const TimeOfDay& time, const TimeZone& in) {
        return date_at_in(date, time, zone, in);
    };
    const auto start = at(times[0], departure_zone.value_or(zone));
    if (!start)
        return;
    leg.start = *start;
    leg.end.reset();
    if (times.size() < 2)
        return;
    const auto& landing = arrival_zone.value_or(zone);
    // The arrival is first put on the departure's date, then moved on. Leaving Los Angeles on 12
    // January at 23:30 is 07:30 UTC on the 13th. Landing in Sydney at 09:30 on the 12th would be
    // 22:30 UTC on the 11th, so two days are added, which gives the 14th in Sydney and a flight of
    // 15 hours.
    auto end = at(times[1], landing);
    // Across the date line from the Americas to Asia or Oceania a leg lands two dates after it
    // leaves, in local times.
    for (int day = 0; day < 2 && end && *end < *start; ++day)
        end = add_calendar_days(*end, 1, landing);
    leg.end = end;
}

} // namespace

// Reads one line into a leg: it needs a date and a time, while the second time and the places are
// optional. `number_span` gives the byte offsets in `line` of the flight or train number, which is
// blanked and also helps to choose the right "to".
std::optional<TravelLeg>
parse_travel_leg(std::string_view line, Timestamp message_date, const TimeZone& zone,
                 std::optional<std::pair<std::size_t, std::size_t>> number_span,
                 bool airport_times)
{
    auto mentions = find_dates_in_text(line, message_date, zone);
    if (mentions.empty())
        return std::nullopt;
    const auto& date = mentions.front();
    auto [times, said] = said_times_of_day(line, true);
    if (times.empty())
        return std::nullopt;
    auto start = date_at(date, times[0], zone);
    if (!start)
        return std::nullopt;
    TravelLeg leg{*start, std::nullopt, std::nullopt, std::nullopt};
    if (times.size() > 1) {
        if (auto end = date_at(date, times[1], zone)) {
            // An arrival before the departure is on the next day: "22:10 - 06:30" ends the morning
            // after. This reckons in the user's zone; place_at_airports replaces it when it knows
            // better.
            if (*end < *start)
                end = add_calendar_days(*end, 1, zone);
            leg.end = end;
        }
    }

    // Date, times with their zones and the number are cut out of the line, so that just the places
    // and the words around them remain for the route.
    std::vector<std::pair<std::size_t, std::size_t>> spans{{date.start, date.end}};
    for (std::size_t i = 0; i < times.size(); ++i)
        spans.emplace_back(times[i].start, said[i] ? said[i]->end : times[i].end);
    if (number_span)
        spans.push_back(*number_span);
    // Replaced from the back to the front, so that the offsets of the spans still to come stay
    // true although each replacement changes the length.
    std::sort(spans.begin(), spans.end(), [](auto a, auto b) { return a.first > b.first; });
    std::string blanked(line);
    std::size_t limit = blanked.size();
    const std::string_view blank = " \u00B7 ";
    std::optional<std::size_t> number_at; // where the blanked number now ends
    for (auto [s, e] : spans) {
        // `limit` is the start of the span replaced last. A span that reaches beyond it overlaps
        // text already replaced and is left out.
        if (e <= limit && s <= e) {
            blanked.replace(s, e - s, blank);
            // The blank is 4 bytes long. In "12 March LH 400 ..." the number at 9 to 15 goes first
            // and number_at becomes 13; then the date at 0 to 8 shrinks by 4 bytes and number_at
            // becomes 13 + 4 - 8 = 9, the end of the blanked number in the new text.
            limit = s;
            if (number_at)
                *number_at = *number_at + blank.size() - (e - s);
            else if (number_span && s == number_span->first)
                number_at = s + blank.size();
        }
    }

    // An arrow is the route wherever it stands; otherwise the first "to" after the number, so
    // that "We are pleased to confirm your flight LH 400 from Frankfurt to New York" does not
    // take "We are pleased" for the place of departure.
    std::optional<RegexMatch> route;
    for (auto& m : route_separator_pattern().find_all(blanked)) {
        const auto word = core::trim_white_space(m.text());
        // The French, Spanish and Portuguese word ("à", "a", "para") joins two places only
        // after the word for "from": "de Paris à Berlin", "de Madrid a Lisboa".
        const bool romance = word == "\u00E0" || word == "\u00C0" ||
                             uni::iequals_ascii(word, "a") || uni::iequals_ascii(word, "para");
        if (romance &&
            (!follows_route_origin(blanked, m.start()) ||
             time_after_route_word_pattern().is_match(std::string_view(blanked).substr(m.end()))))
            continue;
        // An arrow or "nach" is taken at once and ends the search, even if a "to" was held before
        // it. "to" is weaker, as it joins verbs as well as places.
        if (!romance && !uni::iequals_ascii(word, "to")) {
            route = std::move(m);
            break;
        }
        // Holds the first "to" and changes it at most once, from one before the number to the
        // first one after it. Without a number the first stays.
        if (!route || (number_at && route->start() < *number_at && m.start() >= *number_at))
            route = std::move(m);
    }
    if (!route) {
        // Without a route the leg still has its times, which flight_items accepts. No place is
        // known at this point, so just a zone written in the line can move them.
        place_at_airports(leg, date, times, zone, said, airport_times);
        return leg;
    }
    // Cuts one side of the route at middle dots, bullets, bars, commas and semicolons, and drops
    // empty pieces. The middle dots are those the blanks put in, so a blanked date or time divides
    // like a comma.
    auto pieces = [](std::string_view side) {
        std::vector<std::string> out;
        std::size_t start = 0, i = 0;
        auto push = [&](std::size_t end) {
            auto trimmed = core::trim_white_space(side.substr(start, end - start));
            if (!trimmed.empty())
                out.emplace_back(trimmed);
        };
        while (i < side.size()) {
            auto d = uni::decode_at(side, i);
            if (d.cp == U'\u00B7' || d.cp == U'\u2022' || d.cp == '|' || d.cp == ',' ||
                d.cp == ';') {
                push(i);
                start = i + d.len;
            }
            i += d.len;
        }
        push(side.size());
        return out;
    };
    std::string_view view(blanked);
    auto before = pieces(view.substr(0, route->start()));
    auto after = pieces(view.substr(route->end()));
    // The places are the pieces next to the route: for "Seat 4, Frankfurt → New York, Terminal 1"
    // the last piece before the arrow is "Frankfurt" and the first after it "New York".
    if (!before.empty())
        leg.from = parse_place(before.back());
    if (!after.empty())
        leg.to = parse_place(after.front());
    // Has to come after the places are set, since the airport codes in them decide the zones of
    // the times.
    place_at_airports(leg, date, times, zone, said, airport_times);
    return leg;
}

std::vector<DetectedItem> flight_items(const DetectionText& text, const DetectionMessage& message,
                                       const TimeZone& zone)
{
    std::vector<DetectedItem> out;
    if (!contains_any(text.lower, {"flight", "boarding", "departure", "departs", "e-ticket",
                                   "eticket", "itinerary", "airline", "airways", "check-in opens",
                                   "baggage", "terminal", "your trip"}) &&
        !foreign_flight_words_pattern().is_match(text.lower))
        return out;
    // Pairs that have the shape of an airline code but come from ordinary text: "Q3 2026" is a
    // quarter, "AT 1030" a time in a heading in capitals. The search goes on behind them to the
    // next number of the line.
    static constexpr std::string_view never_airlines[] = {"Q1", "Q2", "Q3", "Q4", "H1", "H2",
                                                          "FY", "AM", "PM", "NO", "ID", "PO",
                                                          "TO", "AT", "ON", "IN", "OR"};
    // One reference for the whole mail, given to each leg, because a booking with several flights
    // usually states it once and apart from the lines of the flights.
    const auto reference = find_booking_reference(full_text(text));
    for (const auto& line : text.lines) {
        if (replaced_schedule_pattern().is_match(line))
            continue;
        // The first acceptable number of the line is used, so a line gives at most one flight. Its
        // span goes to parse_travel_leg to be blanked.
        std::optional<RegexMatch> number;
        for (auto& m : flight_number_pattern().find_all(line)) {
            auto code = *m.group(1);
            if (std::find(std::begin(never_airlines), std::end(never_airlines), code) !=
                std::end(never_airlines))
                continue;
            number = std::move(m);
            break;
        }
        if (!number)
            continue;
        // The space is left out, so "LH 400" and "LH400" give the same number and the same title.
        std::string flight = std::string(*number->group(1)) + std::string(*number->group(2));
        auto leg =
            parse_travel_leg(line, message.date, zone, std::pair{number->start(), number->end()},
                             true);
        if (!leg)
            continue;
        auto item = new_item(DetectedKind::flight,
                             leg->to ? fmt::format("Flight to {} ({})", leg->to->name, flight)
                                     : fmt::format("Flight {}", flight),
                             message);
        item.start = leg->start;
        item.end = leg->end;
        item.travel =
            core::Travel{flight, sender_name(message), leg->from, leg->to, reference, std::nullopt};
        item.id = key_of_item(item, message.threadId, zone);
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<DetectedItem> train_items(const DetectionText& text, const DetectionMessage& message,
                                      const TimeZone& zone)
{
    std::vector<DetectedItem> out;
    if (!rail_words_pattern().is_match(text.lower))
        return out;
    const std::string full = full_text(text);
    const auto reference = find_booking_reference(full);
    const auto operator_name = rail_operators().first_in(full);
    for (const auto& line : text.lines) {
        if (replaced_schedule_pattern().is_match(line))
            continue;
        std::optional<std::string> number;
        std::optional<std::pair<std::size_t, std::size_t>> span;
        if (auto m = train_number_pattern().find(line)) {
            number = std::string(*m->group(1));
            span = std::pair{m->start(), m->end()};
        }
        auto leg = parse_travel_leg(line, message.date, zone, span);
        // A destination is required here, unlike for flights: words such as "platform" and "coach"
        // let other mail through the gate above, and a date and time alone do not make a journey.
        if (!leg || !leg->to)
            continue;
        auto item = new_item(DetectedKind::train,
                             fmt::format("Train to {}{}", leg->to->name,
                                         number ? fmt::format(" ({})", *number) : ""),
                             message);
        item.start = leg->start;
        item.end = leg->end;
        // A railway named in the mail goes before the sender's name, because tickets are often
        // sent by an agency.
        item.travel = core::Travel{number,    operator_name ? operator_name : sender_name(message),
                                   leg->from, leg->to,
                                   reference, std::nullopt};
        item.id = key_of_item(item, message.threadId, zone);
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<DetectedItem> stay_items(const DetectionText& text, const DetectionMessage& message,
                                     const TimeZone& zone)
{
    // Gives at most one stay. It needs a line with a check-in label and a date, and an end from
    // either a check-out line or a number of nights; if one of them is missing there is no item.
    std::vector<DetectedItem> out;
    if (!contains_any(text.lower,
                      {"hotel",   "stay",         "reservation", "booking",  "nights",
                       "night",   "room",         "apartment",   "suites",   "inn",
                       "hostel",  "airbnb",       "property",    "host",     "guests",
                       "buchung", "reservierung", "aufenthalt",  "zimmer",   "réservation",
                       "séjour",  "chambre",      "reserva",     "estancia", "habitación",
                       "estadia", "hospedagem",   "quarto"}))
        return out;
    auto check_in = first_dated_line_matching(text, message, zone, check_in_pattern());
    if (!check_in)
        return out;
    // The date with its time if there is one that can be placed, else the moment of the date
    // itself.
    auto moment = [&](const DatedLine& line) {
        if (line.time)
            if (auto at = date_at(line.date, *line.time, zone))
                return *at;
        return line.date.at;
    };
    const Timestamp start = moment(*check_in);
    const bool all_day = !check_in->time;
    // `end` is the moment stored in the item and may carry a time of day; `end_day` is its date,
    // kept apart for the comparison of days below.
    Timestamp end{}, end_day{};
    if (auto check_out = first_dated_line_matching(text, message, zone, check_out_pattern())) {
        end = moment(*check_out);
        end_day = check_out->date.at;
    } else {
        // Without a check-out line the end is counted from the check-in: 12 March with "3 nights"
        // ends on 15 March. The nights are added as calendar days and not as 24 hours each, so a
        // clock change during the stay does not shift the end.
        auto nights_text = first_capture(nights_pattern(), text.lower);
        if (!nights_text)
            return out;
        int nights = 0;
        auto [p, ec] =
            std::from_chars(nights_text->data(), nights_text->data() + nights_text->size(), nights);
        // The whole capture has to be read as a number. Digits that from_chars does not know,
        // those outside ASCII, give no stay.
        if (ec != std::errc() || p != nights_text->data() + nights_text->size())
            return out;
        auto day = local_day_start(check_in->date.at, zone);
        if (!day)
            return out;
        auto after = day_start_after(*day, nights);
        if (!after)
            return out;
        end = end_day = *after;
    }
    // Compares days, not moments: a check-out on the day of the check-in, even at a later hour, or
    // before it makes no stay.
    if (!(check_in->date.at < end_day))
        return out;

    const std::string full = full_text(text);
    // Candidates for name and place from the subject, taken after its last colon. "Booking
    // confirmed: Hotel Central, Berlin, 12 March" gives "Hotel Central" and "Berlin"; the piece
    // with digits is a date or number and is dropped.
    std::vector<std::string> subject_pieces;
    {
        std::string cleaned = subject_without_prefixes(message.subject);
        std::string_view rest(cleaned);
        if (auto colon = rest.rfind(':'); colon != std::string_view::npos)
            rest = rest.substr(colon + 1);
        for (auto piece : uni::split_view(rest, ',')) {
            auto trimmed = core::trim_white_space(piece);
            if (!trimmed.empty() && !has_numeric(trimmed) && uni::char_count(trimmed) <= 60)
                subject_pieces.emplace_back(trimmed);
        }
    }
    // The name comes from the best source that has one: a quoted name, an unquoted one, the
    // subject after its colon, and last the sender. Each branch picks the location differently,
    // because the first piece of the subject may itself be the name.
    std::string name;
    std::optional<std::string> location;
    if (auto quoted = first_capture(quoted_stay_name_pattern(), full)) {
        name = *quoted;
        for (const auto& piece : subject_pieces) {
            if (piece != name) {
                location = piece;
                break;
            }
        }
    } else if (auto plain = first_capture(plain_stay_name_pattern(), full)) {
        name = *plain;
        // Cuts "Hotel Central is confirmed" down to "Hotel Central". The test for a start above 0
        // makes sure that something is left of the name.
        if (auto rest = after_stay_name_pattern().find(name); rest && rest->start() > 0)
            name.erase(rest->start());
        if (!subject_pieces.empty())
            location = subject_pieces.front();
    } else if (message.subject.find(':') != std::string::npos && !subject_pieces.empty()) {
        name = subject_pieces[0];
        if (subject_pieces.size() > 1)
            location = subject_pieces[1];
    } else {
        name = message.fromName.empty() ? "your booking" : message.fromName;
        if (!subject_pieces.empty())
            location = subject_pieces.front();
    }

    auto item = new_item(DetectedKind::stay, fmt::format("Stay at {}", name), message);
    item.start = start;
    item.end = end;
    item.isAllDay = all_day;
    item.location = location;
    core::Travel travel;
    travel.confirmation = find_booking_reference(full);
    item.travel = travel;
    item.id = key_of_item(item, message.threadId, zone);
    out.push_back(std::move(item));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parcels and bills

std::optional<std::string> find_tracking_number(std::string_view full)
{
    // Six digits are required of a labelled number, which turns away words in capitals. If the
    // labelled one fails, a number that starts with "1Z" and is 18 characters long is accepted
    // without any label.
    if (auto number = first_capture(tracking_number_pattern(), full);
        number && count_ascii_digits(*number) >= 6)
        return number;
    return first_capture(parcel_service_pattern(), full);
}

std::optional<std::string> find_parcel_carrier(std::string_view full)
{
    return carriers().first_in(full);
}

bool is_money_transfer(const DetectionText& text, std::string_view extra)
{
    // Money travels in the same words as parcels: "Your payout is on its way" passes the gate of
    // parcel_items. In the subject one payment word is enough; in the body a sentence must name
    // both the bank and a movement, as either alone is common in shop mail.
    std::string head = core::to_lower_unicode(text.subject + "\n" + std::string(extra));
    if (payouts_pattern().is_match(head))
        return true;
    for (const auto& sentence : split_sentences(text.text)) {
        std::string lower = core::to_lower_unicode(sentence);
        if (bank_pattern().is_match(lower) && movement_pattern().is_match(lower))
            return true;
    }
    return false;
}

std::vector<DetectedItem> parcel_items(const DetectionText& text, const DetectionMessage& message,
                                       const TimeZone& zone)
{
    std::vector<DetectedItem> out;
    if (!contains_any(text.lower, {"shipped", "on its way", "on the way", "out for delivery",
                                   "dispatched", "has been delivered", "was delivered",
                                   "tracking number", "track your", "track package", "arriving"}))
        return out;
    // "shipped" is the starting point. "out for delivery" is tested before the words for a
    // finished delivery, so a mail that holds both counts as being out for delivery.
    core::DeliveryStatus status = core::DeliveryStatus::shipped;
    if (text.lower.find("out for delivery") != std::string::npos)
        status = core::DeliveryStatus::outForDelivery;
    else if (delivered_pattern().is_match(text.lower))
        status = core::DeliveryStatus::delivered;

    const std::string full = full_text(text);
    auto tracking = find_tracking_number(full);
    auto order = first_capture(order_number_pattern(), full);
    if (order && count_ascii_digits(*order) < 5)
        order.reset();
    auto carrier = find_parcel_carrier(full);
    // A tracking number settles that this is a parcel. Without one the mail has to name an order
    // or a carrier, and must not be about money on its way.
    if (!tracking) {
        if (!order && !carrier)
            return out;
        if (is_money_transfer(text, ""))
            return out;
    }
    if (!local_day_start(message.date, zone))
        return out;
    // The first sentence that speaks of an arrival and holds a date gives the day. Dates in other
    // sentences, such as when the order was placed, are not used.
    std::optional<Timestamp> start;
    for (const auto& sentence : split_sentences(text.text)) {
        if (!expected_arrival_pattern().is_match(sentence))
            continue;
        if (auto date = first_date(sentence, message, zone)) {
            start = date->at;
            break;
        }
    }
    // A parcel that is out or delivered is news of the day the mail was sent, so that date stands
    // in. One that has merely been shipped has no day that could be shown and gives no item.
    if (!start) {
        if (status == core::DeliveryStatus::shipped)
            return out;
        start = message.date;
    }
    auto ordered = first_capture(ordered_item_pattern(), full);
    std::string title;
    if (ordered)
        title = *ordered;
    else
        title = fmt::format("Parcel from {}", !message.fromName.empty() ? message.fromName
                                              : carrier                 ? *carrier
                                                                        : "a sender");
    auto item = new_item(DetectedKind::delivery, std::move(title), message);
    item.isAllDay = true;
    item.start = start;
    core::Delivery delivery;
    delivery.carrier = carrier;
    delivery.trackingNumber = tracking;
    delivery.orderNumber = order;
    delivery.item = ordered;
    delivery.status = status;
    item.delivery = delivery;
    item.id = key_of_item(item, message.threadId, zone);
    out.push_back(std::move(item));
    return out;
}

constexpr std::size_t max_bill_note_chars = 300;

std::vector<DetectedItem> bill_items(const DetectionText& text, const DetectionMessage& message,
                                     const TimeZone& zone)
{
    std::vector<DetectedItem> out;
    // The first sentence with both a word for "due" and a date decides, and the loop ends there,
    // so a mail gives at most one bill. The invoice number is looked for in the whole mail, as it
    // seldom stands in that sentence.
    for (const auto& sentence : split_sentences(text.text)) {
        if (!due_pattern().is_match(sentence))
            continue;
        auto date = first_date(sentence, message, zone);
        if (!date)
            continue;
        auto number = first_capture(invoice_number_pattern(), full_text(text));
        std::string title = number
                                ? fmt::format("Pay invoice {}", *number)
                                : fmt::format("Pay {} invoice",
                                              message.fromName.empty() ? "the" : message.fromName);
        auto item = new_task_item(std::move(title), date->at, true, message, zone);
        // The amount and the sentence that asks for it; the whole mail (a statement can run to
        // megabytes) would be copied into every stored detection and calendar file.
        if (auto amount = first_capture(amount_pattern(), sentence))
            item.notes = core::unicode::shortened(*amount + "\n" + sentence, max_bill_note_chars);
        out.push_back(std::move(item));
        break;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Tasks and meetings

DetectedItem new_task_item(std::string title, Timestamp start, bool is_all_day,
                           const DetectionMessage& message, const TimeZone& zone)
{
    // Start and the all-day mark are set before the key is taken from the item. What a caller adds
    // afterwards, such as the notes of a bill, does not enter the key.
    auto item = new_item(DetectedKind::task, std::move(title), message);
    item.start = start;
    item.isAllDay = is_all_day;
    item.id = key_of_item(item, message.threadId, zone);
    return item;
}

std::vector<DetectedItem> request_task_items(const DetectionText& text,
                                             const DetectionMessage& message, const TimeZone& zone)
{
    std::vector<DetectedItem> out;
    // Replaces "me" and "us" in an action further down, so that the title makes sense away from
    // the mail. It may be empty, and the words then stay.
    const std::string first_name = first_word(message.fromName);
    for (auto& sentence : split_sentences(text.text)) {
        if (out.size() == max_items_per_message)
            break;
        readable(sentence);
        // Traced on "Could you please send me the lease by 5 May at 17:00?": the action is "send
        // me the lease" and the deadline "5 May at 17:00?", which gives a task on 5 May at 17:00.
        // Without the time it would be an all-day task.
        auto m = find_request(sentence);
        if (!m)
            continue;
        std::string_view deadline = *m->group(2);
        // The date is looked for in the deadline alone, so a date inside the action, as in "send
        // the 3 May report by Friday", does not become the due date.
        auto date = first_date(deadline, message, zone);
        if (!date)
            continue;
        Timestamp start = date->at;
        bool all_day = true;
        const auto [times, said] = said_times_of_day(deadline);
        if (!times.empty()) {
            // A zone written after the time decides where it holds, otherwise the user's zone
            // does. If the time cannot be placed on that day, the task stays on the day as a
            // whole.
            if (auto at = said.front() ? date_at_in(*date, times.front(), zone, said.front()->zone)
                                       : date_at(*date, times.front(), zone)) {
                start = *at;
                all_day = false;
            }
        }
        // The punctuation has to go before the test for a trailing "due", which is anchored at the
        // end of the text.
        std::string action = trim_space_and_punctuation(*m->group(1));
        if (auto due = trailing_due_pattern().find(action))
            action.erase(due->start(), due->end() - due->start());
        // Must come before "us" is replaced: "let us know" is recognised here, but with a name in
        // place of "us" it would pass as an action.
        if (not_an_action_pattern().is_match(action))
            continue;
        if (!first_name.empty())
            action = me_or_us_pattern().replace_all(action, first_name);
        auto words = word_pieces(action);
        // More than ten words are a stretch of prose that happened to end in a deadline, and fewer
        // than three characters say nothing.
        if (words.size() > 10 || uni::char_count(action) < 3)
            continue;
        std::string title = upper_first(action);
        // One or two words need context, so the subject is added: "sign it" under the subject "Re:
        // Lease renewal" becomes "Sign it: Lease renewal".
        if (words.size() < 3)
            title = fmt::format("{}: {}", title, subject_without_prefixes(message.subject));
        out.push_back(new_task_item(std::move(title), start, all_day, message, zone));
    }
    return out;
}

std::vector<DetectedItem> meeting_items(const DetectionText& text, const DetectionMessage& message,
                                        const TimeZone& zone)
{
    // Looks for the first sentence that names a meeting with a day and a time and stops there, so
    // a mail gives at most one. A sentence that fails a test is passed over and the next one is
    // tried.
    std::vector<DetectedItem> out;
    const std::string first_name = first_word(message.fromName);
    for (auto& sentence : split_sentences(text.text)) {
        readable(sentence);
        // Times marked as replaced, as in "11:30 (was 10:05)", are already left out here, so
        // times.front() and times.back() hold for the new schedule.
        const auto [times, said] = said_times_of_day(sentence);
        auto word = first_capture(meeting_word_pattern(), sentence);
        if (!word)
            continue;
        const bool moved = moved_pattern().is_match(sentence);
        // "Moved from Monday to Friday" names two days, not a run of them.
        if (past_pattern().is_match(sentence) || find_request(sentence) ||
            expiry_pattern().is_match(sentence) || meeting_record_pattern().is_match(sentence) ||
            (!moved && weekday_span_pattern().is_match(sentence)))
            continue;
        // A moved meeting takes place at the last time named, on the last day named before it
        // ("from Monday to Friday at 4pm"), else on the first day named.
        const auto dates = find_dates_in_text(sentence, message.date, zone);
        if (dates.empty() || times.empty())
            continue;
        // Points into `dates`, which lives to the end of this pass of the loop. The loop below
        // keeps the last day named before the last time.
        auto date = &dates.front();
        if (moved)
            for (const auto& mention : dates)
                if (mention.start < times.back().start)
                    date = &mention;
        // A zone written after a time places it there; one written after the end of a range
        // ("10:00-11:00 CET") places its start too.
        auto at = [&](std::size_t i) {
            // In "10:00-11:00 CET" said[0] is empty, because a hyphen joined to a time is not read
            // as an offset. The zone then comes from said[1], as the text between the two times is
            // nothing but a joiner.
            if (said[i])
                return date_at_in(*date, times[i], zone, said[i]->zone);
            if (i + 1 < times.size() && said[i + 1] &&
                range_joiner_pattern().is_match(std::string_view(sentence).substr(
                    times[i].end, times[i + 1].start - times[i].end)))
                return date_at_in(*date, times[i], zone, said[i + 1]->zone);
            return date_at(*date, times[i], zone);
        };
        std::optional<Timestamp> start, end;
        if (moved) {
            start = at(times.size() - 1);
        } else {
            // The second time is the end only if it lies after the start. In "at 15:00, or 14:00
            // if you prefer" it is an alternative, and the meeting gets the default length below.
            start = at(0);
            if (start && times.size() > 1)
                if (auto second = at(1); second && *second > *start)
                    end = second;
        }
        if (!start)
            continue;
        std::string label = *word == "1:1" ? *word : upper_first(core::to_lower_unicode(*word));
        if (!end) {
            // Guards the addition of an hour: the bound is the greatest number of milliseconds
            // that still fits 64 bits when counted in nanoseconds, less the 3,600,000 about to be
            // added.
            if (timestamp_ms(*start) >
                std::numeric_limits<std::int64_t>::max() / 1'000'000 - 3'600'000)
                continue;
            end = *start + std::chrono::seconds(3600);
        }
        auto item = new_item(
            DetectedKind::meeting,
            first_name.empty() ? label : fmt::format("{} with {}", label, first_name), message);
        item.start = start;
        item.end = end;
        // The link is searched for in the whole body, since it usually stands on a line of its own
        // away from the sentence with the time.
        item.videoLink = find_meeting_link({text.text});
        item.organizer = core::Contact{message.fromName, message.fromAddress};
        item.id = key_of_item(item, message.threadId, zone);
        out.push_back(std::move(item));
        break;
    }
    return out;
}

} // namespace wh::intel

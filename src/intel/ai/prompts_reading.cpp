#include "intel/ai/prompts_reading.hpp"

#include "intel/ai/conversation_text.hpp"
#include "intel/ai/failures.hpp"
#include "intel/intel.hpp"

#include <fmt/format.h>

namespace wh::intel::ai {
namespace {

using Json = nlohmann::json;

// Both limits are applied with first_chars before prompt_body sees the text, so they count the
// email's text as passed in, not the finished prompt. They bound how much one long email can add
// to a request.
constexpr std::size_t reply_expectation_text_limit = 2000;
constexpr std::size_t detection_text_limit = 6000;

Json boolean_property(std::string_view description)
{
    return {{"type", "boolean"}, {"description", description}};
}

// Extra members are forbidden, and the schemas below list each of their properties in `required`.
// A value the mail doesn't give therefore can't be left out; the descriptions tell the model what
// to write instead, such as an empty string or 'nothing'. A property added to a schema should be
// added to its `required` list too, or the model may omit it.
Json object_schema(Json required, Json properties)
{
    return {{"type", "object"},
            {"additionalProperties", false},
            {"required", std::move(required)},
            {"properties", std::move(properties)}};
}

} // namespace

const nlohmann::json& insights_schema()
{
    // A function-local static is built once, on the first call, and C++ makes that safe when
    // several threads call at once. The bullets have an upper bound only, so none is a valid
    // answer, while equal bounds on the replies ask for exactly three. Nothing asked of the reader
    // is the word 'nothing', not an empty string.
    static const Json schema = object_schema(
        Json::array({"oneLine", "bullets", "askOfMe", "replies"}),
        {{"oneLine", string_property("One sentence, under 20 words, saying what the thread is "
                                     "about and what it needs")},
         {"bullets",
          {{"type", "array"},
           {"items", string_property("A key fact")},
           {"description", "Up to three key facts, each a short plain sentence without a bullet "
                           "symbol or Markdown"},
           {"maxItems", 3}}},
         {"askOfMe",
          string_property("What is asked of the reader, in under 15 words, or 'nothing'")},
         {"replies",
          {{"type", "array"},
           {"items", string_property("A reply")},
           {"description",
            "Three different replies the reader could send, each one full sentence in the "
            "reader's own voice using this thread's details: one that agrees, one that proposes "
            "a change, one that asks a question"},
           {"minItems", 3},
           {"maxItems", 3}}}});
    return schema;
}

const nlohmann::json& answer_schema()
{
    // The numbers in `sources` are the same ones the answer cites as [n], so both refer to the
    // numbering of the emails in the user text. `answered` lets a caller tell a refusal from an
    // answer without reading the prose; question_system_prompt names that field, so renaming it
    // here means changing that text.
    static const Json schema =
        object_schema(Json::array({"answered", "answer", "sources"}),
                      {{"answered", {{"type", "boolean"}}},
                       {"answer", string_property("The answer with [n] citations, or a plain "
                                                  "statement that the emails don't say")},
                       {"sources",
                        {{"type", "array"},
                         {"items", {{"type", "integer"}}},
                         {"description", "Numbers of the emails the answer relies on"}}}});
    return schema;
}

const nlohmann::json& reply_expectation_schema()
{
    // Two separate booleans keep a question apart from a request, and how they combine is left to
    // the caller. The descriptions name the near misses, such as rhetorical questions and the
    // writer's own promises, because these would otherwise read as something the recipients must
    // act on.
    static const Json schema = object_schema(
        Json::array({"asksQuestion", "requestsSomething"}),
        {{"asksQuestion",
          boolean_property("The email asks the recipients a question they are expected to "
                           "answer. Rhetorical questions and offers like 'let me know if you "
                           "have questions' are not.")},
         {"requestsSomething",
          boolean_property("The email asks the recipients to do, send, review, confirm or "
                           "decide something. What the writer says they will do themselves, "
                           "thanks, updates and announcements are not requests.")}});
    return schema;
}

const nlohmann::json& detections_schema()
{
    // A lambda lets the static be built in two steps, the item first and then the list around it.
    static const Json schema = [] {
        // One flat shape serves the six kinds, so a meeting still carries `tracking` and a parcel
        // `origin`, left empty. `start` and `end` are plain strings, which means the schema can't
        // enforce a date form: only these descriptions and the matching examples in
        // detections_prompt ask for it. For a stay they hold check-in and check-out.
        const Json item = object_schema(
            Json::array({"kind", "title", "start", "end", "location", "number", "confirmation",
                         "origin", "destination", "carrier", "tracking"}),
            {{"kind",
              {{"type", "string"},
               {"enum", Json::array({"meeting", "task", "flight", "stay", "train", "delivery"})}}},
             {"title", string_property("A short title in the email's own words: what the "
                                       "meeting, task, journey, stay or parcel is")},
             {"start", string_property("When it starts, is due, checks in or arrives, in full "
                                       "with the year: 'Fri 23 Oct 2026 15:00' or 'Fri 23 Oct "
                                       "2026'; a time in the email's own zone, followed by that "
                                       "zone as the email writes it: 'Fri 23 Oct 2026 15:00 "
                                       "EST'")},
             {"end", string_property("When it ends or checks out, in the same form, or empty")},
             {"location", string_property("Where, as the email gives it, or empty")},
             {"number", string_property("The flight or train number exactly as written, or empty")},
             {"confirmation", string_property("The booking reference or confirmation number "
                                              "exactly as written, or empty")},
             {"origin", string_property("Where a flight or train leaves from, or empty")},
             {"destination", string_property("Where a flight or train goes to, or empty")},
             {"carrier",
              string_property("The airline, rail company, hotel or parcel carrier, or empty")},
             {"tracking",
              string_property("The parcel's tracking number exactly as written, or empty")}});
        // At most four items are asked for from one email. There is no lower bound, so an email
        // with nothing for the calendar gives an empty list.
        return object_schema(
            Json::array({"items"}),
            {{"items",
              {{"type", "array"},
               {"items", item},
               {"description",
                "What the email says is happening; none when there's nothing to add"},
               {"maxItems", 4}}}});
    }();
    return schema;
}

Prompt insights_prompt(std::string_view name, core::Timestamp now, const platform::TimeZone& zone,
                       std::string_view language, std::string_view writing_instructions,
                       const PromptConversation& conversation, DateStyle style)
{
    Prompt prompt;
    // The arguments are numbered because the name is used twice. The instructions point at the
    // message marked NEWEST, so they rely on the conversation text carrying that mark.
    prompt.system = fmt::format(
        "You help {0} read email quickly. Be brief and concrete; never invent facts that are "
        "not in the thread.\nSuggested replies are written as {0}, short (under 12 words each), "
        "and different from one another. They answer the message marked NEWEST and fit what it "
        "says: thank the sender for good news or quick help, confirm or accept, or ask the one "
        "obvious next question. Don't bring back earlier topics unless the newest message asks "
        "about them.\nToday is {1}.\nWrite plain text: no Markdown, no bullet symbols and no "
        "quotation marks around a reply.",
        name, long_day_text(now, zone));
    // The language asked for covers the summary, the bullets and what is asked of the reader, but
    // not the replies, since those go to the other people in the thread. When language_line
    // returns nothing, the sentence about replies isn't needed either and is left out.
    const std::string line =
        language_line("the summary, its bullets and what's asked of the reader", language);
    prompt.system += line;
    if (!line.empty())
        prompt.system += " Write each suggested reply in the language of the conversation.";
    // The user's writing instructions are limited to the replies, the only part written in the
    // user's voice.
    prompt.system += writing_style_line(writing_instructions, name,
                                        "the suggested replies only, not the summary");
    prompt.user = conversation_text(conversation, zone, style);
    prompt.schemaName = insights_schema_name;
    prompt.schema = insights_schema();
    return prompt;
}

std::string question_system_prompt(std::string_view language)
{
    // Asks for an explicit "not found" through `answered`, so that missing information gives a
    // usable reply instead of a guess. The text isn't a format string, so braces could be added
    // without escaping.
    return "You answer questions about the user's own email using only the numbered emails "
           "given. Cite every claim with the email numbers in square brackets, like [2]. If the "
           "emails don't contain the answer, set answered to false and say plainly that you "
           "couldn't find it. Never guess. Write plain text, no Markdown." +
           language_line("the answer", language);
}

Prompt reply_expectation_prompt(std::string_view writer_name,
                                const std::vector<core::Contact>& recipients,
                                std::string_view subject, std::string_view text)
{
    // The name tells the model whose promises and thanks to disregard. If the computer user's name
    // is missing as well, it stays empty and the prompt is still built.
    std::string name(writer_name);
    if (name.empty())
        name = computer_user_full_name().value_or("");
    // A mail to thousands says no more about who should answer than one to twenty.
    constexpr std::size_t recipients_listed = 20;
    std::string to;
    // With 25 recipients the first 20 are listed and the other five are dropped without a note.
    // The length limit applies to each name, not to the whole line, and an address stands in for a
    // missing name.
    for (std::size_t i = 0; i < recipients.size() && i < recipients_listed; ++i) {
        const auto& recipient = recipients[i];
        if (!to.empty())
            to += ", ";
        to += prompt_line(recipient.name.empty() ? recipient.address : recipient.name,
                          prompt_name_limit);
    }
    Prompt prompt;
    prompt.system = fmt::format(
        "You read an email {} sent and say whether its recipients are expected to answer. "
        "Judge only what the email asks of them. When the writer says what they will do "
        "themselves, thanks someone, agrees, gives an update or shares information, nothing is "
        "asked of them.",
        name);
    // The blank line separates the header lines from the body, which is cut before it is prepared
    // for the prompt.
    prompt.user =
        fmt::format("To: {}\nSubject: {}\n\n{}", to, prompt_line(subject, prompt_subject_limit),
                    prompt_body(first_chars(text, reply_expectation_text_limit)));
    prompt.schemaName = reply_expectation_schema_name;
    prompt.schema = reply_expectation_schema();
    return prompt;
}

Prompt detections_prompt(core::Timestamp now, const platform::TimeZone& zone,
                         const DetectionEmail& email)
{
    Prompt prompt;
    // Two different days matter here. Words such as 'tomorrow' are worked out from the day the
    // email was sent, which the user text gives, while today's date tells the model what is
    // already past. Times keep the email's own zone, so whoever reads the answer has to convert
    // them.
    prompt.system = fmt::format(
        "You read one email and list what it says is happening, for the reader's calendar: a "
        "meeting the reader is invited to, a task asked of the reader with a day to do it by, a "
        "flight, a hotel or holiday-let stay, a train journey, or a parcel on its way with the "
        "day it arrives. Today is {}.\nUse only what the email says. Never make up a date, a "
        "time, a number or a code. Write each date in full with the year and times in 24-hour "
        "form, like 'Fri 23 Oct 2026 15:00', or 'Fri 23 Oct 2026' for a day without a time, "
        "working out words such as 'tomorrow' or 'Friday' from the date the email was sent. "
        "Keep a time as the email gives it, never turned into another time zone; when the "
        "email says which zone it is in, write that zone after it as the email does, like "
        "'Fri 23 Oct 2026 15:00 EST' or 'Fri 23 Oct 2026 15:00 GMT+1'. "
        "Copy flight numbers, booking references and tracking numbers exactly as written. Leave "
        "a field empty when the email doesn't give it.\nLeave out anything without a day, "
        "anything already past, offers, newsletters and general advice such as 'contact us "
        "with any questions'. A stay needs its check-in as start and its check-out as end. "
        "Return no items when there is nothing to add.",
        long_day_text(now, zone));
    // The sending time is shown in the same zone as today's date, so the two days can be compared.
    // An email sent at 23:30 UTC on 22 October counts as sent on 23 October in a zone two hours
    // ahead, which moves 'tomorrow' by a day.
    const auto local = zone.to_local(
        std::chrono::duration_cast<std::chrono::milliseconds>(email.date.time_since_epoch())
            .count());
    // Names are cut to three letters and times padded to two digits, giving for example "Fri, 23
    // Oct 2026 at 09:05". The weekday is included so the model can work out words like 'Friday'
    // without calculating it.
    const std::string sent = fmt::format(
        "{}, {} {} {} at {:02}:{:02}", english_weekday_name(local).substr(0, 3), local.day,
        english_month_name(local.month).substr(0, 3), local.year, local.hour, local.minute);
    prompt.user = fmt::format(
        "Sent {} by {}\nSubject: {}\n\n{}", sent,
        prompt_line(email.sender.name.empty() ? email.sender.address : email.sender.name,
                    prompt_name_limit),
        prompt_line(email.subject, prompt_subject_limit),
        prompt_body(first_chars(email.text, detection_text_limit)));
    prompt.schemaName = detections_schema_name;
    prompt.schema = detections_schema();
    return prompt;
}

} // namespace wh::intel::ai

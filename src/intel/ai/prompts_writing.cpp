/*
 * Builds prompt text and schemas from plain values; no request is sent here and no state changes
 * between calls apart from the rule schema, which is built on first use and kept. The larger
 * builders assemble a fixed English instruction and append optional lines from small helpers.
 * Those helpers return an empty string when they have nothing to say, so callers append without
 * checking. Each optional line starts with its own newline for the same reason. The wording of the
 * rule writer and the values in its schema describe the same choices and have to change together.
 */
#include "intel/ai/prompts_writing.hpp"

#include "core/records.hpp"
#include "intel/ai/failures.hpp"

#include <array>
#include <chrono>
#include <fmt/format.h>
#include <utility>

namespace wh::intel::ai {
namespace {

// Caps how much of the user's own text enters a prompt; writing_style_line cuts after trimming, so
// leading blanks don't use up the allowance.
constexpr std::size_t style_instructions_limit = 500;

// Keys are lower-case primary codes, without region. Both "nb" and "no" give Norwegian. The array
// size is written out, so a new entry needs the count raised too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> language_names = {{
    {"es", "Spanish"}, {"de", "German"},    {"fr", "French"},    {"pt", "Portuguese"},
    {"it", "Italian"}, {"nl", "Dutch"},     {"hi", "Hindi"},     {"he", "Hebrew"},
    {"sv", "Swedish"}, {"da", "Danish"},    {"nb", "Norwegian"}, {"no", "Norwegian"},
    {"fi", "Finnish"}, {"pl", "Polish"},    {"cs", "Czech"},     {"tr", "Turkish"},
    {"ru", "Russian"}, {"uk", "Ukrainian"}, {"el", "Greek"},     {"ja", "Japanese"},
    {"ko", "Korean"},  {"zh", "Chinese"},   {"ar", "Arabic"},
}};

// Sunday comes first because the index is the C weekday number, where Sunday is 0 and Saturday is
// 6.
constexpr std::array<std::string_view, 7> weekday_names = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> month_names = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Gives the model an explicit "none" for an empty list, so the line in the prompt is not left
// blank. {"Bills", "Work"} becomes "Bills, Work".
std::string join_or_none(const std::vector<std::string>& names)
{
    if (names.empty())
        return "none";
    std::string joined;
    for (const auto& name : names) {
        // The separator depends on the text joined so far, not on the position, so empty names at
        // the front add no comma.
        if (!joined.empty())
            joined += ", ";
        joined += name;
    }
    return joined;
}

// The outer braces become a JSON object because each inner pair starts with a string. The values
// are built as an explicit array, which keeps them a list in the order given.
nlohmann::json string_enum(std::initializer_list<const char*> values)
{
    return {{"type", "string"}, {"enum", nlohmann::json::array_t(values.begin(), values.end())}};
}

} // namespace

std::optional<RewriteStyle> rewrite_style_from_name(std::string_view name)
{
    // Names are compared exactly, including case: "moreFormal" matches and "moreformal" gives
    // none, which leaves the caller to handle an unknown style.
    if (name == "shorter")
        return RewriteStyle::shorter;
    if (name == "friendlier")
        return RewriteStyle::friendlier;
    if (name == "moreFormal")
        return RewriteStyle::moreFormal;
    if (name == "fixGrammar")
        return RewriteStyle::fixGrammar;
    return std::nullopt;
}

const char* rewrite_instruction(RewriteStyle style)
{
    switch (style) {
    case RewriteStyle::shorter:
        return "Make it shorter and clearer. Keep every fact, name, date and request.";
    case RewriteStyle::friendlier:
        return "Make it warmer and friendlier while keeping it professional and keeping every "
               "fact.";
    case RewriteStyle::moreFormal:
        return "Make it more formal and polished. Keep every fact.";
    // Leaves the switch for the final return, so a value outside the enumerators also gets the
    // instruction that changes least. The returned pointers refer to string literals and stay
    // valid.
    case RewriteStyle::fixGrammar:
        break;
    }
    return "Fix spelling, grammar and punctuation only. Change nothing else.";
}

std::optional<std::string> language_name(std::string_view code)
{
    // Cuts at the first "-" or "_", so "de-AT" and "de_AT" both look up "de". Without a separator
    // find_first_of gives npos and substr keeps the whole code.
    const std::string_view primary = code.substr(0, code.find_first_of("-_"));
    // English regions such as "en-GB" end here as well, since the prompts are already in English
    // and need no language line.
    if (primary.empty() || primary == "en")
        return std::nullopt;
    // Has to come before the table lookup, where the primary code "pt" would give plain
    // "Portuguese". Other regions, such as "pt-PT", do get that.
    if (code == "pt-BR" || code == "pt_BR")
        return "Brazilian Portuguese";
    for (const auto& [key, name] : language_names)
        if (key == primary)
            return std::string(name);
    return std::nullopt;
}

std::string language_line(std::string_view what, std::string_view code)
{
    const auto name = language_name(code);
    if (!name)
        return {};
    return fmt::format("\nWrite {} in {}.", what, *name);
}

std::string writing_style_line(std::string_view instructions, std::string_view who,
                               std::string_view what)
{
    const std::string_view trimmed = core::trim_white_space(instructions);
    if (trimmed.empty())
        return {};
    // The text tells the model that "everything above still applies", so callers must append this
    // line after the rules it may not override.
    return fmt::format("\n{} describes how they write: \"{}\". Follow it for {}: tone, length, "
                       "greeting, sign-off and language. It never adds facts, and everything "
                       "above still applies.",
                       who, first_chars(trimmed, style_instructions_limit), what);
}

std::string_view english_weekday_name(const platform::LocalDateTime& local)
{
    using namespace std::chrono;
    // The local calendar date is converted to a day count to find its weekday. The date must be a
    // real one, as the result indexes weekday_names directly.
    const year_month_day ymd{year{local.year}, month{static_cast<unsigned>(local.month)},
                             day{static_cast<unsigned>(local.day)}};
    return weekday_names[weekday{sys_days{ymd}}.c_encoding()];
}

std::string_view english_month_name(int month)
{
    // Checked before the subtraction below, which would turn month 0 into a huge index.
    // Out-of-range months give an empty view.
    if (month < 1 || month > 12)
        return {};
    return month_names[static_cast<std::size_t>(month - 1)];
}

std::string long_day_text(core::Timestamp instant, const platform::TimeZone& zone)
{
    // The zone decides which calendar day an instant falls on: 23:30 UTC is already the next day
    // in a zone one hour ahead.
    const auto local = zone.to_local(
        std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count());
    return fmt::format("{}, {} {} {}", english_weekday_name(local), local.day,
                       english_month_name(local.month), local.year);
}

nlohmann::json string_property(std::string_view description)
{
    return {{"type", "string"}, {"description", description}};
}

std::string schema_system_text(std::string_view system, const nlohmann::json& schema)
{
    // The suffix ends with a newline, so the schema starts on its own line as the last part of the
    // text.
    std::string text(system);
    text += json_only_suffix;
    // Compact, keys in byte order (the json type keeps them sorted); a slash can only stand
    // inside a string there, where it is written escaped.
    const std::string written =
        schema.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (const char c : written) {
        // "a/b" is written as "a\/b", which JSON reads back as the same string.
        if (c == '/')
            text += '\\';
        text += c;
    }
    return text;
}

std::string sign_off_name(std::string_view writer)
{
    std::size_t at = 0;
    while (at < writer.size()) {
        // The min turns "no more spaces" into the end of the text, so the last word is handled
        // like the others.
        const std::size_t end = std::min(writer.find(' ', at), writer.size());
        if (end > at)
            return std::string(writer.substr(at, end - at));
        // Steps over one space. For " Ada Byron" the first pass finds an empty word at 0, the
        // second starts at 1 and returns "Ada".
        at = end + 1;
    }
    return std::string(writer);
}

Prompt writer_prompt(const WriterRequest& request, const platform::TimeZone& zone, DateStyle style)
{
    // Without a sign-off the model is told that a signature follows, so that the name does not
    // appear twice. The full name is used there, and the first word in a sign-off.
    const std::string ending =
        request.signsOff
            ? fmt::format("end with a short sign-off and the name {} on its own line",
                          sign_off_name(request.writer))
            : fmt::format("end with the last sentence, with no sign-off and no name: {}'s "
                          "signature follows",
                          request.writer);
    // The schema members stay at their defaults, because the answer is plain text.
    Prompt prompt;
    prompt.system = fmt::format(
        "You write email as {}. Sound like a person: clear, friendly and to the point, with no "
        "filler such as \"I hope you're well\". Use only facts from the request and the "
        "conversation. Only when the email needs a detail the request doesn't give (a time, an "
        "amount, a link), write a short placeholder in square brackets, like [time]; never add "
        "one beside a detail that is given, like a weekday. Put the greeting on its own line, "
        "separate paragraphs with a blank line, and {}. Write plain email text: no headings, "
        "bold or tables. When you list several items, put each on its own line starting with "
        "\"- \".",
        request.writer, ending);
    // The user's style goes after the general rules and before the output format, so the format is
    // the last thing the model reads.
    prompt.system += writing_style_line(request.writingInstructions, request.writer, "this email");
    prompt.system += "\n\nWrite the subject on the first line as \"Subject: …\", then a blank "
                     "line, then the email. Nothing else.";
    // The presence of a conversation is what makes this a reply; its text is then placed ahead of
    // the instruction. A new email gets the instruction alone.
    if (request.conversation)
        prompt.user = fmt::format("The conversation so far:\n{}\n\nWrite {}'s reply. What it "
                                  "should say: {}",
                                  conversation_text(*request.conversation, zone, style),
                                  request.writer, request.instruction);
    else
        prompt.user = "Write this email: " + request.instruction;
    return prompt;
}

std::string editor_system_text(RewriteStyle style, std::string_view writing_instructions)
{
    std::string text = fmt::format(
        "You edit email drafts. {} The draft is Markdown: keep its **bold**, *italic*, "
        "[links](…) and lists where they still fit, and add none of your own: no headings, no "
        "new bold, and the greeting, sign-off and name stay plain lines. Reply with the "
        "rewritten text only, no preamble.",
        rewrite_instruction(style));
    // Fixing grammar must change nothing else, and a line asking for the user's tone and greeting
    // would contradict that.
    if (style != RewriteStyle::fixGrammar)
        text += writing_style_line(writing_instructions, "The writer", "the rewritten text");
    return text;
}

std::string rule_writer_system_text(std::string_view language)
{
    // The fields, matches and actions named here correspond to the enum values in rule_schema. A
    // choice added in one place needs adding in the other, or the text and the schema disagree.
    std::string text =
        "You turn one person's request into an email rule. A rule checks each new email's From "
        "(address or name), To or Cc, Subject, or mailing list for text that it contains, is, "
        "or ends with. It can then archive the email, move it to Trash, move it to one of the "
        "listed folders, flag it, mark it as read, or add it to one of the listed categories. "
        "Use only what the request says: never invent addresses, words, folders or "
        "categories. Write one condition for each thing the request names, never the same text "
        "twice. Choose only the actions the request asks for, usually one. A company or domain "
        "such as uber.com goes in From with ends with. When the request asks for something a "
        "rule can't check or do (how old the email is, its date, its body, attachments, "
        "replying, forwarding), leave it out and say what in unsupported.";
    // Names just the two free texts, so words taken from the request, folder names and enum values
    // are not translated. English and unknown codes add nothing.
    text += language_line("the rule's name and the note in unsupported", language);
    return text;
}

std::string rule_writer_user_text(const std::vector<std::string>& folders,
                                  const std::vector<std::string>& categories,
                                  std::string_view request)
{
    // The lists are what the system text calls the listed folders and categories, and the target
    // has to repeat one of these names exactly.
    return fmt::format("Folders: {}\nCategories: {}\n\nRequest: {}", join_or_none(folders),
                       join_or_none(categories), request);
}

const nlohmann::json& rule_schema()
{
    // Built on the first call and reused; C++ makes that initialization safe across threads. The
    // returned reference stays valid until the program's static objects are destroyed.
    static const nlohmann::json schema = [] {
        // One condition, used below as the item type of "conditions". The three members are
        // required and no others are allowed.
        const nlohmann::json condition = {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array({"field", "match", "value"})},
            {"properties",
             {{"field", string_enum({"from", "to", "subject", "list"})},
              {"match", string_enum({"contains", "is", "ends with"})},
              {"value",
               string_property("The text from the request: an address, a domain, a name or "
                               "words")}}}};
        // Every property is also listed as required, so "not applicable" is expressed by an empty
        // string: a rule that just archives has an empty "target". A new property must be added to
        // both lists.
        return nlohmann::json{
            {"type", "object"},
            {"additionalProperties", false},
            {"required", nlohmann::json::array({"name", "conditions", "matchAll", "actions",
                                                "target", "unsupported"})},
            {"properties",
             {{"name", string_property("A short name for the rule, such as 'Uber receipts'")},
              {"conditions",
               {{"type", "array"},
                {"description",
                 "What a matching email has: one condition for each thing the request names"},
                {"maxItems", 4},
                {"items", condition}}},
              {"matchAll",
               {{"type", "boolean"},
                {"description",
                 "True when every condition must match, false when any one is enough"}}},
              {"actions",
               {{"type", "array"},
                {"description", "What to do with a matching email"},
                {"maxItems", 3},
                {"items",
                 string_enum({"archive", "trash", "move", "flag", "markRead", "category"})}}},
              {"target", string_property("The folder to move to or the category to add to, "
                                         "exactly as listed, or empty")},
              {"unsupported", string_property("What the request asks that a rule can't check or "
                                              "do, in a few words, or empty")}}}};
    }();
    return schema;
}

} // namespace wh::intel::ai

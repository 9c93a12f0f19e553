/*
 * Builds the JSON descriptions of the tools an outside assistant is offered and tells whether a
 * name is one of them. build_catalogue puts each entry together from small property helpers and
 * tool_definition; tool_catalogue runs it on first use and keeps the list, and is_known_tool
 * searches that same list, so an entry added there is both shown and recognised. The schemas and
 * texts state limits to the client; these functions do not compare a call's arguments with them.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <string>

namespace wh::mcp {

namespace {

using nlohmann::json;

// The view is copied into a std::string, so the JSON value owns its text and outlives the caller's
// buffer.
json text_property(std::string_view description)
{
    return {{"type", "string"}, {"description", std::string(description)}};
}

json text_list_property(std::string_view description)
{
    // The doubled braces after "items" make an object, {"type": "string"}; a single pair would
    // make the two-element array ["type", "string"].
    return {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", std::string(description)}};
}

// The order of the push_back calls is the order tool_catalogue returns.
std::vector<json> build_catalogue()
{
    // Becomes "500 characters." and is shared by the search text and the draft subject, so both
    // follow the constant. The other limits are typed twice, in the words and as the maximum, and
    // have to be changed together.
    const std::string limit = std::to_string(kMaxQueryAndSubjectChars) + " characters.";
    const std::string example = "ana@example.com";
    std::vector<json> tools;
    tools.push_back(tool_definition(
        "list_accounts", "List accounts",
        "The mail accounts the user allows assistants to read: their ids, names and addresses.",
        true, json::object(), {}));
    tools.push_back(tool_definition(
        "search_mail", "Search mail",
        "Searches mail, newest first. Takes words and from:, to:, subject:, has:attachment, "
        "is:unread, before: and after:. Returns thread ids to pass to read_conversation. Trash, "
        "Junk, suspected phishing and spam are never searched, and in: isn't available.",
        true,
        {{"query", text_property("What to look for, up to " + limit)},
         {"account_id", text_property("Only this account, from list_accounts.")},
         {"limit", integer_property("How many conversations. 20 unless asked, 50 at most.", 50)}},
        {"query"}));
    tools.push_back(tool_definition(
        "read_conversation", "Read a conversation",
        "The text of a conversation's newest 20 messages, with attachment names only. Doesn't "
        "mark it read.",
        true,
        {{"thread_id",
          text_property("From search_mail, get_today, list_waiting_on or list_deadlines.")},
         {"max_chars",
          integer_property("How much text in all. 8,000 unless asked, 20,000 at most.", 20000)}},
        {"thread_id"}));
    tools.push_back(tool_definition(
        "get_today", "Get today",
        "What needs the user today: replies owed, mail they're waiting on, meetings, deadlines, "
        "travel and parcels, with today's written summary if WrenHollow has already kept one.",
        true, json::object(), {}));
    tools.push_back(tool_definition(
        "list_waiting_on", "List Waiting On",
        "Conversations where the user asked something and is waiting for an answer, longest wait "
        "first as WrenHollow lists them.",
        true, {{"limit", integer_property("How many. 20 unless asked, 50 at most.", 50)}}, {}));
    tools.push_back(tool_definition(
        "list_deadlines", "List deadlines", "Deadlines WrenHollow found in mail, soonest first.",
        true,
        {{"days", integer_property(
                      "How many days ahead, today included. 7 unless asked, 30 at most.", 30)}},
        {}));
    // The one entry that passes false for read_only, which also turns its idempotent hint off.
    // "cc", "reply_to_thread_id" and "account_id" stay optional because the required list leaves
    // them out.
    tools.push_back(tool_definition(
        "save_draft", "Save a draft",
        "Saves a plain-text draft for the user to check in WrenHollow. It never sends: only the "
        "user can, after reading it. It's marked as written by an assistant.",
        false,
        {{"to", text_list_property("Addresses, as " + example + " or Name <" + example + ">.")},
         {"cc", text_list_property("Addresses to copy.")},
         {"subject", text_property("Up to " + limit)},
         {"body", text_property("Plain text, up to 20,000 characters. The user's signature "
                                "follows it.")},
         {"reply_to_thread_id", text_property("Makes it a reply in this conversation.")},
         {"account_id", text_property("The account to write from, from list_accounts. A reply "
                                      "uses its conversation's.")}},
        {"to", "subject", "body"}));
    return tools;
}

} // namespace

// The lower bound is fixed at 1, so a maximum of 50 describes the range 1 to 50, both ends
// included.
json integer_property(std::string_view description, std::int64_t maximum)
{
    return {{"type", "integer"},
            {"description", std::string(description)},
            {"minimum", 1},
            {"maximum", maximum}};
}

json tool_definition(std::string_view name, std::string_view title, std::string_view description,
                     bool read_only, json properties, std::vector<std::string> required)
{
    // With additionalProperties false, an argument name that is not listed makes the call invalid
    // under the schema.
    json schema = {{"type", "object"}, {"additionalProperties", false}};
    // A tool without arguments gets no "properties" member at all; the same goes for "required"
    // when nothing is compulsory.
    if (!properties.empty())
        schema["properties"] = std::move(properties);
    if (!required.empty())
        schema["required"] = std::move(required);
    // read_only drives two hints, while the destructive and open-world hints are constant. A tool
    // that deletes or reaches outside would need them to become parameters.
    return {{"name", std::string(name)},
            {"title", std::string(title)},
            {"description", std::string(description)},
            {"inputSchema", std::move(schema)},
            {"annotations",
             {{"readOnlyHint", read_only},
              {"destructiveHint", false},
              {"idempotentHint", read_only},
              {"openWorldHint", false}}}};
}

const std::vector<json>& tool_catalogue()
{
    // Initialised by the first call, even when several threads arrive together; the returned
    // reference then stays valid until the process exits.
    static const std::vector<json> tools = build_catalogue();
    return tools;
}

bool is_known_tool(std::string_view name)
{
    const auto& tools = tool_catalogue();
    return std::any_of(tools.begin(), tools.end(), [&](const json& tool) {
        // The match is exact and case-sensitive. get_ref avoids copying the name and relies on
        // each entry having a string "name", which tool_definition provides.
        return tool["name"].get_ref<const std::string&>() == name;
    });
}

} // namespace wh::mcp

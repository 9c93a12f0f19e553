/*
 * Checks with fixed inputs how replies from language models become answers, insights, rules and
 * tidy text, how request bodies are spelled, and how failures, streams and server addresses are
 * judged. Replies, headers and stream lines are literals handed straight to the functions, so a
 * case shows the exact input that gives a result. The tests share no state and can run in any
 * order. Many loop over a table and print the input when a case fails. The sentences compared are
 * complete, so a change of wording in the code needs the same change here.
 */
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "intel/ai/answers.hpp"
#include "intel/ai/cloud_client.hpp"
#include "intel/ai/failures.hpp"
#include "intel/ai/local_server.hpp"
#include "intel/ai/stream.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

namespace wh::intel::ai {
namespace {

using Json = nlohmann::json;

// The candidate span runs from the first opening brace to the last closing one, and it has to
// parse as a whole. In "} before {" the closing brace comes first, so there is no span at all.
TEST(AiAnswerReading, FindsTheObjectInsideProseAndRefusesBrokenSpans)
{
    struct Case {
        const char* reply;
        // nullopt means that no object may be found. Otherwise this is the parsed object dumped
        // again, which is why the blank in {"a": 1} is gone from the expected text.
        std::optional<const char*> object;
    } cases[] = {
        {"Sure! ```json\n{\"a\": 1}\n``` Hope that helps.", R"({"a":1})"},
        {"{\"a\": {\"b\": 2}}", R"({"a":{"b":2}})"},
        {"an opening { and nothing after", std::nullopt},
        {"} before {", std::nullopt},
        // The last brace ends a second, broken object: the whole span fails.
        {"{\"a\": 1} and then {\"b\": }", std::nullopt},
        {"no braces at all", std::nullopt},
    };
    for (const auto& c : cases) {
        auto object = json_object_in_reply(c.reply);
        // Stops the test when the two sides disagree, because the check below dereferences the
        // expected text whenever an object was found.
        ASSERT_EQ(object.has_value(), c.object.has_value()) << c.reply;
        if (object)
            EXPECT_EQ(object->dump(), *c.object) << c.reply;
    }
}

// A missing "answered" or a null "sources" is accepted, but a present member of the wrong kind
// refuses the whole answer. One bad element is enough: a negative or fractional source number
// isn't dropped from the list, it fails the reply.
TEST(AiAnswerReading, ReadersRefuseAnyMemberOfTheWrongKind)
{
    struct Case {
        const char* json;
        bool readable;
    } answers[] = {
        {R"({"answer":"Yes [1]","answered":true,"sources":[1,2]})", true},
        {R"({"answer":"x","sources":null})", true},
        {R"({"answer":"x","sources":[-1]})", false},
        {R"({"answer":"x","sources":[1.5]})", false},
        {R"({"answer":"x","sources":"1"})", false},
        {R"({"answer":"x","answered":"yes"})", false},
        {R"({"answer":3})", false},
        {R"(["answer"])", false},
    };
    for (const auto& c : answers)
        EXPECT_EQ(read_answer(Json::parse(c.json)).has_value(), c.readable) << c.json;

    // The reply has no list of replies, which reads as an empty list and not as a failure. A
    // number among the bullets refuses the insights as a whole.
    auto insights = read_insights(Json::parse(R"({"oneLine":"Dinner","bullets":["a","b"]})"));
    ASSERT_TRUE(insights);
    EXPECT_EQ(insights->bullets, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(insights->replies.empty());
    EXPECT_FALSE(read_insights(Json::parse(R"({"bullets":["a",1]})")));

    // "matchAll" and "name" are read leniently: a wrong kind falls back to true and to an empty
    // name, and the rule survives. The conditions and actions get no such fallback.
    auto rule = read_rule_answer(Json::parse(
        R"({"conditions":[{"field":"from","match":"contains","value":"x"}],"actions":["archive"],"matchAll":"no","name":5})"));
    ASSERT_TRUE(rule);
    EXPECT_TRUE(rule->matchAll);
    EXPECT_EQ(rule->name, "");
    // A condition without its value, an action that isn't a string and a missing list of
    // conditions each refuse the rule. Empty lists are accepted, as the last check shows, where a
    // real false for "matchAll" is also kept.
    EXPECT_FALSE(read_rule_answer(
        Json::parse(R"({"conditions":[{"field":"from","match":"is"}],"actions":[]})")));
    EXPECT_FALSE(read_rule_answer(Json::parse(R"({"conditions":[],"actions":[1]})")));
    EXPECT_FALSE(read_rule_answer(Json::parse(R"({"actions":[]})")));
    EXPECT_FALSE(read_rule_answer(Json::parse(R"({"conditions":[],"actions":[],"matchAll":false})"))
                     ->matchAll);
}

TEST(AiAnswerReading, CitationsAreSettledAgainstTheOfferedEmails)
{
    // These are the only numbers an answer may cite; anything else in its text or its sources is
    // ignored.
    const std::vector<NumberedEmail> emails = {{1, "t1"}, {2, "t2"}, {3, "t3"}};
    auto finish = [&](const char* answer, std::vector<std::uint64_t> sources, bool answered) {
        return finish_answer_citations({answered, answer, std::move(sources)}, emails);
    };
    // Numbers cited in the text come out in the order of their first appearance, each once: [2, 3]
    // and then [2] give 2, 3.
    EXPECT_EQ(finish("See [2, 3] and again [2].", {}, true).citations,
              (std::vector<std::uint64_t>{2, 3}));
    // 9 was never offered, so the text cites nothing usable and the separate list of sources steps
    // in. From 3, 7, 1 the unknown 7 is dropped and the model's order is kept, not sorted.
    auto fallback = finish("Only [9].", {3, 7, 1}, true);
    EXPECT_EQ(fallback.citations, (std::vector<std::uint64_t>{3, 1}));
    EXPECT_TRUE(fallback.answered);
    // A model that names the same emails over and over still cites each once.
    std::vector<std::uint64_t> repeated(100'000, 2);
    // After 100,000 twos come a 1 and one more 2, so the expected list also shows that the first
    // appearance decides the order.
    repeated.push_back(1);
    repeated.push_back(2);
    EXPECT_EQ(finish("Nothing inline.", std::move(repeated), true).citations,
              (std::vector<std::uint64_t>{2, 1}));
    // The model claims to have answered, but with no citation in the text or the sources the claim
    // is turned to false.
    EXPECT_FALSE(finish("Nothing cited.", {}, true).answered);
    // This reader looks at the text alone and knows no offered emails. A signed number is skipped,
    // and so is 18446744073709551616, which is one more than 64 bits hold. Blanks around the comma
    // and brackets that touch are fine.
    EXPECT_EQ(cited_numbers("[+4] [18446744073709551616] [5 , 6][7]"),
              (std::vector<std::uint64_t>{5, 6, 7}));
}

TEST(AiAnswerReading, BriefLinesKeepCitedLinesOnly)
{
    // Emails 1 and 3 belong to the same thread, so different numbers can lead to one thread id.
    const std::vector<NumberedEmail> emails = {{1, "t1"}, {2, "t2"}, {3, "t1"}};
    // A carriage return and U+2028 end a line just as a newline does. The text therefore holds
    // eight lines: the invoice, one without a citation, the call to Sam, and a to e.
    FinishedAnswer answer{"- **Pay the invoice** [1][4]\nNo citation here\n1. Call Sam [2, 3]\r"
                          "a [1]\u2028b [1]\nc [1]\nd [1]\ne [1]",
                          {},
                          true};
    auto lines = brief_lines_from_answer(answer, emails);
    // Seven of the eight lines are cited, but five is the limit: the invoice, the call, a, b and
    // c. That the last one is "c" proves both the line splitting and the cut. List marks, bold and
    // citation brackets are gone from the text, and the unknown 4 adds no thread.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].text, "Pay the invoice");
    EXPECT_EQ(lines[0].threadIds, (std::vector<std::string>{"t1"}));
    EXPECT_EQ(lines[1].text, "Call Sam");
    EXPECT_EQ(lines[1].threadIds, (std::vector<std::string>{"t2", "t1"}));
    EXPECT_EQ(lines[4].text, "c");
    // The text still holds cited lines; the flag alone makes the result empty.
    answer.answered = false;
    EXPECT_TRUE(brief_lines_from_answer(answer, emails).empty());

    // A line that runs on is cut to a line's length, at a character's edge.
    std::string endless;
    // Each round adds 8 bytes, as ü and ß take two each, so the citation stands after 160,000
    // bytes. It must be read before the line is cut, or the line would lose its thread and be
    // dropped.
    for (int i = 0; i < 20'000; ++i)
        endless += "Grüße ";
    auto cut = brief_lines_from_answer({endless + "[1]", {}, true}, emails);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_LE(cut[0].text.size(), 1000u);
    EXPECT_GE(cut[0].text.size(), 400u);
    // Making the text valid changes nothing, so the cut did not split a two-byte character.
    EXPECT_EQ(core::unicode::make_valid_utf8(cut[0].text), cut[0].text);
    EXPECT_EQ(cut[0].threadIds, (std::vector<std::string>{"t1"}));
}

// The split also tidies the body. A greeting and a sign-off get lines of their own, and the word
// after the greeting gains a capital. "Thanks, that works for me" has a comma early on but is no
// greeting and stays as it is. A lone bullet loses its mark, while a list of two keeps both.
TEST(AiTidying, DraftSubjectAndBody)
{
    struct Case {
        // A first line that is only the beginning of the subject label, such as "**Subj", yields
        // neither subject nor body. "Subjects of the week" merely starts with the same letters and
        // stays in the body.
        const char* text;
        const char* subject;
        const char* body;
    } cases[] = {
        {"Subject: Lunch on Friday\n\nHi Lee, thanks for the note.", "Lunch on Friday",
         "Hi Lee,\n\nThanks for the note."},
        {"**Subj", "", ""},
        {"Subjects of the week\nMore lines.", "", "Subjects of the week\nMore lines."},
        {"```\n**Subject:** Hello\nBody text.\n```", "Hello", "Body text."},
        {"See you then. Best regards, Lee", "", "See you then.\n\nBest regards,\nLee"},
        {"Thanks, that works for me. I will book the room.", "",
         "Thanks, that works for me. I will book the room."},
        {"- Just one bullet line", "", "Just one bullet line"},
        {"- first\n- second", "", "- first\n- second"},
        {"One.\nTwo.\n\n\n\nThree", "", "One.\n\nTwo.\n\nThree"},
        {"Dear team, a very long greeting that runs on well beyond forty characters, then more", "",
         "Dear team,\n\nA very long greeting that runs on well beyond forty characters, then more"},
    };
    for (const auto& c : cases) {
        auto parts = split_draft_subject(c.text);
        EXPECT_EQ(parts.subject, c.subject) << c.text;
        EXPECT_EQ(parts.body, c.body) << c.text;
    }
}

// Markup is removed unless the earlier text had it in the same place. The comparison overlooks
// extra blanks: "- buy  milk" with two spaces still protects "- buy milk". "Plan it." without a
// heading mark doesn't protect "## Plan".
TEST(AiTidying, WrittenTextLosesAddedMarkup)
{
    struct Case {
        const char* text;
        // nullopt stands for text written from nothing, where no markup can belong to the writer.
        // A bullet before a closing name then goes, unless the line above it is a bullet too.
        std::optional<const char*> earlier;
        const char* tidy;
    } cases[] = {
        {"**Summary**\nAll done.", std::nullopt, "Summary\nAll done."},
        {"**Summary**\nAll done.", "**Summary**\nOld.", "**Summary**\nAll done."},
        {"## Update\nText  \t", std::nullopt, "Update\nText"},
        {"See you soon.\n\n- Lee", std::nullopt, "See you soon.\n\nLee"},
        {"- one\n- Lee", std::nullopt, "- one\n- Lee"},
        {"\n\nA\n\n\n\nB", std::nullopt, "A\n\nB"},
        // The writer's own heading and closing bullet are theirs to keep.
        {"## Agenda\nShort.", "## Agenda  \nA longer text.", "## Agenda\nShort."},
        {"## Plan\nShort.", "Plan it.\nA longer text.", "Plan\nShort."},
        {"- buy milk", "- buy  milk", "- buy milk"},
        {"Noted.\n- Lee", "Noted.\n\n- Lee  ", "Noted.\n- Lee"},
        {"See you soon.\n\n- Lee", "See you.", "See you soon.\n\nLee"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> earlier;
        if (c.earlier)
            earlier = *c.earlier;
        EXPECT_EQ(tidy_written_text(c.text, earlier), c.tidy) << c.text;
    }
    // A line break inside an item becomes one space, and an item of blanks alone is dropped, so
    // three items give two.
    EXPECT_EQ(clean_list_items({"- **Call** Sam\n back", "  ", "2) Pay"}),
              (std::vector<std::string>{"Call Sam back", "Pay"}));
    // Items are compared without case, outer blanks or closing punctuation, and the first spelling
    // wins. "!!" has nothing left to compare and is dropped.
    EXPECT_EQ(unique_items({"Call Sam.", " call sam", "!!", "Pay"}),
              (std::vector<std::string>{"Call Sam.", "Pay"}));
    // Leading blanks don't matter, but a mark with no text after it is not a list item.
    EXPECT_TRUE(is_list_item_line("  3. Third"));
    EXPECT_FALSE(is_list_item_line("- "));
}

// Bodies are compared as whole strings, so an added, missing or renamed member fails. The JSON
// library keeps object keys sorted, which makes the order predictable.
TEST(AiRequests, BodiesHaveTheirExactShape)
{
    // The properties are given as b, a and come out as a, b in the expected body.
    const Json schema = Json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})");
    EXPECT_EQ(
        local_chat_body("sys", "usr", OutputFormat::json_schema("answer", schema), "m1"),
        R"({"messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}],)"
        R"("model":"m1","response_format":{"json_schema":{"name":"answer","schema":)"
        R"({"properties":{"a":{},"b":{}},"type":"object"},"strict":true},"type":"json_schema"},)"
        R"("stream":false,"temperature":0.3})");
    // The streamed body carries no response format and has its own temperature, 0.5 where the body
    // above has 0.3.
    EXPECT_EQ(local_stream_body("s", "u", "m"),
              R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
              R"("model":"m","stream":true,"temperature":0.5})");
    // The cloud body has a token limit and "store" set to false, but no temperature. The last
    // argument adds the "stream" member.
    EXPECT_EQ(openai_chat_body("s", "u", OutputFormat::json_object(), "gpt-x", true),
              R"({"max_completion_tokens":16000,"messages":[{"content":"s","role":"system"},)"
              R"({"content":"u","role":"user"}],"model":"gpt-x","response_format":)"
              R"({"type":"json_object"},"store":false,"stream":true})");
    // The system text is a member of its own here, not a first message, and the schema's name "n"
    // isn't sent. The last argument adds "fallbacks"; the next call passes false and has none.
    EXPECT_EQ(
        anthropic_messages_body("s", "u", OutputFormat::json_schema("n", Json::object()),
                                "claude-opus-5-1", false, true),
        R"({"fallbacks":"default","max_tokens":16000,"messages":[{"content":"u","role":"user"}],)"
        R"("model":"claude-opus-5-1","output_config":{"format":{"schema":{},"type":"json_schema"}},)"
        R"("system":"s"})");
    // A plain JSON object leaves no trace in this body, whereas the OpenAI body above names it as
    // the response format.
    EXPECT_EQ(
        anthropic_messages_body("s", "u", OutputFormat::json_object(), "m", false, false),
        R"({"max_tokens":16000,"messages":[{"content":"u","role":"user"}],"model":"m","system":"s"})");
    // Both the provider and the model decide: an opus-5 name counts for Anthropic and not for
    // OpenAI.
    EXPECT_TRUE(fallback_wanted(CloudProvider::anthropic, "claude-opus-5"));
    EXPECT_FALSE(fallback_wanted(CloudProvider::anthropic, "claude-opus-4"));
    EXPECT_FALSE(fallback_wanted(CloudProvider::openAI, "claude-opus-5-x"));
    // However many slashes meet at the joint, one remains.
    EXPECT_EQ(join_url("http://h/v1//", "/models"), "http://h/v1/models");
}

TEST(AiFailures, EveryReplyMapsToItsClassAndSentence)
{
    using Kind = CloudFailure::Kind;
    // A wait longer than a double holds.
    const std::string huge_retry = "1" + std::string(400, '0');
    // A waiting time is kept for 429 and 503 alone; the 401, 404 and 400 cases send one and must
    // lose it. It may have blanks around it or a fraction, but a date gives none. The number with
    // 400 zeros is held at the largest double instead of becoming infinite. An empty model name
    // shows as "?".
    struct Case {
        std::uint16_t status;
        const char* retry_after;
        const char* body;
        const char* model;
        Kind kind;
        std::optional<double> retry;
        const char* sentence;
    } cases[] = {
        {401, "5", "", "m", Kind::KeyRefused, std::nullopt,
         "Anthropic didn't accept your key. Check it in Settings › Intelligence."},
        {403, "", "", "m", Kind::KeyRefused, std::nullopt,
         "Anthropic didn't accept your key. Check it in Settings › Intelligence."},
        {404, "30", "", "claude-x", Kind::ModelNotFound, std::nullopt,
         "Anthropic has no model claude-x for your key. Choose another in Settings › "
         "Intelligence."},
        {404, "", "", "", Kind::ModelNotFound, std::nullopt,
         "Anthropic has no model ? for your key. Choose another in Settings › Intelligence."},
        {429, " 30 ", "", "m", Kind::RateLimited, 30.0,
         "Anthropic is limiting requests on your key. Try again in a minute."},
        {429, "Wed, 21 Oct 2026 07:28:00 GMT", "", "m", Kind::RateLimited, std::nullopt,
         "Anthropic is limiting requests on your key. Try again in a minute."},
        {503, "2.5", "", "m", Kind::ServerError, 2.5,
         "Anthropic isn't answering right now. Try again soon."},
        {503, huge_retry.c_str(), "", "m", Kind::ServerError, std::numeric_limits<double>::max(),
         "Anthropic isn't answering right now. Try again soon."},
        {301, "", "", "m", Kind::ServerError, std::nullopt,
         "Anthropic isn't answering right now. Try again soon."},
        {400, "9", R"({"error":{"message":"Bad schema"}})", "m", Kind::Refused, std::nullopt,
         "Anthropic refused the request: Bad schema"},
        {400, "", "<html>oops</html>", "m", Kind::Refused, std::nullopt,
         "Anthropic refused the request: status 400"},
    };
    for (const auto& c : cases) {
        // The unrelated first header shows that the waiting time is found by name and not by
        // position. An empty retry_after leaves the header out instead of sending it empty.
        HeaderList headers = {{"date", "x"}};
        if (*c.retry_after)
            headers.emplace_back("Retry-After", c.retry_after);
        auto failure =
            classify_cloud_failure(CloudProvider::anthropic, c.status, headers, c.body, c.model);
        ASSERT_TRUE(failure) << c.status;
        EXPECT_EQ(failure->kind, c.kind) << c.status;
        EXPECT_EQ(failure->retryAfter, c.retry) << c.status << " " << c.retry_after;
        EXPECT_EQ(ai_error_text(AiError::cloud_failed(*failure)), c.sentence);
    }
    // A successful status is no failure, even with an empty body.
    EXPECT_FALSE(classify_cloud_failure(CloudProvider::openAI, 204, {}, "", "m"));
    const std::string long_message(500, 'x');
    // The server's message is cut to 300 characters before it can reach a sentence.
    auto refused = classify_cloud_failure(CloudProvider::openAI, 422, {},
                                          Json{{"error", {{"message", long_message}}}}.dump(), "m");
    EXPECT_EQ(refused->text, std::string(300, 'x'));

    EXPECT_EQ(cloud_failure_text({std::nullopt, Kind::Unreachable, {}, CloudProvider::openAI}),
              "WrenHollow couldn't reach OpenAI. Check your connection, then try again.");
    // This kind passes its own text through unchanged, with no provider's name around it.
    EXPECT_EQ(
        cloud_failure_text({std::nullopt, Kind::Other, "Guard says no.", CloudProvider::openAI}),
        "Guard says no.");
    EXPECT_EQ(ai_error_text(AiError::refused("status 404", 404)),
              "The model server refused the request: status 404");
    // The two failures differ only in their text, so the text decides. Naming the beta header is
    // enough, in capitals too.
    EXPECT_TRUE(is_fallback_refusal(
        {std::nullopt, Kind::Refused, "Unknown ANTHROPIC-BETA value", CloudProvider::anthropic}));
    EXPECT_FALSE(
        is_fallback_refusal({std::nullopt, Kind::Refused, "bad", CloudProvider::anthropic}));

    // A local server's redirect gets a sentence of its own, while the cloud's 301 above counts as
    // a server that isn't answering. Long bodies are cut to 300 characters, and an empty one is
    // replaced by the status.
    EXPECT_FALSE(local_reply_status(200, "x"));
    EXPECT_EQ(ai_error_text(*local_reply_status(302, "")),
              "The model server tried to send WrenHollow to another address, so it stopped.");
    EXPECT_EQ(local_reply_status(500, std::string(400, 'h'))->text, std::string(300, 'h'));
    EXPECT_EQ(local_reply_status(404, "")->text, "status 404");
}

// An answer that was cut short, with "length" or "max_tokens", counts as unreadable although its
// text is there. A refusal or a content filter also outranks the text. Anthropic's text blocks are
// joined with nothing between them, skipping other kinds of block: A, a tool call and B give "AB".
TEST(AiReplies, CloudAnswersAreReadStrictly)
{
    struct Case {
        CloudProvider provider;
        const char* body;
        // Holds the answer's text, or else the sentence the user would read for the error.
        std::expected<std::string, std::string> result;
    } cases[] = {
        {CloudProvider::openAI, R"({"choices":[{"message":{"content":"Hi"}}]})", "Hi"},
        {CloudProvider::openAI,
         R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"length"}]})",
         std::unexpected("OpenAI's reply couldn't be read. Try again, or choose another model.")},
        {CloudProvider::openAI, R"({"choices":[{"message":{"content":""}}]})",
         std::unexpected("OpenAI's reply couldn't be read. Try again, or choose another model.")},
        {CloudProvider::openAI, R"({"choices":[{"message":{"refusal":"No."}}]})",
         std::unexpected("OpenAI declined to answer this one.")},
        {CloudProvider::openAI,
         R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})",
         std::unexpected("OpenAI declined to answer this one.")},
        {CloudProvider::anthropic,
         R"({"content":[{"type":"text","text":"A"},{"type":"tool_use"},{"type":"text","text":"B"}]})",
         "AB"},
        {CloudProvider::anthropic,
         R"({"content":[{"type":"text","text":"A"}],"stop_reason":"max_tokens"})",
         std::unexpected("Claude's reply couldn't be read. Try again, or choose another model.")},
        {CloudProvider::anthropic, R"({"content":[],"stop_reason":"refusal"})",
         std::unexpected("Claude declined to answer this one.")},
        {CloudProvider::anthropic, "not json",
         std::unexpected("Claude's reply couldn't be read. Try again, or choose another model.")},
    };
    for (const auto& c : cases) {
        auto read = c.provider == CloudProvider::openAI ? read_openai_reply(c.body)
                                                        : read_anthropic_reply(c.body);
        if (c.result) {
            ASSERT_TRUE(read) << c.body;
            EXPECT_EQ(*read, *c.result);
        } else {
            ASSERT_FALSE(read) << c.body;
            EXPECT_EQ(ai_error_text(read.error()), c.result.error());
        }
    }
    // Only chat models stay: embedding, speech and realtime models go, and so does a bare "o" with
    // no digit after it. The result has an order of its own, since o3-mini comes first in the
    // input and last here.
    EXPECT_EQ(openai_chat_model_ids({"text-embedding-3", "o3-mini", "gpt-6.1-sol", "gpt-4o-tts",
                                     "davinci", "gpt-4o-realtime", "o"}),
              (std::vector<std::string>{"gpt-6.1-sol", "o3-mini"}));
}

TEST(AiStreams, LineReadersPassPiecesAndStopWhereTheyShould)
{
    struct Run {
        std::string text;
        std::size_t lines_read = 0;
        std::optional<AiError> failure;
    };
    // Feeds the lines one by one as a connection would, until the reader says stop. No provider
    // selects the local reader, which has no way to report a failure.
    auto run = [](std::optional<CloudProvider> provider, std::vector<std::string> lines) {
        Run out;
        // The bar after each piece makes the boundaries visible; an empty piece would show up as a
        // bar on its own.
        PieceSink sink = [&](std::string_view piece) { out.text += std::string(piece) + "|"; };
        for (const auto& line : lines) {
            ++out.lines_read;
            const bool go_on = provider ? cloud_stream_line(*provider, line, sink, out.failure)
                                        : local_stream_line(line, sink);
            if (!go_on)
                break;
        }
        return out;
    };
    // The empty first content is not passed on, and the comment, the event name, the blank line
    // and the broken JSON are skipped without ending the stream. A "data:" with no blank after it
    // is read like the others.
    auto local =
        run(std::nullopt,
            {R"(data: {"choices":[{"delta":{"role":"assistant","content":""}}]})", ": keep-alive",
             "event: message", R"(data: {"choices":[{"delta":{"content":"Hel"}}]})", "",
             R"(data:{"choices":[{"delta":{"content":"lo"}}]})", "data: not json", "data: [DONE]",
             R"(data: {"choices":[{"delta":{"content":"late"}}]})"});
    EXPECT_EQ(local.text, "Hel|lo|");
    // The eighth of nine lines is the end mark. The reader stops there, so "late" is never seen.
    EXPECT_EQ(local.lines_read, 8u);

    auto refused = run(CloudProvider::openAI, {R"(data: {"choices":[{"delta":{"content":"A"}}]})",
                                               R"(data: {"choices":[{"delta":{"refusal":"no"}}]})",
                                               R"(data: {"choices":[{"delta":{"content":"B"}}]})"});
    // The piece that came before the refusal has already been passed on and stays; the one after
    // it never arrives.
    EXPECT_EQ(refused.text, "A|");
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(ai_error_text(*refused.failure), "OpenAI declined to answer this one.");

    // A streamed answer that reaches its token limit is no failure, unlike a whole reply read at
    // once, and text after that notice is still passed on. The partial JSON is not text and yields
    // no piece.
    auto claude = run(
        CloudProvider::anthropic,
        {"event: content_block_delta",
         R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
         R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})",
         R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"}})",
         R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":" there"}})"});
    EXPECT_EQ(claude.text, "Hi| there|");
    EXPECT_FALSE(claude.failure);

    // An error inside a stream is named by its type, not by a status, yet ends in the same
    // sentences as a failed request. The reader is not told the model, hence the "?".
    struct ErrorCase {
        const char* type;
        const char* sentence;
    } errors[] = {
        {"overloaded_error", "Anthropic isn't answering right now. Try again soon."},
        {"not_found_error",
         "Anthropic has no model ? for your key. Choose another in Settings › Intelligence."},
        {"permission_error",
         "Anthropic didn't accept your key. Check it in Settings › Intelligence."},
        {"invalid_request_error", "Anthropic refused the request: Too long"},
    };
    for (const auto& e : errors) {
        // The second line holds good text, so an empty result proves that the error stopped the
        // stream.
        auto failed = run(
            CloudProvider::anthropic,
            {std::string(R"(data: {"type":"error","error":{"type":")") + e.type +
                 R"(","message":"Too long"}})",
             R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})"});
        ASSERT_TRUE(failed.failure) << e.type;
        EXPECT_EQ(ai_error_text(*failed.failure), e.sentence);
        EXPECT_EQ(failed.text, "");
    }
    // The refusal arrives as a stop reason with no text before it, and it must still set a failure
    // and not pass for an empty answer.
    auto declined = run(CloudProvider::anthropic,
                        {R"(data: {"type":"message_delta","delta":{"stop_reason":"refusal"}})"});
    EXPECT_EQ(ai_error_text(*declined.failure), "Claude declined to answer this one.");
}

TEST(AiLocalServer, OnlyAddressesOnThisComputerAreAccepted)
{
    const std::string refusal = "WrenHollow only uses a model server on this computer. Use an "
                                "address like http://127.0.0.1:11434/v1.";
    struct Case {
        const char* address;
        bool accepted;
    } cases[] = {
        {"http://LOCALHOST:11434/v1", true},
        {"http://[::1]:1234/v1", true},
        {"https://127.8.9.10/v1", true},
        {"  http://127.0.0.1:11434/v1 \n", true},
        {"http://192.168.1.5:11434/v1", false},
        {"http://127.0.0.256/v1", false},
        {"http://127.+0.0.1/v1", false},
        {"http://127.0.0.1.example.com/v1", false},
        {"http://localhost.evil.example/v1", false},
        {"ftp://127.0.0.1/v1", false},
        {"localhost:11434", false},
        {"http://[::ffff:127.0.0.1]/v1", false},
    };
    for (const auto& c : cases) {
        auto server = check_local_server_address(c.address, " llama ", nullptr);
        EXPECT_EQ(server.has_value(), c.accepted) << c.address;
        if (server) {
            // The address is trimmed and otherwise kept as typed, so LOCALHOST stays in capitals.
            // The model's name loses its outer blanks too.
            EXPECT_EQ(server->address, std::string(core::trim_white_space(c.address)));
            EXPECT_EQ(server->model, "llama");
        } else {
            // Every refused case gives the same sentence, whether the host, the scheme or the form
            // was wrong.
            EXPECT_EQ(server.error(), refusal);
        }
    }
}

} // namespace
} // namespace wh::intel::ai

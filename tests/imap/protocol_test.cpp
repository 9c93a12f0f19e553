/*
 * Checks the IMAP wire layer in both directions by comparing exact text and values. Bytes from the
 * server go through ResponseFramer, which cuts them into whole responses, and parse_response turns
 * each of those into a Response; the recorded session runs both steps in a row. For the way out,
 * build_command splits a command into the pieces to send, and the UID set functions compact,
 * parse, expand and cut number sets. MailboxSizeFold works on a list of kept responses that the
 * caller owns and passes in each time.
 */
#include "imap/client.hpp"
#include "imap/command.hpp"
#include "imap/response.hpp"
#include "imap/uid_set.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>

using namespace wh::imap;

namespace {

// Feeds the pieces in order and collects each finished response. One piece may complete several
// responses or none, so the framer is drained after each feed.
std::vector<std::string> frame_all(const std::vector<std::string_view>& pieces,
                                   ResponseLimits limits = {})
{
    ResponseFramer framer(limits);
    std::vector<std::string> out;
    for (auto piece : pieces) {
        framer.feed(piece);
        while (true) {
            auto next = framer.next();
            EXPECT_TRUE(next.has_value());
            // next() has two layers: an error if the stream is unreadable, and an empty value if
            // more bytes are needed. Both end the draining, but only the error fails the test.
            if (!next || !*next) {
                break;
            }
            out.emplace_back(**next);
        }
    }
    return out;
}

// Holds four responses with two literals. The first literal has 12 bytes including its line break;
// the second has 5, with a line break and a closing brace inside.
const std::string_view stream =
    "* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"
    "* 3 FETCH (UID 7 BODY[HEADER] {12}\r\nSubject: x\r\n FLAGS (\\Seen))\r\n"
    "* LIST () \"/\" {5}\r\nA\r\n}B\r\n"
    "A1 OK done\r\n";

} // namespace

TEST(ResponseFramer, GivesTheSameResponsesWhereverTheInputIsSplit)
{
    const auto whole = frame_all({stream});
    ASSERT_EQ(whole.size(), 4u);
    // A framed response keeps the literal announcement and the literal's bytes but loses the line
    // break that ends it.
    EXPECT_EQ(whole[1], "* 3 FETCH (UID 7 BODY[HEADER] {12}\r\nSubject: x\r\n FLAGS (\\Seen))");
    // A literal whose own bytes end in "}" followed by a line break must not be read as another
    // literal announcement.
    EXPECT_EQ(whole[2], "* LIST () \"/\" {5}\r\nA\r\n}B");

    // The cuts fall inside "{12}", between CR and LF and within literals, and the first and last
    // cut feed an empty piece.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(frame_all({stream.substr(0, cut), stream.substr(cut)}), whole) << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        bytes.push_back(stream.substr(i, 1));
    }
    EXPECT_EQ(frame_all(bytes), whole);
}

TEST(ResponseFramer, StatusTextEndingInBracesAnnouncesNoLiteral)
{
    // The free text of a status response or a continuation request runs to the end of its line;
    // only data and a response code may carry literals.
    const struct {
        // An input may hold several responses. In the first case "{5}" is plain text, so the next
        // line is a response of its own and not five bytes of literal.
        std::string_view input;
        // In these cases a literal inside a response code counts while a parenthesis is open:
        // "({5}" takes the bytes "UTF-8", but "{5}" straight after ALERT takes none. A "]" among
        // literal bytes does not close the code. OKAY is not a status word, so its line is data
        // and its literal is read.
        std::vector<std::string> responses;
    } cases[] = {
        {"A1 NO over quota {5}\r\nA2 OK done\r\n", {"A1 NO over quota {5}", "A2 OK done"}},
        {"A1 BAD [PARSE] at {12+}\r\n", {"A1 BAD [PARSE] at {12+}"}},
        {"* OK [ALERT] read {3}\r\n* BYE {1}\r\n", {"* OK [ALERT] read {3}", "* BYE {1}"}},
        {"+ go ahead {8}\r\n", {"+ go ahead {8}"}},
        {"* NO [BADCHARSET ({5}\r\nUTF-8)] no {2}\r\nA1 OK\r\n",
         {"* NO [BADCHARSET ({5}\r\nUTF-8)] no {2}", "A1 OK"}},
        {"* NO [BADCHARSET ({2}\r\n]x {4}\r\nab]c)] y\r\n",
         {"* NO [BADCHARSET ({2}\r\n]x {4}\r\nab]c)] y"}},
        {"* 2 FETCH (BODY[] {3}\r\nabc)\r\n", {"* 2 FETCH (BODY[] {3}\r\nabc)"}},
        {"* OKAY {3}\r\nabc\r\n", {"* OKAY {3}\r\nabc"}},
        {"* OK [ALERT {5}\r\nA1 OK done\r\n", {"* OK [ALERT {5}", "A1 OK done"}},
        {"A1 NO [X (a) {3}\r\nA2 OK\r\n", {"A1 NO [X (a) {3}", "A2 OK"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_all({c.input}), c.responses) << c.input;
    }
    // The parser has to agree with the framer on where the code ends: the literal belongs to the
    // code, and "{2}" stays in the text.
    auto parsed = parse_response("* NO [BADCHARSET ({5}\r\nUTF-8)] no {2}");
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->code);
    EXPECT_EQ(parsed->text, "no {2}");
}

TEST(MailboxSizeFold, EachReportCostsTheSameHoweverManyResponsesAreKept)
{
    // A command that keeps many responses and then meets a flood of size reports: each report
    // must find where it folds in without searching everything kept so far.
    std::vector<Response> kept;
    const auto fetch = parse_response("* 1 FETCH (UID 9 FLAGS (\\Seen))");
    ASSERT_TRUE(fetch);
    const std::size_t fetched = 2'000;
    // The list is filled before the fold sees it, so a fold that searched from the front would
    // pass 2,000 entries per report.
    kept.assign(fetched, *fetch);
    const auto exists = parse_response("* 70 EXISTS");
    const auto recent = parse_response("* 3 RECENT");
    const auto expunge = parse_response("* 5 EXPUNGE");
    ASSERT_TRUE(exists && recent && expunge);

    MailboxSizeFold fold;
    const std::size_t rounds = 2'000;
    for (std::size_t i = 0; i < rounds; ++i) {
        // The first EXISTS and RECENT are added to the list; later ones update those entries. Each
        // EXPUNGE lowers the stored count by one, whatever message number it names.
        EXPECT_TRUE(fold.take(kept, *exists));
        EXPECT_TRUE(fold.take(kept, *recent));
        EXPECT_TRUE(fold.take(kept, *expunge));
        EXPECT_TRUE(fold.take(kept, *expunge));
    }
    // Responses other than size reports are not taken, and the caller has to keep them itself.
    EXPECT_FALSE(fold.take(kept, *fetch));
    // Counts entries looked at instead of time, so the result does not depend on the machine: at
    // most one per report, 8,000 in all, where a full search would need millions.
    EXPECT_LE(fold.looked_at(), 4 * rounds);
    ASSERT_EQ(kept.size(), fetched + 2);
    EXPECT_EQ(kept[fetched].name, "EXISTS");
    // Each round sets 70 again and then takes two messages away, which leaves 68.
    EXPECT_EQ(kept[fetched].number, 68u);
    EXPECT_EQ(kept[fetched + 1].name, "RECENT");
    EXPECT_EQ(kept[fetched + 1].number, 3u);
}

TEST(ResponseFramer, RefusesResponsesBeyondTheLimits)
{
    // A literal of exactly 10 bytes is still accepted. One of 11 is refused at its announcement,
    // before any of its bytes arrive, and a length too large for 64 bits is refused in the same
    // way.
    ResponseLimits limits;
    limits.max_literal = 10;
    limits.max_response = 64;
    struct Case {
        std::string input;
        bool readable;
    } cases[] = {
        {"* 1 FETCH (BODY[] {10}\r\n0123456789)\r\n", true},
        {"* 1 FETCH (BODY[] {11}\r\n", false},
        {"* 1 FETCH (BODY[] {99999999999999999999}\r\n", false},
        {"* OK " + std::string(100, 'x'), false}, // no line break yet, already too long
    };
    for (const auto& c : cases) {
        // Each case needs a new framer because an error is permanent.
        ResponseFramer framer(limits);
        framer.feed(c.input);
        auto next = framer.next();
        EXPECT_EQ(next.has_value(), c.readable) << c.input;
        if (!next) {
            // Once unreadable, the stream stays unreadable.
            framer.feed("A1 OK\r\n");
            EXPECT_FALSE(framer.next().has_value());
        }
    }
}

TEST(ParseResponse, ReadsTheShapesServersSend)
{
    auto greeting = parse_response("* OK [CAPABILITY IMAP4rev1 SASL-IR ID] Dovecot ready.");
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->kind, Response::Kind::status);
    EXPECT_EQ(greeting->status, Status::ok);
    ASSERT_TRUE(greeting->code);
    EXPECT_EQ(greeting->code->name, "CAPABILITY");
    ASSERT_EQ(greeting->code->args.size(), 3u);
    EXPECT_EQ(greeting->code->args[1].text, "SASL-IR");
    EXPECT_EQ(greeting->text, "Dovecot ready.");

    // Status words and code names are matched without regard to case, and the code name is stored
    // in upper case.
    auto tagged = parse_response("A7 no [trycreate] Mailbox doesn't exist: X");
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->kind, Response::Kind::tagged);
    EXPECT_EQ(tagged->tag, "A7");
    EXPECT_TRUE(tagged->is_status(Status::no));
    EXPECT_EQ(tagged->code->name, "TRYCREATE");
    EXPECT_EQ(tagged->text, "Mailbox doesn't exist: X");

    auto copyuid = parse_response("A3 OK [COPYUID 38505 304,319:320 3956:3958] Done");
    ASSERT_TRUE(copyuid);
    ASSERT_EQ(copyuid->code->args.size(), 3u);
    // Sets stay as one piece of text here; splitting them at commas and colons is left to
    // parse_uid_set.
    EXPECT_EQ(copyuid->code->args[1].text, "304,319:320");

    auto flags = parse_response("* OK [PERMANENTFLAGS (\\Answered \\*)] Limited");
    ASSERT_TRUE(flags);
    // The parenthesised list is a single argument holding two items, one of them the special flag
    // "\*".
    ASSERT_EQ(flags->code->args.size(), 1u);
    EXPECT_EQ(flags->code->args[0].items.size(), 2u);

    // A code that does not tokenise still ends at its bracket.
    auto odd = parse_response("* NO [BADCHARSET (x] careful");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->code->name, "BADCHARSET");
    EXPECT_EQ(odd->code->raw, "(x");
    EXPECT_EQ(odd->text, "careful");

    auto bye = parse_response("* BYE");
    ASSERT_TRUE(bye);
    EXPECT_TRUE(bye->is_status(Status::bye));
    // A status without any text gives an empty text, not a failure.
    EXPECT_EQ(bye->text, "");

    auto exists = parse_response("* 23 EXISTS");
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->number, 23u);
    EXPECT_EQ(exists->name, "EXISTS");

    auto list = parse_response("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"Old\\\"\"");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->name, "LIST");
    ASSERT_EQ(list->values.size(), 3u);
    EXPECT_EQ(list->values[2].text, "Sent \"Old\"");

    auto nil_delim = parse_response("* LIST (\\Noselect) NIL [Gmail]");
    ASSERT_TRUE(nil_delim);
    // NIL without quotes is a value of its own, meaning the server has no hierarchy delimiter.
    EXPECT_TRUE(nil_delim->values[1].is_nil());
    EXPECT_EQ(nil_delim->values[2].text, "[Gmail]");

    auto fetch = parse_response("* 12 FETCH (UID 5 BODY[HEADER.FIELDS (FROM TO)]<0> {4}\r\nab\r\n "
                                "BODYSTRUCTURE ((\"text\" \"plain\" NIL) \"mixed\"))");
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->values.size(), 1u);
    const auto& items = fetch->values[0].items;
    // Three names and three values. The section name is one item in spite of its spaces, brackets
    // and the "<0>" offset.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[1].number(), 5u);
    EXPECT_EQ(items[2].text, "BODY[HEADER.FIELDS (FROM TO)]<0>");
    EXPECT_EQ(items[3].text, "ab\r\n");
    EXPECT_TRUE(items[5].items[0].items[2].is_nil());

    // An opening bracket that never closes is part of the name, as Dovecot sends "a[b".
    for (std::string_view name : {"a[b", "[[a]", "a[b]c[d", "c]d"}) {
        auto bracket = parse_response(fmt::format("* LIST (\\HasNoChildren) \"/\" {}", name));
        ASSERT_TRUE(bracket) << name;
        ASSERT_EQ(bracket->values.size(), 3u) << name;
        EXPECT_EQ(bracket->values[2].text, name);
    }
    auto unclosed = parse_response("* 1 FETCH (BODY[HEADER x)");
    ASSERT_TRUE(unclosed);
    // Since the bracket never closes, it does not hold the name together: "BODY[HEADER" and "x"
    // become two items.
    EXPECT_EQ(unclosed->values[0].items.size(), 2u);

    auto eight_bit = parse_response("* LIST () \".\" \"Entw\xC3\xBCrfe\"");
    ASSERT_TRUE(eight_bit);
    EXPECT_EQ(eight_bit->values[2].text, "Entw\xC3\xBCrfe");

    auto cont = parse_response("+ ");
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->kind, Response::Kind::continuation);
}

TEST(ParseResponse, RefusesMalformedReplies)
{
    // The brackets are balanced, so only the depth of 300 can be the reason for refusing this one.
    const std::string deep = "* X " + std::string(300, '(') + std::string(300, ')');
    // An unclosed response code is refused here, whereas an unclosed parenthesis within a closed
    // code is accepted in the test above. The literal announces 5 bytes and only 3 follow.
    for (std::string_view bad : {
             std::string_view("garbage"),
             std::string_view("A1 MAYBE done"),
             std::string_view("* 1 FETCH (UID 5"),
             std::string_view("* LIST () \"/\" \"unterminated"),
             std::string_view("* 1 FETCH (BODY[] {5}\r\nab)"),
             std::string_view("* OK [CAPABILITY IMAP4rev1 done"),
             std::string_view("* 99999999999 EXISTS"),
             std::string_view(deep),
         }) {
        // The message is cut to 40 characters so that the deeply nested input does not flood the
        // output.
        EXPECT_FALSE(parse_response(bad).has_value()) << bad.substr(0, 40);
    }
}

TEST(BuildCommand, QuotesOrSendsLiterals)
{
    auto plain = build_command("A1", "LOGIN", {str("joe"), str("pa\"ss\\word")}, false);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->pieces.size(), 1u);
    EXPECT_EQ(plain->pieces[0], "A1 LOGIN \"joe\" \"pa\\\"ss\\\\word\"\r\n");

    // 8-bit bytes cannot go in a quoted string: a synchronising literal, cut where the
    // continuation must be awaited.
    auto utf8 = build_command("A2", "SELECT", {str("Entw\xC3\xBCrfe")}, false);
    ASSERT_TRUE(utf8);
    // The sender must stop after the first piece until the server's continuation arrives. The
    // length counts bytes, not characters: the umlaut takes two, which makes 9.
    ASSERT_EQ(utf8->pieces.size(), 2u);
    EXPECT_EQ(utf8->pieces[0], "A2 SELECT {9}\r\n");
    EXPECT_EQ(utf8->pieces[1], "Entw\xC3\xBCrfe\r\n");

    // With the last argument true the literal is marked "{9+}", needs no waiting and fits in one
    // piece.
    auto plus = build_command("A3", "SELECT", {str("Entw\xC3\xBCrfe")}, true);
    ASSERT_TRUE(plus);
    ASSERT_EQ(plus->pieces.size(), 1u);
    EXPECT_EQ(plus->pieces[0], "A3 SELECT {9+}\r\nEntw\xC3\xBCrfe\r\n");

    auto raw_args = build_command("A4", "UID FETCH", {raw("1:*"), raw("(UID)")}, false);
    // raw arguments go out exactly as given, because quoting would turn a set or an item list into
    // a string.
    EXPECT_EQ(raw_args->pieces[0], "A4 UID FETCH 1:* (UID)\r\n");

    EXPECT_EQ(build_command("A5", "LOGIN", {str("joe"), str("a\r\nb")}, false).error(),
              CommandError::line_break);
    // The length is passed explicitly; built from a plain C string, the value would end before the
    // NUL and the check would see nothing.
    EXPECT_EQ(build_command("A6", "CREATE", {str(std::string("a\0b", 3))}, false).error(),
              CommandError::nul);
    EXPECT_EQ(build_command("A7", "APPEND", {lit(std::string("x\0", 2))}, true).error(),
              CommandError::nul);
}

TEST(QuoteImapString, FlattensLineBreaksAndEscapes)
{
    EXPECT_EQ(quote_imap_string("abc"), "\"abc\"");
    EXPECT_EQ(quote_imap_string("a\\\"b"), "\"a\\\\\\\"b\"");
    // This function replaces where build_command refuses. CR and LF become one space each, hence
    // two spaces.
    EXPECT_EQ(quote_imap_string("two\r\nlines"), "\"two  lines\"");
    EXPECT_EQ(quote_imap_string(std::string("nul\0byte", 8)), "\"nul byte\"");
}

TEST(UidSet, CompactsAndExpands)
{
    struct Case {
        // Order and repeats in the input do not matter: 7, 3, 4, 5, 9, 3 is sorted to 3, 4, 5, 7,
        // 9 and the run of three becomes "3:5". The last case ends at the largest 32-bit value,
        // where adding one would wrap to zero.
        std::vector<std::uint32_t> uids;
        std::string text;
    } cases[] = {
        {{7, 3, 4, 5, 9, 3}, "3:5,7,9"},
        {{1, 2, 3, 5}, "1:3,5"},
        {{4}, "4"},
        {{10, 10, 10}, "10"},
        {{}, ""},
        {{4294967295u, 4294967294u}, "4294967294:4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact_uid_set(c.uids), c.text);
    }

    std::vector<UidSetItem> items;
    ASSERT_TRUE(parse_uid_set("304,320:319", items));
    // A range may be written backwards: 320:319 means the same as 319:320, and the values come out
    // ascending.
    EXPECT_EQ(expand_uid_set(items), (std::vector<std::uint32_t>{304, 319, 320}));
    // Zero is not a valid UID, alone or in a range. Leading zeros, empty parts and values beyond
    // 32 bits are refused too.
    for (std::string_view bad :
         {"", "1,", "a", "1:", "01", "1:2:3", "4294967296", "0", "0:5", "5,0"}) {
        std::vector<UidSetItem> ignored;
        EXPECT_FALSE(parse_uid_set(bad, ignored)) << bad;
    }

    // A huge range yields its lowest values; one more single UID still counts, then nothing.
    const std::vector<UidSetItem> huge = {{1, 250'000}, {900'000, 900'000}, {5, 5}};
    const auto expanded = expand_uid_set(huge);
    // The first range supplies 1 to 100,000 out of its 250,000 values, and 900,000 is the one
    // more.
    ASSERT_EQ(expanded.size(), 100'001u);
    EXPECT_EQ(expanded[99'999], 100'000u);
    EXPECT_EQ(expanded.back(), 900'000u);
    // This backwards range touches the largest 32-bit value, so counting past its end would wrap
    // around and never stop.
    EXPECT_EQ(expand_uid_set(std::vector<UidSetItem>{{0xFFFFFFFFu, 0xFFFFFFFEu}}).size(), 2u);

    // Pieces for commands: cut only between items, each within the limit, together the set.
    std::vector<std::uint32_t> scattered;
    // The 20,000 odd numbers have no neighbours and cannot form ranges. Their text is 114,444
    // characters long, which needs 15 pieces of at most 8,000.
    for (std::uint32_t uid = 1; uid < 40'000; uid += 2) {
        scattered.push_back(uid);
    }
    std::vector<std::uint32_t> run(100'000);
    std::iota(run.begin(), run.end(), 1u);
    // Sorted, "1,4294967293" takes 12 characters, and adding ",4294967295" would make 23. With a
    // limit of 22 the last UID needs its own piece.
    const std::vector<std::uint32_t> ends = {4294967295u, 4294967293u, 1u};
    struct Pieces {
        std::vector<std::uint32_t> uids;
        std::size_t limit;
        std::size_t count;
    } piece_cases[] = {{{}, 8'000, 0}, {run, 8'000, 1}, {scattered, 8'000, 15}, {ends, 22, 2}};
    for (const auto& c : piece_cases) {
        const auto pieces = uid_set_pieces(c.uids, c.limit);
        EXPECT_EQ(pieces.size(), c.count) << c.uids.size();
        std::string joined;
        for (const auto& piece : pieces) {
            EXPECT_LE(piece.size(), c.limit);
            joined += (joined.empty() ? "" : ",") + piece;
        }
        // Joining the pieces with commas must give back the whole set, so no item is lost,
        // repeated or split.
        EXPECT_EQ(joined, compact_uid_set(c.uids));
    }
}

TEST(ResponseFramer, ReadsARecordedDovecotSessionOneByteAtATime)
{
    // Binary mode keeps each CR and LF as recorded; translated line breaks would no longer match
    // the literal lengths.
    std::ifstream file(std::string(WH_FIXTURES_DIR) + "/imap/dovecot_session.txt",
                       std::ios::binary);
    ASSERT_TRUE(file);
    const std::string session((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());

    ResponseFramer framer;
    std::vector<Response> responses;
    for (char byte : session) {
        // The view points at the loop variable, which changes on the next pass, so the framer must
        // have stored the byte by then.
        framer.feed(std::string_view(&byte, 1));
        while (true) {
            auto next = framer.next();
            ASSERT_TRUE(next) << next.error().text;
            if (!*next) {
                break;
            }
            auto parsed = parse_response(**next);
            ASSERT_TRUE(parsed) << parsed.error().text << ": " << **next;
            responses.push_back(std::move(*parsed));
        }
    }
    // Nothing is left over, so the recording ends exactly at the end of a response.
    EXPECT_EQ(framer.buffered(), 0u);

    std::size_t tagged = 0;
    std::size_t continuations = 0;
    for (const auto& r : responses) {
        // Each comparison adds 0 or 1, which counts the responses of that kind.
        tagged += r.kind == Response::Kind::tagged;
        continuations += r.kind == Response::Kind::continuation;
    }
    EXPECT_EQ(tagged, 22u);
    EXPECT_EQ(continuations, 1u);

    // The body sections arrive as literals with their bytes intact.
    auto sections = std::ranges::find_if(responses, [](const Response& r) {
        // Eight items are four pairs of name and value, which picks out the answer that carries
        // the body sections.
        return r.name == "FETCH" && r.values.size() == 1 && r.values[0].items.size() == 8;
    });
    ASSERT_NE(sections, responses.end());
    EXPECT_EQ(sections->values[0].items[3].text, "See attached.");
    EXPECT_EQ(sections->values[0].items[5].text, "<p>See attached.</p>");

    auto move = std::ranges::find_if(responses, [](const Response& r) {
        // Tagged responses are of another kind, so this finds the COPYUID sent in an untagged
        // status.
        return r.code && r.code->name == "COPYUID" && r.kind == Response::Kind::status;
    });
    ASSERT_NE(move, responses.end());
    EXPECT_EQ(move->code->args.size(), 3u);
}

TEST(ParseResponse, RefusesAFetchWhoseUidCannotBeTrusted)
{
    // A missing UID is allowed, but one that is present must be a single plain number from 1 to
    // 4294967295. The name is matched in any case, so "uid 8" counts as a second one, and a repeat
    // is refused even with the same value.
    struct Case {
        std::string_view line;
        bool readable;
    } cases[] = {
        {"* 1 FETCH (UID 7 FLAGS (\\Seen))", true},
        {"* 1 FETCH (FLAGS (\\Seen))", true}, // a flag change without its UID
        {"* 1 FETCH (UID 4294967295)", true},
        {"* 1 FETCH (UID 0 FLAGS ())", false},
        {"* 1 FETCH (UID 007)", false},
        {"* 1 FETCH (UID 7 FLAGS () UID 7)", false},
        {"* 1 FETCH (UID 7 uid 8)", false},
        {"* 1 FETCH (UID 4294967296)", false},
        {"* 1 FETCH (UID \"7\")", false},
        {"* 1 FETCH (UID)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_response(c.line).has_value(), c.readable) << c.line;
    }
}

TEST(ResponseFramer, AHostileCopyuidSetIsReadOnlyAsFarAsItIsUsed)
{
    std::string set = "1";
    // Odd numbers only, so a million separate items that cannot merge into ranges.
    for (std::uint32_t uid = 3; uid < 2'000'000; uid += 2) {
        set += "," + std::to_string(uid);
    }
    std::vector<UidSetItem> items;
    // The long set still counts as valid even though not all of its items are stored.
    ASSERT_TRUE(parse_uid_set(set, items));
    // The extra one matches the expansion, which may hold one more single UID after a range has
    // used up the limit.
    EXPECT_LE(items.size(), max_expanded_uids + 1);
    EXPECT_LE(expand_uid_set(items).size(), max_expanded_uids + 1);
}

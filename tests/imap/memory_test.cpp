// What hostile replies may cost in memory: floods of untagged responses during one command and
// single large literals. Every allocation of the process is counted, so the bounds are generous;
// the faults they catch cost many times more.

#include "fake_server.hpp"
#include "imap/client.hpp"
#include "session_harness.hpp"
#include "support/allocations/counted_allocations.hpp"

#include <gtest/gtest.h>

using namespace wh;
using namespace wh::imap;
using wh::test::mib;

namespace {

struct ClientOnScript : test::SessionHarness {
    // Runs one command against a server that greets and then follows `script`.
    std::expected<CommandReply, ClientFailure>
    command(const std::string& verb, std::vector<std::string> script, ResponseLimits limits = {})
    {
        script.insert(script.begin(), "S:* OK ready");
        test::FakeImapServer server({script});
        return run([&]() -> asio::awaitable<std::expected<CommandReply, ClientFailure>> {
            auto stream =
                co_await ImapStream::connect("127.0.0.1", server.port(), std::chrono::seconds(10));
            if (!stream) {
                co_return std::unexpected(ClientFailure{ClientFailure::Kind::io, stream.error()});
            }
            stream->set_inactivity_limit(std::chrono::seconds(10));
            ImapClient client(std::move(*stream), limits);
            if (auto greeting = co_await client.read_response(); !greeting) {
                co_return std::unexpected(greeting.error());
            }
            co_return co_await client.run(verb, {});
        }());
    }
};

std::string repeated(std::string_view line, std::size_t count)
{
    std::string out;
    out.reserve(line.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        out += line;
    }
    return out;
}

} // namespace

TEST(ReplyMemory, SizeReportFloodsFoldIntoTheLatestSize)
{
    ClientOnScript client;
    // About 14 MB of size reports; kept one by one they cost hundreds of megabytes.
    const auto flood = repeated("* 4000 EXISTS\r\n* 1 RECENT\r\n", 500'000);
    test::PeakMeasure measure;
    auto reply = client.command("SELECT \"INBOX\"",
                                {"C:A1 SELECT", "R:" + flood, "S:* 5 EXISTS", "S:* 2 RECENT",
                                 "S:* 3 EXPUNGE", "S:* 4 EXPUNGE", "S:* OK [UIDNEXT 9] next",
                                 "S:A1 OK [READ-WRITE] done"});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_LT(measure.growth(), 64 * mib);
    ASSERT_EQ(reply->untagged.size(), 3u);
    EXPECT_EQ(reply->untagged[0].name, "EXISTS");
    EXPECT_EQ(reply->untagged[0].number, 3u); // 5, less the two expunged
    EXPECT_EQ(reply->untagged[1].name, "RECENT");
    EXPECT_EQ(reply->untagged[1].number, 2u);
    EXPECT_EQ(reply->untagged[2].code->name, "UIDNEXT");
}

TEST(ReplyMemory, ResponsesKeptForOneCommandAreCapped)
{
    ResponseLimits limits;
    limits.max_kept = 4 * mib;
    ClientOnScript client;
    const auto flood = repeated("* 1 FETCH (FLAGS (\\Seen))\r\n", 200'000);
    auto reply = client.command("NOOP", {"C:A1 NOOP", "R:" + flood, "S:A1 OK done"}, limits);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ClientFailure::Kind::unreadable);

    // The same responses within the cap are all kept.
    auto fits = client.command(
        "NOOP", {"C:A1 NOOP", "R:" + repeated("* 1 FETCH (FLAGS (\\Seen))\r\n", 1'000), "S:A1 OK"},
        limits);
    ASSERT_TRUE(fits) << fits.error().text;
    EXPECT_EQ(fits->untagged.size(), 1'000u);
}

TEST(ReplyMemory, ALargeLiteralCostsAboutTwiceItsSize)
{
    const std::size_t size = 48 * mib;
    std::string chunk(16384, 'x');
    test::PeakMeasure measure;
    {
        ResponseFramer framer;
        framer.feed("* 1 FETCH (UID 7 BODY[HEADER] {" + std::to_string(size) + "}\r\n");
        for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
            framer.feed(std::string_view(chunk).substr(0, std::min(chunk.size(), size - sent)));
            ASSERT_TRUE(framer.next());
        }
        framer.feed(")\r\n");
        auto framed = framer.next();
        ASSERT_TRUE(framed && *framed);
        auto parsed = parse_response(**framed);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(parsed->values[0].items[3].text.size(), size);
        // The next response gives the literal's buffer back.
        framer.feed("A1 OK done\r\n");
        ASSERT_TRUE(framer.next());
        EXPECT_LT(test::live_allocated_bytes() - measure.base, size + 4 * mib);
    }
    EXPECT_LT(measure.growth(), size * 2 + 8 * mib);

    // Beyond the limit for headers: refused as soon as it is announced.
    ResponseFramer framer;
    framer.feed("* 1 FETCH (UID 7 BODY[HEADER] {" + std::to_string(65 * mib) + "}\r\n");
    EXPECT_FALSE(framer.next());
}

TEST(ReplyMemory, AResponseOfCountlessSmallValuesIsRefusedWithinTheKeptBound)
{
    // 10 MB of one-letter flags fit one response well, yet as parsed values they would cost
    // some sixty times their size: parsing stops once they cost what one command may keep.
    const std::size_t count = 5'000'000;
    const std::string shapes[] = {"* 1 FETCH (UID 7 FLAGS (" + repeated("a ", count) + "))",
                                  "* SEARCH " + repeated("9 ", count)};
    for (const auto& shape : shapes) {
        test::PeakMeasure measure;
        auto parsed = parse_response(shape);
        ASSERT_FALSE(parsed);
        EXPECT_LT(measure.growth(), ResponseLimits{}.max_kept * 2);
    }

    // A search answer that names two million messages is still read whole.
    auto hits = parse_response("* SEARCH " + repeated("4000000 ", 2'000'000));
    ASSERT_TRUE(hits) << hits.error().text;
    EXPECT_EQ(hits->values.size(), 2'000'000u);
}

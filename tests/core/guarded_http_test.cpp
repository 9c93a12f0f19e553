/*
 * Checks the rules that keep HTTP requests away from addresses they must not reach. An address is
 * judged by mode, a picture URL by scheme, port and host, a resolver's answers one by one, and a
 * redirect by the policy for its kind of request. The later tests put these parts together in real
 * clients, with FakeResolver in place of DNS and loopback servers as the far end. Refusal texts
 * are compared as well as outcomes, since a request can also fail for unrelated reasons.
 */
#include "core/guarded_http.hpp"
#include "support/loopback_http.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace wh::core {
namespace {

using platform::RedirectAttempt;
using platform::RedirectDecision;
using Action = RedirectDecision::Action;

// Compared with starts_with, so the text after this opening may change without breaking the tests.
const std::string test_only_refusal_start = "Test-only mode (an AI agent is running WrenHollow)";

bool allowed(AddressMode mode, std::string_view text)
{
    // An address that does not parse is reported as a failure of its own. Otherwise the false
    // returned below would look like a correct refusal in the rows that expect one.
    auto address = parse_ip_address(text);
    EXPECT_TRUE(address) << text;
    return address && is_public_address(mode, *address);
}

TEST(PublicAddress, JudgesEachRangeInEveryMode)
{
    struct Case {
        const char* address;
        bool normal;
        bool test_only;
        bool with_emulator;
    };
    const Case cases[] = {
        {"8.8.8.8", true, false, false},
        {"127.0.0.1", false, true, true},
        {"127.255.0.9", false, true, true},
        {"10.0.2.2", false, false, true},
        {"10.0.2.3", false, false, false},
        {"0.0.0.0", false, false, false},
        {"100.63.255.255", true, false, false},
        {"100.64.0.1", false, false, false},
        {"100.127.255.255", false, false, false},
        {"100.128.0.0", true, false, false},
        {"169.254.169.254", false, false, false},
        {"172.15.255.255", true, false, false},
        {"172.16.0.1", false, false, false},
        {"172.31.255.255", false, false, false},
        {"192.0.0.8", false, false, false},
        {"192.0.2.10", true, false, false},
        {"198.51.100.1", true, false, false},
        {"203.0.113.5", true, false, false},
        {"192.168.1.1", false, false, false},
        {"198.18.0.1", false, false, false},
        {"198.19.255.255", false, false, false},
        {"198.20.0.0", true, false, false},
        {"224.0.0.1", false, false, false},
        {"255.255.255.255", false, false, false},
        {"::", false, false, false},
        {"::1", false, true, true},
        {"::ffff:192.168.1.1", false, false, false},
        {"::ffff:127.0.0.1", false, true, true},
        {"::ffff:8.8.8.8", true, false, false},
        {"::ffff:10.0.2.2", false, false, true},
        {"ff02::1", false, false, false},
        {"fe80::1", false, false, false},
        {"fec0::1", false, false, false},
        {"fd00::1", false, false, false},
        {"fc00::1", false, false, false},
        {"::2", false, false, false},
        {"::127.0.0.1", false, false, false},
        {"2001:db8::1", false, false, false},
        {"2001:4860::1", true, false, false},
        {"64:ff9b::808:808", true, false, false},
        {"64:ff9b::c0a8:101", false, false, false},
        {"64:ff9b:1::1", false, false, false},
        {"2a00:1450:4001::1", true, false, false},
    };
    // Each address is parsed and judged three times, once per mode, so a change to one mode that
    // leaks into another shows up here.
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(AddressMode::normal, c.address), c.normal) << c.address;
        EXPECT_EQ(allowed(AddressMode::test_only, c.address), c.test_only) << c.address;
        EXPECT_EQ(allowed(AddressMode::test_only_with_emulator, c.address), c.with_emulator)
            << c.address;
    }
}

// Runs a URL through the same two steps for every picture test: parse, then judge under the mode
// that the two flags give. The error "unparsed" differs from the real refusal texts, so tests that
// compare the text can tell a URL that failed to parse from one that was refused.
std::expected<void, std::string> check(std::string_view text, bool test_only = false,
                                       bool emulator = false)
{
    auto url = parse_url(text);
    if (!url)
        return std::unexpected(std::string("unparsed"));
    return check_picture_url(*url, test_only, emulator, address_mode(test_only, emulator));
}

// Tunnelled IPv6 forms end up at the IPv4 address they carry.
TEST(PublicAddress, JudgesTunnelledAddressesByTheirIpv4)
{
    const std::pair<const char*, bool> cases[] = {
        {"2002:c0a8:101::1", false},                     // 6to4 over 192.168.1.1
        {"2002:7f00:1::", false},                        // 6to4 over 127.0.0.1
        {"2002:a9fe:a9fe::1", false},                    // 6to4 over 169.254.169.254
        {"2002:808:808::1", true},                       // 6to4 over 8.8.8.8
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},  // client 192.0.2.45, public server
        {"2001:0:4136:e378:8000:63bf:80ff:fffe", false}, // client 127.0.0.1
        {"2001:0:4136:e378:0:0:3f57:fefe", false},       // client 192.168.1.1
        {"2001:0:a00:1:8000:63bf:f7f7:f7f7", false},     // server 10.0.0.1
        {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},  // client 8.8.8.8
        {"64:ff9b::7f00:1", false},
        {"::ffff:169.254.169.254", false},
    };
    for (const auto& [address, normal] : cases) {
        EXPECT_EQ(allowed(AddressMode::normal, address), normal) << address;
        EXPECT_FALSE(allowed(AddressMode::test_only, address)) << address;
    }
    EXPECT_FALSE(check("http://[2002:7f00:1::1]/a.png").has_value());
    EXPECT_FALSE(check("http://[2001:0:4136:e378:8000:63bf:80ff:fffe]/a.png").has_value());
}

TEST(PictureUrl, RefusesLocalAddressesInEverySpelling)
{
    for (const char* text :
         {"http://127.0.0.1/a.png", "http://127.1/a.png", "http://0x7f000001/a.png",
          "http://2130706433/", "http://0177.0.0.1/", "https://[::1]/a.png",
          "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/",
          "http://169.254.169.254/latest/meta-data", "http://[fd00::1]/", "http://10.1.2.3:8080/",
          "http://192.168.0.1./", "http://0/", "HTTP://[FE80::1]/"}) {
        auto result = check(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), local_picture_refusal) << text;
    }
    // No resolver takes part here, so a host name passes on its spelling alone; the addresses
    // behind it are judged later, by the guarded resolver. Ports need not match the scheme, as
    // http on 443 shows.
    for (const char* text :
         {"https://example.com/a.png", "http://8.8.8.8/x", "https://[2001:4860::1]/",
          "https://example.com:8443/a.png", "http://example.com:80/", "http://example.com:443/"})
        EXPECT_TRUE(check(text)) << text;
}

TEST(PictureUrl, RefusesOtherSchemesAndRemoteHostsInTestOnlyMode)
{
    // Ports where a mail, chat or file server would read the request as its own commands.
    for (const char* text :
         {"ftp://example.com/a.png", "data:image/png;base64,AAAA", "file:///etc/passwd",
          "wh-img://localhost/?u=x", "http://mail.example:25/a.png", "https://8.8.8.8:6667/",
          "http://example.com:0/", "https://example.com:10080/"}) {
        auto result = check(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), not_a_picture_address) << text;
    }
    auto remote = check("https://example.com/a.png", true);
    ASSERT_FALSE(remote);
    EXPECT_TRUE(remote.error().starts_with(test_only_refusal_start)) << remote.error();
    EXPECT_TRUE(check("https://127.0.0.1:4443/a.png", true));
    EXPECT_TRUE(check("https://localhost/a.png", true));
    EXPECT_FALSE(check("http://10.0.2.2/a.png", true));
    EXPECT_TRUE(check("http://10.0.2.2/a.png", true, true));
}

// A resolver that answers from a table and remembers what it was asked.
struct FakeResolver {
    std::map<std::string, std::vector<std::string>> table;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    platform::HttpResolver get() const
    {
        // The lambda copies the table, so entries must be added before get() is called, and the
        // resolver may outlive this object. The list of asked names is shared through the pointer
        // instead, which lets a test read it after the client has run.
        return
            [table = table, asked = asked](
                const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
                // Recorded before the lookup, so names the table does not know are remembered too.
                // The redirect test at the end relies on that.
                asked->push_back(host);
                auto found = table.find(host);
                if (found == table.end())
                    return std::unexpected(std::string("no such host"));
                return found->second;
            };
    }
};

TEST(PublicAddressResolver, KeepsOnlyAllowedAddressesInOrder)
{
    FakeResolver fake;
    fake.table["mixed.example"] = {"10.0.0.5", "2001:4860::8", "fd00::1", "93.184.216.34"};
    fake.table["private.example"] = {"192.168.1.10", "::1"};
    // The wrapper has three outcomes: a shorter list in its original order, the given refusal text
    // when no address is left, and the inner resolver's own error when the lookup itself fails.
    auto resolve = public_address_resolver(fake.get(), AddressMode::normal,
                                           std::string(local_picture_refusal));
    auto mixed = resolve("mixed.example");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(*mixed, (std::vector<std::string>{"2001:4860::8", "93.184.216.34"}));
    auto local = resolve("private.example");
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), local_picture_refusal);
    auto missing = resolve("nowhere.example");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no such host");

    // The mode is fixed when the wrapper is made, so a second one is needed here. Of the two
    // addresses behind private.example, test-only mode keeps ::1 and drops 192.168.1.10.
    auto loopback_only =
        public_address_resolver(fake.get(), AddressMode::test_only, "refused")("private.example");
    ASSERT_TRUE(loopback_only);
    EXPECT_EQ(*loopback_only, std::vector<std::string>{"::1"});
}

// Outside test-only mode no request reaches a local address, whether the address is written in
// the URL or a name resolves to it; the refusal comes before any connection is tried.
TEST(GuardedClients, NeverConnectToLocalAddressesInNormalMode)
{
    const char* local_addresses[] = {
        "127.0.0.1", "127.0.0.2", "0.0.0.0",         "10.0.0.1",   "::1",       "::ffff:127.0.0.1",
        "fd00::1",   "fe80::1",   "169.254.169.254", "100.64.0.1", "224.0.0.1", "172.16.5.4"};
    FakeResolver fake;
    // The table's size is read before the new entry goes in, so the names run h0.example,
    // h1.example and so on, one address behind each.
    for (const char* address : local_addresses)
        fake.table[std::string("h") + std::to_string(fake.table.size()) + ".example"] = {address};

    auto picture = picture_http_client(false, false, fake.get());
    auto sign_in = sign_in_http_client(AddressGuard{}, fake.get());
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_TRUE(sign_in) << sign_in.error();
    // Pairs each client with its own refusal text, so both can go through the same checks.
    struct Client {
        GuardedClientPtr client;
        std::string_view refusal;
    };
    for (const auto& [client, refusal] :
         {Client{*picture, local_picture_refusal}, Client{*sign_in, local_address_refusal}}) {
        for (const auto& [host, addresses] : fake.table) {
            platform::HttpRequest request;
            request.url = "https://" + host + "/a.png";
            auto response = client->perform(request);
            ASSERT_FALSE(response) << host;
            // A failed connection would also give no response. Comparing the message shows that
            // the guard turned the request down; addresses[0] names the address behind the made-up
            // host if it did not.
            EXPECT_EQ(response.error().message, refusal) << addresses[0];
        }
        // Here the address stands in the URL itself, so no name lookup is there to catch it. The
        // error must have the kind refused as well as the client's own text.
        for (const char* url :
             {"http://127.1/", "http://0x7f000001/", "http://[::ffff:127.0.0.1]/",
              "http://169.254.169.254/", "http://[fd00::1]/", "http://[::1]:631/"}) {
            platform::HttpRequest request;
            request.url = url;
            auto response = client->perform(request);
            ASSERT_FALSE(response) << url;
            EXPECT_EQ(response.error().kind, platform::HttpErrorKind::refused) << url;
            EXPECT_EQ(response.error().message, refusal) << url;
        }
    }
}

// Builds the redirect a policy is asked about. chain_length is the number of addresses already
// visited, the starting one included, so 1 means the first redirect.
RedirectAttempt attempt(std::string next, std::size_t chain_length)
{
    RedirectAttempt a;
    a.next_url = std::move(next);
    a.previous.assign(chain_length, "https://start.example/");
    a.status = 302;
    return a;
}

TEST(RedirectPolicies, DecideEachHop)
{
    struct Case {
        const char* policy;
        const char* next;
        std::size_t chain;
        Action expected;
    };
    // fail and stop are kept apart on purpose. For sign-in in normal mode, http to loopback has
    // the shape of an allowed hop but the address is refused, so it fails; any other target just
    // stops. A chain of 4 may go on and a chain of 5 may not.
    const Case cases[] = {
        // Pictures: every hop is checked; the fifth address stops the chain.
        {"picture", "https://cdn.example/a.png", 1, Action::follow},
        {"picture", "https://cdn.example/a.png", 4, Action::follow},
        {"picture", "https://cdn.example/a.png", 5, Action::stop},
        {"picture", "http://127.1/a.png", 1, Action::fail},
        {"picture", "http://[::ffff:7f00:1]/", 1, Action::fail},
        {"picture", "ftp://cdn.example/a.png", 1, Action::fail},
        {"picture", "http://cdn.example:587/a.png", 1, Action::fail},
        // Unsubscribe: https to https only, and never to a local address.
        {"unsubscribe", "https://list.example/done", 1, Action::follow},
        {"unsubscribe", "https://list.example/done", 5, Action::stop},
        {"unsubscribe", "http://list.example/done", 1, Action::stop},
        {"unsubscribe", "mailto:x@list.example", 1, Action::stop},
        {"unsubscribe", "https://192.168.0.1/", 1, Action::fail},
        // Sign-in: cleartext to loopback only; never https, never another host.
        {"sign-in", "http://127.0.0.1:5000/done", 1, Action::fail},
        {"sign-in", "http://login.example/done", 1, Action::stop},
        {"sign-in", "https://login.example/done", 1, Action::stop},
        {"sign-in", "https://127.0.0.1/done", 1, Action::stop},
    };
    const AddressGuard normal{};
    for (const auto& c : cases) {
        // Made a std::string because == on two char pointers would compare addresses, not text.
        const std::string which = c.policy;
        auto policy = which == "picture" ? picture_redirect_policy(picture_guard(false, false))
                      : which == "unsubscribe" ? redirect_within_limits(false)
                                               : sign_in_redirect_policy(normal);
        auto decision = policy(attempt(c.next, c.chain));
        EXPECT_EQ(decision.action, c.expected) << c.policy << " " << c.next << " " << c.chain;
    }
    // A failing decision carries the text for the user, and a local target gets the same one as a
    // picture URL that was local from the start.
    auto refused =
        picture_redirect_policy(picture_guard(false, false))(attempt("http://[fd00::1]/", 1));
    EXPECT_EQ(refused.refusal, local_picture_refusal);
}

TEST(RedirectPolicies, TestOnlyModeFollowsLoopbackOnly)
{
    const AddressGuard test_guard{true, false};
    // Loopback http, which fails in normal mode, is now followed. The other sign-in limits stay: a
    // chain of 5 stops, and so does https even to localhost.
    auto sign_in = sign_in_redirect_policy(test_guard);
    EXPECT_EQ(sign_in(attempt("http://127.0.0.1:5000/done", 1)).action, Action::follow);
    EXPECT_EQ(sign_in(attempt("http://localhost:5000/done", 4)).action, Action::follow);
    EXPECT_EQ(sign_in(attempt("http://localhost:5000/done", 5)).action, Action::stop);
    EXPECT_EQ(sign_in(attempt("https://localhost:5000/done", 1)).action, Action::stop);

    // For the same kind of remote target, unsubscribe stops while the picture policy below fails
    // and supplies a refusal text.
    auto unsubscribe = redirect_within_limits(true);
    EXPECT_EQ(unsubscribe(attempt("https://127.0.0.1:4443/u", 1)).action, Action::follow);
    EXPECT_EQ(unsubscribe(attempt("https://list.example/u", 1)).action, Action::stop);

    auto picture = picture_redirect_policy(picture_guard(true, false));
    EXPECT_EQ(picture(attempt("https://127.0.0.1:4443/a.png", 1)).action, Action::follow);
    auto remote = picture(attempt("https://cdn.example/a.png", 1));
    EXPECT_EQ(remote.action, Action::fail);
    EXPECT_TRUE(remote.refusal.starts_with(test_only_refusal_start));
}

TEST(GuardedClients, SharedClientsAreBuiltOnce)
{
    // The first call in the process builds the client and fixes its flag; later calls get the same
    // object whatever they pass. The order matters: an earlier call with false would break the
    // guard check below.
    auto first = unsubscribe_http_client(true);
    auto second = unsubscribe_http_client(false);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    // The first call's flag holds: a remote redirect is not followed.
    EXPECT_TRUE((*second)->guard().test_only);
    EXPECT_TRUE((*second)->guard().https_only);
    EXPECT_EQ((*first)->settings().total_timeout, std::chrono::seconds(20));
    EXPECT_EQ((*first)->settings().max_body_bytes, unsubscribe_body_bytes);

    auto token = token_http_client();
    ASSERT_TRUE(token) << token.error();
    // The token client is shared in the same way, so a different guard on a later call still
    // returns the first client.
    EXPECT_EQ(token->get(), token_http_client(AddressGuard{true, true})->get());
    EXPECT_FALSE((*token)->settings().redirect_policy);
    EXPECT_EQ((*token)->settings().total_timeout, std::chrono::seconds(30));

    // This host is remote and the client is in test-only mode, so two rules are against it. The
    // https rule is the one reported.
    platform::HttpRequest plain;
    plain.url = "http://list.example/unsubscribe";
    auto refused = (*first)->perform(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, only_https);
}

TEST(GuardedClients, PictureClientSettings)
{
    // The FakeResolver is a temporary, which works because get() returns a function with its own
    // copy of the table.
    auto picture = picture_http_client(false, false, FakeResolver{}.get());
    ASSERT_TRUE(picture) << picture.error();
    const auto& settings = (*picture)->settings();
    EXPECT_EQ(settings.total_timeout, std::chrono::seconds(20));
    // A proxy would look up host names itself, so the guarded resolver would never see the
    // addresses.
    EXPECT_FALSE(settings.use_proxy);
    ASSERT_EQ(settings.headers.size(), 1u);
    EXPECT_EQ(settings.headers[0].name, "User-Agent");
    EXPECT_EQ(settings.headers[0].value, "Mozilla/5.0");
}

// A redirect goes to the address its policy judged. Where the client's own URL reader and the
// policy's disagree about a hostile Location (a backslash before "@" ends the host for one and
// starts it for the other), the hop must still not reach the host the policy never saw.
TEST(GuardedClients, RedirectsGoWhereThePolicyLooked)
{
    // Stands for the private service that must not be reached. It answers 200 to anything, so a
    // request that got through would show both in the response and in the request list.
    test::LoopbackServer local(
        [](test::Connection& c, const test::Received&) { c.respond(200, "private"); });
    const std::string locations[] = {
        "http://cdn.example\\@127.0.0.1:" + std::to_string(local.port()) + "/a.png",
        "http://cdn.example\\\\@127.0.0.1:" + std::to_string(local.port()) + "/a.png",
        "//cdn.example\\@127.0.0.1:" + std::to_string(local.port()) + "/a.png",
    };
    for (const auto& location : locations) {
        test::LoopbackServer start([&](test::Connection& c, const test::Received&) {
            c.respond(302, "", {{"Location", location}});
        });
        // The first hop is let through to the loopback stand-in for a remote server; every
        // other name is unknown, so any connection to `local` came from the hostile Location.
        FakeResolver fake;
        fake.table["start.example"] = {"127.0.0.1"};
        auto settings = picture_settings(picture_guard(false, false), fake.get());
        settings.resolver = fake.get();
        settings.connect_timeout = std::chrono::seconds(2);
        auto client = platform::HttpClient::create(std::move(settings));
        ASSERT_TRUE(client) << client.error();
        platform::HttpRequest request;
        request.url = start.url("/a.png", "start.example");
        auto response = (*client)->perform(request);
        // Either an error or another status is acceptable, as the exact way the hop ends is not
        // the point. What counts is that the private answer did not come back.
        EXPECT_FALSE(response && response->status == 200) << location;
        EXPECT_TRUE(local.requests().empty()) << location;
        // The last name looked up shows that the client did try the hop and went for the host the
        // policy had judged. Without this check, a client that ignored the redirect would pass
        // too.
        EXPECT_EQ(fake.asked->back(), "cdn.example") << location;
    }
}

// A sign-in page that never ends is cut off at the limit, not read into memory whole.
TEST(GuardedClients, SignInAnswersAreBounded)
{
    // One byte over the limit, the smallest body that must be refused.
    const std::string huge(sign_in_body_bytes + 1, 'x');
    test::LoopbackServer page(
        [&](test::Connection& c, const test::Received&) { c.respond(200, huge); });
    // Test-only mode is needed because the page is served from loopback, which normal mode would
    // refuse before any body was read.
    auto client = sign_in_http_client(AddressGuard{true, false});
    ASSERT_TRUE(client) << client.error();
    platform::HttpRequest request;
    request.url = page.url("/authorize");
    auto response = (*client)->perform(request);
    // Going over the limit is an error; the caller does not get a shortened page as if it were
    // complete.
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, platform::HttpErrorKind::too_large);
}

} // namespace
} // namespace wh::core

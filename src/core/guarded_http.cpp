/*
 * Builds the HTTP clients for unsubscribing, tokens, sign-in and pictures, each bound to an
 * AddressGuard that says which addresses it may reach. GuardedClient::checked judges the URL
 * before a request goes out, a redirect policy judges further hops, and the wrapped resolver drops
 * addresses that are not allowed. These steps complement each other: check_url can judge an IP
 * address written in the URL, but what a host name stands for is known only after the lookup.
 * Guard, redirect policy and resolver of one client have to be made from the same values. Errors
 * travel as plain text until checked() sorts them into kinds.
 */
#include "core/guarded_http.hpp"

#include "platform/runtime.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>

namespace wh::core {

namespace {

using platform::HttpError;
using platform::HttpErrorKind;
using platform::RedirectAttempt;
using platform::RedirectDecision;

// Compared with the number of addresses already visited: with four in `previous` the next hop is
// still judged, with five it is stopped.
constexpr std::size_t longest_chain = 5;

bool ipv4_is_public(const std::uint8_t* a)
{
    const std::uint8_t first = a[0];
    const std::uint8_t second = a[1];
    if (first == 0 || first == 10 || first == 127 || first >= 224)
        return false;
    if (first == 100 && second >= 64 && second <= 127)
        return false;
    // Link-local addresses, which hold only on the local network segment.
    if (first == 169 && second == 254)
        return false;
    if (first == 172 && second >= 16 && second <= 31)
        return false;
    if (first == 192 && second == 0 && a[2] == 0)
        return false;
    if (first == 192 && second == 168)
        return false;
    if (first == 198 && (second == 18 || second == 19))
        return false;
    return true;
}

// Refuses the local and reserved ranges, and for ranges that carry an IPv4 address inside gives
// the verdict of ipv4_is_public on it. The order matters where a wide range contains narrower
// ones, as with 2001::/16.
bool ipv6_is_public(const std::array<std::uint8_t, 16>& b)
{
    // Catches :: (unspecified) and ::1 (loopback), which differ only in the last byte.
    const bool zero_until_last =
        std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (zero_until_last && (b[15] == 0 || b[15] == 1))
        return false;
    if (b[0] == 0xFF)
        return false;
    // Testing only the top bit of the second byte takes in both fe80::/10 (link-local) and
    // fec0::/10 (the former site-local range).
    if (b[0] == 0xFE && (b[1] & 0x80) == 0x80)
        return false;
    // The mask drops the lowest bit, so 0xFC and 0xFD both match: fc00::/7, the unique local
    // addresses.
    if ((b[0] & 0xFE) == 0xFC)
        return false;
    // Takes in the old IPv4-compatible form ::a.b.c.d. The mapped form ::ffff:a.b.c.d does not get
    // here, since is_public_address unwraps it first.
    if (b[0] == 0 && b[1] == 0)
        return false;
    // 2001:db8::/32 is reserved for documentation.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8)
        return false;
    // Teredo (2001::/32) reaches the client's IPv4 address, kept inverted in the last four
    // bytes, by way of the server's in bytes 4 to 7.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
        std::array<std::uint8_t, 4> client{};
        std::transform(b.begin() + 12, b.end(), client.begin(),
                       [](std::uint8_t x) { return static_cast<std::uint8_t>(~x); });
        return ipv4_is_public(b.data() + 4) && ipv4_is_public(client.data());
    }
    // Has to stay below the 2001:db8 and Teredo tests, which it would otherwise cut off.
    if (b[0] == 0x20 && b[1] == 0x01)
        return true;
    // 6to4 (2002::/16) is delivered to the IPv4 address in bytes 2 to 5.
    if (b[0] == 0x20 && b[1] == 0x02)
        return ipv4_is_public(b.data() + 2);
    // 64:ff9b::/96 is translated to the IPv4 address in the last four bytes, so 64:ff9b::7f00:1
    // counts as 127.0.0.1. If any of the eight bytes between is not zero, the address is refused
    // whatever it ends in.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
        const bool nat64 =
            std::all_of(b.begin() + 4, b.begin() + 12, [](std::uint8_t x) { return x == 0; });
        return nat64 && ipv4_is_public(b.data() + 12);
    }
    return true;
}

// Ports of other protocols (mail, news, chat, file sharing, remote shells) that web clients
// never send a request to: an address in mail could otherwise have this computer write an
// HTTP request, lines chosen by the sender included, to a server that reads it as commands.
constexpr std::array<std::uint16_t, 82> other_protocol_ports = {
    0,    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,
    37,   42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,
    110,  111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,
    427,  465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,
    563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045,
    4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697};

bool is_other_protocol_port(std::uint16_t port)
{
    // 10080 is compared apart from the table, so the full set of refused ports is the table and
    // this one.
    return port == 10080 || std::find(other_protocol_ports.begin(), other_protocol_ports.end(),
                                      port) != other_protocol_ports.end();
}

// ::ffff:a.b.c.d is judged as a.b.c.d.
IpAddress unmapped(const IpAddress& address)
{
    if (!address.v6)
        return address;
    const auto& b = address.bytes;
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                        b[10] == 0xFF && b[11] == 0xFF;
    if (!mapped)
        return address;
    // `v6` is not set here: the code counts on a fresh IpAddress being IPv4, with its address in
    // the first four bytes.
    IpAddress v4;
    std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
    return v4;
}

// The host without one pair of brackets: "[::1]" is "::1".
std::string_view without_brackets(std::string_view host)
{
    // A closing bracket comes off only after an opening one. "::1]" stays as it is, and
    // parse_ip_address then finds no address in it.
    if (host.starts_with('[')) {
        host.remove_prefix(1);
        if (host.ends_with(']'))
            host.remove_suffix(1);
    }
    return host;
}

// The order of the tests decides which message the caller gets: first the form of the address and
// its port, then the test-server rule, then `refusal` for an IP address that is not allowed. A
// host name passes the last test, and its addresses are left to the resolver.
std::expected<void, std::string> check_url(const Url& url, bool test_only, bool allow_emulator_host,
                                           AddressMode mode, std::string_view refusal)
{
    // A URL that names no port skips the port test; 80 and 443 are not in the table either.
    if ((url.scheme != "http" && url.scheme != "https") || url.host_kind == UrlHostKind::none ||
        url.host_kind == UrlHostKind::empty || url.host.empty() ||
        (url.port && is_other_protocol_port(*url.port)))
        return std::unexpected(std::string(not_a_picture_address));
    if (auto allowed = check_test_server_host(test_only, allow_emulator_host, url.host); !allowed)
        return std::unexpected(std::move(allowed.error().message));
    auto address = parse_ip_address(without_brackets(url.host));
    if (address && !is_public_address(mode, *address))
        return std::unexpected(std::string(refusal));
    return {};
}

// Asked first, so an http address gets the https message even when its host would be refused as
// well.
std::expected<void, std::string> check_url(const Url& url, const AddressGuard& guard)
{
    if (guard.https_only && url.scheme != "https")
        return std::unexpected(std::string(only_https));
    return check_url(url, guard.test_only, guard.allow_emulator_host, guard.mode(), guard.refusal);
}

// Hands back the parsed Url, so that callers can send its href(), the form that was judged, and
// not the text they were given.
std::expected<Url, std::string> parse_checked(std::string_view text, const AddressGuard& guard)
{
    auto url = parse_url(text);
    if (!url)
        return std::unexpected(std::string(not_a_picture_address));
    if (auto checked = check_url(*url, guard); !checked)
        return std::unexpected(std::move(checked.error()));
    return *url;
}

using ClientOutcome = std::expected<GuardedClientPtr, std::string>;

// A client built on first use and never rebuilt, also not after a failed build.
struct SharedClient {
    std::once_flag flag;
    // Holds an error with an empty message until the first get() replaces it.
    ClientOutcome outcome = std::unexpected(std::string());

    // The first caller's `build` runs while other threads wait in call_once; a later caller's is
    // dropped along with the arguments it captured. A returned error counts as done, but if
    // `build` throws, call_once leaves the flag open and the next call tries again.
    template <class Build> ClientOutcome get(Build&& build)
    {
        std::call_once(flag, [&] { outcome = build(); });
        return outcome;
    }
};

// Passes a TLS failure on before a client is made. Nothing here compares `settings` with `guard`,
// so the caller has to build both from the same values.
ClientOutcome client_with(std::expected<platform::TlsContextPtr, std::string> tls,
                          platform::HttpSettings settings, AddressGuard guard)
{
    if (!tls)
        return std::unexpected(std::move(tls.error()));
    settings.tls = std::move(*tls);
    auto client = platform::HttpClient::create(std::move(settings));
    if (!client)
        return std::unexpected(std::move(client.error()));
    return std::make_shared<const GuardedClient>(std::move(*client), std::move(guard));
}

// The `false` rules out the emulator host, also in test-only mode. The guard serves both the first
// request and the hops in redirect_within_limits, so https is demanded of each.
AddressGuard unsubscribe_guard(bool test_only)
{
    AddressGuard guard{test_only, false, std::string(local_address_refusal)};
    guard.https_only = true;
    return guard;
}

platform::HttpResolver or_system(platform::HttpResolver resolver)
{
    return resolver ? std::move(resolver) : system_resolver();
}

} // namespace

// The emulator flag counts only together with `test_only`: (false, true) is still normal.
AddressMode address_mode(bool test_only, bool allow_emulator_host)
{
    if (!test_only)
        return AddressMode::normal;
    return allow_emulator_host ? AddressMode::test_only_with_emulator : AddressMode::test_only;
}

// inet_pton needs a terminated string, hence the copy. IPv4 is tried first, with `v6` still at its
// default. Only a complete address without brackets is taken: "1.2.3" and "[::1]" give none.
std::optional<IpAddress> parse_ip_address(std::string_view text)
{
    const std::string copy(text);
    IpAddress address;
    if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1)
        return address;
    address.v6 = true;
    if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1)
        return address;
    return std::nullopt;
}

bool is_public_address(AddressMode mode, const IpAddress& given)
{
    const IpAddress address = unmapped(given);
    const auto& b = address.bytes;
    if (mode != AddressMode::normal) {
        if (!address.v6) {
            if (b[0] == 127)
                return true;
            return mode == AddressMode::test_only_with_emulator && b[0] == 10 && b[1] == 0 &&
                   b[2] == 2 && b[3] == 2;
        }
        return std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; }) && b[15] == 1;
    }
    return address.v6 ? ipv6_is_public(b) : ipv4_is_public(b.data());
}

AddressGuard picture_guard(bool test_only, bool allow_emulator_host)
{
    return AddressGuard{test_only, allow_emulator_host, std::string(local_picture_refusal)};
}

// `mode` is not derived from the two flags here; address_mode gives the value that fits them.
std::expected<void, std::string> check_picture_url(const Url& url, bool test_only,
                                                   bool allow_emulator_host, AddressMode mode)
{
    return check_url(url, test_only, allow_emulator_host, mode, local_picture_refusal);
}

// Most hops that do not fit are stopped without a message; only one that check_url refuses ends as
// an error with its text.
platform::RedirectPolicy redirect_within_limits(bool test_only)
{
    return [test_only](const RedirectAttempt& attempt) {
        if (attempt.previous.size() >= longest_chain)
            return RedirectDecision::stop();
        auto next = parse_url(attempt.next_url);
        // Only https, and never a change of scheme: the request was sent over https.
        if (!next || next->scheme != "https" || next->host.empty())
            return RedirectDecision::stop();
        // In test-only mode a hop away from loopback ends quietly here, before check_url can make
        // an error of it.
        if (test_only && !is_loopback_host(next->host))
            return RedirectDecision::stop();
        if (auto checked = check_url(*next, unsubscribe_guard(test_only)); !checked)
            return RedirectDecision::fail(std::move(checked.error()));
        // The address as it was judged, so the hop connects to the host that was checked.
        return RedirectDecision::follow(next->href());
    };
}

// Follows only http hops to a loopback host, such as a listener on this computer; any other hop,
// an https one included, is stopped. The lambda keeps its own copy of the guard, so the policy may
// outlive the caller's.
platform::RedirectPolicy sign_in_redirect_policy(const AddressGuard& guard)
{
    return [guard](const RedirectAttempt& attempt) {
        if (attempt.previous.size() >= longest_chain)
            return RedirectDecision::stop();
        auto next = parse_url(attempt.next_url);
        if (!next || next->scheme != "http" || next->host.empty() ||
            !is_loopback_host(next->host) ||
            !check_test_server_host(guard.test_only, guard.allow_emulator_host, next->host))
            return RedirectDecision::stop();
        // Outside test-only mode even the loopback listener is out of reach.
        if (auto checked = check_url(*next, guard); !checked)
            return RedirectDecision::fail(std::move(checked.error()));
        return RedirectDecision::follow(next->href());
    };
}

// An address that does not parse or is refused gives an error here, not a silent stop. The scheme
// may change from hop to hop as far as the guard allows it.
platform::RedirectPolicy picture_redirect_policy(const AddressGuard& guard)
{
    return [guard](const RedirectAttempt& attempt) {
        if (attempt.previous.size() >= longest_chain)
            return RedirectDecision::stop();
        auto next = parse_checked(attempt.next_url, guard);
        if (!next)
            return RedirectDecision::fail(std::move(next.error()));
        return RedirectDecision::follow(next->href());
    };
}

platform::HttpResolver system_resolver()
{
    return [](const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type getaddrinfo may list an address once for each type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (int failed = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); failed != 0)
            return std::unexpected(std::string(::gai_strerror(failed)));
        std::vector<std::string> addresses;
        for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (entry->ai_family == AF_INET)
                raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            else if (entry->ai_family == AF_INET6)
                raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            // inet_ntop has to run before find, which compares the text it has just written.
            // Entries of other families leave `raw` null and are passed over.
            if (raw && ::inet_ntop(entry->ai_family, raw, text, sizeof text) &&
                std::find(addresses.begin(), addresses.end(), text) == addresses.end())
                addresses.emplace_back(text);
        }
        ::freeaddrinfo(found);
        // The lookup can succeed and still leave nothing usable, so callers get an error and not
        // an empty list.
        if (addresses.empty())
            return std::unexpected(std::string("no address found"));
        return addresses;
    };
}

platform::HttpResolver public_address_resolver(platform::HttpResolver inner, AddressMode mode,
                                               std::string refusal)
{
    return public_address_resolver(
        std::move(inner),
        [mode](const IpAddress& address) { return is_public_address(mode, address); },
        std::move(refusal));
}

platform::HttpResolver public_address_resolver(platform::HttpResolver inner,
                                               std::function<bool(const IpAddress&)> allowed,
                                               std::string refusal)
{
    // Copies of the returned function share this one inner resolver.
    auto shared = std::make_shared<const platform::HttpResolver>(std::move(inner));
    return [shared, allowed = std::move(allowed), refusal = std::move(refusal)](
               const std::string& host) -> std::expected<std::vector<std::string>, std::string> {
        auto found = (*shared)(host);
        if (!found)
            return std::unexpected(std::move(found.error()));
        std::vector<std::string> kept;
        for (auto& text : *found) {
            auto address = parse_ip_address(text);
            // Text that is not an IP address cannot be judged and is dropped too.
            if (address && allowed(*address))
                kept.push_back(std::move(text));
        }
        if (kept.empty())
            return std::unexpected(refusal);
        return kept;
    };
}

std::expected<platform::HttpRequest, HttpError>
GuardedClient::checked(platform::HttpRequest request) const
{
    auto url = parse_checked(request.url, guard_);
    if (!url) {
        // The kind is told from the text alone: a bad form, scheme or port comes back as
        // not_a_picture_address and becomes `invalid`, other texts become `refused`. A new message
        // for a malformed address would need a case here.
        const auto kind =
            url.error() == not_a_picture_address ? HttpErrorKind::invalid : HttpErrorKind::refused;
        return std::unexpected(HttpError{kind, std::move(url.error())});
    }
    // The caller's text is replaced by the parsed form, so the address sent is the one that was
    // judged.
    request.url = url->href();
    return request;
}

std::expected<platform::HttpResponse, HttpError>
GuardedClient::perform(platform::HttpRequest request, const std::atomic<bool>* cancel) const
{
    auto ready = checked(std::move(request));
    if (!ready)
        return std::unexpected(std::move(ready.error()));
    return client_->perform(*ready, cancel);
}

// The request is taken by value and so lives in the coroutine's frame across the wait. `runtime`
// is a reference, and so is the client itself in effect; both have to outlive the call.
asio::awaitable<std::expected<platform::HttpResponse, HttpError>>
GuardedClient::request(platform::Runtime& runtime, platform::HttpRequest request) const
{
    auto ready = checked(std::move(request));
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    co_return co_await client_->request(runtime, std::move(*ready));
}

std::expected<platform::TlsContextPtr, std::string> build_tls_client_config()
{
    return platform::shared_tls_client_context();
}

platform::HttpSettings unsubscribe_settings(bool test_only, platform::HttpResolver resolver)
{
    platform::HttpSettings settings;
    settings.total_timeout = std::chrono::seconds(20);
    // The body of a redirect is kept until the policy has decided; a list server's pages are
    // never needed beyond this.
    settings.max_body_bytes = unsubscribe_body_bytes;
    settings.redirect_policy = redirect_within_limits(test_only);
    // The filter goes around whichever resolver is used, so one passed in by the caller is held to
    // the same addresses as the system's.
    settings.resolver =
        public_address_resolver(or_system(std::move(resolver)), address_mode(test_only, false),
                                std::string(local_address_refusal));
    return settings;
}

platform::HttpSettings token_settings(const AddressGuard& guard, platform::HttpResolver resolver)
{
    platform::HttpSettings settings;
    settings.total_timeout = std::chrono::seconds(30);
    settings.resolver =
        public_address_resolver(or_system(std::move(resolver)), guard.mode(), guard.refusal);
    return settings;
}

// Starts from the token settings, so a timeout or resolver changed there changes sign-in as well.
platform::HttpSettings sign_in_settings(const AddressGuard& guard, platform::HttpResolver resolver)
{
    platform::HttpSettings settings = token_settings(guard, std::move(resolver));
    settings.redirect_policy = sign_in_redirect_policy(guard);
    settings.max_body_bytes = sign_in_body_bytes;
    return settings;
}

platform::HttpSettings picture_settings(const AddressGuard& guard, platform::HttpResolver resolver)
{
    platform::HttpSettings settings;
    settings.total_timeout = std::chrono::seconds(20);
    settings.redirect_policy = picture_redirect_policy(guard);
    settings.headers = {{"User-Agent", "Mozilla/5.0"}};
    settings.resolver =
        public_address_resolver(or_system(std::move(resolver)), guard.mode(), guard.refusal);
    return settings;
}

std::expected<GuardedClientPtr, std::string>
unsubscribe_http_client(bool test_only, platform::HttpResolver resolver)
{
    // One client for the whole process: the first call's `test_only` and resolver hold for later
    // calls too.
    static SharedClient shared;
    return shared.get([&] {
        // Its own TLS configuration, not the shared one.
        return client_with(platform::make_tls_client_context(),
                           unsubscribe_settings(test_only, std::move(resolver)),
                           unsubscribe_guard(test_only));
    });
}

std::expected<GuardedClientPtr, std::string> token_http_client(const AddressGuard& guard,
                                                               platform::HttpResolver resolver)
{
    // The first call's guard decides here in the same way; a later call with another guard gets
    // the client already built.
    static SharedClient shared;
    return shared.get([&] {
        return client_with(build_tls_client_config(), token_settings(guard, std::move(resolver)),
                           guard);
    });
}

std::expected<GuardedClientPtr, std::string> sign_in_http_client(const AddressGuard& guard,
                                                                 platform::HttpResolver resolver)
{
    // Built anew on each call, so the guard and resolver passed in do take effect each time.
    return client_with(build_tls_client_config(), sign_in_settings(guard, std::move(resolver)),
                       guard);
}

std::expected<GuardedClientPtr, std::string>
picture_http_client(bool test_only, bool allow_emulator_host, platform::HttpResolver resolver)
{
    auto guard = picture_guard(test_only, allow_emulator_host);
    // Made in a statement of its own because `guard` is moved from below. Inside one call the
    // order of the arguments is not fixed, and the settings could be built from an emptied guard.
    auto settings = picture_settings(guard, std::move(resolver));
    return client_with(build_tls_client_config(), std::move(settings), std::move(guard));
}

} // namespace wh::core

#pragma once
// The HTTP clients through which the program fetches content for mail and sign-in: remote
// pictures, the one-click unsubscribe request, and the Microsoft sign-in and token exchanges.
// Every one of them keeps away from this computer and its local network (outside test-only
// mode): a host written as an address is judged before each hop, a host name is judged after
// it is resolved, and the connection goes to the judged addresses only, so a second lookup
// cannot switch it. Each has its own redirect policy.

#include "core/test_only.hpp"
#include "core/url.hpp"
#include "platform/http.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wh::platform {
class Runtime;
}

namespace wh::core {

// How strict the address checks are: outside test-only mode only public addresses pass; in
// test-only mode only loopback ones (and the emulator host when the guard allows it).
enum class AddressMode { normal, test_only, test_only_with_emulator };

AddressMode address_mode(bool test_only, bool allow_emulator_host);

// The refusal of a picture from a private address.
inline constexpr std::string_view local_picture_refusal =
    "WrenHollow doesn't load pictures from this computer or its local network.";
// The same refusal for the other guarded requests.
inline constexpr std::string_view local_address_refusal =
    "WrenHollow doesn't connect to this computer or its local network.";
inline constexpr std::string_view not_a_picture_address = "Not a picture's address.";
inline constexpr std::string_view only_https = "WrenHollow only sends this request over https.";
// The most of one answer the unsubscribe client keeps.
inline constexpr std::size_t unsubscribe_body_bytes = 1u << 20;
// The most of one answer the sign-in client keeps: its pages are a few kilobytes.
inline constexpr std::size_t sign_in_body_bytes = 1u << 20;

// An IPv4 address (in the first four bytes) or an IPv6 address.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

// Dotted IPv4 or textual IPv6 (without brackets), as the system reads them.
std::optional<IpAddress> parse_ip_address(std::string_view text);

bool is_public_address(AddressMode mode, const IpAddress& address);

// What a guarded client checks a hop against: the test-only guard's two flags and the
// sentence of a refused address.
struct AddressGuard {
    bool test_only = false;
    bool allow_emulator_host = false;
    std::string refusal{local_address_refusal};
    // Plain http refused on every hop.
    bool https_only = false;

    AddressMode mode() const { return address_mode(test_only, allow_emulator_host); }
};

AddressGuard picture_guard(bool test_only, bool allow_emulator_host);

// The scheme is http or https with a host, the host passes the test-only guard, and a host
// written as an address is one the mode allows. Host names pass here; they are judged when
// they are resolved.
std::expected<void, std::string> check_picture_url(const Url& url, bool test_only,
                                                   bool allow_emulator_host, AddressMode mode);

// Redirect policies. Each stops once a chain holds five addresses, so at most four redirects
// are followed.
// Unsubscribe: https to https only; in test-only mode to loopback hosts only.
platform::RedirectPolicy redirect_within_limits(bool test_only);
// Microsoft sign-in: cleartext redirects to loopback hosts only (the app's own listener).
platform::RedirectPolicy sign_in_redirect_policy(const AddressGuard& guard);
// Pictures: every hop passes the picture address check, or the request fails with its
// sentence.
platform::RedirectPolicy picture_redirect_policy(const AddressGuard& guard);

// Asks the operating system's address lookup (run it on the blocking pool).
platform::HttpResolver system_resolver();

// Keeps, in order, only the addresses the mode allows; fails with `refusal` when none is left.
// The inner resolver's failure is passed on unchanged.
platform::HttpResolver public_address_resolver(platform::HttpResolver inner, AddressMode mode,
                                               std::string refusal);
// The same with the caller's own judgement of each address.
platform::HttpResolver public_address_resolver(platform::HttpResolver inner,
                                               std::function<bool(const IpAddress&)> allowed,
                                               std::string refusal);

// A request through one of the clients below: its address is read by the program's URL
// parser, checked, and handed on in its normal form.
class GuardedClient {
public:
    GuardedClient(std::shared_ptr<platform::HttpClient> client, AddressGuard guard)
        : client_(std::move(client)), guard_(std::move(guard))
    {
    }

    // Blocks; run it on the blocking pool.
    std::expected<platform::HttpResponse, platform::HttpError>
    perform(platform::HttpRequest request, const std::atomic<bool>* cancel = nullptr) const;
    // From a task: the transfer runs on the blocking pool.
    asio::awaitable<std::expected<platform::HttpResponse, platform::HttpError>>
    request(platform::Runtime& runtime, platform::HttpRequest request) const;

    const platform::HttpSettings& settings() const { return client_->settings(); }
    const AddressGuard& guard() const { return guard_; }

private:
    std::expected<platform::HttpRequest, platform::HttpError>
    checked(platform::HttpRequest request) const;

    std::shared_ptr<platform::HttpClient> client_;
    AddressGuard guard_;
};

using GuardedClientPtr = std::shared_ptr<const GuardedClient>;

// The process-wide TLS configuration (built once, never rebuilt), or its failure text.
std::expected<platform::TlsContextPtr, std::string> build_tls_client_config();

// The one-click unsubscribe client: built on the first call, with that call's flag and
// resolver, and shared from then on; a failed build is answered to every later caller.
std::expected<GuardedClientPtr, std::string>
unsubscribe_http_client(bool test_only, platform::HttpResolver resolver = {});
// The client that renews Microsoft sign-in tokens; follows no redirect. Built on the first call
// like the unsubscribe client.
std::expected<GuardedClientPtr, std::string>
token_http_client(const AddressGuard& guard = {}, platform::HttpResolver resolver = {});
// A client for one Microsoft sign-in exchange.
std::expected<GuardedClientPtr, std::string>
sign_in_http_client(const AddressGuard& guard, platform::HttpResolver resolver = {});
// A client for one picture request: "Mozilla/5.0" as its User-Agent, no Referer.
std::expected<GuardedClientPtr, std::string>
picture_http_client(bool test_only, bool allow_emulator_host, platform::HttpResolver resolver);

// The clients' own settings, apart from the TLS configuration (for their tests).
platform::HttpSettings unsubscribe_settings(bool test_only, platform::HttpResolver resolver);
platform::HttpSettings token_settings(const AddressGuard& guard, platform::HttpResolver resolver);
platform::HttpSettings sign_in_settings(const AddressGuard& guard, platform::HttpResolver resolver);
platform::HttpSettings picture_settings(const AddressGuard& guard, platform::HttpResolver resolver);

} // namespace wh::core

/*
 * Builds OpenSSL client contexts, readies single connections for their handshake and turns a
 * failed handshake into a kind and a text. A connection made from a context goes through
 * prepare_tls_client before the handshake; afterwards describe_tls_failure reads the verification
 * result that the SSL object still holds. Errors are returned as texts in std::expected, and the
 * context builder turns thrown exceptions into texts as well.
 */
#include "platform/tls.hpp"

#include <arpa/inet.h>
#include <asio/ssl/context.hpp>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

namespace wh::platform {
namespace {

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a
// later failure is not described by a leftover entry.
std::string openssl_error_text()
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool is_regular_file(const char* path)
{
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char* path)
{
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A variable set to the empty string counts as unset. The result points into the environment or at
// the fallback, so the caller must not free it.
const char* env_or(const char* var, const char* fallback)
{
    const char* value = std::getenv(var);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Checks the spelling only and looks nothing up. The 253-character limit applies after one
// trailing dot is removed, so "a." is judged as "a" and "." alone is refused as empty.
bool is_dns_name(std::string_view name)
{
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t label = 0;
    char prev = '.';
    for (char c : name) {
        if (c == '.') {
            // Refuses an empty label (".a", "a..b") and one that ends in a hyphen ("a-.b"). The
            // last label may have no dot after it, so its hyphen is tested at the return.
            if (label == 0 || prev == '-') {
                return false;
            }
            label = 0;
        } else {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
            // The leading-hyphen test must see the count before this character is added. The
            // increment then lets a 63rd character through and refuses the 64th.
            if (!ok || (label == 0 && c == '-') || ++label > 63) {
                return false;
            }
        }
        prev = c;
    }
    return prev != '-';
}

bool is_ip_literal(const std::string& text)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

} // namespace

std::expected<TlsContextPtr, std::string> make_tls_client_context()
{
    try {
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        SSL_CTX* native = ctx->native_handle();
        if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
            return std::unexpected(openssl_error_text());
        }
        SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        // Without a callback OpenSSL's own verdict stands, and a chain that fails verification
        // ends the handshake.
        SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

        // The same places OpenSSL's default verify paths use, loaded explicitly so that a
        // missing or unreadable store is reported instead of failing every handshake later.
        const char* file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
        const char* dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
        bool loaded = false;
        // A certificate file that exists but cannot be loaded fails the whole call, while a
        // directory that cannot be added merely leaves `loaded` as it was.
        if (is_regular_file(file)) {
            if (SSL_CTX_load_verify_file(native, file) != 1) {
                return std::unexpected(std::string("cannot load root certificates from ") + file +
                                       ": " + openssl_error_text());
            }
            loaded = true;
        }
        // OpenSSL looks up a directory's certificates by hashed name when a chain needs them, so
        // this registers the path without reading them.
        if (is_directory(dir) && SSL_CTX_load_verify_dir(native, dir) == 1) {
            loaded = true;
        }
        // A directory that failed to load may have left queue entries, which would otherwise be
        // taken for the error of a later OpenSSL call on this thread.
        ERR_clear_error();
        if (!loaded) {
            return std::unexpected(std::string("no root certificates found (looked in ") + file +
                                   " and " + dir + ")");
        }
        return ctx;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<TlsContextPtr, std::string> shared_tls_client_context()
{
    // Callers get copies of the result but share one context through the pointer, so a change to
    // its settings affects connections other callers create later.
    static const std::expected<TlsContextPtr, std::string> shared = make_tls_client_context();
    return shared;
}

std::expected<TlsServerName, std::string> tls_server_name(std::string_view host)
{
    std::string name(host);
    // Both brackets are needed: "[::1" stays whole and is then refused, because a DNS name cannot
    // hold "[".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (is_ip_literal(name)) {
        return TlsServerName{name, true};
    }
    if (is_dns_name(name)) {
        return TlsServerName{name, false};
    }
    return std::unexpected(std::string("dns: not a host name"));
}

std::expected<void, std::string> prepare_tls_client(SSL* ssl, std::string_view host)
{
    auto server = tls_server_name(host);
    if (!server) {
        return std::unexpected(server.error());
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // The parameters belong to `ssl` and must not be freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool ok;
    if (server->is_ip) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, server->name.c_str()) == 1;
    } else {
        // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, server->name.c_str()) == 1 &&
             SSL_set_tlsext_host_name(ssl, server->name.c_str()) == 1;
    }
    if (!ok) {
        return std::unexpected("tls setup: " + openssl_error_text());
    }
    return {};
}

TlsFailure classify_tls_failure(const SSL* ssl, const std::error_code& handshake_error)
{
    if (!handshake_error || ssl == nullptr) {
        return TlsFailure::other;
    }
    switch (SSL_get_verify_result(ssl)) {
    // OpenSSL also gives this value when no certificate was received, so the cause lies outside
    // verification.
    case X509_V_OK:
        return TlsFailure::other;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
        return TlsFailure::host_name_mismatch;
    default:
        return TlsFailure::untrusted_certificate;
    }
}

std::string describe_tls_failure(const SSL* ssl, const std::error_code& handshake_error)
{
    // A null `ssl` is classified as other, so the branches that read the verification result again
    // never see it.
    switch (classify_tls_failure(ssl, handshake_error)) {
    case TlsFailure::host_name_mismatch:
        return "the server's certificate is for another name (" +
               std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl))) + ")";
    case TlsFailure::untrusted_certificate:
        return "the server's certificate is not trusted (" +
               std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl))) + ")";
    case TlsFailure::other:
        break;
    }
    return handshake_error.message();
}

} // namespace wh::platform

#pragma once

// TLS client set-up shared by every outgoing connection (IMAP, SMTP, HTTP): one OpenSSL
// client context over the system's root certificates, peer and host-name verification
// always on, TLS 1.2 and 1.3 only.

#include <expected>
#include <memory>
#include <openssl/types.h>
#include <string>
#include <string_view>
#include <system_error>

namespace asio::ssl {
class context;
}

namespace wh::platform {

using TlsContextPtr = std::shared_ptr<asio::ssl::context>;

// Builds a new client context: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR are
// honoured as OpenSSL's default paths honour them), verify-peer, TLS 1.2 minimum, no
// client certificate. Fails with a text when no root certificate can be loaded.
std::expected<TlsContextPtr, std::string> make_tls_client_context();

// The process-wide context, built on first use (thread-safe) and never rebuilt: a failure
// is kept and answered to every later caller.
std::expected<TlsContextPtr, std::string> shared_tls_client_context();

// What a server's host text means for TLS: "[::1]" and "::1" are the same IP literal.
struct TlsServerName {
    std::string name; // without brackets
    bool is_ip = false;
};

// Fails with "dns: not a host name" when the host (brackets removed) is neither a valid
// DNS name nor an IP address.
std::expected<TlsServerName, std::string> tls_server_name(std::string_view host);

// Prepares one connection before its handshake: SNI for DNS names only, and verification
// of the certificate against the host name, or against the address for IP literals.
std::expected<void, std::string> prepare_tls_client(SSL* ssl, std::string_view host);

// The same for an asio::ssl::stream (anything with native_handle() giving SSL*).
template <class Stream>
std::expected<void, std::string> prepare_tls_stream(Stream& stream, std::string_view host)
{
    return prepare_tls_client(stream.native_handle(), host);
}

enum class TlsFailure {
    untrusted_certificate, // chain does not lead to a trusted root, expired, self-signed ...
    host_name_mismatch,    // a trusted certificate for another name or address
    other,                 // protocol, version, connection ...
};

// Classifies a failed handshake from the connection's verification result and the error
// the handshake returned.
TlsFailure classify_tls_failure(const SSL* ssl, const std::error_code& handshake_error);

// A short lower-case text for a failed handshake. Certificate problems always contain the
// word "certificate", so the advice given for connection errors can recognise them.
std::string describe_tls_failure(const SSL* ssl, const std::error_code& handshake_error);

} // namespace wh::platform

#include "platform/curl_common.hpp"

#include <cstdlib>
#include <mutex>
#include <openssl/ssl.h>

namespace wh::platform {

namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Verifies with the program's own roots instead of libcurl's compiled-in bundle, so
// SSL_CERT_FILE and SSL_CERT_DIR mean the same for HTTP as for IMAP and SMTP.
CURLcode use_program_roots(CURL*, void* ssl_ctx, void* user)
{
    auto* ours = static_cast<asio::ssl::context*>(user);
    auto* theirs = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_cert_store(theirs, SSL_CTX_get_cert_store(ours->native_handle()));
    SSL_CTX_set_min_proto_version(theirs, TLS1_2_VERSION);
    return CURLE_OK;
}

} // namespace

void curl_global_setup()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool curl_list_append(CurlList& list, const std::string& line)
{
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr)
        return false;
    (void)list.release();
    list.reset(next);
    return true;
}

std::optional<CurlUrlParts> curl_url_parts(std::string_view text)
{
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    const std::string owned(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr)
            return {};
        std::string out(value);
        curl_free(value);
        return out;
    };
    CurlUrlParts parts;
    parts.scheme = part(CURLUPART_SCHEME, 0);
    parts.host = part(CURLUPART_HOST, 0);
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.port = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    return parts;
}

void curl_set_common_options(CURL* c, const std::string& url, char* errors, asio::ssl::context* tls)
{
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_program_roots);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, tls);
}

} // namespace wh::platform

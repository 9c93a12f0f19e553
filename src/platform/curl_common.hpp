#pragma once
// The libcurl set-up every HTTP client of the program shares: the one-time global start, owners
// of libcurl's handles, reading an address with libcurl's own URL parser, and the options that
// make an easy handle verify servers with the program's roots, refuse redirects and speak only
// http and https over TLS 1.2 or 1.3.

#include <asio/ssl/context.hpp>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wh::platform {

// Runs curl_global_init once per process.
void curl_global_setup();

struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends one line; false when libcurl is out of memory (the list is then unchanged).
bool curl_list_append(CurlList& list, const std::string& line);

// An address as the sending parser reads it. The host keeps libcurl's spelling, without the
// brackets of an IPv6 literal; `port` is the given or the scheme's port, 0 when there is none.
struct CurlUrlParts {
    std::string scheme;
    std::string host;
    long port = 0;
};
// None when libcurl cannot read the text as an address.
std::optional<CurlUrlParts> curl_url_parts(std::string_view text);

// URL, error buffer, no signals, http and https only, no redirects, peer and host verified
// against the roots of `tls`, TLS 1.2 at least. `url`, `errors` and `tls` must outlive the
// transfer.
void curl_set_common_options(CURL* c, const std::string& url, char* errors,
                             asio::ssl::context* tls);

} // namespace wh::platform

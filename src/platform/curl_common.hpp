#pragma once
// The libcurl set-up every HTTP client of the program shares: the library itself, opened the
// first time a transfer needs it, owners of libcurl's handles, reading an address with
// libcurl's own URL parser, and the options that make an easy handle verify servers with the
// program's roots, refuse redirects and speak only http and https over TLS 1.2 or 1.3.
//
// libcurl is opened on first use rather than linked: it brings a dozen libraries of its own
// (LDAP, SASL, SSH, RTMP, GnuTLS and theirs) that would otherwise all be loaded and relocated
// before the window could start, for transfers most starts never make.

#include <asio/ssl/context.hpp>
#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wh::platform {

// The libcurl functions the program calls.
struct CurlApi {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
    void (*url_cleanup)(CURLU*);
    void (*free)(void*);
};

// libcurl, opened and globally set up once per process on the first call; nullptr when it
// cannot be opened (curl_unavailable then says why).
const CurlApi* curl_api();
// The sentence for a transfer that cannot start because libcurl could not be opened.
std::string curl_unavailable();

// Handles exist only once libcurl is open.
struct CurlEasyDeleter {
    void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends one line; false when libcurl is out of memory or cannot be opened (the list is then
// unchanged).
bool curl_list_append(CurlList& list, const std::string& line);

// An address as the sending parser reads it. The host keeps libcurl's spelling, without the
// brackets of an IPv6 literal; `port` is the given or the scheme's port, 0 when there is none.
struct CurlUrlParts {
    std::string scheme;
    std::string host;
    long port = 0;
};
// None when libcurl cannot read the text as an address (or cannot be opened).
std::optional<CurlUrlParts> curl_url_parts(std::string_view text);

// URL, error buffer, no signals, http and https only, no redirects, peer and host verified
// against the roots of `tls`, TLS 1.2 at least, sockets closed on exec. `url`, `errors` and
// `tls` must outlive the transfer.
void curl_set_common_options(CURL* c, const std::string& url, char* errors,
                             asio::ssl::context* tls);

// The header, body and progress callbacks of a transfer, each called with `user`.
void curl_set_callbacks(CURL* c, curl_write_callback on_header, curl_write_callback on_data,
                        curl_xferinfo_callback on_progress, void* user);

} // namespace wh::platform

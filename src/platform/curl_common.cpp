/*
 * Loads libcurl at run time, keeps its functions in one process-wide table, and puts the settings
 * shared by HTTP transfers on a handle. The first call to curl_api or curl_unavailable triggers
 * the load, and its outcome, good or bad, is kept for the life of the process. The helpers that
 * take an easy handle use the table unchecked, as a handle can only come from a loaded library;
 * those that start from plain text check it and report failure.
 */
#include "platform/curl_common.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace wh::platform {

namespace {

// The library's name as the linker would have recorded it: the ABI the headers describe.
constexpr const char* library_name = "libcurl.so.4";

// `api` may be partly filled after a failure, so it counts only when `ready` is set; otherwise
// `why` holds the reason.
struct Opened {
    CurlApi api{};
    bool ready = false;
    std::string why;
};

// The cast takes its type from `out` and nothing checks it, so a CurlApi member must match the
// function's real signature.
template <typename Function> bool find(void* library, const char* name, Function& out)
{
    out = reinterpret_cast<Function>(dlsym(library, name));
    return out != nullptr;
}

Opened open_library()
{
    Opened opened;
    const auto fail = [&opened](const std::string& reason) {
        opened.why = std::string("the HTTP library (") + library_name + ") " + reason;
        return opened;
    };
    // RTLD_NOW binds the library's functions here, so an unresolved one fails now rather than in
    // mid-transfer; RTLD_LOCAL keeps libcurl's symbols out of other libraries' lookups.
    void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears the message it returns, so it is read once.
        const char* detail = dlerror();
        return fail(std::string("could not be opened") +
                    (detail != nullptr ? std::string(": ") + detail : std::string()));
    }
    CurlApi& api = opened.api;
    using GlobalInit = CURLcode (*)(long);
    GlobalInit global_init = nullptr;
    const bool found =
        find(library, "curl_global_init", global_init) &&
        find(library, "curl_easy_init", api.easy_init) &&
        find(library, "curl_easy_setopt", api.easy_setopt) &&
        find(library, "curl_easy_perform", api.easy_perform) &&
        find(library, "curl_easy_getinfo", api.easy_getinfo) &&
        find(library, "curl_easy_cleanup", api.easy_cleanup) &&
        find(library, "curl_easy_strerror", api.easy_strerror) &&
        find(library, "curl_slist_append", api.slist_append) &&
        find(library, "curl_slist_free_all", api.slist_free_all) &&
        find(library, "curl_url", api.url) && find(library, "curl_url_set", api.url_set) &&
        find(library, "curl_url_get", api.url_get) &&
        find(library, "curl_url_cleanup", api.url_cleanup) && find(library, "curl_free", api.free);
    if (!found) // an older libcurl than the one the program was built for
        return fail("lacks functions the program needs");
    // Global set-up must precede the first handle; running inside the static of opened(), it
    // happens on one thread only.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return fail("could not start");
    opened.ready = true;
    return opened;
}

const Opened& opened()
{
    // Opened once, by whichever thread asks first; the others wait for it.
    static const Opened once = open_library();
    return once;
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_api()->url_cleanup(u); }
};

// Verifies with the program's own roots instead of libcurl's compiled-in bundle, so
// SSL_CERT_FILE and SSL_CERT_DIR mean the same for HTTP as for IMAP and SMTP.
CURLcode use_program_roots(CURL*, void* ssl_ctx, void* user)
{
    auto* ours = static_cast<asio::ssl::context*>(user);
    auto* theirs = static_cast<SSL_CTX*>(ssl_ctx);
    // set1 takes a reference of its own to the store, so each context can be freed without regard
    // to the other.
    SSL_CTX_set1_cert_store(theirs, SSL_CTX_get_cert_store(ours->native_handle()));
    SSL_CTX_set_min_proto_version(theirs, TLS1_2_VERSION);
    return CURLE_OK;
}

// The library's sockets, opened closed on exec: a program started while a request runs (the
// web view's own processes among them) never holds the connection.
curl_socket_t open_socket_closed_on_exec(void*, curlsocktype, curl_sockaddr* address)
{
    // A failure returns -1, which libcurl knows as CURL_SOCKET_BAD.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

const CurlApi* curl_api()
{
    const Opened& library = opened();
    return library.ready ? &library.api : nullptr;
}

std::string curl_unavailable()
{
    return opened().why;
}

bool curl_list_append(CurlList& list, const std::string& line)
{
    const CurlApi* api = curl_api();
    if (api == nullptr)
        return false;
    curl_slist* next = api->slist_append(list.get(), line.c_str());
    if (next == nullptr)
        return false;
    (void)list.release();
    // libcurl returns the list's head, which is the same pointer when the list already had lines.
    // Without the release above, reset would free the very list it is to keep.
    list.reset(next);
    return true;
}

std::optional<CurlUrlParts> curl_url_parts(std::string_view text)
{
    const CurlApi* api = curl_api();
    if (api == nullptr)
        return std::nullopt;
    std::unique_ptr<CURLU, CurlUrlDeleter> url(api->url());
    // The view may lack a terminating null, which url_set needs.
    const std::string owned(text);
    if (!url || api->url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    // A part the address lacks reads as empty. The text libcurl hands out is its own allocation
    // and goes back through its own free.
    auto part = [&](CURLUPart which, unsigned flags) -> std::string {
        char* value = nullptr;
        if (api->url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr)
            return {};
        std::string out(value);
        api->free(value);
        return out;
    };
    CurlUrlParts parts;
    parts.scheme = part(CURLUPART_SCHEME, 0);
    parts.host = part(CURLUPART_HOST, 0);
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    // The flag fills in the scheme's port: an https address without one gives 443.
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.port = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
    return parts;
}

void curl_set_common_options(CURL* c, const std::string& url, char* errors, asio::ssl::context* tls)
{
    const CurlApi& api = *curl_api();
    api.easy_setopt(c, CURLOPT_URL, url.c_str());
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    // Keeps libcurl from using signals for time-outs, which do not mix with several threads.
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Lowest and highest version share one long, the maximum in its upper bits.
    api.easy_setopt(c, CURLOPT_SSLVERSION,
                    static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                        static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    api.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_program_roots);
    api.easy_setopt(c, CURLOPT_SSL_CTX_DATA, tls);
    api.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket_closed_on_exec);
}

void curl_set_callbacks(CURL* c, curl_write_callback on_header, curl_write_callback on_data,
                        curl_xferinfo_callback on_progress, void* user)
{
    const CurlApi& api = *curl_api();
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(c, CURLOPT_HEADERDATA, user);
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    api.easy_setopt(c, CURLOPT_WRITEDATA, user);
    // Progress reports are off by default, and on_progress would then never be called.
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, user);
}

} // namespace wh::platform

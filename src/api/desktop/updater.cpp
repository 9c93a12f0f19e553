/*
 * Finds, downloads, verifies and installs a newer copy of the program. A check asks the feed for
 * its manifest and keeps the offer in found_; a download fetches that offer's package and keeps
 * the verified bytes in package_; an install takes those bytes and writes them over the program
 * file. The calls must run in that order, since a completed check drops the package held so far.
 * The two fields have a mutex each, and neither lock is held across a network wait.
 */
#include "api/desktop/updater.hpp"

#include "core/guarded_http.hpp"
#include "core/test_only.hpp"
#include "core/url.hpp"
#include "platform/json.hpp"
#include "platform/minisign.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace wh::api {

namespace {

constexpr int max_redirects = 4;

// Dotted numbers, an optional pre-release after "-" (dot-separated words of letters, digits
// and "-") and optional build words after "+", which do not count; none when unreadable.
struct Version {
    // read_version pads this to exactly four entries, so 1.2 and 1.2.0 both become 1, 2, 0, 0 and
    // compare equal.
    std::vector<unsigned long> numbers;
    std::vector<std::string> pre;
};

constexpr std::size_t longest_version = 64;

bool is_digits(std::string_view word)
{
    return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated words of letters, digits and "-"; none when a word is empty or holds anything
// else.
std::optional<std::vector<std::string>> read_words(std::string_view text)
{
    std::vector<std::string> words;
    for (;;) {
        auto dot = text.find('.');
        auto word = text.substr(0, dot);
        if (word.empty() || word.find_first_not_of("0123456789"
                                                   "abcdefghijklmnopqrstuvwxyz"
                                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                                std::string_view::npos)
            return std::nullopt;
        words.emplace_back(word);
        if (dot == std::string_view::npos)
            return words;
        text.remove_prefix(dot + 1);
    }
}

// Cuts the text from the back: build words after the first + go first, then the pre-release after
// the first -, and the rest must be one to four numbers. For example v1.2-beta.2+linux gives the
// numbers 1, 2, 0, 0 and the words beta and 2. The order matters because build words may hold a -
// themselves, which would otherwise be taken for the start of a pre-release.
std::optional<Version> read_version(std::string_view text)
{
    if (text.size() > longest_version)
        return std::nullopt;
    if (text.starts_with('v'))
        text.remove_prefix(1);
    // The build words do not count, but they are shown with the version: only plain words.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!read_words(text.substr(plus + 1)))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = read_words(text.substr(dash + 1));
        if (!pre)
            return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    while (!text.empty()) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        unsigned long n = 0;
        // from_chars takes no sign or space and reports a number too large for unsigned long;
        // requiring it to reach the end of the part refuses text such as 2x.
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size())
            return std::nullopt;
        v.numbers.push_back(n);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
        if (text.empty())
            return std::nullopt;
    }
    if (v.numbers.empty() || v.numbers.size() > 4)
        return std::nullopt;
    v.numbers.resize(4, 0);
    return v;
}

// The order of two pre-release words: numbers by value and below words with letters, which
// compare as text.
int compare_pre_word(std::string_view a, std::string_view b)
{
    const bool a_number = is_digits(a);
    const bool b_number = is_digits(b);
    if (a_number != b_number)
        return a_number ? -1 : 1;
    if (a_number) {
        // Without leading zeros the longer number is the larger and equal lengths compare
        // correctly as text, so nothing is converted and nothing can overflow. 9 against 10 is
        // decided by length, 007 equals 7, and a word of zeros becomes empty.
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// A release is newer than its pre-releases; between pre-releases the first differing word
// decides, and with all shared words equal the longer list is newer.
bool pre_release_newer(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    if (a.empty() != b.empty())
        return a.empty();
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int order = compare_pre_word(a[i], b[i]); order != 0)
            return order > 0;
    // beta.1 is newer than beta, and two equal lists give false, so the same version never counts
    // as an update.
    return a.size() > b.size();
}

// The "version:" word of a trusted comment.
std::optional<std::string> signed_version(std::string_view comment)
{
    // Walks the words between spaces and tabs and returns the first match: timestamp:5
    // version:1.2.0 gives 1.2.0. Nothing after the colon gives an empty string, not none.
    std::size_t at = 0;
    while (at < comment.size()) {
        while (at < comment.size() && (comment[at] == ' ' || comment[at] == '\t'))
            ++at;
        auto end = comment.find_first_of(" \t", at);
        auto word = comment.substr(at, end == std::string_view::npos ? end : end - at);
        if (word.starts_with("version:"))
            return std::string(word.substr(8));
        if (end == std::string_view::npos)
            break;
        at = end;
    }
    return std::nullopt;
}

// Updates come from the maker's servers: never from this computer or its local network, except
// the loopback test servers that test builds and test-only copies use.
bool address_allowed(bool test_only, bool allow_emulator_host, bool allow_loopback,
                     const core::IpAddress& address)
{
    return core::is_public_address(core::address_mode(test_only, allow_emulator_host), address) ||
           (allow_loopback && core::is_public_address(core::AddressMode::test_only, address));
}

// Looks the host up and keeps only the addresses an update may come from, so a name that
// points into the local network is refused before anything connects.
platform::HttpResolver update_resolver(platform::HttpResolver inner, bool test_only,
                                       bool allow_emulator_host, bool allow_loopback)
{
    return core::public_address_resolver(
        inner ? std::move(inner) : core::system_resolver(),
        [=](const core::IpAddress& address) {
            return address_allowed(test_only, allow_emulator_host, allow_loopback, address);
        },
        std::string(core::local_address_refusal));
}

std::string system_words(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// Writes the bytes beside `target` and renames them over it, executable by the user.
std::expected<void, std::string> replace_program_file(const std::filesystem::path& target,
                                                      std::string_view bytes)
{
    // The temporary file sits in the target's own directory because rename works only within one
    // file system. mkstemp fills in the six X characters in place, so temp holds the real name
    // afterwards.
    std::string temp =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return std::unexpected(system_words(errno));
    // Takes the error as a value because close and unlink may overwrite errno before it is turned
    // into words.
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(system_words(error));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp gives the file no execute bits, so they are set here. fsync comes before the rename
    // so that the contents reach the disk before the program's name points to them.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)
        return fail(errno);
    // fail isn't used from here on: Linux releases the descriptor even when close reports an
    // error, and closing it again could hit a number another thread has since been given.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(system_words(error));
    }
    // The old file stays untouched up to here, and a running copy goes on using its old contents
    // after the name is replaced.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(system_words(error));
    }
    return {};
}

} // namespace

std::string current_update_platform()
{
    struct utsname name {};
    std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
    return "linux-" + machine;
}

// Runs on the feed's address, the package's address and redirects, so one rule covers them all.
// Http to a host that isn't loopback fails even where allow_loopback_http is set.
std::expected<void, std::string> validate_update_feed_url(bool test_only, bool allow_emulator_host,
                                                          std::string_view url,
                                                          bool allow_loopback_http)
{
    auto parsed = core::parse_url(url);
    if (!parsed || parsed->host_kind == core::UrlHostKind::none ||
        parsed->host_kind == core::UrlHostKind::empty)
        return std::unexpected(std::string(url) + " isn't a web address.");
    if (auto guard = core::check_test_server_host(test_only, allow_emulator_host, parsed->host);
        !guard)
        return std::unexpected(guard.error().message);
    if (parsed->scheme != "https" &&
        !(parsed->scheme == "http" && allow_loopback_http && core::is_loopback_host(parsed->host)))
        return std::unexpected(std::string("Updates must come over https."));
    // A host written as an address is judged here; a name is judged once it is looked up.
    if (parsed->host_kind == core::UrlHostKind::ipv4 ||
        parsed->host_kind == core::UrlHostKind::ipv6) {
        std::string_view host = parsed->host;
        if (host.starts_with('[') && host.ends_with(']'))
            host = host.substr(1, host.size() - 2);
        auto address = core::parse_ip_address(host);
        if (!address ||
            !address_allowed(test_only, allow_emulator_host, allow_loopback_http, *address))
            return std::unexpected(std::string(core::local_address_refusal));
    }
    return {};
}

bool is_newer_version(std::string_view offered, std::string_view running)
{
    auto a = read_version(offered);
    auto b = read_version(running);
    if (!a || !b)
        return false;
    // Vectors compare number by number from the left: 1.10.0 beats 1.9.3 since 10 is above 9.
    // Pre-release words count only when all four numbers match.
    if (a->numbers != b->numbers)
        return a->numbers > b->numbers;
    return pre_release_newer(a->pre, b->pre);
}

Updater::Updater(platform::Runtime& runtime, UpdaterOptions options)
    : runtime_(runtime), options_(std::move(options))
{
}

// Shared by check() and download(), which set the size limit and judge the HTTP status themselves.
// The url reference is read inside the coroutine, so the string must live until the await ends;
// both callers pass one held in their own frame.
asio::awaitable<std::expected<platform::HttpResponse, std::string>>
Updater::fetch(const std::string& url, std::size_t limit, const char* accept)
{
    platform::HttpSettings settings;
    // The default request_timeout of 60 seconds gives 20 for connecting and 60 for the whole
    // request; a timeout of 5 seconds caps both at 5.
    settings.connect_timeout =
        std::min(options_.request_timeout, std::chrono::milliseconds(std::chrono::seconds(20)));
    settings.total_timeout = options_.request_timeout;
    settings.max_body_bytes = limit;
    settings.tls = options_.tls;
    settings.resolver = update_resolver(options_.resolver, options_.test_only,
                                        options_.allow_emulator_host, options_.allow_loopback_http);
    settings.headers = {{"User-Agent", "WrenHollow/" + options_.running_version}};
    const bool test_only = options_.test_only;
    const bool emulator = options_.allow_emulator_host;
    const bool loopback_http = options_.allow_loopback_http;
    settings.redirect_policy = [=](const platform::RedirectAttempt& attempt) {
        if (attempt.previous.size() > max_redirects)
            return platform::RedirectDecision::fail("The update server redirected too often.");
        if (auto ok =
                validate_update_feed_url(test_only, emulator, attempt.next_url, loopback_http);
            !ok)
            return platform::RedirectDecision::fail(ok.error());
        // Go to the address as it was judged, not as the HTTP library reads it.
        auto judged = core::parse_url(attempt.next_url);
        return platform::RedirectDecision::follow(judged ? judged->href() : std::string());
    };
    auto client = platform::HttpClient::create(std::move(settings));
    if (!client)
        co_return std::unexpected(client.error());
    // The address as it was judged, like every redirect.
    auto judged = core::parse_url(url);
    if (!judged)
        co_return std::unexpected(url + " isn't a web address.");
    platform::HttpRequest request;
    request.url = judged->href();
    request.headers = {{"Accept", accept}};
    auto response = co_await (*client)->request(runtime_, std::move(request));
    if (!response) {
        if (response.error().kind == platform::HttpErrorKind::too_large)
            co_return std::unexpected(std::string("The update server sent more than expected."));
        co_return std::unexpected(response.error().message);
    }
    co_return std::move(*response);
}

// Stores its result only at the end: failures return before found_ and package_ are touched, so an
// earlier offer survives a failed check. Success with an empty optional means there is nothing
// newer.
asio::awaitable<std::expected<std::optional<FoundUpdate>, std::string>> Updater::check()
{
    if (!options_.feed)
        co_return std::unexpected(std::string("This copy of WrenHollow can't update itself."));
    const UpdateFeed feed = *options_.feed;
    if (auto ok = validate_update_feed_url(options_.test_only, options_.allow_emulator_host,
                                           feed.url, options_.allow_loopback_http);
        !ok)
        co_return std::unexpected(ok.error());
    auto response = co_await fetch(feed.url, options_.max_manifest_bytes, "application/json");
    if (!response)
        co_return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected("Update feed request failed with status: " +
                                  platform::http_status_text(response->status));
    auto manifest = platform::parse_json(response->body);
    std::optional<FoundUpdate> offer;
    try {
        if (!manifest || !manifest->is_object() || !manifest->contains("version") ||
            !(*manifest)["version"].is_string())
            co_return std::unexpected(
                std::string("The update feed's answer isn't an update manifest."));
        const std::string version = (*manifest)["version"].get<std::string>();
        // A version that cannot be read says nothing about being up to date.
        if (!read_version(version))
            co_return std::unexpected(
                std::string("The update feed's answer isn't an update manifest."));
        // The platform entry is read only for a newer version, so a manifest without this platform
        // is an error just when there is something to install.
        if (is_newer_version(version, options_.running_version)) {
            const auto& platforms = manifest->value("platforms", nlohmann::json::object());
            if (!platforms.is_object() || !platforms.contains(options_.platform))
                co_return std::unexpected("The update feed offers version " + version +
                                          " but nothing for this computer.");
            const auto& entry = platforms[options_.platform];
            if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
                !entry.contains("signature") || !entry["signature"].is_string())
                co_return std::unexpected(
                    std::string("The update feed's answer isn't an update manifest."));
            FoundUpdate found;
            found.version = version;
            if (auto notes = manifest->find("notes");
                notes != manifest->end() && notes->is_string())
                found.notes = notes->get<std::string>();
            found.url = entry["url"].get<std::string>();
            found.signature = entry["signature"].get<std::string>();
            if (auto ok = validate_update_feed_url(options_.test_only, options_.allow_emulator_host,
                                                   found.url, options_.allow_loopback_http);
                !ok)
                co_return std::unexpected(ok.error());
            offer = std::move(found);
        }
    } catch (const std::exception&) {
        co_return std::unexpected(
            std::string("The update feed's answer isn't an update manifest."));
    }
    {
        // An empty offer is stored too, so being up to date clears an older one and download()
        // finds nothing.
        std::unique_lock lock(found_mutex_);
        found_ = offer;
    }
    {
        // A package fetched for an earlier offer must not be installed under the new one.
        std::lock_guard lock(package_mutex_);
        package_.reset();
    }
    co_return offer;
}

// Works in the order key, fetch, status, signature, signed version. The step in a failure tells
// the caller whether the transfer or the verification went wrong, and a failure leaves package_ as
// it was.
asio::awaitable<std::expected<void, UpdateFailure>> Updater::download()
{
    using sync::UpdateStep;
    std::optional<FoundUpdate> found;
    {
        // Copied out so that the lock isn't held during the download and a check() in between
        // cannot change the offer being worked on.
        std::shared_lock lock(found_mutex_);
        found = found_;
    }
    if (!found)
        co_return std::unexpected(
            UpdateFailure{UpdateStep::download, "No update was found to download."});
    // Read before the fetch, so an unreadable key fails at once and not after a transfer of up to
    // max_package_bytes.
    auto key = platform::read_minisign_key(options_.feed ? options_.feed->public_key : "");
    if (!key)
        co_return std::unexpected(UpdateFailure{UpdateStep::verify, key.error()});
    auto response =
        co_await fetch(found->url, options_.max_package_bytes, "application/octet-stream");
    if (!response)
        co_return std::unexpected(UpdateFailure{UpdateStep::download, response.error()});
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(
            UpdateFailure{UpdateStep::download, "Download request failed with status: " +
                                                    platform::http_status_text(response->status)});
    auto verified = platform::verify_minisign(response->body, found->signature, *key);
    if (!verified)
        co_return std::unexpected(UpdateFailure{UpdateStep::verify, verified.error()});
    auto version = signed_version(verified->trusted_comment);
    // Compared as text, not by value: a manifest offering v1.2.0 is refused when the signature
    // says version:1.2.0.
    if (!version || *version != found->version)
        co_return std::unexpected(
            UpdateFailure{UpdateStep::verify,
                          "The update's signature doesn't name version " + found->version + "."});
    // Judges the signed word itself, so the final say on being newer doesn't rest on the manifest.
    if (!is_newer_version(*version, options_.running_version))
        co_return std::unexpected(
            UpdateFailure{UpdateStep::verify, "The signed update isn't newer than this copy."});
    {
        std::lock_guard lock(package_mutex_);
        // Moved, not copied, since the body may be hundreds of megabytes; the version goes along
        // so that install() can match it to found_.
        package_ = std::pair{found->version, std::move(response->body)};
    }
    co_return std::expected<void, UpdateFailure>{};
}

std::expected<void, std::string> Updater::install()
{
    if (options_.test_only)
        return std::unexpected(
            std::string("Test-only mode: the update was downloaded and checked, not installed."));
    std::optional<std::pair<std::string, std::string>> package;
    {
        // Takes the package out, which keeps the lock short and lets only one of two calls have
        // it. It isn't put back: after a later failure install() needs a new download().
        std::lock_guard lock(package_mutex_);
        package.swap(package_);
    }
    if (!package)
        return std::unexpected(std::string("No update has been downloaded."));
    // Doesn't wait: when a check() is storing its result at this moment, the call ends with a
    // message.
    std::shared_lock lock(found_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return std::unexpected(std::string("The update is still being checked."));
    // A check() since the download may have replaced or cleared the offer, so the package must
    // still carry the offered version.
    if (!found_ || found_->version != package->first)
        return std::unexpected(std::string("No update was found."));
    lock.unlock();
    if (options_.installed_path.empty())
        return std::unexpected(std::string("The program's own file couldn't be found."));
    if (auto replaced = replace_program_file(options_.installed_path, package->second); !replaced)
        return std::unexpected(replaced.error());
    // The new file is already in place here and a failed restart doesn't undo that, so the message
    // asks the user to reopen the program. With no restart function, success means only that the
    // file was replaced.
    if (options_.restart)
        if (auto restarted = options_.restart(options_.installed_path); !restarted)
            return std::unexpected("WrenHollow couldn't restart into the new version (" +
                                   restarted.error() + "). Quit it and open it again.");
    return {};
}

} // namespace wh::api

#pragma once
// The self-updater: asks the feed for its manifest, compares versions, downloads the package
// for this platform, checks its minisign signature and keeps it in memory until a restart
// installs it over the program file.
//
// The manifest is JSON: {"version": "1.2.0", "notes": "…", "platforms": {"linux-x86_64":
// {"url": "https://…", "signature": "<minisign signature file, as text or base64>"}}}. The
// signature's trusted comment must carry "version:1.2.0", so that the version installed is
// the signed one and never an older signed package offered under a newer number.

#include "api/state/desktop_host.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace wh::api {

// The manifest's key for this machine, e.g. "linux-x86_64".
std::string current_update_platform();

// Accepts https; http only to a loopback host and only where `allow_loopback_http` (test
// builds); before that, the test-only guard. A host written as an address must not be this
// computer or its local network (loopback only where `allow_loopback_http`, or in test-only
// mode). The sentence otherwise.
std::expected<void, std::string> validate_update_feed_url(bool test_only, bool allow_emulator_host,
                                                          std::string_view url,
                                                          bool allow_loopback_http);

// Whether `offered` is a newer release than `running` (dotted numbers; a release is newer than
// its pre-releases, which compare word by word, numbers by value). A version that cannot be
// read (or is longer than 64 characters) is never newer.
bool is_newer_version(std::string_view offered, std::string_view running);

struct UpdaterOptions {
    std::expected<UpdateFeed, sync::BlockedReason> feed =
        std::unexpected(sync::BlockedReason::notConfigured);
    bool test_only = false;
    bool allow_emulator_host = false;
    // Test builds: this computer may serve updates, over http too.
    bool allow_loopback_http = false;
    std::string running_version = "1.0.0";
    std::string platform = current_update_platform();
    std::size_t max_manifest_bytes = 1 << 20;
    std::size_t max_package_bytes = std::size_t(512) << 20;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
    // Roots for the feed's server; the program's usual roots when empty.
    platform::TlsContextPtr tls;
    // The address lookup (the system's when empty); its answers are judged like addresses.
    platform::HttpResolver resolver;
    // The program file an install replaces, and the restart into it: in the program it never
    // returns when it works, else it answers why the new copy couldn't start (tests give their
    // own).
    std::filesystem::path installed_path;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> restart;
};

class Updater {
public:
    Updater(platform::Runtime& runtime, UpdaterOptions options);

    std::expected<UpdateFeed, sync::BlockedReason> feed() const { return options_.feed; }

    asio::awaitable<std::expected<std::optional<FoundUpdate>, std::string>> check();
    asio::awaitable<std::expected<void, UpdateFailure>> download();
    // Writes the downloaded package over the program file and restarts into it.
    std::expected<void, std::string> install();

private:
    asio::awaitable<std::expected<platform::HttpResponse, std::string>>
    fetch(const std::string& url, std::size_t limit, const char* accept);

    platform::Runtime& runtime_;
    UpdaterOptions options_;

    mutable std::shared_mutex found_mutex_;
    std::optional<FoundUpdate> found_;

    // The verified package with the version it was downloaded for.
    std::mutex package_mutex_;
    std::optional<std::pair<std::string, std::string>> package_;
};

} // namespace wh::api

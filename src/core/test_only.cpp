/*
 * Decides which server hosts, account addresses and data folder a test-only run may use, and hands
 * file privacy to the platform helpers. With the mode off, the host and address checks accept at
 * once and the normal data folder is returned. With it on, a check either accepts or returns a
 * refusal carrying a full sentence. The loopback test reads the host's text alone and resolves no
 * name.
 */
#include "core/test_only.hpp"

#include "core/records.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace wh::core {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

bool is_loopback_host(std::string_view host)
{
    std::string_view text = trim_white_space(host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (equals_ignoring_ascii_case(text, "localhost"))
        return true;
    const std::string address(text);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1)
        return bytes[0] == 127;
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
        return false;
    static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == loopback)
        return true;
    const bool mapped =
        std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
        bytes[10] == 0xFF && bytes[11] == 0xFF;
    return mapped && bytes[12] == 127;
}

std::expected<void, TestOnlyRefusal>
check_test_server_host(bool test_only, bool allow_emulator_host, std::string_view host)
{
    if (!test_only || is_loopback_host(host))
        return {};
    if (allow_emulator_host && trim_white_space(host) == "10.0.2.2")
        return {};
    return std::unexpected(TestOnlyRefusal{
        "Test-only mode (an AI agent is running WrenHollow): only local test servers are "
        "allowed, not " +
        std::string(host) + "."});
}

std::expected<void, TestOnlyRefusal> check_test_account_address(bool test_only,
                                                                std::string_view address)
{
    if (!test_only)
        return {};
    const std::string_view trimmed = trim_white_space(address);
    const auto at = trimmed.rfind('@');
    if (at != std::string_view::npos && at > 0 &&
        equals_ignoring_ascii_case(trimmed.substr(at + 1), test_account_domain))
        return {};
    return std::unexpected(TestOnlyRefusal{
        "Test-only mode (an AI agent is running WrenHollow): only test accounts at @" +
        std::string(test_account_domain) + " are allowed, not " + std::string(address) + "."});
}

bool has_agent_segment(std::string_view identifier)
{
    // The search starts after the first dot, so the first segment does not count: "com.agent.mail"
    // matches, "agent.mail" and "com.agents" do not.
    std::size_t dot = identifier.find('.');
    while (dot != std::string_view::npos) {
        const std::size_t next = identifier.find('.', dot + 1);
        const std::size_t end = next == std::string_view::npos ? identifier.size() : next;
        if (identifier.substr(dot + 1, end - dot - 1) == "agent")
            return true;
        dot = next;
    }
    return false;
}

std::filesystem::path choose_data_directory(const TestOnlySettings& settings,
                                            const std::filesystem::path& normal_directory,
                                            std::span<const std::string> arguments)
{
    if (!settings.test_only)
        return normal_directory;
    if (settings.dev_switches) {
        const auto keep = std::find(arguments.begin(), arguments.end(), "--dev-keep-database");
        if (keep != arguments.end() && keep + 1 != arguments.end()) {
            const std::string& name = *(keep + 1);
            // Letters, digits and hyphens leave no way to write a path separator or "..", so the
            // kept folder stays directly under base_directory. A missing or refused name falls
            // through to the throwaway folder.
            const bool valid = !name.empty() && name.size() <= 64 &&
                               std::all_of(name.begin(), name.end(), [](char c) {
                                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                          (c >= '0' && c <= '9') || c == '-';
                               });
            if (valid)
                return settings.base_directory / ("WrenHollowTestOnlyKept-" + name);
        }
    }
    return settings.throwaway_directory;
}

std::expected<void, PrivateFileError> ensure_private_dir(const std::filesystem::path& path)
{
    return platform::ensure_private_folder(path);
}

std::expected<void, PrivateFileError> ensure_owner_only_file(const std::filesystem::path& path)
{
    return platform::ensure_private_file(path);
}

} // namespace wh::core

#pragma once
// The rules that keep a test-only copy (one driven by an AI agent) away from real servers,
// real accounts and the user's data, and the helpers that keep our files private.

#include "platform/private_files.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace wh::core {

// The domain of test accounts: fifteen characters under the reserved ".test" domain.
inline constexpr std::string_view test_account_domain = "wrenhollow.test";

struct TestOnlySettings {
    std::filesystem::path base_directory;      // where kept test databases are made
    std::filesystem::path throwaway_directory; // the data folder of this run
    bool test_only = false;
    bool dev_switches = false;        // development switches honoured (test builds only)
    bool allow_emulator_host = false; // "10.0.2.2" counts as a test server
};

// A refusal of the guard, with the sentence for the user.
struct TestOnlyRefusal {
    std::string message;
};

std::expected<void, TestOnlyRefusal>
check_test_server_host(bool test_only, bool allow_emulator_host, std::string_view host);
bool is_loopback_host(std::string_view host);
std::expected<void, TestOnlyRefusal> check_test_account_address(bool test_only,
                                                                std::string_view address);
bool has_agent_segment(std::string_view identifier);
std::filesystem::path choose_data_directory(const TestOnlySettings& settings,
                                            const std::filesystem::path& normal_directory,
                                            std::span<const std::string> arguments);

// Why a private file or folder could not be set up: the system's error and a sentence
// naming the path.
using PrivateFileError = platform::FileError;

// Creates the folder (and missing parents) when needed and forces its mode to 0700. An
// existing path must be a real folder (not a link) owned by this user.
std::expected<void, PrivateFileError> ensure_private_dir(const std::filesystem::path& path);
// Forces an existing file to mode 0600; a missing file is fine and is not created.
std::expected<void, PrivateFileError> ensure_owner_only_file(const std::filesystem::path& path);

} // namespace wh::core

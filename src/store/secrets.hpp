#pragma once
// Where passwords, sign-in tokens and AI keys live: the desktop's Secret Service, or a map in
// memory for test-only copies. Values never appear in errors, debug texts or logs.

#include <asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wh::platform {
class Runtime;
}

namespace wh::store {

// The service name every key-store entry is filed under.
inline constexpr std::string_view secret_service_name = "app.wrenhollow.WrenHollow";

// The entry of the password of an identity with its own outgoing server.
inline std::string identity_secret_key(std::string_view identity_id)
{
    return "identity:" + std::string(identity_id);
}

struct SecretStoreError {
    std::string description; // the key store's own words; never holds a secret

    std::string sentence() const { return "The system's password store refused: " + description; }
};

std::string format_secret_store_error(const SecretStoreError& error);

class SecretStore {
public:
    virtual ~SecretStore() = default;
    virtual std::expected<void, SecretStoreError> set_secret(std::string_view key,
                                                             std::string_view value) = 0;
    // None when the key has no entry.
    virtual std::expected<std::optional<std::string>, SecretStoreError>
    get_secret(std::string_view key) = 0;
    // Succeeds also when the key had no entry.
    virtual std::expected<void, SecretStoreError> delete_secret(std::string_view key) = 0;
    // Names the implementation, nothing more.
    virtual std::string debug_text() const = 0;
};

class MemorySecrets final : public SecretStore {
public:
    std::expected<void, SecretStoreError> set_secret(std::string_view key,
                                                     std::string_view value) override;
    std::expected<std::optional<std::string>, SecretStoreError>
    get_secret(std::string_view key) override;
    std::expected<void, SecretStoreError> delete_secret(std::string_view key) override;
    std::string debug_text() const override { return "MemorySecrets"; }

private:
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

// Items on the session bus's Secret Service with the attributes service (the application
// identifier), username (the key), target "default" and application. Calls block for the
// bus exchange.
class SystemSecrets final : public SecretStore {
public:
    std::expected<void, SecretStoreError> set_secret(std::string_view key,
                                                     std::string_view value) override;
    std::expected<std::optional<std::string>, SecretStoreError>
    get_secret(std::string_view key) override;
    std::expected<void, SecretStoreError> delete_secret(std::string_view key) override;
    std::string debug_text() const override { return "SystemSecrets"; }
};

std::shared_ptr<SecretStore> new_secret_store(bool test_only);

// The key store's three operations made from a task. The store may be a D-Bus service whose
// locked keyring waits for the user to unlock it, so each call runs on the runtime's blocking
// pool and the task thread stays free meanwhile. Without a runtime the call is made in place.
asio::awaitable<std::expected<void, SecretStoreError>>
set_secret_off_task(platform::Runtime* runtime, std::shared_ptr<SecretStore> secrets,
                    std::string key, std::string value);
asio::awaitable<std::expected<std::optional<std::string>, SecretStoreError>>
get_secret_off_task(platform::Runtime* runtime, std::shared_ptr<SecretStore> secrets,
                    std::string key);
asio::awaitable<std::expected<void, SecretStoreError>>
delete_secret_off_task(platform::Runtime* runtime, std::shared_ptr<SecretStore> secrets,
                       std::string key);

} // namespace wh::store

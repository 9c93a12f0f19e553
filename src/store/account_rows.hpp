#pragma once
// Account rows and the server configuration kept with each account as JSON.

#include "core/records.hpp"
#include "core/stored_json.hpp"
#include "platform/sqlite.hpp"
#include "store/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wh::store {

// In this order.
enum class MailProvider : std::uint8_t {
    gmail,
    icloud,
    yahoo,
    outlook,
    fastmail,
    aol,
    zoho,
    gmx,
    proton,
    custom,
};

enum class AuthMethod : std::uint8_t { password, microsoftOAuth };

// The password or tokens live in the secret store under the account id, never here.
struct AccountConfiguration {
    MailProvider provider = MailProvider::gmail;
    std::string username;
    core::ServerEndpoint imap;
    core::ServerEndpoint smtp;
    AuthMethod auth = AuthMethod::password;

    bool operator==(const AccountConfiguration&) const = default;
};

struct StoredAccount {
    std::string id;
    std::string name;
    std::string address;
    std::int64_t colorIndex = 0;
    std::optional<std::string> color;
    AccountConfiguration configuration;
    core::Timestamp createdAt{};

    bool operator==(const StoredAccount&) const = default;
};

std::string_view mail_provider_text(MailProvider provider);
std::optional<MailProvider> parse_mail_provider(std::string_view text);
std::string_view auth_method_text(AuthMethod method);
std::optional<AuthMethod> parse_auth_method(std::string_view text);

std::string write_json(const AccountConfiguration& configuration);
// The object form, or an array of the five values in field order.
std::expected<AccountConfiguration, core::JsonError>
read_account_configuration_json(std::string_view text);

StoreResult<StoredAccount> read_account_row(const platform::Statement& row);

} // namespace wh::store

/*
 * Converts an account's configuration to JSON and back, and reads a stored account from a database
 * row whose configuration column holds that JSON. The names of providers and sign-in methods come
 * from two tables shared by writing and reading, so what is written can be read again. A row is
 * read field by field into one reader that keeps the error, and the account is returned only when
 * there is none.
 */
#include "store/account_rows.hpp"

#include "core/records_json_detail.hpp"
#include "core/stored_json_detail.hpp"
#include "store/rows.hpp"

#include <array>

namespace wh::store {

namespace {

namespace json = core::json;

// Indexed by the value of MailProvider, so the order here must follow the enum and each enumerator
// needs an entry. These texts are what gets stored: changing one makes configurations already
// written with it unreadable.
constexpr std::array<std::string_view, 10> provider_texts = {
    "gmail", "icloud", "yahoo", "outlook", "fastmail", "aol", "zoho", "gmx", "proton", "custom"};
// Tied to AuthMethod in the same way.
constexpr std::array<std::string_view, 2> auth_texts = {"password", "microsoftOAuth"};

MailProvider read_provider(const json::InJson& value)
{
    auto text = json::as_text(value, "provider");
    auto provider = parse_mail_provider(text);
    // The dereference below relies on json::fail not returning. The accepted names are listed from
    // the table, so a new provider shows up in the message by itself.
    if (!provider) {
        std::string accepted;
        for (auto name : provider_texts)
            accepted += (accepted.empty() ? "" : ", ") + std::string(name);
        json::fail("provider: unknown value \"" + text + "\", expected one of " + accepted);
    }
    return *provider;
}

AuthMethod read_auth(const json::InJson& value)
{
    auto text = json::as_text(value, "auth");
    auto method = parse_auth_method(text);
    // The names are spelled out in this message, so a new method must be added here as well as to
    // the table.
    if (!method)
        json::fail("auth: unknown value \"" + text + "\", expected password or microsoftOAuth");
    return *method;
}

AccountConfiguration read_configuration(const json::InJson& value)
{
    AccountConfiguration c;
    // Two shapes are accepted: an object with named keys, which is what write_json produces, and
    // an array of exactly five values in the order provider, username, imap, smtp, auth. The size
    // is checked before any element is read.
    if (value.is_array()) {
        if (value.size() != 5)
            json::fail("account configuration: expected 5 values");
        c.provider = read_provider(value[0]);
        c.username = json::as_text(value[1], "username");
        c.imap = json::read_server_endpoint(value[2]);
        c.smtp = json::read_server_endpoint(value[3]);
        c.auth = read_auth(value[4]);
        return c;
    }
    const json::ObjectReader object(value, "account configuration");
    c.provider = read_provider(object.required("provider"));
    c.username = object.text("username");
    c.imap = json::read_server_endpoint(object.required("imap"));
    c.smtp = json::read_server_endpoint(object.required("smtp"));
    c.auth = read_auth(object.required("auth"));
    return c;
}

} // namespace

std::string_view mail_provider_text(MailProvider provider)
{
    // No range check: the value must be one of the enumerators the table covers.
    return provider_texts[static_cast<std::size_t>(provider)];
}

std::optional<MailProvider> parse_mail_provider(std::string_view text)
{
    for (std::size_t i = 0; i < provider_texts.size(); ++i) {
        // The match is exact, case included: "gmail" is found, "Gmail" gives none.
        if (provider_texts[i] == text)
            return static_cast<MailProvider>(i);
    }
    return std::nullopt;
}

std::string_view auth_method_text(AuthMethod method)
{
    return auth_texts[static_cast<std::size_t>(method)];
}

std::optional<AuthMethod> parse_auth_method(std::string_view text)
{
    for (std::size_t i = 0; i < auth_texts.size(); ++i) {
        if (auth_texts[i] == text)
            return static_cast<AuthMethod>(i);
    }
    return std::nullopt;
}

std::string write_json(const AccountConfiguration& configuration)
{
    json::OutJson out = json::OutJson::object();
    out["provider"] = mail_provider_text(configuration.provider);
    out["username"] = configuration.username;
    out["imap"] = json::to_json_value(configuration.imap);
    out["smtp"] = json::to_json_value(configuration.smtp);
    out["auth"] = auth_method_text(configuration.auth);
    return json::dump_compact(out);
}

std::expected<AccountConfiguration, core::JsonError>
read_account_configuration_json(std::string_view text)
{
    return json::read_payload(text, read_configuration);
}

StoreResult<StoredAccount> read_account_row(const platform::Statement& row)
{
    RowFields r(row);
    StoredAccount a;
    std::string configuration;
    r.take(a.id, "id");
    r.take(a.name, "name");
    r.take(a.address, "address");
    r.take(a.colorIndex, "colorIndex");
    r.take(a.color, "color");
    r.take(configuration, "configuration");
    // Parsed only when the columns were read without error; otherwise an unfilled configuration
    // would be parsed and its JSON error could hide the real cause.
    if (!r.error()) {
        if (auto parsed = read_account_configuration_json(configuration))
            a.configuration = std::move(*parsed);
        else
            r.fail(StoreError::json(parsed.error()));
    }
    r.time(a.createdAt, "createdAt");
    // A configuration that doesn't parse is recorded in the reader and ends here too, so no
    // half-filled account leaves this function.
    if (r.error())
        return std::unexpected(*r.error());
    return a;
}

} // namespace wh::store

/*
 * Pairs a writer with a reader for each type it covers, so that what is stored as text can be
 * loaded again; a reader gives the value or a JsonError, which the caller must check for.
 */
#pragma once
// JSON forms of the shared records, as stored in the mail database.

#include "core/records.hpp"
#include "core/stored_json.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wh::core {

std::string write_json(const Contact& contact);
std::string write_json(const std::vector<Contact>& contacts);
std::string write_json(const ServerEndpoint& endpoint);
std::string write_json(const MailTemplate& mail_template);
std::string write_json(const Identity& identity);

// A returned record owns its strings, so the text may go away after the call.
std::expected<Contact, JsonError> read_contact_json(std::string_view text);
std::expected<std::vector<Contact>, JsonError> read_contact_list_json(std::string_view text);
std::expected<ServerEndpoint, JsonError> read_server_endpoint_json(std::string_view text);
std::expected<MailTemplate, JsonError> read_mail_template_json(std::string_view text);
std::expected<Identity, JsonError> read_identity_json(std::string_view text);

} // namespace wh::core

#pragma once
// The record converters as JSON values, for records that nest these ones (drafts, account
// configurations). Readers throw json::JsonReadFailure and must run inside json::read_payload.

#include "core/records.hpp"
#include "core/stored_json_detail.hpp"

namespace wh::core::json {

OutJson to_json_value(const Contact& contact);
OutJson to_json_value(const std::vector<Contact>& contacts);
OutJson to_json_value(const ServerEndpoint& endpoint);
OutJson to_json_value(const MailTemplate& mail_template);
OutJson to_json_value(const Identity& identity);

Contact read_contact(const InJson& value);
std::vector<Contact> read_contact_list(const InJson& value);
ServerEndpoint read_server_endpoint(const InJson& value);
ConnectionSecurity read_connection_security(const InJson& value);
MailTemplate read_mail_template(const InJson& value);
Identity read_identity(const InJson& value);

} // namespace wh::core::json

/*
 * Turns the shared records into JSON text and back. Writing goes from record to OutJson through
 * to_json_value and on to text through dump_compact; reading hands the text and a matching read
 * function to read_payload, which yields the record or a JsonError. The converters in the json
 * namespace work on values, not text, so that one record can nest another, as Identity does with
 * ServerEndpoint. The member names are the stored format: a writer and its reader must agree on
 * them, and a changed name cuts off data already stored.
 */
#include "core/records_json.hpp"

#include "core/records_json_detail.hpp"

namespace wh::core {

namespace json {

OutJson to_json_value(const Contact& contact)
{
    OutJson out = OutJson::object();
    out["name"] = contact.name;
    out["address"] = contact.address;
    return out;
}

// An empty vector still gives an array and not null, because the value starts out as one.
OutJson to_json_value(const std::vector<Contact>& contacts)
{
    OutJson out = OutJson::array();
    for (const auto& contact : contacts)
        out.push_back(to_json_value(contact));
    return out;
}

OutJson to_json_value(const ServerEndpoint& endpoint)
{
    OutJson out = OutJson::object();
    out["host"] = endpoint.host;
    out["port"] = endpoint.port;
    // Stored by name, so the order of the enumerators can change without affecting stored data.
    out["security"] = connection_security_text(endpoint.security);
    return out;
}

OutJson to_json_value(const MailTemplate& mail_template)
{
    OutJson out = OutJson::object();
    out["id"] = mail_template.id;
    out["name"] = mail_template.name;
    out["subject"] = mail_template.subject;
    out["bodyHtml"] = mail_template.bodyHtml;
    // The key is written even for a template that has no time.
    out["updatedAt"] = timestamp_value(mail_template.updatedAt);
    return out;
}

OutJson to_json_value(const Identity& identity)
{
    OutJson out = OutJson::object();
    out["id"] = identity.id;
    out["accountId"] = identity.accountId;
    out["name"] = identity.name;
    out["address"] = identity.address;
    out["replyTo"] = optional_value(identity.replyTo);
    out["signatureHtml"] = identity.signatureHtml;
    // Both branches need one common type, hence the explicit OutJson around the null. The key is
    // written either way.
    out["smtpOverride"] =
        identity.smtpOverride ? to_json_value(*identity.smtpOverride) : OutJson(nullptr);
    out["smtpUsername"] = optional_value(identity.smtpUsername);
    out["isDefault"] = identity.isDefault;
    return out;
}

Contact read_contact(const InJson& value)
{
    const ObjectReader object(value, "contact");
    return Contact{object.text("name"), object.text("address")};
}

std::vector<Contact> read_contact_list(const InJson& value)
{
    // An item that read_contact refuses ends the whole read, so no shortened list is returned.
    std::vector<Contact> contacts;
    for (const auto& item : as_array(value, "contact list"))
        contacts.push_back(read_contact(item));
    return contacts;
}

// An unknown name is refused; falling back to a default would silently change how the server is
// contacted.
ConnectionSecurity read_connection_security(const InJson& value)
{
    const std::string text = as_text(value, "security");
    const auto security = parse_connection_security(text);
    if (!security)
        fail("security: unknown value \"" + text + "\"");
    return *security;
}

ServerEndpoint read_server_endpoint(const InJson& value)
{
    const ObjectReader object(value, "server");
    ServerEndpoint endpoint;
    endpoint.host = object.text("host");
    // The port member is only 16 bits wide, so the raw value goes through as_port, with a label
    // for its error message.
    endpoint.port = as_port(object.required("port"), "server: port");
    endpoint.security = read_connection_security(object.required("security"));
    return endpoint;
}

MailTemplate read_mail_template(const InJson& value)
{
    const ObjectReader object(value, "template");
    MailTemplate out;
    out.id = object.text("id");
    out.name = object.text("name");
    // Read with an empty fallback, unlike the name and body, which go through text.
    out.subject = object.text_or_empty("subject");
    out.bodyHtml = object.text("bodyHtml");
    out.updatedAt = object.optional_timestamp("updatedAt");
    return out;
}

Identity read_identity(const InJson& value)
{
    const ObjectReader object(value, "identity");
    Identity out;
    out.id = object.text("id");
    out.accountId = object.text("accountId");
    out.name = object.text("name");
    out.address = object.text("address");
    out.replyTo = object.optional_text("replyTo");
    out.signatureHtml = object.text_or_empty("signatureHtml");
    // find is dereferenced only after has has confirmed the member. A failure inside the nested
    // endpoint fails the whole identity.
    if (object.has("smtpOverride"))
        out.smtpOverride = read_server_endpoint(*object.find("smtpOverride"));
    out.smtpUsername = object.optional_text("smtpUsername");
    out.isDefault = object.boolean_or("isDefault", false);
    return out;
}

} // namespace json

std::string write_json(const Contact& contact)
{
    return json::dump_compact(json::to_json_value(contact));
}
std::string write_json(const std::vector<Contact>& contacts)
{
    return json::dump_compact(json::to_json_value(contacts));
}
std::string write_json(const ServerEndpoint& endpoint)
{
    return json::dump_compact(json::to_json_value(endpoint));
}
std::string write_json(const MailTemplate& mail_template)
{
    return json::dump_compact(json::to_json_value(mail_template));
}
std::string write_json(const Identity& identity)
{
    return json::dump_compact(json::to_json_value(identity));
}

// The converters report bad input by throwing, so they are passed to read_payload and not called
// directly.
std::expected<Contact, JsonError> read_contact_json(std::string_view text)
{
    return json::read_payload(text, json::read_contact);
}
std::expected<std::vector<Contact>, JsonError> read_contact_list_json(std::string_view text)
{
    return json::read_payload(text, json::read_contact_list);
}
std::expected<ServerEndpoint, JsonError> read_server_endpoint_json(std::string_view text)
{
    return json::read_payload(text, json::read_server_endpoint);
}
std::expected<MailTemplate, JsonError> read_mail_template_json(std::string_view text)
{
    return json::read_payload(text, json::read_mail_template);
}
std::expected<Identity, JsonError> read_identity_json(std::string_view text)
{
    return json::read_payload(text, json::read_identity);
}

} // namespace wh::core

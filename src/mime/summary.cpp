#include "mime/summary.hpp"

#include "core/unicode.hpp"
#include "mime/auth.hpp"
#include "mime/date.hpp"
#include "mime/header_block.hpp"
#include "mime/parser.hpp"
#include "mime/parts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <gmime/gmime.h>
#include <map>

namespace wh::mime {

namespace {

namespace unicode = core::unicode;
using core::Contact;

struct UnfoldedHeader {
    std::string name;
    std::string value;
};

std::string unfold(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r')
            continue;
        if (c == '\n') {
            out.push_back(' ');
            while (i + 1 < raw.size() &&
                   (raw[i + 1] == ' ' || raw[i + 1] == '\t' || raw[i + 1] == '\r'))
                ++i;
            continue;
        }
        out.push_back(c);
    }
    return std::string(core::trim_white_space(out));
}

using Header = const HeaderField*;

// The fields of a header block, in order.
class Headers {
public:
    explicit Headers(const std::vector<HeaderField>& fields) : fields_(fields) {}

    const std::vector<HeaderField>& all() const { return fields_; }

    // The last header of that name (ASCII case ignored), whatever its bytes.
    Header last(std::string_view name) const
    {
        for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
            if (unicode::iequals_ascii(it->name, name))
                return &*it;
        return nullptr;
    }

private:
    const std::vector<HeaderField>& fields_;
};

const std::string& raw_value(Header header)
{
    return header->raw_value;
}

struct EncodedWord {
    std::size_t end = 0; // just past its "?="
    std::string charset;
    char encoding = 'B';
    std::string_view payload;
};

// The encoded-words of one value, looked for at positions that never go back.
class EncodedWords {
public:
    // The positions asked for never go back, so each search remembers its last answer: a
    // value of thousands of "=?" openers without a "?=" to close them is searched once, not
    // once for each opener.
    explicit EncodedWords(std::string_view value)
        : value_(value), closes_([value](std::size_t pos) { return value.find("?=", pos); }),
          blanks_([value](std::size_t pos) { return value.find_first_of(" \t", pos); })
    {
    }

    // "=?charset?B|Q?text?=" at `start`, else nothing.
    std::optional<EncodedWord> at(std::size_t start)
    {
        const std::string_view value = value_;
        const std::size_t charset_end = value.find('?', start + 2);
        if (charset_end == std::string_view::npos || charset_end == start + 2 ||
            charset_end + 3 > value.size() || value[charset_end + 2] != '?')
            return std::nullopt;
        const char encoding = static_cast<char>(value[charset_end + 1] & ~0x20);
        if (encoding != 'B' && encoding != 'Q')
            return std::nullopt;
        const std::size_t payload_start = charset_end + 3;
        const std::size_t close = closes_.find(payload_start);
        if (close == std::string_view::npos || blanks_.find(payload_start) < close)
            return std::nullopt;
        EncodedWord word;
        word.end = close + 2;
        std::string_view charset = value.substr(start + 2, charset_end - start - 2);
        charset = charset.substr(0, charset.find('*')); // RFC 2231 language suffix
        word.charset = std::string(charset);
        word.encoding = encoding;
        word.payload = value.substr(payload_start, close - payload_start);
        for (const char c : word.charset)
            if (c == ' ' || c == '\t')
                return std::nullopt;
        return word;
    }

private:
    std::string_view value_;
    unicode::CachedSearch<std::function<std::size_t(std::size_t)>> closes_;
    unicode::CachedSearch<std::function<std::size_t(std::size_t)>> blanks_;
};

std::string word_bytes(const EncodedWord& word)
{
    if (word.encoding == 'B')
        return decode_transfer_encoding(word.payload, std::string("base64"));
    // An underscore is an encoded space, written here as its escape: a plain space at the end
    // of the word is one the body decoding drops as a line's trailing space, and "Hello_" split
    // from "World" read as "HelloWorld".
    std::string quoted;
    quoted.reserve(word.payload.size());
    for (const char c : word.payload) {
        if (c == '_')
            quoted += "=20";
        else
            quoted += c;
    }
    return decode_transfer_encoding(quoted, std::string("quoted-printable"));
}

// Decoded header text with its control characters (C0 but tab, DEL and C1) made spaces: an
// encoded word can carry any byte, and a line break or an escape in a subject or a sender's
// name would follow it into the list, the notifications and the headers of replies.
std::string controls_as_spaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out.push_back(' ');
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back(' ');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// How the header texts of one message are decoded. Raw 8-bit text that is not UTF-8 is read
// in the character set the message's body declares, when it declares one, before Latin-1:
// mailers that write Korean, Chinese, Japanese or Turkish subjects unencoded use their own.
class HeaderDecoder {
public:
    explicit HeaderDecoder(std::optional<std::string> body_charset)
        : options_(g_mime_parser_options_new()), strict_options_(g_mime_parser_options_new())
    {
        std::vector<const char*> charsets{"utf-8"};
        if (body_charset)
            charsets.push_back(body_charset->c_str());
        charsets.push_back("iso-8859-1");
        charsets.push_back(nullptr);
        g_mime_parser_options_set_fallback_charsets(options_, charsets.data());
        g_mime_parser_options_set_fallback_charsets(strict_options_, charsets.data());
        g_mime_parser_options_set_rfc2047_compliance_mode(strict_options_,
                                                          GMIME_RFC_COMPLIANCE_STRICT);
    }
    ~HeaderDecoder()
    {
        g_mime_parser_options_free(options_);
        g_mime_parser_options_free(strict_options_);
    }
    HeaderDecoder(const HeaderDecoder&) = delete;
    HeaderDecoder& operator=(const HeaderDecoder&) = delete;

    GMimeParserOptions* options() const { return options_; }

    // The text of an unfolded value with its encoded-words decoded.
    std::string text(const std::string& unfolded) const
    {
        const std::string joined = join_encoded_words(unfolded);
        // The words are joined and well formed by now: a value the tolerant reading would take
        // minutes over is read by the rules.
        GMimeParserOptions* options =
            tolerant_word_reading_is_cheap(joined) ? options_ : strict_options_;
        char* decoded = g_mime_utils_header_decode_text(options, joined.c_str());
        std::string out = controls_as_spaces(decoded ? unicode::make_valid_utf8(decoded) : "");
        g_free(decoded);
        return out;
    }

private:
    GMimeParserOptions* options_;
    GMimeParserOptions* strict_options_;
};

std::string decoded_text(const HeaderDecoder& decoder, Header header)
{
    return decoder.text(unfold(raw_value(header)));
}

// The charset parameter of the message's Content-Type, when it names one worth trying.
std::optional<std::string> declared_body_charset(const DeclaredType& type)
{
    std::optional<std::string> result;
    if (type.charset) {
        std::string name = unicode::ascii_lower(core::trim_white_space(*type.charset));
        const bool plain_name =
            !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                       c == '.' || c == ':';
            });
        if (plain_name && name != "utf-8" && name != "utf8" && name != "us-ascii")
            result = std::move(name);
    }
    return result;
}

void append_mailbox(InternetAddress* address, std::vector<Contact>& out)
{
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    const std::string text = unicode::make_valid_utf8(addr ? addr : "");
    const std::string_view trimmed = core::trim_white_space(text);
    if (trimmed.empty())
        return;
    const char* display = internet_address_get_name(address);
    const std::string name_text =
        controls_as_spaces(unicode::make_valid_utf8(display ? display : ""));
    std::string_view name = name_text;
    while (!name.empty() && (name.front() == '"' || name.front() == ' '))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == '"' || name.back() == ' '))
        name.remove_suffix(1);
    out.push_back(
        core::new_contact(name.empty() ? trimmed : name, core::to_lower_unicode(trimmed)));
}

// None when the header is not an address value.
std::optional<std::vector<Contact>> contacts_of(const HeaderDecoder& decoder, Header header)
{
    if (header == nullptr)
        return std::nullopt;
    std::string unfolded = join_encoded_words(unfold(raw_value(header)));
    // The parser builds an object for every address of the value: a value of megabytes is read
    // up to a comma near its start, which holds far more addresses than a summary keeps.
    if (unfolded.size() > max_address_value_bytes) {
        const std::size_t comma = unfolded.rfind(',', max_address_value_bytes);
        unfolded.resize(comma == std::string::npos ? max_address_value_bytes : comma);
    }
    InternetAddressList* list = internet_address_list_parse(decoder.options(), unfolded.c_str());
    if (list == nullptr)
        return std::nullopt;
    std::vector<Contact> contacts;
    const auto room = [&contacts] { return contacts.size() < max_header_contacts; };
    for (int i = 0; room() && i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            append_mailbox(address, contacts);
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            InternetAddressList* members =
                internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
            for (int j = 0; room() && members && j < internet_address_list_length(members); ++j) {
                InternetAddress* member = internet_address_list_get_address(members, j);
                if (INTERNET_ADDRESS_IS_MAILBOX(member))
                    append_mailbox(member, contacts);
            }
        }
    }
    g_object_unref(list);
    return contacts;
}

// Whether the From headers, all of them, name addresses of more than one domain. `last` is the
// last From header, read already as `last_contacts`.
bool names_several_sender_domains(const HeaderDecoder& decoder, const Headers& headers, Header last,
                                  const std::optional<std::vector<Contact>>& last_contacts)
{
    std::optional<std::string> first_domain;
    for (const HeaderField& field : headers.all()) {
        const Header header = &field;
        if (!unicode::iequals_ascii(field.name, "from"))
            continue;
        const auto contacts = header == last ? last_contacts : contacts_of(decoder, header);
        if (!contacts)
            continue;
        for (const Contact& contact : *contacts) {
            const std::size_t at = contact.address.rfind('@');
            const std::string domain =
                at == std::string::npos ? std::string() : contact.address.substr(at + 1);
            if (!first_domain)
                first_domain = domain;
            else if (*first_domain != domain)
                return true;
        }
    }
    return false;
}

// The ids of a Message-ID, In-Reply-To or References value: every "<...>" in order, or the
// whole value as one id when it has no angle brackets. Comments in parentheses are skipped
// ("<a@b> (added by relay)"). `phrased` tells that words stand outside the brackets, as in
// the old form "Message from Ann <ann@example.org> of "Mon, 1 Jan 2024" <id@example.org>".
struct HeaderIds {
    std::vector<std::string> ids;
    bool phrased = false;
};

HeaderIds ids_of(Header header)
{
    HeaderIds result;
    if (header == nullptr)
        return result;
    const std::string value =
        strip_header_comments(unicode::make_valid_utf8(unfold(raw_value(header))));
    std::vector<std::string> texts;
    std::string outside; // the value without its bracketed items
    bool bracket_seen = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '<') {
            outside.push_back(value[i]);
            continue;
        }
        bracket_seen = true;
        const std::size_t close = value.find('>', i + 1);
        if (close == std::string::npos)
            break;
        texts.push_back(value.substr(i + 1, close - i - 1));
        outside.push_back(' ');
        i = close;
    }
    if (texts.empty() && !bracket_seen)
        texts.push_back(outside);
    else
        result.phrased = !core::trim_white_space(outside).empty();
    for (const std::string& text : texts)
        if (auto normalized = normalize_message_id(text))
            result.ids.push_back(std::move(*normalized));
    return result;
}

std::optional<core::Timestamp> header_date(Header header)
{
    if (header == nullptr)
        return std::nullopt;
    return parse_date_header(unfold(raw_value(header)));
}

// The scheme of a List-Unsubscribe target is its text before the first colon.
bool has_scheme(std::string_view target, std::string_view scheme)
{
    const std::size_t colon = target.find(':');
    return colon != std::string_view::npos && colon + 1 < target.size() &&
           unicode::iequals_ascii(target.substr(0, colon), scheme);
}

std::optional<core::UnsubscribeInfo> unsubscribe_of(const std::map<std::string, std::string>& map)
{
    const auto header = map.find("list-unsubscribe");
    if (header == map.end())
        return std::nullopt;
    core::UnsubscribeInfo info;
    core::for_each_list_unsubscribe_target(header->second, [&](std::string_view target) {
        if (!info.https && has_scheme(target, "https"))
            info.https = std::string(target);
        else if (!info.mailto && has_scheme(target, "mailto"))
            info.mailto = std::string(target);
        return !info.https || !info.mailto;
    });
    if (!info.https && !info.mailto)
        return std::nullopt;
    const auto post = map.find("list-unsubscribe-post");
    if (info.https && post != map.end()) {
        std::string compact;
        for (char c : post->second)
            if (c != ' ')
                compact.push_back(c);
        info.oneClick = unicode::iequals_ascii(compact, "List-Unsubscribe=One-Click");
    }
    return info;
}

void apply_fetch_details(MessageSummary& summary, const FetchDetails& details)
{
    summary.uid = details.uid;
    summary.size = details.size;
    summary.isSeen = details.isSeen;
    summary.isFlagged = details.isFlagged;
    summary.isAnswered = details.isAnswered;
    summary.attachmentNames = details.attachmentNames;
    summary.hasAttachments = details.hasAttachments || !details.attachmentNames.empty();
}

Contact unknown_contact()
{
    return core::new_contact(unknown_sender, "");
}

// Headers the relays on the way add and a summary never reads; in real mail they are most of
// a header block's lines and bytes.
bool is_transport_header(std::string_view name)
{
    static constexpr std::array<std::string_view, 9> names = {"received",
                                                              "x-received",
                                                              "received-spf",
                                                              "dkim-signature",
                                                              "x-google-dkim-signature",
                                                              "arc-seal",
                                                              "arc-message-signature",
                                                              "arc-authentication-results",
                                                              "x-gm-message-state"};
    return std::ranges::any_of(names,
                               [&](std::string_view n) { return unicode::iequals_ascii(name, n); });
}

// The header block without its transport headers, so that fewer fields are read and kept. Only
// a well-formed stretch from the start is thinned: from the first line that is neither a
// "Name:" header nor a folded continuation on, the bytes stay exactly as they came, so the end
// of the headers is found where it would have been found anyway.
std::string without_transport_headers(std::string_view block)
{
    std::string out;
    out.reserve(block.size());
    bool dropping = false;
    std::size_t pos = 0;
    while (pos < block.size()) {
        // A line ends at a line feed, or at a carriage return no line feed follows: the header
        // reader takes that for a line end too, so a field after it is a field of its own.
        std::size_t next = block.size();
        for (std::size_t at = block.find_first_of("\r\n", pos); at != std::string_view::npos;
             at = block.find_first_of("\r\n", at)) {
            const std::size_t past = std::min(block.find_first_not_of('\r', at), block.size());
            if (block[at] == '\n' || past == block.size() || block[past] != '\n') {
                next = block[at] == '\n' ? at + 1 : past;
                break;
            }
            at = past;
        }
        const std::string_view line = block.substr(pos, next - pos);
        if (line.front() == ' ' || line.front() == '\t') {
            if (!dropping)
                out += line;
            pos = next;
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string_view name =
            colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
        const bool well_formed =
            !name.empty() && std::ranges::all_of(name, [](char c) { return c > ' ' && c <= '~'; });
        if (!well_formed) {
            out += block.substr(pos);
            return out;
        }
        dropping = is_transport_header(name);
        if (!dropping)
            out += line;
        pos = next;
    }
    return out;
}

} // namespace

MessageSummary placeholder_summary(std::uint32_t uid, std::string_view subject,
                                   const core::Contact& from, core::Timestamp date)
{
    MessageSummary summary;
    summary.uid = uid;
    summary.subject = std::string(subject);
    summary.from = from;
    summary.date = date;
    return summary;
}

MessageSummary summarize_message_headers(std::string_view header_block, const FetchDetails& details)
{
    return summarize_message_headers(header_block, details, platform::system_now_precise());
}

MessageSummary summarize_message_headers(std::string_view header_block, const FetchDetails& details,
                                         core::Timestamp now)
{
    const core::Timestamp fallback = details.internalDate.value_or(now);
    const auto parsed = read_header_fields(without_transport_headers(header_block));
    if (!parsed) {
        MessageSummary summary =
            placeholder_summary(details.uid, no_subject, unknown_contact(), fallback);
        apply_fetch_details(summary, details);
        return summary;
    }
    const Headers headers(parsed->fields);

    std::vector<UnfoldedHeader> unfolded;
    // The topmost Authentication-Results header is the receiving server's own, whatever its
    // bytes: one that quotes a sender's 8-bit address must not hand the verdict to a header the
    // sender wrote further down.
    std::optional<std::string> authentication_results;
    for (const HeaderField& field : headers.all()) {
        const std::string& raw = field.raw_value;
        if (!authentication_results && unicode::iequals_ascii(field.name, "authentication-results"))
            authentication_results = unicode::make_valid_utf8(unfold(raw));
        if (!unicode::is_valid_utf8(raw))
            continue;
        unfolded.push_back({field.name, unfold(raw)});
    }
    std::map<std::string, std::string> map;
    for (const auto& header : unfolded)
        map[unicode::ascii_lower(header.name)] = header.value;
    const auto lookup = [&map](const std::string& key) -> std::optional<std::string> {
        const auto it = map.find(key);
        if (it == map.end())
            return std::nullopt;
        return it->second;
    };

    MessageSummary summary;
    const HeaderDecoder decoder(declared_body_charset(parsed->type));
    const Header subject_header = headers.last("Subject");
    const std::string subject_text =
        subject_header ? decoded_text(decoder, subject_header) : std::string();
    summary.subject = subject_header ? subject_text : std::string(no_subject);

    // A Date more than a day ahead would keep the message at the top of every list for as long
    // as the sender chose; the arrival time stands in for it, as for no Date. The time of
    // reading counts as well, so that a server's wrong internal date in the past never takes
    // the place of an honest Date.
    const auto date = header_date(headers.last("Date"));
    summary.date = date && *date <= std::max(fallback, now) + max_date_lead ? *date : fallback;

    std::optional<std::string> precedence;
    if (auto value = lookup("precedence"))
        precedence = unicode::ascii_lower(core::trim_white_space(*value));

    summary.checkedBy = "-";
    std::optional<std::string> dmarc_domain;
    if (authentication_results) {
        auto parsed_auth = parse_authentication_results(*authentication_results);
        summary.authentication = parsed_auth.result;
        summary.checkedBy = std::move(parsed_auth.checkedBy);
        dmarc_domain = std::move(parsed_auth.dmarcDomain);
    }

    const Header last_from = headers.last("From");
    const auto from = contacts_of(decoder, last_from);
    summary.from = (from && !from->empty()) ? from->front() : unknown_contact();
    // The server's DMARC pass is for the one From domain it checked: it vouches for the sender
    // shown only when that is the domain it names, and never among senders of several domains,
    // where it may have chosen another one than the sender shown.
    if (summary.authentication && summary.authentication->dmarc) {
        const std::string& address = summary.from.address;
        const std::size_t at = address.rfind('@');
        const bool other_domain =
            dmarc_domain && (at == std::string::npos || address.substr(at + 1) != *dmarc_domain);
        if (other_domain || names_several_sender_domains(decoder, headers, last_from, from))
            summary.authentication->dmarc = false;
    }

    // The same reading as In-Reply-To, so that a comment after the id does not end up in it.
    if (auto ids = ids_of(headers.last("Message-ID")).ids; !ids.empty())
        summary.messageID = std::move(ids.front());

    // The first id, except in the old phrased form, which names the sender's address in
    // brackets before the id of the message: there the last id is the parent.
    auto in_reply_to = ids_of(headers.last("In-Reply-To"));
    if (!in_reply_to.ids.empty())
        summary.inReplyTo = in_reply_to.phrased ? in_reply_to.ids.back() : in_reply_to.ids.front();
    summary.references = ids_of(headers.last("References")).ids;
    if (summary.references.size() > max_references)
        summary.references.erase(summary.references.begin() + 1,
                                 summary.references.end() - (max_references - 1));

    summary.to = contacts_of(decoder, headers.last("To")).value_or(std::vector<Contact>{});
    summary.cc = contacts_of(decoder, headers.last("Cc")).value_or(std::vector<Contact>{});

    summary.isBulk = map.contains("list-unsubscribe") || map.contains("list-id") ||
                     precedence == "bulk" || precedence == "list" || precedence == "junk";

    const auto reply_to = contacts_of(decoder, headers.last("Reply-To"));
    if (reply_to && !reply_to->empty())
        summary.replyTo = reply_to->front();

    summary.unsubscribe = unsubscribe_of(map);
    summary.listID = lookup("list-id");

    if (auto submitted = lookup("auto-submitted")) {
        const std::string value = core::to_lower_unicode(core::trim_white_space(*submitted));
        summary.isAutoReply = !value.empty() && !value.starts_with("no");
    }
    if (!summary.isAutoReply)
        summary.isAutoReply = map.contains("x-autoreply") || map.contains("x-autorespond") ||
                              map.contains("x-autoresponse") || precedence == "auto_reply" ||
                              is_auto_reply_subject(subject_text);
    // Read receipts and delivery reports come as reports; the recipient's program sends them
    // on its own, often naming our message in its reply headers.
    if (!summary.isAutoReply)
        summary.isAutoReply = parsed->type.isReport;

    apply_fetch_details(summary, details);
    return summary;
}

bool is_auto_reply_subject(std::string_view subject)
{
    static constexpr std::array<std::string_view, 12> prefixes = {
        "abwesenheitsnotiz",         "automatische antwort",
        "r\u00E9ponse automatique",  "absence du bureau",
        "respuesta autom\u00E1tica", "fuera de la oficina",
        "risposta automatica",       "fuori sede",
        "automatisch antwoord",      "afwezigheidsbericht",
        "automatiskt svar",          "fr\u00E5nvaro"};
    const std::string lowered = core::to_lower_unicode(unicode::trim_white_space_start(subject));
    const std::string_view text = lowered;
    for (std::string_view prefix : {"out of office", "out of the office", "auto:"})
        if (text.starts_with(prefix))
            return true;
    for (std::string_view lead : {"automatic", "auto"}) {
        if (!text.starts_with(lead))
            continue;
        std::string_view rest = text.substr(lead.size());
        if (!rest.empty() && (rest.front() == '-' || rest.front() == ' '))
            rest.remove_prefix(1);
        if (rest.starts_with("reply") || rest.starts_with("response"))
            return true;
    }
    for (std::string_view prefix : prefixes)
        if (text.starts_with(prefix))
            return true;
    return false;
}

std::string join_encoded_words(std::string_view value)
{
    std::string out;
    std::size_t pos = 0;
    EncodedWords words(value);
    for (std::size_t start = value.find("=?"); start != std::string_view::npos;
         start = value.find("=?", start + 2)) {
        auto word = words.at(start);
        if (!word)
            continue;
        out.append(value.substr(pos, start - pos));
        // The run: each next word after nothing but white space. Neighbours in one charset
        // give their bytes together, so a character split between them comes out whole.
        std::string text;
        std::string bytes = word_bytes(*word);
        std::string charset = word->charset;
        std::size_t end = word->end;
        for (;;) {
            std::size_t next = end;
            while (next < value.size() && (value[next] == ' ' || value[next] == '\t'))
                ++next;
            auto following = value.substr(next).starts_with("=?") ? words.at(next)
                                                                  : std::optional<EncodedWord>();
            if (!following)
                break;
            if (!unicode::iequals_ascii(following->charset, charset)) {
                text += text_to_utf8(bytes, charset);
                bytes.clear();
                charset = following->charset;
            }
            bytes += word_bytes(*following);
            end = following->end;
        }
        text += text_to_utf8(bytes, charset);
        if (!text.empty()) {
            gchar* encoded =
                g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
            out += "=?UTF-8?B?";
            out += encoded;
            out += "?=";
            g_free(encoded);
        }
        pos = end;
        start = end - 2;
    }
    out.append(value.substr(pos));
    return out;
}

std::optional<std::string> normalize_message_id(std::string_view text)
{
    std::string_view id = core::trim_white_space(text);
    if (!id.empty() && id.front() == '<')
        id.remove_prefix(1);
    if (!id.empty() && id.back() == '>')
        id.remove_suffix(1);
    const std::size_t at = id.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == id.size())
        return std::nullopt;
    return "<" + std::string(id) + ">";
}

} // namespace wh::mime

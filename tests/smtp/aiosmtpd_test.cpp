// Sending to a real SMTP server (aiosmtpd on loopback, STARTTLS and implicit TLS, AUTH):
// what arrives parses back with GMime to the draft that was sent.

#include "core/text.hpp"
#include "drafts.hpp"
#include "mime/parts.hpp"
#include "printers.hpp"
#include "smtp/message.hpp"
#include "smtp/sender.hpp"
#include "support/peers.hpp"
#include "support/run_task.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <thread>

using namespace wh;
using namespace wh::smtp;
using core::ConnectionSecurity;
using test::attachment;
using test::bytes;

namespace {

// Looks up the test server's settings by name and turns them into clients that are ready to sign
// in.
struct Peer {
    test::PeerInfo info = test::peer("smtp");

    // An empty password stands for the server's real one, so only the test of a rejected sign-in
    // passes its own. The port follows the security: implicit TLS uses SMTPS_PORT, anything else
    // SMTP_PORT.
    SmtpClient client(ConnectionSecurity security, std::string password = "") const
    {
        SmtpClient client;
        client.endpoint = {
            info.get("HOST"),
            info.port(security == ConnectionSecurity::tls ? "SMTPS_PORT" : "SMTP_PORT"), security};
        client.user_name = info.get("USER");
        client.credential =
            imap::Credential::password(password.empty() ? info.get("PASSWORD") : password);
        client.test_only = true;
        return client;
    }
};

// Runs one whole sending session on a runtime made for this call and hands back its result, so a
// test can check it like that of an ordinary function. The strings are moved into the session,
// while client stays with the caller and must outlive the call.
std::expected<void, core::MailFailure> send(const SmtpClient& client, std::string message,
                                            std::string sender, std::vector<std::string> to)
{
    platform::Runtime runtime;
    return test::run_task(
        runtime, smtp_send_session(client, std::move(message), std::move(sender), std::move(to)));
}

// The captured mail whose data holds `marker`, waiting briefly for the server to write it.
std::optional<test::CapturedMail> captured_with(std::string_view marker)
{
    // Up to 50 rounds with a pause of 100 ms give the server about five seconds before the result
    // is empty. Each round fetches the captured mail anew, as the message may be written after the
    // send has returned. The first match wins, so a marker has to be unique among all captured
    // mail.
    for (int attempt = 0; attempt < 50; ++attempt) {
        for (auto& mail : test::captured_mail()) {
            if (mail.data.find(marker) != std::string::npos) {
                return mail;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// An unreadable message and a missing subject give different strings, so a failed comparison shows
// which of the two occurred.
std::string subject_of(std::string_view data)
{
    auto parsed = mime::ParsedMessage::parse(data);
    if (!parsed) {
        return "(unreadable)";
    }
    // The pointer belongs to the GMime message, so the text is copied out while parsed is still
    // alive.
    const char* subject = g_mime_message_get_subject(parsed->get());
    return subject ? subject : "";
}

// Gives one string for each address, the name and the address joined by a space, or the address
// alone if there is no name. An unreadable message gives an empty list, which fails the
// comparisons made here.
std::vector<std::string> addresses_of(std::string_view data, GMimeAddressType type)
{
    std::vector<std::string> out;
    auto parsed = mime::ParsedMessage::parse(data);
    if (!parsed) {
        return out;
    }
    InternetAddressList* list = g_mime_message_get_addresses(parsed->get(), type);
    // GMime may give no list at all, so the pointer is tested ahead of the length.
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        auto* address = internet_address_list_get_address(list, i);
        const char* name = internet_address_get_name(address);
        std::string text = name ? std::string(name) + " " : "";
        // A group entry is not a mailbox and has no address of its own, so only its name is added.
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            text += internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        }
        out.push_back(text);
    }
    return out;
}

// Puts a CR before each LF, to compare local text with what arrives over SMTP. The input must have
// bare LF line ends, since a CRLF would gain a second CR.
std::string crlf_lines(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// SMTP ends the data with a line end, so a message whose last part ends without one gains it.
std::string without_final_line_end(std::string text)
{
    // At most one line end is removed, so further blank lines at the end still count in a
    // comparison.
    if (text.ends_with("\r\n")) {
        text.resize(text.size() - 2);
    }
    return text;
}

// Since 131 is odd, the formula passes through all 256 byte values before it repeats; it starts 7,
// 138, 13. From 256 bytes on, the content therefore holds NUL, CR, LF and bytes above 127, which a
// transfer encoding has to carry unchanged.
std::string binary_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    }
    return bytes;
}

} // namespace

// Each draft goes the whole way: built into a message, sent, found among the captured mail, parsed
// and compared field by field with the draft.
TEST(AiosmtpdSend, DraftsArriveAsWritten)
{
    const Peer peer;
    const auto user = peer.info.get("USER");
    const auto other = peer.info.get("USER2");
    core::Identity identity;
    identity.name = "Alice Ångström";
    identity.address = user;

    struct Case {
        std::string name;
        ConnectionSecurity security;
        core::Draft draft;
    };
    std::vector<Case> cases;
    {
        core::Draft plain;
        plain.isPlainText = true;
        // A line with a lone dot ends the data in SMTP. This text arrives whole only if the sender
        // doubles the dot and the server takes the extra one off again.
        plain.body = "Plain words,\nand a second line with a dot:\n.\nDone.";
        cases.push_back({"plain over STARTTLS", ConnectionSecurity::startTls, plain});
    }
    {
        core::Draft html;
        html.body = "<p>Hello <b>there</b>, caf\xC3\xA9 \xE2\x82\xAC</p>";
        html.quotedHtml = "<blockquote>earlier words</blockquote>";
        cases.push_back({"HTML alternative over TLS", ConnectionSecurity::tls, html});
    }
    {
        core::Draft related;
        related.body = "<p>Look <img src=\"cid:pic-one\"> and <img src=\"cid:pic-two\"></p>";
        // The two pictures carry the content ids that the body refers to, while the other two
        // attachments have none; the checks on isInline below rest on that. The names try quotes,
        // an ampersand, letters beyond ASCII and a length over 300, all of which must come back
        // intact.
        related.attachments = {
            attachment("one.png", "image/png", binary_bytes(3000), "pic-one"),
            attachment("two.png", "image/png", binary_bytes(70), "pic-two"),
            attachment("Gr\xC3\xBC\xC3\x9F"
                       "e & \"Notizen\".pdf",
                       "application/pdf", binary_bytes(20000)),
            attachment(std::string(300, 'L') + "\xC3\xA9.txt", "text/plain", "long name")};
        cases.push_back(
            {"related with pictures and attachments", ConnectionSecurity::tls, related});
    }

    for (auto& c : cases) {
        // The row's index comes from its address within cases, which works only because c is a
        // reference into the vector. Together with the suffix it keeps a row from finding the mail
        // of another row or of an earlier run.
        const auto marker =
            "run-" + test::unique_suffix() + "-" + std::to_string(&c - cases.data());
        c.draft.id = marker;
        c.draft.subject = "T\xC3\xA9st " + c.name + " " + marker;
        // Without quoting or encoding, the comma in this name would split it into two addresses.
        c.draft.to = {{"Bob, the builder", other}};
        c.draft.bcc = {{"", user}};
        const auto message = build_outgoing_message(c.draft, identity, false);
        auto sent = send(peer.client(c.security), message.text, user, message.recipients);
        ASSERT_TRUE(sent) << c.name << ": " << sent.error().message;

        // The search uses the built Message-ID, not the bare marker, so it also shows that this
        // header was sent in the expected form.
        const auto mail = captured_with("Message-ID: " + message.message_id);
        ASSERT_TRUE(mail) << c.name;
        // The blind recipient must be in the envelope, after the visible one, although the headers
        // do not show it.
        EXPECT_EQ(mail->rcpt_tos, (std::vector<std::string>{other, user})) << c.name;
        EXPECT_EQ(mail->auth_user, user) << c.name;
        EXPECT_TRUE(mail->tls) << c.name;
        EXPECT_EQ(subject_of(mail->data), c.draft.subject) << c.name;
        EXPECT_EQ(addresses_of(mail->data, GMIME_ADDRESS_TYPE_FROM),
                  (std::vector<std::string>{"Alice Ångström " + user}))
            << c.name;
        EXPECT_EQ(addresses_of(mail->data, GMIME_ADDRESS_TYPE_TO),
                  (std::vector<std::string>{"Bob, the builder " + other}))
            << c.name;
        // This searches the entire data, encoded attachments included, and not just the headers.
        EXPECT_EQ(mail->data.find("Bcc"), std::string::npos) << c.name;

        const auto parts = mime::list_message_parts(mail->data);
        const auto body = mime::assemble_message_body(parts.parts, parts.bytes);
        ASSERT_TRUE(body.plainText) << c.name;
        // The plain text is expected to be the draft's HTML turned into text, for plain drafts as
        // well as for HTML ones. It has LF line ends, so it is converted before the comparison.
        EXPECT_EQ(without_final_line_end(*body.plainText),
                  crlf_lines(core::html_to_text(core::write_draft_html(c.draft))))
            << c.name;
        if (!c.draft.isPlainText) {
            // Unlike the plain text, the HTML must match exactly, with no allowance for line ends.
            EXPECT_EQ(body.htmlText, core::write_draft_html(c.draft)) << c.name;
        }
        ASSERT_EQ(body.attachments.size(), c.draft.attachments.size()) << c.name;
        // File names as GMime reads them (the body's records carry names made safe for disk).
        for (const auto& sent_attachment : c.draft.attachments) {
            // The lookup goes by name, so the order of the parts is not checked, and the names
            // within one draft must differ.
            const auto part = std::find_if(parts.parts.begin(), parts.parts.end(), [&](auto& p) {
                return p.filename == sent_attachment.filename;
            });
            ASSERT_NE(part, parts.parts.end()) << c.name << ": " << sent_attachment.filename;
            // The part's bytes are still in transfer encoding and must be decoded before they can
            // equal the original content.
            EXPECT_EQ(mime::decode_transfer_encoding(parts.bytes.at(part->section), part->encoding),
                      std::string(sent_attachment.data->begin(), sent_attachment.data->end()))
                << sent_attachment.filename;
            // The section ties the record to the same MIME part, since their file names may
            // differ.
            const auto record = std::find_if(body.attachments.begin(), body.attachments.end(),
                                             [&](auto& a) { return a.section == part->section; });
            ASSERT_NE(record, body.attachments.end()) << sent_attachment.filename;
            // An attachment counts as inline exactly when the draft gave it a content id.
            EXPECT_EQ(record->isInline, sent_attachment.contentId.has_value())
                << sent_attachment.filename;
            EXPECT_EQ(record->contentId, sent_attachment.contentId) << sent_attachment.filename;
        }
    }
}

// A reply to a hostile message carries its sender's name and its Message-ID; a real server
// refuses a message with a line past 998 octets, so these must never make one.
TEST(AiosmtpdSend, RepliesCarryingOverlongHeadersAreTaken)
{
    const Peer peer;
    const auto user = peer.info.get("USER");
    const auto other = peer.info.get("USER2");
    core::Identity identity;
    identity.address = user;
    const auto marker = "overlong-" + test::unique_suffix();
    core::Draft draft;
    draft.id = marker;
    draft.subject = "Re: " + marker;
    draft.body = "<p>Noted.</p>";
    // The run of 1500 letters offers no space at which a header line could be folded, and the
    // comma needs quoting besides. The last check still expects the full name back.
    const std::string name = "Smith, " + std::string(1500, 'x');
    draft.to = {{name, other}};
    // At 1200 letters the id alone exceeds the limit, and it is used for both inReplyTo and
    // references. Only delivery is checked for it, not what the headers then hold.
    draft.inReplyTo = "<" + std::string(1200, 'm') + "@example.org>";
    draft.references = {*draft.inReplyTo};

    const auto message = build_outgoing_message(draft, identity, false);
    auto sent =
        send(peer.client(ConnectionSecurity::startTls), message.text, user, message.recipients);
    ASSERT_TRUE(sent) << sent.error().message;
    const auto mail = captured_with("Message-ID: " + message.message_id);
    ASSERT_TRUE(mail);
    EXPECT_EQ(subject_of(mail->data), draft.subject);
    EXPECT_EQ(addresses_of(mail->data, GMIME_ADDRESS_TYPE_TO),
              (std::vector<std::string>{name + " " + other}));
}

TEST(AiosmtpdSend, EightBitBodiesAndInternationalAddresses)
{
    const Peer peer;
    const auto user = peer.info.get("USER");
    const auto marker = "eight-" + test::unique_suffix();
    // The message is written by hand, without build_outgoing_message, so raw 8-bit bytes and a
    // line starting with a dot reach the sender as they are.
    const std::string message = "From: " + user + "\r\nSubject: " + marker +
                                "\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n"
                                "Gr\xC3\xBC\xC3\x9F"
                                "e aus K\xC3\xB6ln\r\n.hidden dot\r\n";
    // A letter beyond ASCII before the @ can be sent only with the SMTPUTF8 extension, hence the
    // check of smtp_utf8 below.
    const std::string international = "j\xC3\xBCrgen@wrenhollow.test";
    auto sent = send(peer.client(ConnectionSecurity::startTls), message, user, {international});
    ASSERT_TRUE(sent) << sent.error().message;
    const auto mail = captured_with(marker);
    ASSERT_TRUE(mail);
    // Nothing may change on the way: the message already ends in CRLF, so it gains none, and
    // ".hidden dot" must return with a single dot.
    EXPECT_EQ(mail->data, message);
    EXPECT_EQ(mail->rcpt_tos, (std::vector<std::string>{international}));
    EXPECT_TRUE(mail->smtp_utf8);
    // BODY=8BITMIME is the option by which MAIL FROM announces 8-bit content.
    EXPECT_NE(std::find(mail->mail_options.begin(), mail->mail_options.end(), "BODY=8BITMIME"),
              mail->mail_options.end());
}

TEST(AiosmtpdSend, RefusalsGiveTheirSentences)
{
    const Peer peer;
    const auto user = peer.info.get("USER");
    const auto limit = std::stoull(peer.info.get("SIZE_LIMIT"));

    // Too large: refused before MAIL FROM, with both sizes for people.
    const std::string big(limit + 10, 'x');
    auto too_big = send(peer.client(ConnectionSecurity::tls), big, user, {user});
    ASSERT_FALSE(too_big);
    // The size named in the sentence is that of the data as prepared for SMTP, not the length of
    // the raw text.
    EXPECT_EQ(too_big.error(),
              core::new_mail_failure(
                  "This message is " + format_byte_size(prepare_smtp_data(big).size()) +
                      " once its attachments are encoded for sending, and the outgoing server "
                      "takes up to " +
                      format_byte_size(limit) +
                      ". Remove an attachment, or share a link to the file instead.",
                  core::MailFailureKind::Refused));

    auto wrong_password =
        send(peer.client(ConnectionSecurity::startTls, "not-the-password"), "x", user, {user});
    ASSERT_FALSE(wrong_password);
    EXPECT_EQ(wrong_password.error().kind, core::MailFailureKind::Refused);
    // The comparison stops at reply code 535, a failed sign-in, because the words after it are the
    // server's own.
    EXPECT_TRUE(wrong_password.error().message.starts_with(
        "The outgoing server rejected the sign-in for " + user + ". It said: 535"))
        << wrong_password.error().message;
}

// A server whose certificate is for another name is not a network fault: trying again every
// few minutes would never succeed, and the user would never hear why.
TEST(AiosmtpdSend, UntrustedCertificateIsRefusedForGood)
{
    const auto ca = test::peer("ca");
    asio::io_context io;
    asio::ssl::context context{asio::ssl::context::tls_server};
    context.use_certificate_chain_file(ca.get("WRONG_NAME_CERT"));
    context.use_private_key_file(ca.get("WRONG_NAME_KEY"), asio::ssl::context::pem);
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so the client
    // can connect even before the thread reaches accept.
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    // The client is a copy that does not depend on the temporary Peer. Only its port is changed,
    // to lead it to the server below.
    SmtpClient client = Peer{}.client(ConnectionSecurity::tls);
    client.endpoint.port = acceptor.local_endpoint().port();
    // Serves a single connection. The error codes are not examined, as the client may break off
    // the handshake; passing ec keeps a failure from throwing, and an exception leaving the thread
    // would end the program.
    std::thread server([&] {
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
        std::error_code ec;
        acceptor.accept(stream.next_layer(), ec);
        if (!ec) {
            stream.handshake(asio::ssl::stream_base::server, ec);
        }
    });

    auto sent = send(client, "x", "a@x.example", {"b@x.example"});
    // The join comes before the first ASSERT, which may return from the test: destroying a thread
    // that is still joinable ends the program, and this one uses local objects by reference.
    server.join();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, core::MailFailureKind::Refused) << sent.error().message;
    // The sentence must name the certificate, so that the user learns the cause.
    EXPECT_NE(sent.error().message.find("certificate"), std::string::npos) << sent.error().message;
}

// How far the process's peak memory rises while the body of a message whose structure the
// server can't describe is read: the whole message is downloaded, parsed and its parts
// decoded. The message is one large Base64 attachment, served by a scripted server on
// loopback; the figure is set beside the size of the message itself.
//
// Usage: imap_whole_message_bench [message size in MB]

#include "common/process_memory.hpp"
#include "fake_server.hpp"
#include "imap/session.hpp"
#include "platform/runtime.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

using namespace wh;
using bench::reset_peak;
using bench::status_mb;

namespace {

// Builds a two-part multipart message, a short text part and then one Base64 attachment that
// carries nearly all the bytes. The content depends only on the size, so repeated runs read the
// same message.
std::string message_of(std::size_t megabytes)
{
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string message = "From: a@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                          "Content-Type: text/plain\r\n\r\nsee the file\r\n--b\r\n"
                          "Content-Type: application/octet-stream\r\n"
                          "Content-Disposition: attachment; filename=big.bin\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n";
    // A line is 76 letters plus CRLF, 78 bytes; 1 MB gives 13443 lines, or 1048554 bytes. As 76 is
    // a multiple of four, every line is whole Base64 groups and no padding is needed.
    const std::size_t lines = (megabytes << 20) / 78;
    // The 16 spare bytes cover the closing boundary, so the string never regrows while it is
    // filled.
    message.reserve(message.size() + lines * 78 + 16);
    for (std::size_t line = 0; line < lines; ++line) {
        // The letter is picked by scrambling its position in the attachment: position 0 gives "A",
        // position 1 gives index 51, "z".
        for (std::size_t i = 0; i < 76; ++i)
            message += letters[((line * 76 + i) * 2654435761u >> 7) % 64];
        message += "\r\n";
    }
    message += "--b--\r\n";
    return message;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    const std::string message = message_of(megabytes);
    // The structure reply is only ("text"), too little to describe the parts, so the script next
    // expects a fetch of the whole message. The literal's announced length must equal the
    // message's size, since the closing parenthesis follows straight after it.
    test::FakeImapServer server(
        {{"S:* OK ready", "C:A1 LOGIN", "S:A1 OK", "C:A2 CAPABILITY", "S:* CAPABILITY IMAP4rev1",
          "S:A2 OK", "C:A3 NOOP", "S:A3 OK", "C:A4 SELECT", "S:A4 OK",
          "C:A5 UID FETCH 5 (UID BODYSTRUCTURE)", "S:* 1 FETCH (UID 5 BODYSTRUCTURE (\"text\"))",
          "S:A5 OK", "C:A6 UID FETCH 5 (UID BODY.PEEK[])",
          "R:* 1 FETCH (UID 5 BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
              ")\r\n",
          "S:A6 OK", "HOLD"}});
    platform::Runtime runtime;
    imap::ImapAccount account;
    account.id = "bench";
    account.address = account.user_name = "joe";
    account.endpoint = {"127.0.0.1", server.port(), core::ConnectionSecurity::none};
    imap::ConnectorSettings settings;
    settings.runtime = &runtime;
    auto session = std::make_shared<imap::ImapSession>(
        account, imap::Credential::password("secret"), settings);

    // Done once the message and the script exist, so building them is not counted in the rise.
    reset_peak();
    const long before = status_mb("VmRSS");
    std::promise<std::string> done;
    // The promise is taken by reference and outlives its use because main waits on it below. An
    // empty string means success.
    runtime.detach([](std::shared_ptr<imap::ImapSession> s,
                      std::promise<std::string>& p) -> asio::awaitable<void> {
        auto body = co_await s->fetch_body(5, "INBOX");
        if (!body)
            p.set_value(imap::fmt_imap_error(body.error()));
        else if (body->attachments.size() != 1)
            p.set_value("the attachment was not found");
        else
            p.set_value({});
    }(session, done));
    const std::string failure = done.get_future().get();
    const long rise = status_mb("VmHWM") - before;
    if (!failure.empty()) {
        fmt::print(stderr, "the body couldn't be read: {}\n", failure);
        return 1;
    }
    // Four Base64 letters carry three bytes, so 128 MB is shown as a 96 MB attachment.
    fmt::print("a whole message of {} MB (a {} MB attachment once decoded): peak memory rose "
               "{} MB, {:.1f}x the message\n",
               message.size() >> 20, (message.size() >> 20) * 3 / 4, rise,
               static_cast<double>(rise) / static_cast<double>(message.size() >> 20));
    return 0;
}

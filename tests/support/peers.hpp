#pragma once

// Reading the test peers started by tests/peers/ (CTest fixtures): each writes
// <WH_PEERS_DIR>/<name>.env with KEY=value lines.
//
//   auto imap = wh::test::peer("dovecot");
//   imap.port("IMAPS_PORT"); imap.get("USER");
//   wh::test::doveadm({"save", "-u", imap.get("USER"), "-m", "INBOX"}, message_text);

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wh::test {

class PeerInfo {
public:
    PeerInfo(std::string name, std::map<std::string, std::string> values)
        : name_(std::move(name)), values_(std::move(values))
    {
    }
    // The value of KEY; a missing key throws std::runtime_error, which fails the test.
    const std::string& get(std::string_view key) const;
    std::uint16_t port(std::string_view key) const;
    bool has(std::string_view key) const { return values_.contains(std::string(key)); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::map<std::string, std::string> values_;
};

// The folder the peers live in: $WH_PEERS_DIR, else the build's peers folder.
std::string peers_dir();

// Reads <peers_dir>/<name>.env; throws std::runtime_error when the peer is not running.
PeerInfo peer(std::string_view name);

struct CommandResult {
    int exit_code = -1;
    std::string output; // standard output and standard error together
};

// Runs a program (argv[0] searched on PATH) with the given standard input.
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {});

// Runs doveadm against a Dovecot instance (default "dovecot"); throws std::runtime_error
// with its output when it exits with a failure.
std::string doveadm(const std::vector<std::string>& args, std::string_view input = {},
                    std::string_view instance = "dovecot");

// Creates mailbox NAME of USER on a Dovecot instance. Under heavy parallel use of one user
// Dovecot has answered "Mailbox already exists" to the create of a name nothing else uses: after
// that answer the mailbox is checked and, if it is missing, created again.
void create_mailbox(const std::string& user, const std::string& name,
                    std::string_view instance = "dovecot");

// A name part no other test process uses, on this run or an earlier one against the same
// peer: the process id alone comes round again once the kernel's ids wrap.
std::string unique_suffix();

// Points this process's D-Bus session bus (DBUS_SESSION_BUS_ADDRESS) at the keyring peer,
// so the Secret Service the code under test talks to is the test's own.
void use_keyring_peer(std::string_view instance = "keyring");

// The files an SMTP peer captured, one per received message, oldest first.
struct CapturedMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::vector<std::string> mail_options; // MAIL FROM parameters, such as "BODY=8BITMIME"
    bool smtp_utf8 = false;
    std::string auth_user; // empty without AUTH
    bool tls = false;
    std::string data; // the message bytes as received (line ends CRLF)
};
std::vector<CapturedMail> captured_mail(std::string_view instance = "smtp");

} // namespace wh::test

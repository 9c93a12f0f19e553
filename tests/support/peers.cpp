/*
 * Turns the peers' .env files into key lookups, runs outside programs, and builds the mail helpers
 * on both. `doveadm` takes its program path from the peer's file and runs it through
 * `run_command`, and `create_mailbox` retries on top of that. `run_command` reports a program's
 * failure only in its exit code, while `doveadm` turns it into an exception. Captured mail is read
 * straight from the folder that the SMTP peer's file names.
 */
#include "support/peers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace wh::test {

const std::string& PeerInfo::get(std::string_view key) const
{
    auto it = values_.find(std::string(key));
    if (it == values_.end()) {
        throw std::runtime_error("peer " + name_ + " has no " + std::string(key));
    }
    return it->second;
}

std::uint16_t PeerInfo::port(std::string_view key) const
{
    const std::string& text = get(key);
    std::uint16_t value = 0;
    // The whole text must be a number from 1 to 65535: "993" passes, while "993x", "0" and "70000"
    // throw.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        throw std::runtime_error("peer " + name_ + ": " + std::string(key) + " is not a port");
    }
    return value;
}

std::string peers_dir()
{
    const char* env = std::getenv("WH_PEERS_DIR");
    // An empty variable counts as unset. The unquoted WH_PEERS_DIR is a macro holding the default
    // folder.
    return env != nullptr && *env != '\0' ? env : WH_PEERS_DIR;
}

PeerInfo peer(std::string_view name)
{
    // The file is read anew on each call, so values follow a peer that was restarted.
    std::string path = peers_dir() + "/" + std::string(name) + ".env";
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("the test peer \"" + std::string(name) + "\" is not running (no " +
                                 path + "); declare FIXTURES " + std::string(name) +
                                 " for this test");
    }
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign only, so a value may contain more of them:
        // "A=unix:path=/x" gives "unix:path=/x". Lines without a key are skipped, and a repeated
        // key keeps its last value.
        auto eq = line.find('=');
        if (eq != std::string::npos && eq > 0) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return PeerInfo(std::string(name), std::move(values));
}

CommandResult run_command(const std::vector<std::string>& argv, std::string_view input)
{
    if (argv.empty()) {
        throw std::invalid_argument("run_command needs a program");
    }
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
    // stay open. Otherwise the program would hold the write end of its own input and never see it
    // end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails; 127 is also what a shell gives for a command it cannot
        // find. _exit skips the exit handlers and stream buffers copied from the parent.
        _exit(127);
    }
    // The parent must give up the child's ends. While it held the output's write end, reading
    // would never reach the end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    // Feed standard input and drain the output together, so neither side can block the
    // other on a full pipe.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // Without input the pipe is closed at once, so a program that reads its input sees the end
    // right away.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    CommandResult result;
    char buf[8192];
    for (;;) {
        // Once the input is closed only the output is polled. The loop ends when the output
        // reaches its end, not when the program exits.
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, in_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (in_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // A write error means the program stopped reading. The rest of the input is dropped,
            // but its output is still collected.
            if (n < 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = read(out_pipe[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            result.output.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (in_fd >= 0) {
        close(in_fd);
    }
    close(out_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives 128 plus the signal number, so signal 9 becomes 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string doveadm(const std::vector<std::string>& args, std::string_view input,
                    std::string_view instance)
{
    std::vector<std::string> argv{peer(instance).get("DOVEADM")};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv, input);
    if (r.exit_code != 0) {
        std::string cmd;
        for (const auto& a : args) {
            cmd += " " + a;
        }
        // `create_mailbox` searches this text for "already exists", so the program's output must
        // stay part of the message.
        throw std::runtime_error("doveadm" + cmd + " failed (" + std::to_string(r.exit_code) +
                                 "): " + r.output);
    }
    return r.output;
}

void create_mailbox(const std::string& user, const std::string& name, std::string_view instance)
{
    for (int attempt = 1;; ++attempt) {
        try {
            doveadm({"mailbox", "create", "-u", user, name}, {}, instance);
            return;
        } catch (const std::runtime_error& e) {
            // Any other failure is passed on at once, and so is the third "already exists".
            if (attempt == 3 ||
                std::string_view(e.what()).find("already exists") == std::string_view::npos)
                throw;
        }
        // Called directly rather than through `doveadm`, because a failing status is an answer
        // here: the mailbox is missing and the create is tried again.
        const auto exists = run_command(
            {peer(instance).get("DOVEADM"), "mailbox", "status", "-u", user, "messages", name});
        if (exists.exit_code == 0)
            return;
    }
}

std::string unique_suffix()
{
    // Made once per process, so repeated calls give the same text, such as "4242-00af3c". Names
    // within one process must differ in their other part.
    static const std::string suffix = [] {
        std::random_device random;
        char tail[8];
        std::snprintf(tail, sizeof tail, "%06x", random() & 0xffffffu);
        return std::to_string(::getpid()) + "-" + tail;
    }();
    return suffix;
}

// Replaces an address already set. Call it before the code under test connects, since an open
// connection stays on its old bus.
void use_keyring_peer(std::string_view instance)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", peer(instance).get("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
}

std::vector<CapturedMail> captured_mail(std::string_view instance)
{
    namespace fs = std::filesystem;
    fs::path dir = peer(instance).get("MAIL_DIR");
    std::vector<fs::path> envelopes;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".json") {
            envelopes.push_back(entry.path());
        }
    }
    // Directory order is unspecified, so the order of the mails comes from their file names.
    std::sort(envelopes.begin(), envelopes.end());
    std::vector<CapturedMail> mails;
    for (const auto& path : envelopes) {
        std::ifstream json_in(path);
        auto envelope = nlohmann::json::parse(json_in);
        CapturedMail mail;
        // Sender and recipients are required and throw when absent; the fields read with `value`
        // fall back to a default.
        mail.mail_from = envelope.at("mail_from").get<std::string>();
        mail.rcpt_tos = envelope.at("rcpt_tos").get<std::vector<std::string>>();
        mail.mail_options = envelope.value("mail_options", std::vector<std::string>{});
        mail.smtp_utf8 = envelope.value("smtp_utf8", false);
        mail.auth_user = envelope.value("auth_user", "");
        mail.tls = envelope.value("tls", false);
        // The message bytes lie beside the envelope under the same name, with .eml in place of
        // .json.
        fs::path eml = path;
        eml.replace_extension(".eml");
        std::ifstream data_in(eml, std::ios::binary);
        std::ostringstream data;
        data << data_in.rdbuf();
        mail.data = data.str();
        mails.push_back(std::move(mail));
    }
    return mails;
}

} // namespace wh::test

/*
 * Plays scripted server sides of IMAP conversations on a loopback port, one connection after
 * another on a background thread. The constructor has the port listening before it starts that
 * thread, so a client may connect as soon as the object exists. Each step sends bytes, waits, ends
 * the connection or checks a line from the client. What the thread sees goes into lists and a
 * counter guarded by one mutex, which the test reads through the accessors. The destructor wakes
 * the thread through a pipe and joins it.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace wh::test {

namespace {

// Waits for `fd` (or the stop pipe) to become readable; false when stopped.
bool wait_readable(int fd, int stop_fd)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (true) {
        // Ten seconds without any event also return false, as does a poll error, so callers treat
        // silence and a stop alike and a stuck test still ends.
        const int n = ::poll(fds, 2, 10'000);
        if (n <= 0) {
            return false;
        }
        // The stop pipe is looked at first, so a stop wins even when the client has sent data too.
        if (fds[1].revents != 0) {
            return false;
        }
        // Any event counts, a hang-up included; the recv that follows then reports the end of the
        // stream.
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a write to a departed
// client into an error instead of a SIGPIPE that would kill the test process. Such an error ends
// the sending quietly.
void send_all(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

FakeImapServer::FakeImapServer(std::vector<std::vector<std::string>> connections)
    : scripts_(std::move(connections))
{
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so bind picks a free one and getsockname has to follow it to learn
    // which.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(stop_pipe_) != 0) {
        throw std::runtime_error("the fake IMAP server could not listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listener and the stop pipe from its first step.
    thread_ = std::thread([this] { serve(); });
}

FakeImapServer::~FakeImapServer()
{
    (void)::write(stop_pipe_[1], "x", 1);
    // The byte in the pipe is never read, so every later wait_readable returns false too and
    // serve() winds down from whichever wait it is in. The descriptors are closed after the join
    // because the thread uses them until then.
    thread_.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void FakeImapServer::note_received(std::string line)
{
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(line));
}

void FakeImapServer::note_mismatch(std::string what)
{
    std::lock_guard lock(mutex_);
    mismatches_.push_back(std::move(what));
}

std::vector<std::string> FakeImapServer::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> FakeImapServer::mismatches() const
{
    std::lock_guard lock(mutex_);
    return mismatches_;
}

int FakeImapServer::accepted() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

void FakeImapServer::serve()
{
    for (const auto& script : scripts_) {
        // Connections are served strictly in turn: a second client waits in the listen backlog
        // until the first script has ended.
        if (!wait_readable(listener_, stop_pipe_[0])) {
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
        }
        // Holds bytes received beyond the current line, so commands that arrive together are
        // matched by successive "C:" steps.
        std::string pending;
        bool open = true;
        for (std::size_t i = 0; i < script.size(); ++i) {
            const auto& step = script[i];
            if (!open) {
                break;
            }
            if (i + 1 < script.size() && script[i + 1] == "CLOSE") {
                // Hold the last bytes back so they leave together with the end of the stream,
                // the way a server that answers and hangs up at once is seen by the client.
                const int cork = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
            }
            if (step.starts_with("S:")) {
                send_all(fd, step.substr(2) + "\r\n");
            } else if (step.starts_with("R:")) {
                send_all(fd, step.substr(2));
            } else if (step.starts_with("P:")) {
                // This sleep does not watch the stop pipe, so the destructor waits for the pause
                // to finish.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(2))));
            } else if (step == "CLOSE") {
                ::shutdown(fd, SHUT_WR);
                open = false;
            } else if (step == "HOLD") {
                char byte;
                // Whatever the client sends while held is thrown away and does not show up in
                // received().
                while (wait_readable(fd, stop_pipe_[0]) && ::recv(fd, &byte, 1, 0) > 0) {
                }
                open = false;
            } else if (step.starts_with("C:")) {
                const auto expected = step.substr(2);
                while (pending.find("\r\n") == std::string::npos) {
                    char buffer[4096];
                    if (!wait_readable(fd, stop_pipe_[0])) {
                        open = false;
                        break;
                    }
                    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    pending.append(buffer, static_cast<std::size_t>(n));
                }
                if (!open) {
                    // Reached when the client hangs up, and also when the wait times out or the
                    // server is stopped while a line is still due.
                    note_mismatch("connection ended before: " + expected);
                    break;
                }
                const auto end = pending.find("\r\n");
                auto line = pending.substr(0, end);
                // Removes the line with its CRLF: from "A1 NOOP\r\nA2" the line is "A1 NOOP" and
                // "A2" stays for the next step.
                pending.erase(0, end + 2);
                note_received(line);
                // The line is recorded before it is compared, so received() also shows the one
                // that broke the script. A mismatch ends this connection, and the client sees it
                // close instead of waiting for an answer.
                if (!line.starts_with(expected)) {
                    note_mismatch("expected \"" + expected + "\", got \"" + line + "\"");
                    open = false;
                }
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

} // namespace wh::test

/*
 * Accepts connections on one thread and gives each its own worker, which parses a single request,
 * records it and then lets the test's handler write the answer. Every worker wraps its socket in a
 * `Connection`, so handlers use the same calls over plain TCP and TLS. One mutex guards the
 * recorded requests, the worker list and the stopping flag. Shutdown depends on order: the flag is
 * set first, then the accept thread ends, then the workers are joined, so a handler must return
 * for the server to be destroyed.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the program's HTTP clients: plain or TLS,
// one request per connection, each connection on its own thread.

#include "platform/http.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wh::test {

using platform::HttpHeader;

struct Received {
    std::string method;
    std::string target;
    std::vector<HttpHeader> headers;
    std::string body;

    // Ignores case and returns the first match. A missing header and one with an empty value both
    // give an empty string.
    std::string header(std::string_view name) const
    {
        for (const auto& h : headers) {
            if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) {
                return h.value;
            }
        }
        return "";
    }
};

// One accepted connection of the loopback server, plain or TLS.
class Connection {
public:
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // Returns false when the client closes or the read fails before the whole head and body have
    // arrived; `r` may then be partly filled.
    bool read_request(Received& r)
    {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return false;
            }
        }
        std::string head = buffer_.substr(0, end);
        // Drops the head and the four bytes of the blank line. Whatever stays in the buffer is the
        // part of the body that came with the same reads.
        buffer_.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.find(' ', sp1 + 1);
        r.method = request_line.substr(0, sp1);
        r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        // `head` was cut before its final line break, so the last header line finds no further
        // one: `line_end` becomes npos, substr stops at the end of the text, and the loop ends. A
        // request without headers never enters it.
        while (line_end != std::string::npos) {
            std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            std::string line = head.substr(start, line_end - start);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                // Skips the spaces after the colon: in "Host: a" the colon is at 4 and the value
                // starts at 6.
                r.headers.push_back(
                    {line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1))});
            }
        }
        // Only Content-Length announces a body; without it the body is taken as empty.
        std::size_t length =
            r.header("Content-Length").empty() ? 0 : std::stoul(r.header("Content-Length"));
        // Counts what the buffer already holds: with a length of 10 and 4 bytes left over from the
        // head, it reads on until 10 are there.
        while (buffer_.size() < length) {
            if (!fill()) {
                return false;
            }
        }
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return true;
    }

    // False once the client has gone.
    bool send(std::string_view data)
    {
        // One write may take only part of the data, so the rest is sent again until nothing
        // remains. MSG_NOSIGNAL turns a vanished client into an error return on plain sockets.
        while (!data.empty()) {
            int n = ssl_ != nullptr
                        ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                        : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // A complete response with a Content-Length, closing the connection afterwards.
    void respond(int status, std::string_view body, const std::vector<HttpHeader>& headers = {})
    {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\nConnection: close\r\n";
        for (const auto& h : headers) {
            out += h.name + ": " + h.value + "\r\n";
        }
        // The length is computed from `body` and follows the caller's headers, so callers must not
        // pass a Content-Length of their own.
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        out += body;
        send(out);
    }

private:
    // Appends up to 4096 bytes to the buffer. An orderly close and an error both give false.
    bool fill()
    {
        char buf[4096];
        int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf)
                                : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
        if (n <= 0) {
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Borrowed, as is `ssl_`: `serve` releases both after the handler returns, so a handler must
    // not keep the connection.
    int fd_;
    SSL* ssl_;
    std::string buffer_;
};

// A small HTTP/1.1 server on 127.0.0.1 that runs `handler` for every request, one request
// per connection, each connection on its own thread.
class LoopbackServer {
public:
    using Handler = std::function<void(Connection&, const Received&)>;

    explicit LoopbackServer(Handler handler, SSL_CTX* tls = nullptr)
        : handler_(std::move(handler)), tls_(tls)
    {
        // OpenSSL's socket BIO writes with write(); a client that hung up must not kill us.
        ::signal(SIGPIPE, SIG_IGN);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the kernel choose a free one; getsockname then writes
        // the chosen port back into `addr`.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
        // Started last, because the new thread uses the listening socket and may serve a client at
        // once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        // The shutdown above makes the blocked accept return. Once this thread has ended nobody
        // adds workers, so the list can be walked without the lock.
        acceptor_.join();
        for (auto& t : workers_) {
            t.join();
        }
        ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const
    {
        return std::string(tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" +
               std::to_string(port_) + std::string(path);
    }

    std::vector<Received> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits up to `limit`, returning early when the server shuts down, so a handler that
    // plays a silent server never holds up the end of a test.
    void stall(std::chrono::milliseconds limit)
    {
        // The wait releases the mutex, so other connections are still accepted and recorded
        // meanwhile.
        std::unique_lock lock(mutex_);
        stop_cv_.wait_for(lock, limit, [this] { return stopping_; });
    }

private:
    void accept_loop()
    {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            // A connection that arrives while the server is stopping is closed unserved. Checking
            // the flag and adding the worker under one lock keeps the two consistent.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd)
    {
        SSL* ssl = nullptr;
        if (tls_ != nullptr) {
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            // A failed handshake leaves no recorded request and never reaches the handler.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        Connection connection(fd, ssl);
        Received r;
        if (connection.read_request(r)) {
            {
                // Recorded before the handler runs, so a test that has its answer also finds the
                // request in `requests()`.
                std::lock_guard lock(mutex_);
                requests_.push_back(r);
            }
            handler_(connection, r);
        }
        // SSL_shutdown sends the TLS close notice while the socket is still open. SSL_free leaves
        // a descriptor given by SSL_set_fd open, hence the separate close below.
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler handler_;
    // Null means plain HTTP. The context is not freed here and must outlive the server.
    SSL_CTX* tls_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<Received> requests_;
};

} // namespace wh::test

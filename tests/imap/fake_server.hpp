#pragma once

// A scripted IMAP server on loopback for failure paths a real server will not produce. Each
// connection follows one script of lines:
//   "S:text"  the server sends text + CRLF      "R:bytes" the server sends bytes as they are
//   "C:text"  the client must send a line that starts with text
//   "CLOSE"   the server closes the connection  "HOLD" the server stays silent until the
//                                                 client goes away
//   "P:ms"    the server pauses

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wh::test {

class FakeImapServer {
public:
    explicit FakeImapServer(std::vector<std::vector<std::string>> connections);
    ~FakeImapServer();

    std::uint16_t port() const { return port_; }
    // Every line the client sent, in order, over all connections.
    std::vector<std::string> received() const;
    // Script steps the client did not follow; empty when it behaved.
    std::vector<std::string> mismatches() const;
    // How many connections were accepted.
    int accepted() const;

private:
    void serve();
    void note_received(std::string line);
    void note_mismatch(std::string what);

    std::vector<std::vector<std::string>> scripts_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<std::string> mismatches_;
    int accepted_ = 0;
    std::thread thread_;
};

} // namespace wh::test

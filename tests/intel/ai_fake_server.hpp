#pragma once
// Starts tests/peers/ai_fake.py on loopback with a plan of replies and reads back what it was
// sent, request by request.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wh::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (any case); empty when missing.
    std::string header(std::string_view name) const;
    std::vector<std::string> header_names_lower() const;
};

class AiFakeServer {
public:
    struct Options {
        bool tls = false;
        bool proxy = false;
    };
    explicit AiFakeServer(const nlohmann::json& plan, Options options);
    explicit AiFakeServer(const nlohmann::json& plan) : AiFakeServer(plan, Options{}) {}
    ~AiFakeServer();
    AiFakeServer(const AiFakeServer&) = delete;
    AiFakeServer& operator=(const AiFakeServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with the TLS option) followed by `path`.
    std::string url(std::string_view path = "") const;
    std::vector<RecordedRequest> requests() const;

private:
    std::string dir_;
    int pid_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

} // namespace wh::test

/*
 * Starts a Python server as a child process, or attaches to one already running, and exchanges
 * files with it through a folder. The plan goes in as plan.json and the requests come back from
 * log.jsonl, which is read afresh on each query. The child's first line of output gives the port,
 * which the base address and the stop request both need.
 */
#pragma once
// Runs tests/peers/ms_authority.py, the loopback stand-in for Microsoft's sign-in authority,
// with a plan the test may rewrite between steps, and reads back what it was asked.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace wh::test {

class MsAuthority {
public:
    explicit MsAuthority(const nlohmann::json& plan = nlohmann::json::object())
    {
        char folder[] = "/tmp/wh-ms-authority-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            throw std::runtime_error("cannot make a folder for the authority");
        dir_ = folder;
        // The plan is in place before the script starts, so its first request already finds one.
        set_plan(plan);
        // exec replaces the shell popen starts, so pclose waits for Python itself.
        const std::string command =
            "exec /usr/bin/python3 -S " WH_MS_AUTHORITY_SCRIPT " --dir " + dir_;
        pipe_ = popen(command.c_str(), "r");
        char line[64] = {};
        if (pipe_ == nullptr || fgets(line, sizeof line, pipe_) == nullptr ||
            std::sscanf(line, "PORT %d", &port_) != 1)
            throw std::runtime_error("the authority did not start");
    }

    // The shared authority peer, started by its fixture.
    MsAuthority(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}

    ~MsAuthority()
    {
        if (!pipe_)
            return;
        // Asks it to stop, then waits for it.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const char request[] = "GET /quit HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
            char buffer[256];
            // Drains the reply until the script closes the connection.
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
        ::close(fd);
        // Waits for the child to exit, so the folder goes only after its user has.
        pclose(pipe_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    MsAuthority(const MsAuthority&) = delete;
    MsAuthority& operator=(const MsAuthority&) = delete;

    void set_plan(const nlohmann::json& plan)
    {
        // Written beside the plan and renamed over it, so the script reads a whole old plan or a
        // whole new one. The unnamed stream closes at the end of its statement, before the rename.
        const auto temporary = dir_ + "/plan.json.new";
        std::ofstream(temporary) << plan.dump();
        std::filesystem::rename(temporary, dir_ + "/plan.json");
    }

    // The authority's base address, as the settings hold it.
    std::string authority() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/common/oauth2/v2.0";
    }

    // {"method","target","content_type","body"} of each request so far, in order.
    std::vector<nlohmann::json> requests() const
    {
        std::vector<nlohmann::json> out;
        std::ifstream log(dir_ + "/log.jsonl");
        std::string line;
        while (std::getline(log, line))
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

    std::vector<nlohmann::json> requests_to(std::string_view path_end) const
    {
        std::vector<nlohmann::json> out;
        for (auto& request : requests()) {
            const std::string target = request["target"];
            const auto path = target.substr(0, target.find('?'));
            if (path.ends_with(path_end))
                out.push_back(std::move(request));
        }
        return out;
    }

private:
    std::string dir_;
    // Null when attached to a shared peer, whose process and folder the destructor then leaves
    // alone.
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

} // namespace wh::test

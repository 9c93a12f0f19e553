/*
 * Runs a Python script as a child process that acts as a local HTTP server, and reads back what it
 * logged. The constructor makes a fresh folder, writes the plan there, starts the script and waits
 * for the port it prints, so url() works as soon as construction returns. requests() reads the log
 * in that folder anew on each call, and the destructor stops the child before it removes the
 * folder.
 */
#include "ai_fake_server.hpp"

#include "core/unicode.hpp"
#include "platform/json.hpp"
#include "support/peers.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wh::test {

std::string RecordedRequest::header(std::string_view name) const
{
    for (const auto& [n, v] : headers)
        if (core::unicode::iequals_ascii(n, name))
            return v;
    return {};
}

std::vector<std::string> RecordedRequest::header_names_lower() const
{
    std::vector<std::string> names;
    // Keeps the order and any repeats of the recorded headers, so a test can compare the whole
    // list.
    for (const auto& [n, v] : headers)
        names.push_back(core::unicode::ascii_lower(n));
    return names;
}

AiFakeServer::AiFakeServer(const nlohmann::json& plan, Options options) : tls_(options.tls)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char templ[] = "/tmp/wh-ai-fake-XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("cannot make a folder for the fake server");
    dir_ = templ;
    // The temporary stream closes at the end of this statement, so the plan is on disk before the
    // script starts.
    std::ofstream(dir_ + "/plan.json") << plan.dump();
    // The system interpreter: a shim on PATH can take seconds to start under load.
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python,
                                     "-S",
                                     WH_AI_FAKE_SCRIPT,
                                     "--plan",
                                     dir_ + "/plan.json",
                                     "--log",
                                     dir_ + "/log.jsonl"};
    if (options.tls) {
        auto ca = peer("ca");
        args.insert(args.end(), {"--cert", ca.get("SERVER_CERT"), "--key", ca.get("SERVER_KEY")});
    }
    if (options.proxy)
        args.push_back("--proxy");
    // These pointers lead into the strings of args, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    if (posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start python3");
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the write end open, fgets below would never see the end of the output if
    // the script exits without printing a port.
    close(out[1]);
    pid_ = pid;
    FILE* reader = fdopen(out[0], "r");
    char line[64] = {};
    if (reader == nullptr || fgets(line, sizeof line, reader) == nullptr ||
        std::sscanf(line, "PORT %d", &port_) != 1)
        throw std::runtime_error("the fake server did not start");
    fclose(reader);
}

AiFakeServer::~AiFakeServer()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Waiting reaps the child and makes sure it no longer writes to the folder; rmdir below
        // needs it empty.
        waitpid(pid_, nullptr, 0);
    }
    std::remove((dir_ + "/plan.json").c_str());
    std::remove((dir_ + "/log.jsonl").c_str());
    rmdir(dir_.c_str());
}

std::string AiFakeServer::url(std::string_view path) const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
}

std::vector<RecordedRequest> AiFakeServer::requests() const
{
    std::vector<RecordedRequest> out;
    // A log that does not exist yet gives an empty list.
    std::ifstream log(dir_ + "/log.jsonl");
    std::string line;
    while (std::getline(log, line)) {
        auto value = nlohmann::json::parse(line);
        RecordedRequest request;
        request.method = value["method"];
        request.target = value["target"];
        for (const auto& h : value["headers"])
            request.headers.emplace_back(h[0], h[1]);
        request.body = value["body"];
        out.push_back(std::move(request));
    }
    return out;
}

} // namespace wh::test

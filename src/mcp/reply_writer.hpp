#pragma once
// Standard output of the `--mcp` process and the set of tool calls still waiting for their
// reply. One mutex covers both, so a line is never interleaved with another and a cancelled
// call's late answer is dropped rather than written.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace wh::mcp {

class ReplyWriter {
public:
    explicit ReplyWriter(int fd);

    // Writes one message as a compact JSON line. A broken output ends the process (status 0):
    // nobody is left to answer.
    void write(const nlohmann::json& message);

    // A relayed call starts; the same id twice stays one entry. Returns the entry's ticket,
    // which the answer must bring back.
    std::uint64_t add_call(const nlohmann::json& id);
    // The client gave up on a call: its answer is dropped.
    void cancel(const nlohmann::json& request_id);
    // A relayed call's answer: written only when its id is still waiting under the same ticket,
    // so the late answer of a cancelled call never answers a later call that reuses its id.
    void finish_call(const nlohmann::json& id, std::uint64_t ticket,
                     const nlohmann::json& response);
    // Nothing more is written (input ended).
    void close();

private:
    void write_locked(const nlohmann::json& message);

    int fd_;
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> in_flight_; // compact JSON text of each id, its ticket
    std::uint64_t next_ticket_ = 1;
    bool closed_ = false;
};

} // namespace wh::mcp

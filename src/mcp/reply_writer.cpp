/*
 * Writes JSON messages to a descriptor, one per line, and lets an answer through only while its
 * call is still waiting. add_call opens an entry, and whichever of cancel and finish_call gets the
 * mutex first removes it. write_locked relies on its caller holding that mutex.
 */
#include "mcp/reply_writer.hpp"

#include "platform/json.hpp"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace wh::mcp {

ReplyWriter::ReplyWriter(int fd) : fd_(fd) {}

void ReplyWriter::write(const nlohmann::json& message)
{
    std::lock_guard lock(mutex_);
    write_locked(message);
}

std::uint64_t ReplyWriter::add_call(const nlohmann::json& id)
{
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry and its ticket alone. The key is JSON text, so the
    // number 1 and the string "1" are separate calls.
    auto [entry, added] = in_flight_.try_emplace(platform::write_json_compact(id), next_ticket_);
    if (added)
        ++next_ticket_;
    return entry->second;
}

void ReplyWriter::cancel(const nlohmann::json& request_id)
{
    std::lock_guard lock(mutex_);
    in_flight_.erase(platform::write_json_compact(request_id));
}

void ReplyWriter::finish_call(const nlohmann::json& id, std::uint64_t ticket,
                              const nlohmann::json& response)
{
    std::lock_guard lock(mutex_);
    auto entry = in_flight_.find(platform::write_json_compact(id));
    // If id 7 had ticket 1, was cancelled and came back with ticket 2, an answer bringing ticket 1
    // stops here and the newer entry stays.
    if (entry == in_flight_.end() || entry->second != ticket)
        return;
    in_flight_.erase(entry);
    write_locked(response);
}

void ReplyWriter::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void ReplyWriter::write_locked(const nlohmann::json& message)
{
    if (closed_)
        return;
    std::string line = platform::write_json_compact(message);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line, so the loop goes on from done.
        const auto n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::_Exit(0);
        done += static_cast<std::size_t>(n);
    }
}

} // namespace wh::mcp

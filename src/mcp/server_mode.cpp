#include "mcp/server_mode.hpp"

#include "core/test_only.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/relay.hpp"
#include "mcp/reply_writer.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "wh_build_config.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace wh::mcp {

namespace {

constexpr const char* kAgentVariables[] = {"CLAUDECODE", "AI_AGENT", "WRENHOLLOW_TEST_ONLY",
                                           "CLAUDE_CODE_ENTRYPOINT"};

// Any of the variables counts when present, even empty; the desktop program's own rule is
// stricter, so that this mode never reaches the user's mail from inside a coding agent.
bool in_coding_agent(const std::string& application_id)
{
    for (const char* name : kAgentVariables) {
        if (std::getenv(name) != nullptr)
            return true;
    }
    return core::has_agent_segment(application_id);
}

std::optional<std::uint32_t> chosen_test_copy(const std::vector<std::string>& arguments)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--test-app-pid") {
            if (i + 1 < arguments.size())
                return parse_process_id(arguments[i + 1]);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Counts a relay as running from its start until its answer is known, the client cancels it,
// or its frame goes, whichever comes first.
class RunningRelay {
public:
    explicit RunningRelay(std::shared_ptr<std::atomic<std::size_t>> count)
        : count_(std::move(count))
    {
    }
    RunningRelay(const RunningRelay&) = delete;
    RunningRelay& operator=(const RunningRelay&) = delete;
    ~RunningRelay() { release(); }

    void release()
    {
        if (!released_.exchange(true))
            count_->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
    std::atomic<bool> released_{false};
};

// A relay started from the input loop, kept so that a cancellation can stop it.
struct StartedRelay {
    std::string id_text;
    platform::TaskHandle<void> task;
    std::shared_ptr<RunningRelay> slot;
};

asio::awaitable<void> relay_tool_call(ToolCall call, std::shared_ptr<const RelaySettings> settings,
                                      std::shared_ptr<const ServerContext> context,
                                      std::shared_ptr<ReplyWriter> writer, std::uint64_t ticket,
                                      std::shared_ptr<RunningRelay> running)
{
    ToolOutput output;
    try {
        output = co_await relay_to_running_copy(call, *settings);
    } catch (const std::exception& error) {
        // An abort at shutdown unwinds; anything else still gets an answer, and nothing may
        // reach standard error in this mode.
        if (platform::is_abort(error))
            throw;
        output = ToolOutput{std::string(kNoAnswer), true};
    }
    auto response = rpc_response(call.id, tool_result(output, call.mode, *context));
    // The place is free once the answer is known, so a call sent after reading it is relayed.
    running->release();
    writer->finish_call(call.id, ticket, response);
}

} // namespace

int run_mcp_shim(const std::string& version, const std::string& application_id,
                 const std::vector<std::string>& arguments)
{
    // A closed pipe must be an error we see, not a signal that ends us mid-line.
    std::signal(SIGPIPE, SIG_IGN);

    auto settings = std::make_shared<RelaySettings>();
    settings->coding_agent = in_coding_agent(application_id);
    settings->test_copy = chosen_test_copy(arguments);

    std::unique_ptr<platform::Runtime> runtime;
    try {
        platform::RuntimeOptions options;
        options.task_threads = 2;
        options.blocking_threads = 1;
        options.shutdown_grace = std::chrono::milliseconds(500);
        runtime = std::make_unique<platform::Runtime>(options);
    } catch (...) {
        return 1;
    }

    auto context = std::make_shared<ServerContext>();
    context->version = version;
    auto writer = std::make_shared<ReplyWriter>(STDOUT_FILENO);
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<StartedRelay> relays;
    ProtocolState state;
    LineReader reader(STDIN_FILENO, kMaxInputLine);

    while (auto line = reader.next()) {
        if (line->too_long) {
            writer->write(line_too_long_error());
            continue;
        }
        auto& text = line->text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            continue;
        auto outcome = handle_line(text, state, *context);
        for (const auto& message : outcome.messages)
            writer->write(message);
        std::erase_if(relays, [](const StartedRelay& relay) { return relay.task.finished(); });
        if (outcome.cancelled_id) {
            writer->cancel(*outcome.cancelled_id);
            // The client no longer waits, so the relay stops and its place is free at once.
            const auto id_text = platform::write_json_compact(*outcome.cancelled_id);
            std::erase_if(relays, [&](const StartedRelay& relay) {
                if (relay.id_text != id_text)
                    return false;
                relay.slot->release();
                relay.task.abort();
                return true;
            });
        }
        if (outcome.call) {
            const auto ticket = writer->add_call(outcome.call->id);
            if (running->load() >= kMaxCallsInFlight) {
                // Answered through the same bookkeeping as a relay, so a repeated id still
                // gets one answer.
                const auto& call = *outcome.call;
                writer->finish_call(
                    call.id, ticket,
                    rpc_response(call.id, tool_result(ToolOutput{std::string(kTooManyCalls), true},
                                                      call.mode, *context)));
                continue;
            }
            running->fetch_add(1);
            auto slot = std::make_shared<RunningRelay>(running);
            auto id_text = platform::write_json_compact(outcome.call->id);
            auto task = runtime->spawn(
                relay_tool_call(std::move(*outcome.call), settings, context, writer, ticket, slot));
            relays.push_back(StartedRelay{std::move(id_text), std::move(task), std::move(slot)});
        }
    }

    // Relays still waiting for the running copy are abandoned without a reply.
    writer->close();
    runtime.reset();
    return 0;
}

int run_server_mode(const std::vector<std::string>& arguments)
{
    return run_mcp_shim(WH_VERSION, "app.wrenhollow.WrenHollow", arguments);
}

} // namespace wh::mcp

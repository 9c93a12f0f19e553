#include "app/services/memory_trim.hpp"

#include "platform/memory.hpp"
#include "reader/html_parse.hpp"

#include <atomic>
#include <cstdint>
#include <glib.h>
#include <mutex>
#include <utility>
#include <vector>

namespace wh::app::services {

namespace {

constexpr guint idle_delay_ms = 1000;

// The latest command's number: a trim waits for the last of a burst of commands.
std::atomic<std::uint64_t> latest_command{0};

// Waiting for the first idle moment; touched on the main thread only.
std::vector<std::function<void()>>& first_idle_work()
{
    static std::vector<std::function<void()>> work;
    return work;
}

void trim_if_still_idle(gpointer data)
{
    if (GPOINTER_TO_SIZE(data) != latest_command.load())
        return;
    trim_now();
    auto work = std::exchange(first_idle_work(), {});
    for (auto& fn : work)
        fn();
}

} // namespace

void trim_now()
{
    // glibc keeps what a thread frees in that thread's arena, and a listed folder's rows and
    // answer run to megabytes; the free pages of every arena go back, and the HTML parser's
    // kept areas with them.
    reader::release_kept_parse_memory();
    platform::return_free_memory();
}

void on_first_idle(std::function<void()> fn)
{
    first_idle_work().push_back(std::move(fn));
}

void trim_when_idle(const framework::AppHandle& app)
{
    static std::once_flag settings;
    std::call_once(settings, platform::keep_freed_memory);
    const std::uint64_t number = ++latest_command;
    app.post([number] {
        g_timeout_add_once(idle_delay_ms, trim_if_still_idle,
                           GSIZE_TO_POINTER(static_cast<gsize>(number)));
    });
}

} // namespace wh::app::services

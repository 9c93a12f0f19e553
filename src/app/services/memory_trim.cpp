#include "app/services/memory_trim.hpp"

#include "reader/html_parse.hpp"

#include <atomic>
#include <cstdint>
#include <glib.h>
#include <malloc.h>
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

void keep_freed_memory_until_idle()
{
    // By default glibc returns the free top of an arena once it passes twice the largest block
    // freed so far, and a thread's arena loses most of a large message's rendering between two
    // messages; touching those pages again cost a fault each, as much as the rendering itself.
    // Setting the thresholds turns glibc's own adjustment off: blocks under 32 MB come from the
    // arenas, and an arena keeps up to 128 MB free until the idle trim.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void trim_now()
{
    // glibc keeps what a thread frees in that thread's arena, and a listed folder's rows and
    // answer run to megabytes; malloc_trim hands the free pages of every arena back.
    // The HTML parser's kept areas go back as well.
    reader::release_kept_parse_memory();
    malloc_trim(0);
}

void on_first_idle(std::function<void()> fn)
{
    first_idle_work().push_back(std::move(fn));
}

void trim_when_idle(const framework::AppHandle& app)
{
    static std::once_flag settings;
    std::call_once(settings, keep_freed_memory_until_idle);
    const std::uint64_t number = ++latest_command;
    app.post([number] {
        g_timeout_add_once(idle_delay_ms, trim_if_still_idle,
                           GSIZE_TO_POINTER(static_cast<gsize>(number)));
    });
}

} // namespace wh::app::services

// The tray question against a StatusNotifierWatcher stand-in on the test's own session bus
// (the test runs inside dbus-run-session).

#include "app/framework/desktop.hpp"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts the stand-in and waits until it owns its name.
class Watcher {
public:
    explicit Watcher(const char* mode)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            // Debian's python has the D-Bus bindings; a python found first on PATH may not.
            ::execl("/usr/bin/python3", "python3", WH_TRAY_WATCHER, mode, nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        FILE* out = ::fdopen(fds[0], "r");
        char line[64] = {};
        ready_ = out && std::fgets(line, sizeof line, out) && std::string(line) == "ready\n";
        if (out)
            std::fclose(out);
    }
    ~Watcher()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace

TEST(TrayHost, OnlyABooleanTrueMeansATray)
{
    using namespace std::chrono_literals;
    EXPECT_FALSE(wh::app::framework::tray_host_present(300ms)) << "no watcher on the bus";
    struct Case {
        const char* mode;
        bool present;
    };
    for (auto [mode, present] :
         {Case{"true", true}, Case{"false", false}, Case{"string", false}, Case{"never", false}}) {
        Watcher watcher(mode);
        ASSERT_TRUE(watcher.ready()) << mode;
        // "never" must come back at the limit rather than block start-up.
        EXPECT_EQ(wh::app::framework::tray_host_present(300ms), present) << mode;
    }
}

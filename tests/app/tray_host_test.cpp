// The tray question against a StatusNotifierWatcher stand-in on the test's own session bus
// (the test runs inside dbus-run-session).

#include "app/framework/desktop.hpp"
#include "app/tray/status_notifier.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tuple>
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

TEST(TrayHost, ASilentBusCountsAsNoTrayWithinTheLimit)
{
    using namespace std::chrono_literals;
    // A bus that takes the connection and never says a word.
    const std::string path = ::testing::TempDir() + "silent-bus-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

    // The question at start-up, the tray's own question and the connection for the desktop's
    // settings all give up.
    auto answer = std::async(std::launch::async, [] {
        return std::tuple(wh::app::framework::tray_host_present(300ms),
                          wh::app::tray::tray_host_registered(300),
                          wh::app::tray::open_own_session_connection() != nullptr);
    });
    if (answer.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "a question waited on a silent bus";
        std::_Exit(1);
    }
    EXPECT_EQ(answer.get(), std::tuple(false, false, false));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", real.c_str(), 1);
    ::close(listener);
    ::unlink(path.c_str());
}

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

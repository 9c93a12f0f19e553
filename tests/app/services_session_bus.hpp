#pragma once
// A private session bus for one test process, with the desktop stand-ins of
// services_desktop_standin.py on it and a thread that runs the default main context the way
// the application's main thread does.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wh::test {

// The parent gets the pid and must reap it, which stop_process does. The death signal is tied to
// the thread that forked, so call this from a thread that outlives the child. A failed exec shows
// only as exit status 127 in the child, not as an exception here.
inline pid_t spawn_process(const std::vector<std::string>& argv, int stdout_fd = -1)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The bus and the stand-ins end with the test, also when it is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (stdout_fd >= 0)
            ::dup2(stdout_fd, 1);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline void stop_process(pid_t& pid)
{
    // Guards kill, for which -1 means every process it may signal; the reset below therefore makes
    // a second stop harmless.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

class SessionBus {
public:
    // Starts dbus-daemon and points this process at it; `standin_args` start the stand-ins.
    explicit SessionBus(std::vector<std::string> standin_args)
        : standin_args_(std::move(standin_args))
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        daemon_ =
            spawn_process({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
        ::close(fds[1]);
        std::string address;
        char c = 0;
        // The parent's write end is already closed, so a daemon that exits before printing gives
        // end of file and an empty address instead of a read that blocks forever.
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(fds[0]);
        if (address.empty())
            throw std::runtime_error("dbus-daemon gave no address");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // The process's shared connection lives only while someone holds it.
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!connection_)
            throw std::runtime_error("no connection to the private bus");
        start_standin();
        main_thread_ = std::thread([this] {
            // Owning the context before ready_ is set means that a post from another thread is
            // queued for this loop; without an owner, GLib could run it in the caller.
            g_main_context_acquire(g_main_context_default());
            loop_ = g_main_loop_new(nullptr, FALSE);
            ready_.set_value();
            g_main_loop_run(loop_);
        });
        ready_.get_future().wait();
    }

    ~SessionBus()
    {
        g_main_loop_quit(loop_);
        main_thread_.join();
        g_main_loop_unref(loop_);
        stop_process(standin_);
        // Given up before the daemon stops, because a connection from g_bus_get_sync by default
        // ends its process when the bus closes under it.
        g_object_unref(connection_);
        stop_process(daemon_);
    }

    void start_standin()
    {
        std::vector<std::string> argv = {"/usr/bin/python3", WH_STANDIN_SCRIPT};
        argv.insert(argv.end(), standin_args_.begin(), standin_args_.end());
        standin_ = spawn_process(argv);
        wait_for_name("org.wrenhollow.TestDesktop");
    }
    void stop_standin() { stop_process(standin_); }

    GDBusConnection* bus() { return connection_; }

    bool has_owner(const char* name)
    {
        GVariant* reply = g_dbus_connection_call_sync(
            bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // An error or the 2 s timeout counts as "no owner", so wait_for_name simply tries again.
        if (!reply)
            return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    void wait_for_name(const char* name)
    {
        // 200 tries with 25 ms pauses give about 5 s, plus the time of the calls.
        for (int i = 0; i < 200; ++i) {
            if (has_owner(name))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error(std::string("nobody took ") + name);
    }

    // Calls a control method of the stand-ins; answers its text result, if any.
    std::string control(const char* method, GVariant* args = nullptr)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus(), "org.wrenhollow.TestDesktop", "/control", "org.wrenhollow.TestDesktop", method,
            args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            std::string message = error ? error->message : "no reply";
            g_clear_error(&error);
            throw std::runtime_error(std::string(method) + ": " + message);
        }
        std::string out;
        // A reply of another type, such as an empty one, yields an empty string. The "&s" text
        // points into the reply, so it is copied before the unref.
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
            const gchar* text = nullptr;
            g_variant_get(reply, "(&s)", &text);
            out = text;
        }
        g_variant_unref(reply);
        return out;
    }

    // Runs `fn` on the main-context thread and waits for it.
    template <class F> auto on_main(F fn) -> decltype(fn())
    {
        // A packaged_task cannot be copied into std::function, so the lambda refers to this local
        // one, which stays alive because get() blocks. An exception from `fn` is rethrown here. On
        // the loop thread itself GLib runs the call inline, so waiting does not deadlock.
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    // The application's post: runs `fn` on the main-context thread later.
    static void post(std::function<void()> fn)
    {
        auto* heap = new std::function<void()>(std::move(fn));
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                // Runs once; the destroy callback then frees the function.
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

private:
    std::vector<std::string> standin_args_;
    pid_t daemon_ = -1;
    GDBusConnection* connection_ = nullptr;
    pid_t standin_ = -1;
    std::thread main_thread_;
    GMainLoop* loop_ = nullptr;
    std::promise<void> ready_;
};

// Polls `done` every 10 ms for up to `timeout`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check catches a condition that came true during the final sleep, and gives a zero
    // timeout one try.
    return done();
}

} // namespace wh::test

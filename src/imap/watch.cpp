#include "imap/watch.hpp"

// GCC 12 reports asio's recycled coroutine frames as freed by a mismatched operator delete
// when a frame's allocation and release are inlined into one function; asio allocates and
// releases them through the same pair, so the report is wrong (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "imap/connection.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>

namespace wh::imap {

namespace {

constexpr std::string_view stopped_watching = "The mail server stopped watching for new mail.";

ImapError lost_connection()
{
    return to_imap_error(CommandFailure::connection_lost(), false);
}

std::optional<ChangeReport> report_for(const Response& response)
{
    if (response.kind != Response::Kind::data) {
        return std::nullopt;
    }
    if (response.name == "EXISTS") {
        return ChangeReport::NewMessages;
    }
    if (response.name == "EXPUNGE" || response.name == "VANISHED") {
        return ChangeReport::MessagesRemoved;
    }
    if (response.name == "FETCH") {
        return ChangeReport::FlagsChanged;
    }
    return std::nullopt;
}

// What ended one wait during IDLE.
struct News {
    enum class Kind { response, quiet, receiver_gone, failed } kind = Kind::failed;
    std::optional<Response> response;
};

class Watch {
public:
    Watch(std::unique_ptr<Connection> connection, WatchSender sender,
          std::chrono::milliseconds command_timeout, std::shared_ptr<ActivityLog> log,
          std::chrono::milliseconds idle_renewal)
        : connection_(std::move(connection)), sender_(std::move(sender)),
          command_timeout_(command_timeout), log_(std::move(log)), idle_renewal_(idle_renewal)
    {
    }

    ~Watch()
    {
        if (connection_) {
            connection_->client.stream().close();
        }
    }

    asio::awaitable<void> run()
    {
        for (;;) {
            auto idle = co_await start_idle();
            if (!idle) {
                co_await sender_.send(ImapError::sentence(std::string(stopped_watching)));
                co_return;
            }
            const auto began = std::chrono::steady_clock::now();
            switch (co_await wait_in_idle(*idle)) {
            case Ending::renew:
                server_end_pause_ = std::chrono::milliseconds(0);
                continue;
            case Ending::ended_by_server:
                // A server that let the IDLE run a good while (a tenth of the renewal time) ends
                // them on a clock of its own and gets the next one at once; only one that ends
                // them as they start is made to wait.
                if (std::chrono::steady_clock::now() - began >= idle_renewal_ / 10) {
                    server_end_pause_ = std::chrono::milliseconds(0);
                    continue;
                }
                if (!co_await pause_before_idle()) {
                    co_return;
                }
                continue;
            case Ending::stop:
                co_return;
            }
        }
    }

private:
    // renew: the quiet spell ran out and the IDLE was ended here; ended_by_server: the server
    // completed the IDLE on its own.
    enum class Ending { renew, ended_by_server, stop };

    // The first pause before an IDLE that follows one the server ended on its own; it doubles
    // while the server keeps ending them, up to the renewal time, so that a server answering
    // every IDLE at once is not sent thousands of them a second.
    static constexpr std::chrono::milliseconds first_server_end_pause{1000};

    std::unique_ptr<Connection> connection_;
    WatchSender sender_;
    std::chrono::milliseconds command_timeout_;
    std::shared_ptr<ActivityLog> log_;
    std::chrono::milliseconds idle_renewal_;
    std::chrono::milliseconds server_end_pause_{0};

    ImapClient& client() { return connection_->client; }

    // Waits before the IDLE that follows one the server ended; false when the receiver went
    // away meanwhile (the connection is then logged out).
    asio::awaitable<bool> pause_before_idle()
    {
        server_end_pause_ =
            std::min(idle_renewal_, server_end_pause_.count() == 0 ? first_server_end_pause
                                                                   : server_end_pause_ * 2);
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        pause.expires_after(server_end_pause_);
        auto [order, pause_error, gone_error] =
            co_await asio::experimental::make_parallel_group(
                pause.async_wait(asio::experimental::deferred),
                asio::co_spawn(executor, sender_.receiver_gone(), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)pause_error;
        (void)gone_error;
        if (order[0] == 0) {
            co_return true;
        }
        client().stream().set_inactivity_limit(command_timeout_);
        co_await log_out();
        co_return false;
    }

    // Ends the session politely; its outcome does not matter.
    asio::awaitable<void> log_out()
    {
        log_->add("LOGOUT");
        (void)co_await client().run("LOGOUT", args());
    }

    // Passes on a change the server announced; false when nobody listens any more.
    asio::awaitable<bool> report(const Response& response)
    {
        if (auto change = report_for(response)) {
            co_return co_await sender_.send(*change);
        }
        co_return true;
    }

    // Sends IDLE and waits for the server's go-ahead; the tag of the running IDLE, or none when
    // the server refused or did not answer.
    asio::awaitable<std::optional<std::string>> start_idle()
    {
        log_->add("IDLE");
        client().stream().set_inactivity_limit(command_timeout_);
        // Starting an IDLE is an exchange like any command; only the quiet wait has no end.
        const ImapClient::ExchangeDeadline deadline(client());
        auto tag = co_await client().send_command("IDLE");
        if (!tag) {
            co_return std::nullopt;
        }
        for (;;) {
            auto response = co_await client().read_response();
            if (!response) {
                co_return std::nullopt;
            }
            if (response->kind == Response::Kind::continuation) {
                co_return std::move(*tag);
            }
            // A completion before the go-ahead, whatever its status, means there is no IDLE
            // to wait in; waiting on would only end in the time-out.
            if (response->kind == Response::Kind::tagged) {
                co_return std::nullopt;
            }
            // Changes announced just before the IDLE began are news all the same. A receiver
            // that went away meanwhile is noticed once the IDLE runs, and left cleanly then.
            (void)co_await report(*response);
        }
    }

    // The next response, the end of the quiet spell `quiet` measures, or the receiver going
    // away, whichever comes first.
    asio::awaitable<News> next_news(asio::steady_timer& quiet)
    {
        auto executor = co_await asio::this_coro::executor;
        auto [order, read_error, read, quiet_error, gone_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, client().read_response(), asio::experimental::deferred),
                quiet.async_wait(asio::experimental::deferred),
                asio::co_spawn(executor, sender_.receiver_gone(), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)quiet_error;
        (void)gone_error;
        News news;
        if (order[0] == 2) {
            news.kind = News::Kind::receiver_gone;
        } else if (!read_error && read) {
            // Taken even when the other side won the race: the bytes are already consumed.
            news.kind = News::Kind::response;
            news.response = std::move(*read);
        } else if (order[0] == 1) {
            news.kind = News::Kind::quiet;
        }
        co_return news;
    }

    // Ends the running IDLE; true when the server completed it with OK.
    asio::awaitable<bool> end_idle(const std::string& tag)
    {
        client().stream().set_inactivity_limit(command_timeout_);
        const ImapClient::ExchangeDeadline deadline(client());
        log_->add("DONE");
        if (!co_await client().send_line("DONE")) {
            co_return false;
        }
        for (;;) {
            auto response = co_await client().read_response();
            if (!response) {
                co_return false;
            }
            if (response->kind == Response::Kind::tagged) {
                co_return response->tag == tag && response->status == Status::ok;
            }
            // Whether anyone still listens or not, the completion has to be read.
            (void)co_await report(*response);
        }
    }

    asio::awaitable<Ending> wait_in_idle(const std::string& tag)
    {
        client().stream().set_inactivity_limit(std::nullopt);
        // One timer for the whole IDLE, set again after every burst of responses.
        asio::steady_timer quiet(co_await asio::this_coro::executor);
        quiet.expires_after(idle_renewal_);
        for (;;) {
            auto news = co_await next_news(quiet);
            switch (news.kind) {
            case News::Kind::receiver_gone:
                if (co_await end_idle(tag)) {
                    co_await log_out();
                }
                co_return Ending::stop;
            case News::Kind::quiet:
                if (co_await end_idle(tag)) {
                    co_return Ending::renew;
                }
                co_await sender_.send(lost_connection());
                co_return Ending::stop;
            case News::Kind::failed:
                co_await sender_.send(lost_connection());
                co_return Ending::stop;
            case News::Kind::response:
                break;
            }
            // A burst arrives in few reads: the responses already here are taken in turn
            // without another wait.
            std::optional<Response> next = std::move(news.response);
            while (next) {
                if (next->kind == Response::Kind::tagged && next->tag == tag) {
                    // The server ended the IDLE on its own: start another, or give up when it
                    // refused to go on.
                    if (next->status == Status::ok) {
                        co_return Ending::ended_by_server;
                    }
                    co_await sender_.send(ImapError::sentence(std::string(stopped_watching)));
                    co_return Ending::stop;
                }
                if (!co_await report(*next)) {
                    co_return Ending::stop;
                }
                auto ready = client().buffered_response();
                if (ready && !*ready) {
                    co_await sender_.send(lost_connection());
                    co_return Ending::stop;
                }
                next.reset();
                if (ready) {
                    next.emplace(std::move(**ready));
                }
            }
            quiet.expires_after(idle_renewal_);
        }
    }
};

} // namespace

asio::awaitable<void> imap_watch_task(std::unique_ptr<Connection> connection, WatchSender sender,
                                      std::chrono::milliseconds command_timeout,
                                      std::shared_ptr<ActivityLog> log,
                                      std::chrono::milliseconds idle_renewal)
{
    Watch watch(std::move(connection), std::move(sender), command_timeout, std::move(log),
                idle_renewal);
    co_await watch.run();
}

} // namespace wh::imap

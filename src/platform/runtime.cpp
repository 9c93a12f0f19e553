/*
 * Runs coroutine tasks on one thread pool and blocking functions on another, and keeps a list of
 * live tasks so that shutdown can abort them and wait. start gives a task its strand, lists it and
 * spawns its body; the completion handler calls finish, which records the outcome, wakes the
 * joiners and takes the task off the list. The executor, the detached mark and the finish callback
 * have no lock around their setters, so they must be set before the body is spawned.
 */
#include "platform/runtime.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <system_error>
#include <thread>

namespace wh::platform {

namespace {

constexpr const char* kStoppedSentence = "The task was stopped.";

// The exception has to be rethrown to read its type. `error` must not be null; callers test that
// first.
std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The task failed with an unknown error.";
    }
}

std::size_t task_thread_count(std::size_t requested)
{
    if (requested > 0) {
        return requested;
    }
    // hardware_concurrency may return 0 when the number is unknown, so 0 and 1 both become 2.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

} // namespace

void BlockingError::rethrow() const
{
    if (exception) {
        std::rethrow_exception(exception);
    }
    throw std::runtime_error(message);
}

bool is_abort(const std::exception& error)
{
    const auto* system_error = dynamic_cast<const std::system_error*>(&error);
    // The comparison covers value and category, so an equal number from another category doesn't
    // count as an abort.
    return system_error != nullptr &&
           system_error->code() == std::error_code(asio::error::operation_aborted);
}

bool is_abort(const std::exception_ptr& error)
{
    // Null means that nothing was thrown, and rethrowing it would be undefined.
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_abort(e);
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

void TaskCore::abort()
{
    // Set before the signal is posted, so that finish already sees the request when the resulting
    // exception ends the task.
    abort_requested_.store(true, std::memory_order_release);
    // The signal may only be emitted where the task runs, so hop onto its strand.
    asio::post(executor_, [self = shared_from_this()] {
        // The task may have ended while this handler was queued.
        if (!self->finished()) {
            self->signal_.emit(asio::cancellation_type::terminal);
        }
    });
}

bool TaskCore::finished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<TaskFailure> TaskCore::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

asio::awaitable<void> TaskCore::wait_finished()
{
    auto enqueue = [this](const WaiterPtr& waiter) {
        std::lock_guard lock(mutex_);
        // The test and the insertion share one lock. Otherwise finish could empty the list between
        // them, and this waiter would never be woken.
        if (finished_) {
            waiter->resume();
            return;
        }
        std::erase_if(joiners_, [](const WaiterPtr& w) { return w->done(); });
        joiners_.push_back(waiter);
    };
    co_await suspend(enqueue);
}

void TaskCore::finish(std::exception_ptr error)
{
    std::vector<WaiterPtr> joiners;
    std::optional<TaskFailure> failure;
    if (error) {
        // Both conditions are needed. A cancelled operation in a task nobody aborted is an
        // ordinary failure, and so is a different exception thrown after an abort request. A task
        // that completes normally despite the request has no failure.
        if (abort_requested_.load(std::memory_order_acquire) && is_abort(error)) {
            failure = TaskFailure{true, kStoppedSentence, nullptr};
        } else {
            failure = TaskFailure{false, describe(error), error};
        }
    }
    std::function<void()> on_finish;
    {
        std::lock_guard lock(mutex_);
        // Only the first call counts; a later one changes nothing and wakes nobody.
        if (finished_) {
            return;
        }
        finished_ = true;
        failure_ = failure;
        joiners.swap(joiners_);
        // Moved out and called after unlocking, because the callback takes the runtime's mutex and
        // the two locks are thus never held together here.
        on_finish = std::move(on_finish_);
    }
    if (detached_ && failure && !failure->aborted) {
        std::fprintf(stderr, "A background task failed: %s\n", failure->message.c_str());
    }
    // failure_ is already stored, so a joiner that calls failure() on waking sees the final
    // outcome.
    for (auto& joiner : joiners) {
        joiner->resume();
    }
    if (on_finish) {
        on_finish();
    }
}

} // namespace detail

// The state behind a Runtime. `live` holds weak pointers, so listing a task doesn't keep it alive,
// and it is a std::list because each finish callback keeps an iterator that must survive the
// removal of other entries. The blocking pool gets at least one thread, since with none its jobs
// would never run.
struct Runtime::Impl {
    explicit Impl(const RuntimeOptions& options)
        : tasks(task_thread_count(options.task_threads)),
          blocking(std::max<std::size_t>(1, options.blocking_threads)),
          grace(options.shutdown_grace)
    {
    }

    asio::thread_pool tasks;
    asio::thread_pool blocking;
    std::chrono::milliseconds grace;

    std::mutex mutex;
    std::condition_variable all_finished;
    bool stopping = false;
    std::list<std::weak_ptr<detail::TaskCore>> live;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime()
{
    std::vector<std::shared_ptr<detail::TaskCore>> running;
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock that start takes, so no task can be accepted after the list has been
        // gathered.
        impl_->stopping = true;
        for (auto& weak : impl_->live) {
            if (auto core = weak.lock()) {
                running.push_back(std::move(core));
            }
        }
    }
    for (auto& core : running) {
        core->abort();
    }
    running.clear();
    {
        std::unique_lock lock(impl_->mutex);
        // With no live tasks this returns at once; otherwise it waits until the last one leaves
        // the list or the grace period runs out.
        impl_->all_finished.wait_for(lock, impl_->grace, [this] { return impl_->live.empty(); });
    }
    impl_->tasks.stop();
    impl_->blocking.stop();
    // join waits for handlers that are already running, so a long blocking function can hold
    // destruction here beyond the grace period.
    impl_->tasks.join();
    impl_->blocking.join();
}

asio::any_io_executor Runtime::executor() const
{
    return impl_->tasks.get_executor();
}

void Runtime::start(std::shared_ptr<detail::TaskCore> core, asio::awaitable<void> body)
{
    // Set even for a task that will be turned away, because abort() posts to this executor.
    core->set_executor(asio::make_strand(impl_->tasks.get_executor()));
    Impl* impl = impl_.get();
    bool accepted = false;
    {
        std::lock_guard lock(impl->mutex);
        if (!impl->stopping) {
            // The entry and its callback exist before the body is spawned, so even a task that
            // ends immediately can remove itself and wake the destructor.
            auto entry = impl->live.insert(impl->live.end(), core);
            core->set_on_finish([impl, entry] {
                std::lock_guard lock(impl->mutex);
                impl->live.erase(entry);
                if (impl->live.empty()) {
                    impl->all_finished.notify_all();
                }
            });
            accepted = true;
        }
    }
    if (!accepted) {
        // A runtime that is shutting down starts nothing; the task counts as aborted.
        core->abort();
        // finish reports an abort only because abort() has set the request flag first; the body is
        // never run.
        core->finish(std::make_exception_ptr(
            std::system_error(std::error_code(asio::error::operation_aborted))));
        return;
    }
    auto executor = core->executor();
    // The slot links the task to the signal that abort() emits. The handler's copy of `core` keeps
    // the state alive until finish has run, even if every handle is gone.
    asio::co_spawn(
        executor, std::move(body),
        asio::bind_cancellation_slot(core->cancellation_slot(), [core](std::exception_ptr error) {
            core->finish(std::move(error));
        }));
}

void Runtime::detach(asio::awaitable<void> task)
{
    auto core = std::make_shared<detail::TaskState<void>>();
    core->mark_detached();
    start(core, std::move(task));
}

asio::awaitable<std::exception_ptr>
Runtime::run_blocking_erased(std::move_only_function<void()> job)
{
    // The job and its error are shared because an aborted caller's frame may be gone while the job
    // still waits or runs on the pool.
    auto error = std::make_shared<std::exception_ptr>();
    auto shared_job = std::make_shared<std::move_only_function<void()>>(std::move(job));
    auto enqueue = [&](const detail::WaiterPtr& waiter) {
        asio::post(impl_->blocking, [waiter, shared_job, error] {
            // An exception that escaped a pool thread would end the process, so it is stored for
            // the caller instead.
            try {
                (*shared_job)();
            } catch (...) {
                *error = std::current_exception();
            }
            // Comes after the error is stored, since the resumed task reads it straight away.
            waiter->resume();
        });
    };
    co_await detail::suspend(enqueue);
    co_return *error;
}

BlockingError Runtime::blocking_error(const std::exception_ptr& error)
{
    return BlockingError{describe(error), error};
}

} // namespace wh::platform

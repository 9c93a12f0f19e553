#pragma once
// A key store that answers only once it is unlocked, as a locked keyring does while its unlock
// prompt waits for the user, and the check that such a wait holds no task thread.

#include "platform/runtime.hpp"
#include "store/secrets.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace wh::test {

class LockedSecrets final : public store::SecretStore {
public:
    LockedSecrets() : unlocked(unlock_.get_future().share()) {}

    std::expected<void, store::SecretStoreError> set_secret(std::string_view key,
                                                            std::string_view value) override
    {
        wait();
        return memory.set_secret(key, value);
    }
    std::expected<std::optional<std::string>, store::SecretStoreError>
    get_secret(std::string_view key) override
    {
        wait();
        return memory.get_secret(key);
    }
    std::expected<void, store::SecretStoreError> delete_secret(std::string_view key) override
    {
        wait();
        return memory.delete_secret(key);
    }
    std::string debug_text() const override { return "LockedSecrets"; }

    // Lets every call waiting now or later through.
    void unlock() { unlock_.set_value(); }
    // Locks the store again; only while no call waits.
    void lock()
    {
        unlock_ = std::promise<void>();
        unlocked = unlock_.get_future().share();
        entered = false;
    }

    store::MemorySecrets memory;
    std::atomic<bool> entered{false};

private:
    void wait()
    {
        entered = true;
        unlocked.wait();
    }
    std::promise<void> unlock_;
    std::shared_future<void> unlocked;
};

// True when, once a call has entered the locked store, another task still runs on `runtime`
// within a few seconds. The store is unlocked before this returns, either way.
inline bool other_tasks_run_while_locked(platform::Runtime& runtime, LockedSecrets& locked)
{
    using namespace std::chrono_literals;
    for (int i = 0; i < 1000 && !locked.entered; ++i)
        std::this_thread::sleep_for(5ms);
    if (!locked.entered) {
        locked.unlock();
        return false;
    }
    auto ran = std::make_shared<std::promise<void>>();
    auto answer = ran->get_future();
    runtime.detach([](std::shared_ptr<std::promise<void>> ran) -> asio::awaitable<void> {
        ran->set_value();
        co_return;
    }(ran));
    const bool answered = answer.wait_for(5s) == std::future_status::ready;
    locked.unlock();
    return answered;
}

} // namespace wh::test

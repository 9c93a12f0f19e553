#include "app/services/startup.hpp"

#include "api/state/settings_files.hpp"

#include "platform/json.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace wh::app::services {

namespace {

void print(const StartupInputs& inputs, std::string_view line)
{
    if (inputs.print_error) {
        inputs.print_error(line);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// One step of the start on its own: one that fails (an account, a loop) leaves the others to
// start, so that, say, queued mail still goes out.
template <class Step> void run_step(const StartupInputs& inputs, Step&& run)
{
    try {
        run();
    } catch (const std::exception& error) {
        print(inputs, std::string("WrenHollow couldn't start its services: ") + error.what());
    }
}

// The development test accounts, then every stored account; false when the accounts could not
// be read.
bool start_accounts(const StartupInputs& inputs)
{
    bool read = false;
    run_step(inputs, [&] { start_dev_test_accounts(inputs); });
    run_step(inputs, [&] { read = start_stored_accounts(inputs); });
    return read;
}

bool same_address(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Starts a loop once per process: the flag is swapped when the loop is started.
void start_once(std::atomic<bool>& flag, const LoopStarter& starter)
{
    if (!starter || flag.exchange(true))
        return;
    starter();
}

bool dev_switches_honoured(const StartupInputs& inputs)
{
    return inputs.test_mode.test_only && inputs.test_mode.dev_switches;
}

store::StoredAccount dev_account(const StartupInputs& inputs, const std::string& address,
                                 std::int64_t color_index)
{
    store::StoredAccount account;
    account.id = platform::new_uuid_v4(platform::UuidLetters::Lower);
    const auto at = address.find('@');
    account.name = at == std::string::npos ? address : address.substr(0, at);
    account.address = address;
    account.colorIndex = color_index;
    account.createdAt = core::Timestamp(std::chrono::milliseconds(inputs.clock->now_ms()));
    account.configuration.provider = store::MailProvider::custom;
    account.configuration.username = address;
    account.configuration.auth = store::AuthMethod::password;
    const std::string host = inputs.test_mode.allow_emulator_host ? "10.0.2.2" : "127.0.0.1";
    account.configuration.imap = {host, inputs.dev_imap_port, core::ConnectionSecurity::none};
    account.configuration.smtp = {host, inputs.dev_smtp_port, core::ConnectionSecurity::none};
    return account;
}

} // namespace

std::optional<std::filesystem::path> hygiene_file_path(const store::MailStore& store)
{
    if (!store.path())
        return std::nullopt;
    return store.path()->parent_path() / "hygiene.json";
}

std::optional<std::int64_t> read_waiting_on_days(const std::filesystem::path& file)
{
    // The settings files' own reader: only a regular file of a bounded size is read, so a pipe
    // or a huge file in its place neither blocks nor fills the start-up.
    return api::waiting_on_days_from_file(file);
}

void start_dev_test_accounts(const StartupInputs& inputs)
{
    if (inputs.dev_accounts.empty())
        return;
    if (!dev_switches_honoured(inputs)) {
        print(inputs, dev_account_refused_sentence);
        return;
    }
    if (!inputs.store) {
        print(inputs, not_ready_sentence);
        return;
    }
    auto stored = store::all_accounts(*inputs.store);
    if (!stored) {
        print(inputs, "The mail database couldn't be read: " + stored.error().sentence());
        return;
    }
    std::int64_t started = 0;
    for (const auto& address : inputs.dev_accounts) {
        if (auto allowed = core::check_test_account_address(inputs.test_mode.test_only, address);
            !allowed) {
            print(inputs, allowed.error().message);
            return;
        }
        auto existing = std::find_if(stored->begin(), stored->end(), [&](const auto& account) {
            return same_address(account.address, address);
        });
        store::StoredAccount account;
        if (existing != stored->end()) {
            account = *existing;
        } else {
            account =
                dev_account(inputs, address, static_cast<std::int64_t>(stored->size()) + started);
            if (auto saved = store::save_account(*inputs.store, account); !saved) {
                print(inputs, "The mail database couldn't be read: " + saved.error().sentence());
                return;
            }
        }
        if (inputs.secrets) {
            if (auto set = inputs.secrets->set_secret(account.id, dev_test_password); !set) {
                print(inputs, set.error().sentence());
                return;
            }
        }
        if (inputs.engine)
            inputs.engine->start_account(
                account, imap::Credential::password(std::string(dev_test_password)));
        ++started;
    }
}

// One stored account: its worker with the credential it signs in with.
static void start_stored_account(const StartupInputs& inputs, const store::StoredAccount& account)
{
    if (account.configuration.auth == store::AuthMethod::microsoftOAuth) {
        auto tokens = inputs.microsoft_tokens ? inputs.microsoft_tokens(account) : nullptr;
        if (!tokens) {
            // Without a token source the account cannot sign in; it says so instead of
            // asking for a password it never had.
            sync::set_account_status(
                inputs.engine->shared(), account.id,
                sync::AccountStatus::needs_sign_in(std::string(microsoft_unavailable_sentence)));
            return;
        }
        inputs.engine->start_account(account, imap::Credential::token_source(tokens));
        return;
    }
    std::optional<imap::Credential> credential;
    if (inputs.secrets) {
        auto secret = inputs.secrets->get_secret(account.id);
        // A key store that cannot be read (locked, its service absent) says nothing about the
        // password: asking the user to type it again would only hide the real trouble.
        if (!secret) {
            sync::set_account_status(
                inputs.engine->shared(), account.id,
                sync::AccountStatus::failed(std::string(key_store_unread_prefix) +
                                            secret.error().description));
            return;
        }
        if (*secret)
            credential = imap::Credential::password(std::move(**secret));
    }
    inputs.engine->start_account(account, std::move(credential));
}

bool start_stored_accounts(const StartupInputs& inputs)
{
    if (!inputs.store) {
        print(inputs, not_ready_sentence);
        return false;
    }
    auto accounts = store::all_accounts(*inputs.store);
    if (!accounts) {
        print(inputs, "The mail database couldn't be read: " + accounts.error().sentence());
        return false;
    }
    if (!inputs.engine)
        return true;
    for (const auto& account : *accounts) {
        // One account that fails to start (its key store entry, its worker) leaves the others
        // and the services after them running.
        try {
            start_stored_account(inputs, account);
        } catch (const std::exception& error) {
            print(inputs,
                  "The account " + account.address + " couldn't be started: " + error.what());
        }
    }
    return true;
}

void start_outbox_loop(const StartupInputs& inputs)
{
    start_once(inputs.flags->outbox, inputs.loops.outbox);
}

void start_detection_task(const StartupInputs& inputs)
{
    start_once(inputs.flags->detection, inputs.loops.detection);
}

void start_reply_reminder_loop(const StartupInputs& inputs)
{
    start_once(inputs.flags->reply_reminders, inputs.loops.reply_reminders);
}

void apply_waiting_on_days(const StartupInputs& inputs)
{
    if (!inputs.store)
        return;
    const auto path = hygiene_file_path(*inputs.store);
    if (!path)
        return;
    if (const auto days = read_waiting_on_days(*path))
        inputs.store->set_waiting_on_days(*days);
}

void start_reply_classifier(const StartupInputs& inputs)
{
    start_once(inputs.flags->reply_classifier, inputs.loops.reply_classifier);
}

void start_ai_worker(const StartupInputs& inputs)
{
    if (!inputs.loops.ai_worker || inputs.flags->ai_worker.load())
        return;
    // The worker exists only with an AI engine; its flag is taken only when it starts.
    if (inputs.flags->ai_worker.exchange(true))
        return;
    if (!inputs.loops.ai_worker())
        inputs.flags->ai_worker.store(false);
}

void start_assistants(const StartupInputs& inputs)
{
    if (!inputs.start_assistants)
        return;
    const bool switch_on =
        dev_switches_honoured(inputs) && std::find(inputs.arguments.begin(), inputs.arguments.end(),
                                                   "--dev-assistants") != inputs.arguments.end();
    inputs.start_assistants(switch_on);
}

// The reply classifier and the AI worker; true, as nothing depends on them.
bool start_ai_loops(const StartupInputs& inputs)
{
    run_step(inputs, [&] { start_reply_classifier(inputs); });
    run_step(inputs, [&] { start_ai_worker(inputs); });
    return true;
}

// Steps that may ask the key store, whose unlock prompt may wait for the user, run on the
// blocking pool, which leaves the task threads to the window (in place without a runtime).
// The job owns its inputs, as it runs on should this task be stopped. False when the steps
// say so or could not run.
asio::awaitable<bool> off_task(const StartupInputs& inputs,
                               bool (*steps)(const StartupInputs& inputs))
{
    if (!inputs.runtime)
        co_return steps(inputs);
    auto job = [copy = std::make_shared<const StartupInputs>(inputs), steps] {
        return steps(*copy);
    };
    auto ran = co_await inputs.runtime->run_blocking(std::move(job));
    if (!ran)
        print(inputs, "WrenHollow couldn't start its services: " + ran.error().message);
    co_return ran && *ran;
}

asio::awaitable<void> run_startup_services(StartupInputs inputs)
{
    // The window is up before the accounts start, and a step may wait long (the key store asks
    // the user to unlock it): the pump listens from the first moment, so a quit, a second
    // launch's address or a send in the meantime reaches the interface.
    auto receiver = inputs.events.subscribe();
    if (inputs.runtime)
        inputs.runtime->detach(run_event_pump(std::move(receiver), inputs.pump));
    auto step = [&](auto&& run) { run_step(inputs, run); };
    // Each password comes from the key store.
    if (co_await off_task(inputs, start_accounts)) {
        step([&] { start_outbox_loop(inputs); });
        step([&] { start_detection_task(inputs); });
        step([&] { start_reply_reminder_loop(inputs); });
        step([&] { apply_waiting_on_days(inputs); });
        // Both may make the AI settings, which ask the key store whether a cloud key is there.
        (void)co_await off_task(inputs, start_ai_loops);
    }
    step([&] { start_assistants(inputs); });
    if (!inputs.runtime)
        co_await run_event_pump(std::move(receiver), std::move(inputs.pump));
}

std::shared_ptr<LoopFlags> process_loop_flags()
{
    static const auto flags = std::make_shared<LoopFlags>();
    return flags;
}

api::DesktopSettings desktop_settings_snapshot(const api::AppState& state)
{
    return state.desktop ? state.desktop->snapshot().settings : api::DesktopSettings{};
}

ShellLabels shell_labels_snapshot(const api::AppState& state)
{
    std::lock_guard lock(state.labels_mutex);
    return state.labels;
}

StartupInputs startup_inputs_from_state(const framework::AppHandle& app,
                                        std::shared_ptr<api::AppState> state,
                                        std::shared_ptr<platform::WakeSignal> unread_wake,
                                        notify::ShowMainWindow show_main_window)
{
    StartupInputs inputs;
    inputs.test_mode = state->test_mode;
    if (state->mail) {
        inputs.store = state->mail->store;
        inputs.engine = state->mail->engine;
        inputs.secrets = state->mail->secrets;
    }
    inputs.events = state->events;
    {
        std::lock_guard lock(state->clock_mutex);
        inputs.clock = state->clock;
    }
    inputs.pump.deliver = [app](std::string name, std::string payload) {
        app.emit(std::move(name), std::move(payload));
    };
    inputs.pump.unread_wake = std::move(unread_wake);
    inputs.pump.labels = [state] { return shell_labels_snapshot(*state); };
    inputs.pump.notify_new_mail = [state] {
        return desktop_settings_snapshot(*state).notifyNewMail;
    };
    inputs.pump.store = inputs.store;
    inputs.pump.post_notification = desktop_notifier(std::move(show_main_window), state->events);
    return inputs;
}

void start_startup_services(platform::Runtime& runtime, StartupInputs inputs)
{
    inputs.runtime = &runtime;
    runtime.detach(run_startup_services(std::move(inputs)));
}

} // namespace wh::app::services

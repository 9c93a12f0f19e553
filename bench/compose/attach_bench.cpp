// A draft holding a file near the composer's 25 MB limit, through the command layer: how far
// the process's peak memory rises while the file is added ("compose.attach"), and while the
// draft is reopened and its send tried again, which need none of its bytes. Adding needs the
// text of the file (base64, four thirds of its size) and its decoded bytes; every further copy
// of the bytes shows as another 23 MB.
//
// usage: attach_bench

#include "api/commands/entry.hpp"
#include "api/state/app_state.hpp"
#include "common/process_memory.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "store/drafts.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>

using namespace wh;
using bench::reset_peak;
using bench::status_mb;
namespace fs = std::filesystem;

namespace {

bool command(platform::Runtime& runtime, api::AppState& state, std::string_view name,
             nlohmann::json args)
{
    std::promise<bool> done;
    runtime.detach([](api::AppState& s, std::string n, nlohmann::json a,
                      std::promise<bool>& p) -> asio::awaitable<void> {
        auto answer = co_await api::dispatch_command(s, n, std::move(a));
        p.set_value(answer.has_value());
    }(state, std::string(name), std::move(args), done));
    return done.get_future().get();
}

// How far the peak rose while `name` ran, or none when it failed.
std::optional<long> rise_of(platform::Runtime& runtime, api::AppState& state, std::string_view name,
                            nlohmann::json args)
{
    reset_peak();
    const long before = status_mb("VmRSS");
    if (!command(runtime, state, name, std::move(args)))
        return std::nullopt;
    return status_mb("VmHWM") - before;
}

std::string base64_of(std::size_t size)
{
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size / 3 * 4, 'A');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = letters[(i * 2654435761u >> 7) % 64];
    return text;
}

} // namespace

int main()
{
    const fs::path work =
        fs::temp_directory_path() / ("wh-attach-bench-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    auto opened = store::MailStore::open(work);
    if (!opened) {
        fmt::print(stderr, "opening the database failed: {}\n", opened.error().sentence());
        return 1;
    }
    store::StoredAccount account;
    account.id = "bench-account";
    account.name = "Bench";
    account.address = "bench@example.org";
    if (!store::save_account(**opened, account)) {
        fmt::print(stderr, "writing the account failed\n");
        return 1;
    }
    core::Draft draft;
    draft.id = "bench-draft";
    draft.accountId = account.id;
    if (!store::upsert_draft(**opened, draft)) {
        fmt::print(stderr, "writing the draft failed\n");
        return 1;
    }
    platform::Runtime runtime;
    api::AppState state;
    auto mail = std::make_shared<api::MailServices>();
    mail->store = *opened;
    state.mail = mail;

    constexpr std::size_t file_bytes = 24'000'000;
    nlohmann::json args = {{"draftId", draft.id},
                           {"filename", "large.bin"},
                           {"mimeType", "application/octet-stream"},
                           {"dataBase64", base64_of(file_bytes)}};
    const auto attached = rise_of(runtime, state, "compose.attach", std::move(args));
    const auto reopened = rise_of(runtime, state, "compose.open", {{"id", draft.id}});
    const auto retried = rise_of(runtime, state, "outbox.retry", {{"id", draft.id}});
    fs::remove_all(work);
    if (!attached || !reopened || !retried) {
        fmt::print(stderr, "a command failed\n");
        return 1;
    }
    fmt::print("a draft with a {} MB file (its bytes alone {} MB); peak memory rose:\n"
               "  compose.attach  {:4} MB\n  compose.open    {:4} MB\n  outbox.retry    {:4} MB\n",
               file_bytes / 1'000'000, file_bytes / (1024 * 1024), *attached, *reopened, *retried);
    return 0;
}

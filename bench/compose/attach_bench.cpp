// Adding a large file to a draft ("compose.attach") through the command layer: how far the
// process's peak memory rises while a file near the composer's 25 MB limit is decoded and
// written. The text of the file itself (base64, four thirds of its size) and its decoded bytes
// are needed; every further copy of the bytes shows as another 24 MB.
//
// usage: attach_bench

#include "api/commands/entry.hpp"
#include "api/state/app_state.hpp"
#include "store/accounts.hpp"
#include "store/database.hpp"
#include "store/drafts.hpp"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace wh;
namespace fs = std::filesystem;

namespace {

long peak_mb()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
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
    draft.accountId = "bench-account";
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
    const long before = peak_mb();
    std::promise<bool> done;
    runtime.detach([](api::AppState& s, nlohmann::json a,
                      std::promise<bool>& p) -> asio::awaitable<void> {
        auto answer = co_await api::dispatch_command(s, "compose.attach", std::move(a));
        p.set_value(answer.has_value());
    }(state, std::move(args), done));
    const bool attached = done.get_future().get();
    const long after = peak_mb();
    fs::remove_all(work);
    if (!attached) {
        fmt::print(stderr, "compose.attach failed\n");
        return 1;
    }
    fmt::print("compose.attach of a {} MB file: peak memory rose {} MB (from {} MB to {} MB); "
               "the decoded bytes alone take {} MB\n",
               file_bytes / 1'000'000, after - before, before, after, file_bytes / (1024 * 1024));
    return 0;
}

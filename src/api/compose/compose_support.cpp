/*
 * Supplies the composing commands with checks and conversions, and with a way to hand work to the
 * sync side. The check on a shared file's path builds on the staging directory lookup, so without
 * a data folder no path counts as inside. The checks and decoders report failure as an empty
 * optional or false, without a reason, and the caller words the message.
 */
#include "api/compose/compose_support.hpp"

#include "core/records.hpp"
#include "sync/events.hpp"
#include "sync/jobs.hpp"
#include "sync/outbox_loop.hpp"

#include <array>
#include <system_error>

namespace wh::api {

namespace fs = std::filesystem;

std::optional<fs::path> share_staging_directory(const AppState& state)
{
    if (!state.data_folder)
        return std::nullopt;
    return *state.data_folder / "Shared";
}

bool is_inside_share_staging(const AppState& state, const fs::path& path)
{
    const auto staging = share_staging_directory(state);
    if (!staging)
        return false;
    std::error_code error;
    const fs::path folder = fs::canonical(*staging, error);
    if (error)
        return false;
    // Making a path canonical needs it to exist, so a missing file counts as outside, as does a
    // missing staging folder.
    const fs::path file = fs::canonical(path, error);
    if (error)
        return false;
    const fs::path relative = file.lexically_relative(folder);
    // Against /d/Shared, the file /d/Other/x gives ../Other/x and is refused; the folder itself
    // gives "." and is refused too.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

std::optional<core::Timestamp> representable_ms(std::optional<std::int64_t> ms)
{
    // 1 January -9999 and 31 December 9999, 23:59:59.999.
    constexpr std::int64_t earliest = -377'705'116'800'000;
    constexpr std::int64_t latest = 253'402'300'799'999;
    if (!ms || *ms < earliest || *ms > latest)
        return std::nullopt;
    return core::Timestamp(std::chrono::milliseconds(*ms));
}

std::optional<core::Bytes> decode_base64(std::string_view text)
{
    static constexpr auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return t;
    }();
    if (text.size() % 4 != 0)
        return std::nullopt;
    core::Bytes out;
    out.reserve(text.size() / 4 * 3);
    // Four characters carry 24 bits: "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100, and its one
    // padding sign leaves the two bytes 0x4D and 0x61.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // After a padding sign only another one may follow, so "QQ=A" is refused.
            if (padding > 0)
                return std::nullopt;
            v[k] = table[static_cast<unsigned char>(c)];
            if (v[k] < 0)
                return std::nullopt;
        }
        const std::uint32_t n =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

void start_server_copy(const std::shared_ptr<sync::SyncEngine>& engine, std::string draft_id)
{
    sync::start_saving_draft_on_server(engine, std::move(draft_id));
}

void outbox_changed(const AppState& state, const MailServices& mail, bool wake)
{
    sync::broadcast_app_event(state.events, sync::app_event::OutboxChanged{});
    if (wake && mail.outbox && mail.outbox->wake)
        mail.outbox->wake->wake();
}

} // namespace wh::api

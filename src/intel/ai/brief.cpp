#include "intel/ai/brief.hpp"

#include "intel/detect/dates.hpp"
#include "platform/private_files.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace wh::intel {

namespace {

Instant instant_of(core::Timestamp at)
{
    return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()));
}

} // namespace

std::string brief_summary_text(const BriefSummary& summary)
{
    nlohmann::ordered_json value;
    value["day"] = summary.day;
    auto lines = nlohmann::ordered_json::array();
    for (const auto& line : summary.lines) {
        nlohmann::ordered_json entry;
        entry["text"] = line.text;
        entry["threadIds"] = line.threadIds;
        lines.push_back(std::move(entry));
    }
    value["lines"] = std::move(lines);
    value["writtenAt"] = summary.writtenAt;
    value["language"] = summary.language ? nlohmann::ordered_json(*summary.language) : nullptr;
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<BriefSummary> read_brief_summary_text(std::string_view text)
{
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto day = value.find("day");
    auto lines = value.find("lines");
    auto written = value.find("writtenAt");
    if (day == value.end() || !day->is_string() || lines == value.end() || !lines->is_array() ||
        written == value.end() || !written->is_number_integer())
        return std::nullopt;
    BriefSummary summary;
    summary.day = day->get<std::string>();
    if (written->is_number_unsigned() &&
        written->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    summary.writtenAt = written->get<std::int64_t>();
    for (const auto& line : *lines) {
        if (!line.is_object())
            return std::nullopt;
        auto text_of = line.find("text");
        auto ids = line.find("threadIds");
        if (text_of == line.end() || !text_of->is_string() || ids == line.end() || !ids->is_array())
            return std::nullopt;
        ai::BriefLine read;
        read.text = text_of->get<std::string>();
        for (const auto& id : *ids) {
            if (!id.is_string())
                return std::nullopt;
            read.threadIds.push_back(id.get<std::string>());
        }
        summary.lines.push_back(std::move(read));
    }
    if (auto language = value.find("language"); language != value.end()) {
        if (language->is_string())
            summary.language = language->get<std::string>();
        else if (!language->is_null())
            return std::nullopt;
    }
    return summary;
}

std::optional<BriefSummary> read_morning_brief(Intel& intel, core::Timestamp now)
{
    auto kept = intel.with_state([](const IntelState& s) { return s.lastBrief; });
    if (!kept && intel.dataFolder) {
        std::ifstream in(*intel.dataFolder / morning_brief_file_name, std::ios::binary);
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            kept = read_brief_summary_text(text.str());
        }
    }
    if (!kept)
        return std::nullopt;
    const auto today = local_date_key(now, intel.zone());
    const auto language = intel.with_state([](const IntelState& s) { return s.language; });
    if (kept->day != today || kept->language.value_or("en") != language)
        return std::nullopt;
    return kept;
}

void write_morning_brief(Intel& intel, const BriefSummary& summary)
{
    intel.with_state([&](IntelState& s) { s.lastBrief = summary; });
    if (!intel.dataFolder)
        return;
    (void)platform::write_private_file(*intel.dataFolder / morning_brief_file_name,
                                       brief_summary_text(summary));
}

std::vector<store::Conversation>
cloud_brief_threads(Intel& intel, const std::vector<store::Conversation>& conversations,
                    const std::map<std::string, ThreadCloudVerdict>& verdicts)
{
    std::vector<store::Conversation> kept;
    for (const auto& conversation : conversations) {
        auto verdict = verdicts.find(conversation.threadId);
        if (verdict == verdicts.end() || verdict->second != ThreadCloudVerdict::clear)
            continue;
        if (cloud_use_allowed(intel, AiUse::morningBrief, conversation.accountId,
                              instant_of(conversation.date)))
            kept.push_back(conversation);
    }
    return kept;
}

} // namespace wh::intel

/*
 * Produces the morning brief and keeps it. write_brief_now gathers conversations, settles on an
 * engine, turns the conversations into records and numbered sources, asks the model and hands the
 * result to write_morning_brief, which puts it in the shared state and then in the file.
 * read_morning_brief goes the other way: state first, file second, then it drops a brief of
 * another day or language and lines whose mail is gone. brief_summary_text and
 * read_brief_summary_text are the two directions of one file format, so a key changed in one has
 * to change in the other.
 */
#include "intel/ai/brief.hpp"

#include "intel/ai/asking.hpp"
#include "intel/ai/prompts_reading.hpp"
#include "intel/detect/dates.hpp"
#include "platform/private_files.hpp"
#include "store/conversations.hpp"
#include "store/insights.hpp"
#include "store/thread_lists.hpp"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace wh::intel {

namespace {

// 1 << 20 is 1,048,576 bytes; a file of exactly that size is still read.
constexpr std::uintmax_t max_brief_file_bytes = 1u << 20;

Instant instant_of(core::Timestamp at)
{
    return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()));
}

// The list shows the newest message's snippet, a draft's too; the brief reads only mail that
// came or went, never the user's unsent words.
std::string received_snippet(const store::MailStore& store, const std::string& thread_id)
{
    // A failed load and a conversation that is not there both give an empty snippet, so the caller
    // still gets a record, only without text.
    auto loaded = store::load_conversation(store, thread_id, store::ConversationDetail::messages);
    if (!loaded || !*loaded)
        return {};
    const auto& messages = (*loaded)->messages;
    // Walks from the back to reach the newest message first: with messages A, B and a draft C, C
    // is skipped and B's snippet is returned. A conversation of drafts alone gives an empty
    // snippet.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (!it->isDraft)
            return it->message.snippet;
    return {};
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
    // An unset language is written as null, which the reader takes the same way as a missing key.
    value["language"] = summary.language ? nlohmann::ordered_json(*summary.language) : nullptr;
    // The replace handler puts a replacement character where text is not valid UTF-8; the
    // library's default handler would throw there and no brief would be written.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<BriefSummary> read_brief_summary_text(std::string_view text)
{
    // With exceptions turned off, broken JSON comes back as a discarded value, so the test for it
    // has to come before any lookup.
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
    // The parser keeps non-negative integers as unsigned, so a value can be larger than int64
    // holds: 9223372036854775808 would come out negative from the conversion below.
    if (written->is_number_unsigned() &&
        written->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    summary.writtenAt = written->get<std::int64_t>();
    // One malformed line or thread ID rejects the whole brief; it is never shortened to its
    // readable part.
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
    // A missing key and null both leave the language unset; a value of any other type than string
    // rejects the brief.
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
    // The lambda returns by value, so this is a copy and the lines can be moved and dropped below
    // without touching the shared state. A brief read from the file is not put into the state
    // here, so the next call may read the file again.
    auto kept = intel.with_state([](const IntelState& s) { return s.lastBrief; });
    if (!kept && intel.dataFolder) {
        const auto path = *intel.dataFolder / morning_brief_file_name;
        // Only a regular file of a brief's size: a pipe there would hold the task, and a huge
        // file is not one this program wrote.
        std::error_code error;
        // The overloads with an error code do not throw. The type is tested first so that the size
        // is asked only of a regular file, and the error is looked at last, after both calls have
        // set it.
        const bool ours = std::filesystem::is_regular_file(path, error) &&
                          std::filesystem::file_size(path, error) <= max_brief_file_bytes &&
                          !error;
        std::ifstream in;
        if (ours)
            in.open(path, std::ios::binary);
        // A stream that was never opened also tests true, so a file turned down above passes here
        // too: nothing is copied, the empty text does not parse, and no brief is kept.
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
    // A brief without a language counts as English. One that does not match is left in place, not
    // deleted, so switching the language back on the same day can show it again.
    if (kept->day != today || kept->language.value_or("en") != language)
        return std::nullopt;
    // The brief was written from mail that may be gone since (deleted, moved to Trash or Spam,
    // or its account removed): what it said about that mail is not shown any more.
    if (!intel.store)
        return kept;
    std::vector<ai::BriefLine> shown;
    // A failed lookup keeps the line unchanged, an empty result drops it, and otherwise the line
    // keeps only the threads that still have messages: a line naming t1 and t2 stays with t1 alone
    // when t2 is gone. The result may be a brief without lines.
    for (auto& line : kept->lines) {
        auto alive = store::threads_with_messages(*intel.store, line.threadIds);
        if (alive && alive->empty())
            continue;
        if (alive)
            line.threadIds = std::move(*alive);
        shown.push_back(std::move(line));
    }
    kept->lines = std::move(shown);
    return kept;
}

void write_morning_brief(Intel& intel, const BriefSummary& summary)
{
    // Memory comes first, so the brief is available for this run even without a data folder or
    // when the file cannot be written.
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
        // A conversation with no verdict is held back just like one judged not clear; absence
        // never counts as permission.
        if (verdict == verdicts.end() || verdict->second != ThreadCloudVerdict::clear)
            continue;
        if (cloud_use_allowed(intel, AiUse::morningBrief, conversation.accountId,
                              instant_of(conversation.date)))
            kept.push_back(conversation);
    }
    return kept;
}

std::vector<ai::BriefThread> brief_thread_records(const std::vector<store::Conversation>& list,
                                                  Intel& intel)
{
    std::vector<ai::BriefThread> records;
    for (const auto& c : list) {
        ai::BriefThread record;
        record.threadId = c.threadId;
        record.subject = c.subject;
        record.category = c.categoryId;
        // The list's snippet may be a draft's only when there is a draft, so only those
        // conversations pay for loading their messages.
        record.snippet = c.hasDraft ? received_snippet(*intel.store, c.threadId) : c.snippet;
        record.sender = c.from.name.empty() ? c.from.address : c.from.name;
        // A line written before the newest message came speaks of older mail: the snippet of
        // the newest message stands in for it until the insights are written again.
        auto stored = store::thread_insights(*intel.store, c.threadId);
        // value_or(true) treats a failed check as if newer mail had come, so the stored line is
        // used only when it is known to cover the newest message.
        if (stored && *stored &&
            !store::mail_after_insights_basis(*intel.store, c.threadId, (*stored)->basisMessageID)
                 .value_or(true))
            record.oneLine = (*stored)->insights.oneLine;
        record.latestDate = c.date;
        record.unread = c.hasUnread;
        record.muted = c.isMuted;
        record.phishing = c.isPhishing;
        records.push_back(std::move(record));
    }
    return records;
}

asio::awaitable<std::optional<BriefSummary>> write_brief_now(IntelPtr intel, core::Timestamp now,
                                                             platform::TimeZone zone)
{
    constexpr std::size_t inbox_page = 200;
    constexpr std::size_t needs_reply_page = 50;
    const auto today = local_date_key(now, zone);
    auto inbox = store::list_threads(*intel->store,
                                     store::ThreadFilter::fixed(store::ThreadFilterKind::inbox),
                                     std::nullopt, inbox_page);
    if (!inbox)
        co_return std::nullopt;
    auto needs_reply = store::list_threads(
        *intel->store, store::ThreadFilter::fixed(store::ThreadFilterKind::needsReply),
        std::nullopt, needs_reply_page);
    if (!needs_reply)
        co_return std::nullopt;
    auto list = std::move(*inbox);
    // The lists are joined without removing repeats, so a conversation that is in the inbox and
    // also needs a reply can stand here twice.
    list.insert(list.end(), needs_reply->begin(), needs_reply->end());

    auto engine = co_await cloud_engine_for_use_off_task(intel, AiUse::morningBrief);
    if (engine && std::holds_alternative<ai::CloudEngine>(engine->engine)) {
        std::vector<std::string> ids;
        for (const auto& c : list)
            ids.push_back(c.threadId);
        auto allowed = cloud_brief_threads(*intel, list, thread_cloud_verdicts(*intel, ids));
        // The allowed conversations are judged by the sources they yield, not by their number,
        // since some may pass the cloud's rules and still not qualify for the brief. When none do,
        // the full list stays and the cloud engine is replaced by the local server, or by none.
        // List and engine have to change together: the unfiltered list must not meet the cloud
        // engine.
        if (!ai::brief_sources(brief_thread_records(allowed, *intel), now, zone).empty())
            list = std::move(allowed);
        else
            engine = local_server_available(*intel) ? local_server_engine(*intel) : std::nullopt;
    }
    // The same sources go to the model and to the reading of its answer, so the numbers it cites
    // lead back to the right conversations.
    auto sources = ai::brief_sources(brief_thread_records(list, *intel), now, zone);
    const auto language = intel->with_state([](const IntelState& s) { return s.language; });
    const auto written_at =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Tested before the engine, so a day without qualifying mail gets its empty brief even when no
    // engine is available.
    if (sources.empty()) {
        BriefSummary empty{today, {}, written_at, language};
        write_morning_brief(*intel, empty);
        co_return empty;
    }
    if (!engine || !ai_available_for_use(*intel, AiUse::morningBrief))
        co_return std::nullopt;
    // The optional is declared outside the block so that the answer outlives `counted`, which is
    // destroyed as soon as the model is done and not after the brief is written.
    std::optional<std::expected<ai::FinishedAnswer, ai::AiError>> answer;
    {
        UserGeneration counted(intel);
        answer =
            co_await ai::ask_generate(*engine, std::string(ai::morning_brief_question), sources);
    }
    // Neither a failed answer nor one without usable lines reaches write_morning_brief, so an
    // earlier brief stays as it was.
    if (!*answer)
        co_return std::nullopt;
    auto lines = ai::brief_lines_from_answer(**answer, sources);
    if (lines.empty())
        co_return std::nullopt;
    BriefSummary summary{today, std::move(lines), written_at, language};
    write_morning_brief(*intel, summary);
    co_return summary;
}

} // namespace wh::intel

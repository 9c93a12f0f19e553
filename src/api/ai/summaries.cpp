/*
 * Turns a conversation's stored insights into the view a client gets, and has them written on
 * request. Both commands end in the same read, which resolves a merged thread id, fetches the
 * stored row and works out whether it is still current. The plain read neither probes the model
 * server nor writes. Summarizing probes first, runs the writer and then reads the store again, so
 * its answer is what was stored and not the writer's direct result.
 */
#include "api/ai/summaries.hpp"

#include "api/ai/ai_commands.hpp"
#include "api/commands/describe.hpp"
#include "api/commands/run.hpp"
#include "api/intelligence/intelligence.hpp"
#include "api/state/command_helpers.hpp"
#include "intel/ai/insights.hpp"
#include "store/conversations.hpp"
#include "store/insights.hpp"

namespace wh::api {

namespace {

// Looks the stored name up in the bridge's name table and casts the matching index to the enum, so
// the table has to keep the enum's order: a match at index 1 gives the writer with value 1. A
// missing or unknown name gives none.
std::optional<views::ModelWriter> writer_named(const std::optional<std::string>& name)
{
    const auto& names = bridge::Names<views::ModelWriter>::names;
    for (std::size_t i = 0; name && i < names.size(); ++i)
        if (names[i] == *name)
            return static_cast<views::ModelWriter>(i);
    return std::nullopt;
}

} // namespace

asio::awaitable<std::expected<intel::IntelPtr, ApiError>> probed_intel(AppState& state)
{
    auto found = co_await shared_intel_from_task(state);
    if (found)
        co_await probe_local_server(*found, false);
    co_return found;
}

store::StoreResult<std::optional<views::InsightsView>> insights_view(intel::Intel& intel,
                                                                     const std::string& thread_id)
{
    auto conversation = store::load_conversation(*intel.store, thread_id);
    if (!conversation)
        return std::unexpected(conversation.error());
    // An id a merge absorbed names the conversation it went into, whose insights these are.
    const auto& stored_id =
        *conversation && !(*conversation)->threadId.empty() ? (*conversation)->threadId : thread_id;
    auto stored = store::thread_insights(*intel.store, stored_id);
    if (!stored)
        return std::unexpected(stored.error());
    if (!*stored)
        return std::optional<views::InsightsView>();
    // Searching from the back finds the newest message only if the messages are ordered oldest
    // first. The pointer refers into `conversation`, which has to stay alive until `isCurrent` is
    // computed.
    const store::ConversationMessage* newest = nullptr;
    if (*conversation)
        for (auto it = (*conversation)->messages.rbegin(); it != (*conversation)->messages.rend();
             ++it)
            if (!it->isDraft) {
                newest = &*it;
                break;
            }
    const auto& row = **stored;
    const auto language = intel.with_state([](const intel::IntelState& s) { return s.language; });
    views::InsightsView view;
    // The id the caller asked with, even when the row was found under another one after a merge.
    view.threadId = thread_id;
    if (row.insights.oneLine && !row.insights.oneLine->empty())
        view.oneLine = row.insights.oneLine;
    view.bullets = row.insights.bullets;
    view.suggestedReplies = row.insights.replies;
    view.writer = writer_named(row.insights.writer);
    // Insights based on message A stop being current once a later message B arrives, while a new
    // draft changes nothing. With no message but drafts, `newest` is null and the result is false.
    // A row without a language counts as English.
    view.isCurrent = row.readable && newest && newest->message.id == row.basisMessageID &&
                     row.insights.language.value_or("en") == language;
    return std::optional(std::move(view));
}

BodyResult<std::optional<views::InsightsView>> ai_insights(AppState& state, args::IdArgs args)
{
    auto intel = co_await shared_intel_from_task(state);
    if (!intel)
        co_return std::unexpected(intel.error());
    auto view = insights_view(**intel, args.id);
    if (!view)
        co_return std::unexpected(database_read_error(view.error()));
    co_return std::move(*view);
}

BodyResult<std::optional<views::InsightsView>> ai_summarize(AppState& state,
                                                            args::SummarizeArgs args)
{
    auto found = co_await probed_intel(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    // Without a model a forced request is refused before anything is written; an unforced one goes
    // on and answers with what is stored.
    if (args.force && !intel::ai_available_for_use(*intel, intel::AiUse::summarize))
        co_return std::unexpected(ApiError(std::string(no_writer_sentence)));
    // Failures of the writing are not the command's: it answers with what is stored. Only a
    // model failure of a summary the user asked for is told, so pressing the button is never
    // answered with nothing.
    std::optional<intel::ai::AiError> failure;
    (void)co_await intel::write_thread_insights(nullptr, intel, args.threadId, args.force, false,
                                                &failure);
    if (args.force && failure)
        co_return std::unexpected(ApiError(intel::ai::ai_error_text(*failure)));
    auto view = insights_view(*intel, args.threadId);
    if (!view)
        co_return std::unexpected(database_read_error(view.error()));
    co_return std::move(*view);
}

} // namespace wh::api

WH_COMMAND_BODY(ai_insights);
WH_COMMAND_BODY(ai_summarize);

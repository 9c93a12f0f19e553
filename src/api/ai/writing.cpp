// Drafting with a model in the composer: a streamed draft of a new email or a reply that
// arrives as "aiDraft" events, stopping it, and rewriting a piece of a draft in one of four
// styles.

#include "api/ai/ai_commands.hpp"
#include "api/commands/run.hpp"
#include "api/intelligence/intelligence.hpp"
#include "api/state/command_helpers.hpp"
#include "core/records.hpp"
#include "intel/ai/conversation_text.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/prompts_writing.hpp"
#include "intel/ai/stream.hpp"
#include "platform/runtime.hpp"
#include "store/conversations.hpp"

#include <algorithm>

namespace wh::api {

namespace {

namespace ai = intel::ai;

// One running draft: its entry in the draft table and its user-generation mark. Ending it
// removes the entry first, then ends the mark; a moved-from run ends nothing.
class DraftRun {
public:
    DraftRun(intel::IntelPtr intel, ai::DraftTable::EntryPtr entry, UserGeneration generation)
        : intel_(std::move(intel)), entry_(std::move(entry)), generation_(std::move(generation))
    {
    }
    DraftRun(DraftRun&& other) noexcept = default;
    DraftRun(const DraftRun&) = delete;
    DraftRun& operator=(const DraftRun&) = delete;
    DraftRun& operator=(DraftRun&&) = delete;
    ~DraftRun()
    {
        if (intel_ && entry_)
            intel_->drafts.remove(entry_);
    }

    const ai::DraftTable::EntryPtr& entry() const { return entry_; }
    const intel::IntelPtr& intel() const { return intel_; }

private:
    intel::IntelPtr intel_;
    ai::DraftTable::EntryPtr entry_;
    UserGeneration generation_; // destroyed after the entry is gone
};

void send_draft_event(const sync::AppEventSender& events, const std::string& request_id,
                      std::string subject, std::string body, bool finished,
                      std::optional<std::string> error)
{
    sync::broadcast_app_event(events, sync::app_event::AiDraft{request_id, std::move(subject),
                                                               std::move(body), finished,
                                                               std::move(error)});
}

asio::awaitable<void> stream_one_draft(const DraftRun& run, const ai::AiEngine& engine,
                                       const ai::Prompt& prompt)
{
    const auto& entry = run.entry();
    const sync::AppEventSender events = run.intel()->events;
    // Runs on the blocking pool: owns what it uses, and goes quiet once the draft is stopped.
    std::function<void(const ai::DraftParts&)> on_update = [events,
                                                            entry](const ai::DraftParts& parts) {
        if (!entry->stopped())
            send_draft_event(events, entry->requestId, parts.subject,
                             ai::tidy_written_text(parts.body, std::nullopt), false, std::nullopt);
    };
    auto outcome = co_await ai::stream_draft(engine, prompt.system, prompt.user, on_update);
    if (entry->stopped())
        co_return;
    if (outcome) {
        auto parts = ai::split_draft_subject(*outcome);
        send_draft_event(events, entry->requestId, std::move(parts.subject),
                         ai::tidy_written_text(parts.body, std::nullopt), true, std::nullopt);
    } else {
        send_draft_event(events, entry->requestId, {}, {}, true,
                         ai::ai_error_text(outcome.error()));
    }
}

// The draft task: streams the draft, then its run ends (entry removed, mark ended) however
// the task ends, stopped included.
asio::awaitable<void> ai_draft_stream_task(DraftRun run, ai::AiEngine engine, ai::Prompt prompt)
{
    std::optional<std::string> failure;
    try {
        co_await stream_one_draft(run, engine, prompt);
    } catch (const std::exception& error) {
        if (!platform::is_abort(error))
            failure = error.what();
    }
    if (failure && !run.entry()->stopped())
        send_draft_event(run.intel()->events, run.entry()->requestId, {}, {}, true,
                         "The draft stopped: " + *failure);
}

platform::Runtime* ai_runtime(const AppState& state, const intel::Intel& intel)
{
    if (intel.transport)
        return &intel.transport->runtime();
    if (state.mail && state.mail->engine)
        return &state.mail->engine->runtime();
    return nullptr;
}

ai::RewriteStyle rewrite_style(args::RewriteStyle style)
{
    switch (style) {
    case args::RewriteStyle::shorter:
        return ai::RewriteStyle::shorter;
    case args::RewriteStyle::friendlier:
        return ai::RewriteStyle::friendlier;
    case args::RewriteStyle::moreFormal:
        return ai::RewriteStyle::moreFormal;
    case args::RewriteStyle::fixGrammar:
        break;
    }
    return ai::RewriteStyle::fixGrammar;
}

} // namespace

views::ModelWriter writer_of_engine(const ai::AiEngine& engine)
{
    if (const auto* cloud = std::get_if<ai::CloudEngine>(&engine.engine))
        return cloud->api.provider == ai::CloudProvider::anthropic ? views::ModelWriter::anthropic
                                                                   : views::ModelWriter::openAI;
    return views::ModelWriter::modelServer;
}

BodyResult<void> ai_draft(AppState& state, args::AiDraftArgs draft)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;

    std::optional<store::Conversation> conversation;
    if (draft.threadId) {
        auto loaded = store::load_conversation(*intel->store, *draft.threadId);
        if (!loaded)
            co_return std::unexpected(database_read_error(loaded.error()));
        conversation = std::move(*loaded);
    }
    const std::optional<std::string> account =
        conversation ? std::optional<std::string>(conversation->accountId) : draft.accountId;

    auto engine =
        co_await intel::cloud_engine_for_use_off_task(intel, intel::AiUse::draft, account);
    if (!engine)
        co_return std::unexpected(ApiError(std::string(no_writer_sentence)));
    if (conversation) {
        const auto* cloud = std::get_if<ai::CloudEngine>(&engine->engine);
        const auto provider = cloud ? std::optional(cloud->api.provider) : std::nullopt;
        engine = intel::engine_for_thread(*intel, std::move(*engine), conversation->threadId);
        if (!engine)
            co_return std::unexpected(ApiError(
                std::string("This conversation can't go to ") +
                ai::provider_reply_name(provider.value_or(ai::CloudProvider::anthropic)) +
                ": it's suspected phishing or spam, in Junk or Trash, or holds a sign-in code."));
    }
    platform::Runtime* runtime = ai_runtime(state, *intel);
    if (runtime == nullptr)
        co_return std::unexpected(ApiError(std::string(not_ready_sentence)));

    ai::WriterRequest request;
    request.writer = core::trim_white_space(draft.writer).empty()
                         ? intel::computer_user_full_name().value_or("")
                         : draft.writer;
    request.signsOff = draft.signsOff;
    request.writingInstructions = engine->writingInstructions;
    request.instruction = draft.instruction;
    if (conversation)
        request.conversation = ai::PromptConversation{conversation->subject,
                                                      ai::prompt_messages(conversation->messages)};
    ai::Prompt prompt =
        ai::writer_prompt(request, ai::zone_named(engine->context.zone), engine->context.dateStyle);

    // Registered before the task exists, so a stop that comes at once still reaches it.
    auto entry = intel->drafts.add(draft.requestId);
    DraftRun run(intel, entry, UserGeneration(intel));
    auto task =
        runtime->spawn(ai_draft_stream_task(std::move(run), std::move(*engine), std::move(prompt)));
    intel->drafts.attach(entry, [task] { task.abort(); });
    co_return std::expected<void, ApiError>{};
}

BodyResult<void> ai_cancel_draft(AppState& state, args::RequestArgs request)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    // Only stops the task; its own run removes the entry and ends its mark.
    (*found)->drafts.stop(request.requestId);
    co_return std::expected<void, ApiError>{};
}

BodyResult<std::string> ai_rewrite(AppState& state, args::RewriteArgs rewrite)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    auto engine = co_await intel::cloud_engine_for_use_off_task(intel, intel::AiUse::rewrite,
                                                                rewrite.accountId);
    if (!engine)
        co_return std::unexpected(ApiError(std::string(no_writer_sentence)));
    std::string system =
        ai::editor_system_text(rewrite_style(rewrite.style), engine->writingInstructions);
    std::expected<std::string, ai::AiError> reply;
    {
        UserGeneration generation(intel);
        reply = co_await ai::generate_text(*engine, std::move(system), rewrite.text);
    }
    if (!reply)
        co_return std::unexpected(ApiError(ai::ai_error_text(reply.error())));
    // A model that will not stop (a local server may answer with megabytes) would hand the
    // composer far more than the text it rewrites; a draft is cut off at the same length.
    if (reply->size() > std::max(ai::max_draft_bytes, 2 * rewrite.text.size()))
        co_return std::unexpected(ApiError(std::string(ai::draft_too_long)));
    co_return ai::tidy_written_text(core::trim_white_space(*reply), rewrite.text);
}

} // namespace wh::api

WH_COMMAND_BODY(ai_draft);
WH_COMMAND_BODY(ai_cancel_draft);
WH_COMMAND_BODY(ai_rewrite);

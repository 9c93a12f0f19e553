#include "intel/ai/insights.hpp"

#include "core/detected.hpp"
#include "core/unicode.hpp"
#include "intel/ai/conversation_text.hpp"
#include "intel/ai/failures.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/prompts_reading.hpp"
#include "intel/detect/model_detections.hpp"
#include "store/conversations.hpp"
#include "store/insights.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace wh::intel {

namespace {

using WordSet = std::set<std::string>;

constexpr std::size_t most_items = 3;
// The bullets of an answer that are read. A model asked for three facts that lists thousands
// (a small local model can loop until its reply is megabytes long) would otherwise keep the
// merging below, which compares every bullet with every one kept, busy for minutes.
constexpr std::size_t most_bullets_read = 32;
// The characters kept of each text. A line asked for in under 20 words that runs to megabytes
// would otherwise be stored and shown in every list that carries the summary line.
constexpr std::size_t most_text_chars = 500;

// The lower-cased runs of letters and digits.
WordSet words_of(std::string_view text)
{
    WordSet words;
    // Named, so the text outlives the views into it.
    const auto normalized = core::normalize_words(text);
    for (auto word : core::unicode::split_view(normalized, ' '))
        if (!word.empty())
            words.emplace(word);
    return words;
}

bool includes(const WordSet& whole, const WordSet& part)
{
    return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// A later bullet that says all an earlier one says, and more, takes its place.
std::vector<std::string> merge_near_duplicates(const std::vector<std::string>& bullets)
{
    if (bullets.size() < 2)
        return bullets;
    std::vector<std::pair<std::string, WordSet>> kept;
    for (const auto& bullet : bullets) {
        auto words = words_of(bullet);
        auto covered = std::find_if(kept.begin(), kept.end(),
                                    [&](const auto& k) { return includes(words, k.second); });
        if (covered == kept.end()) {
            kept.emplace_back(bullet, std::move(words));
            continue;
        }
        const auto at = static_cast<std::size_t>(covered - kept.begin());
        std::vector<std::pair<std::string, WordSet>> next;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i == at)
                next.emplace_back(bullet, words);
            else if (!includes(words, kept[i].second))
                next.push_back(std::move(kept[i]));
        }
        kept = std::move(next);
    }
    std::vector<std::string> out;
    for (auto& k : kept)
        out.push_back(std::move(k.first));
    return out;
}

// The text inside one matching pair of quotation marks that holds neither mark.
std::string unquoted(std::string text)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> pairs = {{
        {"\"", "\""},
        {"\u201C", "\u201D"},
        {"\u2018", "\u2019"},
    }};
    for (const auto& [open, close] : pairs) {
        if (text.size() < open.size() + close.size() || !text.starts_with(open) ||
            !text.ends_with(close))
            continue;
        std::string_view inner(text);
        inner = inner.substr(open.size(), inner.size() - open.size() - close.size());
        if (inner.find(open) != std::string_view::npos ||
            inner.find(close) != std::string_view::npos)
            continue;
        const auto first = inner.find_first_not_of(" \t\f\v");
        if (first == std::string_view::npos)
            return {};
        const auto last = inner.find_last_not_of(" \t\f\v");
        return std::string(inner.substr(first, last - first + 1));
    }
    return text;
}

// At most `most_text_chars` of the line.
std::string cut_line(std::string line)
{
    if (line.size() <= most_text_chars)
        return line;
    return std::string(core::trim_white_space(ai::first_chars(line, most_text_chars)));
}

// The one-line plain form of a model's text, cut to length.
std::string short_line(std::string_view text)
{
    return cut_line(one_line_plain_text(text));
}

} // namespace

CleanInsights clean_insights_answer(const ai::InsightsReading& answer, bool newest_from_me)
{
    CleanInsights clean;
    if (auto line = short_line(answer.oneLine); !line.empty())
        clean.oneLine = std::move(line);
    auto bullets = ai::clean_list_items(
        {answer.bullets.begin(),
         answer.bullets.begin() +
             static_cast<std::ptrdiff_t>(std::min(answer.bullets.size(), most_bullets_read))});
    for (auto& bullet : bullets)
        bullet = cut_line(std::move(bullet));
    if (auto ask = short_line(answer.askOfMe); !ask.empty() && ask != "nothing")
        bullets.push_back(std::move(ask));
    if (!newest_from_me) {
        std::vector<std::string> replies;
        for (const auto& reply : answer.replies)
            replies.push_back(unquoted(short_line(reply)));
        replies = ai::unique_items(replies);
        if (replies.size() >= 2) {
            replies.resize(std::min(replies.size(), most_items));
            clean.replies = std::move(replies);
        }
    }
    clean.bullets = merge_near_duplicates(bullets);
    if (clean.bullets.size() > most_items)
        clean.bullets.resize(most_items);
    return clean;
}

CleanInsights filter_insights_by_settings(CleanInsights insights, bool writes_summaries,
                                          bool suggests_replies, bool force)
{
    if (!suggests_replies)
        insights.replies.clear();
    if (!writes_summaries && !force) {
        insights.oneLine.reset();
        insights.bullets.clear();
    }
    return insights;
}

} // namespace wh::intel

namespace wh::intel {

namespace {

Instant instant_of(core::Timestamp at)
{
    return Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()));
}

const char* writer_of(const ai::AiEngine& engine)
{
    if (const auto* cloud = std::get_if<ai::CloudEngine>(&engine.engine))
        return ai::cloud_provider_name(cloud->api.provider);
    return "modelServer";
}

// The newest message of the conversation that is not a draft.
const store::ConversationMessage* basis_message(const store::Conversation& conversation)
{
    for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it)
        if (!it->isDraft)
            return &*it;
    return nullptr;
}

// What the task sends to the model.
struct InsightsPrompt {
    std::string system;
    std::string user;
    std::string schemaName;
    nlohmann::json schema;
    bool newestFromMe = false;
};

std::optional<InsightsPrompt> insights_prompt_for(Intel& intel, const ai::AiEngine& engine,
                                                  const store::Conversation& conversation,
                                                  const std::optional<Instant>& drop_before)
{
    ai::PromptConversation prompt_conversation{conversation.subject,
                                               ai::prompt_messages(conversation.messages)};
    if (drop_before)
        ai::drop_messages_before(
            prompt_conversation.messages,
            core::Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(
                drop_before->time_since_epoch())));
    if (prompt_conversation.messages.empty())
        return std::nullopt;
    const auto& context = engine.context;
    const auto now = core::Timestamp(
        std::chrono::duration_cast<std::chrono::microseconds>(context.now.time_since_epoch()));
    auto prompt = ai::insights_prompt(
        ai::writer_name(intel, conversation.accountId), now, ai::zone_named(context.zone),
        context.language, engine.writingInstructions, prompt_conversation, context.dateStyle);
    return InsightsPrompt{std::move(prompt.system), std::move(prompt.user),
                          std::move(prompt.schemaName), std::move(prompt.schema),
                          prompt_conversation.messages.back().fromMe};
}

struct InsightsTaskResult {
    std::expected<CleanInsights, ai::AiError> answer;
};

asio::awaitable<InsightsTaskResult> thread_insights_task(ai::AiEngine engine, InsightsPrompt prompt,
                                                         bool newest_from_me)
{
    ai::JsonReader<ai::InsightsReading> reader = [](const nlohmann::json& value) {
        return ai::read_insights(value);
    };
    auto generated = co_await ai::generate_json(
        engine, std::move(prompt.system), std::move(prompt.user), std::move(prompt.schemaName),
        std::move(prompt.schema), std::move(reader));
    if (!generated)
        co_return InsightsTaskResult{std::unexpected(std::move(generated.error()))};
    co_return InsightsTaskResult{clean_insights_answer(*generated, newest_from_me)};
}

// Stored with the conversation `thread_id`; announced also under `asked_id`, the id the caller
// knows it by.
InsightsOutcome store_insights(Intel& intel, const std::string& thread_id,
                               const std::string& asked_id, const std::string& basis_id,
                               const CleanInsights& insights, const std::string& language,
                               std::optional<std::string> writer)
{
    store::StoredInsights stored{insights.oneLine, insights.bullets, insights.replies, language,
                                 std::move(writer)};
    const auto now = core::Timestamp(
        std::chrono::duration_cast<std::chrono::microseconds>(intel.now().time_since_epoch()));
    if (!store::save_thread_insights(*intel.store, thread_id, basis_id, stored, now))
        return InsightsOutcome::passedOver;
    std::vector<std::string> announced{thread_id};
    if (asked_id != thread_id)
        announced.push_back(asked_id);
    sync::broadcast_app_event(intel.events, sync::app_event::InsightsChanged{std::move(announced)});
    return InsightsOutcome::written;
}

// Whether messages dated no later than the basis joined the conversation since `read` was
// loaded: a merge, or older mail arriving, while the model wrote. Insights on the part it saw
// would pass for current, since the newest message stayed the same.
bool grew_below_basis(Intel& intel, const std::string& thread_id,
                      const store::Conversation& read, core::Timestamp basis_date)
{
    auto again =
        store::load_conversation(*intel.store, thread_id, store::ConversationDetail::messages);
    if (!again || !*again)
        return false;
    // By Message-ID where there is one: a message moved meanwhile is stored anew under
    // another id, but it is the same mail.
    auto key = [](const store::ConversationMessage& entry) -> std::string_view {
        return entry.message.messageID ? *entry.message.messageID : entry.message.id;
    };
    std::set<std::string_view> seen;
    for (const auto& entry : read.messages)
        seen.insert(key(entry));
    for (const auto& entry : (*again)->messages)
        if (!entry.isDraft && entry.message.date <= basis_date && !seen.contains(key(entry)))
            return true;
    return false;
}

} // namespace

bool is_retryable_model_failure(const ai::AiError& error)
{
    using Kind = ai::AiError::Kind;
    switch (error.kind) {
    case Kind::CloudFailed:
        return true;
    case Kind::Refused:
        return error.status >= 500 || error.status == 429;
    case Kind::Message:
        // The local server's own words about an unusable answer are final; the others say it
        // could not be reached or did not answer in time.
        return error.text != ai::local_reply_unexpected &&
               error.text.find("another address") == std::string::npos;
    case Kind::Answer:
        return false;
    }
    return false;
}

asio::awaitable<InsightsOutcome> write_thread_insights(platform::Runtime* runtime, IntelPtr intel,
                                                       std::string thread_id, bool force,
                                                       bool from_worker,
                                                       std::optional<ai::AiError>* model_failure)
{
    const auto use = force ? AiUse::summarize : AiUse::summaries;
    if (!ai_available_for_use(*intel, use))
        co_return InsightsOutcome::passedOver;
    auto loaded = store::load_conversation(*intel->store, thread_id);
    if (!loaded || !*loaded)
        co_return InsightsOutcome::passedOver;
    auto conversation = std::move(**loaded);
    // An id a merge absorbed loads the conversation it went into; the insights are that
    // conversation's, where the lists and the worker look for them.
    const std::string asked_id = thread_id;
    if (!conversation.threadId.empty())
        thread_id = conversation.threadId;
    const auto* basis = basis_message(conversation);
    if (!basis)
        co_return InsightsOutcome::passedOver;
    const auto basis_id = basis->message.id;
    const auto basis_date = basis->message.date;
    const auto language = intel->with_state([](const IntelState& s) { return s.language; });

    if (auto stored = store::thread_insights(*intel->store, thread_id); stored && *stored) {
        const auto& row = **stored;
        if (!force && row.readable && row.basisMessageID == basis_id &&
            row.insights.language.value_or("en") == language)
            co_return InsightsOutcome::passedOver;
    }

    auto engine = co_await cloud_engine_for_use_off_task(intel, use, conversation.accountId,
                                                         instant_of(basis_date));
    if (!engine)
        co_return InsightsOutcome::passedOver;
    if (intel->check_thread_phishing && intel->check_thread_phishing(thread_id))
        if (auto again = store::load_conversation(*intel->store, thread_id); again && *again)
            conversation = std::move(**again);

    struct Snapshot {
        bool writesSummaries;
        bool suggestsReplies;
        std::optional<Instant> onItsOwnSince;
    };
    const auto snapshot = intel->with_state([&](const IntelState& s) {
        auto since = s.cloud.onItsOwnSince.find(use);
        return Snapshot{s.settings.writesSummaries, s.settings.suggestsReplies,
                        since == s.cloud.onItsOwnSince.end() ? std::nullopt
                                                             : std::optional(since->second)};
    });

    // Suspected phishing never reaches a model.
    if (conversation.isPhishing)
        co_return store_insights(*intel, thread_id, asked_id, basis_id, {}, language, std::nullopt);

    std::optional<Instant> drop_before;
    if (std::holds_alternative<ai::CloudEngine>(engine->engine)) {
        if (!force && !snapshot.writesSummaries && !snapshot.suggestsReplies)
            co_return InsightsOutcome::passedOver;
        engine = engine_for_thread(*intel, std::move(*engine), thread_id);
        if (!engine)
            co_return InsightsOutcome::passedOver;
        if (!force && std::holds_alternative<ai::CloudEngine>(engine->engine))
            drop_before = snapshot.onItsOwnSince;
    }

    auto prompt = insights_prompt_for(*intel, *engine, conversation, drop_before);
    if (!prompt)
        co_return InsightsOutcome::passedOver;
    const bool newest_from_me = prompt->newestFromMe;
    const std::string writer = writer_of(*engine);

    std::optional<UserGeneration> counted;
    if (!from_worker)
        counted.emplace(intel);
    std::optional<InsightsTaskResult> joined;
    if (runtime) {
        // Its own task, so that a request of the user can abort it; listed before it starts,
        // so that a request coming as it starts still reaches it.
        std::shared_ptr<Intel::BackgroundSlot> slot;
        if (from_worker)
            slot = intel->reserve_background_task();
        auto task =
            runtime->spawn(thread_insights_task(*engine, std::move(*prompt), newest_from_me));
        if (slot)
            slot->attach([task] { task.abort(); }, [task] { return task.finished(); });
        if (auto ended = co_await task.join())
            joined = std::move(*ended);
    } else {
        joined = co_await thread_insights_task(*engine, std::move(*prompt), newest_from_me);
    }
    counted.reset();

    if (!joined)
        co_return InsightsOutcome::failed;
    // Nothing is kept; the conversation is due to be written again as a whole.
    if (grew_below_basis(*intel, thread_id, conversation, basis_date))
        co_return InsightsOutcome::failed;
    CleanInsights insights;
    std::optional<std::string> written_by;
    if (joined->answer) {
        insights = std::move(*joined->answer);
        written_by = writer;
    } else if (force || is_retryable_model_failure(joined->answer.error())) {
        // Asked for by the user, a failure is theirs to see: empty insights stored in its
        // place would wipe the summary they had.
        if (model_failure != nullptr)
            *model_failure = std::move(joined->answer.error());
        co_return InsightsOutcome::failed;
    }
    insights = filter_insights_by_settings(std::move(insights), snapshot.writesSummaries,
                                           snapshot.suggestsReplies, force);
    co_return store_insights(*intel, thread_id, asked_id, basis_id, insights, language,
                             std::move(written_by));
}

} // namespace wh::intel

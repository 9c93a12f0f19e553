// Questions about the user's own mail: the question's words are searched in the local
// full-text index, a handful of emails are offered to the model under numbers, and the answer
// comes back with the numbers it relied on and the emails themselves. Mail that may not go to
// the cloud is screened out before a cloud model sees anything.

#include "api/ai/ai_commands.hpp"
#include "api/commands/run.hpp"
#include "api/intelligence/intelligence.hpp"
#include "core/records.hpp"
#include "intel/ai/asking.hpp"
#include "store/accounts.hpp"
#include "store/insights.hpp"
#include "store/screening.hpp"

#include <chrono>
#include <limits>
#include <set>

namespace wh::api {

namespace {

namespace ai = intel::ai;

constexpr std::int64_t search_limit = 30;
constexpr std::size_t offered_limit = 6;
// The words searched for, in order: each is one more term of the full-text query, whose cost
// grows faster than their number, and a pasted page would hold the search for minutes.
constexpr std::size_t searched_word_limit = 64;
// The characters of a question read: a question is a sentence or two, and a pasted page would go
// whole to the model on every ask.
constexpr std::size_t asked_question_char_limit = 2000;

std::uint32_t clamped_number(std::uint64_t number)
{
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(number, std::numeric_limits<std::uint32_t>::max()));
}

views::AskSourceView source_view(const ai::NumberedEmail& email)
{
    return {clamped_number(email.number), email.threadId, email.subject, email.from,
            std::chrono::floor<std::chrono::milliseconds>(email.date.time_since_epoch()).count()};
}

std::vector<store::StoredMessage> search_mail(const store::MailStore& store,
                                              const std::vector<std::string>& keywords)
{
    std::vector<std::string> words;
    for (const auto& keyword : keywords) {
        if (words.size() == searched_word_limit)
            break;
        std::string word;
        for (char c : keyword)
            if (c != '"')
                word += c;
        if (!word.empty())
            words.push_back(std::move(word));
    }
    if (words.empty())
        return {};
    auto found = store.read_transaction([&](platform::Connection& db) {
        return store::search_messages_ranked(db, words, search_limit);
    });
    return found ? std::move(*found) : std::vector<store::StoredMessage>{};
}

// The threads of the results that may go to the cloud: nothing against them and every
// message in an account open to the cloud. A store failure clears nothing.
std::set<std::string> threads_clear_for_cloud(const store::MailStore& store,
                                              const std::vector<store::StoredMessage>& results,
                                              const std::set<std::string>& open_accounts)
{
    std::vector<std::string> thread_ids;
    for (const auto& message : results)
        thread_ids.push_back(message.threadID);
    std::set<std::string> clear;
    auto verdicts =
        store::screen_threads(store, thread_ids, open_accounts, store::ScreenCondition::undecided);
    if (!verdicts)
        return clear;
    for (const auto& [thread, verdict] : *verdicts)
        if (verdict != store::ThreadScreenVerdict::withheld)
            clear.insert(thread);
    return clear;
}

} // namespace

BodyResult<views::AskAnswerView> ai_ask(AppState& state, args::AskArgs ask)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    co_await probe_local_server(intel, false);

    views::AskAnswerView view;
    const std::string question(core::trim_white_space(
        ai::first_chars(core::trim_white_space(ask.question), asked_question_char_limit)));
    if (question.empty()) {
        view.answer = views::answer::NothingFound{};
        co_return view;
    }

    auto engine = co_await intel::cloud_engine_for_use_off_task(intel, intel::AiUse::ask);
    std::optional<intel::CloudProvider> cloud;
    std::set<std::string> open_accounts;
    if (engine && std::holds_alternative<ai::CloudEngine>(engine->engine)) {
        std::set<std::string> ids;
        if (auto accounts = store::all_accounts(*intel->store))
            for (const auto& account : *accounts)
                ids.insert(account.id);
        const auto settings = intel->with_state([](const intel::IntelState& s) { return s.cloud; });
        for (auto& id : intel::accounts_open_to_cloud(ids, settings))
            open_accounts.insert(std::move(id));
        if (open_accounts.empty())
            engine = intel::local_server_available(*intel) ? intel::local_server_engine(*intel)
                                                           : std::nullopt;
        else
            cloud = std::get<ai::CloudEngine>(engine->engine).api.provider;
    }

    auto results =
        search_mail(*intel->store, ai::question_keywords(core::to_lower_unicode(question)));
    std::set<std::string> clear_threads;
    if (cloud) {
        std::erase_if(results, [&](const store::StoredMessage& m) {
            return !open_accounts.contains(m.accountID);
        });
        clear_threads = threads_clear_for_cloud(*intel->store, results, open_accounts);
    }

    std::vector<ai::NumberedEmail> emails;
    std::set<std::string> used;
    for (const auto& message : results) {
        if (emails.size() == offered_limit)
            break;
        if (cloud && !clear_threads.contains(message.threadID))
            continue;
        if (!used.insert(message.threadID).second)
            continue;
        emails.push_back(ai::asked_email(message, emails.size() + 1));
    }
    for (const auto& email : emails)
        view.sources.push_back(source_view(email));

    if (emails.empty()) {
        view.answer = views::answer::NothingFound{cloud};
        co_return view;
    }
    if (!engine || !intel::ai_available_for_use(*intel, intel::AiUse::ask)) {
        view.answer = views::answer::Unavailable{};
        co_return view;
    }

    std::expected<ai::FinishedAnswer, ai::AiError> answer;
    {
        UserGeneration generation(intel);
        answer = co_await ai::ask_generate(*engine, question, emails);
    }
    if (!answer) {
        view.answer = views::answer::Failed{ai::ai_error_text(answer.error())};
        co_return view;
    }
    std::vector<std::uint32_t> citations;
    for (auto number : answer->citations)
        citations.push_back(clamped_number(number));
    view.answer =
        views::answer::Written{ai::bounded_answer(std::move(answer->answer)), std::move(citations),
                               answer->answered, writer_of_engine(*engine)};
    co_return view;
}

} // namespace wh::api

WH_COMMAND_BODY(ai_ask);

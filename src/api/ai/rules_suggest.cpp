// A mail rule drafted by a model from the user's words: the model proposes, and only what the
// request really names, and the folders and categories that exist, survive into the rule; the
// rest is reported as problems. The rule is returned for review, never saved here.

#include "api/ai/ai_commands.hpp"
#include "api/commands/run.hpp"
#include "api/intelligence/intelligence.hpp"
#include "api/state/command_helpers.hpp"
#include "core/records.hpp"
#include "intel/ai/generate.hpp"
#include "intel/ai/prompts_writing.hpp"
#include "intel/detect/rule_drafting.hpp"
#include "platform/uuid.hpp"
#include "store/accounts.hpp"
#include "store/category_queries.hpp"
#include "store/folder_state.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace wh::api {

namespace {

namespace ai = intel::ai;

std::string unsupported_text(std::string_view note, std::string_view request_lower)
{
    const std::string note_lower = core::to_lower_unicode(core::trim_white_space(note));
    if (!note_lower.empty() && request_lower.find(note_lower) != std::string_view::npos)
        return std::string(core::trim_white_space(note));
    std::string joined;
    for (const auto& aspect : intel::unsupported_aspects)
        if (intel::regex_matches_text(aspect.pattern, request_lower)) {
            if (!joined.empty())
                joined += ", ";
            joined += aspect.what;
        }
    return joined;
}

bool same_kind_and_target(const core::StoredAction& a, const core::StoredAction& b)
{
    return a == b || (a.index() == b.index() && !std::holds_alternative<core::action::Move>(a) &&
                      !std::holds_alternative<core::action::Category>(a));
}

struct Read {
    std::vector<OfferedFolder> folders;
    std::vector<std::string> folderNames;
    std::vector<core::MailCategory> categories;
};

std::expected<Read, store::StoreError> read_offered(const store::MailStore& store)
{
    Read read;
    auto accounts = store::all_accounts(store);
    if (!accounts)
        return std::unexpected(accounts.error());
    for (const auto& account : *accounts) {
        auto folders = store::account_folders(store, account.id);
        if (!folders)
            return std::unexpected(folders.error());
        for (const auto& folder : *folders)
            if (folder.role == store::FolderRole::junk || folder.role == store::FolderRole::other)
                read.folders.push_back({folder.id, folder.accountID, folder.name,
                                        intel::folder_display_name(folder.name)});
    }
    for (const auto& folder : read.folders)
        read.folderNames.push_back(folder.displayName);
    std::ranges::sort(read.folderNames);
    read.folderNames.erase(std::unique(read.folderNames.begin(), read.folderNames.end()),
                           read.folderNames.end());
    auto categories = store.read_transaction(
        [](platform::Connection& db) { return store::select_user_categories(db); });
    if (!categories)
        return std::unexpected(categories.error());
    read.categories = std::move(*categories);
    return read;
}

} // namespace

views::RuleSuggestionView check_rule_answer(const ai::RuleReading& answer, std::string_view request,
                                            const std::vector<OfferedFolder>& folders,
                                            const std::vector<core::MailCategory>& categories)
{
    views::RuleSuggestionView view;
    const std::string request_lower = core::to_lower_unicode(request);
    const std::string target(core::trim_white_space(answer.target));
    const std::string target_lower = core::to_lower_unicode(target);
    const std::string target_shown = intel::ai::first_chars(target, rule_name_chars);
    const std::string unsupported = unsupported_text(answer.unsupported, request_lower);

    // A name the model repeats makes the same action (or the same problem) again, which the
    // duplicates below would drop: each name is weighed once, so a model that repeats "move"
    // a million times with a long missing folder name cannot flood the answer with copies of
    // one problem.
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& name : answer.actions)
        if (seen.insert(core::to_lower_unicode(name)).second)
            names.push_back(name);
    std::vector<std::string> actions;
    for (std::size_t at = 0;;) {
        auto name = intel::first_action_named_in_request(names, at, request_lower, target);
        if (!name)
            break;
        actions.push_back(std::move(*name));
    }

    // Each condition is compared with every one kept before it, so the conditions of a model
    // that will not stop (tens of thousands in one reply) would take minutes: only the first
    // few, far more than any rule a sentence asks for, are weighed.
    constexpr std::size_t most_conditions_read = 64;
    std::vector<intel::ProposedCondition> proposed;
    for (const auto& c : answer.conditions) {
        if (proposed.size() == most_conditions_read)
            break;
        proposed.push_back({c.field, c.match, c.value});
    }
    // Conditions are weighed against what the model said a rule cannot do, never against the
    // folder or category the rule files into: a rule may well look for the name of its folder.
    const std::string note(core::trim_white_space(answer.unsupported));
    std::vector<core::RuleCondition> conditions;
    std::vector<std::string> taken;
    for (std::size_t at = 0;;) {
        auto kept = intel::next_usable_condition(proposed, at, taken, request_lower, note);
        if (!kept)
            break;
        if (auto condition = intel::rule_condition_from_model(*kept))
            conditions.push_back(std::move(*condition));
    }
    // A rule knows no "except": a condition on what the request excepts would make a rule that
    // does the opposite of what was asked, so none is offered.
    if (std::ranges::any_of(conditions, [&](const core::RuleCondition& condition) {
            return intel::excepted_in_request(condition.value, request_lower);
        }))
        conditions.clear();
    if (conditions.empty())
        view.problems.emplace_back(views::problem::NoCondition{});

    std::vector<core::StoredAction> made;
    std::optional<std::string> account;
    bool place_problem = false;
    for (const auto& name : actions) {
        const std::string lower = core::to_lower_unicode(name);
        if (lower == "archive")
            made.emplace_back(core::action::Archive{});
        else if (lower == "trash")
            made.emplace_back(core::action::Trash{});
        else if (lower == "flag")
            made.emplace_back(core::action::Flag{});
        else if (lower == "markread")
            made.emplace_back(core::action::MarkRead{});
        else if (lower == "move") {
            auto folder = std::ranges::find_if(folders, [&](const OfferedFolder& f) {
                return core::to_lower_unicode(f.displayName) == target_lower ||
                       core::to_lower_unicode(f.name) == target_lower;
            });
            if (folder != folders.end()) {
                made.emplace_back(core::action::Move{folder->id});
                account = folder->accountId;
            } else {
                place_problem = true;
                if (target.empty())
                    view.problems.emplace_back(views::problem::NoFolder{});
                else
                    view.problems.emplace_back(views::problem::NoFolderNamed{target_shown});
            }
        } else if (lower == "category") {
            auto category = std::ranges::find_if(categories, [&](const core::MailCategory& c) {
                return core::to_lower_unicode(c.name) == target_lower;
            });
            if (category != categories.end()) {
                made.emplace_back(core::action::Category{category->id});
            } else {
                place_problem = true;
                if (target.empty())
                    view.problems.emplace_back(views::problem::NoCategory{});
                else
                    view.problems.emplace_back(views::problem::NoCategoryNamed{target_shown});
            }
        }
    }
    if (made.empty() && !place_problem)
        view.problems.emplace_back(views::problem::NoAction{});
    if (!unsupported.empty())
        view.problems.emplace_back(views::problem::Unsupported{unsupported});

    std::vector<core::StoredAction> unique;
    for (auto& action : made)
        if (std::ranges::none_of(unique, [&](const core::StoredAction& kept) {
                return same_kind_and_target(kept, action);
            }))
            unique.push_back(std::move(action));

    if (conditions.empty() || unique.empty())
        return view;
    core::MailRule rule;
    rule.id = platform::new_uuid_v4(platform::UuidLetters::Lower);
    rule.name = intel::ai::first_chars(core::trim_white_space(answer.name), rule_name_chars);
    rule.isEnabled = true;
    rule.accountID = account;
    rule.matchAll = answer.matchAll;
    rule.conditions = std::move(conditions);
    rule.actions = std::move(unique);
    view.rule = std::move(rule);
    return view;
}

BodyResult<views::RuleSuggestionView> rules_suggest(AppState& state, args::RuleSuggestArgs args)
{
    auto found = co_await shared_intel_from_task(state);
    if (!found)
        co_return std::unexpected(found.error());
    auto intel = *found;
    co_await probe_local_server(intel, false);

    const std::string request(core::trim_white_space(args.text));
    if (request.empty())
        co_return std::unexpected(ApiError(std::string(empty_rule_request_sentence)));
    auto offered = read_offered(*intel->store);
    if (!offered)
        co_return std::unexpected(database_read_error(offered.error()));

    auto engine = co_await intel::cloud_engine_for_use_off_task(intel, intel::AiUse::writeRule);
    if (!engine)
        co_return std::unexpected(ApiError(std::string(no_writer_sentence)));

    std::vector<std::string> category_names;
    for (const auto& category : offered->categories)
        category_names.push_back(category.name);
    std::string system = ai::rule_writer_system_text(engine->context.language);
    std::string user = ai::rule_writer_user_text(offered->folderNames, category_names, request);
    ai::JsonReader<ai::RuleReading> reader = [](const nlohmann::json& value) {
        return ai::read_rule_answer(value);
    };
    std::expected<ai::RuleReading, ai::AiError> answer;
    {
        UserGeneration generation(intel);
        answer = co_await ai::generate_json<ai::RuleReading>(
            *engine, std::move(system), std::move(user), std::string(ai::rule_schema_name),
            ai::rule_schema(), std::move(reader));
    }
    if (!answer)
        co_return std::unexpected(ApiError(ai::ai_error_text(answer.error())));
    co_return check_rule_answer(*answer, request, offered->folders, offered->categories);
}

} // namespace wh::api

WH_COMMAND_BODY(rules_suggest);

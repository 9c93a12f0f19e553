#include "api/commands/run.hpp"
#include "api/compose/compose_support.hpp"
#include "api/hygiene/hygiene.hpp"
#include "api/hygiene/support.hpp"
#include "api/reading/reading.hpp"
#include "api/state/command_helpers.hpp"
#include "api/triage/notify.hpp"
#include "api/triage/triage.hpp"
#include "core/guarded_http.hpp"
#include "core/mailto.hpp"
#include "core/records.hpp"
#include "core/test_only.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "platform/uuid.hpp"
#include "store/accounts.hpp"
#include "store/drafts.hpp"
#include "store/subscription_queries.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace wh::api {

namespace {

using platform::Connection;
using store::StoreError;
using store::StoreResult;

constexpr std::string_view one_click_body = "List-Unsubscribe=One-Click";

struct WayOut {
    views::SubscriptionMethod method = views::SubscriptionMethod::none;
    // Where the request goes: the address the unsubscribe mail is sent to, or the site (host,
    // and port when it is not the usual one) that gets the one-click request or serves the
    // page. Shown before the user agrees, since the list chose it and may name anyone.
    std::optional<std::string> target;
};

std::string site_of(const std::string& address)
{
    auto url = core::parse_url(address);
    if (!url || url->host.empty())
        return address;
    return url->port ? url->host + ":" + std::to_string(*url->port) : url->host;
}

WayOut way_out_of(const std::optional<core::UnsubscribeInfo>& info)
{
    if (!info)
        return {};
    using Kind = core::UnsubscribeMethod::Kind;
    auto way = core::parse_unsubscribe_mailto(*info);
    switch (way.kind) {
    case Kind::OneClick:
        return {views::SubscriptionMethod::oneClick, site_of(way.url)};
    case Kind::Mail:
        return {views::SubscriptionMethod::email, std::move(way.mail.address)};
    case Kind::WebPage:
        return {views::SubscriptionMethod::page, site_of(way.url)};
    case Kind::None:
        break;
    }
    return {};
}

// The address of each account a list names, read once per account: a mailbox holds thousands
// of subscriptions and only a few accounts.
using AccountAddresses = std::map<std::string, std::optional<std::string>, std::less<>>;

StoreResult<views::SubscriptionView> subscription_view(const store::MailStore& db,
                                                       store::SubscriptionSummary summary,
                                                       AccountAddresses& addresses)
{
    auto known = addresses.find(summary.accountID);
    if (known == addresses.end()) {
        auto account = store::get_account(db, summary.accountID);
        if (!account)
            return std::unexpected(std::move(account.error()));
        known = addresses
                    .emplace(summary.accountID,
                             *account ? std::optional((*account)->address) : std::nullopt)
                    .first;
    }
    auto way = way_out_of(summary.unsubscribe);
    return views::SubscriptionView{
        .key = std::move(summary.subscriptionKey),
        .accountId = std::move(summary.accountID),
        .accountAddress = known->second,
        .name = std::move(summary.fromName),
        .address = std::move(summary.fromAddress),
        .messageCount = hygiene::saturating_u32(summary.total),
        .lastReceivedMs = summary.last ? views::time_ms(*summary.last) : 0,
        .method = way.method,
        .target = std::move(way.target),
        .unsubscribedAtMs = summary.unsubscribedAt
                                ? std::optional(views::time_ms(*summary.unsubscribedAt))
                                : std::nullopt,
    };
}

// Whether the way out is the one the user was shown and agreed to, when the interface says
// which that was: mail that arrived since may name another address or site.
bool agreed_way_out(const args::UnsubscribeArgs& request,
                    const std::optional<core::UnsubscribeInfo>& info)
{
    if (!request.method && !request.target)
        return true;
    const auto way = way_out_of(info);
    const auto& names = bridge::Names<views::SubscriptionMethod>::names;
    return request.method == names[static_cast<std::size_t>(way.method)] &&
           request.target == way.target;
}

bool has_line_break_or_nul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// An unsubscribe mail goes to exactly one address, and neither the address nor the subject
// may carry a line break or NUL that could add header lines to the message. The address must
// be one plausible address as the composer demands it: it is written into the outgoing
// server's RCPT command as it stands, where a ">" or a space would let the list add its own
// parameters to the command.
bool safe_unsubscribe_mail(const core::UnsubscribeMail& mail)
{
    if (has_line_break_or_nul(mail.address) || has_line_break_or_nul(mail.subject))
        return false;
    if (!core::is_plausible_address(mail.address))
        return false;
    return core::parse_mailto_recipients(mail.address).size() == 1;
}

// The host to judge: the address's host, or the whole text when it has none or is unreadable.
std::string host_of(const std::string& target)
{
    auto url = core::parse_url(target);
    return url && !url->host.empty() ? url->host : target;
}

asio::awaitable<std::expected<void, ApiError>> one_click(AppState& state, const MailServices& mail,
                                                         const std::string& target)
{
    auto url = core::parse_url(target);
    if (!url || url->scheme != "https")
        co_return std::unexpected(ApiError(std::string(only_secure_unsubscribe_sentence)));
    const auto& mode = state.test_mode;
    if (auto allowed = core::check_test_server_host(mode.test_only, mode.allow_emulator_host,
                                                    url->host.empty() ? target : url->host);
        !allowed)
        co_return std::unexpected(ApiError(std::move(allowed.error().message)));
    auto client = core::unsubscribe_http_client(mode.test_only, state.address_resolver);
    if (!client || !mail.engine)
        co_return std::unexpected(ApiError(std::string(unsubscribe_failed_sentence)));
    platform::HttpRequest request;
    request.method = "POST";
    request.url = target;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = std::string(one_click_body);
    // Only the status counts. The page after it is never read, so a list server cannot keep
    // the request busy or feed it an endless body. The page of a redirect that was not
    // followed arrives here whole before the answer (the client keeps at most a megabyte),
    // and is let through so that the redirect's status answers.
    auto head_status = std::make_shared<long>(0);
    request.on_head = [head_status](long status, const std::vector<platform::HttpHeader>&) {
        *head_status = status;
        return false;
    };
    request.on_body = [](std::string_view) { return true; };
    auto response = co_await (*client)->request(mail.engine->runtime(), std::move(request));
    if (!response &&
        (response.error().kind != platform::HttpErrorKind::aborted || *head_status == 0))
        co_return std::unexpected(ApiError(std::string(unsubscribe_failed_sentence)));
    const long status = response ? response->status : *head_status;
    if (status < 200 || status > 299)
        co_return std::unexpected(ApiError(std::string(unsubscribe_unconfirmed_sentence)));
    co_return std::expected<void, ApiError>{};
}

std::expected<void, ApiError> queue_unsubscribe_mail(AppState& state, const MailServices& mail,
                                                     const std::string& account_id,
                                                     const std::string& key,
                                                     const core::UnsubscribeMail& message)
{
    if (!safe_unsubscribe_mail(message))
        return std::unexpected(ApiError(std::string(unsafe_unsubscribe_mail_sentence)));
    const auto& db = *mail.store;
    auto identities = store::sending_identities(db, account_id);
    if (!identities)
        return std::unexpected(database_read_error(identities.error()));
    if (identities->empty())
        return std::unexpected(ApiError(std::string(no_sending_address_sentence)));
    // A list knows the address it writes to: a request from another of the user's addresses
    // would be ignored, or leave that address on the list.
    auto recipients = store::subscription_recipients(db, key);
    if (!recipients)
        return std::unexpected(database_read_error(recipients.error()));
    auto identity = std::ranges::find_if(*identities, [&](const core::Identity& candidate) {
        return recipients->contains(core::to_lower_unicode(candidate.address));
    });
    if (identity == identities->end())
        identity = std::ranges::find_if(*identities, &core::Identity::isDefault);
    if (identity == identities->end())
        identity = identities->begin();

    const core::Timestamp now{std::chrono::milliseconds(state_now_ms(state))};
    core::Draft draft;
    draft.id = platform::new_uuid_v4();
    draft.accountId = account_id;
    draft.updatedAt = now;
    draft.identityId = identity->id;
    draft.to = {core::Contact{message.address, message.address}};
    draft.subject = message.subject;
    const std::string paragraph = message.body;
    draft.body = core::text_paragraphs_to_html({&paragraph, 1});
    draft.isPlainText = true;
    draft.state = core::DraftState::queued;
    draft.sendAt = now;
    if (auto stored = store::upsert_draft(db, draft); !stored)
        return std::unexpected(database_read_error(stored.error()));
    outbox_changed(state, mail, true);
    return {};
}

} // namespace

BodyResult<std::vector<views::SubscriptionView>> subscriptions_list(AppState& state)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto summaries =
        db.read_transaction([](Connection& c) { return store::list_subscriptions(c); });
    if (!summaries)
        co_return std::unexpected(database_read_error(summaries.error()));
    std::vector<views::SubscriptionView> list;
    list.reserve(summaries->size());
    AccountAddresses addresses;
    for (auto& summary : *summaries) {
        auto view = subscription_view(db, std::move(summary), addresses);
        if (!view)
            co_return std::unexpected(database_read_error(view.error()));
        list.push_back(std::move(*view));
    }
    co_return list;
}

BodyResult<std::optional<views::SubscriptionView>> subscriptions_for_thread(AppState& state,
                                                                            args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto key = db.read_transaction(
        [&](Connection& c) { return store::thread_subscription_key(c, request.id); });
    if (!key)
        co_return std::unexpected(database_read_error(key.error()));
    if (!*key)
        co_return std::nullopt;
    auto summary = store::subscription_by_key(db, **key);
    if (!summary)
        co_return std::unexpected(database_read_error(summary.error()));
    if (!*summary)
        co_return std::nullopt;
    AccountAddresses addresses;
    auto view = subscription_view(db, std::move(**summary), addresses);
    if (!view)
        co_return std::unexpected(database_read_error(view.error()));
    co_return std::move(*view);
}

BodyResult<std::optional<args::UndoToken>> subscriptions_archive_all(AppState& state,
                                                                     args::IdArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    auto threads = (*mail)->store->read_transaction(
        [&](Connection& c) { return store::inbox_threads_for_subscription(c, request.id); });
    if (!threads)
        co_return std::unexpected(database_read_error(threads.error()));
    if (threads->empty())
        co_return std::nullopt;
    // Arguments of an awaited body are built first: temporaries inside a co_await expression
    // are not kept alive reliably by this compiler.
    args::MoveArgs move{std::move(*threads), std::nullopt, args::destination::Archive{}};
    auto moved = co_await triage_move(state, std::move(move));
    if (!moved)
        co_return std::unexpected(std::move(moved.error()));
    co_return std::move(*moved);
}

BodyResult<views::UnsubscribeOutcomeView> subscriptions_unsubscribe(AppState& state,
                                                                    args::UnsubscribeArgs request)
{
    auto mail = ready_mail_services(state);
    if (!mail)
        co_return std::unexpected(std::move(mail.error()));
    const auto& db = *(*mail)->store;
    auto summary = store::subscription_by_key(db, request.key);
    if (!summary)
        co_return std::unexpected(database_read_error(summary.error()));
    if (!*summary || !(*summary)->unsubscribe)
        co_return std::unexpected(ApiError(std::string(no_unsubscribe_link_sentence)));
    if (!agreed_way_out(request, (*summary)->unsubscribe))
        co_return std::unexpected(ApiError(std::string(unsubscribe_changed_sentence)));
    const auto way = core::parse_unsubscribe_mailto(*(*summary)->unsubscribe);

    views::UnsubscribeOutcomeView result;
    using Kind = core::UnsubscribeMethod::Kind;
    switch (way.kind) {
    case Kind::None:
        co_return std::unexpected(ApiError(std::string(no_way_out_sentence)));
    case Kind::OneClick: {
        if (auto done = co_await one_click(state, **mail, way.url); !done)
            co_return std::unexpected(std::move(done.error()));
        result.outcome = views::UnsubscribeOutcome::done;
        break;
    }
    case Kind::Mail: {
        if (auto queued = queue_unsubscribe_mail(state, **mail, (*summary)->accountID,
                                                 request.key, way.mail);
            !queued)
            co_return std::unexpected(std::move(queued.error()));
        result.outcome = views::UnsubscribeOutcome::emailSent;
        break;
    }
    case Kind::WebPage: {
        const auto& mode = state.test_mode;
        if (auto allowed = core::check_test_server_host(mode.test_only, mode.allow_emulator_host,
                                                        host_of(way.url));
            !allowed)
            co_return std::unexpected(ApiError(std::move(allowed.error().message)));
        args::LinkArgs link{way.url};
        if (auto opened = co_await link_open(state, std::move(link)); !opened)
            co_return std::unexpected(std::move(opened.error()));
        result.outcome = views::UnsubscribeOutcome::pageOpened;
        break;
    }
    }

    const std::string_view method = result.outcome == views::UnsubscribeOutcome::done ? "done"
                                    : result.outcome == views::UnsubscribeOutcome::emailSent
                                        ? "emailSent"
                                        : "pageOpened";
    const std::int64_t now = state_now_ms(state);
    auto recorded = db.write_transaction([&](Connection& c) -> StoreResult<void> {
        if (auto r = c.execute("INSERT OR REPLACE INTO subscriptionState (\"key\", "
                               "unsubscribedAt, method) VALUES (?, ?, ?)",
                               request.key, now, method);
            !r)
            return std::unexpected(StoreError(std::move(r.error())));
        return {};
    });
    if (!recorded)
        co_return std::unexpected(database_read_error(recorded.error()));

    if (request.archiveAll) {
        args::IdArgs key{request.key};
        auto archived = co_await subscriptions_archive_all(state, std::move(key));
        if (!archived)
            co_return std::unexpected(std::move(archived.error()));
        result.archive = std::move(*archived);
        if (!result.archive)
            notify_all_accounts_changed(state);
    } else {
        notify_all_accounts_changed(state);
    }
    co_return result;
}

} // namespace wh::api

WH_COMMAND_BODY(subscriptions_list);
WH_COMMAND_BODY(subscriptions_for_thread);
WH_COMMAND_BODY(subscriptions_archive_all);
WH_COMMAND_BODY(subscriptions_unsubscribe);

/*
 * Supplies the pieces command bodies share: a readiness check to make before touching the store,
 * one wording for store failures, an account's result record, and plain text escaped into message
 * HTML.
 */
#include "api/state/command_helpers.hpp"

#include <utility>

namespace wh::api {

std::expected<std::shared_ptr<const MailServices>, sync::ApiError>
ready_mail_services(const AppState& state)
{
    if (!state.mail)
        return std::unexpected(sync::ApiError(std::string(not_ready_sentence)));
    return state.mail;
}

sync::ApiError database_read_error(const store::StoreError& error)
{
    return sync::ApiError(std::string(database_read_prefix) + error.sentence());
}

AccountSummary account_view(const store::StoredAccount& account,
                            std::optional<sync::AccountSyncState> state)
{
    return AccountSummary{
        .id = account.id,
        .name = account.name,
        .address = account.address,
        .provider = account.configuration.provider,
        .color = account.color,
        .state = state ? std::move(*state) : sync::AccountSyncState::idle(),
    };
}

std::string text_line_html(std::string_view line)
{
    if (line.empty())
        return "<div><br></div>";
    std::string html = "<div>";
    // The two tags take 11 of the 16 spare bytes, so a line with one escaped character still fits;
    // "&" adds four bytes, and more of them may make the string grow.
    html.reserve(line.size() + 16);
    for (const char c : line) {
        switch (c) {
        case '&':
            html += "&amp;";
            break;
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        // Quotes pass unchanged, so the result suits element text and not an attribute value.
        default:
            html += c;
        }
    }
    html += "</div>";
    return html;
}

} // namespace wh::api

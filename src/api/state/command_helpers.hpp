#pragma once
// The shared words and shapes of the command bodies: the readiness check, the one sentence of
// every database failure, one account as a result record, and a line of plain text as a line of
// message HTML.

#include "api/commands/entry.hpp" // not_ready_sentence
#include "api/state/app_state.hpp"
#include "store/account_rows.hpp"
#include "store/errors.hpp"
#include "sync/api_error.hpp"
#include "sync/events.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wh::api {

inline constexpr std::string_view database_read_prefix = "The mail database couldn't be read: ";
// The sentence of a command whose part of the program has not landed yet.
inline constexpr std::string_view not_ready_sentence = "This part of WrenHollow isn't ready yet.";

// The state's store and its interfaces, or the not-ready error when the state has none.
std::expected<std::shared_ptr<const MailServices>, sync::ApiError>
ready_mail_services(const AppState& state);

// "The mail database couldn't be read: " and the store error's own sentence; for failed writes
// as well as reads.
sync::ApiError database_read_error(const store::StoreError& error);

// One account as the account commands and the sidebar show it.
struct AccountSummary {
    std::string id;
    std::string name;
    std::string address;
    store::MailProvider provider = store::MailProvider::custom;
    std::optional<std::string> color;
    sync::AccountSyncState state;

    bool operator==(const AccountSummary&) const = default;
};

// The account with the given sync state, idle when there is none.
AccountSummary account_view(const store::StoredAccount& account,
                            std::optional<sync::AccountSyncState> state);

// "<div>" + the line with &, < and > escaped + "</div>"; an empty line is "<div><br></div>".
std::string text_line_html(std::string_view line);

} // namespace wh::api

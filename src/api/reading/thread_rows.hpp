#pragma once
// Flat views of conversations as thread lists, search results and the Today sections show them.

#include "api/views/views.hpp"
#include "core/signin.hpp"
#include "store/conversations.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wh::api {

// Milliseconds since 1970 of a stored instant (finer parts dropped toward the past).
std::int64_t instant_ms(core::Timestamp instant);

views::SignInCodeView sign_in_code_view(const core::SignInCode& code);
views::ThreadRowView thread_row_view(const store::Conversation& summary);

// Conversation summaries by thread id; a later entry for the same id replaces the earlier one.
using ThreadRowTable = std::unordered_map<std::string, store::Conversation>;

// The row of the conversation with exactly this id, when the table holds it.
std::optional<views::ThreadRowView> thread_row_view_by_id(const ThreadRowTable& table,
                                                          std::string_view thread_id);

} // namespace wh::api

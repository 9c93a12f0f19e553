#pragma once
// Flat views of conversations as thread lists, search results and the Today sections show them.

#include "api/views/views.hpp"
#include "core/signin.hpp"
#include "store/conversations.hpp"

#include <cstdint>

namespace wh::api {

// Milliseconds since 1970 of a stored instant (finer parts dropped toward the past).
std::int64_t instant_ms(core::Timestamp instant);

views::SignInCodeView sign_in_code_view(const core::SignInCode& code);
views::ThreadRowView thread_row_view(const store::Conversation& summary);

} // namespace wh::api

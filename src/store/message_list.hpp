#pragma once
// Reading every remaining row of a statement over the message columns.

#include "platform/sqlite.hpp"
#include "store/errors.hpp"
#include "store/messages.hpp"

#include <vector>

namespace wh::store {

// Steps `st` (already bound) to its end and reads each row as a StoredMessage; the columns are
// located once, on the first row.
StoreResult<std::vector<StoredMessage>> read_message_rows(platform::Statement& st);

} // namespace wh::store

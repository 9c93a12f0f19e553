/*
 * Drains a bound statement into a vector, carrying one lazily filled set of column positions from
 * row to row, and returns the first step or read error in place of the rows gathered.
 */
#include "store/message_list.hpp"

#include <optional>

namespace wh::store {

StoreResult<std::vector<StoredMessage>> read_message_rows(platform::Statement& st)
{
    std::vector<StoredMessage> messages;
    std::optional<MessageColumns> columns;
    for (;;) {
        auto more = st.step();
        if (!more)
            return std::unexpected(StoreError(more.error()));
        if (!*more)
            return messages;
        auto message = read_message_row(st, columns);
        if (!message)
            return std::unexpected(message.error());
        messages.push_back(std::move(*message));
    }
}

} // namespace wh::store

#pragma once
// Readable test failures for the records sending ends with.

#include "core/records.hpp"

#include <ostream>

namespace wh::core {

inline void PrintTo(const MailFailure& failure, std::ostream* out)
{
    *out << "{kind " << static_cast<int>(failure.kind) << ", \"" << failure.message << "\"";
    if (failure.help) {
        *out << ", help " << *failure.help;
    }
    *out << "}";
}

} // namespace wh::core

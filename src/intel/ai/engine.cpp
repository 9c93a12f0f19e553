/*
 * Looks up the name of an AI use by its enum value, so the table must keep the order of AiUse:
 * detection is 6 and reads names[6].
 */
#include "intel/ai/engine.hpp"

#include <array>

namespace wh::intel::ai {

const char* ai_use_name(AiUse use)
{
    static constexpr std::array<const char*, 9> names = {"summarize", "draft",     "rewrite",
                                                         "ask",       "writeRule", "summaries",
                                                         "detection", "waitingOn", "morningBrief"};
    return names[static_cast<std::size_t>(use)];
}

} // namespace wh::intel::ai

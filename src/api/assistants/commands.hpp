#pragma once
// The interface's assistants pane: the switch, the excluded accounts, the week's use and the
// drafted-by mark of a draft.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"
#include "api/views/views.hpp"

#include <optional>

namespace wh::api {

BodyResult<views::AssistantsView> assistants_get(AppState& state);
BodyResult<views::AssistantsView> assistants_set(AppState& state,
                                                 args::AssistantsSettingsArgs arguments);
BodyResult<std::optional<views::AssistantMarkView>>
assistants_mark(AppState& state, args::AssistantMarkArgs arguments);

// The configuration an assistant needs to start this program in its MCP mode.
std::string assistants_snippet(std::string_view program_path);

} // namespace wh::api

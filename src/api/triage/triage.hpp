#pragma once
// Moving conversations, deleting them for ever, undoing a move and emptying Trash or Junk. Moves
// and deletions are marked on the message rows at once and carried to the server by the
// account's sync worker a little later; emptying a folder runs on the worker right away.

#include "api/commands/args.hpp"
#include "api/commands/table.hpp"

#include <cstdint>

namespace wh::api {

// How long a move waits beyond the engine's grace period before it is pushed, so that the push
// finds it due.
inline constexpr std::chrono::milliseconds move_push_margin{500};

inline constexpr std::string_view folder_gone_sentence = "This folder isn't here any more.";
inline constexpr std::string_view cannot_empty_sentence = "Only Trash and Junk can be emptied.";
inline constexpr std::string_view other_account_folder_sentence =
    "Mail can only be moved to a folder of its own account.";
// An undo whose messages the engine has finished with: none of them is stored any more.
inline constexpr std::string_view undo_too_late_sentence = "This can't be undone any more.";
inline constexpr std::string_view folder_replaced_sentence =
    "This folder was replaced on the server since it was last checked. Check it again, then "
    "empty it.";
inline constexpr std::string_view folder_renumbered_sentence =
    "This folder was renumbered on the server after its messages were counted, so nothing was "
    "deleted. Empty it again to count what it holds now.";

BodyResult<args::UndoToken> triage_move(AppState& state, args::MoveArgs request);
BodyResult<void> triage_undo(AppState& state, args::UndoToken token);
BodyResult<args::UndoToken> triage_delete_forever(AppState& state, args::ThreadsArgs request);
BodyResult<std::uint32_t> folder_empty(AppState& state, args::EmptyArgs request);

} // namespace wh::api

#pragma once
// The allocator's handling of freed memory.

namespace wh::platform {

// Freed memory stays with the program instead of going back to the system at once: by default
// glibc returns the free top of an arena once it passes twice the largest block freed so far,
// and a thread's arena loses most of a large message's rendering between two messages;
// touching those pages again costs a fault each, as much as the rendering itself. Setting the
// thresholds turns glibc's own adjustment off: blocks under 32 MB come from the arenas, and an
// arena keeps up to 128 MB free until `return_free_memory`.
void keep_freed_memory();

// Hands the free pages of every arena back to the system.
void return_free_memory();

} // namespace wh::platform

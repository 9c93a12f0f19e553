#pragma once
// The allocator's handling of freed memory.

#include <cstddef>
#include <string>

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

// Asks the system for the pages of [data, data + bytes) before they are first written. A page
// touched for the first time costs a fault each (over 10 µs on a virtual machine); handing a
// large stretch over in one request costs about half. Pages already there are left as they
// are, for a few microseconds per megabyte; stretches under 256 KB are not worth the call.
void prefault(void* data, std::size_t bytes);

// `text.reserve(size)`, with the reserved memory prefaulted when it is large.
void reserve_prefaulted(std::string& text, std::size_t size);

} // namespace wh::platform

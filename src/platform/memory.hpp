#pragma once
// The allocator's handling of freed memory.
//
// Blocks of 1 MB to 64 MB that `new` hands out (a large message's copies on their way to the
// screen, a long answer's text) come from one stretch of address space that every thread
// shares and that asks for huge pages; smaller and larger ones come from malloc.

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

// Hands the free pages of every arena, and of the shared large blocks, back to the system.
void return_free_memory();

// Whether `pointer` lies in the shared stretch of large blocks.
bool held_in_large_blocks(const void* pointer);

// Asks the system for the pages of [data, data + bytes) before they are first written. A page
// touched for the first time costs a fault each (over 10 µs on a virtual machine); handing a
// large stretch over in one request costs about half. Pages already there are left as they
// are, for a few microseconds per megabyte; stretches under 256 KB are not worth the call.
void prefault(void* data, std::size_t bytes);

// Asks for [data, data + bytes) to be backed by huge pages where it covers whole ones (2 MB on
// most machines): one fault then brings a whole huge page instead of 512 small ones. Only for
// memory that is going to be filled, since a huge page is there whole once touched.
void prefer_huge_pages(void* data, std::size_t bytes);

// `text.reserve(size)`, with the reserved memory prefaulted when it is large.
void reserve_prefaulted(std::string& text, std::size_t size);

} // namespace wh::platform

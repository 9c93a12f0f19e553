#include "platform/memory.hpp"

#include <malloc.h>

namespace wh::platform {

void keep_freed_memory()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

void return_free_memory()
{
    malloc_trim(0);
}

} // namespace wh::platform

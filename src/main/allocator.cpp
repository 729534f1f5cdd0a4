/*
 * Limits glibc's malloc to one arena through mallopt, unless the environment already names an
 * arena limit.
 */
#include "main/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace mvx::app {

void keep_one_heap_arena() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.arena_max")) return;
  (void)::mallopt(M_ARENA_MAX, 1);
}

}  // namespace mvx::app

// How the process's heap is kept: set once at the very start of main(), before any thread.
#pragma once

namespace mvx::app {

// The C library's allocator uses one arena for every thread. With an arena per thread (its
// default for a process with many threads) each sync answer's parse, the event processing on
// the pool's workers and the commands' answers leave their freed memory in different arenas,
// where no other thread reuses it, and the resident set settles well above what is in use.
// The threads hardly ever allocate at the same time (the sync thread does nearly all of it),
// so the shared arena's lock costs nothing measurable. An explicit MALLOC_ARENA_MAX (or the
// glibc.malloc.arena_max tunable) in the environment is left as it stands.
void keep_one_heap_arena();

}  // namespace mvx::app

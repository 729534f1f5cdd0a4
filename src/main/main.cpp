/*
 * Starts the process, settling the heap's arena limit before run() can create threads.
 */
#include "main/allocator.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  mvx::app::keep_one_heap_arena();
  return mvx::app::run(argc, argv);
}

/*
 * Reports a failed check, then kills the process.
 */
#include <cstdio>
#include <cstdlib>

#include "input.h"

namespace fuzz {

void broken(const char* what) {
  std::fprintf(stderr, "fuzz: broken: %s\n", what);
  // Raises SIGABRT, skipping atexit handlers.
  std::abort();
}

}  // namespace fuzz

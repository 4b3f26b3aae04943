#pragma once
// Output that a thread of its own writes out (rather than stdio) registers
// here, so that the process's exit paths, which end with _exit and run no
// destructors, still write it out.

#include <functional>

namespace common {

// `flush` must not wait long: it runs on the exiting thread.
void atExitFlush(std::function<void()> flush);

// Runs every registered flush, then fflush(nullptr).
void flushForExit();

}  // namespace common

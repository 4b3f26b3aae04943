/*
 * Keeps a mutex-guarded list of callbacks and runs them in order of registration, then flushes
 * stdio.
 */
#include "common/exit_flush.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace common {

namespace {

std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& hooks() {
  static auto* list = new std::vector<std::function<void()>>();  // never destroyed: used on the way out
  return *list;
}

}  // namespace

void atExitFlush(std::function<void()> flush) {
  std::lock_guard lk(hooksMu());
  hooks().push_back(std::move(flush));
}

void flushForExit() {
  // The callbacks run from a copy, outside the lock, so one that calls atExitFlush does not
  // deadlock.
  std::vector<std::function<void()>> list;
  {
    std::lock_guard lk(hooksMu());
    list = hooks();
  }
  for (auto& flush : list) flush();
  std::fflush(nullptr);
}

}  // namespace common

#pragma once
// The text of an exception that ended a coroutine, for the completion
// handlers that log it: no completion drops a failure without a word.

#include <exception>
#include <string>

namespace common {

inline std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace common

/*
 * Links errors into cause chains and searches them from the outermost error inwards. Causes are
 * shared and const, so copying an error does not copy its chain.
 */
#include "common/error.h"

namespace common {

Error Error::wrap(std::string text, Error cause) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withAdvice(Error inner, Advice advice) {
  // The text must be copied before inner is moved into the cause.
  Error e(inner.text());
  e.advice_ = std::move(advice);
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

const Error::Advice* Error::advice() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->advice_) return &*e->advice_;
  }
  return nullptr;
}

bool Error::is(const std::string& text) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->text_ == text) return true;
  }
  return false;
}

}  // namespace common

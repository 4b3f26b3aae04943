#pragma once
// Error values: a text and an optional cause, the way every fallible
// operation of ravik reports failure. Nothing is thrown across a module
// boundary; operations return Result<T> instead.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace common {

class Error {
 public:
  // Advice for the platform's log view ("suggest" and "focus" fields); set by
  // logger::LogError and found anywhere along the cause chain.
  struct Advice {
    std::string suggest;
    long long focus = 0;
  };

  explicit Error(std::string text) : text_(std::move(text)) {}
  // `kind`: what went wrong, in the terms of the module that made the error
  // (for example a link's time-out), so callers decide on it, not on text.
  Error(std::string text, int kind) : text_(std::move(text)), kind_(kind) {}

  // Like Go's fmt.Errorf("...%w", cause): `text` is the whole new message,
  // and `cause` stays reachable for callers that look for it.
  static Error wrap(std::string text, Error cause);

  // An error that carries advice; its text is the text of `inner`.
  static Error withAdvice(Error inner, Advice advice);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  int kind() const { return kind_; }  // 0: not given
  const Advice* advice() const;  // the nearest advice along the chain

  // True when this error or one of its causes has exactly this text.
  bool is(const std::string& text) const;

 private:
  std::string text_;
  int kind_ = 0;
  std::shared_ptr<const Error> cause_;
  std::optional<Advice> advice_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace common

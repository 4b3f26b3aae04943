#pragma once
// A tag's value rules, the one place they are written: the settings taken
// as exact numbers and the words of the range turned into choices once per
// configuration, then applied to each reading. Two stages: the value
// (scaling from the raw range, rounding, factor) and the range (is the
// value valid; if not, what is published instead, and is the reading kept
// beside it). Everything computes on exact decimals (tagvalue::Number):
// inline, without the heap, for the numbers devices give; wide where an
// exact intermediate does not fit, with the same result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/entity/tag.h"
#include "host/tagvalue/number.h"

namespace tagvalue {

// A numeric reading in the kind it was decoded as.
struct Reading {
  enum class Kind : uint8_t { Int, Uint, Float32, Float64 };
  Kind kind = Kind::Int;
  union {
    int64_t i = 0;
    uint64_t u;
    float f32;
    double f64;
  };

  static Reading ofInt(int64_t v) {
    Reading r;
    r.i = v;
    return r;
  }
  static Reading ofUint(uint64_t v) {
    Reading r;
    r.kind = Kind::Uint;
    r.u = v;
    return r;
  }
  static Reading ofFloat(float v) {
    Reading r;
    r.kind = Kind::Float32;
    r.f32 = v;
    return r;
  }
  static Reading ofDouble(double v) {
    Reading r;
    r.kind = Kind::Float64;
    r.f64 = v;
    return r;
  }
};

// What the rules publish for a reading. invalidType points into the rules.
struct Verdict {
  std::optional<double> value;       // published under the data point's name; none: nothing
  std::optional<double> invalidRaw;  // published under name + "__invalid"
  std::string_view invalidType;      // published under name + "__invalid__type" when not empty
  bool save = false;                 // the value becomes the data point's previous value
  bool operator==(const Verdict&) const = default;
};

// The rules of one tag made ready; shared by the tags with equal rules
// (see RulesBook), never changed once made.
class RuleSet {
 public:
  explicit RuleSet(const entity::Tag& tag);
  // Wide settings point into the set's own room.
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // No scaling, rounding, factor or range: the reading publishes as it is.
  bool none() const { return none_; }

  // `previous` is the data point's last saved value. The reading must be
  // finite.
  Verdict apply(const Reading& raw, std::optional<double> previous) const;
  // The same with every number wide: the reference the inline numbers are
  // held to.
  Verdict applyWide(const Reading& raw, std::optional<double> previous) const;
  // Whether apply keeps every number of this reading inline (no heap).
  bool staysInline(const Reading& raw, std::optional<double> previous) const;

 private:
  enum class Method : uint8_t { None, Simple, Valid, Invalid };
  enum class Active : uint8_t { Other, Fixed, Latest, Discard, Boundary };
  enum class Mode : uint8_t { Other, Number, Delta, Rate };
  enum class Test : uint8_t { Other, Range, Greater, Less };

  struct Condition {
    Mode mode = Mode::Other;
    Test test = Test::Other;
    std::optional<Number> min, max, value;
    bool isDefault = false;
    std::string invalidType;
  };
  struct Scaling {
    std::optional<Number> minRaw, maxRaw;
    bool linear = false;  // all four set and the raw bounds differ
    Number rawSpan, valueSpan, minValue;
  };

  // The procedure, on either arithmetic of compiled_rules.cpp: Fixed alone
  // (fast; gives up when a number does not fit) or Number (any value).
  template <class A>
  Verdict run(A& k, const Reading& raw, std::optional<double> previous) const;
  // The value stage: scaling, rounding, factor.
  template <class A, class N>
  N value(A& k, const N& raw) const;
  // The range stage on the value.
  template <class A, class N>
  Verdict range(A& k, const std::optional<N>& previous, const N& value) const;
  template <class A, class N>
  std::optional<N> quantity(A& k, const Condition& c, const std::optional<N>& previous, const N& value) const;
  template <class A, class N>
  std::optional<N> rate(A& k, const std::optional<N>& previous, const N& value) const;
  template <class A, class N>
  static bool matches(A& k, const Condition& c, const N& q);
  template <class A, class N>
  std::optional<double> boundary(A& k, const Condition& d, const std::optional<N>& previous, const N& value,
                                 double f) const;

  WideRoom room_;  // the settings that are wide
  bool none_ = true;
  bool inlineSettings_ = true;  // no setting is wide
  std::optional<Scaling> scaling_;
  std::optional<int32_t> places_;
  std::optional<Number> factor_;
  Method method_ = Method::None;
  Active active_ = Active::Other;
  bool saveInvalid_ = false;
  std::optional<double> fixedValue_;
  std::optional<double> simpleMinD_, simpleMaxD_;
  Number simpleMin_, simpleMax_;
  std::vector<Condition> conditions_;
  int default_ = -1;  // the last default condition
};

// A tag's compiled rules: a handle to a RuleSet, cheap to copy.
class CompiledRules {
 public:
  // A set of its own (tags without rules share one empty set).
  explicit CompiledRules(const entity::Tag& tag);
  explicit CompiledRules(std::shared_ptr<const RuleSet> set) : set_(std::move(set)) {}

  bool none() const { return set_->none(); }
  Verdict apply(const Reading& raw, std::optional<double> previous) const { return set_->apply(raw, previous); }
  Verdict applyWide(const Reading& raw, std::optional<double> previous) const {
    return set_->applyWide(raw, previous);
  }
  bool staysInline(const Reading& raw, std::optional<double> previous) const {
    return set_->staysInline(raw, previous);
  }

 private:
  std::shared_ptr<const RuleSet> set_;
};

// Compiles equal rules once: the tags of a table's template repeat the
// same scaling and rounding on every device. Used while configurations are
// compiled, from one thread at a time.
class RulesBook {
 public:
  CompiledRules rulesOf(const entity::Tag& tag);
  size_t size() const { return sets_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<const RuleSet>> sets_;
};

}  // namespace tagvalue

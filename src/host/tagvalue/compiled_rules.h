#pragma once
// A tag's value rules made ready once per configuration: the settings taken
// as exact numbers and the words of the range turned into choices. Applying
// them to a reading gives what tagvalue::Value followed by tagvalue::Range
// give, on 128-bit fixed-point numbers without touching the heap; when an
// exact intermediate does not fit, the same reading goes the Decimal way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/entity/tag.h"
#include "host/tagvalue/fixed.h"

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

// What the rules publish for a reading (see RangeResult). invalidType
// points into the rules.
struct Verdict {
  std::optional<double> value;
  std::optional<double> invalidRaw;
  std::string_view invalidType;
  bool save = false;
  bool operator==(const Verdict&) const = default;
};

// The rules of one tag made ready; shared by the tags with equal rules
// (see RulesBook), never changed once made.
class RuleSet {
 public:
  explicit RuleSet(const entity::Tag& tag);

  // No scaling, rounding, factor or range: the reading publishes as it is.
  bool none() const { return none_; }

  // `previous` is the data point's last saved value. The reading must be
  // finite.
  Verdict apply(const Reading& raw, std::optional<double> previous) const;
  // The fixed-point way alone: none when an exact intermediate does not fit.
  std::optional<Verdict> applyFast(const Reading& raw, std::optional<double> previous) const;
  // The same through common::Decimal only: the reference the fast path is
  // held to, and its way out.
  Verdict applyDecimal(const Reading& raw, std::optional<double> previous) const;

 private:
  enum class Method : uint8_t { None, Simple, Valid, Invalid };
  enum class Active : uint8_t { Other, Fixed, Latest, Discard, Boundary };
  enum class Mode : uint8_t { Other, Number, Delta, Rate };
  enum class Test : uint8_t { Other, Range, Greater, Less };

  struct Condition {
    Mode mode = Mode::Other;
    Test test = Test::Other;
    std::optional<tagvalue::Fixed> min, max, value;
    bool isDefault = false;
    std::string invalidType;
  };
  struct Scaling {
    std::optional<tagvalue::Fixed> minRaw, maxRaw;
    bool linear = false;  // all four set and the raw bounds differ
    tagvalue::Fixed rawSpan, valueSpan, minValue;
  };

  bool fastValue(FixedCalc& k, const Reading& raw, tagvalue::Fixed& v) const;
  Verdict fastRange(FixedCalc& k, const std::optional<tagvalue::Fixed>& previous, const tagvalue::Fixed& value) const;
  std::optional<tagvalue::Fixed> quantity(FixedCalc& k, const Condition& c,
                                          const std::optional<tagvalue::Fixed>& previous,
                                          const tagvalue::Fixed& value) const;
  std::optional<tagvalue::Fixed> rate(FixedCalc& k, const std::optional<tagvalue::Fixed>& previous,
                                      const tagvalue::Fixed& value) const;
  static bool matches(const Condition& c, const tagvalue::Fixed& q);
  std::optional<double> boundary(FixedCalc& k, const Condition& d, const std::optional<tagvalue::Fixed>& previous,
                                 const tagvalue::Fixed& value, double f) const;
  std::string_view invalidTypeOf(const std::string& text) const;

  entity::Tag rules_;  // the rule settings as given, for the Decimal way
  bool none_ = true;
  bool fits_ = true;  // every setting is a Fixed
  std::optional<Scaling> scaling_;
  std::optional<int32_t> places_;
  std::optional<tagvalue::Fixed> factor_;
  Method method_ = Method::None;
  Active active_ = Active::Other;
  bool saveInvalid_ = false;
  std::optional<double> fixedValue_;
  std::optional<double> simpleMinD_, simpleMaxD_;
  tagvalue::Fixed simpleMin_, simpleMax_;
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
  std::optional<Verdict> applyFast(const Reading& raw, std::optional<double> previous) const {
    return set_->applyFast(raw, previous);
  }
  Verdict applyDecimal(const Reading& raw, std::optional<double> previous) const {
    return set_->applyDecimal(raw, previous);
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

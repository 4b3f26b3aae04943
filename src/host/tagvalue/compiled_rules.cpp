/*
 * Turns a tag's rules into a RuleSet once, then applies that set to readings. The constructor
 * changes settings to Fixed and words to enum choices; apply runs a reading through scaling,
 * rounding and factor, then through the range. The fixed-point path goes first, and when its
 * FixedCalc loses ok the whole reading is computed again through Decimal. Each call has its own
 * FixedCalc and the caller passes the previous value, so a RuleSet keeps nothing between readings.
 * RulesBook hands one set to tags with equal rules.
 */
#include "host/tagvalue/compiled_rules.h"

#include <cmath>

#include "common/json/bind.h"
#include "host/tagvalue/tagvalue.h"

namespace tagvalue {

namespace {

namespace w = entity::words;

// The double a Decimal made from `f` gives back: f itself when finite.
double throughDecimal(double f) { return std::isfinite(f) ? f : 0.0; }

// Each kind has its own conversion because widening a float first would change its shortest text:
// 0.1f is read as 0.1, but as a double it would become 0.10000000149011612.
Fixed readingFixed(FixedCalc& k, const Reading& raw) {
  switch (raw.kind) {
    case Reading::Kind::Int:
      return k.fromInt(raw.i);
    case Reading::Kind::Uint:
      return k.fromUint(raw.u);
    case Reading::Kind::Float32:
      return k.fromFloat(raw.f32);
    case Reading::Kind::Float64:
      break;
  }
  return k.fromDouble(raw.f64);
}

common::Decimal readingDecimal(const Reading& raw) {
  switch (raw.kind) {
    case Reading::Kind::Int:
      return common::Decimal::fromInt(raw.i);
    case Reading::Kind::Uint:
      return common::Decimal::fromUint(raw.u);
    case Reading::Kind::Float32:
      return common::Decimal::fromFloat(raw.f32);
    case Reading::Kind::Float64:
      break;
  }
  return common::Decimal::fromDouble(raw.f64);
}

}  // namespace

RuleSet::RuleSet(const entity::Tag& tag) {
  rules_.TagValue = tag.TagValue;
  rules_.Fixed = tag.Fixed;
  rules_.Mod = tag.Mod;
  rules_.Range = tag.Range;
  none_ = !tag.TagValue && !tag.Fixed && !tag.Mod && !tag.Range;

  FixedCalc k;
  auto num = [&](const std::optional<double>& d) -> std::optional<Fixed> {
    if (!d) return std::nullopt;
    return k.fromDouble(*d);
  };
  if (const auto& tv = tag.TagValue) {
    Scaling s;
    s.minRaw = num(tv->MinRaw);
    s.maxRaw = num(tv->MaxRaw);
    // The raw span is the divisor in fastValue, so it must not be zero. Without all four settings,
    // or with equal raw bounds, the reading is only clamped to the raw bounds that exist.
    if (tv->MinRaw && tv->MaxRaw && tv->MinValue && tv->MaxValue && *s.maxRaw != *s.minRaw) {
      s.linear = true;
      s.rawSpan = k.sub(*s.maxRaw, *s.minRaw);
      s.minValue = k.fromDouble(*tv->MinValue);
      s.valueSpan = k.sub(k.fromDouble(*tv->MaxValue), s.minValue);
    }
    scaling_ = s;
  }
  places_ = tag.Fixed;
  factor_ = num(tag.Mod);

  if (const auto& r = tag.Range) {
    // A word that matches none of these leaves active_ at Other.
    if (r->Active == w::ActiveFixed)
      active_ = Active::Fixed;
    else if (r->Active == w::ActiveLatest)
      active_ = Active::Latest;
    else if (r->Active == w::ActiveDiscard)
      active_ = Active::Discard;
    else if (r->Active == w::ActiveBoundary)
      active_ = Active::Boundary;
    saveInvalid_ = r->InvalidAction == w::InvalidActionSave;
    fixedValue_ = r->FixedValue;
    // Two bounds take precedence over the method word, which is then not looked at. The bounds are
    // kept twice: Fixed for comparing, and the original doubles for publishing without a
    // conversion.
    if (r->MinValue && r->MaxValue) {
      method_ = Method::Simple;
      simpleMinD_ = r->MinValue;
      simpleMaxD_ = r->MaxValue;
      simpleMin_ = k.fromDouble(*r->MinValue);
      simpleMax_ = k.fromDouble(*r->MaxValue);
    } else if (r->Method == w::MethodValid) {
      method_ = Method::Valid;
    } else if (r->Method == w::MethodInvalid) {
      method_ = Method::Invalid;
    }
    for (const auto& c : r->Conditions) {
      Condition cc;
      if (c.Mode == w::ModeNumber)
        cc.mode = Mode::Number;
      else if (c.Mode == w::ModeDelta)
        cc.mode = Mode::Delta;
      else if (c.Mode == w::ModeRate)
        cc.mode = Mode::Rate;
      // An unknown mode or test stays Other, and such a condition matches nothing.
      if (c.Condition == w::ConditionRange)
        cc.test = Test::Range;
      else if (c.Condition == w::ConditionGreater)
        cc.test = Test::Greater;
      else if (c.Condition == w::ConditionLess)
        cc.test = Test::Less;
      cc.min = num(c.MinValue);
      cc.max = num(c.MaxValue);
      cc.value = num(c.Value);
      cc.isDefault = c.DefaultCondition;
      cc.invalidType = c.InvalidType;
      // The size before the push is the index this condition is about to get. An index stays valid
      // while the vector grows, where a pointer would not.
      if (cc.isDefault) default_ = static_cast<int>(conditions_.size());
      conditions_.push_back(std::move(cc));
    }
  }
  // A failed conversion clears k.ok and nothing here sets it again, so one look at the end covers
  // all settings.
  fits_ = k.ok;
}

Verdict RuleSet::apply(const Reading& raw, std::optional<double> previous) const {
  if (auto fast = applyFast(raw, previous)) return *fast;
  return applyDecimal(raw, previous);
}

std::optional<Verdict> RuleSet::applyFast(const Reading& raw, std::optional<double> previous) const {
  if (!fits_) return std::nullopt;
  FixedCalc k;
  Fixed v;
  // Stops before the range when ok is already lost, as v is then only a placeholder.
  if (!fastValue(k, raw, v)) return std::nullopt;
  std::optional<Fixed> prev;
  if (previous) prev = k.fromDouble(*previous);
  Verdict out = fastRange(k, prev, v);
  // The range can lose ok too, in a subtraction, a rate or a conversion to double, so the verdict
  // counts only after this test.
  if (!k.ok) return std::nullopt;
  return out;
}

Verdict RuleSet::applyDecimal(const Reading& raw, std::optional<double> previous) const {
  common::Decimal v = tagvalue::Value(rules_, readingDecimal(raw));
  std::optional<common::Decimal> prev;
  if (previous) prev = common::Decimal::fromDouble(*previous);
  RangeResult r = tagvalue::Range(rules_.Range, prev, v);
  // The string in r ends with this function, so the verdict gets a view of the equal text stored
  // in conditions_ instead.
  return Verdict{r.value, r.invalidRaw, invalidTypeOf(r.invalidType), r.save};
}

// The condition's own text equal to `text` (the Decimal way returns a copy
// of one of them).
std::string_view RuleSet::invalidTypeOf(const std::string& text) const {
  if (text.empty()) return {};
  for (const auto& c : conditions_)
    if (c.invalidType == text) return c.invalidType;
  return {};
}

// For raw 4 to 20 and values 0 to 100, a reading of 12 gives (12 - 4) / 16 * 100 + 0 = 50. A
// reading of 22 is first clamped to 20, but the linear step replaces that with 18 / 16 * 100 =
// 112.5.
bool RuleSet::fastValue(FixedCalc& k, const Reading& raw, Fixed& v) const {
  const Fixed r = readingFixed(k, raw);
  v = r;
  if (scaling_) {
    const Scaling& s = *scaling_;
    if (s.minRaw && r < *s.minRaw) v = *s.minRaw;
    if (s.maxRaw && v > *s.maxRaw) v = *s.maxRaw;
    // Scaling uses the unclamped reading.
    if (s.linear) v = k.add(k.mul(k.div(k.sub(r, *s.minRaw), s.rawSpan), s.valueSpan), s.minValue);
  }
  // Rounding comes before the factor, so the result can have more places than asked for: 12.346 at
  // two places is 12.35, and times 0.1 it is 1.235.
  if (places_) v = k.round(v, *places_);
  if (factor_) v = k.mul(v, *factor_);
  return k.ok;
}

// Change in percent of the previous value: from 80 to 100 is 20 / 80 * 100 = 25. A zero previous
// has to be caught here, since FixedCalc::div returns zero for a zero divisor without clearing ok,
// which would pass for a rate of 0.
std::optional<Fixed> RuleSet::rate(FixedCalc& k, const std::optional<Fixed>& previous, const Fixed& value) const {
  if (!previous || previous->isZero()) return std::nullopt;
  return k.mul(k.div(k.sub(value, *previous), *previous), Fixed(100, 0));
}

// No quantity means the condition does not match. For a first reading, a delta or rate condition
// therefore fails under Valid but raises no objection under Invalid.
std::optional<Fixed> RuleSet::quantity(FixedCalc& k, const Condition& c, const std::optional<Fixed>& previous,
                                             const Fixed& value) const {
  switch (c.mode) {
    case Mode::Number:
      return value;
    case Mode::Delta:
      if (!previous) return std::nullopt;
      return k.sub(value, *previous);
    case Mode::Rate:
      return rate(k, previous, value);
    case Mode::Other:
      break;
  }
  return std::nullopt;
}

// Range includes its ends while Greater and Less are strict: 10 matches a range of 0 to 10 but is
// not greater than 10. A missing limit gives no match.
bool RuleSet::matches(const Condition& c, const Fixed& q) {
  switch (c.test) {
    case Test::Range:
      return c.min && c.max && *c.min <= q && q <= *c.max;
    case Test::Greater:
      return c.value && q > *c.value;
    case Test::Less:
      return c.value && q < *c.value;
    case Test::Other:
      break;
  }
  return false;
}

// Finds the value that lies just on the default condition's limit. With previous 80 and value 120,
// a rate limit of at most 25 gives 80 * (1 + 25 / 100) = 100, and a delta limit of at most 5 gives
// 80 + 5 = 85. Delta and rate without a usable previous value publish f itself.
std::optional<double> RuleSet::boundary(FixedCalc& k, const Condition& d, const std::optional<Fixed>& previous,
                                              const Fixed& value, double f) const {
  const bool bothBounds = d.test == Test::Range && d.min && d.max;
  const bool single = d.test == Test::Greater || d.test == Test::Less;
  // q: the tested quantity; back: turns a limit on q into a value.
  auto pick = [&](const Fixed& q, auto back) -> std::optional<double> {
    if (bothBounds) {
      if (q < *d.min) return k.toDouble(back(*d.min));
      if (q > *d.max) return k.toDouble(back(*d.max));
      return std::nullopt;
    }
    if (single && d.value) return k.toDouble(back(*d.value));
    return std::nullopt;
  };
  switch (d.mode) {
    case Mode::Number:
      return pick(value, [](const Fixed& limit) { return limit; });
    case Mode::Delta:
      if (!previous) return throughDecimal(f);
      return pick(k.sub(value, *previous), [&](const Fixed& limit) { return k.add(*previous, limit); });
    case Mode::Rate: {
      auto r = rate(k, previous, value);
      if (!r) return throughDecimal(f);
      return pick(*r, [&](const Fixed& limit) {
        return k.mul(*previous, k.add(Fixed(1, 0), k.div(limit, Fixed(100, 0))));
      });
    }
    case Mode::Other:
      break;
  }
  return std::nullopt;
}

Verdict RuleSet::fastRange(FixedCalc& k, const std::optional<Fixed>& previous, const Fixed& value) const {
  const double f = k.toDouble(value);
  auto previousDouble = [&]() -> std::optional<double> {
    if (!previous) return std::nullopt;
    return k.toDouble(*previous);
  };
  switch (method_) {
    case Method::None:
      return {f, std::nullopt, {}, false};
    case Method::Simple: {
      // Simple verdicts leave save false, inside the bounds or out.
      if (simpleMin_ <= value && value <= simpleMax_) return {f, std::nullopt, {}, false};
      Verdict out;
      // Fallbacks differ from the other methods: Fixed without a fixed value publishes f here and
      // nothing there, while Latest without a previous value publishes nothing here and f there.
      if (active_ == Active::Fixed)
        out.value = fixedValue_ ? fixedValue_ : std::optional<double>(f);
      else if (active_ == Active::Latest)
        out.value = previousDouble();
      else if (active_ == Active::Discard)
        out.value = std::nullopt;
      else if (active_ == Active::Boundary)
        out.value = value < simpleMin_ ? *simpleMinD_ : *simpleMaxD_;
      else
        out.value = f;
      return out;
    }
    case Method::Valid: {
      // With no conditions every value counts as valid; otherwise one match is enough.
      if (conditions_.empty()) return {f, std::nullopt, {}, true};
      for (const auto& c : conditions_) {
        auto q = quantity(k, c, previous, value);
        if (q && matches(c, *q)) return {f, std::nullopt, {}, true};
      }
      Verdict out;
      out.save = true;
      // What is kept is the value after scaling, rounding and factor, not the reading as it came
      // in.
      if (saveInvalid_) out.invalidRaw = f;
      // Choices not listed, such as Discard, leave the value empty while save stays true. Boundary
      // does the same when there is no default condition.
      if (active_ == Active::Fixed)
        out.value = fixedValue_;
      else if (active_ == Active::Latest)
        out.value = previous ? previousDouble() : std::optional<double>(f);
      else if (active_ == Active::Boundary && default_ >= 0)
        out.value = boundary(k, conditions_[static_cast<size_t>(default_)], previous, value, f);
      return out;
    }
    case Method::Invalid: {
      const Condition* hit = nullptr;
      // The first match names the invalid type, so the order of the conditions matters.
      for (const auto& c : conditions_) {
        auto q = quantity(k, c, previous, value);
        if (q && matches(c, *q)) {
          hit = &c;
          break;
        }
      }
      if (!hit) return {f, std::nullopt, {}, true};
      Verdict out;
      out.save = true;
      // A view into this set's condition, so the RuleSet must outlive the verdict's use of it.
      out.invalidType = hit->invalidType;
      if (saveInvalid_) out.invalidRaw = f;
      if (active_ == Active::Latest)
        out.value = previous ? previousDouble() : std::optional<double>(f);
      else if (active_ == Active::Fixed)
        out.value = fixedValue_;
      return out;
    }
  }
  return {f, std::nullopt, {}, false};
}

namespace {

bool hasRules(const entity::Tag& t) { return t.TagValue || t.Fixed || t.Mod || t.Range; }

// Built at the first call and then shared, so tags without rules cost no further allocation.
const std::shared_ptr<const RuleSet>& emptySet() {
  static const auto set = std::make_shared<const RuleSet>(entity::Tag{});
  return set;
}

}  // namespace

CompiledRules::CompiledRules(const entity::Tag& tag)
    : set_(hasRules(tag) ? std::make_shared<const RuleSet>(tag) : emptySet()) {}

CompiledRules RulesBook::rulesOf(const entity::Tag& tag) {
  if (!hasRules(tag)) return CompiledRules(emptySet());
  // The rules' JSON names them exactly (floats by their shortest text,
  // words escaped); rules JSON cannot carry get a set of their own.
  entity::Tag rules;
  // Only the four rule settings go into the key, so tags that differ elsewhere still share a set.
  rules.TagValue = tag.TagValue;
  rules.Fixed = tag.Fixed;
  rules.Mod = tag.Mod;
  rules.Range = tag.Range;
  auto key = jsonb::encode(rules);
  if (!key) return CompiledRules(tag);
  // A new key gets a null pointer here, which the next line fills; later tags with the same key
  // find the set ready.
  auto& set = sets_[*key];
  if (!set) set = std::make_shared<const RuleSet>(tag);
  return CompiledRules(set);
}

}  // namespace tagvalue

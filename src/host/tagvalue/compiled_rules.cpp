#include "host/tagvalue/compiled_rules.h"

#include <cmath>

#include "common/json/bind.h"

namespace tagvalue {

namespace {

namespace w = entity::words;

// The double that `f` gives back through an exact decimal: f itself, but
// zero without a sign and zero for what is not finite (no decimal form).
double throughDecimal(double f) { return std::isfinite(f) && f != 0 ? f : 0.0; }

// The two arithmetics the procedure runs on, with one set of names. Fixed
// alone: no branch per operation, and `ok` says at the end whether every
// number fitted (else the result is thrown away and the reading goes the
// Number way); it takes the settings only when none is wide.
struct FixedArith {
  FixedCalc k;
  Fixed setting(const Number& n) const { return n.small(); }
  Fixed fromInt(int64_t v) { return k.fromInt(v); }
  Fixed fromUint(uint64_t v) { return k.fromUint(v); }
  Fixed fromFloat(float v) { return k.fromFloat(v); }
  Fixed fromDouble(double v) { return k.fromDouble(v); }
  Fixed add(const Fixed& a, const Fixed& b) { return k.add(a, b); }
  Fixed sub(const Fixed& a, const Fixed& b) { return k.sub(a, b); }
  Fixed mul(const Fixed& a, const Fixed& b) { return k.mul(a, b); }
  Fixed div(const Fixed& a, const Fixed& b) { return k.div(a, b); }
  Fixed round(const Fixed& a, int32_t places) { return k.round(a, places); }
  double toDouble(const Fixed& a) { return k.toDouble(a); }
  static bool isZero(const Fixed& a) { return a.isZero(); }
};

// Any value: inline while it fits, wide from there.
struct NumberArith {
  Calc& k;
  const Number& setting(const Number& n) const { return n; }
  Number fromInt(int64_t v) { return k.fromInt(v); }
  Number fromUint(uint64_t v) { return k.fromUint(v); }
  Number fromFloat(float v) { return k.fromFloat(v); }
  Number fromDouble(double v) { return k.fromDouble(v); }
  Number add(const Number& a, const Number& b) { return k.add(a, b); }
  Number sub(const Number& a, const Number& b) { return k.sub(a, b); }
  Number mul(const Number& a, const Number& b) { return k.mul(a, b); }
  Number div(const Number& a, const Number& b) { return k.div(a, b); }
  Number round(const Number& a, int32_t places) { return k.round(a, places); }
  double toDouble(const Number& a) { return k.toDouble(a); }
  static bool isZero(const Number& a) { return Calc::isZero(a); }
};

template <class A>
auto readingNumber(A& k, const Reading& raw) {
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

}  // namespace

RuleSet::RuleSet(const entity::Tag& tag) {
  none_ = !tag.TagValue && !tag.Fixed && !tag.Mod && !tag.Range;

  Calc k(room_);
  auto num = [&](const std::optional<double>& d) -> std::optional<Number> {
    if (!d) return std::nullopt;
    return k.fromDouble(*d);
  };
  if (const auto& tv = tag.TagValue) {
    Scaling s;
    s.minRaw = num(tv->MinRaw);
    s.maxRaw = num(tv->MaxRaw);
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
    // The simple bounds win over the method.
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
      if (cc.isDefault) default_ = static_cast<int>(conditions_.size());
      conditions_.push_back(std::move(cc));
    }
  }
  inlineSettings_ = !k.wentWide();
}

Verdict RuleSet::apply(const Reading& raw, std::optional<double> previous) const {
  if (inlineSettings_) {
    FixedArith fast;
    const Verdict v = run(fast, raw, previous);
    if (fast.k.ok) return v;
  }
  WideRoom room;
  Calc k(room);
  NumberArith any{k};
  return run(any, raw, previous);
}

Verdict RuleSet::applyWide(const Reading& raw, std::optional<double> previous) const {
  WideRoom room;
  Calc k(room, true);
  NumberArith wide{k};
  return run(wide, raw, previous);
}

bool RuleSet::staysInline(const Reading& raw, std::optional<double> previous) const {
  if (!inlineSettings_) return false;
  FixedArith fast;
  (void)run(fast, raw, previous);
  return fast.k.ok;
}

template <class A>
Verdict RuleSet::run(A& k, const Reading& raw, std::optional<double> previous) const {
  using N = decltype(readingNumber(k, raw));
  const N v = value(k, readingNumber(k, raw));
  std::optional<N> prev;
  if (previous) prev = k.fromDouble(*previous);
  return range(k, prev, v);
}

template <class A, class N>
N RuleSet::value(A& k, const N& r) const {
  N v = r;
  if (scaling_) {
    const Scaling& s = *scaling_;
    // Clamped to the raw bounds set ...
    if (s.minRaw && r < k.setting(*s.minRaw)) v = k.setting(*s.minRaw);
    if (s.maxRaw && v > k.setting(*s.maxRaw)) v = k.setting(*s.maxRaw);
    // ... unless all four are set: then the unclamped reading is scaled, so
    // a reading outside the raw range scales to a value outside the
    // engineering range.
    if (s.linear)
      v = k.add(k.mul(k.div(k.sub(r, k.setting(*s.minRaw)), k.setting(s.rawSpan)), k.setting(s.valueSpan)),
                k.setting(s.minValue));
  }
  if (places_) v = k.round(v, *places_);
  // The factor after rounding: the product may carry more places.
  if (factor_) v = k.mul(v, k.setting(*factor_));
  return v;
}

// The rate of change against the previous value, in percent; none without a
// previous value or with a zero one.
template <class A, class N>
std::optional<N> RuleSet::rate(A& k, const std::optional<N>& previous, const N& value) const {
  if (!previous || A::isZero(*previous)) return std::nullopt;
  return k.mul(k.div(k.sub(value, *previous), *previous), k.fromInt(100));
}

// The quantity a condition tests; none means the condition is skipped.
template <class A, class N>
std::optional<N> RuleSet::quantity(A& k, const Condition& c, const std::optional<N>& previous, const N& value) const {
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

template <class A, class N>
bool RuleSet::matches(A& k, const Condition& c, const N& q) {
  switch (c.test) {
    case Test::Range:
      return c.min && c.max && k.setting(*c.min) <= q && q <= k.setting(*c.max);
    case Test::Greater:
      return c.value && q > k.setting(*c.value);
    case Test::Less:
      return c.value && q < k.setting(*c.value);
    case Test::Other:
      break;
  }
  return false;
}

// The replacement the "boundary" action takes from the default condition:
// the limit that the tested quantity went past, turned back into a value.
template <class A, class N>
std::optional<double> RuleSet::boundary(A& k, const Condition& d, const std::optional<N>& previous, const N& value,
                                        double f) const {
  const bool bothBounds = d.test == Test::Range && d.min && d.max;
  const bool single = d.test == Test::Greater || d.test == Test::Less;
  // q: the tested quantity; back: turns a limit on q into a value.
  auto pick = [&](const N& q, auto back) -> std::optional<double> {
    if (bothBounds) {
      if (q < k.setting(*d.min)) return k.toDouble(back(k.setting(*d.min)));
      if (q > k.setting(*d.max)) return k.toDouble(back(k.setting(*d.max)));
      return std::nullopt;
    }
    if (single && d.value) return k.toDouble(back(k.setting(*d.value)));
    return std::nullopt;
  };
  switch (d.mode) {
    case Mode::Number:
      return pick(value, [](const N& limit) { return limit; });
    case Mode::Delta:
      if (!previous) return throughDecimal(f);
      return pick(k.sub(value, *previous), [&](const N& limit) { return k.add(*previous, limit); });
    case Mode::Rate: {
      auto r = rate(k, previous, value);
      if (!r) return throughDecimal(f);
      return pick(*r, [&](const N& limit) {
        return k.mul(*previous, k.add(k.fromInt(1), k.div(limit, k.fromInt(100))));
      });
    }
    case Mode::Other:
      break;
  }
  return std::nullopt;
}

template <class A, class N>
Verdict RuleSet::range(A& k, const std::optional<N>& previous, const N& value) const {
  const double f = k.toDouble(value);
  auto previousDouble = [&]() -> std::optional<double> {
    if (!previous) return std::nullopt;
    return k.toDouble(*previous);
  };
  switch (method_) {
    case Method::None:
      return {f, std::nullopt, {}, false};
    case Method::Simple: {
      // Neither the reading is kept nor the value saved in this form.
      if (k.setting(simpleMin_) <= value && value <= k.setting(simpleMax_)) return {f, std::nullopt, {}, false};
      Verdict out;
      if (active_ == Active::Fixed)
        out.value = fixedValue_ ? fixedValue_ : std::optional<double>(f);
      else if (active_ == Active::Latest)
        out.value = previousDouble();
      else if (active_ == Active::Discard)
        out.value = std::nullopt;
      else if (active_ == Active::Boundary)
        out.value = value < k.setting(simpleMin_) ? *simpleMinD_ : *simpleMaxD_;
      else
        out.value = f;
      return out;
    }
    case Method::Valid: {
      // The conditions describe valid values: the first that matches makes
      // the value valid.
      if (conditions_.empty()) return {f, std::nullopt, {}, true};
      for (const auto& c : conditions_) {
        auto q = quantity(k, c, previous, value);
        if (q && matches(k, c, *q)) return {f, std::nullopt, {}, true};
      }
      Verdict out;
      out.save = true;
      if (saveInvalid_) out.invalidRaw = f;
      if (active_ == Active::Fixed)
        out.value = fixedValue_;
      else if (active_ == Active::Latest)
        out.value = previous ? previousDouble() : std::optional<double>(f);
      else if (active_ == Active::Boundary && default_ >= 0)
        out.value = boundary(k, conditions_[static_cast<size_t>(default_)], previous, value, f);
      return out;
    }
    case Method::Invalid: {
      // The conditions describe invalid values: the first that matches
      // rejects the value and names its type.
      const Condition* hit = nullptr;
      for (const auto& c : conditions_) {
        auto q = quantity(k, c, previous, value);
        if (q && matches(k, c, *q)) {
          hit = &c;
          break;
        }
      }
      if (!hit) return {f, std::nullopt, {}, true};
      Verdict out;
      out.save = true;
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

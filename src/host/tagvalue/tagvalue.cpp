/*
 * Works out what to publish for a reading in two steps. Value clamps or scales the raw reading,
 * then rounds it and applies the factor; Range takes that result and the last saved value and
 * picks one of three rule forms: plain limits, a list of valid conditions, or a list of invalid
 * ones. Both lists test a condition through matchesAt, which derives the number to compare (value,
 * change or percent change) and holds it against the limits. Nothing is remembered here between
 * calls: the caller supplies the previous value and learns from `save` whether to replace it.
 */
#include "host/tagvalue/tagvalue.h"

#include <vector>

namespace tagvalue {

namespace {

using common::Decimal;
using entity::RangeCondition;
namespace w = entity::words;

Decimal dec(double v) { return Decimal::fromDouble(v); }

const Decimal& hundred() {
  static const Decimal h = Decimal::fromInt(100);
  return h;
}

// The rate of change against a previous value, in percent; none when there
// is no previous value or it is zero.
std::optional<Decimal> rate(const Decimal& value, const std::optional<Decimal>& previous) {
  // Zero is tested on the double, so a previous value too small for a double also counts as zero
  // and never reaches the division.
  if (!previous || previous->toDouble() == 0) return std::nullopt;
  // The sign gives the direction: from 100 to 90 is -10 / 100 * 100 = -10 percent.
  return (value - *previous) / *previous * hundred();
}

// The quantity a condition tests; none means the condition is skipped.
std::optional<Decimal> quantity(const RangeCondition& c, const std::optional<Decimal>& previous, const Decimal& value) {
  if (c.Mode == w::ModeNumber) return value;
  if (c.Mode == w::ModeDelta) {
    // Without a previous value there is no change to test, so the condition cannot match on a
    // first reading.
    if (!previous) return std::nullopt;
    return value - *previous;
  }
  if (c.Mode == w::ModeRate) return rate(value, previous);
  return std::nullopt;
}

bool matches(const RangeCondition& c, const Decimal& q) {
  // A range includes both ends, while greater and less are strict: with a limit of 10, a quantity
  // of exactly 10 is inside 0..10 but not greater than 10. A condition whose limit is unset
  // matches nothing.
  if (c.Condition == w::ConditionRange)
    return c.MinValue && c.MaxValue && dec(*c.MinValue) <= q && q <= dec(*c.MaxValue);
  if (c.Condition == w::ConditionGreater) return c.Value && q > dec(*c.Value);
  if (c.Condition == w::ConditionLess) return c.Value && q < dec(*c.Value);
  return false;
}

bool matchesAt(const RangeCondition& c, const std::optional<Decimal>& previous, const Decimal& value) {
  auto q = quantity(c, previous, value);
  return q && matches(c, *q);
}

std::optional<double> asDouble(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->toDouble();
}

// The replacement the "boundary" action takes from the default condition:
// the limit that the tested quantity went past, turned back into a value.
std::optional<Decimal> boundary(const RangeCondition& d, const std::optional<Decimal>& previous, const Decimal& value,
                                double f) {
  const bool bothBounds = d.Condition == w::ConditionRange && d.MinValue && d.MaxValue;
  const bool single = d.Condition == w::ConditionGreater || d.Condition == w::ConditionLess;
  // q: the tested quantity; back: turns a limit on q into a value.
  auto pick = [&](const Decimal& q, auto back) -> std::optional<Decimal> {
    if (bothBounds) {
      // Example for a change: previous 100, value 130 and limits -5..20 give q = 30, past the
      // upper limit, so back(20) returns 120.
      if (q < dec(*d.MinValue)) return back(dec(*d.MinValue));
      if (q > dec(*d.MaxValue)) return back(dec(*d.MaxValue));
      return std::nullopt;
    }
    if (single && d.Value) return back(dec(*d.Value));
    return std::nullopt;
  };
  if (d.Mode == w::ModeNumber) return pick(value, [](const Decimal& limit) { return limit; });
  if (d.Mode == w::ModeDelta) {
    // With no previous value a limit on the change cannot be turned into a value, so the reading
    // itself is published.
    if (!previous) return dec(f);
    return pick(value - *previous, [&](const Decimal& limit) { return *previous + limit; });
  }
  if (d.Mode == w::ModeRate) {
    auto r = rate(value, previous);
    if (!r) return dec(f);
    // Inverts rate(): with previous 50 and a limit of 10 percent, 50 * (1 + 0.1) = 55, whose rate
    // against 50 is again 10.
    return pick(*r, [&](const Decimal& limit) { return *previous * (Decimal::fromInt(1) + limit / hundred()); });
  }
  return std::nullopt;
}

RangeResult simpleForm(const entity::Range& r, const std::optional<Decimal>& previous, const Decimal& value, double f) {
  // Both limits are dereferenced unchecked; Range calls this only when both are set.
  Decimal lo = dec(*r.MinValue), hi = dec(*r.MaxValue);
  // This form leaves `save` false on every path, unlike the two condition forms.
  if (lo <= value && value <= hi) return {f, std::nullopt, "", false};
  RangeResult out;
  // A fixed action with no fixed value falls back to the reading here, whereas the condition forms
  // then publish nothing. Latest is the reverse: with no previous value this form publishes
  // nothing and they publish the reading.
  if (r.Active == w::ActiveFixed)
    out.value = r.FixedValue ? r.FixedValue : std::optional<double>(f);
  else if (r.Active == w::ActiveLatest)
    out.value = asDouble(previous);
  else if (r.Active == w::ActiveDiscard)
    out.value = std::nullopt;
  else if (r.Active == w::ActiveBoundary)
    out.value = value < lo ? *r.MinValue : *r.MaxValue;
  else
    out.value = f;
  return out;
}

RangeResult validConditions(const entity::Range& r, const std::optional<Decimal>& previous, const Decimal& value,
                            double f) {
  if (r.Conditions.empty()) return {f, std::nullopt, "", true};
  const RangeCondition* def = nullptr;
  for (const auto& c : r.Conditions) {
    // The default is noted before the match test and is tested like the others. If several are
    // marked, the last one supplies the boundary.
    if (c.DefaultCondition) def = &c;
    if (matchesAt(c, previous, value)) return {f, std::nullopt, "", true};
  }
  RangeResult out;
  // An invalid reading is saved too, so the next change or rate is measured from it and not from
  // the replacement.
  out.save = true;
  if (r.InvalidAction == w::InvalidActionSave) out.invalidRaw = f;
  // An action not handled below, or a boundary without a default condition, leaves `value` empty.
  if (r.Active == w::ActiveFixed)
    out.value = r.FixedValue;
  else if (r.Active == w::ActiveLatest)
    out.value = previous ? previous->toDouble() : f;
  else if (r.Active == w::ActiveBoundary && def)
    out.value = asDouble(boundary(*def, previous, value, f));
  return out;
}

RangeResult invalidConditions(const entity::Range& r, const std::optional<Decimal>& previous, const Decimal& value,
                              double f) {
  const RangeCondition* hit = nullptr;
  for (const auto& c : r.Conditions) {
    // The first match wins, so the order of the conditions decides which InvalidType is reported.
    if (matchesAt(c, previous, value)) {
      hit = &c;
      break;
    }
  }
  if (!hit) return {f, std::nullopt, "", true};
  RangeResult out;
  out.save = true;
  out.invalidType = hit->InvalidType;
  if (r.InvalidAction == w::InvalidActionSave) out.invalidRaw = f;
  if (r.Active == w::ActiveLatest)
    out.value = previous ? previous->toDouble() : f;
  else if (r.Active == w::ActiveFixed)
    out.value = r.FixedValue;
  return out;
}

}  // namespace

Decimal Value(const entity::Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const auto& tv = *tag.TagValue;
    Decimal clamped = raw;
    // The clamped reading survives only when no scaling follows: either a setting is absent or
    // both raw limits are equal, which would divide by zero.
    if (tv.MinRaw && raw < dec(*tv.MinRaw)) clamped = dec(*tv.MinRaw);
    if (tv.MaxRaw && clamped > dec(*tv.MaxRaw)) clamped = dec(*tv.MaxRaw);
    v = clamped;
    if (tv.MinRaw && tv.MaxRaw && tv.MinValue && tv.MaxValue) {
      // With raw 4..20 and values 0..100, a reading of 12 gives 8 / 16 * 100 = 50, and 22 gives
      // 112.5.
      Decimal minRaw = dec(*tv.MinRaw), maxRaw = dec(*tv.MaxRaw);
      // Scaling uses the unclamped reading, so a reading outside the raw
      // range scales to a value outside the engineering range.
      if (maxRaw != minRaw)
        v = (raw - minRaw) / (maxRaw - minRaw) * (dec(*tv.MaxValue) - dec(*tv.MinValue)) + dec(*tv.MinValue);
    }
  }
  // Rounding precedes the factor, so the result can have more places than Fixed: 50.26 to one
  // place is 50.3, and times 0.1 is 5.03.
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (tag.Mod) v = v * dec(*tag.Mod);
  return v;
}

RangeResult Range(const std::optional<entity::Range>& range, const std::optional<Decimal>& previous,
                  const Decimal& value) {
  const double f = value.toDouble();
  if (!range) return {f, std::nullopt, "", false};
  const auto& r = *range;
  // Two plain limits take precedence over Method; with just one of them set, Method decides.
  if (r.MinValue && r.MaxValue) return simpleForm(r, previous, value, f);
  if (r.Method == w::MethodValid) return validConditions(r, previous, value, f);
  if (r.Method == w::MethodInvalid) return invalidConditions(r, previous, value, f);
  return {f, std::nullopt, "", false};
}

}  // namespace tagvalue

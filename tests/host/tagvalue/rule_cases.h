#pragma once
// Tags with value rules and readings drawn from a source of choices, for
// the tests of the rules' results and of the inline numbers against the
// wide ones. `pick(n)` gives a number in [0, n). The values lean to the
// places where results could go wrong: halves, limits, numbers with 17
// digits, settings that do not fit 128 bits, readings at the ends of their
// kinds.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/entity/tag.h"
#include "host/tagvalue/compiled_rules.h"

namespace rulecases {

template <class Pick>
uint64_t bits64(Pick& pick) {
  uint64_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 16 | static_cast<uint64_t>(pick(65536));
  return v;
}

template <class Pick>
double setting(Pick& pick) {
  static const double kValues[] = {0,     1,          -1,      0.1,     0.5,      -0.5,  2.5,   100,   -100,
                                   4000,  65535,      1e-7,    1e15,    1e20,     -1e20, 1e300, -1e300, 1234.5678,
                                   -273.15, 0.30000000000000004, 3.3333333333333335, 9007199254740993.0, 20, 4, 1.005,
                                   0.01,  1e-300, 50,    -50,     150,   2.675,  -0.25};
  switch (pick(6)) {
    case 0: {  // an ordinary number with a few places
      const double v = static_cast<double>(static_cast<int64_t>(pick(2000001)) - 1000000) / 100.0;
      return v;
    }
    case 1: {  // any finite double
      double d;
      do d = std::bit_cast<double>(bits64(pick));
      while (!std::isfinite(d));
      return d;
    }
    default:
      return kValues[pick(sizeof kValues / sizeof kValues[0])];
  }
}

template <class Pick>
std::optional<double> maybe(Pick& pick) {
  if (pick(4) == 0) return std::nullopt;
  return setting(pick);
}

template <class Pick>
std::string word(Pick& pick, std::initializer_list<const char*> words) {
  const size_t i = pick(static_cast<int>(words.size()) + 1);
  if (i == words.size()) return "other";
  return *(words.begin() + i);
}

template <class Pick>
entity::Tag tag(Pick& pick) {
  entity::Tag t;
  if (pick(2)) {
    entity::TagValue tv;
    tv.MinRaw = maybe(pick);
    tv.MaxRaw = maybe(pick);
    tv.MinValue = maybe(pick);
    tv.MaxValue = maybe(pick);
    // Often a plain 4..20 or 0..4000 scaling, as devices are configured.
    if (pick(3) == 0) {
      tv = {0, 100, 0, 4000};
      if (pick(2)) tv = {-50, 150, 4, 20};
    }
    t.TagValue = tv;
  }
  if (pick(2)) {
    static const int32_t kPlaces[] = {0, 1, 2, 3, 6, 16, 17, -1, -2, -20, 100, std::numeric_limits<int32_t>::max(),
                                      std::numeric_limits<int32_t>::min()};
    t.Fixed = kPlaces[pick(sizeof kPlaces / sizeof kPlaces[0])];
  }
  if (pick(3) == 0) t.Mod = setting(pick);
  if (pick(2)) {
    entity::Range r;
    r.Method = word(pick, {"valid", "invalid"});
    if (pick(3) == 0) {
      r.MinValue = setting(pick);
      r.MaxValue = setting(pick);
    }
    r.Active = word(pick, {"fixed", "latest", "discard", "boundary"});
    r.FixedValue = maybe(pick);
    r.InvalidAction = pick(2) ? "save" : "";
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      entity::RangeCondition c;
      c.Mode = word(pick, {"number", "delta", "rate"});
      c.Condition = word(pick, {"range", "greater", "less"});
      c.MinValue = maybe(pick);
      c.MaxValue = maybe(pick);
      c.Value = maybe(pick);
      c.DefaultCondition = pick(3) == 0;
      c.InvalidType = "type" + std::to_string(i) + (pick(2) ? "-with-a-longer-label" : "");
      r.Conditions.push_back(std::move(c));
    }
    t.Range = std::move(r);
  }
  return t;
}

// A finite reading of any kind.
template <class Pick>
tagvalue::Reading reading(Pick& pick) {
  using R = tagvalue::Reading;
  static const int64_t kInts[] = {0, 1, -1, 2, 12, 4000, 4400, -400, 32767, -32768, 65535, 2000000000,
                                  std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  static const float kFloats[] = {0.1f, 1.005f, -0.0f, 0.25f, 2.5f, 3.4e38f, -3.4e38f, 1e-45f, 1.17549435e-38f, 12.5f};
  static const double kDoubles[] = {1.005, 0.25, -0.25, 2.5, 1e-320, 1e308, 5e-324, -0.0, 0.1, 1e22, 123456.789};
  switch (pick(8)) {
    case 0:
      return R::ofInt(kInts[pick(sizeof kInts / sizeof kInts[0])]);
    case 1:
      return R::ofInt(static_cast<int64_t>(bits64(pick)) >> pick(64));
    case 2:
      return R::ofUint(pick(2) ? std::numeric_limits<uint64_t>::max() : bits64(pick) >> pick(64));
    case 3: {
      float f;
      do f = std::bit_cast<float>(static_cast<uint32_t>(bits64(pick)));
      while (!std::isfinite(f));
      return R::ofFloat(f);
    }
    case 4:
      return R::ofFloat(kFloats[pick(sizeof kFloats / sizeof kFloats[0])]);
    case 5: {
      double d;
      do d = std::bit_cast<double>(bits64(pick));
      while (!std::isfinite(d));
      return R::ofDouble(d);
    }
    case 6:
      return R::ofDouble(kDoubles[pick(sizeof kDoubles / sizeof kDoubles[0])]);
    default:  // a plain register value
      return R::ofInt(static_cast<int64_t>(pick(65536)) - (pick(2) ? 32768 : 0));
  }
}

// The previous value of the data point: often none, zero or near the
// reading, so that delta and rate conditions are met and missed.
template <class Pick>
std::optional<double> previous(Pick& pick) {
  switch (pick(5)) {
    case 0:
      return std::nullopt;
    case 1:
      return 0.0;
    case 2:
      return static_cast<double>(static_cast<int64_t>(pick(20001)) - 10000) / 10.0;
    default:
      return setting(pick);
  }
}

// Doubles equal bit for bit (so that 0 and -0 differ).
inline bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<uint64_t>(*a) == std::bit_cast<uint64_t>(*b);
}

inline bool same(const tagvalue::Verdict& a, const tagvalue::Verdict& b) {
  return same(a.value, b.value) && same(a.invalidRaw, b.invalidRaw) && a.invalidType == b.invalidType &&
         a.save == b.save;
}

}  // namespace rulecases

// The value rules on fixed-point numbers against the same rules on exact
// decimals: the input chooses a tag's rules, readings and previous values;
// wherever the fixed-point way gives an answer it must be the Decimal way's
// answer, bit for bit.

#include "../host/tagvalue/rule_cases.h"
#include "input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto pick = [&](int n) { return static_cast<int>(in.u16() % static_cast<unsigned>(n)); };
  const entity::Tag tag = rulecases::tag(pick);
  const tagvalue::CompiledRules rules(tag);
  for (int i = 0; i < 16; ++i) {
    const tagvalue::Reading raw = rulecases::reading(pick);
    const auto previous = rulecases::previous(pick);
    const auto fast = rules.applyFast(raw, previous);
    if (fast) FUZZ_CHECK(rulecases::same(*fast, rules.applyDecimal(raw, previous)));
  }
  return 0;
}

// The value rules on a tag, readings and previous values chosen by the
// input: whatever the numbers, the rules answer (no crash, no sanitizer
// finding), a value they publish is the same bit for bit whether the
// numbers stay inline or are all wide, and an integer reading of a tag
// without rules publishes as its nearest double.

#include <cmath>

#include "../host/tagvalue/rule_cases.h"
#include "input.h"

namespace {

double nearestDouble(const tagvalue::Reading& integer) {
  return integer.kind == tagvalue::Reading::Kind::Int ? static_cast<double>(integer.i)
                                                      : static_cast<double>(integer.u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto pick = [&](int n) { return static_cast<int>(in.u16() % static_cast<unsigned>(n)); };
  const entity::Tag tag = rulecases::tag(pick);
  const tagvalue::CompiledRules rules(tag);
  for (int i = 0; i < 16; ++i) {
    const tagvalue::Reading raw = rulecases::reading(pick);
    const auto previous = rulecases::previous(pick);
    const tagvalue::Verdict v = rules.apply(raw, previous);
    FUZZ_CHECK(rulecases::same(v, rules.applyWide(raw, previous)));
    if (!tag.TagValue && !tag.Fixed && !tag.Mod && !tag.Range) {
      FUZZ_CHECK(v.value && !v.invalidRaw && v.invalidType.empty() && !v.save);
      // An integer gives its nearest double. (Floats go through their
      // shortest text, and one below the normal range reads back as zero.)
      if (raw.kind == tagvalue::Reading::Kind::Int || raw.kind == tagvalue::Reading::Kind::Uint)
        FUZZ_CHECK(*v.value == nearestDouble(raw) && (*v.value != 0 || !std::signbit(*v.value)));
    }
  }
  return 0;
}

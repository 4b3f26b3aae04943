// Tag value processing per field, and reading a large start document into
// device groups.

#include <benchmark/benchmark.h>

#include <string>

#include "common/json/bind.h"
#include "host/tagvalue/compiled_rules.h"
#include "models/models.h"
#include "services/grouping/builder.h"

namespace {

// Scaling, rounding and a valid-conditions range with a rate condition, the
// heaviest path a field takes.
void BM_ValueAndRange(benchmark::State& state) {
  auto tag = jsonb::decode<entity::Tag>(
                 R"({"id":"t","tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100},"fixed":2,)"
                 R"("range":{"method":"valid","active":"boundary","invalidAction":"save","conditions":[)"
                 R"({"mode":"number","condition":"range","minValue":-1000,"maxValue":-900},)"
                 R"({"mode":"rate","condition":"range","minValue":-10,"maxValue":10,"defaultCondition":true}]}})")
                 .value();
  const tagvalue::CompiledRules rules(tag);
  double raw = 2000;
  for (auto _ : state) {
    raw = raw == 2000 ? 2600 : 2000;  // in range, then 30 % above the previous value
    benchmark::DoNotOptimize(rules.apply(tagvalue::Reading::ofDouble(raw), 50.0));
  }
}
BENCHMARK(BM_ValueAndRange);

std::string tagJson(int i) {
  return R"({"id":"tag)" + std::to_string(i) + R"(","name":"点)" + std::to_string(i) + R"(","offset":)" +
         std::to_string(i * 2) +
         R"(,"area":3,"dataType":"FloatBE","fixed":2,)"
         R"("tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}})";
}

std::string tagsJson(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + tagJson(i);
  return s + "]";
}

// 1,000 devices with 30 tags each. tagsOnDevices: every device carries its
// own 30 tags (the largest document); otherwise 10 tables carry the tags and
// their 100 devices each inherit them by the merge.
std::string startDocument(bool tagsOnDevices) {
  const std::string tags = tagsJson(30);
  std::string doc =
      R"({"id":"drv","name":"ravik","driverType":"ravik","device":{"settings":{"interval":10}},"tables":[)";
  for (int t = 0; t < 10; ++t) {
    doc += (t ? "," : "");
    doc +=
        R"({"id":"T)" + std::to_string(t) + R"(","project":"p","device":{"settings":{"interval":10,"autoAddr":true})";
    if (!tagsOnDevices) doc += R"(,"tags":)" + tags;
    doc += R"(},"devices":[)";
    for (int d = 0; d < 100; ++d) {
      int n = t * 100 + d;
      doc += (d ? "," : "");
      doc += R"({"id":"D)" + std::to_string(n) + R"(","device":{"settings":{"phone":"138)" + std::to_string(n / 4) +
             R"(","unit":)" + std::to_string(n % 4 + 1) + "}";
      if (tagsOnDevices) doc += R"(,"tags":)" + tags;
      doc += "}}";
    }
    doc += "]}";
  }
  return doc + "]}";
}

void BM_ParseAndBuildGroups(benchmark::State& state) {
  const std::string doc = startDocument(state.range(0) != 0);
  for (auto _ : state) {
    models::Config cfg;
    if (!models::Parse(doc, cfg)) state.SkipWithError("parse failed");
    services::DeviceGroups groups;
    services::Models2Devices(cfg, groups);
    benchmark::DoNotOptimize(groups.size());
  }
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_ParseAndBuildGroups)->Arg(0)->Arg(1)->ArgName("tagsOnDevices")->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The parts of the large document's cost: JSON parsing alone, and binding
// the parsed document into the configuration records.
void BM_LargeDocumentSteps(benchmark::State& state) {
  const std::string doc = startDocument(true);
  auto parsed = jsonb::parse(doc).value();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto j = jsonb::parse(doc);
      benchmark::DoNotOptimize(j);
    } else {
      models::Config cfg;
      benchmark::DoNotOptimize(jsonb::bind(parsed, cfg));
    }
  }
}
BENCHMARK(BM_LargeDocumentSteps)->Arg(0)->Arg(1)->ArgName("bind")->Unit(benchmark::kMillisecond);

}  // namespace

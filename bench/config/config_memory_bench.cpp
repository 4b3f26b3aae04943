// The heap a configuration holds per configured device once it is applied:
// the start document of the fleet benchmark (bench/fleet/fleet.py: one table
// whose template gives every device 20 "UInt16BE" and 10 "FloatBE" tags, one
// in three scaled or rounded; two devices per phone; with ownTags every
// device lists its tags itself instead) taken through the steps
// a start request takes: the host's share (the device-to-table caches), then
// the driver's (document model, device groups, snapshot with read plans and
// compiled points). The groups are dropped afterwards, as the driver does.
//
// What holds the bytes is found by releasing the snapshot's parts one after
// another and counting what each release gives back: compiled points (the
// tags compiled once per layout, the heads per device), read
// plans, device records (with their tags), the group structure, the
// document model, and last the caches. Counted: bytes operator new handed
// out (as malloc_usable_size sees them) and not yet given back. Beside it,
// the process's resident growth over the same steps: what the allocator
// cannot give back because live blocks are scattered over its pages.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "counting_new.h"
#include "host/entity/entity.h"
#include "host/session/device_cache.h"
#include "models/models.h"
#include "services/session/snapshot.h"

namespace {

// `suffix` goes after every tag id.
std::string tagsOfTemplate(const std::string& suffix = "") {
  std::string tags;
  for (int i = 0; i < 20; ++i) {
    const char* scaled = i % 3 == 0 ? R"(,"tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100})" : "";
    tags += fmt::format(R"({}{{"id":"u{}{}","dataType":"UInt16BE","area":3,"offset":{}{}}})", i ? "," : "", i, suffix, i,
                        scaled);
  }
  for (int i = 0; i < 10; ++i) {
    const char* rounded = (20 + i) % 3 == 0 ? R"(,"fixed":2)" : "";
    tags += fmt::format(R"(,{{"id":"f{}{}","dataType":"FloatBE","area":3,"offset":{}{}}})", i, suffix, 100 + 2 * i,
                        rounded);
  }
  return tags;
}

// `ownTags` 1: every device lists the same 30 tags itself and the table
// none, the shape of a document written device by device; 2: the same, with
// every device's tag ids its own (no two devices share a layout).
std::string fleetDocument(int devices, int ownTags) {
  const std::string tags = tagsOfTemplate();
  std::string list;
  for (int d = 0; d < devices; ++d) {
    const int unit = d / 2;
    const std::string deviceTags = ownTags == 0   ? ""
                                   : ownTags == 1 ? R"(,"tags":[)" + tags + "]"
                                                  : R"(,"tags":[)" + tagsOfTemplate(fmt::format("_{}", d)) + "]";
    list += fmt::format(R"({}{{"id":"u{}s{}","device":{{"settings":{{"phone":"139{:08}","unit":{}}}{}}}}})",
                        d ? "," : "", unit, d % 2 + 1, unit, d % 2 + 1, deviceTags);
  }
  return fmt::format(R"({{"id":"fleet","name":"fleet benchmark","driverType":"ravik","tables":[{{"id":"T",)"
                     R"("device":{{"settings":{{"interval":1}},"tags":[{}]}},"devices":[{}]}}]}})",
                     ownTags ? "" : tags, list);
}

int64_t live() { return benchalloc::tLiveBytes; }

// This process's resident bytes, after the allocator has given back the
// whole pages it holds free, as the driver does once a configuration is in.
int64_t resident() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

struct Holders {
  int64_t resident = 0;  // the process's resident growth, with the allocator's spare pages trimmed
  int64_t caches = 0, document = 0, groups = 0, devices = 0, plans = 0, points = 0, total = 0;
};

Holders applyAndRelease(const std::string& text) {
  Holders h;
  const int64_t startResident = resident();
  const int64_t start = live();

  // The host's share: the framework's model of the document, kept only as
  // the device-to-table caches.
  driver::LastTableOfDevice lastTable;
  driver::TablesListingDevice tablesListing;
  {
    entity::Instance inst;
    if (!jsonb::decode(text, inst)) throw std::runtime_error("instance");
    for (const auto& table : inst.Tables)
      for (const auto& device : table.Devices) {
        tablesListing.add(device.ID, table.ID);
        lastTable.set(device.ID, table.ID);
      }
  }
  // The driver's share, as a start request applies it.
  std::shared_ptr<services::ConfigSnapshot> snap;
  {
    auto document = std::make_shared<models::Config>();
    if (!models::Parse(text, *document)) throw std::runtime_error("parse");
    snap = services::applyDocument(1, std::move(document), nullptr);
  }
  h.total = live() - start;
  h.resident = resident() - startResident;

  auto released = [](auto&& release) {
    const int64_t before = live();
    release();
    return before - live();
  };
  auto eachDevice = [&](auto&& f) {
    for (auto& [phone, group] : snap->Groups)
      for (auto& d : const_cast<services::PhoneGroup&>(*group).Devices) f(d);
  };
  h.points = released([&] { eachDevice([](services::PlannedDevice& d) { d.Point.reset(); }); });
  h.plans = released([&] { eachDevice([](services::PlannedDevice& d) { d.Layout = services::emptyLayout(); }); });
  h.devices = released([&] { eachDevice([](services::PlannedDevice& d) { d.Device = {}; }); });
  h.groups = released([&] { snap->Groups.clear(); });
  h.document = released([&] { snap.reset(); });
  h.caches = released([&] {
    lastTable.clear();
    tablesListing.clear();
  });
  return h;
}

void BM_ConfigurationHeld(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const std::string text = fleetDocument(devices, static_cast<int>(state.range(1)));
  Holders h;
  for (auto _ : state) h = applyAndRelease(text);
  const auto per = [&](int64_t bytes) { return static_cast<double>(bytes) / devices; };
  state.counters["total_B_per_device"] = per(h.total);
  state.counters["resident_B_per_device"] = per(h.resident);
  state.counters["points"] = per(h.points);
  state.counters["plans"] = per(h.plans);
  state.counters["device_records"] = per(h.devices);
  state.counters["groups"] = per(h.groups);
  state.counters["document"] = per(h.document);
  state.counters["caches"] = per(h.caches);
  state.counters["unattributed"] = per(h.total - h.points - h.plans - h.devices - h.groups - h.document - h.caches);
  state.counters["document_kB"] = static_cast<double>(text.size()) / 1024;
}
BENCHMARK(BM_ConfigurationHeld)
    ->Args({1000, 0})
    ->Args({8000, 0})
    ->Args({8000, 1})
    ->Args({8000, 2})
    ->ArgNames({"devices", "ownTags"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

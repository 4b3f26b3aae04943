// The JSON binding of every platform record: any text is read into each
// record, and whatever was read must be written and read back to the same
// text (the writer's output is always a document the reader accepts, and a
// second round changes nothing).

#include <string>
#include <string_view>

#include "common/json/bind.h"
#include "host/entity/entity.h"
#include "input.h"

namespace {

template <class T>
void roundTrip(const jsonb::OrderedJson& doc) {
  T value{};
  if (!jsonb::bind(doc, value)) return;
  auto first = jsonb::encode(value);
  if (!first) return;  // a value JSON cannot carry is refused, not written
  T again{};
  auto back = jsonb::decode(*first, again);
  if (!back) ::fuzz::broken(("written form does not read back: " + *first + ": " + back.error().text()).c_str());
  auto second = jsonb::encode(again);
  FUZZ_CHECK(second.has_value());
  // Equal as JSON values is enough: -0 is written as -0 and reads back as
  // the integer 0, the same number.
  if (*second != *first && nlohmann::json::parse(*first) != nlohmann::json::parse(*second))
    ::fuzz::broken(("round trip changed " + *first + " into " + *second).c_str());
}

template <class... T>
void every(const jsonb::OrderedJson& doc) {
  (roundTrip<T>(doc), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = jsonb::parse(text);
  if (!doc) return 0;
  every<entity::Command, entity::BatchCommand, entity::InstanceDevice, entity::InstanceTable, entity::Instance,
        entity::Event, entity::Log, entity::TableData, entity::Field, entity::Point, entity::WritePoint,
        entity::TagValue, entity::RangeCondition, entity::Range, entity::Tag, entity::WarnTag, entity::Warn,
        entity::Table, entity::WarnSend, entity::WarnRecoveryData, entity::WarnRecovery, entity::WarnRecoveryDataSend,
        entity::WarnRecoverySend>(*doc);
  // Free-form values on their own: as a list element and as a map value.
  every<std::vector<entity::Any>, std::map<std::string, entity::Any>, entity::Any>(*doc);
  return 0;
}

#pragma once
// A port that passes everything on and keeps the device-log lines written
// through it in the unit's figures, so the operations console can show a
// unit's last lines. Made around one piece of a unit's publishing work.

#include <nlohmann/json.hpp>

#include "services/publish/port.h"
#include "services/publish/unit_figures.h"

namespace services {

class TappedPort final : public PublishPort {
 public:
  TappedPort(PublishPort& inner, UnitFigures& unit) : inner_(inner), unit_(unit) {}

  void writePlannedPoint(const common::Context& ctx, const driver::PointPlan& plan,
                         std::span<const driver::PointValue> values, int64_t unixMs, driver::PointScratch& scratch,
                         driver::WriteDone done) override {
    inner_.writePlannedPoint(ctx, plan, values, unixMs, scratch, std::move(done));
  }
  void writeErrorLine(const std::string& table, const std::string& device, const std::string& text) override {
    if (unit_.keepsDetail()) unit_.lineWritten("error", table, device, text);
    inner_.writeErrorLine(table, device, text);
  }
  void writeInfoJson(const std::string& table, const std::string& device, std::string_view jsonText) override {
    // The console shows the line as it reads (bytes that are not UTF-8
    // already stand as U+FFFD there, as they would on the page).
    if (unit_.keepsDetail())
      unit_.lineWritten("info", table, device, nlohmann::json::parse(jsonText).get<std::string>());
    inner_.writeInfoJson(table, device, jsonText);
  }
  bool writesWait() const override { return inner_.writesWait(); }

 private:
  PublishPort& inner_;
  UnitFigures& unit_;
};

}  // namespace services

/*
 * Works out, without sending anything, which Modbus read requests a start document leads to.
 * makePlan takes the document through the driver's own parsing, grouping and snapshot code, then
 * walks the result phone by phone and device by device, turning each planned block into a request
 * with its encoded frame. Things that will not work become warnings rather than errors; only a
 * document that does not parse fails. The two renderers turn the finished Plan into text or JSON
 * and make no decisions of their own.
 */
#include "plan.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>

#include "common/gofmt.h"
#include "modbus/rtu.h"
#include "services/grouping/builder.h"
#include "services/poll/areas.h"
#include "services/session/snapshot.h"

namespace readplan {

namespace {

// Encodes one read request as spaced hex. Start and quantity go high byte first: start 300
// (0x012C) becomes the bytes 01 2C. Gives an empty string when the packager reports an error.
std::string frameOf(uint8_t station, uint8_t function, uint16_t start, uint16_t quantity) {
  modbus::rtuPackager packager;
  packager.SlaveId = station;
  modbus::ProtocolDataUnit pdu{function,
                               {static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                                static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)}};
  auto adu = packager.Encode(pdu);
  return adu ? gofmt::hexSpaced(*adu) : std::string();
}

std::string where(const models::Device& d) { return d.Table + "/" + d.Id; }

// Checks that need the document as written, before grouping: devices the
// groups leave out, and ids used in several tables.
void documentWarnings(const models::Config& doc, std::vector<Warning>& out) {
  std::map<std::string, std::vector<std::string>> tablesOf;
  for (const auto& table : doc.Tables) {
    for (const auto& d : table.Devices) {
      tablesOf[d.Id].push_back(table.Id);
      // The number may come from the device, its table or the driver, so the warning is raised
      // only when all three are empty. Such a device is absent from the groups, which is why this
      // has to look at the document itself.
      if (d.DeviceConfig.Settings.Phone.empty() && table.DeviceConfig.Settings.Phone.empty() &&
          doc.Device.Settings.Phone.empty())
        out.push_back({"no-phone", fmt::format("device {}/{}: no phone number on the device, its table or the "
                                               "driver; it is never polled",
                                               table.Id, d.Id)});
    }
  }
  // Runs after all tables have been read, since a clash between tables shows only then; the map
  // gives the warnings in id order.
  for (const auto& [id, tables] : tablesOf)
    if (tables.size() > 1)
      out.push_back({"duplicate-id", fmt::format("device id {} is in several tables: {}; commands and points "
                                                 "for it cannot tell them apart",
                                                 id, fmt::join(tables, ", "))});
}

}  // namespace

// Returns the parse error unchanged when the document is bad. The order matters: grouping needs
// the parsed document, and the snapshot needs the groups.
common::Result<Plan> makePlan(const std::string& document) {
  auto doc = std::make_shared<models::Config>();
  if (auto parsed = models::Parse(document, *doc); !parsed) return std::unexpected(parsed.error());
  services::DeviceGroups groups;
  services::Models2Devices(*doc, groups);
  // The snapshot the driver installs: address adjustment and read plans.
  auto snap = services::buildSnapshot(1, doc, groups);

  Plan plan;
  documentWarnings(*doc, plan.Warnings);
  for (const auto& [number, group] : snap->Groups) {
    Phone phone;
    phone.Number = number;
    phone.Interval = group->period().count();
    // A set, so equal intervals collapse: devices asking for 30, 10 and 30 leave {10, 30}, and
    // more than one entry means the phone has mixed intervals.
    std::set<int64_t> intervals;
    // The planned devices keep no tags; the grouped ones, in the same order, do.
    const std::vector<models::Device>& grouped = groups.at(number);
    for (size_t i = 0; i < group->Devices.size(); ++i) {
      // Index i must mean the same device in both lists: the plan comes from one, the settings and
      // tags from the other.
      const services::PlannedDevice& planned = group->Devices[i];
      const models::Device& d = grouped[i];
      const auto& settings = d.DeviceConfig.Settings;
      intervals.insert(settings.Interval);
      Device out;
      out.Table = d.Table;
      out.Id = d.Id;
      out.Station = settings.Unit;
      out.Interval = settings.Interval;
      for (const auto& tag : d.DeviceConfig.Tags)
        if (!services::readArea(tag.Area))
          plan.Warnings.push_back({"no-area", fmt::format("device {} tag {}: area {} is not readable (1 coils, 2 "
                                                          "discrete inputs, 3 holding, 4 input registers); never read",
                                                          where(d), tag.Tag.ID, tag.Area)});
      for (const models::Tag* tag : services::invalidLengthTags(d))
        plan.Warnings.push_back({"bad-length", fmt::format("device {} tag {}: length {} is unusable; never read",
                                                           where(d), tag->Tag.ID, tag->Length)});
      // A device without a plan still appears in the output, with the error text in place of
      // requests.
      if (!planned.plan()) {
        out.PlanError = planned.plan().error().text();
        plan.Warnings.push_back(
            {"no-tags", fmt::format("device {}: no tags; every poll fails ({})", where(d), out.PlanError)});
      } else {
        for (const auto& block : *planned.plan()) {
          const services::ReadArea* a = services::readArea(block.Area);
          if (!a) continue;  // the driver sends nothing for it
          Request r;
          r.Station = settings.Unit;
          r.Function = a->function;
          r.Start = block.Start;
          r.Quantity = block.Quantity;
          for (const auto& t : block.Tags) r.Tags.push_back(t.Tag.ID);
          r.Frame = frameOf(r.Station, r.Function, r.Start, r.Quantity);
          // A request outside the area's limits stays in the list, marked as refused and with its
          // frame, so the reader sees what was planned; a quantity of 0 fails the lower bound.
          if (r.Quantity < 1 || r.Quantity > a->maxQuantity) {
            r.Refused = fmt::format("quantity {} outside 1..{}", r.Quantity, a->maxQuantity);
            plan.Warnings.push_back({"refused", fmt::format("device {}: request function {} start {} quantity {} "
                                                            "is refused before sending ({})",
                                                            where(d), r.Function, r.Start, r.Quantity, r.Refused)});
          }
          out.Requests.push_back(std::move(r));
        }
      }
      phone.Devices.push_back(std::move(out));
    }
    // Reported once per phone, after all its devices have been seen.
    if (intervals.size() > 1)
      plan.Warnings.push_back(
          {"mixed-interval", fmt::format("phone {}: its devices ask for intervals {}; all are polled every {} s "
                                         "(the first device's)",
                                         number, fmt::join(intervals, ", "), phone.Interval)});
    plan.Phones.push_back(std::move(phone));
  }
  return plan;
}

// Indents devices under their phone and requests under their device. Numbers are padded to line
// up: function 3, start 100, quantity 10 prints as "fn  3 start   100 qty   10".
std::string renderText(const Plan& plan) {
  std::string out;
  for (const auto& p : plan.Phones) {
    out += fmt::format("phone {}  every {} s  {} device(s)\n", p.Number, p.Interval, p.Devices.size());
    for (const auto& d : p.Devices) {
      out += fmt::format("  device {}/{}  station {}  interval {}\n", d.Table, d.Id, d.Station, d.Interval);
      if (!d.PlanError.empty()) out += fmt::format("    not read: {}\n", d.PlanError);
      for (const auto& r : d.Requests) {
        out += fmt::format("    fn {:>2} start {:>5} qty {:>4}  [{}]  {}{}\n", r.Function, r.Start, r.Quantity,
                           fmt::join(r.Tags, " "), r.Frame, r.Refused.empty() ? "" : "  NOT SENT: " + r.Refused);
      }
    }
  }
  if (!plan.Warnings.empty()) {
    out += fmt::format("warnings ({}):\n", plan.Warnings.size());
    for (const auto& w : plan.Warnings) out += fmt::format("  [{}] {}\n", w.Kind, w.Text);
  }
  return out;
}

// Carries the same content as the text form. The keys "refused" and "error" are present only when
// there is something to report, so a consumer can test for the key itself.
std::string renderJson(const Plan& plan) {
  nlohmann::json phones = nlohmann::json::array();
  for (const auto& p : plan.Phones) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& d : p.Devices) {
      nlohmann::json requests = nlohmann::json::array();
      for (const auto& r : d.Requests) {
        nlohmann::json j{{"function", r.Function},
                         {"start", r.Start},
                         {"quantity", r.Quantity},
                         {"tags", r.Tags},
                         {"frame", r.Frame}};
        if (!r.Refused.empty()) j["refused"] = r.Refused;
        requests.push_back(std::move(j));
      }
      nlohmann::json dj{
          {"table", d.Table}, {"id", d.Id}, {"station", d.Station}, {"interval", d.Interval}, {"requests", requests}};
      if (!d.PlanError.empty()) dj["error"] = d.PlanError;
      devices.push_back(std::move(dj));
    }
    phones.push_back({{"phone", p.Number}, {"interval", p.Interval}, {"devices", devices}});
  }
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& w : plan.Warnings) warnings.push_back({{"kind", w.Kind}, {"text", w.Text}});
  // Invalid UTF-8 from the document is replaced instead of making dump throw; the closing newline
  // ends the output as a text line.
  return nlohmann::json{{"phones", phones}, {"warnings", warnings}}.dump(2, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace) +
         "\n";
}

}  // namespace readplan

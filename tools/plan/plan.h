#pragma once
// The read plan of a start document as the driver makes it: per phone, the
// devices its unit serves, the poll interval and every read request with
// the frame the unit will receive; then what in the document will not work
// as its author probably meant. Built by the driver's own code
// (models::Parse, services::Models2Devices, services::buildSnapshot), never
// by a second planner.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace readplan {

struct Request {
  uint8_t Station = 0;
  uint8_t Function = 0;
  uint16_t Start = 0;
  uint16_t Quantity = 0;
  std::vector<std::string> Tags;  // tag ids the request carries, by address
  std::string Frame;              // the RTU frame as the unit receives it, "01 03 00 00 00 0b c5 cd"
  std::string Refused;            // not sent: the reason the client refuses it
};

struct Device {
  std::string Table, Id;
  uint8_t Station = 0;
  int64_t Interval = 0;
  std::string PlanError;  // the device is not read at all (no tags)
  std::vector<Request> Requests;
};

struct Phone {
  std::string Number;
  int64_t Interval = 0;  // the poll job's period: the first device's interval, at least 1 s
  std::vector<Device> Devices;
};

struct Warning {
  std::string Kind;  // no-area, bad-length, no-phone, duplicate-id, no-tags, mixed-interval, refused
  std::string Text;
};

struct Plan {
  std::vector<Phone> Phones;  // ordered by phone number
  std::vector<Warning> Warnings;
};

// Fails with the document reader's text when the document does not parse.
common::Result<Plan> makePlan(const std::string& document);

std::string renderText(const Plan& plan);
std::string renderJson(const Plan& plan);

}  // namespace readplan

#pragma once
// What publishing reports back to a unit's own figures: the device-log
// lines and the points written for its devices, which the operations
// console shows. The session's UnitStats keeps them.

#include <string>

namespace services {

class UnitFigures {
 public:
  // False when nobody looks: a unit's lines and points are then not copied.
  virtual bool keepsDetail() const = 0;
  virtual void lineWritten(const char* level, const std::string& table, const std::string& device,
                           std::string text) = 0;
  // The point's message as handed to the queue.
  virtual void pointWritten(const std::string& device, std::string json) = 0;

 protected:
  ~UnitFigures() = default;
};

}  // namespace services

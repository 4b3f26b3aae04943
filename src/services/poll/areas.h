#pragma once
// The Modbus areas as the configuration names them: a tag's area is a
// number (1 coils, 2 discrete inputs, 3 holding registers, 4 input
// registers), a write op's a word ("coil" or "register").

#include <cstdint>
#include <string_view>

#include "modbus/client.h"

namespace services {

struct ReadArea {
  int64_t number;
  uint8_t function;
  unsigned maxQuantity;  // the most one request may ask for
  bool bits;             // one bit per item, else one register
  const char* name;      // in the process log
  const char* prefix;    // in the device log
};

inline constexpr ReadArea kReadAreas[] = {
    {1, modbus::FuncCodeReadCoils, 2000, true, "可读写线圈状态", "读取失败"},
    {2, modbus::FuncCodeReadDiscreteInputs, 2000, true, "只读线圈状态", "ReadDiscreteInputs"},
    {3, modbus::FuncCodeReadHoldingRegisters, 125, false, "可读写保持寄存器", "ReadHoldingRegisters"},
    {4, modbus::FuncCodeReadInputRegisters, 125, false, "只读输入寄存器", "ReadInputRegisters"},
};

// The readable area numbered `number`; none for any other number.
inline const ReadArea* readArea(int64_t number) {
  for (const auto& a : kReadAreas)
    if (a.number == number) return &a;
  return nullptr;
}

// The areas a write op names.
inline constexpr std::string_view kCoilArea = "coil";
inline constexpr std::string_view kRegisterArea = "register";

}  // namespace services

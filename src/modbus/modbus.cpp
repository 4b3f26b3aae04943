/*
 * Turns a unit's exception answer into a ModbusError and words it for people.
 */
#include "modbus/modbus.h"

#include <fmt/format.h>

namespace modbus {

const char* exceptionName(uint8_t code) {
  switch (code) {
    case ExceptionCodeIllegalFunction:
      return "illegal function";
    case ExceptionCodeIllegalDataAddress:
      return "illegal data address";
    case ExceptionCodeIllegalDataValue:
      return "illegal data value";
    case ExceptionCodeServerDeviceFailure:
      return "server device failure";
    case ExceptionCodeAcknowledge:
      return "acknowledge";
    case ExceptionCodeServerDeviceBusy:
      return "server device busy";
    case ExceptionCodeMemoryParityError:
      return "memory parity error";
    case ExceptionCodeGatewayPathUnavailable:
      return "gateway path unavailable";
    case ExceptionCodeGatewayTargetDeviceFailedToRespond:
      return "gateway target device failed to respond";
    default:
      return "unknown";
  }
}

// Both codes print as decimal numbers, the function with its high bit still set: exception 2 to
// function 3 (0x83) ends in "'2' (illegal data address), function '131'".
std::string ModbusError::Error() const {
  return fmt::format("modbus: exception '{}' ({}), function '{}'", ExceptionCode, exceptionName(ExceptionCode),
                     FunctionCode);
}

ModbusError responseErrorOf(const PduView& response) {
  ModbusError e;
  e.FunctionCode = response.FunctionCode;
  // An answer without data gives 0, which exceptionName calls unknown.
  e.ExceptionCode = response.Data.empty() ? 0 : response.Data[0];
  return e;
}

// The view borrows the response's data for this call only; the error holds copies of the two
// codes, so it may outlive the response.
ModbusError responseError(const ProtocolDataUnit& response) {
  return responseErrorOf(PduView{response.FunctionCode, response.Data});
}

}  // namespace modbus

/*
 * Holds the fixed table of register data types and finds a row by its name. The table is a
 * compile-time constant, and the lookup index is built from it on first use, so a new type needs
 * just a new row. Rows and index last as long as the program, which lets callers keep the spans
 * and pointers they get. Register counts are a column of their own and not worked out from the
 * width: Int32BE- and FloatBE- are both 32 bits wide, yet default to 1 and 2 registers.
 */
#include "services/codec/data_types.h"

#include <unordered_map>

namespace services {

namespace {

using F = Family;
using L = Layout;
using W = WriteFailure;

// The write failure texts and default lengths follow the names the units'
// documents grew up with: 8-in-16 and word-swapped integers are reported
// under their plain 16/32/64-bit name, and only the plain 32-bit types
// default to two registers.
constexpr DataType kTypes[] = {
    // name         family    bits slot layout        regs read   failure          writeName
    {"Int8", F::Int, 8, 8, L::BE, 1, true, W::Plain, "Int8"},
    {"UInt8", F::Uint, 8, 8, L::BE, 1, true, W::Plain, "UInt8"},
    {"Int8-16BE", F::Int, 8, 16, L::BE, 1, true, W::Plain, "Int16BE"},
    {"Int8-16LE", F::Int, 8, 16, L::LE, 1, true, W::Plain, "Int16LE"},
    {"UInt8-16BE", F::Uint, 8, 16, L::BE, 1, true, W::WithCause, "UInt16BE"},
    {"UInt8-16LE", F::Uint, 8, 16, L::LE, 1, true, W::Plain, "UInt16LE"},
    {"Int16BE", F::Int, 16, 16, L::BE, 1, true, W::Plain, "Int16BE"},
    {"Int16LE", F::Int, 16, 16, L::LE, 1, true, W::Plain, "Int16LE"},
    {"UInt16BE", F::Uint, 16, 16, L::BE, 1, true, W::WithCause, "UInt16BE"},
    {"UInt16LE", F::Uint, 16, 16, L::LE, 1, true, W::Plain, "UInt16LE"},
    {"Int32BE", F::Int, 32, 32, L::BE, 2, true, W::Plain, "Int32BE"},
    {"Int32LE", F::Int, 32, 32, L::LE, 2, true, W::Plain, "Int32LE"},
    {"UInt32BE", F::Uint, 32, 32, L::BE, 2, true, W::Plain, "UInt32BE"},
    {"UInt32LE", F::Uint, 32, 32, L::LE, 2, true, W::Plain, "UInt32LE"},
    {"FloatBE", F::Float, 32, 32, L::BE, 2, true, W::Plain, "FloatBE"},
    {"FloatLE", F::Float, 32, 32, L::LE, 2, true, W::Plain, "FloatLE"},
    {"Int32BE-", F::Int, 32, 32, L::BEswapped, 1, true, W::Plain, "Int32BE"},
    {"Int32LE-", F::Int, 32, 32, L::LEswapped, 1, true, W::Plain, "Int32LE"},
    {"UInt32BE-", F::Uint, 32, 32, L::BEswapped, 1, true, W::Plain, "UInt32BE"},
    {"UInt32LE-", F::Uint, 32, 32, L::LEswapped, 1, true, W::Plain, "UInt32LE"},
    {"FloatBE-", F::Float, 32, 32, L::BEswapped, 2, true, W::Plain, "FloatBE-"},
    {"FloatLE-", F::Float, 32, 32, L::LEswapped, 2, true, W::Plain, "FloatLE-"},
    {"DoubleBE", F::Float, 64, 64, L::BE, 4, true, W::Plain, "DoubleBE"},
    {"DoubleLE", F::Float, 64, 64, L::LE, 4, true, W::Plain, "DoubleLE"},
    // Written only: the read path has never decoded word-swapped doubles.
    {"DoubleBE-", F::Float, 64, 64, L::BEswapped, 1, false, W::Plain, "DoubleBE-"},
    {"DoubleLE-", F::Float, 64, 64, L::LEswapped, 1, false, W::Plain, "DoubleLE-"},
    {"Int64BE", F::Int, 64, 64, L::BE, 1, true, W::PlainNoModbus, "Int64BE"},
    {"Int64LE", F::Int, 64, 64, L::LE, 1, true, W::PlainNoModbus, "Int64LE"},
    {"UInt64BE", F::Uint, 64, 64, L::BE, 1, true, W::PlainNoModbus, "UInt64BE"},
    {"UInt64LE", F::Uint, 64, 64, L::LE, 1, true, W::PlainNoModbus, "UInt64LE"},
    {"Int64BE-", F::Int, 64, 64, L::BEswapped, 1, true, W::PlainNoModbus, "Int64BE"},
    {"Int64LE-", F::Int, 64, 64, L::LEswapped, 1, true, W::PlainNoModbus, "Int64LE"},
    {"UInt64BE-", F::Uint, 64, 64, L::BEswapped, 1, true, W::PlainNoModbus, "UInt64BE"},
    {"UInt64LE-", F::Uint, 64, 64, L::LEswapped, 1, true, W::PlainNoModbus, "UInt64LE"},
    {"Boolean", F::Boolean, 8, 8, L::BE, 1, true, W::Plain, "Boolean"},
    {"BCD", F::Bcd, 0, 0, L::BE, 1, true, W::WithCause, "BCD"},
    {"HEX", F::Hex, 0, 0, L::BE, 1, true, W::WithCause, "HEX"},
    {"String", F::String, 0, 0, L::BE, 1, true, W::Plain, "String"},
};

}  // namespace

// Rows come in table order, including those with readable false; a caller on the read path has to
// filter them itself.
std::span<const DataType> dataTypes() { return kTypes; }

// The match is exact, case and trailing minus included: "Int32BE" and "Int32BE-" are different
// rows, and "int8" finds nothing and gives null.
const DataType* findDataType(std::string_view name) {
  // Initialised once, even when several threads make the first call together, and not changed
  // afterwards, so lookups need no lock.
  static const auto byName = [] {
    std::unordered_map<std::string_view, const DataType*> m;
    // The keys are views of the names in kTypes and the values point into it, so nothing is
    // copied. emplace keeps the first of two equal names: a duplicate row would be ignored
    // silently.
    for (const auto& t : kTypes) m.emplace(t.name, &t);
    return m;
  }();
  auto found = byName.find(name);
  return found == byName.end() ? nullptr : found->second;
}

}  // namespace services

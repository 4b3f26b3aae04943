/*
 * Keeps the simulated data and answers Modbus requests from it. fromFile() hands its text to
 * fromJson(), which fills a Station per key through loadArea() and loadOil(); answer() finds the
 * station, checks the request and returns function code and data, or an exception. Writes go into
 * the same maps, so later reads see them. Nothing here locks: a caller that uses one map from
 * several threads must guard it. The station address and the CRC of the response are the caller's
 * part.
 */
#include "register_map.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace unitsim {
namespace {

// Modbus sends 16-bit values high byte first: 12 34 reads as 0x1234. The caller must have checked
// that at + 1 is inside the frame.
uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// An exception answer is the function code with its top bit set and one code byte: function 3 with
// code 2 gives 83 02.
Bytes exception(uint8_t function, uint8_t code) { return Bytes{static_cast<uint8_t>(function | 0x80), code}; }

// Stores a list at consecutive addresses from its key on: "10": [5, 6] sets address 10 to 5 and
// address 11 to 6. T selects the conversion: for bool any nonzero number is true, for registers
// the low 16 bits are kept, so -1 is stored as 65535.
template <class T>
common::Status loadArea(const nlohmann::json& area, std::map<uint16_t, T>& into, const char* name) {
  if (!area.is_object()) return common::fail(fmt::format("{}: expected an object of address: [values]", name));
  for (auto& [key, list] : area.items()) {
    unsigned long start = 0;
    try {
      start = std::stoul(key);
    } catch (...) {
      return common::fail(fmt::format("{}: address '{}' is not a number", name, key));
    }
    if (!list.is_array()) return common::fail(fmt::format("{}: values at '{}' must be a list", name, key));
    // Wider than 16 bits so that counting past 65535 is seen by the check below and does not wrap
    // to address 0.
    unsigned long addr = start;
    for (auto& v : list) {
      if (!v.is_number_integer() || addr > 0xFFFF)
        return common::fail(fmt::format("{}: bad value or address past 65535 at '{}'", name, key));
      if constexpr (std::is_same_v<T, bool>)
        into[static_cast<uint16_t>(addr)] = v.template get<long long>() != 0;
      else
        into[static_cast<uint16_t>(addr)] = static_cast<T>(v.template get<long long>());
      ++addr;
    }
  }
  return {};
}

common::Status loadOil(const nlohmann::json& area, std::map<uint16_t, Bytes>& into) {
  if (!area.is_object()) return common::fail("oil: expected an object of address: [bytes]");
  for (auto& [key, list] : area.items()) {
    if (!list.is_array()) return common::fail(fmt::format("oil: record at '{}' must be a list of bytes", key));
    Bytes rec;
    // A value that is not a number makes get() throw; fromJson() catches that, as it does a key
    // stoul cannot read.
    for (auto& v : list) rec.push_back(static_cast<uint8_t>(v.get<int>()));
    into[static_cast<uint16_t>(std::stoul(key))] = std::move(rec);
  }
  return {};
}

}  // namespace

uint16_t crc16(const uint8_t* data, size_t n) {
  // Starts at 0xFFFF, which is also the result for no bytes, and shifts towards the low bit, hence
  // 0xA001, the bit-reversed polynomial. The bytes 01 03 00 00 00 0A give 0xCDC5, which
  // appendCrc() adds as C5 CD.
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void appendCrc(Bytes& frame) {
  const uint16_t c = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(c & 0xFF));
  frame.push_back(static_cast<uint8_t>(c >> 8));
}

common::Result<RegisterMap> RegisterMap::fromJson(const std::string& text) {
  RegisterMap map;
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return common::fail("register map: expected an object keyed by station number");
    for (auto& [key, st] : doc.items()) {
      unsigned long id = std::stoul(key);
      if (id > 255) return common::fail(fmt::format("register map: station '{}' out of range", key));
      // Creates the station even when its object is empty; such a station answers register and bit
      // reads with zeros, while a station left out stays silent.
      Station& s = map.stations_[static_cast<uint8_t>(id)];
      if (!st.is_object()) return common::fail(fmt::format("register map: station '{}' must be an object", key));
      // Each area is optional, and the first one that fails ends the load with its error.
      common::Status ok;
      if (st.contains("holding") && !(ok = loadArea(st["holding"], s.holding, "holding")))
        return common::fail(ok.error());
      if (st.contains("input") && !(ok = loadArea(st["input"], s.input, "input"))) return common::fail(ok.error());
      if (st.contains("coils") && !(ok = loadArea(st["coils"], s.coils, "coils"))) return common::fail(ok.error());
      if (st.contains("discrete") && !(ok = loadArea(st["discrete"], s.discrete, "discrete")))
        return common::fail(ok.error());
      if (st.contains("oil") && !(ok = loadOil(st["oil"], s.oil))) return common::fail(ok.error());
    }
  } catch (const std::exception& e) {
    return common::fail(fmt::format("register map: {}", e.what()));
  }
  return map;
}

common::Result<RegisterMap> RegisterMap::fromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return common::fail(fmt::format("register map: cannot read {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return fromJson(ss.str());
}

const Station* RegisterMap::find(uint8_t id) const {
  auto it = stations_.find(id);
  return it == stations_.end() ? nullptr : &it->second;
}

// Exception codes used below: 1 for an unknown function, 2 for a record that does not exist, 3 for
// a request that is too short or has a bad count or value. Checks come before the write in each
// case, so a refused request changes nothing.
std::optional<Bytes> RegisterMap::answer(const Bytes& req) {
  if (req.size() < 2) return std::nullopt;
  auto it = stations_.find(req[0]);
  if (it == stations_.end()) return std::nullopt;
  Station& st = it->second;
  const uint8_t fc = req[1];
  Bytes out{fc};
  auto need = [&](size_t n) { return req.size() >= n; };

  // Packs the bits with the lowest address in bit 0 of the first byte; 10 bits take (10 + 7) / 8 =
  // 2 bytes, the unused high bits staying 0. The limit of 2000 gives 250 bytes, which fits the
  // one-byte count.
  auto readBits = [&](std::map<uint16_t, bool>& area) -> Bytes {
    if (!need(6)) return exception(fc, 3);
    const uint16_t addr = be16(req, 2), qty = be16(req, 4);
    if (qty < 1 || qty > 2000) return exception(fc, 3);
    Bytes bits((qty + 7) / 8, 0);
    for (unsigned i = 0; i < qty; ++i) {
      auto f = area.find(static_cast<uint16_t>(addr + i));
      if (f != area.end() && f->second) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    out.push_back(static_cast<uint8_t>(bits.size()));
    out.insert(out.end(), bits.begin(), bits.end());
    return out;
  };
  // Uses find() and not [], so reading an unset address does not create it. Addresses past 65535
  // go on at 0. The caller limits qty to 125, which keeps qty * 2 within the count byte.
  auto readRegs = [&](std::map<uint16_t, uint16_t>& area, uint16_t addr, uint16_t qty) -> Bytes {
    Bytes o{fc, static_cast<uint8_t>(qty * 2)};
    for (unsigned i = 0; i < qty; ++i) {
      auto f = area.find(static_cast<uint16_t>(addr + i));
      put16(o, f == area.end() ? 0 : f->second);
    }
    return o;
  };

  switch (fc) {
    case 1:
      return readBits(st.coils);
    case 2:
      return readBits(st.discrete);
    case 3:
    case 4: {
      if (!need(6)) return exception(fc, 3);
      const uint16_t qty = be16(req, 4);
      if (qty < 1 || qty > 125) return exception(fc, 3);
      return readRegs(fc == 3 ? st.holding : st.input, be16(req, 2), qty);
    }
    case 5: {
      if (!need(6)) return exception(fc, 3);
      const uint16_t v = be16(req, 4);
      // A single coil is written with FF00 for on and 0000 for off; other values are refused.
      if (v != 0xFF00 && v != 0x0000) return exception(fc, 3);
      st.coils[be16(req, 2)] = v == 0xFF00;
      // Success is confirmed by echoing address and value.
      out.insert(out.end(), req.begin() + 2, req.begin() + 6);
      return out;
    }
    case 6:
      if (!need(6)) return exception(fc, 3);
      st.holding[be16(req, 2)] = be16(req, 4);
      out.insert(out.end(), req.begin() + 2, req.begin() + 6);
      return out;
    case 15: {
      if (!need(7)) return exception(fc, 3);
      const uint16_t addr = be16(req, 2), qty = be16(req, 4);
      const size_t count = req[6];
      // need(7) above makes req[6] readable; this line then checks that the announced bytes are
      // there and hold qty bits.
      if (qty < 1 || !need(7 + count) || count < (qty + 7u) / 8) return exception(fc, 3);
      for (unsigned i = 0; i < qty; ++i) st.coils[static_cast<uint16_t>(addr + i)] = (req[7 + i / 8] >> (i % 8)) & 1;
      out.insert(out.end(), req.begin() + 2, req.begin() + 6);
      return out;
    }
    case 16: {
      if (!need(7)) return exception(fc, 3);
      const uint16_t addr = be16(req, 2), qty = be16(req, 4);
      const size_t count = req[6];
      // The byte count must match exactly. As it is one byte, at most 127 registers pass.
      if (qty < 1 || count != qty * 2u || !need(7 + count)) return exception(fc, 3);
      for (unsigned i = 0; i < qty; ++i) st.holding[static_cast<uint16_t>(addr + i)] = be16(req, 7 + 2 * i);
      out.insert(out.end(), req.begin() + 2, req.begin() + 6);
      return out;
    }
    case 22: {
      if (!need(8)) return exception(fc, 3);
      const uint16_t addr = be16(req, 2), andMask = be16(req, 4), orMask = be16(req, 6);
      uint16_t& reg = st.holding[addr];
      // Bits set in andMask keep the register's value, the others come from orMask: 0x1234 with
      // masks 0xFF00 and 0x0056 becomes 0x1256. An unset register starts as 0.
      reg = static_cast<uint16_t>((reg & andMask) | (orMask & ~andMask));
      out.insert(out.end(), req.begin() + 2, req.begin() + 8);
      return out;
    }
    case 23: {
      if (!need(11)) return exception(fc, 3);
      const uint16_t ra = be16(req, 2), rq = be16(req, 4), wa = be16(req, 6), wq = be16(req, 8);
      const size_t count = req[10];
      if (rq < 1 || rq > 125 || wq < 1 || count != wq * 2u || !need(11 + count)) return exception(fc, 3);
      // The write comes before the read, so where the two ranges overlap the answer holds the new
      // values.
      for (unsigned i = 0; i < wq; ++i) st.holding[static_cast<uint16_t>(wa + i)] = be16(req, 11 + 2 * i);
      return readRegs(st.holding, ra, rq);
    }
    case 66: {
      if (!need(6)) return exception(fc, 3);
      auto rec = st.oil.find(be16(req, 2));
      if (rec == st.oil.end()) return exception(fc, 2);
      Bytes data = rec->second;
      // The answer has a fixed size: a shorter record is filled up with zeros, a longer one is
      // cut.
      data.resize(32, 0);
      out.push_back(32);
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
    default:
      return exception(fc, 1);
  }
}

}  // namespace unitsim

// Frame and register work of one poll, without I/O.
#include <benchmark/benchmark.h>

#include "modbus/crc.h"
#include "modbus/rtu.h"
#include "services/codec/decode.h"

namespace {

// Times the CPU work of a Modbus poll in three separate steps: the checksum alone, a request
// encoded with its answer checked and unpacked, and register bytes turned into tag values. Each
// benchmark builds its input before the timed loop, so only the codec calls are measured.
void BM_Crc256(benchmark::State& state) {
  std::vector<uint8_t> data(256);
  // The cast wraps modulo 256 (i = 37 gives 259, stored as 3); as 7 is odd, each byte value occurs
  // exactly once.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(modbus::crcModbus(data));
  state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_Crc256);

// A Read Holding Registers request for 122 registers, and its 249-byte
// answer verified and decoded.
void BM_EncodeVerifyDecode(benchmark::State& state) {
  modbus::rtuPackager p;
  p.SlaveId = 1;
  const modbus::ProtocolDataUnit req{3, {0x00, 0x00, 0x00, 122}};
  modbus::Bytes answer{1, 3, 244};
  for (int i = 0; i < 244; ++i) answer.push_back(static_cast<uint8_t>(i));
  // Taken before the two appends, so it covers the 247 bytes of header and data; RTU sends the CRC
  // low byte first.
  const uint16_t c = modbus::crcModbus(answer);
  answer.push_back(c & 0xFF);
  answer.push_back(c >> 8);
  for (auto _ : state) {
    auto adu = p.Encode(req);
    auto ok = p.Verify(*adu, answer);
    auto pdu = p.Decode(answer);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(pdu->Data.data());
  }
}
BENCHMARK(BM_EncodeVerifyDecode);

// 120 registers decoded as tags: one register each ("Int16BE") or two
// ("FloatBE", 60 tags).
void BM_Decode120Registers(benchmark::State& state) {
  const int regsPerTag = static_cast<int>(state.range(0));
  const std::string type = regsPerTag == 1 ? "Int16BE" : "FloatBE";
  std::vector<uint8_t> data(240);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // 2 or 4 bytes; both divide 240, so the last subspan ends exactly at the buffer's end.
  const size_t tagBytes = static_cast<size_t>(regsPerTag) * 2;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += tagBytes) {
      auto v = services::buf2TypeValue(type, regsPerTag * 16, std::span(data).subspan(at, tagBytes));
      benchmark::DoNotOptimize(v);
    }
  }
  // Items are tags, not registers: 120 per iteration for Arg(1), 60 for Arg(2).
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.size() / tagBytes));
  state.SetLabel(type);
}
BENCHMARK(BM_Decode120Registers)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();

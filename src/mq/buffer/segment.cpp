/*
 * Turns kept messages into framed records and back, and reads them from files. The body is built
 * before its frame, since the frame holds the body's length and CRC, and both readers check the
 * frame before they parse the body. Scanning a whole file stops at the first bad record, because
 * the next offset depends on it; reading with sizes from the caller can go on past one.
 */
#include "mq/buffer/segment.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace mq::buffer {

namespace {

constexpr size_t kHeader = 8;  // length and CRC
// Larger bodies are taken for damage: no message comes near it.
constexpr uint32_t kMaxBody = 256u * 1024 * 1024;

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  out.append(b, sizeof(T));
}

template <class T>
bool get(std::string_view& in, T& v) {
  // A failed read leaves `in` and `v` as they were.
  if (in.size() < sizeof(T)) return false;
  uint64_t x = 0;
  // Without the step through unsigned char, a byte such as 0xFF could be sign-extended and
  // overwrite the higher bytes of x.
  for (size_t i = 0; i < sizeof(T); ++i) x |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  v = static_cast<T>(x);
  in.remove_prefix(sizeof(T));
  return true;
}

uint32_t crcOf(std::string_view body) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

bool readFull(int fd, char* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    // pread may return fewer bytes than asked, hence the loop; it also leaves the descriptor's
    // file position alone. End of file before n bytes counts as failure.
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return true;
}

// Checks a framed record at the start of `in`; the body when intact.
std::optional<std::string_view> frameAt(std::string_view in, uint32_t& size) {
  std::string_view h = in;
  uint32_t len = 0, crc = 0;
  // The length is unproven until the CRC matches, so it is held against the bytes present before
  // the body is cut out. A record whose tail is absent ends here.
  if (!get(h, len) || !get(h, crc) || len > kMaxBody || h.size() < len) return std::nullopt;
  std::string_view body = h.substr(0, len);
  if (crcOf(body) != crc) return std::nullopt;
  size = static_cast<uint32_t>(kHeader + len);
  return body;
}

}  // namespace

// For topic parts "a" and "bc" and a payload of 5 bytes, the body is 18 + 3 + 4 + 5 = 30 bytes and
// the record 38.
std::string encodeRecord(const Kept& m) {
  std::string body;
  body.reserve(24 + m.payload.size() + 64);
  put<uint64_t>(body, m.seq);
  put<uint64_t>(body, static_cast<uint64_t>(m.keptAtMs));
  put<uint16_t>(body, static_cast<uint16_t>(m.topic.size()));
  for (const auto& p : m.topic) {
    put<uint16_t>(body, static_cast<uint16_t>(p.size()));
    body.append(p);
  }
  body.append(m.payload);
  std::string out;
  out.reserve(kHeader + body.size());
  put<uint32_t>(out, static_cast<uint32_t>(body.size()));
  put<uint32_t>(out, crcOf(body));
  out.append(body);
  return out;
}

std::optional<Kept> decodeBody(std::string_view in) {
  Kept m;
  uint64_t keptAt = 0;
  uint16_t parts = 0;
  if (!get(in, m.seq) || !get(in, keptAt) || !get(in, parts)) return std::nullopt;
  m.keptAtMs = static_cast<int64_t>(keptAt);
  for (uint16_t i = 0; i < parts; ++i) {
    uint16_t len = 0;
    if (!get(in, len) || in.size() < len) return std::nullopt;
    m.topic.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  m.payload.assign(in);
  // The flag is not part of the record; it is derived again from the topic.
  m.information = isInformation(m.topic);
  return m;
}

uint64_t scanSegment(const std::string& path,
                     const std::function<void(Kept&&, uint64_t offset, uint32_t size)>& each) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string data;
  char buf[1 << 16];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(r));
  ::close(fd);
  uint64_t at = 0;
  while (at < data.size()) {
    uint32_t size = 0;
    auto body = frameAt(std::string_view(data).substr(at), size);
    if (!body) break;
    auto m = decodeBody(*body);
    // A matching CRC is not enough: eight zero bytes frame an empty body, whose CRC is 0, and only
    // the decoding rejects it.
    if (!m) break;
    each(std::move(*m), at, size);
    at += size;
  }
  return at;
}

std::vector<std::optional<Kept>> readRecords(int fd, uint64_t offset, const std::vector<uint32_t>& sizes) {
  std::vector<std::optional<Kept>> out(sizes.size());
  uint64_t total = 0;
  for (uint32_t s : sizes) total += s;
  std::string data(total, '\0');
  if (!readFull(fd, data.data(), total, offset)) return out;
  std::string_view rest = data;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint32_t got = 0;
    auto body = frameAt(rest.substr(0, sizes[i]), got);
    // A frame may be intact yet shorter than the size given; such an entry stays empty.
    if (body && got == sizes[i]) out[i] = decodeBody(*body);
    rest.remove_prefix(sizes[i]);
  }
  return out;
}

}  // namespace mq::buffer

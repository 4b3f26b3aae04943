/*
 * Plays one unit as a single coroutine. run() repeats session(), which connects, sends the phone
 * number, waits for "OK" and then alternates between readFrame() and respond(), so a request is
 * fully dealt with before the next is read. respond() takes the answer from the register map and
 * spoils it as nextFault() says. The registers, the fault settings and the injected faults may be
 * touched from other threads and are guarded by m_.
 */
#include "unit.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace unitsim {
namespace {

// Makes operations return their error as a value instead of throwing, so a lost connection ends a
// session by an ordinary return.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleepFor(Millis d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asTuple);
}

// Bytes that follow the address and function code, by function code;
// 0 for a frame whose length depends on a byte count (read separately).
size_t fixedRemainder(uint8_t fc) {
  // The counts include the two CRC bytes. Function 3 has a start address, a quantity and the CRC,
  // 2 + 2 + 2 = 6; function 22 has an address, two masks and the CRC, 8.
  switch (fc) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 66:
      return 6;
    case 22:
      return 8;
    case 24:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

std::optional<Fault::Kind> faultKindFromName(const std::string& name) {
  using K = Fault::Kind;
  if (name == "none") return K::None;
  if (name == "silent") return K::Silent;
  if (name == "exception") return K::Exception;
  if (name == "bad-crc") return K::BadCrc;
  if (name == "wrong-station") return K::WrongStation;
  if (name == "split") return K::Split;
  if (name == "extra") return K::Extra;
  if (name == "late") return K::Late;
  if (name == "drop") return K::Drop;
  if (name == "garbage") return K::Garbage;
  if (name == "bad-crc-repeat") return K::BadCrcRepeat;
  if (name == "bad-echo-repeat") return K::BadEchoRepeat;
  return std::nullopt;
}

// Frames that do not begin with the prefix, or are shorter than it, are skipped. The line is built
// before the lock is taken, so units on other threads wait only for the write, and lines never
// mix.
void FrameLog::frame(const std::string& phone, const uint8_t* data, size_t n) {
  if (n < prefix_.size() || !std::equal(prefix_.begin(), prefix_.end(), data)) return;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {} rx", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, phone);
  for (size_t i = 0; i < n; ++i) line += fmt::format(" {:02x}", data[i]);
  line += '\n';
  std::lock_guard l(m_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Unit::Unit(asio::any_io_executor ex, UnitOptions opts) : ex_(ex), opts_(std::move(opts)), socket_(ex) {}

// The handlers hold a shared pointer to keep the unit alive until its coroutine ends, so the unit
// must already be owned by a shared_ptr.
void Unit::start() {
  auto self = shared_from_this();
  asio::co_spawn(
      ex_, [self] { return self->run(); },
      [self](std::exception_ptr e) {
        self->running_ = false;
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "unit-sim: unit task failed: %s\n", ex.what());
        }
      });
}

// The socket is closed on the unit's executor because the coroutine uses it there. Closing makes a
// pending read or write fail, which ends the session. A reconnect pause is not cut short; run()
// sees the flag after it.
void Unit::stop() {
  stopped_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    asio::error_code ec;
    self->socket_.close(ec);
  });
}

void Unit::injectNext(Fault f) {
  std::lock_guard l(m_);
  injected_.push_back(f);
}

void Unit::setFault(Fault f, unsigned every) {
  std::lock_guard l(m_);
  opts_.fault = f;
  // nextFault() takes a remainder by this value, so 0 becomes 1.
  opts_.faultEvery = every == 0 ? 1 : every;
}

RegisterMap Unit::registers() {
  std::lock_guard l(m_);
  return opts_.registers;
}

// Injected faults go first, once each in the order given, and do not advance the counter.
// Otherwise, with faultEvery 3, the counted requests 3, 6 and 9 get the configured fault.
Fault Unit::nextFault() {
  std::lock_guard l(m_);
  if (!injected_.empty()) {
    Fault f = injected_.front();
    injected_.pop_front();
    return f;
  }
  ++counter_;
  if (opts_.fault.kind != Fault::Kind::None && counter_ % opts_.faultEvery == 0) return opts_.fault;
  return Fault{};
}

asio::awaitable<void> Unit::run() {
  while (!stopped_) {
    const uint64_t before = logins_.load();
    const bool reached = co_await session();
    (void)reached;
    // session() also returns true when the login was not accepted, so the login counter decides
    // whether the attempt failed.
    if (logins_.load() == before) ++failedAttempts_;
    loggedIn_ = false;
    if (stopped_ || opts_.reconnect.count() <= 0) break;
    co_await sleepFor(opts_.reconnect);
  }
}

asio::awaitable<bool> Unit::session() {
  asio::error_code ec;
  // A socket left open by the last session could not be opened again below.
  socket_.close(ec);
  asio::ip::tcp::resolver resolver(ex_);
  auto [rec, endpoints] = co_await resolver.async_resolve(opts_.host, std::to_string(opts_.port), asTuple);
  if (rec) co_return false;
  if (opts_.source.empty()) {
    auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, asTuple);
    (void)ep;
    if (cec) co_return false;
  } else {
    // Bound before it connects, so only the first address of the family is tried.
    asio::ip::address from = asio::ip::make_address(opts_.source, ec);
    if (ec || endpoints.empty()) co_return false;
    const asio::ip::tcp::endpoint to = *endpoints.begin();
    socket_.open(to.protocol(), ec);
    // Port 0 lets the system choose, so many units can share one source address. A source of
    // another address family than the target ends the attempt here.
    if (!ec) socket_.bind(asio::ip::tcp::endpoint(from, 0), ec);
    if (ec) co_return false;
    auto [cec] = co_await socket_.async_connect(to, asTuple);
    if (cec) co_return false;
  }
  // Sends small writes at once; otherwise the second piece of a split answer could be held back
  // until the first is acknowledged.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);

  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(opts_.phone), asTuple);
  (void)wn;
  if (wec) co_return true;
  // Reads exactly two bytes, so a request sent right behind "OK" stays in the socket for
  // readFrame().
  uint8_t ok[2];
  auto [oec, on] = co_await asio::async_read(socket_, asio::buffer(ok), asTuple);
  (void)on;
  if (oec || ok[0] != 'O' || ok[1] != 'K') co_return true;
  loggedIn_ = true;
  ++logins_;

  Bytes frame;
  while (!stopped_) {
    if (!co_await readFrame(frame)) break;
    if (frame.empty()) continue;  // a frame with a bad CRC is ignored
    ++requests_;
    co_await respond(frame);
  }
  co_return true;
}

// Reads one request frame; false when the connection ends. A frame whose
// CRC is wrong comes back empty (and what else is waiting is dropped, to
// find the start of the next frame).
asio::awaitable<bool> Unit::readFrame(Bytes& frame) {
  // Station and function code come first, because the function code decides how many bytes follow.
  frame.assign(2, 0);
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(frame), asTuple);
  if (ec) co_return false;
  const uint8_t fc = frame[1];
  size_t rest = fixedRemainder(fc);
  if (rest == 0 && (fc == 15 || fc == 16 || fc == 23)) {
    const size_t head = fc == 23 ? 9 : 5;  // addresses, quantities and the byte count
    frame.resize(2 + head);
    auto [hec, hn] = co_await asio::async_read(socket_, asio::buffer(frame.data() + 2, head), asTuple);
    if (hec) co_return false;
    // The byte count is the last byte of the head. Writing two registers with function 16 reads 2
    // + 5 bytes, finds the count 4, then reads 4 + 2 more: 13 in all.
    rest = frame.back();
  } else if (rest == 0) {
    // Unknown function: take whatever has arrived with it.
    frame.resize(256);
    auto [uec, un] = co_await socket_.async_read_some(asio::buffer(frame.data() + 2, 254), asTuple);
    if (uec) co_return false;
    frame.resize(2 + un);
    rest = 0;
  }
  const size_t at = frame.size();
  const size_t tail = rest + ((fc == 15 || fc == 16 || fc == 23) ? 2 : 0);
  frame.resize(at + tail);
  if (tail > 0) {
    auto [tec, tn] = co_await asio::async_read(socket_, asio::buffer(frame.data() + at, tail), asTuple);
    if (tec) co_return false;
  }
  // Logged before the CRC check, so damaged frames appear in the log too.
  if (opts_.log) opts_.log->frame(opts_.phone, frame.data(), frame.size());
  const uint16_t want = crc16(frame.data(), frame.size() - 2);
  // The CRC arrives low byte first: c5 cd is 0xcdc5.
  const uint16_t got = static_cast<uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
  if (frame.size() < 4 || want != got) {
    asio::error_code aec;
    size_t waiting = socket_.available(aec);
    if (!aec && waiting > 0) {
      Bytes junk(waiting);
      socket_.read_some(asio::buffer(junk), aec);
    }
    frame.clear();
  }
  co_return true;
}

asio::awaitable<void> Unit::respond(const Bytes& request) {
  const Fault fault = nextFault();
  std::optional<Bytes> pdu;
  {
    // The lock ends with this block, before the first co_await, so it is never held while the
    // coroutine is suspended. The request reaches the map before the fault is looked at, even if
    // no answer follows.
    std::lock_guard l(m_);
    pdu = opts_.registers.answer(Bytes(request.begin(), request.end() - 2));
  }
  if (!pdu || fault.kind == Fault::Kind::Silent) co_return;
  // An exception answer is the function code with its top bit set, then the code: 0x03 becomes
  // 0x83.
  if (fault.kind == Fault::Kind::Exception) *pdu = Bytes{static_cast<uint8_t>(request[1] | 0x80), fault.exceptionCode};

  Bytes frame;
  frame.reserve(pdu->size() + 3 + fault.extraBytes);
  frame.push_back(fault.kind == Fault::Kind::WrongStation ? static_cast<uint8_t>(request[0] + 1) : request[0]);
  for (uint8_t b : *pdu) frame.push_back(b);
  // Computed after the station byte is chosen, so a wrong-station answer still has a valid CRC.
  appendCrc(frame);
  if (fault.kind == Fault::Kind::BadCrc) frame.back() ^= 0xFF;
  if (fault.kind == Fault::Kind::Extra)
    for (size_t i = 0; i < fault.extraBytes; ++i) frame.push_back(static_cast<uint8_t>(0xE0 + i));
  if (fault.kind == Fault::Kind::Late) co_await sleepFor(fault.delay);

  // A split point of 0 or beyond the frame falls through to the plain write at the end. A 7-byte
  // answer split at 3 goes out as 3 bytes, then 4 after the gap.
  if (fault.kind == Fault::Kind::Split && fault.splitAt > 0 && fault.splitAt < frame.size()) {
    auto [e1, n1] = co_await asio::async_write(socket_, asio::buffer(frame.data(), fault.splitAt), asTuple);
    if (e1) co_return;
    co_await sleepFor(fault.gap);
    co_await asio::async_write(socket_, asio::buffer(frame.data() + fault.splitAt, frame.size() - fault.splitAt),
                               asTuple);
    co_return;
  }
  if (fault.kind == Fault::Kind::BadCrcRepeat || fault.kind == Fault::Kind::BadEchoRepeat) {
    // A relay that garbles an answer and sends it again: the spoiled copy
    // first, the intact one `gap` later, before the next request is read.
    Bytes spoiled = frame;
    if (fault.kind == Fault::Kind::BadCrcRepeat) {
      spoiled.back() ^= 0xFF;
    } else {
      // Removes the CRC, flips the lowest bit of the last byte before it and adds a new CRC, so
      // this copy passes the CRC check but carries a wrong value.
      spoiled.resize(spoiled.size() - 2);
      spoiled.back() ^= 0x01;
      appendCrc(spoiled);
    }
    auto [e1, n1] = co_await asio::async_write(socket_, asio::buffer(spoiled), asTuple);
    if (e1) co_return;
    co_await sleepFor(fault.gap);
    co_await asio::async_write(socket_, asio::buffer(frame), asTuple);
    co_return;
  }
  if (fault.kind == Fault::Kind::Drop) {
    co_await asio::async_write(socket_, asio::buffer(frame.data(), std::min(fault.splitAt, frame.size())), asTuple);
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    // The next readFrame() fails on the closed socket, which ends the session and leaves
    // reconnecting to run().
    socket_.close(ignored);
    co_return;
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame), asTuple);
  if (ec || fault.kind != Fault::Kind::Garbage) co_return;
  co_await sleepFor(fault.gap);
  Bytes junk(fault.extraBytes);
  // Unrequested bytes after an intact answer: A5, A4, A7 and so on.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(0xA5 ^ i);
  co_await asio::async_write(socket_, asio::buffer(junk), asTuple);
}

}  // namespace unitsim

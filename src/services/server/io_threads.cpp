#include "services/server/io_threads.h"

#include <pthread.h>

#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include "modbus/connection.h"

namespace services {

IoThreads::IoThreads(size_t threads) {
  const size_t n = threads > 0 ? threads : kDefaultCount;
  for (size_t i = 0; i < n; ++i) {
    // Concurrency hint 1: each context is run by one thread only.
    auto io = std::make_unique<asio::io_context>(1);
    // A context opens its reactor's descriptors (epoll, its wake-up event,
    // a timer descriptor) with its first timer or socket. Opened here, the
    // process holds the same descriptors from the start whatever the count
    // of threads and of units so far, so a descriptor that outlives its
    // unit shows against the level at start.
    asio::steady_timer opensTheReactor(*io);
    ios_.push_back(std::move(io));
  }
  for (auto& io : ios_) {
    work_.push_back(asio::make_work_guard(*io));
    threads_.emplace_back([ctx = io.get(), name = fmt::format("ravik-io-{}", threads_.size())] {
      // Named, so that top -H and profiles tell the io threads apart.
      pthread_setname_np(pthread_self(), name.c_str());
      modbus::markIoThread();
      ctx->run();
    });
  }
}

IoThreads::~IoThreads() {
  work_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_) t.join();
}

asio::io_context& IoThreads::next() { return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]; }

}  // namespace services

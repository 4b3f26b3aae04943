#include "services/server/io_threads.h"

#include <pthread.h>

#include <algorithm>

#include <fmt/format.h>

#include "modbus/connection.h"

namespace services {

IoThreads::IoThreads(size_t threads) {
  const size_t n = threads > 0 ? threads : std::max<size_t>(2, std::thread::hardware_concurrency());
  // Concurrency hint 1: each context is run by one thread only.
  for (size_t i = 0; i < n; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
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

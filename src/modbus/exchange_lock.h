#pragma once
// A lock that coroutines wait for without blocking their thread. A unit
// connection holds one, and every Modbus exchange on that connection holds
// it from writing the request until the whole response is read, so that
// exchanges of different tasks never interleave on the byte stream.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace modbus {

class ExchangeLock {
 public:
  // Releases the lock when it goes out of scope.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(ExchangeLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }
    bool owns() const { return lock_ != nullptr; }

   private:
    ExchangeLock* lock_ = nullptr;
  };

  ExchangeLock() = default;
  ExchangeLock(const ExchangeLock&) = delete;
  ExchangeLock& operator=(const ExchangeLock&) = delete;

  bool try_lock() {
    std::lock_guard l(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Completes (through the waiter's own executor) once the lock is owned.
  // Waiters are served first come, first served.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto work = asio::make_work_guard(ex);
          std::unique_lock l(m_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler), w = std::move(work)]() mutable {
            auto e = w.get_executor();
            asio::post(e, std::move(h));
          });
        },
        token);
  }

  // The lock for a coroutine: no suspension when it is free.
  asio::awaitable<Guard> lock() {
    if (!try_lock()) co_await async_lock(asio::use_awaitable);
    co_return Guard(this);
  }

  void unlock() {
    std::move_only_function<void()> next;
    {
      std::lock_guard l(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // Ownership passes straight to the next waiter.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  bool locked() const {
    std::lock_guard l(m_);
    return locked_;
  }

 private:
  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace modbus

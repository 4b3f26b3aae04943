#pragma once
// A move-only function that keeps a callable of up to Capacity bytes inside
// itself. std::function keeps at most 16 bytes and allocates for anything
// larger, and the callbacks of the publishing path (a report of how a
// publish ended, wrapped once by every layer it passes) are larger: every
// point cost an allocation per layer. A larger callable still works; it
// goes on the heap.
#include <cassert>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace common {

template <typename Signature, size_t Capacity>
class InlineFunction;

template <typename R, typename... Args, size_t Capacity>
class InlineFunction<R(Args...), Capacity> {
  static_assert(Capacity >= sizeof(void*), "room for at least a pointer to a callable on the heap");

 public:
  InlineFunction() noexcept = default;
  InlineFunction(std::nullptr_t) noexcept {}
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, InlineFunction> && std::is_invocable_r_v<R, D&, Args...>>>
  InlineFunction(F&& f) {
    emplace<D>(std::forward<F>(f));
  }
  InlineFunction(InlineFunction&& other) noexcept { takeFrom(other); }
  InlineFunction& operator=(InlineFunction&& other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  InlineFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  InlineFunction(const InlineFunction&) = delete;
  InlineFunction& operator=(const InlineFunction&) = delete;
  ~InlineFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  R operator()(Args... args) const {
    assert(ops_);
    return ops_->invoke(const_cast<unsigned char*>(room_), std::forward<Args>(args)...);
  }

  // True when a callable of type F is kept inside, without an allocation.
  template <typename F>
  static constexpr bool keepsInside = sizeof(F) <= Capacity && alignof(F) <= alignof(void*) &&
                                      std::is_nothrow_move_constructible_v<F>;

 private:
  struct Ops {
    R (*invoke)(void* room, Args&&... args);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* room) noexcept;
  };

  template <typename F>
  static F& inside(void* room) {
    return *std::launder(static_cast<F*>(room));
  }
  template <typename F>
  static F*& onHeap(void* room) {
    return *std::launder(static_cast<F**>(room));
  }

  template <typename F>
  static constexpr Ops insideOps{
      [](void* room, Args&&... args) -> R { return inside<F>(room)(std::forward<Args>(args)...); },
      [](void* from, void* to) noexcept {
        ::new (to) F(std::move(inside<F>(from)));
        inside<F>(from).~F();
      },
      [](void* room) noexcept { inside<F>(room).~F(); },
  };
  template <typename F>
  static constexpr Ops heapOps{
      [](void* room, Args&&... args) -> R { return (*onHeap<F>(room))(std::forward<Args>(args)...); },
      [](void* from, void* to) noexcept { ::new (to) F*(onHeap<F>(from)); },
      [](void* room) noexcept { delete onHeap<F>(room); },
  };

  template <typename F, typename A>
  void emplace(A&& f) {
    if constexpr (keepsInside<F>) {
      ::new (static_cast<void*>(room_)) F(std::forward<A>(f));
      ops_ = &insideOps<F>;
    } else {
      ::new (static_cast<void*>(room_)) F*(new F(std::forward<A>(f)));
      ops_ = &heapOps<F>;
    }
  }

  void takeFrom(InlineFunction& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.room_, room_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(room_);
  }

  alignas(void*) unsigned char room_[Capacity];
  const Ops* ops_ = nullptr;
};

}  // namespace common

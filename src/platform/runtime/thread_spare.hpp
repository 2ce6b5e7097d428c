// A few spare buffers per thread and type, for buffers that every request
// makes and drops: the next request on the thread takes the storage an
// earlier one gave back, instead of a heap call to make it and one to free
// it. Coroutines suspend between taking and giving back, so a buffer is
// taken out of the thread's store, never used in place.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace platform::runtime {

namespace detail {

// Enough for the buffers one request holds at once (a request head, a
// response head, a small body), on each side of the proxy.
inline constexpr std::size_t kSparesPerThread = 4;

template <typename T>
struct spareStore {
  std::array<T, kSparesPerThread> items{};
  std::size_t count = 0;
};

template <typename T>
spareStore<T>& sparesOf() {
  thread_local spareStore<T> store;
  return store;
}

}  // namespace detail

// A spare T of this thread, empty but keeping its storage; a new T when
// there is none. T is a buffer with clear() and capacity(): std::string,
// beast::flat_buffer.
template <typename T>
T TakeSpare() {
  auto& store = detail::sparesOf<T>();
  if (store.count == 0) return T();
  return std::move(store.items[--store.count]);
}

// Takes `buffer`'s storage as a spare of this thread, unless it has none,
// holds more than `maxCapacity` bytes (a rare large one goes back to the
// heap with `buffer`) or the thread keeps enough spares already.
template <typename T>
void GiveSpare(T& buffer, std::size_t maxCapacity) {
  auto& store = detail::sparesOf<T>();
  if (store.count == detail::kSparesPerThread || buffer.capacity() <= T().capacity() ||
      buffer.capacity() > maxCapacity)
    return;
  buffer.clear();
  store.items[store.count++] = std::move(buffer);
}

// A spare T held for a scope and given back at its end.
template <typename T>
class ScopedSpare {
 public:
  explicit ScopedSpare(std::size_t maxCapacity)
      : buffer_(TakeSpare<T>()), maxCapacity_(maxCapacity) {}
  ~ScopedSpare() { GiveSpare(buffer_, maxCapacity_); }
  ScopedSpare(const ScopedSpare&) = delete;
  ScopedSpare& operator=(const ScopedSpare&) = delete;

  T& operator*() { return buffer_; }
  T* operator->() { return &buffer_; }

 private:
  T buffer_;
  std::size_t maxCapacity_;
};

}  // namespace platform::runtime

// Bounded access to received bytes through the wire layouts: a layout is
// read in place only when the bytes received hold all of it, the bytes
// after a layout are a view bounded by what was received, and integers at
// an unaligned place (the elements of an array behind a layout) are copied
// out bytewise. This is the one unaligned reader of the driver, its host
// and the service's driver link alike: they read the same layouts, so they
// share the one reader that comes with them. Included by wire.h and
// frames.h. Stateless: usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace wire {

// The layout T at the front of `received` bytes, or null when fewer bytes
// than the layout's size were received.
template <typename T>
const T* BodyAs(const uint8_t* data, size_t received) {
  static_assert(alignof(T) == 1 && std::is_trivially_copyable_v<T>, "a packed wire layout");
  return data != nullptr && received >= sizeof(T) ? reinterpret_cast<const T*>(data) : nullptr;
}
template <typename T>
T* BodyAs(uint8_t* data, size_t received) {
  static_assert(alignof(T) == 1 && std::is_trivially_copyable_v<T>, "a packed wire layout");
  return data != nullptr && received >= sizeof(T) ? reinterpret_cast<T*>(data) : nullptr;
}
template <typename T>
const T* BodyAs(std::span<const uint8_t> bytes) {
  return BodyAs<T>(bytes.data(), bytes.size());
}
template <typename T>
T* BodyAs(std::span<uint8_t> bytes) {
  return BodyAs<T>(bytes.data(), bytes.size());
}

// The bytes received after the layout T; empty when the layout itself was
// not received whole.
template <typename T>
std::span<const uint8_t> TailOf(const uint8_t* data, size_t received) {
  if (data == nullptr || received < sizeof(T)) return {};
  return {data + sizeof(T), received - sizeof(T)};
}
template <typename T>
std::span<uint8_t> TailOf(uint8_t* data, size_t received) {
  if (data == nullptr || received < sizeof(T)) return {};
  return {data + sizeof(T), received - sizeof(T)};
}
template <typename T>
std::span<const uint8_t> TailOf(std::span<const uint8_t> bytes) {
  return TailOf<T>(bytes.data(), bytes.size());
}

// `count` packed records E at the front of `bytes`, or an empty span when
// fewer bytes are there.
template <typename E>
std::span<const E> RecordsAt(std::span<const uint8_t> bytes, size_t count) {
  static_assert(alignof(E) == 1 && std::is_trivially_copyable_v<E>, "a packed wire layout");
  if (count > bytes.size() / sizeof(E)) return {};
  return {reinterpret_cast<const E*>(bytes.data()), count};
}

// A little-endian integer (or packed value) copied out of any address.
template <typename T>
T Load(const void* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
template <typename T>
void Store(void* p, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &value, sizeof(T));
}

// The field at `offset` (an offsetof of a layout) out of received bytes
// that may end before the layout does; false, and `out` untouched, when
// they end before the field does.
template <typename T>
bool LoadFieldAt(std::span<const uint8_t> bytes, size_t offset, T* out) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// The index-th T of an array of T at the front of `bytes`; false when the
// bytes end before it.
template <typename T>
bool LoadAt(std::span<const uint8_t> bytes, size_t index, T* out) {
  if (index >= bytes.size() / sizeof(T)) return false;
  std::memcpy(out, bytes.data() + index * sizeof(T), sizeof(T));
  return true;
}

}  // namespace wire

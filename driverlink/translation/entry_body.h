// The message body of a kernel-queue entry read through its wire layout.
// An entry's payload holds a body from the end of its head (the head's
// type and time are the entry's own). EntryBody copies the payload into the
// layout behind a zeroed head, and every byte the payload lacks reads zero,
// so a builder names the fields it reads and never reads past the bytes the
// entry holds; StoreEntryField writes one field back into the payload.
//
// Callers: the event builders of this folder, on the kernel-message thread
// and the threads that fill entries. No state: usable from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/wstring.h"

namespace Kernel {

template <typename Body, typename Allocator>
Body EntryBody(const std::vector<uint8_t, Allocator>& payload) {
  static_assert(offsetof(Body, head) == 0 && sizeof(Body) > sizeof(wire::BodyHead));
  Body body;
  auto* const bytes = reinterpret_cast<uint8_t*>(&body);
  const size_t copied = std::min(payload.size(), sizeof(Body) - sizeof(wire::BodyHead));
  std::memset(bytes, 0, sizeof(wire::BodyHead));
  std::memcpy(bytes + sizeof(wire::BodyHead), payload.data(), copied);
  std::memset(bytes + sizeof(wire::BodyHead) + copied, 0,
              sizeof(Body) - sizeof(wire::BodyHead) - copied);
  return body;
}

// Writes `value` over the field of the body layout at `field_offset`
// (an offsetof of the layout); false when the payload does not hold it.
template <typename T, typename Allocator>
bool StoreEntryField(std::vector<uint8_t, Allocator>& payload, size_t field_offset,
                     const T& value) {
  if (field_offset < sizeof(wire::BodyHead)) return false;
  const size_t at = field_offset - sizeof(wire::BodyHead);
  if (at + sizeof value > payload.size()) return false;
  wire::Store(payload.data() + at, value);
  return true;
}

// A text field of a body (UTF-16, up to its first NUL or the field's end).
template <size_t N>
WString FieldText(const char16_t (&field)[N]) {
  return WString(field, std::find(field, field + N, u'\0'));
}

}  // namespace Kernel

// The fields of the driver's file and process messages that file scoring
// reads, by their layouts in the wire header: the message type, a file
// message's path, operation, marks and replay flag, a process message's
// image path and ids. Every read is bounded by the 6072-byte body.
// Plain functions over bytes: usable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/wstring.h"

namespace FileScore::Message {

// A file message's replay flag: set on a suppressed write that the replay
// delivers again (the slot the driver leaves zero).
inline constexpr size_t kReplayFlagOffset = offsetof(wire::FileBody, zero1054);
// A process message's trusted mark (the slot the driver leaves zero
// unless the requester is trusted).
inline constexpr size_t kTrustedMarkOffset = offsetof(wire::ProcessBody, zero10a0);
// The executable mark of a file message's extension class.
inline constexpr uint32_t kExecutableMark = 0x2;

inline uint32_t U32At(const uint8_t* body, size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, body + offset, sizeof(value));
  return value;
}
inline uint64_t U64At(const uint8_t* body, size_t offset) {
  uint64_t value = 0;
  std::memcpy(&value, body + offset, sizeof(value));
  return value;
}
inline void SetU32At(uint8_t* body, size_t offset, uint32_t value) {
  std::memcpy(body + offset, &value, sizeof(value));
}

inline uint32_t TypeOf(const uint8_t* body) { return U32At(body, 0); }
inline bool IsFileType(uint32_t type) {
  return type == wire::ASYNC_LOCAL_FILE || type == wire::SYNC_LOCAL_FILE;
}

// A NUL-ended path field of `chars` UTF-16 units at `offset`.
inline WString PathAt(const uint8_t* body, size_t offset, size_t chars) {
  WString path;
  for (size_t i = 0; i < chars; ++i) {
    char16_t unit = 0;
    std::memcpy(&unit, body + offset + i * 2, 2);
    if (unit == 0) break;
    path.push_back(unit);
  }
  return path;
}
inline void SetPathAt(uint8_t* body, size_t offset, size_t chars, const WString& path) {
  const size_t n = path.size() < chars ? path.size() : chars - 1;
  std::memset(body + offset, 0, chars * 2);
  std::memcpy(body + offset, path.data(), n * 2);
}

// File messages.
inline WString FilePath(const uint8_t* body) {
  return PathAt(body, offsetof(wire::FileBody, file_name), wire::kPathFieldChars);
}
inline uint32_t FileOperation(const uint8_t* body) {
  return U32At(body, offsetof(wire::FileBody, operation));
}
inline uint32_t FilePid(const uint8_t* body) {
  return U32At(body, offsetof(wire::FileBody, process_id));
}
inline uint32_t FileMeasuredPid(const uint8_t* body) {
  return U32At(body, offsetof(wire::FileBody, thread_id));
}
inline uint32_t FileMarks(const uint8_t* body) {
  return U32At(body, offsetof(wire::FileBody, extension_class));
}
inline uint32_t FileSecondMark(const uint8_t* body) {
  return U32At(body, offsetof(wire::FileBody, flags));
}
inline uint32_t FileReplayFlag(const uint8_t* body) { return U32At(body, kReplayFlagOffset); }

// Process messages.
inline WString ImagePath(const uint8_t* body) {
  return PathAt(body, offsetof(wire::ProcessBody, image_path), wire::kPathFieldChars);
}

}  // namespace FileScore::Message

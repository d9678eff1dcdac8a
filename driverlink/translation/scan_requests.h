// The driver's messages that ask for a file to be scored, read into typed
// records: a file change (the asynchronous report 0x80000001 and the
// synchronous request 0x90000001 share one layout) and a process creation
// or image/driver load (the synchronous request 0x90000002). Malware
// protection reads them only through these records: the message kinds it
// registers for, the operations and the image kinds are named here with the
// driver's values.
//
// Callers: malware protection's driver handlers (the port's asynchronous
// consumers and the synchronous message workers). No state: usable from any
// thread.
#pragma once

#include <cstdint>

#include "winemu/base/wstring.h"

namespace Kernel {

// The type words of the messages.
inline constexpr uint32_t kAsyncLocalFileMessageType = 0x80000001;
inline constexpr uint32_t kSyncLocalFileMessageType = 0x90000001;
inline constexpr uint32_t kSyncProcessMessageType = 0x90000002;
// The bit of a type word that the driver waits for an answer to.
inline constexpr uint32_t kSyncMessageTypeBit = 0x10000000;

inline bool IsFileChangeType(uint32_t type) {
  return type == kAsyncLocalFileMessageType || type == kSyncLocalFileMessageType;
}

// The operation of a file change.
namespace FileChange {
inline constexpr uint32_t kCreated = 0;
inline constexpr uint32_t kModified = 1;
inline constexpr uint32_t kDeleted = 2;
inline constexpr uint32_t kRenamed = 3;
inline constexpr uint32_t kOverwritten = 4;
inline constexpr uint32_t kWatchedOpen = 5;
}  // namespace FileChange

// The executable mark of a change's extension class.
inline constexpr uint32_t kExecutableExtensionMark = 0x2;

struct FileChangeReport {
  uint32_t type = 0;  // kAsyncLocalFileMessageType or kSyncLocalFileMessageType
  uint64_t time = 0;  // 100 ns since 1601
  uint32_t processId = 0;
  uint32_t threadId = 0;  // the writer's thread (-1 unknown)
  uint32_t sessionId = 0;
  uint32_t operation = 0;       // FileChange::k...
  uint32_t extensionClass = 0;  // kExecutableExtensionMark for an executable's extension
  uint32_t reportFlags = 0;     // 1: a file its last writer modified
  // A write the service held back and delivers again itself (never set by
  // the driver: its slot is zero on the wire).
  bool replayed = false;
  WString fileName;  // device form
};

// Reads a file change of a 6072-byte body: true with `out` filled; false
// for null. The type word is read as it is (IsFileChangeType tells a file
// change).
bool ReadFileChangeReport(const uint8_t* body, FileChangeReport& out);

// The image kind of a load.
inline constexpr uint32_t kImageKindDriver = 1;
inline constexpr uint32_t kImageKindImage = 2;

struct ProcessImageRequest {
  uint32_t processId = 0;
  // The process and thread that asked for the creation (or, for a load,
  // the loading thread): whose credentials a network share is read with.
  uint32_t creatingProcessId = 0;
  uint32_t creatingThreadId = 0;
  uint32_t sessionId = 0;
  bool imageLoad = false;  // an image or driver load, not a process creation
  bool creation = false;
  uint32_t imageKind = 0;  // kImageKind... of a load
  // The driver knows the process a driver load acts for.
  bool creatorKnown = false;
  uint32_t creatorProcessId = 0;
  uint64_t creatorCreateTime = 0;
  // The driver found the requester trusted.
  bool trustedRequester = false;
  WString imagePath;  // device form
  bool imagePathTruncated = false;
};

// Reads a process creation or image load of a 6072-byte body: true with
// `out` filled; false for null or a body of another type.
bool ReadProcessImageRequest(const uint8_t* body, ProcessImageRequest& out);

}  // namespace Kernel

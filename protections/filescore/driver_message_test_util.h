// Driver messages of malware protection's road built as the driver lays
// them out, for the tests (and the benchmark) that hand them to the port's
// callback or the synchronous handlers: a file change and a process
// creation or image load.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/wstring.h"

namespace tktest {

template <size_t N>
void SetBodyPath(char16_t (&field)[N], const WString& path) {
  const size_t n = std::min(path.size(), N - 1);
  std::fill(field, field + N, u'\0');
  std::copy(path.begin(), path.begin() + n, field);
}

template <typename Body>
std::vector<uint8_t> BodyBytes(const Body& body) {
  std::vector<uint8_t> bytes(wire::kBodySize, 0);
  std::memcpy(bytes.data(), &body, sizeof body);
  return bytes;
}

struct FileChangeFields {
  uint32_t type = wire::ASYNC_LOCAL_FILE;
  uint32_t operation = wire::kFileModified;
  uint32_t pid = 0;
  bool executableMark = false;
  uint32_t reportFlags = 0;
  uint64_t time = 0;
};

inline std::vector<uint8_t> FileChangeBody(const WString& path, const FileChangeFields& fields) {
  wire::FileBody body{};
  body.head.type = fields.type;
  body.head.time_stamp = fields.time;
  body.process_id = fields.pid;
  body.operation = fields.operation;
  body.extension_class = fields.executableMark ? 0x2 : 0;
  body.flags = fields.reportFlags;
  SetBodyPath(body.file_name, path);
  return BodyBytes(body);
}

struct ProcessImageFields {
  uint32_t pid = 0;
  bool load = false;  // an image load; else a process creation
  uint32_t kind = wire::kImageSubkindImage;
  uint32_t creatingPid = 0;
  uint32_t creatingTid = 0;
};

inline std::vector<uint8_t> ProcessImageBody(const WString& path,
                                             const ProcessImageFields& fields) {
  wire::ProcessBody body{};
  body.head.type = wire::SYNC_PROCESS;
  body.process_id = fields.pid;
  body.creating_process_id = fields.creatingPid;
  body.creating_thread_id = fields.creatingTid;
  body.image_variant = fields.load ? 1 : 0;
  body.is_creation = fields.load ? 0 : 1;
  body.image_subkind = fields.kind;
  SetBodyPath(body.image_path, path);
  return BodyBytes(body);
}

}  // namespace tktest

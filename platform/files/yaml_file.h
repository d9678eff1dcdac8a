// YAML files read from disk. The YAML reader of the document library works
// on bytes only; this is the file side of it, reading through the
// platform's whole-file read and handing the bytes to YamlLib::YamlToJson.
// Thread-safe: no state of its own.
#pragma once

#include "core/status.h"
#include "document/buffer.h"
#include "winemu/base/wstring.h"

namespace YamlLib {

// Reads the whole file (at most kMaxYamlFileBytes) and runs YamlToJson. A
// read failure is returned as the file reader gives it: kStatusNotFound missing, kStatusDenied
// denied, kStatusTooBig larger than the limit, kStatusIOError a failed read, and the open
// statuses of PlatformFile::Open. Failure leaves json unchanged.
[[nodiscard]] NimboStatus FileToJson(const WString& path, Buffer& json);

}  // namespace YamlLib

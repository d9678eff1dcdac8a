// Comms::HeldFile: a file the output pipeline keeps open for writing from one
// write to the next (the file output's file, the last delivered id), so that
// a write costs no open. Before each use, Open checks that the held handle
// still is the file at the path: a file removed, replaced by another one or
// moved away since is let go, and the path opened (or created) again, as an
// open per write would have found it.
//
// Used by Comms::FileClient and LastId::Write.
// Thread-safety: none; its owner serialises the calls.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "platform/files/file.h"
#include "winemu/base/wstring.h"

namespace Comms {

class HeldFile {
 public:
  // Makes file() the file at `path`: the held one when it still is, else
  // the path opened for writing with `share` (created when missing).
  // `reopened` tells which. The statuses of PlatformFile::Open (nothing is
  // held then).
  [[nodiscard]] NimboStatus Open(const WString& path, uint32_t share, bool& reopened);
  // Lets go of the handle; the next Open opens the path again.
  void Close();

  Vantrell::File& file() { return file_; }

 private:
  // The held handle is the file at `path` still.
  bool StillAt(const WString& path);

  Vantrell::File file_;
  WString path_;       // the path it was opened by
  WString finalPath_;  // its final path then
};

}  // namespace Comms

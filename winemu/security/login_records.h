// The user entries of the Linux login records (utmp), read once per version
// of the file: the sessions (winemu/security/sessions.h) and the logon
// sessions (winemu/security/logon_sessions.h) ask for them at every query,
// which the process events make many times a second, while the file changes
// only at a login or a logout. A version is the file's device, inode, size,
// modification and change times; a file rewritten or replaced, or grown by
// a record, is read again at the next call. Without the file there are no
// entries (a host without login records), until a call finds one.
// Thread-safety: any thread may call; the remembered entries are guarded by
// a lock and handed out as shared, unchanging lists.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace winemu {

// One USER_PROCESS entry of the records, with a user name.
struct LoginRecord {
  std::string user;
  std::string line;  // the terminal: tty*, pts/N, console, :N
  std::string host;  // empty for a local login
  uint32_t address[4] = {};
  int64_t login_seconds = 0;
  int64_t login_microseconds = 0;

  // A login at a local terminal: a tty*, the console or an X display (:N).
  bool AtLocalTerminal() const {
    return line.rfind("tty", 0) == 0 || line == "console" || (!line.empty() && line[0] == ':');
  }
};

// The entries in the file's order.
std::shared_ptr<const std::vector<LoginRecord>> UserLoginRecords();

// The version of a file as these caches compare it: all zero when the file
// cannot be stat'ed.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
FileVersion FileVersionOf(const std::string& path);

// The file the records are read from ("" : the system's, _PATH_UTMPX).
void SetLoginRecordsFileForTesting(const std::string& path);

}  // namespace winemu

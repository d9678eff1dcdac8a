// Test hooks for "another process" holding files: ForeignFileHolder forks a
// child process that opens a file (NtCreateFile) with the rights, share
// mode and disposition given and keeps it open until released, the way a
// foreign program holds a file that the service then fails to open with a
// sharing violation; RunInChildProcess runs a function in a forked child
// and gives its exit code (for a foreign open that breaks an opportunistic
// lock, for example). Share modes and leases are Linux open-file-
// description state, so the child is a real other holder.
// Thread-safety: meant for test threads; a holder is used by one thread.
// The child runs only the given work and ends with _exit.
#pragma once

#include <sys/types.h>

#include <functional>

#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace winemu {

class ForeignFileHolder {
 public:
  // Starts the child and waits until its open is done (successful or not).
  ForeignFileHolder(const WString& path, ACCESS_MASK access, DWORD share_mode,
                    DWORD disposition = FILE_OPEN);
  // Releases the file and reaps the child.
  ~ForeignFileHolder();
  ForeignFileHolder(const ForeignFileHolder&) = delete;
  ForeignFileHolder& operator=(const ForeignFileHolder&) = delete;

  // The status of the child's open.
  NTSTATUS open_status() const { return open_status_; }
  bool holds() const { return NT_SUCCESS(open_status_); }
  // Lets the child close the file and end; safe to call more than once.
  void Release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  NTSTATUS open_status_ = STATUS_UNSUCCESSFUL;
};

// Runs `body` in a forked child and returns its result (the exit code, 0 to
// 255), or -1 when the child could not be started or did not exit normally.
int RunInChildProcess(const std::function<int()>& body);

}  // namespace winemu

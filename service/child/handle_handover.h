// The standard-handle handover between an unprotected parent and the
// protected child it starts. The parent cannot write a protected child's
// process parameters, so it publishes its own handle values of the pipe
// ends, the child process and an acknowledgement event in a small named
// section ("StdHandleRequestSection_<parent id>_<child id>", ordered by the
// mutex "StdHandleRequestMutex_<parent id>_<child id>"); the child, early in
// its process entry, duplicates them out of the parent, rebinds its standard
// input, output and error and sets the event, which the parent awaits when
// it resumes the child.
//
// Concurrency: the parent writes the record holding the mutex and reads the
// error word holding it again after the event; the child writes only the
// error word, before it sets the event. One record per parent and child.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "service/child/exec.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace Exec {

#pragma pack(push, 1)
struct StdHandleRequest {
  uint32_t size;
  uint32_t version;
  uint64_t process;
  uint64_t stdinHandle;
  uint64_t stdoutHandle;
  uint64_t stderrHandle;
  uint32_t error;
  uint64_t event;
};
#pragma pack(pop)
static_assert(sizeof(StdHandleRequest) == 52);
static_assert(offsetof(StdHandleRequest, error) == 40);
static_assert(offsetof(StdHandleRequest, event) == 44);

inline constexpr uint32_t kStdHandleRequestVersion = 1;

// The object names both sides compute.
WString StdHandleSectionName(uint32_t parent_id, uint32_t child_id);
WString StdHandleMutexName(uint32_t parent_id, uint32_t child_id);

// Parent side: publishes the record for a created, suspended child whose
// pipes are valid.
[[nodiscard]] NimboStatus CreateStdHandleRequest(ChildProcess& child, bool no_stdin);
// Parent side, after the child was resumed: waits for the mutex and then
// for the child's acknowledgement (each up to `timeout_ms`); the record's
// error word goes to *handover_error (0 after a failed wait) when given.
[[nodiscard]] NimboStatus AwaitStdHandleAcknowledgement(ChildProcess& child, uint32_t timeout_ms,
                                                        uint32_t* handover_error);

// Child side, at process entry: takes the handed-over standard handles when
// this process runs protected and its parent published a record; 0 also
// when there was nothing to take.
[[nodiscard]] NimboStatus AcceptStdHandleRequest();

// The object type (1 event, 2 process, 0 other) and granted access of a
// handle.
[[nodiscard]] NimboStatus QueryHandleKind(winemu::HANDLE handle, int& kind,
                                          uint32_t& granted_access);

// Rebinds C runtime descriptor 0, 1 or 2 (id -10, -11, -12) to the handle;
// with `saved`, a duplicate of the current standard handle is kept there
// first.
[[nodiscard]] NimboStatus RedirectStdStream(uint32_t std_id, winemu::HANDLE handle,
                                            winemu::HANDLE* saved);

}  // namespace Exec

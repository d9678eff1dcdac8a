// Stands in for DuplicateHandle and the handles it puts into other
// processes. A process's Linux descriptors are its handles
// 0x10000000 + 4 * fd (the "descriptor handles"); DuplicateHandle takes one
// out of another process with pidfd_getfd. Handles that DuplicateHandle puts
// into another process are Windows-layer state (the Linux process does not
// see them), kept per process (pid and start time) with values from
// 0x20000000 up; the system handle table lists them.
//
// Thread-safety: every call may be made from any thread; the table is
// guarded by one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace winemu {

// DuplicateHandle options.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// The descriptor-handle numbering.
inline constexpr uint64_t kDescriptorHandleBase = 0x10000000;
inline constexpr uint64_t kForeignHandleBase = 0x20000000;
inline uint64_t DescriptorHandleValue(int fd) {
  return kDescriptorHandleBase + 4 * static_cast<uint64_t>(fd);
}
// The descriptor a descriptor handle stands for, or -1.
int DescriptorFromHandleValue(uint64_t value);

// The handles this layer put into process `pid` with DuplicateHandle:
// (value, object) pairs in value order. For the system handle table.
struct ForeignHandle {
  uint64_t value;
  std::shared_ptr<HandleObject> object;
  ACCESS_MASK access;
};
std::vector<ForeignHandle> ForeignHandlesOf(DWORD pid);

// As DuplicateHandle. The source process needs PROCESS_DUP_HANDLE (the
// current process always has it). Supported: any handle of the calling
// process into it or another process; a descriptor handle of another
// process into the calling one (pidfd_getfd); a handle this layer put into
// another process, back out of it. A null target process with
// DUPLICATE_CLOSE_SOURCE only closes the source. ERROR_INVALID_HANDLE for a
// source handle the process does not have, ERROR_ACCESS_DENIED when Linux
// refuses the descriptor.
bool DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     ACCESS_MASK access, bool inherit, DWORD options);

}  // namespace winemu

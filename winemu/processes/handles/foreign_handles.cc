#include "winemu/processes/handles/foreign_handles.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

using internal::DescriptorObject;
using internal::ProcessObject;
using internal::ThreadObject;

// The handles DuplicateHandle put into other processes.
struct ForeignState {
  std::mutex lock;
  // (pid, start time) -> handle value -> handle.
  std::map<std::pair<DWORD, uint64_t>, std::map<uint64_t, ForeignHandle>> foreign;
  uint64_t next_foreign = kForeignHandleBase;
};

ForeignState& State() {
  static ForeignState* state = new ForeignState;
  return *state;
}

int PidfdGetfd(int pidfd, int fd) {
  return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

std::pair<DWORD, uint64_t> ProcessKey(const ProcessObject& process) {
  return {process.pid(), process.start_time()};
}

}  // namespace

int DescriptorFromHandleValue(uint64_t value) {
  if (value < kDescriptorHandleBase || value >= kForeignHandleBase || (value & 3) != 0) return -1;
  return static_cast<int>((value - kDescriptorHandleBase) / 4);
}

std::vector<ForeignHandle> ForeignHandlesOf(DWORD pid) {
  std::vector<ForeignHandle> handles;
  ForeignState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  for (const auto& [key, table] : state.foreign) {
    if (key.first != pid) continue;
    for (const auto& [value, handle] : table) handles.push_back(handle);
  }
  return handles;
}

bool DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                     ACCESS_MASK access, bool /*inherit*/, DWORD options) {
  DWORD error = 0;
  auto from = internal::ResolveProcess(source_process, PROCESS_DUP_HANDLE, 0, &error);
  if (!from) {
    SetLastError(error);
    return false;
  }
  std::shared_ptr<ProcessObject> to;
  if (target_process != nullptr) {
    to = internal::ResolveProcess(target_process, PROCESS_DUP_HANDLE, 0, &error);
    if (!to) {
      SetLastError(error);
      return false;
    }
  }
  const uint64_t value = reinterpret_cast<uintptr_t>(source);
  const bool close_source = (options & DUPLICATE_CLOSE_SOURCE) != 0;

  // Find the object behind the source handle.
  std::shared_ptr<HandleObject> object;
  ACCESS_MASK source_access = 0;
  if (from->IsCurrent()) {
    const int fd = DescriptorFromHandleValue(value);
    if (source == GetCurrentProcess() || source == GetCurrentThread()) {
      if (source == GetCurrentProcess()) {
        object = std::make_shared<ProcessObject>(GetCurrentProcessId(), 0, -1, PROCESS_ALL_ACCESS);
        source_access = PROCESS_ALL_ACCESS;
      } else {
        object = std::make_shared<ThreadObject>(GetCurrentThreadId(), GetCurrentProcessId(),
                                                THREAD_ALL_ACCESS);
        source_access = THREAD_ALL_ACCESS;
      }
    } else if (fd >= 0) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      source_access = internal::DescriptorAccess(GetCurrentProcessId(), fd);
      object = std::make_shared<DescriptorObject>(copy, source_access);
    } else {
      object = ReferenceHandleObject(source);
      if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      if (auto process = std::dynamic_pointer_cast<ProcessObject>(object)) {
        source_access = process->access();
      } else if (auto thread = std::dynamic_pointer_cast<ThreadObject>(object)) {
        source_access = thread->access();
      } else if (auto descriptor = std::dynamic_pointer_cast<DescriptorObject>(object)) {
        source_access = descriptor->access();
      } else {
        source_access = access;
      }
      if (close_source) CloseHandle(source);
    }
  } else {
    const int fd = DescriptorFromHandleValue(value);
    if (fd >= 0) {
      if (target_process == nullptr && close_source) {
        // A descriptor of another process cannot be closed from outside on
        // Linux; the process keeps it open.
        return true;
      }
      if (!from->IsAlive() || from->pidfd() < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      const int copy = PidfdGetfd(from->pidfd(), fd);
      if (copy < 0) {
        SetLastError(errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
        return false;
      }
      source_access = internal::DescriptorAccess(from->pid(), fd);
      object = std::make_shared<DescriptorObject>(copy, source_access);
    } else {
      ForeignState& state = State();
      std::lock_guard<std::mutex> hold(state.lock);
      auto table = state.foreign.find(ProcessKey(*from));
      if (table == state.foreign.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      auto it = table->second.find(value);
      if (it == table->second.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
      }
      object = it->second.object;
      source_access = it->second.access;
      if (close_source) table->second.erase(it);
    }
  }

  if (target_process == nullptr) {
    if (target != nullptr) *target = nullptr;
    return true;
  }
  const ACCESS_MASK granted = (options & DUPLICATE_SAME_ACCESS) ? source_access : access;
  if (to->IsCurrent()) {
    HANDLE copy = InsertHandle(object);
    if (target != nullptr) {
      *target = copy;
    } else {
      CloseHandle(copy);
    }
    return true;
  }
  if (!to->IsAlive()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  ForeignState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  const uint64_t new_value = state.next_foreign;
  state.next_foreign += 4;
  state.foreign[ProcessKey(*to)][new_value] = ForeignHandle{new_value, object, granted};
  if (target != nullptr) *target = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(new_value));
  return true;
}

}  // namespace winemu

// Stands in for the Windows object-handle table: HANDLE values, the
// INVALID_HANDLE_VALUE marker and CloseHandle. Every facility of the Windows
// layer that hands out handles (files first) derives its object from
// HandleObject and enters it here; a handle value is a small multiple of 4,
// never null and never all ones, as on Windows. The table keeps each object
// alive through a shared owner, so a thread that still works on an object
// keeps it valid while another thread closes the handle.
// Thread-safe: the table is guarded by one lock held only for the lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "winemu/base/errors.h"

namespace winemu {

using HANDLE = void*;
// The value CreateFileW and friends return on failure; a null handle counts
// as "no handle" as well.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

inline bool IsValidHandleValue(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The base of every object a handle can name. The object is destroyed when
// its last handle is closed and no caller still holds it.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
  // Called by CloseHandle once the handle has left the table, while the
  // closing thread still holds the object: the place to cancel requests
  // that refer to the caller's memory (as closing a handle on Windows ends
  // its pending I/O). The object itself may live on a little longer, held
  // by another thread in the middle of a call.
  virtual void OnHandleClosed() {}
  // The kernel object behind the handle when several handle objects stand
  // for one (every open of the process token is the one token): its
  // security descriptor is then the kernel object's, shared by them all.
  // Null: the handle object is the kernel object.
  virtual std::shared_ptr<void> KernelObject() { return nullptr; }
};

// Enters an object and returns its new handle.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);

// The object behind a handle when it is of type T, else null (a closed,
// unknown or foreign handle).
std::shared_ptr<HandleObject> ReferenceHandleObject(HANDLE handle);
template <typename T>
std::shared_ptr<T> ReferenceHandle(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(ReferenceHandleObject(handle));
}

// Closes a handle, as CloseHandle: false with ERROR_INVALID_HANDLE for a
// handle that is not open.
bool CloseHandle(HANDLE handle);

// The number of open handles of the process, for leak checks in tests.
size_t OpenHandleCount();

// Owns one handle and closes it when it goes out of scope. Confined to its
// owner's thread.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() {
    if (IsValidHandleValue(handle_)) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  // Where an opening call writes the handle.
  HANDLE* out() { return &handle_; }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return IsValidHandleValue(handle_); }

 private:
  HANDLE handle_;
};

}  // namespace winemu

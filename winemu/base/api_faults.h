// Injected failures of emulated Windows calls. A test names a call (the
// function name without its A/W suffix, e.g. "RegOpenKeyEx",
// "GlobalMemoryStatusEx", "ConnectServer") and, optionally, a subject (the
// drive, volume, class or key the call is about); the next calls that match
// fail with the given code (a Win32 error, an NTSTATUS or an HRESULT, as the
// call reports its failures) instead of doing their work. The emulated
// calls of the registry, WMI, system-information and volume facilities
// and CreateEvent consult this table first. Thread-safe; the table is process-wide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace winemu {

// Arms a failure: `count` matching calls fail (a negative count: every call
// until cleared). An empty subject matches every subject of the call. A
// second fault for the same call and subject replaces the first.
void SetApiFault(std::string_view call, std::string_view subject, int64_t code, int count = -1);
// Removes the fault of one call and subject.
void ClearApiFault(std::string_view call, std::string_view subject = {});
// Removes every fault.
void ClearApiFaults();

// For the emulated calls: true (with *code set, one use consumed) when a
// fault matches the call and subject. A fault with a subject is preferred to
// one without. Subjects compare without regard to ASCII case.
bool TakeApiFault(std::string_view call, std::string_view subject, int64_t* code);
// True while any fault is armed (lets callers skip working out a subject).
bool AnyApiFaults();

// RAII arming for tests: removes the fault again when it goes out of scope.
class ScopedApiFault {
 public:
  ScopedApiFault(std::string_view call, std::string_view subject, int64_t code, int count = -1)
      : call_(call), subject_(subject) {
    SetApiFault(call_, subject_, code, count);
  }
  ~ScopedApiFault() { ClearApiFault(call_, subject_); }
  ScopedApiFault(const ScopedApiFault&) = delete;
  ScopedApiFault& operator=(const ScopedApiFault&) = delete;

 private:
  std::string call_;
  std::string subject_;
};

}  // namespace winemu

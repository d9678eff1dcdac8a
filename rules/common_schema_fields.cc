#include "rules/common_schema_fields.h"

#include <string>

#include "core/mutex.h"
#include "core/time_lib.h"
#include "policy/process_identity.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace {

Mutex::SrwLock& StoredPidLock() {
  static Mutex::SrwLock lock;
  return lock;
}
int32_t stored_pid = 0;

}  // namespace

NimboStatus Log::AddOrigin(Quorvel::QuorvelMap& document, const char* unit, unsigned line) {
  if (unit == nullptr) return kStatusInvalidParameter;
  NimboStatus status = document.SetStringByPath("log.origin.file.name", true, unit);
  if (status == kStatusSuccess) status = document.SetU64ByPath("log.origin.file.line", true, line);
  return status;
}

NimboStatus Timestamp::AddNow(Quorvel::QuorvelMap& document) {
  const std::string text = TimeLib::FileTimeValueToIsoText(winemu::GetSystemTimeAsFileTime());
  if (text.empty()) return kStatusFailureInAnExternalSoftwareComponent;
  return document.SetString("@timestamp", text);
}

NimboStatus Process::AddThreadId(Quorvel::QuorvelMap& document) {
  return document.SetS64ByPath("process.thread.id", true,
                               static_cast<int64_t>(winemu::GetCurrentThreadId()));
}

int32_t Process::GetStoredProcessId() {
  Mutex::SrwLockGuard hold(StoredPidLock(), Mutex::SrwMode::kShared);
  return stored_pid;
}

void Process::SetStoredProcessId(int32_t pid) {
  Mutex::SrwLockGuard hold(StoredPidLock(), Mutex::SrwMode::kExclusive);
  stored_pid = pid;
}

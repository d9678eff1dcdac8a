#include "policy/interfaces/host_isolation_support.h"

#include "core/sync/mutex.h"

namespace MetadataThread {
namespace {

struct HostIsolationRecord {
  Mutex::SrwLock lock;
  bool supported = false;  // guarded by lock
};

HostIsolationRecord& Record() {
  static HostIsolationRecord* record = new HostIsolationRecord();
  return *record;
}

}  // namespace

void SetHostIsolationSupported() {
  Mutex::SrwLockGuard hold(Record().lock, Mutex::SrwMode::kExclusive);
  Record().supported = true;
}

bool IsHostIsolationSupported() {
  Mutex::SrwLockGuard hold(Record().lock, Mutex::SrwMode::kShared);
  return Record().supported;
}

void ResetHostIsolationSupportedForTest() {
  Mutex::SrwLockGuard hold(Record().lock, Mutex::SrwMode::kExclusive);
  Record().supported = false;
}

}  // namespace MetadataThread

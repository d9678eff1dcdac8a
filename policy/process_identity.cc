#include "policy/process_identity.h"

#include "core/mutex.h"

namespace ProcessIdentity {
namespace {

// A text with its own reader/writer lock.
class LockedText {
 public:
  std::string Get() {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
    return text_;
  }
  void Set(const std::string& text) {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    text_ = text;
  }

 private:
  Mutex::SrwLock lock_;
  std::string text_;
};

LockedText& AgentId() {
  static LockedText text;
  return text;
}

LockedText& HostId() {
  static LockedText text;
  return text;
}

LockedText& OsFullName() {
  static LockedText text;
  return text;
}

Mutex::SrwLock& HostInformationLock() {
  static Mutex::SrwLock lock;
  return lock;
}
bool extended_host_information = false;  // guarded by HostInformationLock()

}  // namespace

std::string GetAgentId() { return AgentId().Get(); }
void SetAgentId(const std::string& id) { AgentId().Set(id); }
std::string GetHostId() { return HostId().Get(); }
void SetHostId(const std::string& id) { HostId().Set(id); }
std::string GetOsFullName() { return OsFullName().Get(); }
void SetOsFullName(const std::string& name) { OsFullName().Set(name); }

bool GetExtendedHostInformation() {
  Mutex::SrwLockGuard guard(HostInformationLock(), Mutex::SrwMode::kShared);
  return extended_host_information;
}

void SetExtendedHostInformation(bool enabled) {
  Mutex::SrwLockGuard guard(HostInformationLock(), Mutex::SrwMode::kExclusive);
  extended_host_information = enabled;
}

}  // namespace ProcessIdentity

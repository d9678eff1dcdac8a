#include "winemu/etw/audit_policy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

constexpr GUID Sub(uint32_t data1) {
  return GUID{data1, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
}
constexpr GUID Category(uint32_t data1) {
  return GUID{data1, 0x797A, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
}

struct Known {
  GUID subcategory;
  GUID category;
};
// The subcategories the agent's security-log events come from, with the
// categories Windows files them under.
constexpr Known kKnown[] = {
    {Sub(0x0CCE9211), Category(0x69979248)},  // Security System Extension: System
    {Sub(0x0CCE9214), Category(0x69979248)},  // Other System Events: System
    {Sub(0x0CCE9215), Category(0x69979249)},  // Logon: Logon/Logoff
    {Sub(0x0CCE9216), Category(0x69979249)},  // Logoff
    {Sub(0x0CCE921B), Category(0x69979249)},  // Special Logon
    {Sub(0x0CCE921C), Category(0x69979249)},  // Other Logon/Logoff Events
    {Sub(0x0CCE9224), Category(0x6997924A)},  // File Share: Object Access
    {Sub(0x0CCE9227), Category(0x6997924A)},  // Other Object Access Events
    {Sub(0x0CCE9244), Category(0x6997924A)},  // Detailed File Share
    {Sub(0x0CCE924A), Category(0x6997924C)},  // Token Right Adjusted: Detailed Tracking
    {Sub(0x0CCE9235), Category(0x6997924E)},  // User Account Management: Account Management
    {Sub(0x0CCE9237), Category(0x6997924E)},  // Security Group Management
};

int KnownIndex(const GUID& guid) {
  for (size_t i = 0; i < std::size(kKnown); ++i) {
    if (std::memcmp(&kKnown[i].subcategory, &guid, sizeof guid) == 0) return static_cast<int>(i);
  }
  return -1;
}

struct Injected {
  int nth = 0;
  DWORD code = 0;
};

struct State {
  std::mutex lock;
  Injected failures[2];
  std::set<void*> blocks;
  std::atomic<uint64_t> calls[2] = {0, 0};
};

State& Shared() {
  static State* state = new State();
  return *state;
}

// True (with the last error set) when this call is the one a test chose to
// fail, or when the general fault table names it.
bool TakeFailure(AuditCall call, const char* name) {
  State& state = Shared();
  state.calls[static_cast<int>(call)].fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(state.lock);
    Injected& injected = state.failures[static_cast<int>(call)];
    if (injected.nth > 0 && --injected.nth == 0) {
      SetLastError(injected.code);
      return true;
    }
  }
  int64_t code = 0;
  if (AnyApiFaults() && TakeApiFault(name, "", &code)) {
    SetLastError(static_cast<DWORD>(code));
    return true;
  }
  return false;
}

std::string PolicyDir() { return SandboxRoot() + "/Windows/System32/config"; }
std::string PolicyPath() { return PolicyDir() + "/audit-policy"; }

void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

// The settings file: one line per subcategory that audits anything,
// "<index> <value>".
using Settings = std::map<int, ULONG>;

Settings ReadSettings() {
  Settings settings;
  FILE* in = std::fopen(PolicyPath().c_str(), "re");
  if (in == nullptr) return settings;
  int index = 0;
  unsigned value = 0;
  while (std::fscanf(in, "%d %u", &index, &value) == 2) {
    if (index >= 0 && index < static_cast<int>(std::size(kKnown))) settings[index] = value & 3;
  }
  std::fclose(in);
  return settings;
}

bool WriteSettings(const Settings& settings) {
  const std::string path = PolicyPath();
  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  FILE* out = std::fopen(temp.c_str(), "we");
  if (out == nullptr) return false;
  for (const auto& [index, value] : settings) {
    if (value != 0) std::fprintf(out, "%d %u\n", index, static_cast<unsigned>(value));
  }
  const bool written = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  std::fclose(out);
  if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Holds the policy's file lock, shared by every process of the sandbox.
class FileLock {
 public:
  FileLock() {
    MakeDirs(PolicyDir());
    fd_ = ::open((PolicyPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

bool AuditQuerySystemPolicy(const GUID* subcategories, ULONG count,
                            AUDIT_POLICY_INFORMATION** policy) {
  if (TakeFailure(AuditCall::kQuery, "AuditQuerySystemPolicy")) return false;
  if (subcategories == nullptr || count == 0 || policy == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (KnownIndex(subcategories[i]) < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  Settings settings;
  {
    FileLock hold;
    settings = ReadSettings();
  }
  auto* out = new AUDIT_POLICY_INFORMATION[count];
  for (ULONG i = 0; i < count; ++i) {
    const int index = KnownIndex(subcategories[i]);
    out[i].AuditSubCategoryGuid = subcategories[i];
    out[i].AuditCategoryGuid = kKnown[index].category;
    auto it = settings.find(index);
    out[i].AuditingInformation = it == settings.end() ? 0 : it->second;
  }
  {
    State& state = Shared();
    std::lock_guard<std::mutex> hold(state.lock);
    state.blocks.insert(out);
  }
  *policy = out;
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool AuditSetSystemPolicy(const AUDIT_POLICY_INFORMATION* policy, ULONG count) {
  if (TakeFailure(AuditCall::kSet, "AuditSetSystemPolicy")) return false;
  if (policy == nullptr || count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (KnownIndex(policy[i].AuditSubCategoryGuid) < 0 || policy[i].AuditingInformation > 7) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  FileLock hold;
  Settings settings = ReadSettings();
  for (ULONG i = 0; i < count; ++i) {
    const ULONG value = policy[i].AuditingInformation;
    ULONG& current = settings[KnownIndex(policy[i].AuditSubCategoryGuid)];
    if (value & POLICY_AUDIT_EVENT_NONE) current = 0;
    current |= value & (POLICY_AUDIT_EVENT_SUCCESS | POLICY_AUDIT_EVENT_FAILURE);
  }
  if (!WriteSettings(settings)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

void AuditFree(void* buffer) {
  if (buffer == nullptr) return;
  State& state = Shared();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.blocks.erase(buffer) == 0) return;
  }
  delete[] static_cast<AUDIT_POLICY_INFORMATION*>(buffer);
}

void FailAuditCallForTesting(AuditCall call, int nth, DWORD code) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  state.failures[static_cast<int>(call)] = Injected{nth, code};
}

size_t AuditOutstandingAllocationsForTesting() {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.blocks.size();
}

uint64_t AuditCallCountForTesting(AuditCall call) {
  return Shared().calls[static_cast<int>(call)].load();
}

bool AuditSubcategoryAudits(const GUID& subcategory, bool success) {
  const int index = KnownIndex(subcategory);
  if (index < 0) return false;
  FileLock hold;
  const Settings settings = ReadSettings();
  auto it = settings.find(index);
  if (it == settings.end()) return false;
  return (it->second & (success ? POLICY_AUDIT_EVENT_SUCCESS : POLICY_AUDIT_EVENT_FAILURE)) != 0;
}

}  // namespace winemu

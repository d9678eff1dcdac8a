#include "Kernel/KernelEmu/kernel_process.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "winemu/base/handles.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/live_process_query.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/tokens.h"

namespace kernelemu {
namespace {

struct ProcessWorld {
  std::mutex lock;
  std::map<uint64_t, ProcessFacts> injected;
  // The node of the last process removed, kept for the next one entered
  // (its image path's buffer with it): a short-lived process's entry and
  // end make no node of the map's.
  std::map<uint64_t, ProcessFacts>::node_type spare;
  std::atomic<bool> live_visible{true};
};

// Enters `facts` as the process `process_id`'s, in place of what it had,
// under the world's lock.
template <typename Facts>
void EnterLocked(ProcessWorld& world, uint64_t process_id, Facts&& facts) {
  auto it = world.injected.find(process_id);
  if (it != world.injected.end()) {
    it->second = std::forward<Facts>(facts);
    return;
  }
  if (world.spare.empty()) {
    world.injected.emplace(process_id, std::forward<Facts>(facts));
    return;
  }
  world.spare.key() = process_id;
  world.spare.mapped() = std::forward<Facts>(facts);
  world.injected.insert(std::move(world.spare));  // leaves no spare
}
// The image path buffer of a lookup, in characters (the NUL included).
constexpr size_t kImagePathCapacity = 1024;

ProcessWorld& World() {
  static ProcessWorld* world = new ProcessWorld;
  return *world;
}

std::atomic<uint64_t> g_live_reads{0};

// The live lookups of this thread's open scopes (null facts: not found).
struct LookupMemo {
  int depth = 0;
  std::unordered_map<uint64_t, ProcessObject> facts;
};
thread_local LookupMemo t_memo;

void Memoise(LookupMemo* memo, uint64_t process_id, ProcessObject facts) {
  if (memo->facts.size() >= ScopedProcessLookups::kMaxMemoised) memo->facts.clear();
  memo->facts.insert_or_assign(process_id, std::move(facts));
}

// The token facts of `uid`'s token (the user's groups from `pid`'s status
// file where they matter).
void SetTokenFacts(uint64_t pid, int64_t uid, ProcessFacts* facts) {
  facts->linux_uid = uid;
  if (uid < 0) return;
  std::vector<uint32_t> gids;
  uint32_t read_uid = 0;
  // Root is an administrator whatever its groups; another user is one by
  // its groups, which are read only then.
  if (uid != 0 &&
      (!winemu::ReadLinuxCredentials(static_cast<winemu::DWORD>(pid), &read_uid, &gids) ||
       read_uid != static_cast<uint64_t>(uid))) {
    gids.clear();  // of another user by now: this one's groups are not known
  }
  const winemu::LinuxTokenFacts token =
      winemu::TokenFactsOfLinuxCredentials(static_cast<uint32_t>(uid), gids);
  facts->integrity_level = token.integrity_level;
  facts->token_elevated = token.elevated;
  facts->elevation_type = token.elevation_type;
  facts->session_id = token.session_id;
  facts->authentication_id = token.logon_id.LowPart;
}

// What the task's start names: its creation, its token's unique id, its
// start key; and the places of its environment block and parameters.
void SetTaskFacts(uint64_t pid, uint64_t start_ticks, ProcessFacts* facts) {
  facts->process_id = pid;
  facts->peb_address = winemu::kPeb64Address;
  facts->process_parameters = winemu::kParameters64Address;
  if (start_ticks == 0) return;
  const uint64_t created = winemu::CreateTimeOfStartTicks(start_ticks);
  if (created != 0) facts->create_time = created;
  facts->has_unique_id = true;
  facts->unique_id_low = winemu::ProcUniqueLowOf(start_ticks);
  facts->unique_id_high = winemu::ProcUniqueHighOf(static_cast<winemu::DWORD>(pid));
  facts->start_key = winemu::ProcessStartKeyOf(static_cast<winemu::DWORD>(pid), start_ticks);
}

// One read of the live process: its stat line, executable link and owner.
bool LiveFacts(uint64_t pid, ProcessFacts* facts) {
  g_live_reads.fetch_add(1, std::memory_order_relaxed);
  winemu::LiveProcessFacts live;
  if (!winemu::QueryLiveProcess(static_cast<winemu::DWORD>(pid), winemu::PROCESS_NAME_NATIVE,
                                &live)) {
    return false;
  }
  BuildLiveProcessFacts(pid, live.start_ticks, live.owner_uid, facts);
  facts->parent_process_id = live.parent_pid;
  facts->create_time = live.create_time;
  // A path of 1,024 characters or more does not fit the lookup's buffer.
  if (live.image_path.size() < kImagePathCapacity) facts->image_path = std::move(live.image_path);
  uint8_t protection = 0;
  if (winemu::TestProcessProtection(static_cast<winemu::DWORD>(pid), &protection)) {
    facts->protection = protection;
  }
  facts->peb_address = live.peb_address;
  return true;
}

// The pointer at environment block + 32 of a live process, read when a
// caller probes the block (building the whole block image costs more than
// every other fact of a lookup together); false when it cannot be read.
bool LiveProcessParameters(uint64_t pid, uint64_t peb_address, uint64_t* parameters) {
  const winemu::HANDLE reader =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION | winemu::PROCESS_VM_READ,
                          false, static_cast<winemu::DWORD>(pid));
  if (reader == nullptr) return false;
  const bool read =
      winemu::ReadProcessMemory(reader, peb_address + 32, parameters, sizeof *parameters, nullptr);
  winemu::CloseHandle(reader);
  return read;
}

}  // namespace

void BuildLiveProcessFacts(uint64_t pid, uint64_t start_ticks, int64_t uid, ProcessFacts* facts) {
  SetTaskFacts(pid, start_ticks, facts);
  SetTokenFacts(pid, uid, facts);
}

void BuildLiveForkFacts(uint64_t pid, uint64_t start_ticks, int64_t uid, const ProcessFacts& parent,
                        ProcessFacts* facts) {
  SetTaskFacts(pid, start_ticks, facts);
  if (uid < 0 || uid != parent.linux_uid) {
    SetTokenFacts(pid, uid, facts);
    return;
  }
  facts->linux_uid = uid;
  facts->integrity_level = parent.integrity_level;
  facts->token_elevated = parent.token_elevated;
  facts->elevation_type = parent.elevation_type;
  facts->session_id = parent.session_id;
  facts->authentication_id = parent.authentication_id;
}

NTSTATUS PsLookupProcessByProcessId(uint64_t process_id, ProcessObject* process) {
  ProcessWorld& world = World();
  {
    std::lock_guard guard(world.lock);
    auto it = world.injected.find(process_id);
    if (it != world.injected.end()) {
      *process = std::make_shared<const ProcessFacts>(it->second);
      return STATUS_SUCCESS;
    }
  }
  if (!world.live_visible) return STATUS_INVALID_PARAMETER;
  LookupMemo& memo = t_memo;
  if (memo.depth > 0) {
    const auto known = memo.facts.find(process_id);
    if (known != memo.facts.end()) {
      if (known->second == nullptr) return STATUS_INVALID_PARAMETER;
      *process = known->second;
      return STATUS_SUCCESS;
    }
  }
  ProcessFacts facts;
  ProcessObject found;
  if (LiveFacts(process_id, &facts)) found = std::make_shared<const ProcessFacts>(std::move(facts));
  if (memo.depth > 0) Memoise(&memo, process_id, found);
  if (found == nullptr) return STATUS_INVALID_PARAMETER;
  *process = std::move(found);
  return STATUS_SUCCESS;
}

ScopedProcessLookups::ScopedProcessLookups() { ++t_memo.depth; }

ScopedProcessLookups::~ScopedProcessLookups() {
  if (--t_memo.depth == 0) t_memo.facts.clear();
}

void MemoiseLiveProcess(ProcessObject facts) {
  if (t_memo.depth == 0 || facts == nullptr) return;
  const uint64_t process_id = facts->process_id;
  Memoise(&t_memo, process_id, std::move(facts));
}

uint64_t LiveProcessReads() { return g_live_reads.load(std::memory_order_relaxed); }

NTSTATUS SeQueryProcessUserSid(uint64_t process_id, uint8_t* sid, uint32_t size, uint32_t* length) {
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process)) || process->linux_uid < 0) {
    return STATUS_NO_TOKEN;
  }
  const std::vector<uint8_t> user =
      winemu::SidForUserUid(static_cast<uint32_t>(process->linux_uid));
  *length = static_cast<uint32_t>(user.size());
  if (user.size() > size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(sid, user.data(), user.size());
  return STATUS_SUCCESS;
}

NTSTATUS ProbeEnvironmentBlock(uint64_t process_id, uint8_t out[40]) {
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process)) || process->peb_address == 0) {
    return STATUS_INVALID_ADDRESS;
  }
  uint64_t parameters = process->process_parameters;
  bool injected;
  {
    ProcessWorld& world = World();
    std::lock_guard guard(world.lock);
    injected = world.injected.count(process_id) != 0;
  }
  if (!injected && !LiveProcessParameters(process_id, process->peb_address, &parameters)) {
    parameters = 0;
  }
  std::memset(out, 0, 40);
  std::memcpy(out + 32, &parameters, 8);
  return STATUS_SUCCESS;
}

std::vector<uint64_t> RunningProcessIds() {
  ProcessWorld& world = World();
  std::map<uint64_t, uint64_t> times;  // id -> create time
  {
    std::lock_guard guard(world.lock);
    for (auto& [pid, facts] : world.injected) times[pid] = facts.create_time;
  }
  if (world.live_visible) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      ProcessObject process;
      const uint64_t pid = std::stoull(name);
      if (times.count(pid) == 0 && PsLookupProcessByProcessId(pid, &process) == STATUS_SUCCESS) {
        times[pid] = process->create_time;
      }
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> ordered;  // create time, id
  for (auto& [pid, time] : times) ordered.emplace_back(time, pid);
  std::sort(ordered.begin(), ordered.end());
  std::vector<uint64_t> ids;
  for (auto& [time, pid] : ordered) ids.push_back(pid);
  return ids;
}

void InjectProcess(const ProcessFacts& facts) {
  ProcessWorld& world = World();
  std::lock_guard guard(world.lock);
  EnterLocked(world, facts.process_id, facts);
}

bool MarkInjectedProcessExited(uint64_t process_id, uint64_t exit_time, int32_t exit_status) {
  ProcessWorld& world = World();
  std::lock_guard guard(world.lock);
  auto it = world.injected.find(process_id);
  if (it == world.injected.end()) return false;
  it->second.exit_time = exit_time;
  it->second.exit_status = exit_status;
  return true;
}

void RemoveInjectedProcess(uint64_t process_id) {
  ProcessWorld& world = World();
  std::lock_guard guard(world.lock);
  auto it = world.injected.find(process_id);
  if (it != world.injected.end()) world.spare = world.injected.extract(it);
}

namespace {

// Enters the child as a copy of the parent's facts (`parent`, or its
// entry where null), under the world's lock.
ForkEntry EnterForkCopy(uint64_t process_id, uint64_t parent_process_id, const ProcessFacts* parent,
                        uint64_t create_time, uint64_t start_ticks, int64_t linux_uid) {
  ProcessFacts child;
  SetTaskFacts(process_id, start_ticks, &child);
  child.parent_process_id = parent_process_id;
  child.create_time = create_time;
  uint8_t protection = 0;
  if (winemu::TestProcessProtection(static_cast<winemu::DWORD>(process_id), &protection)) {
    child.protection = protection;
  }
  ProcessWorld& world = World();
  {
    std::lock_guard guard(world.lock);
    // Known since its fork or exec; an entry of an earlier process of the
    // pid (whose end was lost) gives way.
    auto known = world.injected.find(process_id);
    if (known != world.injected.end() && known->second.create_time >= create_time) {
      return ForkEntry::kChildKnown;
    }
    auto entered = world.injected.find(parent_process_id);
    if (parent == nullptr) {
      if (entered == world.injected.end() || entered->second.exit_time != 0) {
        return ForkEntry::kParentNotEntered;
      }
      parent = &entered->second;
    } else if (entered != world.injected.end()) {
      return ForkEntry::kParentNotEntered;
    }
    child.image_path = parent->image_path;
    child.peb_address = parent->peb_address;  // the address space is a copy
    child.process_parameters = parent->process_parameters;
    if (linux_uid < 0 || linux_uid == parent->linux_uid) {
      BuildLiveForkFacts(process_id, start_ticks, linux_uid, *parent, &child);
      EnterLocked(world, process_id, std::move(child));
      return ForkEntry::kEntered;
    }
  }
  // A user the parent's entry does not name (it changed its own since):
  // that user's token facts, read outside the lock.
  SetTokenFacts(process_id, linux_uid, &child);
  std::lock_guard guard(world.lock);
  auto known = world.injected.find(process_id);
  if (known != world.injected.end() && known->second.create_time >= create_time) {
    return ForkEntry::kChildKnown;
  }
  EnterLocked(world, process_id, std::move(child));
  return ForkEntry::kEntered;
}

}  // namespace

ForkEntry EnterForkOfEnteredParent(uint64_t process_id, uint64_t parent_process_id,
                                   uint64_t create_time, uint64_t start_ticks, int64_t linux_uid) {
  return EnterForkCopy(process_id, parent_process_id, nullptr, create_time, start_ticks, linux_uid);
}

ForkEntry EnterForkOfParent(uint64_t process_id, const ProcessFacts& parent, uint64_t create_time,
                            uint64_t start_ticks, int64_t linux_uid) {
  return EnterForkCopy(process_id, parent.process_id, &parent, create_time, start_ticks, linux_uid);
}

void ClearInjectedProcesses() {
  ProcessWorld& world = World();
  std::lock_guard guard(world.lock);
  world.injected.clear();
}

void SetLiveProcessesVisible(bool visible) { World().live_visible = visible; }

}  // namespace kernelemu

#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace kernelemu {

std::u16string NtPathOfLinuxPath(const std::string& linux_path) {
  std::u16string dos, device;
  if (winemu::LinuxPathToDos(linux_path, &dos) && winemu::DosPathToDevicePath(dos, &device)) {
    return device;
  }
  return winemu::DrivePathOfLinuxPath(linux_path);
}

}  // namespace kernelemu

namespace kernelemu {
namespace {

struct ProcessSettingsState {
  std::mutex lock;
  std::map<uint64_t, uint32_t> logging;
  std::map<uint64_t, uint32_t> image_policy;
  std::map<uint64_t, uint8_t> read_write_logging;
  bool logging_missing = false;
  bool read_write_logging_missing = false;
  uint32_t build = 26100;
};
ProcessSettingsState& Settings() {
  static ProcessSettingsState* state = new ProcessSettingsState;
  return *state;
}

}  // namespace

namespace {

// One per-process information class: read or written under the settings
// lock, refused while the system lacks it.
template <typename T>
NTSTATUS QueryClass(const std::map<uint64_t, T> ProcessSettingsState::*values,
                    bool ProcessSettingsState::*missing, uint64_t process_id, T* out) {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  if (s.*missing) return STATUS_INVALID_INFO_CLASS;
  auto it = (s.*values).find(process_id);
  *out = it == (s.*values).end() ? T{} : it->second;
  return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS SetClass(std::map<uint64_t, T> ProcessSettingsState::*values,
                  bool ProcessSettingsState::*missing, uint64_t process_id, T value) {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  if (s.*missing) return STATUS_INVALID_INFO_CLASS;
  (s.*values)[process_id] = value;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwQueryProcessLogging(uint64_t process_id, uint32_t* bits) {
  return QueryClass(&ProcessSettingsState::logging, &ProcessSettingsState::logging_missing,
                    process_id, bits);
}

NTSTATUS ZwSetProcessLogging(uint64_t process_id, uint32_t bits) {
  return SetClass(&ProcessSettingsState::logging, &ProcessSettingsState::logging_missing,
                  process_id, bits);
}

NTSTATUS ZwQueryProcessReadWriteLogging(uint64_t process_id, uint8_t* bits) {
  return QueryClass(&ProcessSettingsState::read_write_logging,
                    &ProcessSettingsState::read_write_logging_missing, process_id, bits);
}

NTSTATUS ZwSetProcessReadWriteLogging(uint64_t process_id, uint8_t bits) {
  return SetClass(&ProcessSettingsState::read_write_logging,
                  &ProcessSettingsState::read_write_logging_missing, process_id, bits);
}

void SetReadWriteLoggingClassMissing(bool missing) {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  s.read_write_logging_missing = missing;
}

void SetLoggingClassMissing(bool missing) {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  s.logging_missing = missing;
}

NTSTATUS ZwSetImageLoadPolicy(uint64_t process_id, uint32_t policy) {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  s.image_policy[process_id] = policy;
  return STATUS_SUCCESS;
}

uint32_t ImageLoadPolicyOf(uint64_t process_id) {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  auto it = s.image_policy.find(process_id);
  return it == s.image_policy.end() ? 0 : it->second;
}

uint32_t RtlGetBuildNumber() {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  return s.build;
}

void SetBuildNumberForTesting(uint32_t build) {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  s.build = build;
}

void ResetProcessSettings() {
  ProcessSettingsState& s = Settings();
  std::lock_guard guard(s.lock);
  s.logging.clear();
  s.image_policy.clear();
  s.read_write_logging.clear();
  s.logging_missing = false;
  s.read_write_logging_missing = false;
  s.build = 26100;
}

}  // namespace kernelemu

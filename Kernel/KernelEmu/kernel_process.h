// Process objects of the kernel layer: the facts the kernel keeps for a
// process ({pid, create time}, parent, session, image path, token facts,
// protection), looked up among the processes a test or the host injected
// and then among the live processes of the machine; the running-process
// list; and the creation notice the process-creation callback receives.
// Thread-safe: the injected set is guarded by one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_status.h"

namespace kernelemu {

struct ProcessFacts {
  uint64_t process_id = 0;
  uint64_t parent_process_id = 0;
  uint32_t session_id = 0;
  uint64_t create_time = 0;   // 100 ns since 1601
  std::u16string image_path;  // NT path
  uint64_t authentication_id = 0;
  uint32_t integrity_level = 0x3000;
  uint32_t token_elevated = 0;
  uint32_t elevation_type = 1;
  uint8_t protection = 0;
  uint64_t exit_time = 0;
  int32_t exit_status = 0;
  // The "TSA://ProcUnique" attribute of the primary token, when it has one.
  bool has_unique_id = false;
  uint64_t unique_id_low = 0;
  uint64_t unique_id_high = 0;
  uint64_t start_key = 0;    // 0: the system gives none
  uint64_t peb_address = 0;  // environment block; 0 when unreadable
  // The pointer at environment block + 32; a live process's is read again
  // by ProbeEnvironmentBlock when asked, unless the host entered it.
  uint64_t process_parameters = 0;
  // The image header and the execute options (information class 34).
  uint16_t image_machine = 0xAA64;
  uint16_t dll_characteristics = 0;
  bool execute_options_known = false;
  uint32_t execute_options = 0;
  // The Linux user the process runs as (-1: not known, as for an injected
  // process); its token's user is that user's SID.
  int64_t linux_uid = -1;
  // Thread checks: Control Flow Guard, 32-bit emulation, the main image's
  // load address and file characteristics (0x20 large-address-aware).
  bool control_flow_guard = false;
  bool wow64 = false;
  uint64_t image_base = 0;
  uint16_t image_characteristics = 0;
};

// The facts of a live process that its task's start and its user name,
// made the same way on every road a live process is entered by (a lookup
// of a running one, its fork, its exec): the creation time (from
// `start_ticks`, clock ticks after boot as its stat line gives them), its
// token's process-unique id and its start key (none where `start_ticks` is
// 0), its environment block and process parameters (the places the
// emulation lays them out for every process), and the user `uid` (-1: not
// known, no token facts) with the token facts that user's token carries:
// integrity level, elevation, elevation type, session and logon. The
// user's groups, which decide whether it is an administrator, are read
// from the process's status file for a user other than root only; where
// they cannot be read the user counts as no administrator.
void BuildLiveProcessFacts(uint64_t pid, uint64_t start_ticks, int64_t uid, ProcessFacts* facts);
// The same token facts taken from `parent`'s, for a fork's child: a fork
// copies its parent's credentials whole, so a child of the same user has
// the same ones (another user's are read as above).
void BuildLiveForkFacts(uint64_t pid, uint64_t start_ticks, int64_t uid, const ProcessFacts& parent,
                        ProcessFacts* facts);

// A referenced process object; the facts stay as they were at lookup.
using ProcessObject = std::shared_ptr<const ProcessFacts>;

// STATUS_INVALID_PARAMETER for an unknown or ended process.
NTSTATUS PsLookupProcessByProcessId(uint64_t process_id, ProcessObject* process);

// While one lives on a thread, that thread reads a live process's facts
// once: the first lookup of a pid (found or not) answers every later
// lookup of that pid on the thread until the outermost scope ends. A
// reader that raises a batch of notices of operations already done (the
// file road's wake) holds one, so that the callbacks of a batch read
// /proc once per process instead of several times per operation.
// Injected processes are looked up as always. At most kMaxMemoised pids
// are kept; past that the memo starts afresh.
class ScopedProcessLookups {
 public:
  static constexpr size_t kMaxMemoised = 256;
  ScopedProcessLookups();
  ~ScopedProcessLookups();
  ScopedProcessLookups(const ScopedProcessLookups&) = delete;
  ScopedProcessLookups& operator=(const ScopedProcessLookups&) = delete;
};
// Within a scope of this thread, `facts` (a live process's, read by the
// caller and known to be its current facts) answer this thread's lookups
// of its pid as if the scope had read them, until the outermost scope
// ends; nothing outside a scope. Injected processes are looked up as
// always.
void MemoiseLiveProcess(ProcessObject facts);
// The reads of live processes' facts made so far, by every thread.
uint64_t LiveProcessReads();
// The 40 bytes at the start of a process's environment block, read while
// attached to it: STATUS_INVALID_ADDRESS when it has none or they cannot
// be read.
NTSTATUS ProbeEnvironmentBlock(uint64_t process_id, uint8_t out[40]);
// The user SID of a process's primary token (at most `size` bytes copied;
// `*length` gets its length): STATUS_NO_TOKEN when its user is not known,
// STATUS_BUFFER_TOO_SMALL when the SID does not fit.
NTSTATUS SeQueryProcessUserSid(uint64_t process_id, uint8_t* sid, uint32_t size, uint32_t* length);
// The ids of the running processes in order of creation time, then id.
std::vector<uint64_t> RunningProcessIds();

// Test and host control of the process world.
void InjectProcess(const ProcessFacts& facts);
void RemoveInjectedProcess(uint64_t process_id);
// Gives the injected process `process_id` its exit time and status where
// it lies, its other facts as they are; false (and nothing entered) when
// no such process was injected.
bool MarkInjectedProcessExited(uint64_t process_id, uint64_t exit_time, int32_t exit_status);
void ClearInjectedProcesses();
// Enters a live fork's child that is not entered yet, as a copy of its
// parent, when the parent is (entered from its exec): the facts a lookup
// of the child's /proc files gives (its parent, its own creation time and
// user, its parent's image and environment block, its protection, and
// what its task's start `start_ticks` names: BuildLiveForkFacts), made
// without reading them. Entering nothing when the child is known already
// (since this fork or a later exec: an entry of an earlier process of its
// pid gives way) or the parent is not.
enum class ForkEntry { kEntered, kChildKnown, kParentNotEntered };
ForkEntry EnterForkOfEnteredParent(uint64_t process_id, uint64_t parent_process_id,
                                   uint64_t create_time, uint64_t start_ticks, int64_t linux_uid);
// The same for a parent that is not entered, as a copy of `parent`: the
// facts a lookup of the parent gave (its image and environment block).
// kParentNotEntered when the parent is entered by now (its exec came
// meanwhile): the caller's facts may be of its earlier image.
ForkEntry EnterForkOfParent(uint64_t process_id, const ProcessFacts& parent, uint64_t create_time,
                            uint64_t start_ticks, int64_t linux_uid);
// Whether the live processes of the machine are seen (on by default): a
// control that tests drive; the host leaves it on.
void SetLiveProcessesVisible(bool visible);

// What the process-creation callback is told of a new process. The callback
// writes only `creation_status`, and calls `allowed_early` where it is set.
struct CreateNotice {
  uint64_t parent_process_id = 0;
  uint64_t creating_process_id = 0;
  uint64_t creating_thread_id = 0;
  std::u16string image_file_name;
  std::u16string command_line;
  bool file_open_name_available = true;
  // The image's file object, when the notice has one.
  bool file_object_present = false;
  std::u16string file_device_name;  // the object name of the file's device
  std::u16string file_name;         // the file object's name on that device
  uint32_t file_object_flags = 0;
  uint64_t file_creation_time = 0;
  bool file_identity_present = false;
  uint8_t file_identity[32] = {};
  NTSTATUS creation_status = STATUS_SUCCESS;
  // Set by a caller that can let the process start before the callback
  // returns: the callback may call it once, from any thread, when the
  // creation is allowed (its status stays success) and all that must come
  // before the process runs is done; the process may start then.
  std::function<void()> allowed_early;
};

}  // namespace kernelemu

namespace kernelemu {

// The NT device path ("\Device\HarddiskVolumeN\...") of an absolute Linux
// path; the Linux path as UTF-16 when it lies on no known volume.
std::u16string NtPathOfLinuxPath(const std::string& linux_path);

}  // namespace kernelemu

namespace kernelemu {

// Per-process settings the driver writes that Linux has no place for:
// the kernel's process logging bits (information class 96), the older
// one-byte read/write logging switch (class 87) and the image-load
// mitigation policy. Kept as state a test reads. A system without a class
// (SetLoggingClassMissing, SetReadWriteLoggingClassMissing) refuses it.
NTSTATUS ZwQueryProcessLogging(uint64_t process_id, uint32_t* bits);
NTSTATUS ZwSetProcessLogging(uint64_t process_id, uint32_t bits);
// Controls that tests drive: a system without the class.
void SetLoggingClassMissing(bool missing);
NTSTATUS ZwQueryProcessReadWriteLogging(uint64_t process_id, uint8_t* bits);
NTSTATUS ZwSetProcessReadWriteLogging(uint64_t process_id, uint8_t bits);
void SetReadWriteLoggingClassMissing(bool missing);
NTSTATUS ZwSetImageLoadPolicy(uint64_t process_id, uint32_t policy);
uint32_t ImageLoadPolicyOf(uint64_t process_id);
// The build number of the system the driver runs on (26100 unless a test
// set another).
uint32_t RtlGetBuildNumber();
void SetBuildNumberForTesting(uint32_t build);
void ResetProcessSettings();

}  // namespace kernelemu

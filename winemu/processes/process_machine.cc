/*
 * Answers which machine a process's program is built for, using the ELF header behind
 * /proc/<pid>/exe. A query first checks its arguments, then the pid, then whether the process is
 * emulated, then WOW64, and reads the header for a native machine only when none of those decided.
 * Test overrides live in one map under a lock and are consulted by Wow64Machine before any file is
 * read.
 */
#include "winemu/processes/process_machine.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

// The machines tests give processes.
struct MachineOverrides {
  std::mutex lock;
  std::map<DWORD, uint16_t> machines;
};

MachineOverrides& Overrides() {
  // Allocated once and never freed, so a call made during program exit still finds a live lock and
  // map.
  static MachineOverrides* overrides = new MachineOverrides;
  return *overrides;
}

// The machine of a process's executable from its ELF header:
// IMAGE_FILE_MACHINE_UNKNOWN for a machine without a Windows name; false when
// the executable cannot be read or is no ELF image.
bool ReadImageMachine(DWORD pid, uint16_t* machine) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char header[EI_NIDENT + 4] = {};
  const ssize_t got = fd >= 0 ? ::pread(fd, header, sizeof(header), 0) : -1;
  if (fd >= 0) ::close(fd);
  // A failed open or read leaves got at -1; the signed cast keeps -1 below 20, where an unsigned
  // comparison would make it huge and let the zeroed header through.
  if (got < static_cast<ssize_t>(sizeof(header)) || std::memcmp(header, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  // e_machine follows the 16 identification bytes and the 2-byte e_type, so it sits at offsets 18
  // and 19, low byte first: B7 00 gives 183, EM_AARCH64.
  switch (static_cast<uint16_t>(header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8))) {
    case EM_AARCH64:
      *machine = IMAGE_FILE_MACHINE_ARM64;
      break;
    case EM_X86_64:
      *machine = IMAGE_FILE_MACHINE_AMD64;
      break;
    case EM_386:
      *machine = IMAGE_FILE_MACHINE_I386;
      break;
    case EM_ARM:
      *machine = IMAGE_FILE_MACHINE_ARMNT;
      break;
    default:
      *machine = IMAGE_FILE_MACHINE_UNKNOWN;
      break;
  }
  return true;
}

}  // namespace

namespace internal {

uint16_t Wow64Machine(DWORD pid) {
  {
    MachineOverrides& overrides = Overrides();
    std::lock_guard<std::mutex> hold(overrides.lock);
    auto it = overrides.machines.find(pid);
    // An override is returned as it stands, without the 32-bit filter below; a stored 0 therefore
    // reports a native process and skips the ELF read.
    if (it != overrides.machines.end()) return it->second;
  }
  uint16_t machine = IMAGE_FILE_MACHINE_UNKNOWN;
  if (!ReadImageMachine(pid, &machine)) return IMAGE_FILE_MACHINE_UNKNOWN;
  return machine == IMAGE_FILE_MACHINE_I386 || machine == IMAGE_FILE_MACHINE_ARMNT
             ? machine
             : IMAGE_FILE_MACHINE_UNKNOWN;
}

}  // namespace internal

void SetProcessMachineForTesting(DWORD pid, std::optional<uint16_t> machine) {
  MachineOverrides& overrides = Overrides();
  std::lock_guard<std::mutex> hold(overrides.lock);
  if (machine) {
    overrides.machines[pid] = *machine;
  } else {
    overrides.machines.erase(pid);
  }
}

bool GetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS info_class, void* info,
                           DWORD size) {
  if (info_class != ProcessMachineTypeInfo || info == nullptr ||
      size < sizeof(PROCESS_MACHINE_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD pid = GetProcessId(process);
  if (pid == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  PROCESS_MACHINE_INFORMATION out;
  if (internal::IsEmulatedProcess(pid)) {
    // A process with emulated 64-bit Arm threads and memory.
    out.ProcessMachine = IMAGE_FILE_MACHINE_ARM64;
    out.MachineAttributes = 0x1;
    std::memcpy(info, &out, sizeof(out));
    return true;
  }
  uint16_t wow64_machine = IMAGE_FILE_MACHINE_UNKNOWN;
  uint16_t native = IMAGE_FILE_MACHINE_UNKNOWN;
  if (IsWow64Process2(process, &wow64_machine, &native) &&
      wow64_machine != IMAGE_FILE_MACHINE_UNKNOWN) {
    out.ProcessMachine = wow64_machine;
    out.MachineAttributes = 0x1 | 0x4;
  } else {
    // An ELF file for an unlisted machine still succeeds here, with ProcessMachine 0; only an
    // unreadable or non-ELF executable fails.
    if (!ReadImageMachine(pid, &out.ProcessMachine)) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    out.MachineAttributes = 0x1;
  }
  std::memcpy(info, &out, sizeof(out));
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace winemu

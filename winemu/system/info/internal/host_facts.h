// Facts of the Linux host that several emulated facilities report: the
// processor (from /proc/cpuinfo), the firmware strings (from
// /sys/class/dmi/id, absent in many containers), the host name and the
// memory figures (from /proc/meminfo). The registry seeding, the WMI class
// catalogue and the system-information calls read them here, so they agree.
// Thread-safe: every function reads the files anew and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace winemu::internal {

struct ProcessorFacts {
  std::string name;      // "model name", or a description built from the Arm ids
  std::string vendor;    // "vendor_id", or the Arm implementer's name
  uint32_t mhz = 0;      // "cpu MHz" (0 when the host does not tell)
  uint32_t logical = 1;  // online processors
  uint32_t cores = 1;    // distinct (physical id, core id) pairs, at least 1
};
ProcessorFacts ReadProcessorFacts();

// A /sys/class/dmi/id file's first line without trailing blanks; nothing
// when the file cannot be read or is empty.
std::optional<std::string> ReadDmiField(const char* name);

// The computer name a Windows installation on this host has: the host
// name's first label in upper case, cut to 15 characters, characters other
// than letters, digits and '-' replaced by '-'; "TARNVIK-HOST" when the
// host name is empty.
std::string ComputerNameFromHost();

struct MemoryFacts {
  uint64_t total = 0;       // MemTotal, bytes
  uint64_t available = 0;   // MemAvailable (MemFree when absent), bytes
  uint64_t swap_total = 0;  // bytes
  uint64_t swap_free = 0;   // bytes
  uint64_t committed = 0;   // Committed_AS, bytes
};
// False when /proc/meminfo cannot be read or lacks MemTotal.
bool ReadMemoryFacts(MemoryFacts* out);

// 16 random bytes from the kernel (false when it gives none).
bool RandomBytes16(uint8_t out[16]);
// A random (version 4) UUID as 36 characters, upper or lower case.
std::string RandomUuidText(bool upper_case);

}  // namespace winemu::internal

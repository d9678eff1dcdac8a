/*
 * Answers questions about another process's memory through its handle: the region at an address, a
 * bulk read, and the name of a mapped file. Both query calls resolve the handle, ask the emulated
 * regions first because these lie over the live mappings, and only then look at the Linux
 * mappings. A live lookup uses the one-address query on the process object's maps descriptor and
 * falls back to parsing the whole maps file where the kernel lacks that query. The query calls
 * report failure as 0 with the last error set, while the bulk read just returns false.
 */
#include "winemu/processes/memory/process_memory.h"

#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/internal/environment_block_memory.h"
#include "winemu/processes/internal/proc_maps.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {

namespace {

// Must stay a power of two, because addresses are rounded down with ~(kPage - 1): 0x12345 becomes
// 0x12000.
constexpr uint64_t kPage = 4096;

// Either query right is enough. On null the last error is already set, so callers just return 0;
// the shared pointer keeps the object valid for the rest of the call.
std::shared_ptr<internal::ProcessObject> QueryableProcess(HANDLE process) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) SetLastError(error);
  return object;
}

// An ended process and an unreadable maps file give the caller the same error.
bool ReadMapsOf(const internal::ProcessObject& object,
                std::vector<internal::ProcMapping>* mappings) {
  if (!object.IsAlive() || !internal::ReadProcMaps(object.pid(), mappings)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// The name into the caller's buffer, NUL-terminated and cut to fit.
DWORD CopyName(const WString& native, char16_t* buffer, DWORD capacity) {
  // Must come before the subtraction below: with a capacity of 0, capacity - 1 would wrap to a
  // huge count.
  if (capacity == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The strict comparison leaves room for the NUL: a 10-character name is stored whole with
  // capacity 11, but with capacity 8 it is cut to 7 characters and 7 is returned.
  const size_t count = native.size() < capacity ? native.size() : capacity - 1;
  std::memcpy(buffer, native.data(), count * sizeof(char16_t));
  buffer[count] = 0;
  return static_cast<DWORD>(count);
}

}  // namespace

// The region of a live mapping (the synthetic environment block included).
static size_t LiveVirtualQuery(const internal::ProcessObject& process, uint64_t address,
                               MEMORY_BASIC_INFORMATION* info);

// The answer describes the part of a region from the queried page onwards, not from the region's
// own start, unless an emulated region answers with its own base and size.
size_t VirtualQueryEx(HANDLE process, uint64_t address, MEMORY_BASIC_INFORMATION* info,
                      size_t length) {
  auto object = QueryableProcess(process);
  if (!object) return 0;
  if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  if (!object->IsAlive()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  const uint64_t page = address & ~(kPage - 1);
  // Emulated regions lie over the live mappings; a live region is cut where
  // the next emulated one starts.
  internal::EmulatedQuery emulated;
  // Stays 0 when no emulated region follows the address, which skips the adjustments after the
  // live query.
  uint64_t next_emulated = 0;
  if (internal::QueryEmulatedRegion(object->pid(), address, &emulated, &next_emulated)) {
    *info = MEMORY_BASIC_INFORMATION{};
    info->BaseAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(emulated.base));
    info->AllocationBase = reinterpret_cast<void*>(static_cast<uintptr_t>(emulated.allocationBase));
    info->AllocationProtect = emulated.protect;
    info->RegionSize = emulated.size;
    info->State = emulated.state;
    info->Protect = emulated.protect;
    info->Type = emulated.type;
    return sizeof(MEMORY_BASIC_INFORMATION);
  }
  const size_t live = LiveVirtualQuery(*object, address, info);
  if (next_emulated != 0) {
    // Past the last Linux mapping the live query fails, yet an emulated region still lies ahead,
    // so the space up to it is free. With the page at 0x7000 and the next emulated region at
    // 0x9000, RegionSize is 0x2000. Other errors, such as ERROR_ACCESS_DENIED, are passed on.
    if (live == 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
      *info = MEMORY_BASIC_INFORMATION{};
      info->BaseAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(page));
      info->RegionSize = next_emulated - page;
      info->State = MEM_FREE;
      info->Protect = PAGE_NOACCESS;
      return sizeof(MEMORY_BASIC_INFORMATION);
    }
    // A live region from 0x10000 of size 0x8000 with an emulated one at 0x14000 is cut to 0x4000,
    // so a caller stepping by RegionSize lands on the emulated region instead of jumping over it.
    if (live != 0 && page + info->RegionSize > next_emulated) {
      info->RegionSize = next_emulated - page;
    }
  }
  return live;
}

static size_t LiveVirtualQuery(const internal::ProcessObject& process, uint64_t address,
                               MEMORY_BASIC_INFORMATION* info) {
  const internal::ProcessObject* object = &process;
  const uint64_t page = address & ~(kPage - 1);
  // The synthetic environment block is no Linux mapping; its pages read as
  // ReadProcessMemory serves them. The machine is read only for the 32-bit
  // block's addresses.
  const bool synthetic = internal::InEnvironmentBlockRange(page, false) ||
                         (internal::InEnvironmentBlockRange(page, true) &&
                          internal::Wow64Machine(object->pid()) == IMAGE_FILE_MACHINE_I386);
  if (synthetic) {
    *info = MEMORY_BASIC_INFORMATION{};
    info->BaseAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(page));
    info->AllocationBase = info->BaseAddress;
    info->AllocationProtect = PAGE_READONLY;
    info->RegionSize = kPage;
    info->State = MEM_COMMIT;
    info->Protect = PAGE_READONLY;
    info->Type = MEM_PRIVATE;
    return sizeof(MEMORY_BASIC_INFORMATION);
  }
  internal::ProcMapping found;
  bool have = false;
  // A found mapping may cover the page or be the next one above it; the comparison with m.start
  // further down tells the two apart.
  switch (internal::QueryProcMappingAt(object->MapsDescriptor(), page, &found)) {
    case internal::MappingQuery::kFound:
      have = true;
      break;
    case internal::MappingQuery::kNone:
      break;
    case internal::MappingQuery::kUnsupported: {
      // Without the kernel's query: the first mapping that ends after the
      // page, from the whole maps file.
      std::vector<internal::ProcMapping> mappings;
      if (!ReadMapsOf(*object, &mappings)) return 0;
      for (internal::ProcMapping& m : mappings) {
        // The maps file is in ascending address order, so the first mapping that passes this test
        // is the covering one or, in a gap, the nearest above.
        if (page < m.end) {
          found = std::move(m);
          have = true;
          break;
        }
      }
      break;
    }
  }
  if (!have) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const internal::ProcMapping& m = found;
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(page));
  // AllocationBase stays null from the reset above. For a page at 0x5000 and a next mapping at
  // 0x8000, RegionSize is 0x3000.
  if (page < m.start) {
    // The gap before the next mapping.
    info->RegionSize = m.start - page;
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    return sizeof(MEMORY_BASIC_INFORMATION);
  }
  // The base is that of this single Linux mapping, so a library mapped in several parts reports a
  // different AllocationBase for each part.
  info->AllocationBase = reinterpret_cast<void*>(static_cast<uintptr_t>(m.start));
  info->RegionSize = m.end - page;
  const DWORD protect = internal::MappingProtection(m);
  info->AllocationProtect = protect;
  if (protect == PAGE_NOACCESS) {
    info->State = MEM_RESERVE;
    info->Protect = 0;
  } else {
    info->State = MEM_COMMIT;
    info->Protect = protect;
  }
  // Tested before the path, since a mapping that belongs to an image has a file behind it too and
  // would otherwise count as MEM_MAPPED.
  if (m.image) {
    info->Type = MEM_IMAGE;
  } else if (!m.path.empty() || m.shared) {
    info->Type = MEM_MAPPED;
  } else {
    info->Type = MEM_PRIVATE;
  }
  return sizeof(MEMORY_BASIC_INFORMATION);
}

bool ReadCommittedMemory(HANDLE process, uint64_t address, void* buffer, size_t size) {
  // The sum test rejects ranges that wrap past the top of the address space, so `last` below
  // cannot be smaller than `address`.
  if (buffer == nullptr || size == 0 || address + size < address) return false;
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, PROCESS_VM_READ, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION,
      &error);
  if (!object || !object->IsAlive() || internal::IsEmulatedProcess(object->pid())) return false;
  // The synthetic block's pages (the 32-bit ones whatever the machine) are
  // answered by the calls themselves.
  const uint64_t last = address + size - 1;
  for (uint64_t page = address & ~(kPage - 1); page <= last; page += kPage) {
    if (internal::InEnvironmentBlockRange(page, true)) return false;
    // On the topmost page the increment would wrap to 0, which is still <= last, and the loop
    // would not end.
    if (page > UINT64_MAX - kPage) break;
  }
  // A Linux mapping that can be read is committed memory with access (one
  // without any is reserved, a gap free), so a whole read is what the
  // region-by-region answer would have read.
  iovec local{buffer, size};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
  const ssize_t got =
      ::process_vm_readv(static_cast<pid_t>(object->pid()), &local, 1, &remote, 1, 0);
  // process_vm_readv may stop early and return a short count. That is a failure here, although the
  // buffer may already hold some of the bytes.
  return got >= 0 && static_cast<size_t>(got) == size;
}

DWORD K32GetMappedFileNameW(HANDLE process, uint64_t address, char16_t* buffer, DWORD capacity) {
  auto object = QueryableProcess(process);
  if (!object) return 0;
  // The pid string for the fault lookup is built only when some fault is set.
  if (AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("GetMappedFileName", std::to_string(object->pid()), &code)) {
      SetLastError(static_cast<DWORD>(code));
      return 0;
    }
  }
  if (!object->IsAlive()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  WString native;
  if (internal::EmulatedMappedName(object->pid(), address, &native)) {
    // An emulated region without a name ends the search: a file mapped underneath it is not
    // reported.
    if (native.empty()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return 0;
    }
    return CopyName(native, buffer, capacity);
  }
  std::string linux_path;
  internal::ProcMapping found;
  switch (internal::QueryProcMappingAt(object->MapsDescriptor(), address, &found)) {
    case internal::MappingQuery::kFound:
      // The mapping returned may start above the address; its file must not be reported for an
      // address in the gap before it.
      if (address >= found.start) linux_path = found.path;
      break;
    case internal::MappingQuery::kNone:
      break;
    case internal::MappingQuery::kUnsupported: {
      std::vector<internal::ProcMapping> mappings;
      if (!ReadMapsOf(*object, &mappings)) return 0;
      for (const internal::ProcMapping& m : mappings) {
        if (address >= m.start && address < m.end) {
          linux_path = m.path;
          break;
        }
      }
      break;
    }
  }
  WString dos;
  // The name goes from Linux path to DOS path to device path; failure at either step reads the
  // same as no file being mapped.
  if (linux_path.empty() || !LinuxPathToDos(linux_path, &dos) ||
      !DosPathToDevicePath(dos, &native)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return 0;
  }
  return CopyName(native, buffer, capacity);
}

}  // namespace winemu

/*
 * Builds a list of likely callers for a thread in another process from a brief snapshot of it.
 * CaptureCreatorFrames suspends the thread, copies its registers and part of its stack, and
 * resumes it before the slower work starts. It then lists the process's committed regions, looks
 * up each stack word in them and keeps those that follow a call instruction. SummariseModules
 * turns the resulting frames into one line of module names.
 */
#include "protections/memory/thread_monitor/creator_stack.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/process/process_image_paths.h"
#include "protections/memory/thread_monitor/thread_monitor_records.h"
#include "winemu/base/handles.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace ThreadMonitorCreatorStack {
namespace {

constexpr uint32_t kContextControl = winemu::CONTEXT_ARM64 | 0x3;
// Bounds the queries and not the results: regions that are not committed use up the count too.
constexpr size_t kMaxRegions = 8192;

// The committed regions of the process, in address order.
std::vector<CommittedRegion> RegionsOf(winemu::HANDLE process) {
  std::vector<CommittedRegion> regions;
  uint64_t address = 0;
  for (size_t i = 0; i < kMaxRegions; ++i) {
    winemu::MEMORY_BASIC_INFORMATION info{};
    if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0) break;
    const uint64_t base = reinterpret_cast<uint64_t>(info.BaseAddress);
    // An empty region, or one whose end wraps or does not pass `address`, would make the walk
    // repeat itself, so it ends here.
    if (info.RegionSize == 0 || base + info.RegionSize <= address) break;
    if (info.State == winemu::MEM_COMMIT) {
      CommittedRegion region;
      region.baseAddress = base;
      region.allocationBase = reinterpret_cast<uint64_t>(info.AllocationBase);
      region.allocationProtect = info.AllocationProtect;
      region.regionSize = info.RegionSize;
      region.state = info.State;
      region.protect = info.Protect;
      region.type = info.Type;
      regions.push_back(region);
    }
    address = base + info.RegionSize;
  }
  return regions;
}

// Needs the regions sorted by base, as RegionsOf returns them. With regions 0x1000-0x2000 and
// 0x5000-0x6000, address 0x1800 finds the second as upper bound, steps back to the first and lies
// within it; 0x3000 steps back to the same one but is past its end, giving null. The pointer is
// into the vector and lasts as long as that is unchanged.
const CommittedRegion* RegionAt(const std::vector<CommittedRegion>& regions, uint64_t address) {
  auto it = std::upper_bound(
      regions.begin(), regions.end(), address,
      [](uint64_t a, const CommittedRegion& region) { return a < region.baseAddress; });
  if (it == regions.begin()) return nullptr;
  --it;
  return address < it->baseAddress + it->regionSize ? &*it : nullptr;
}

bool Executable(const CommittedRegion& region) {
  return (region.protect & kProtectExecutableMask) != 0 && (region.protect & kProtectGuard) == 0;
}

bool FileBacked(const CommittedRegion& region) {
  return region.type == winemu::MEM_IMAGE || region.type == winemu::MEM_MAPPED;
}

StackFrame FrameAt(winemu::HANDLE process, const CommittedRegion& region, uint64_t address) {
  StackFrame frame;
  frame.address = address;
  frame.region = region;
  WString path;
  if (FileBacked(region) &&
      PlatformProcesses::GetMappedFileName(process, address, path) == kStatusSuccess &&
      !path.empty()) {
    // Lowers ASCII letters only; other characters of the path stay as they are.
    for (char16_t& c : path) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    frame.modulePath = std::move(path);
  } else {
    // "Unknown" means a file backs the memory but its name could not be had. "Unbacked" can arise
    // only for the program counter, as stack words outside file-backed memory are skipped.
    frame.modulePath = FileBacked(region) ? u"Unknown" : u"Unbacked";
  }
  return frame;
}

// The length of an FF /2 call whose ModRM byte is `modrm`.
size_t IndirectCallLength(uint8_t modrm) {
  // The top two bits choose the displacement and the low three the operand. FF 54 24 08 has ModRM
  // 0x54, so mod 1 and rm 4: 3 bytes plus one SIB byte is 4.
  const uint8_t mod = modrm >> 6;
  const uint8_t rm = modrm & 7;
  if (mod == 3) return 2;
  const size_t sib = rm == 4 ? 1 : 0;
  if (mod == 0) return rm == 5 ? 6 : 2 + sib;  // rip-relative: disp32
  return (mod == 1 ? 3 : 6) + sib;
}

}  // namespace

// x86 code cannot be decoded backwards reliably, so each possible length is tried and accepted if
// the bytes at that distance encode a call of just that length. Other bytes can match by chance,
// so true means plausible and not proven.
bool EndsWithCall(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return false;
  if (count >= 5 && bytes[count - 5] == 0xE8) return true;
  for (size_t length = 2; length <= 7 && length <= count; ++length) {
    const uint8_t* at = bytes + count - length;
    if (at[0] != 0xFF || ((at[1] >> 3) & 7) != 2) continue;
    // A SIB byte with no base register carries a disp32 of its own.
    size_t expected = IndirectCallLength(at[1]);
    // FF 14 C5 and four more bytes: IndirectCallLength gives 3, the SIB byte C5 has base 5, and
    // the 4 added make 7. The length test comes before at[2], which would lie past the buffer for
    // a length of 2.
    if ((at[1] >> 6) == 0 && (at[1] & 7) == 4 && length >= 3 && (at[2] & 7) == 5) expected += 4;
    if (expected == length) return true;
  }
  // With a REX prefix (41 FF D0: call r8).
  for (size_t length = 3; length <= 8 && length <= count; ++length) {
    const uint8_t* at = bytes + count - length;
    // Accepts prefixes 0x40 to 0x4F. The prefix moves the opcode and ModRM one byte on and adds
    // one to the expected length.
    if ((at[0] & 0xF0) != 0x40 || at[1] != 0xFF || ((at[2] >> 3) & 7) != 2) continue;
    if (IndirectCallLength(at[2]) + 1 == length) return true;
  }
  return false;
}

std::vector<StackFrame> CaptureCreatorFrames(uint32_t pid, uint32_t tid) {
  std::vector<StackFrame> frames;
  // Threads of this process are refused as well: ptrace cannot attach within its own thread group.
  if (pid == 0 || tid == 0 || pid == static_cast<uint32_t>(::getpid())) return frames;
  winemu::HANDLE thread =
      winemu::OpenThread(winemu::THREAD_SUSPEND_RESUME | winemu::THREAD_GET_CONTEXT, false, tid);
  if (!IsUsableHandle(thread)) return frames;
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, pid);
  if (!IsUsableHandle(process)) {
    (void)winemu::CloseHandle(thread);
    return frames;
  }
  uint64_t pc = 0;
  uint64_t sp = 0;
  std::vector<uint8_t> stack;
  {
    // The creator stands still only while its registers and stack are read.
    winemu::ScopedRealThreadHolding holding;
    if (winemu::SuspendThread(thread) != 0xFFFFFFFF) {
      winemu::ARM64_NT_CONTEXT context;
      context.ContextFlags = kContextControl;
      if (winemu::GetThreadContext(thread, &context)) {
        pc = context.Pc;
        sp = context.Sp;
        winemu::MEMORY_BASIC_INFORMATION info{};
        if (sp != 0 && winemu::VirtualQueryEx(process, sp, &info, sizeof(info)) != 0) {
          // The stack grows down, so callers lie above `sp`. The read stops at the region's end:
          // with `sp` 0x100 bytes below it, 256 bytes are read.
          const uint64_t end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
          const size_t size = static_cast<size_t>(
              std::min<uint64_t>(end > sp ? end - sp : 0, kMaxScannedStackBytes));
          stack.resize(size);
          size_t read = 0;
          (void)winemu::ReadProcessMemory(process, sp, stack.data(), size, &read);
          // Cut to what was really read, so the zero fill of a short or failed read is not scanned
          // as stack words.
          stack.resize(read);
        }
      }
      (void)winemu::ResumeThread(thread);
    }
  }
  (void)winemu::CloseHandle(thread);
  if (pc == 0 && stack.empty()) {
    (void)winemu::CloseHandle(process);
    return frames;
  }
  // The creator is running again by now, so mappings may have changed since the snapshot. An
  // address that is no longer in a committed region yields no frame.
  const std::vector<CommittedRegion> regions = RegionsOf(process);
  // The program counter is known to be code in use, so it needs no file behind it and no call
  // before it, unlike the stack words below.
  if (const CommittedRegion* region = RegionAt(regions, pc); region && Executable(*region)) {
    frames.push_back(FrameAt(process, *region, pc));
  }
  for (size_t at = 0; at + 8 <= stack.size() && frames.size() < kMaxFrames; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, stack.data() + at, 8);
    const CommittedRegion* region = RegionAt(regions, word);
    if (region == nullptr || !Executable(*region) || !FileBacked(*region)) continue;
    // The shortest call is two bytes long, so an address nearer to the region's start cannot
    // follow one inside it.
    if (word - region->baseAddress < 2) continue;
    uint8_t before[8] = {};
    // Clipped at the region's start so as not to read into whatever lies below: a word 5 bytes in
    // reads 5 bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(8, word - region->baseAddress));
    size_t read = 0;
    if (!winemu::ReadProcessMemory(process, word - want, before, want, &read) || read != want)
      continue;
    if (!EndsWithCall(before, want)) continue;
    frames.push_back(FrameAt(process, *region, word));
  }
  (void)winemu::CloseHandle(process);
  return frames;
}

// Frames in a.so, a.so, b.so, a.so give "a.so, b.so, a.so", since only neighbours are merged. The
// comparison uses the file name alone, so neighbours of the same name from different directories
// merge too.
WString SummariseModules(const std::vector<StackFrame>& frames) {
  WString summary;
  WString last;
  for (const StackFrame& frame : frames) {
    const size_t slash = frame.modulePath.find_last_of(u"\\/");
    const WString name =
        slash == WString::npos ? frame.modulePath : frame.modulePath.substr(slash + 1);
    if (!summary.empty() && name == last) continue;
    if (!summary.empty()) summary += u", ";
    summary += name;
    last = name;
  }
  return summary;
}

}  // namespace ThreadMonitorCreatorStack

#include "events/sources/call_stack_fields.h"

#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/caches/lru_cache.h"
#include "core/logging/unit_trace.h"
#include "driverlink/kernel_commands.h"
#include "events/introspection/export_symbols.h"
#include "platform/api_utils.h"
#include "platform/generic_utils.h"
#include "platform/process/process_image_paths.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/handles.h"
#include "winemu/processes/processes.h"

namespace EventsUtils {

namespace {

constexpr char kUnit[] = "EventsUtils";
constexpr size_t kMaxFrames = sizeof(wire::CallStackRecord::frames) / sizeof(wire::StackFrameEntry);
constexpr size_t kMaxCallSites =
    sizeof(wire::CallStackRecord::code_blocks) / sizeof(wire::CodeBlock);
constexpr uint32_t kPageExecuteRead = 0x20;
constexpr uint64_t kPageSize = 4096;
// A call-site slot: this many bytes before the call site, as many after.
constexpr size_t kCallSiteHalf = sizeof(wire::CodeBlock::code) / 2;
// Bit 0 of the record's flags: a hardware breakpoint was set in the thread.
constexpr uint8_t kCaptureHardwareBreakpoint = 0x1;

// One address of one process (no padding: the cache's byte hash applies).
struct ModulePathKey {
  uint64_t stamp;
  uint64_t address;
  uint32_t pid;
  uint32_t zero;
  bool operator==(const ModulePathKey&) const = default;
};

LruCache<ModulePathKey, WString>& ModulePathCache() {
  static auto* cache = new LruCache<ModulePathKey, WString>(4096);
  return *cache;
}

// The drive-letter form of a device path: through the volume device cache
// when there is one and it knows the volume, else letter by letter.
NimboStatus DevicePathToDrivePath(const WString& device, WString& out) {
  if (const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance()) {
    if (volumes->DevicePathToDosPath(device, out) == kStatusSuccess) return kStatusSuccess;
  }
  return PlatformProcesses::NativePathToDosPath(device, out);
}

// Lower-case hexadecimal digits of the bytes.
std::string HexOf(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

WString HexNumber(uint64_t value) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  char16_t digits[16];
  size_t count = 0;
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  WString text;
  while (count > 0) text += digits[--count];
  return text;
}

// The fields one decoding writes, on an event or on a process's parent.
struct StackTarget {
  void (*setFrames)(Event&, const std::vector<StackFrameNested>&);
  void (*setSummary)(Event&, const WString&);
  void (*setUnbacked)(Event&, bool);
  void (*setBreakpoint)(Event&, bool);
  // The process whose thread the stack is of.
  uint32_t (*pidOf)(const Event&);
};

NimboStatus DecodeInto(Event& event, std::vector<uint8_t> raw, const StackTarget& target) {
  if (raw.size() != sizeof(wire::CallStackRecord)) {
    return TK_UNIT_FAIL(kUnit, kStatusDataSizeIsIncorrect);
  }
  const uint8_t flags = raw[offsetof(wire::CallStackRecord, capture_flags)];
  if ((flags & kCaptureHardwareBreakpoint) != 0) target.setBreakpoint(event, true);
  WString summary;
  std::vector<StackFrameNested> frames;
  bool unbacked = false;
  const StackProcess process = StackProcessOf(raw, target.pidOf(event));
  const NimboStatus status = DecodeRawCallstack(raw, process, summary, frames, unbacked);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (!summary.empty()) target.setSummary(event, summary);
  if (!frames.empty()) target.setFrames(event, frames);
  if (unbacked) target.setUnbacked(event, true);
  return kStatusSuccess;
}

}  // namespace

std::string PageProtectionToLetters(uint32_t protection) {
  static constexpr struct {
    uint32_t bit;
    const char* letters;
  } kAccess[] = {{0x1, "---"},  {0x2, "R--"},  {0x4, "RW-"},  {0x8, "RC-"},
                 {0x10, "--X"}, {0x20, "R-X"}, {0x40, "RWX"}, {0x80, "RCX"}};
  for (const auto& access : kAccess) {
    if ((protection & access.bit) != 0) return access.letters;
  }
  return "   ";
}

NimboStatus SymbolizeAddress(const WString& path, uint32_t offset, bool resolve, WString& text,
                             bool symbolRequired) {
  ExportSymbol symbol;
  if (resolve && LookupExportSymbol(path, offset, symbol) == kStatusSuccess) {
    const uint32_t displacement = offset - symbol.offset;
    WString name(symbol.name.begin(), symbol.name.end());
    // ntdll's Zw entry points are the Nt ones under their other name.
    if (name.size() >= 2 && name.compare(0, 2, u"Zw") == 0 && path.size() > 9 &&
        path.find(u"\\ntdll.dll") != WString::npos) {
      name.replace(0, 2, u"Nt");
    }
    if (displacement == 0) {
      text = path + u"!" + name;
    } else {
      if (symbolRequired) return kStatusNotFound;
      text = path + u"!" + name + u"+0x" + HexNumber(displacement);
    }
    return kStatusSuccess;
  }
  if (symbolRequired) return kStatusNotFound;
  text = path + u"+0x" + HexNumber(offset);
  return kStatusWarningNotFound;
}

StackProcess StackProcessOf(const std::vector<uint8_t>& bytes, uint32_t pid) {
  StackProcess process;
  if (bytes.size() != sizeof(wire::CallStackRecord)) return process;
  wire::CallStackRecord record;
  std::memcpy(&record, bytes.data(), sizeof record);
  if (record.process_id != 0) {
    process.pid = record.process_id;
    process.stamp = record.process_create_time;
    return process;
  }
  if (pid == 0) return process;
  process.pid = pid;
  // The start key tells this process from an earlier one of the same pid,
  // so the cached paths of the one are never the other's.
  winemu::HANDLE handle =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (handle != nullptr) {
    uint64_t key = 0;
    if (WinApi::QueryProcessStartKey(handle, 0, &key) == kStatusSuccess) process.stamp = key;
    winemu::CloseHandle(handle);
  }
  return process;
}

NimboStatus FrameModulePath(const StackProcess& process, uint64_t address, WString& path) {
  if (address == 0 || process.pid == 0) return kStatusNotFound;
  const ModulePathKey key{process.stamp, address, process.pid, 0};
  if (ModulePathCache().Get(key, path) == kStatusSuccess) return kStatusSuccess;
  std::u16string device;
  TK_RETURN_IF_ERROR(
      KernelComms::GetImagePathForAddress(process.pid, process.stamp, address, device));
  WString converted;
  TK_RETURN_IF_ERROR(DevicePathToDrivePath(device, converted));
  (void)ModulePathCache().Put(key, converted);
  path = std::move(converted);
  return kStatusSuccess;
}

void ClearModulePathCacheForTesting() { ModulePathCache().Clear(); }

NimboStatus DecodeRawCallstack(const std::vector<uint8_t>& bytes, const StackProcess& process,
                               WString& summary, std::vector<StackFrameNested>& frames,
                               bool& unbacked) {
  if (bytes.size() != sizeof(wire::CallStackRecord)) {
    return TK_UNIT_FAIL(kUnit, kStatusDataSizeIsIncorrect);
  }
  wire::CallStackRecord record;
  std::memcpy(&record, bytes.data(), sizeof record);
  // Counts beyond the record's slots are refused rather than read past
  // its end.
  if (record.frame_count > kMaxFrames || record.code_blocks_used > kMaxCallSites) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidValue);
  }
  WString previous;
  for (size_t i = 0; i < record.frame_count; ++i) {
    const wire::StackFrameEntry& slot = record.frames[i];
    const uint32_t frameFlags = slot.frame_flags;
    const uint64_t address = (static_cast<uint64_t>(slot.allocation_base_high) << 16) + slot.offset;
    // Private memory is unbacked, and so is a mapped frame at address 0.
    const bool isUnbacked = (frameFlags & wire::kFramePrivate) != 0 ||
                            ((frameFlags & wire::kFrameMapped) != 0 && address == 0);
    // `path` goes into the symbol text, `module` (its lower-cased file
    // name) into the summary.
    WString path;
    WString module;
    bool resolve = false;
    if (isUnbacked) {
      path = module = kUnbackedModule;
      unbacked = true;
    } else if ((frameFlags & (wire::kFrameImage | wire::kFrameMapped)) == 0) {
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    } else {
      const NimboStatus found = FrameModulePath(process, address, path);
      WString name;
      if (found != kStatusSuccess) {
        TK_UNIT_TRACE_CLEANUP(kUnit, found);
        path = module = kUnknownModule;
      } else {
        // A path without a file name part is named whole.
        if (GenericUtils::GetFileName(path, name) != kStatusSuccess ||
            GenericUtils::ToLowerWide(name, module) != kStatusSuccess || module.empty()) {
          module = path;
        }
        // Only an image has exports to name the frame's symbol.
        resolve = (frameFlags & wire::kFrameImage) != 0;
      }
    }

    StackFrameNested frame;
    WString symbol;
    const NimboStatus symbolised = SymbolizeAddress(path, slot.offset, resolve, symbol, false);
    frame.SetSymbolInfo(
        symbolised == kStatusSuccess || symbolised <= kStatusWarning ? symbol : WString(u"Error!"));
    const uint32_t protection =
        (frameFlags >> wire::kFrameProtectionShift) & wire::kFrameProtectionMask;
    if (protection != kPageExecuteRead) frame.SetProtection(PageProtectionToLetters(protection));
    // The modified pages of an image are the process's private copies.
    const uint64_t pages = frameFlags & wire::kFrameModifiedPagesMask;
    if (pages != 0) frame.SetAllocPrivateBytes(pages * kPageSize);
    for (size_t j = 0; j < record.code_blocks_used; ++j) {
      const wire::CodeBlock& site = record.code_blocks[j];
      if (site.frame_index != i) continue;
      frame.SetCallsiteLeadingBytes(HexOf(site.code, kCallSiteHalf));
      frame.SetCallsiteTrailingBytes(HexOf(site.code + kCallSiteHalf, kCallSiteHalf));
      break;
    }
    frames.push_back(std::move(frame));

    if (module != previous) {
      if (!summary.empty()) summary += u'|';
      summary += module;
      previous = module;
    }
    // Nothing after the first unbacked frame is decoded.
    if (unbacked) break;
  }
  return kStatusSuccess;
}

NimboStatus DecodeEventCallStack(Event& event) {
  if (!event.HasRawCallstack()) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  std::vector<uint8_t> raw = event.GetRawCallstack();
  event.ClearRawCallstack();
  static constexpr StackTarget kTarget{
      [](Event& e, const std::vector<StackFrameNested>& f) { e.SetCallStack(f); },
      [](Event& e, const WString& s) { e.SetCallStackSummary(s); },
      [](Event& e, bool u) { e.SetCallStackContainsUnbacked(u); },
      [](Event& e, bool b) { e.SetHardwareBreakpointSet(b); },
      [](const Event& e) { return e.GetPid(); }};
  return DecodeInto(event, std::move(raw), kTarget);
}

NimboStatus DecodeParentCallStack(ProcessEvent& event) {
  if (!event.HasRawParentCallstack()) return kStatusNotFound;  // silent
  std::vector<uint8_t> raw = event.GetRawParentCallstack();
  event.ClearRawParentCallstack();
  static constexpr StackTarget kTarget{
      [](Event& e, const std::vector<StackFrameNested>& f) {
        static_cast<ProcessEvent&>(e).SetParentCallStack(f);
      },
      [](Event& e, const WString& s) {
        static_cast<ProcessEvent&>(e).SetParentCallStackSummary(s);
      },
      [](Event& e, bool u) { static_cast<ProcessEvent&>(e).SetParentCallStackContainsUnbacked(u); },
      [](Event& e, bool b) { static_cast<ProcessEvent&>(e).SetParentHardwareBreakpointSet(b); },
      // The creating thread is the parent's.
      [](const Event& e) { return static_cast<const ProcessEvent&>(e).GetPpid(); }};
  return DecodeInto(event, std::move(raw), kTarget);
}

}  // namespace EventsUtils

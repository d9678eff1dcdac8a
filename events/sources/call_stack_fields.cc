#include "events/sources/call_stack_fields.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/logging/unit_trace.h"
#include "driverlink/kernel_commands.h"
#include "events/process_view/module_exports.h"
#include "platform/api_utils.h"
#include "platform/generic_utils.h"
#include "platform/process/process_image_paths.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/clock.h"
#include "winemu/base/handles.h"
#include "winemu/processes/processes.h"

namespace EventsUtils {

namespace {

constexpr char kUnit[] = "EventsUtils";
constexpr uint32_t kPageExecuteRead = 0x20;

// One address of one process (no padding: the cache's byte hash applies).
struct ModulePathKey {
  uint64_t stamp;
  uint64_t address;
  uint32_t pid;
  uint32_t zero;
  bool operator==(const ModulePathKey&) const = default;
};

// The drive-letter path of a frame's image, and whether the image's device
// path is on a network share.
struct ModulePath {
  WString path;
  bool network = false;
};

LruCache<ModulePathKey, ModulePath>& ModulePathCache() {
  static auto* cache = new LruCache<ModulePathKey, ModulePath>(4096);
  return *cache;
}

// advanced.events.callstacks.include_network_images: whether the exports of
// an image on a network share name its frames (reading them opens the file
// over the network).
std::atomic<bool> networkImagesResolved{true};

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

// SymbolizeAddress, and the tick until which the same text comes again
// (the export table's answer holds until then; always without `resolve`).
NimboStatus SymbolizeHeld(const WString& path, uint32_t offset, bool resolve, WString& text,
                          bool symbol_required, uint64_t& held_until) {
  ExportSymbol symbol;
  held_until = UINT64_MAX;
  if (resolve && LookupExportSymbol(path, offset, symbol, held_until) == kStatusSuccess) {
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
      if (symbol_required) return kStatusNotFound;
      text = path + u"!" + name + u"+0x" + HexNumber(displacement);
    }
    return kStatusSuccess;
  }
  if (symbol_required) return kStatusNotFound;
  text = path + u"+0x" + HexNumber(offset);
  return kStatusWarningNotFound;
}

// The fields one decoding writes, on an event or on a process's parent.
// The frames and the summary are moved in: a stack's frames with their
// texts are not copied once more into the record.
struct StackTarget {
  void (*setFrames)(Event&, std::vector<StackFrameNested>&&);
  void (*setSummary)(Event&, WString&&);
  void (*setUnbacked)(Event&, bool);
  void (*setBreakpoint)(Event&, bool);
  // The process whose thread the stack is of.
  uint32_t (*pidOf)(const Event&);
};

// The images of one process's memory as the decoding of one of its stacks
// meets them: the process is opened once for all the frames the path cache
// does not know, and a frame in a region already asked about takes that
// region's answer (a stack's frames run through few libraries). Lives for
// one decoding only, so a region mapped anew before a later stack is asked
// about again.
class StackImageLookup {
 public:
  explicit StackImageLookup(const StackProcess& process) : process_(process), paths_(process.pid) {}

  // As FrameModulePath; `network` tells whether the image is on a network
  // share.
  NimboStatus PathAt(uint64_t address, WString& path, bool& network) {
    if (address == 0 || process_.pid == 0) return kStatusNotFound;
    const ModulePathKey key{process_.stamp, address, process_.pid, 0};
    ModulePath known;
    if (ModulePathCache().Get(key, known) == kStatusSuccess) {
      path = std::move(known.path);
      network = known.network;
      return kStatusSuccess;
    }
    for (const Region& region : regions_) {
      if (address >= region.start && address < region.end) {
        if (region.status != kStatusSuccess) return region.status;
        (void)ModulePathCache().Put(key, ModulePath{region.path, region.network});
        path = region.path;
        network = region.network;
        return kStatusSuccess;
      }
    }
    Region region;
    if (!Ask(address, region)) return region.status;
    if (region.status == kStatusSuccess) {
      (void)ModulePathCache().Put(key, ModulePath{region.path, region.network});
    }
    regions_.push_back(region);
    if (region.status != kStatusSuccess) return region.status;
    path = regions_.back().path;
    network = region.network;
    return kStatusSuccess;
  }

 private:
  // One region of the memory map with the drive-letter path of its image,
  // or the reason it has none.
  struct Region {
    uint64_t start = 0;
    uint64_t end = 0;
    NimboStatus status = kStatusNotFound;
    WString path;
    bool network = false;
  };

  // The region holding `address` and its answer: false when the process or
  // its map could not be read, or the answer's buffer could not be had
  // (`region.status` says why; nothing to remember then).
  bool Ask(uint64_t address, Region& region) {
    std::u16string device;
    KernelComms::ProcessImagePaths::Region range;
    const NimboStatus status = paths_.PathAt(address, device, &range);
    region.status = status;
    if (range.end == 0 || status == kStatusOutOfMemory) return false;
    region.start = range.start;
    region.end = range.end;
    if (status == kStatusSuccess) {
      region.network = IsNetworkImagePath(device);
      region.status = DevicePathToDrivePath(device, region.path);
    }
    return true;
  }

  const StackProcess process_;
  KernelComms::ProcessImagePaths paths_;
  std::vector<Region> regions_;
};

}  // namespace

StackProcess StackProcessOf(const CapturedCallStack& stack, uint32_t pid) {
  StackProcess process;
  if (stack.processId != 0) {
    process.pid = stack.processId;
    process.stamp = stack.processCreateTime;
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

namespace {

// What a decoding's texts rest on besides the stack and its process: the
// tick until which every export table that named a frame gives the same
// answer, and whether every frame outside private memory had its image
// found (a frame without one is asked again by the next stack).
struct DecodingHold {
  uint64_t heldUntil = UINT64_MAX;
  bool allNamed = true;
};

NimboStatus DecodeFrames(const CapturedCallStack& stack, const StackProcess& process,
                         WString& summary, std::vector<StackFrameNested>& frames, bool& unbacked,
                         DecodingHold& hold) {
  if (stack.readStatus != kStatusSuccess) return TK_UNIT_FAIL(kUnit, stack.readStatus);
  WString previous;
  StackImageLookup images(process);
  frames.reserve(frames.size() + stack.frames.size());
  for (const CapturedStackFrame& slot : stack.frames) {
    // Private memory is unbacked, and so is a mapped frame at address 0.
    const bool is_unbacked = slot.privateMemory || (slot.mapped && slot.address == 0);
    // `path` goes into the symbol text, `module` (its lower-cased file
    // name) into the summary.
    WString path;
    WString module;
    bool resolve = false;
    if (is_unbacked) {
      path = module = kUnbackedModule;
      unbacked = true;
    } else if (!slot.image && !slot.mapped) {
      return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    } else {
      bool network = false;
      const NimboStatus found = images.PathAt(slot.address, path, network);
      WString name;
      if (found != kStatusSuccess) {
        TK_UNIT_TRACE_CLEANUP(kUnit, found);
        path = module = kUnknownModule;
        hold.allNamed = false;
      } else {
        // A path without a file name part is named whole.
        if (GenericUtils::GetFileName(path, name) != kStatusSuccess ||
            GenericUtils::ToLowerWide(name, module) != kStatusSuccess || module.empty()) {
          module = path;
        }
        // Only an image has exports to name the frame's symbol; one on a
        // network share only when the policy lets its file be read.
        resolve = slot.image && (!network || networkImagesResolved.load());
      }
    }

    StackFrameNested frame;
    WString symbol;
    uint64_t held_until = UINT64_MAX;
    const NimboStatus symbolised =
        SymbolizeHeld(path, slot.offset, resolve, symbol, false, held_until);
    hold.heldUntil = std::min(hold.heldUntil, held_until);
    if (symbolised == kStatusSuccess || symbolised <= kStatusWarning) {
      frame.SetSymbolInfo(std::move(symbol));
    } else {
      frame.SetSymbolInfo(WString(u"Error!"));
    }
    if (slot.protection != kPageExecuteRead) {
      frame.SetProtection(PageProtectionToLetters(slot.protection));
    }
    if (slot.privateBytes != 0) frame.SetAllocPrivateBytes(slot.privateBytes);
    if (const CapturedCallSite* site = stack.CallSiteOf(slot)) {
      frame.SetCallsiteLeadingBytes(HexOf(site->leadingBytes.data(), site->leadingBytes.size()));
      frame.SetCallsiteTrailingBytes(HexOf(site->trailingBytes.data(), site->trailingBytes.size()));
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

// One decoded stack of one process, kept for the next capture of the same
// frames there: a process's creations (a shell's, a build's) come from the
// same few call sites, and each decoding of such a stack gives the same
// texts while the export tables that named its frames are held. Its paths
// are those ModulePathCache keeps for the process and addresses.
struct DecodedStack {
  StackProcess process;
  std::vector<CapturedStackFrame> input;
  std::vector<CapturedCallSite> callSites;
  uint64_t heldUntil = 0;
  WString summary;
  std::vector<StackFrameNested> frames;
  bool unbacked = false;
};

using DecodedStackCache = LruCache<uint64_t, std::shared_ptr<const DecodedStack>>;

DecodedStackCache& DecodedStacks() {
  static auto* cache = new DecodedStackCache(256);
  return *cache;
}

// The cache's key of a stack of a process (its entries compare the whole
// stack): FNV-1a over the process and each frame's fields.
uint64_t DecodedStackKey(const CapturedCallStack& stack, const StackProcess& process) {
  uint64_t hash = LruCacheDetail::Fnv1a64(nullptr, 0);  // the offset basis
  const auto mix = [&hash](uint64_t value) {
    hash = LruCacheDetail::Fnv1a64(&value, sizeof value, hash);
  };
  mix(process.pid);
  mix(process.stamp);
  for (const CapturedStackFrame& frame : stack.frames) {
    mix(frame.address);
    mix(uint64_t{frame.offset} << 32 | frame.privateBytes);
    mix(uint64_t{frame.protection} << 16 | uint64_t{frame.privateMemory} << 10 |
        uint64_t{frame.mapped} << 9 | uint64_t{frame.image} << 8 | frame.callSite);
  }
  return hash;
}

// The kept decoding of the same stack in the same process, while it holds.
bool KeptDecoding(const CapturedCallStack& stack, const StackProcess& process, uint64_t key,
                  WString& summary, std::vector<StackFrameNested>& frames, bool& unbacked) {
  std::shared_ptr<const DecodedStack> kept;
  if (DecodedStacks().Get(key, kept) != kStatusSuccess || kept == nullptr) return false;
  if (kept->process.pid != process.pid || kept->process.stamp != process.stamp ||
      kept->input != stack.frames || kept->callSites != stack.callSites ||
      kept->heldUntil < winemu::GetTickCount64()) {
    return false;
  }
  summary = kept->summary;
  frames = kept->frames;
  unbacked = kept->unbacked;
  return true;
}

// Decodes a stack of a process, or takes the kept decoding of the same
// one; a decoding all of whose frames were named is kept (a stack of no
// known process, stamp 0, never).
NimboStatus DecodeOrKept(const CapturedCallStack& stack, const StackProcess& process,
                         WString& summary, std::vector<StackFrameNested>& frames, bool& unbacked) {
  if (stack.readStatus != kStatusSuccess) return TK_UNIT_FAIL(kUnit, stack.readStatus);
  const bool keepable = process.pid != 0 && process.stamp != 0;
  const uint64_t key = keepable ? DecodedStackKey(stack, process) : 0;
  if (keepable && KeptDecoding(stack, process, key, summary, frames, unbacked)) {
    return kStatusSuccess;
  }
  DecodingHold hold;
  TK_UNIT_RETURN_IF_ERROR(kUnit, DecodeFrames(stack, process, summary, frames, unbacked, hold));
  if (keepable && hold.allNamed && hold.heldUntil >= winemu::GetTickCount64()) {
    auto kept = std::make_shared<DecodedStack>();
    kept->process = process;
    kept->input = stack.frames;
    kept->callSites = stack.callSites;
    kept->heldUntil = hold.heldUntil;
    kept->summary = summary;
    kept->frames = frames;
    kept->unbacked = unbacked;
    (void)DecodedStacks().Put(key, kept);
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus DecodeCapturedStack(const CapturedCallStack& stack, const StackProcess& process,
                                WString& summary, std::vector<StackFrameNested>& frames,
                                bool& unbacked) {
  DecodingHold hold;
  return DecodeFrames(stack, process, summary, frames, unbacked, hold);
}

namespace {

NimboStatus DecodeInto(Event& event, const CapturedCallStack& stack, const StackTarget& target) {
  // The breakpoint is reported whether or not the frames could be read.
  if (stack.hardwareBreakpoint) target.setBreakpoint(event, true);
  if (stack.readStatus != kStatusSuccess) return TK_UNIT_FAIL(kUnit, stack.readStatus);
  WString summary;
  std::vector<StackFrameNested> frames;
  bool unbacked = false;
  const StackProcess process = StackProcessOf(stack, target.pidOf(event));
  const NimboStatus status = DecodeOrKept(stack, process, summary, frames, unbacked);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (!summary.empty()) target.setSummary(event, std::move(summary));
  if (!frames.empty()) target.setFrames(event, std::move(frames));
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
                             bool symbol_required) {
  uint64_t held_until = 0;
  return SymbolizeHeld(path, offset, resolve, text, symbol_required, held_until);
}

NimboStatus FrameModulePath(const StackProcess& process, uint64_t address, WString& path) {
  if (address == 0 || process.pid == 0) return kStatusNotFound;
  const ModulePathKey key{process.stamp, address, process.pid, 0};
  ModulePath known;
  if (ModulePathCache().Get(key, known) == kStatusSuccess) {
    path = std::move(known.path);
    return kStatusSuccess;
  }
  std::u16string device;
  TK_RETURN_IF_ERROR(
      KernelComms::GetImagePathForAddress(process.pid, process.stamp, address, device));
  WString converted;
  TK_RETURN_IF_ERROR(DevicePathToDrivePath(device, converted));
  (void)ModulePathCache().Put(key, ModulePath{converted, IsNetworkImagePath(device)});
  path = std::move(converted);
  return kStatusSuccess;
}

bool IsNetworkImagePath(const WString& device_path) {
  static constexpr WStringView kMup = u"\\device\\mup\\";
  if (device_path.size() < kMup.size()) return false;
  for (size_t i = 0; i < kMup.size(); ++i) {
    char16_t c = device_path[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kMup[i]) return false;
  }
  return true;
}

bool NetworkImagesInCallStacks() { return networkImagesResolved.load(); }

void SetNetworkImagesInCallStacks(bool include) {
  // The stacks decoded under the other setting name their frames otherwise.
  if (networkImagesResolved.exchange(include) != include) DecodedStacks().Clear();
}

void ClearModulePathCacheForTesting() {
  ModulePathCache().Clear();
  DecodedStacks().Clear();
}

NimboStatus DecodeEventCallStack(Event& event) {
  if (!event.HasStackCapture()) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  const CapturedCallStack stack = event.GetStackCapture();
  event.ClearStackCapture();
  static constexpr StackTarget kTarget{
      [](Event& e, std::vector<StackFrameNested>&& f) { e.SetCallStack(std::move(f)); },
      [](Event& e, WString&& s) { e.SetCallStackSummary(std::move(s)); },
      [](Event& e, bool u) { e.SetCallStackContainsUnbacked(u); },
      [](Event& e, bool b) { e.SetHardwareBreakpointSet(b); },
      [](const Event& e) { return e.GetPid(); }};
  return DecodeInto(event, stack, kTarget);
}

NimboStatus DecodeParentCallStack(ProcessEvent& event) {
  if (!event.HasParentStackCapture()) return kStatusNotFound;  // silent
  const CapturedCallStack stack = event.GetParentStackCapture();
  event.ClearParentStackCapture();
  static constexpr StackTarget kTarget{
      [](Event& e, std::vector<StackFrameNested>&& f) {
        static_cast<ProcessEvent&>(e).SetParentCallStack(std::move(f));
      },
      [](Event& e, WString&& s) {
        static_cast<ProcessEvent&>(e).SetParentCallStackSummary(std::move(s));
      },
      [](Event& e, bool u) { static_cast<ProcessEvent&>(e).SetParentCallStackContainsUnbacked(u); },
      [](Event& e, bool b) { static_cast<ProcessEvent&>(e).SetParentHardwareBreakpointSet(b); },
      // The creating thread is the parent's.
      [](const Event& e) { return static_cast<const ProcessEvent&>(e).GetPpid(); }};
  return DecodeInto(event, stack, kTarget);
}

}  // namespace EventsUtils

// The region records of the memory map: how each source makes one, the
// system-DLL groups, the counting of protection flips and symbolisation.
#include <array>
#include <cstring>
#include <mutex>

#include "core/logging/logging.h"
#include "eventlib/api_event.h"
#include "events/arm64/stealth_call_stack.h"
#include "events/etw/etw_context.h"
#include "events/process_view/module_paths.h"
#include "events/process_view/number_texts.h"
#include "events/process_view/process_address_map.h"
#include "events/sources/call_stack_fields.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/process/process_modules.h"
#include "winemu/base/clock.h"
#include "winemu/system/info/system_info.h"

namespace {

// Ids start at 1 and are never handed out twice in a run, since each constructed region, copies
// included, draws its own.
std::atomic<uint64_t> g_nextRegionId{1};

// A path without a backslash is returned whole; one that ends in a backslash gives an empty name.
WString FileNamePart(const WString& path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == WString::npos ? path : path.substr(slash + 1);
}

// The comparison is exact, so the name must already be in lower case, as the lists are.
bool NameIn(const WString& name, std::initializer_list<std::u16string_view> list) {
  for (std::u16string_view entry : list) {
    if (name == entry) return true;
  }
  return false;
}

// The directory takes 28 characters and "dump_" another 5, 33 in all. The length check and the
// erase in FromDriver depend on these numbers and must change with this text.
constexpr char kDumpPrefix[] = "c:\\windows\\system32\\drivers\\dump_";

bool StartsWithAscii(const WString& text, const char* prefix) {
  const size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != static_cast<char16_t>(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// SizeOfImage of the PE image at path; false when the first 1024 bytes do
// not hold an MZ header whose NT headers lie inside them.
bool ReadSizeOfImage(const WString& path, uint32_t& size, bool& opened) {
  Vantrell::File file;
  // The caller learns separately whether the file could be opened, since only a file that cannot
  // be opened leads FromDriver to try another name.
  opened = PlatformFile::OpenForScan(file, path, false) == kStatusSuccess;
  if (!opened) return false;
  std::array<uint8_t, 1024> buffer{};
  const int64_t read = file.Read(buffer.data(), buffer.size(), true);
  file.Close();
  if (read != static_cast<int64_t>(buffer.size())) return false;
  if (buffer[0] != 'M' || buffer[1] != 'Z') return false;
  int32_t lfanew = 0;
  std::memcpy(&lfanew, buffer.data() + 60, sizeof(lfanew));
  // The 264 bytes are the 64-bit NT headers: 4 of signature, 20 of file header and 240 of optional
  // header. An offset of 760 just fits (760 + 264 = 1024) and 761 is refused. The sum is taken in
  // 64 bits so that a huge offset cannot wrap.
  if (lfanew < 0 || static_cast<uint64_t>(lfanew) + 264 > buffer.size()) return false;
  uint32_t signature = 0;
  std::memcpy(&signature, buffer.data() + lfanew, sizeof(signature));
  if (signature != 0x00004550) return false;
  // Offset 80 is 4 + 20 + 56, and SizeOfImage has the same place in 32-bit and 64-bit optional
  // headers, so the image's bitness need not be known.
  std::memcpy(&size, buffer.data() + lfanew + 80, sizeof(size));
  return true;
}

struct Settings {
  std::atomic<uint32_t> windowMs{0xFFFFFFFFu};
  // A threshold of zero turns that kind of counting off, so nothing is reported until settings are
  // stored.
  std::atomic<uint8_t> executeThreshold{0};
  std::atomic<uint8_t> writeThreshold{0};
};
Settings& FluctuationState() {
  static Settings settings;
  return settings;
}

// Guards the replaceable symbolizer. It is held just long enough to swap or copy the function, not
// while the function runs.
std::mutex g_symbolizerLock;
MemoryMap::SymbolizeFunction& Symbolizer() {
  static MemoryMap::SymbolizeFunction symbolizer;
  return symbolizer;
}

}  // namespace

MemoryRegion::MemoryRegion() : Id(g_nextRegionId.fetch_add(1)) {}

// Written out by hand because a copy must not take over the Id. A field added to the class has to
// be added here too, or copies will silently lose it. The symbol cache and containing module are
// carried over from the source.
MemoryRegion::MemoryRegion(const MemoryRegion& other)
    : SymbolCache(other.SymbolCache),
      Base(other.Base),
      Size(other.Size),
      Protection(other.Protection),
      IsImage(other.IsImage),
      NtdllGroup(other.NtdllGroup),
      Kernel32Group(other.Kernel32Group),
      Ws2_32Group(other.Ws2_32Group),
      PsapiGroup(other.PsapiGroup),
      ExecuteFlips(other.ExecuteFlips),
      WriteFlips(other.WriteFlips),
      LastFlipTick(other.LastFlipTick),
      ContainingModule(other.ContainingModule),
      Name(other.Name),
      Path(other.Path),
      Provenance(other.Provenance),
      ProvenancePath(other.ProvenancePath),
      Reason(other.Reason),
      Id(g_nextRegionId.fetch_add(1)) {}

// The flags follow from Name alone, so Name must be set, in lower case, before this runs. Each
// flag is assigned afresh, so a second call after a rename leaves nothing behind.
void MemoryRegion::SetGroupFlags() {
  NtdllGroup =
      NameIn(Name, {u"ntdll.dll", u"win32u.dll", u"wow64.dll", u"wow64cpu.dll", u"wow64win.dll"});
  Kernel32Group = NameIn(Name, {u"kernel32.dll", u"kernelbase.dll", u"user32.dll", u"mswsock.dll"});
  Ws2_32Group =
      NameIn(Name, {u"ws2_32.dll", u"dbgcore.dll", u"dbgeng.dll", u"dbghelp.dll", u"rpcrt4.dll",
                    u"gdi32.dll", u"crypt32.dll", u"advapi32.dll", u"imm32.dll", u"verifier.dll"});
  PsapiGroup = NameIn(Name, {u"psapi.dll", u"imagehlp.dll", u"powrprof.dll", u"setupapi.dll"});
}

std::shared_ptr<MemoryRegion> MemoryRegion::FromModuleInfo(const ProcessModuleInfo& module) {
  auto region = std::make_shared<MemoryRegion>();
  region->Base = module.baseAddress;
  region->Size = module.size;
  region->Protection = "R-X";
  region->IsImage = true;
  region->Path = module.path;
  // The path is normalised before the name is cut from it, because the name and the group flags
  // rely on the lower-case form.
  EventsUtils::NormalizeModulePath(region->Path);
  region->Name = FileNamePart(region->Path);
  region->SetGroupFlags();
  return region;
}

// Unlike FromModuleInfo this takes the path as it comes, so the caller has to normalise it first;
// otherwise the system-DLL groups would not match. Protection stays at its default, since a load
// event does not tell it.
std::shared_ptr<MemoryRegion> MemoryRegion::FromImageLoad(uint64_t base, uint64_t size,
                                                          const WString& path) {
  auto region = std::make_shared<MemoryRegion>();
  region->Base = base;
  region->Size = size;
  region->IsImage = true;
  region->Path = path;
  region->Name = FileNamePart(path);
  region->SetGroupFlags();
  return region;
}

std::shared_ptr<MemoryRegion> MemoryRegion::FromMemoryInformation(
    const winemu::MEMORY_BASIC_INFORMATION& info) {
  auto region = std::make_shared<MemoryRegion>();
  region->Base = reinterpret_cast<uint64_t>(info.BaseAddress);
  region->Size = info.RegionSize;
  // Just the three access letters are kept; any text that follows them is dropped.
  region->Protection = EventsUtils::ProtectionToString(info.Protect).substr(0, 3);
  region->Name = MemoryMap::kUnbacked;
  region->Path = MemoryMap::kUnbacked;
  region->Provenance = MemoryMap::kUnknown;
  return region;
}

// The path must already be normalised, because the dump prefix is compared in lower case. A driver
// whose size cannot be read still gets a region.
std::shared_ptr<MemoryRegion> MemoryRegion::FromDriver(uint64_t base, WString path) {
  auto region = std::make_shared<MemoryRegion>();
  region->Base = base;
  region->Path = std::move(path);
  region->IsImage = true;
  uint32_t size = 0;
  bool opened = false;
  bool found = ReadSizeOfImage(region->Path, size, opened);
  if (!opened && region->Path.size() > 32 && StartsWithAscii(region->Path, kDumpPrefix)) {
    // A crash-dump copy of a storage driver has no file of its own: its
    // image is the driver without the "dump_" prefix.
    WString plain = region->Path;
    // Removing 5 characters at position 28 turns "c:\windows\system32\drivers\dump_a.sys" into
    // "c:\windows\system32\drivers\a.sys". Only the size is taken from that file; the region keeps
    // the dump_ path and name.
    plain.erase(28, 5);
    found = ReadSizeOfImage(plain, size, opened);
  }
  if (found) {
    region->Size = size;
  } else {
    TK_LOG(kLogDebug, "SizeOfImage(%S) failed", region->Path.c_str());
    // One allocation unit stands in for the unknown size, so that addresses near the driver's base
    // still resolve to it.
    region->Size = ETW::CachedSystemInfo().allocationGranularity;
  }
  region->Name = FileNamePart(region->Path);
  region->SetGroupFlags();
  return region;
}

// Describes the pages an API call touched: where they lie, who caused the change and, when
// existing memory was altered, which module they belong to. It looks up other regions in the map
// but does not add its result; TrackProtectionChange does that.
std::shared_ptr<MemoryRegion> MemoryRegion::FromApiEvent(const ApiEvent& event) {
  auto region = std::make_shared<MemoryRegion>();
  // Read once, at the first call, so the system information has to be filled in before then;
  // otherwise the fallback of 4096 stays for the life of the process.
  static const uint64_t page_size = [] {
    const uint32_t size = ETW::CachedSystemInfo().pageSize;
    return uint64_t{size == 0 ? 4096u : size};
  }();
  const uint64_t page_mask = ~(page_size - 1);
  const uint64_t address = event.GetAddress();
  region->Base = address & page_mask;
  // The range grows to whole pages at both ends. With 4096-byte pages, address 0x10FF0 and size
  // 0x20 give base 0x10000 and end 0x12000, so a size of 0x2000: the few bytes cross a page
  // boundary.
  region->Size = ((address + event.GetSize() + page_size - 1) & page_mask) - region->Base;
  if (event.HasProtection()) region->Protection = event.GetProtection();
  region->Provenance = event.HasCallStackFinalUserModuleName()
                           ? event.GetCallStackFinalUserModuleName()
                           : WString(u"Undetermined");
  region->Name = MemoryMap::kUnbacked;
  region->Path = MemoryMap::kUnbacked;
  if (event.HasActingAddress()) {
    const auto acting = MemoryMap::FindRegion(static_cast<uint64_t>(event.GetProcessStartKey()),
                                              event.GetActingAddress());
    // Origin is handed down. If a module creates an unbacked region and code there creates a
    // second, the second gets the module's path from the first, not just "unbacked".
    if (!acting->ProvenancePath.empty()) {
      region->ProvenancePath = acting->ProvenancePath;
    } else if (acting->IsImage) {
      region->ProvenancePath = acting->Path;
    }
    region->Reason = acting->Reason;
  } else if (event.HasActingRegionReason()) {
    region->Reason = event.GetActingRegionReason();
  }
  // An old protection means the memory was there before, so the new record takes over its
  // identity. Otherwise a page of a DLL whose protection changed would be listed as unbacked.
  if (event.HasProtectionOld() && event.HasTargetProcessStartKey()) {
    const auto target = MemoryMap::FindRegion(
        static_cast<uint64_t>(event.GetTargetProcessStartKey()), region->Base);
    // A base of zero stands for a lookup that found no region, and the unbacked defaults set above
    // then remain.
    if (target->Base != 0) {
      region->Path = target->Path;
      region->Name = target->Name;
      region->IsImage = target->IsImage;
      region->NtdllGroup = target->NtdllGroup;
      region->Kernel32Group = target->Kernel32Group;
      region->Ws2_32Group = target->Ws2_32Group;
      region->PsapiGroup = target->PsapiGroup;
      region->SymbolCache = target->SymbolCache;
      if (target->IsImage) {
        // Points to the whole module even when the target is itself a piece of one, so a page
        // changed many times does not build a chain of pieces.
        region->ContainingModule = target->ContainingModule ? target->ContainingModule : target;
      }
    }
  }
  // For a change made from another process the actor is appended, giving for example
  // "a.dll|child.exe", or "a.dll|Remote" when the actor's name is not known.
  if (event.GetPid() == event.GetTargetProcessId()) return region;
  WString actor = u"Remote";
  WString name;
  if (event.HasProcessStartKey() &&
      MemoryMap::GetProcessName(static_cast<uint64_t>(event.GetProcessStartKey()), name) ==
          kStatusSuccess) {
    actor = std::move(name);
  }
  region->Provenance += u"|";
  region->Provenance += actor;
  return region;
}

namespace MemoryMap {

// Each value is atomic by itself, but the three are not stored as one unit; a reader on another
// thread may see new and old values together.
void SetFluctuationSettings(const FluctuationSettings& settings) {
  FluctuationState().windowMs.store(settings.windowMs);
  FluctuationState().executeThreshold.store(settings.executeThreshold);
  FluctuationState().writeThreshold.store(settings.writeThreshold);
}

FluctuationSettings GetFluctuationSettings() {
  return {FluctuationState().windowMs.load(), FluctuationState().executeThreshold.load(),
          FluctuationState().writeThreshold.load()};
}

NimboStatus TrackProtectionChange(ApiEvent& event) {
  // Built before the exclusive lock is taken, because building it makes map lookups of its own.
  std::shared_ptr<MemoryRegion> region = MemoryRegion::FromApiEvent(event);
  if (!event.HasTargetProcessStartKey()) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
  // The pointer is moved into AddRegion below, so the region is reached through this reference
  // from then on. The map keeps the region alive, and the lock held to the end keeps other threads
  // from removing it.
  MemoryRegion& placed = *region;
  // The event's texts are read before the lock: the record takes its own.
  const bool has_old = event.HasProtectionOld();
  const std::string before = has_old ? event.GetProtectionOld() : std::string();
  const std::string after = event.HasProtection() ? event.GetProtection() : std::string();
  const uint64_t target = static_cast<uint64_t>(event.GetTargetProcessStartKey());
  // One exclusive hold places the region and counts its flip, so that
  // lookups on other threads wait once per change.
  Mutex::SrwExclusiveGuard hold(Lock());
  TK_RETURN_IF_ERROR(AddRegion(target, std::move(region), true));
  // Without an old protection there is no flip to judge, so the counters start from zero whatever
  // was recorded at this address before.
  if (!has_old) {
    placed.ExecuteFlips = 0;
    placed.WriteFlips = 0;
    placed.LastFlipTick = 0;
    return kStatusSuccess;
  }
  // The checks below read the second and third letters, so shorter texts are refused. The region
  // has been placed by then and stays in the map.
  if (before.size() < 3 || after.size() < 3) return TK_FAIL(kStatusUnexpectedFailure);
  const FluctuationSettings settings = GetFluctuationSettings();
  auto count = [&](uint8_t threshold, uint8_t& counter, const char* behaviour) {
    if (threshold == 0) return;
    const uint64_t now = winemu::GetTickCount64();
    if (now - placed.LastFlipTick > settings.windowMs && counter < threshold) {
      ++counter;
      placed.LastFlipTick = now;
    }
    // The counter stops at the threshold, so it cannot wrap, and once there each later flip of
    // that kind tags its event as well.
    if (counter >= threshold) event.AppendApiBehaviors(behaviour);
  };
  // The letters stand in the order read, write, execute. "RW-" to "R-X" is both a gain of execute
  // and a loss of write but counts as the first alone; "RW-" to "R--" counts as a write flip.
  if (before[2] != 'X' && after[2] == 'X') {
    count(settings.executeThreshold, placed.ExecuteFlips, "execute_fluctuation");
  } else if (before[1] == 'W' && after[1] != 'W') {
    count(settings.writeThreshold, placed.WriteFlips, "write_fluctuation");
  }
  return kStatusSuccess;
}

void SetSymbolizerForTesting(SymbolizeFunction symbolizer) {
  std::lock_guard<std::mutex> hold(g_symbolizerLock);
  Symbolizer() = std::move(symbolizer);
}

void Symbolize(const MemoryRegion& region, uint64_t address, WString& out) {
  if (region.Path == kUnknown) {
    out = kUnknown;
    return;
  }
  if (region.SymbolCache && region.SymbolCache->Get(address, out) == kStatusSuccess) return;
  uint64_t base = 0;
  if (region.IsImage) {
    // A piece of a module must be measured from the start of the whole module. With the module at
    // 0x10000000 and a piece at 0x10003000, address 0x10003010 has offset 0x3010, which the export
    // lookup understands, and not 0x10.
    base = region.ContainingModule ? GetAllocationBase(*region.ContainingModule) : region.Base;
  } else {
    base = region.Base & ETW::CachedSystemInfo().alignmentMask;
  }
  const uint32_t offset = static_cast<uint32_t>(address - base);
  // The function is copied under the lock and called after its release, so a slow symbolizer holds
  // nobody up and may itself install another one.
  SymbolizeFunction symbolizer;
  {
    std::lock_guard<std::mutex> hold(g_symbolizerLock);
    symbolizer = Symbolizer();
  }
  WString text;
  const NimboStatus status =
      symbolizer ? symbolizer(region.Path, offset, region.IsImage, text)
                 : EventsUtils::SymbolizeAddress(region.Path, offset, region.IsImage, text, false);
  if (region.SymbolCache) {
    // Only a successful lookup is cached. The fallback's text is used for this answer, and the
    // next call for the address tries the exports again.
    if (status == kStatusSuccess) {
      (void)region.SymbolCache->Put(address, text);
    } else {
      // A shared system module's exports could not be read: the symbol
      // handler names the address, mapped alike in this process.
      (void)StealthCallStack::SymbolizeAddress(region.Path, address, text);
      TK_LOG(kLogDebug, "unexpected symbol fallback for %S", text.c_str());
    }
  }
  // The caller gets some text even when each lookup failed: the region's path stands in for the
  // symbol.
  out = text.empty() ? region.Path : text;
}

}  // namespace MemoryMap

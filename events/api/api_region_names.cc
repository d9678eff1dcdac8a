/*
 * Resolves an address to a display name by asking the memory map first. An address the map does
 * not record is placed by comparing it with the PEB address and the startup-information hint of
 * the process event. Recorded memory outside an image gets one fixed name, and an image address is
 * symbolized from the module's path and offset, then cut down to the file name. ExtractSymbolName
 * takes such a text apart again and depends on its "+" part.
 */
#include <memory>

#include "eventlib/process_event.h"
#include "events/api/api_event_builder.h"
#include "events/process_view/process_address_map.h"
#include "events/sources/call_stack_fields.h"

namespace {

constexpr uint64_t kNullPageEnd = 0xFFFF;
constexpr uint64_t kPebSpan = 2048;
constexpr uint64_t kPageSize = 4096;
// The 32-bit PEB of a WOW64 process follows the native one by a page.
constexpr uint64_t kPeb32Start = kPageSize;
constexpr uint64_t kPeb32End = kPageSize + kPebSpan;
constexpr uint64_t kLowHintLimit = 0x80000000ull;
constexpr uint64_t kLowHintSpan = 0x3000000ull;
constexpr uint64_t kHighHintSpan = 0x1000000ull;

// Without a process event even a null-page address reads "Data", because that test comes before
// the address ranges.
const char16_t* NameUnrecorded(uint64_t address, const std::shared_ptr<ProcessEvent>& process) {
  if (!process) return u"Data";
  const uint64_t peb = process->HasPebBaseAddress() ? process->GetPebBaseAddress() : 0;
  const uint64_t hint = process->HasProcessStartupInfoLocationHint()
                            ? process->GetProcessStartupInfoLocationHint()
                            : 0;
  if (address <= kNullPageEnd) return u"NULL_PAGE";
  if (peb != 0 && address >= peb && address - peb < kPebSpan) return u"PEB";
  // A PEB in the last page of the address space (0xFFFFFFFFFFFFF000) has no page after it, so it
  // is excluded here.
  if (peb != 0 && peb != ~(kPageSize - 1) && address >= peb && address - peb >= kPeb32Start &&
      address - peb < kPeb32End) {
    return u"PEB32";
  }
  // The span depends on where the hint lies: 48 MiB below 2 GiB, 16 MiB above. Testing `address >=
  // hint` first keeps the subtraction from wrapping.
  if (hint != 0 && address >= hint &&
      address - hint < (hint < kLowHintLimit ? kLowHintSpan : kHighHintSpan)) {
    return u"ProcessStartupInfo";
  }
  return u"Data";
}

}  // namespace

const WString& ApiEventBuilder::NameRegion(WString& name, uint64_t process_start_key,
                                           uint64_t address,
                                           const std::shared_ptr<ProcessEvent>& process,
                                           bool exact_symbol_only) {
  if (address == 0) {
    name = u"NULL";
    return name;
  }
  // An unrecorded address comes back as a region named kUnknown, which is what sends it to
  // NameUnrecorded.
  const std::shared_ptr<MemoryRegion> region = MemoryMap::FindRegion(process_start_key, address);
  if (region->Name == MemoryMap::kUnknown) {
    name = NameUnrecorded(address, process);
    return name;
  }
  if (!region->IsImage) {
    name = MemoryMap::kUnbacked;
    return name;
  }
  // Export offsets count from the start of the module, so a region that is part of one must use
  // the module's allocation base instead of its own.
  const uint64_t base = region->ContainingModule
                            ? MemoryMap::GetAllocationBase(*region->ContainingModule)
                            : region->Base;
  const auto offset = static_cast<uint32_t>(address - base);
  WString text;
  const NimboStatus status =
      EventsUtils::SymbolizeAddress(region->Path, offset, true, text, exact_symbol_only);
  // A module without the export still reads "module+0x...", a warning.
  if ((status == kStatusSuccess || status == kStatusWarningNotFound) && !text.empty()) {
    // The search for the last backslash starts at the "!", so "C:\x\a.dll!F+0x1" becomes
    // "a.dll!F+0x1". Without a "!" the whole text is searched.
    const size_t slash = text.rfind(u'\\', text.find(u'!'));
    name = slash == WString::npos ? text : text.substr(slash + 1);
  } else {
    name = region->Name;
  }
  return name;
}

NimboStatus ApiEventBuilder::ExtractSymbolName(const WString& symbol_text, WString& function_name) {
  const size_t bang = symbol_text.find(u'!');
  if (symbol_text.empty() || bang == WString::npos) return kStatusInvalidFormat;
  const size_t plus = symbol_text.find(u'+');
  if (plus == WString::npos) return kStatusNotSupported;
  // The name needs at least one character: in "ntdll.dll!+0x10" the "!" is at 9 and the "+" at 10,
  // below 11. A "+" ahead of the "!" fails here too.
  if (plus < bang + 2) return kStatusDataSizeIsIncorrect;
  function_name = symbol_text.substr(bang + 1, plus - bang - 1);
  return kStatusSuccess;
}

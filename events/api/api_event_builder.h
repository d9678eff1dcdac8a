// The API-event builder's naming of memory: NameRegion gives the module and
// exported function of an address in an image ("ntdll.dll!RtlDispatchAPC",
// "+0x" and the distance unless the address is the function's first byte),
// or a short name for the kind of memory otherwise: "NULL", "NULL_PAGE",
// "PEB", "PEB32", "ProcessStartupInfo", "Data", "Unbacked".
// ExtractSymbolName takes the bare function name out of a symbol text.
// AnalyzeCallSite judges a return address from the 128 code bytes around it
// (64 before, 64 from it on): whether a call ends at it, whether that call
// was indirect, whether a system call ends there, whether the code still
// matches the module file. GuardedCopy reads the service's own memory and
// fails instead of faulting. ReturnAddressVerdictCache keeps, for all events,
// whether no call precedes a return address of a system module.
//
// Callers: the Threat-Intelligence and Win32k summaries, the Kernel-Audit-API
// and Thread Pool descriptions. Thread-safety: any thread; the lookups take
// the memory map's lock shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

class ApiEvent;
class ProcessEvent;
namespace Events {
struct EventsPluginState;
namespace Cache {
class ProcessCacheType;
}
}  // namespace Events
// The process cache's entry of a process (events/cache/process_cache_type.h).
using ProcessCachePtr = std::shared_ptr<Events::Cache::ProcessCacheType>;

// Call-site findings, ORed into the caller's word.
enum CallSiteFlags : uint32_t {
  kCallSiteUnbackedRwx = 0x1,
  kCallSiteImageRwx = 0x2,
  NotPrecededByCall = 0x4,
  IndirectCall = 0x8,
  kCallSiteGuard = 0x10,
  kCallSiteNoAccess = 0x20,
  kCallSiteReserve = 0x40,
  kCallSiteFree = 0x80,
  NoCodeBytes = 0x100,
  CallInstructionMode = 0x200,
  DecodeFailed = 0x400,
  DiffersFromImage = 0x800,
  SystemCallBefore = 0x1000,
};

// Machine kinds of the inspected process.
enum CallSiteMachine : int {
  kMachineOther = 0,
  kMachineX86 = 1,
  kMachineX64 = 2,
  kMachineArm64 = 3,
};

// The code window: byte kCallSiteLead is the byte at the return address.
inline constexpr size_t kCallSiteWindow = 128;
inline constexpr size_t kCallSiteLead = 64;

// Whether no call precedes a return address (2048 addresses, most recent
// kept); one process-wide instance with its own lock.
class ReturnAddressVerdictCache {
 public:
  static ReturnAddressVerdictCache& Instance();
  // False when the address is not cached (`not_preceded_by_call` then
  // untouched); a hit becomes the most recent entry.
  bool Find(uint64_t address, bool& not_preceded_by_call);
  // Stores or refreshes the verdict of `address`.
  void Put(uint64_t address, bool not_preceded_by_call);
  void ClearForTesting();

 private:
  ReturnAddressVerdictCache();
  struct State;
  std::shared_ptr<State> state_;
};

// The identities (SHA-256 of process, summary, acting code and behaviours)
// of the API events already reported: 16384, the most recent kept; one
// process-wide instance.
class ApiSummaryDedupCache {
 public:
  using Digest = std::array<uint8_t, 32>;
  static constexpr uint64_t kCapacity = 16384;
  static ApiSummaryDedupCache& Instance();
  // Looks `digest` up and enters it as the most recent, under one hold of
  // the cache lock; `seen` tells whether it was there. The insertion's
  // failure is returned.
  [[nodiscard]] NimboStatus FindAndPut(const Digest& digest, bool& seen);
  void ClearForTesting();

 private:
  ApiSummaryDedupCache();
  struct State;
  std::shared_ptr<State> state_;
};

class ApiEventBuilder {
 public:
  // Completes an "api" record on the events queue thread: drops trusted
  // processes and repeats, runs the builder of the record's provider flag,
  // classifies the call stack and copies the acting and target process
  // facts. Zero keeps the event; anything else drops it: kStatusUnexpectedFailure (no record,
  // unknown flag), kStatusAnInvalidOrCorruptedEventWasFound (pid, API name,
  // provider or flag absent), kStatusProcessIsTrusted, kStatusAlreadyReported,
  // kStatusInvalidOrUnpermittedStateEncountered (the record's process path
  // is not the cached process's), or a step's own failure. `state` gives
  // the target process's cache entry and the signature facts of a path;
  // the two-argument form uses the ETW handlers' plugin state.
  [[nodiscard]] static NimboStatus Build(ApiEvent* event, ProcessCachePtr& acting_process);
  [[nodiscard]] static NimboStatus Build(ApiEvent* event, ProcessCachePtr& acting_process,
                                         Events::EventsPluginState& state);

  // Path equality as file paths: element by element, "\" and "/" both
  // separators, case-sensitive.
  static bool SamePath(WStringView a, WStringView b);

  // Turns the record's ETW return addresses into its frames, region
  // summary and the behaviours of how the call was reached (dispatcher
  // frames, writable-executable code, return addresses no call precedes,
  // indirect calls, patched code, system calls). kStatusUnexpectedFailure without a final
  // user module or with an empty stack; 0 without a process start key
  // (nothing done).
  [[nodiscard]] static NimboStatus ClassifyCallStack(ApiEvent* event,
                                                     ProcessCachePtr& acting_process);

  // The builders of each provider's records (selected by ApiEvent::EventFlag).
  [[nodiscard]] static NimboStatus BuildThreatIntelligenceEvent(ApiEvent* event,
                                                                ProcessCachePtr& acting_process,
                                                                ProcessCachePtr& target_process);
  [[nodiscard]] static NimboStatus BuildWin32kEvent(ApiEvent* event);
  // Whether the record's process polls the keyboard state rapidly;
  // `multiple` tells whether more than one process is being counted.
  static bool DetectKeyStatePolling(ApiEvent* event, bool& multiple);
  // May replace `acting_process` with the WMI client's record.
  [[nodiscard]] static NimboStatus BuildWmiEvent(ApiEvent* event, ProcessCachePtr& acting_process);
  [[nodiscard]] static NimboStatus BuildNetworkApiEvent(ApiEvent* event);
  [[nodiscard]] static NimboStatus BuildDeviceIoControlEvent(ApiEvent* event);
  [[nodiscard]] static NimboStatus BuildAmsiEvent(ApiEvent* event);
  [[nodiscard]] static NimboStatus BuildLdapEvent(ApiEvent* event);

  // The name of the memory at `address` of the process of `process_start_key`.
  // `process` (may be empty) locates the PEB and the process parameters of an
  // address the map does not know. With `exact_symbol_only` an address inside
  // an image that is not exactly an export's first byte is named by the
  // module alone. The name is stored in `name` and returned.
  static const WString& NameRegion(WString& name, uint64_t process_start_key, uint64_t address,
                                   const std::shared_ptr<ProcessEvent>& process,
                                   bool exact_symbol_only);

  // "module!Function+0x10" -> "Function". kStatusInvalidFormat without "!",
  // kStatusNotSupported without "+", kStatusDataSizeIsIncorrect when the
  // name between them is empty (or "+" comes first).
  [[nodiscard]] static NimboStatus ExtractSymbolName(const WString& symbol_text,
                                                     WString& function_name);

  // ORs the findings on `window` (exactly kCallSiteWindow bytes) into
  // `flags`. `module_offset` is the return address minus its module's
  // allocation base; `compare_with_image` compares the bytes from the call on
  // with the module file while the events settings in use
  // (ETW::EventsState) have the policy's diagnostic fields on
  // (advanced.events.hidden.emit_diagnostic_fields). Machine kind 0 finds
  // nothing.
  static void AnalyzeCallSite(const std::vector<uint8_t>& window, int machine_kind,
                              bool compare_with_image, bool call_instruction_mode, bool first_frame,
                              const WString& module_path, uint32_t module_offset, uint32_t& flags);

  // Reads the window that starts at `address` (return address minus 64)
  // out of `process` into `window` with its two halves as lower-case
  // hexadecimal texts of 128 characters; memory that cannot be read (guard,
  // no-access, reserved, free) is zeroed in the window, written in the texts
  // as its kind's placeholder ("RESERVE____...") and flagged. False for an
  // invalid handle, a failed query or a short read, a region below 4096
  // bytes or not covering the address.
  [[nodiscard]] static bool ReadCallSiteBytes(winemu::HANDLE process, uint64_t address,
                                              std::vector<uint8_t>& window,
                                              std::string& leading_hex, std::string& trailing_hex,
                                              uint32_t& flags);

  // Copies from the service's own memory; false when part of the source
  // cannot be read.
  static bool GuardedCopy(void* destination, const void* source, size_t length);
};

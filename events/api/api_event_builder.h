// The API-event builder's naming of memory: NameRegion gives the module and
// exported function of an address in an image ("ntdll.dll!RtlDispatchAPC",
// "+0x" and the distance unless the address is the function's first byte),
// or a short name for the kind of memory otherwise: "NULL", "NULL_PAGE",
// "PEB", "PEB32", "ProcessStartupInfo", "Data", "Unbacked".
// ExtractSymbolName takes the bare function name out of a symbol text.
//
// Callers: the Threat-Intelligence and Win32k summaries, the Kernel-Audit-API
// and Thread Pool descriptions. Thread-safety: any thread; the lookups take
// the memory map's lock shared.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "winemu/base/wstring.h"

class ProcessEvent;

class ApiEventBuilder {
 public:
  // The name of the memory at `address` of the process of `processStartKey`.
  // `process` (may be empty) locates the PEB and the process parameters of an
  // address the map does not know. With `exactSymbolOnly` an address inside
  // an image that is not exactly an export's first byte is named by the
  // module alone. The name is stored in `name` and returned.
  static const WString& NameRegion(WString& name, uint64_t processStartKey, uint64_t address,
                                   const std::shared_ptr<ProcessEvent>& process,
                                   bool exactSymbolOnly);

  // "module!Function+0x10" -> "Function". kStatusInvalidFormat without "!",
  // kStatusNotSupported without "+", kStatusDataSizeIsIncorrect when the
  // name between them is empty (or "+" comes first).
  [[nodiscard]] static NimboStatus ExtractSymbolName(const WString& symbolText,
                                                     WString& functionName);
};

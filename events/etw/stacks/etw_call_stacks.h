// The analysis of the user-mode call stack ETW delivered with an API-call
// event: which module made the call (the final user module) and from which
// address, through which system modules, and which suspicious patterns the
// stack shows ("stack_spoofing", "direct_syscall", "native_api",
// "proxy_call", "truncated_stack", "shellcode", "sensitive_api"). Every
// frame is resolved through the memory map; the system-DLL groups of its
// records give the layers (syscall, API, intermediary, wrapper). Two walks
// exist; the events setting "events.api.etw_callstacks_v2" picks the second.
//
// Callers: the common-fields step of the ETW handlers and the API-event
// builder. Thread-safety: each field goes through the record's own lock;
// the thread-start addresses are resolved once under a one-time
// initialisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

class ApiEvent;

namespace ETW {

// 0; kStatusUnexpectedFailure for a region with an empty name;
// kStatusAnInvalidOrCorruptedEventWasFound when no final user module name
// results.
NimboStatus AnalyzeEtwCallStack(ApiEvent& event);
// The second walk and its closing steps (AnalyzeEtwCallStack with the
// setting on).
NimboStatus AnalyzeEtwCallStackV2(ApiEvent& event);
// The module names the frames pass through, runs of one name folded,
// joined by "|"; "Empty" for no frames.
WString SummarizeCallStack(uint64_t process_start_key, const std::vector<uint64_t>& frames);
// F < address < F + 64 for a non-null function address F.
bool IsNearFunctionStart(uint64_t address, uint64_t function);
// Lower-case hexadecimal addresses joined by "|".
std::string JoinAsHex(const std::vector<uint64_t>& addresses);

// Which walk runs (the events setting; tests).
void SetSecondWalkForTesting(int use_second);  // -1: the setting again

}  // namespace ETW

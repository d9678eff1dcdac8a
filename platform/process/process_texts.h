// The fixed words that event and alert documents use for process, token and
// memory facts: protection level and signer, token integrity level,
// elevation and impersonation level, page protection, memory type, and the
// enabled mitigation policies of a process. The words are part of the
// documents the agent sends, so they never change. Used by the process
// readers, the process event builder, the Threat-Intelligence handler, the
// memory protection and the alert enrichment.
//
// Thread-safety: no state; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace PlatformProcesses {

// Type (bits 0-2 of the protection byte) and signer (bits 4-7): empty for
// type 0 or signer 0; else the signer's name ("PsProtectedSignerAntimalware",
// "Unknown" for signers above 8) and "-Light" for type 1, "-Unknown" for
// types other than 1 and 2.
void ProtectionLevelToString(std::string& out, uint8_t type, uint8_t signer);
// The integrity RID's word: "untrusted", "low", "medium", "high", "system",
// "protected".
void IntegrityLevelToString(std::string& out, uint32_t integrity_rid);
// 1 "default", 2 "full", 3 "limited"; kStatusExternalFailure with out unchanged for another
// value.
[[nodiscard]] NimboStatus ElevationTypeToString(std::string& out, uint32_t elevation_type);
// 0 "Anonymous" ... 3 "Delegation", else "Unknown(<value>)".
void ImpersonationLevelToString(WString& out, uint32_t level);
// The three-character code of the lowest protection bit set ("---", "R--",
// "RW-", "RC-", "--X", "R-X", "RWX", "RCX"), "ERR" when none; the guard,
// no-cache and write-combine bits are ignored.
void PageProtectionToString(uint32_t protection, std::string& out);
// The same code for the region fields of alerts, where a value without any
// of the eight bits (the allocation protection of free memory, the current
// protection of reserved memory) reads as three blanks.
void PageProtectionToText(uint32_t protection, std::string& out);
// "PRIVATE", "MAPPED", "IMAGE"; another value leaves out as it was.
void MemoryTypeToString(uint32_t type, std::string& out);
// Appends one text per enabled signature, dynamic-code, user-shadow-stack
// and control-flow-guard policy of the process (0 to 4 texts, phrases
// joined by ", "). false, with nothing added, when the process cannot be
// opened for query.
bool GetMitigationPolicyTexts(uint32_t pid, std::vector<std::string>& out);
// The same through a handle the caller opened with query access; false
// when the handle gives none.
bool GetMitigationPolicyTexts(winemu::HANDLE process, std::vector<std::string>& out);

}  // namespace PlatformProcesses

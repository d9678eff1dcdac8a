#include "platform/process/process_texts.h"

#include <array>
#include <utility>

#include "core/logging/logging.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/processes.h"

namespace PlatformProcesses {

namespace {

struct Phrase {
  unsigned bit;
  const char* text;
};

// Builds the text of one policy from the phrases of its set bits, without
// the last ", "; empty when no bit of the table is set.
std::string PolicyText(uint32_t flags, const Phrase* phrases, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if ((flags >> phrases[i].bit) & 1u) text += phrases[i].text;
  }
  if (!text.empty()) text.resize(text.size() - 2);
  return text;
}

// The code of the lowest of the eight protection bits that is set, or null
// when none is (the guard, no-cache and write-combine bits are no
// protection of their own).
const char* LowestProtectionCode(uint32_t protection) {
  static const std::array<std::pair<uint32_t, const char*>, 8> kCodes = {{
      {winemu::PAGE_NOACCESS, "---"},
      {winemu::PAGE_READONLY, "R--"},
      {winemu::PAGE_READWRITE, "RW-"},
      {winemu::PAGE_WRITECOPY, "RC-"},
      {winemu::PAGE_EXECUTE, "--X"},
      {winemu::PAGE_EXECUTE_READ, "R-X"},
      {winemu::PAGE_EXECUTE_READWRITE, "RWX"},
      {winemu::PAGE_EXECUTE_WRITECOPY, "RCX"},
  }};
  for (const auto& [bit, code] : kCodes) {
    if (protection & bit) return code;
  }
  return nullptr;
}

}  // namespace

void ProtectionLevelToString(std::string& out, uint8_t type, uint8_t signer) {
  static const std::array<const char*, 9> kSigners = {"",
                                                      "PsProtectedSignerAuthenticode",
                                                      "PsProtectedSignerCodeGen",
                                                      "PsProtectedSignerAntimalware",
                                                      "PsProtectedSignerLsa",
                                                      "PsProtectedSignerWindows",
                                                      "PsProtectedSignerWinTcb",
                                                      "PsProtectedSignerWinSystem",
                                                      "PsProtectedSignerApp"};
  out.clear();
  if (type == 0 || signer == 0) return;
  out = signer < kSigners.size() ? kSigners[signer] : "Unknown";
  if (type == 1) {
    out += "-Light";
  } else if (type != 2) {
    out += "-Unknown";
  }
}

void IntegrityLevelToString(std::string& out, uint32_t rid) {
  if (rid >= 0x5000) {
    out = "protected";
  } else if (rid >= 0x4000) {
    out = "system";
  } else if (rid >= 0x3000) {
    out = "high";
  } else if (rid >= 0x2000) {
    out = "medium";
  } else if (rid >= 0x1000) {
    out = "low";
  } else {
    out = "untrusted";
  }
}

NimboStatus ElevationTypeToString(std::string& out, uint32_t elevation_type) {
  switch (elevation_type) {
    case 1:
      out = "default";
      return kStatusSuccess;
    case 2:
      out = "full";
      return kStatusSuccess;
    case 3:
      out = "limited";
      return kStatusSuccess;
    default:
      return TK_FAIL(kStatusExternalFailure);
  }
}

void ImpersonationLevelToString(WString& out, uint32_t level) {
  static const std::array<const char16_t*, 4> kLevels = {u"Anonymous", u"Identification",
                                                         u"Impersonation", u"Delegation"};
  if (level < kLevels.size()) {
    out = kLevels[level];
    return;
  }
  const std::string digits = std::to_string(level);
  out = u"Unknown(" + WString(digits.begin(), digits.end()) + u")";
}

void PageProtectionToString(uint32_t protection, std::string& out) {
  const char* code = LowestProtectionCode(protection);
  out = code != nullptr ? code : "ERR";
}

void PageProtectionToText(uint32_t protection, std::string& out) {
  const char* code = LowestProtectionCode(protection);
  out = code != nullptr ? code : "   ";
}

void MemoryTypeToString(uint32_t type, std::string& out) {
  switch (type) {
    case winemu::MEM_PRIVATE:
      out = "PRIVATE";
      break;
    case winemu::MEM_MAPPED:
      out = "MAPPED";
      break;
    case winemu::MEM_IMAGE:
      out = "IMAGE";
      break;
    default:
      break;
  }
}

bool GetMitigationPolicyTexts(uint32_t pid, std::vector<std::string>& out) {
  winemu::HANDLE process = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION, false, pid);
  if (process == nullptr) return false;
  const bool read = GetMitigationPolicyTexts(process, out);
  winemu::CloseHandle(process);
  return read;
}

bool GetMitigationPolicyTexts(winemu::HANDLE process, std::vector<std::string>& out) {
  if (process == nullptr) return false;
  static const Phrase kSignature[] = {
      {0, "Microsoft only, "},
      {1, "Windows Store only, "},
  };
  static const Phrase kDynamicCode[] = {
      {0, "Prohibit dynamic code, "},
      {1, "Allow thread opt out dynamic code restriction, "},
      {2, "Allow remote downgrade, "},
  };
  static const Phrase kShadowStack[] = {
      {0, "User Shadow Stack enabled, "},
      {4, "User Shadow Stack in strict mode, "},
      {5, "Block non-CET binaries, "},
      {6, "Block non-CET or non-EHCONT binaries, "},
      {2, "Validate IP that sets context, "},
      {8, "CET dynamic APIs can only be called out of proc, "},
      {9, "IP validation in relaxed mode, "},
  };
  static const Phrase kControlFlowGuard[] = {
      {0, "CF Guard, "},
      {1, "Export suppression, "},
      {2, "CFG strict mode, "},
  };
  struct Policy {
    winemu::PROCESS_MITIGATION_POLICY policy;
    const Phrase* phrases;
    size_t count;
  };
  const Policy policies[] = {
      {winemu::ProcessSignaturePolicy, kSignature, std::size(kSignature)},
      {winemu::ProcessDynamicCodePolicy, kDynamicCode, std::size(kDynamicCode)},
      {winemu::ProcessUserShadowStackPolicy, kShadowStack, std::size(kShadowStack)},
      {winemu::ProcessControlFlowGuardPolicy, kControlFlowGuard, std::size(kControlFlowGuard)},
  };
  for (const Policy& p : policies) {
    uint32_t flags = 0;
    if (!winemu::GetProcessMitigationPolicy(process, p.policy, &flags, sizeof(flags))) continue;
    std::string text = PolicyText(flags, p.phrases, p.count);
    if (p.policy == winemu::ProcessSignaturePolicy && (flags & 3u) == 0 && (flags & 4u) != 0) {
      text = "Opt-in to restrict to Microsoft, Windows Store and WHQL";
    }
    if (!text.empty()) out.push_back(std::move(text));
  }
  return true;
}

}  // namespace PlatformProcesses

// Stands in for the SDDL conversions of the Windows security API:
// ConvertStringSecurityDescriptorToSecurityDescriptorW,
// ConvertSecurityDescriptorToStringSecurityDescriptorW and
// ConvertStringSidToSidW (the SID text calls are winemu/security/accounts.h), over the binary
// layouts of security.h, and the same conversions on the C++ form (SecurityModel) that the
// descriptor store uses for the text it keeps with each file.
//
// The subset understood is the one the system writes and reads:
// - parts "O:" owner, "G:" group, "D:" DACL and "S:" SACL, each at most
//   once, in any order;
// - ACL flags "P" (protected), "AI" (auto-inherited), "AR" (auto-inherit
//   requested) and "NO_ACCESS_CONTROL" (a null ACL);
// - ACE types "A" (allow), "D" (deny), "AU" (audit), "ML" (mandatory label)
//   and "TL" (process trust label), with empty object GUIDs;
// - ACE flags OI, CI, NP, IO, ID, SA, FA;
// - rights as "0x" hexadecimal, decimal, or a run of the two-letter names
//   (GA GR GW GX, RC SD WD WO, the directory-service letters CC DC LC SW RP
//   WP DT LO CR, and the file and key aliases FA FR FW FX, KA KR KW KX);
// - SIDs as "S-1-..." or the aliases AN AU BA BG BU CG CO IU LS NS NU OW PS
//   RC SU SY WD and the integrity levels LW ME HI SI.
// The text produced lists the parts in the order O, G, D, S, writes a SID
// by its alias when it has one, and a mask by its alias when it has one
// exactly, by letters when they cover it, in hexadecimal otherwise; so a
// text made by the formatter reads back to the same descriptor.
//
// Thread-safety: no shared state.
#pragma once

#include <string>
#include <string_view>

#include "winemu/security/security.h"

namespace winemu {

inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;

// A self-relative descriptor from the text, LocalAlloc'ed, in *descriptor;
// its size in *size when given. ERROR_INVALID_PARAMETER for a null text or
// output, or a syntax error; ERROR_UNKNOWN_REVISION for a revision other than
// SDDL_REVISION_1; ERROR_NONE_MAPPED for an unknown SID alias.
bool ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          DWORD* size);
// The text of the parts named by `information` (owner, group, DACL; the
// SACL part carries the audit ACEs for SACL_SECURITY_INFORMATION, the
// mandatory labels for LABEL_SECURITY_INFORMATION and the trust labels for
// PROCESS_TRUST_LABEL_SECURITY_INFORMATION), LocalAlloc'ed and terminated;
// its length without the terminator in *length when given.
bool ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision,
                                                          SECURITY_INFORMATION information,
                                                          char16_t** text, DWORD* length);
bool ConvertStringSidToSidW(const char16_t* text, PSID* sid);

// The same on the C++ form. SddlToModel returns a Win32 code.
DWORD SddlToModel(std::string_view text, SecurityModel* model);
std::string ModelToSddl(const SecurityModel& model, SECURITY_INFORMATION information);
// All parts: owner, group, DACL and every SACL ACE.
inline constexpr SECURITY_INFORMATION kAllSddlParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
    SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION |
    PROCESS_TRUST_LABEL_SECURITY_INFORMATION;

}  // namespace winemu

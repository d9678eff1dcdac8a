// SystemLib: which directory domain the machine belongs to, for host
// metadata: a classic domain join read from the registry, or, for a machine
// joined to a cloud directory, the e-mail domain of the user who joined it.
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace SystemLib {

// The machine's distinguished name ("Distinguished-Name" of HKLM
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Group Policy\State\Machine")
// and domain ("Domain" of HKLM
// "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters"). A registry failure
// is returned as it is; kStatusNotConnected when either is empty (not joined).
NimboStatus GetJoinedDomain(std::string& distinguished_name, std::string& domain);

// The part after the at sign of an e-mail address. kStatusInvalidInput for an address under
// 2 characters, empty after conversion, or without exactly two non-empty
// parts around the at signs (adjacent at signs count as one); kStatusInvalidFormat for an
// address without an at sign; a conversion failure's status.
NimboStatus GetEmailDomain(const WString& email, std::string& domain);

// The e-mail domain of the cloud-join entries (the "UserEmail" value of
// each direct subkey of HKLM
// "SYSTEM\CurrentControlSet\Control\CloudDomainJoin\JoinInfo") when they
// all share one; out is untouched (result 0) when there is none or several.
// The walker's status when the key cannot be walked.
NimboStatus GetCloudJoinEmailDomain(std::string& domain);

}  // namespace SystemLib

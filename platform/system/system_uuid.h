// System::GenerateSystemUuid: the stable identifier of the host that host
// metadata and the document log store report, a SHA-256 over the SMBIOS
// UUID of the computer and the machine GUID of the installation, written as
// a lower-case UUID-shaped text (8-4-4-4-12 hexadecimal digits).
//
// The SMBIOS UUID comes from WMI, which can fail for a while (the service
// starting, a busy host). So that such a failure does not give the host a
// different identifier, every SMBIOS UUID read is kept in the registry
// (HKLM "SOFTWARE\Tarnvik\Endpoint" value "SmbiosUuid"), and a start on
// which WMI fails uses the kept one. Only an installation that never read
// one derives the identifier from the machine GUID alone, until WMI answers.
// Thread-safety: may be called from any thread; it initialises COM on the
// calling thread for the duration of the call.
#pragma once

#include "core/status.h"

namespace StringLib {
class Unicode;
}

namespace System {

// The registry key and value where the last SMBIOS UUID read is kept.
inline constexpr const char* kHostIdentityKey = "SOFTWARE\\Tarnvik\\Endpoint";
inline constexpr const char16_t* kHostIdentityKeyWide = u"SOFTWARE\\Tarnvik\\Endpoint";
inline constexpr const char* kSmbiosUuidValue = "SmbiosUuid";

// Fills `out` with the system UUID (UTF-16). The machine GUID's registry
// status when it cannot be read (kStatusFailedToOpenRegistryKey, kStatusInvalidFile,
// kStatusFailedToGetRegistryValueSize or kStatusFailedToGetRegistryValue); kStatusExternalFailure
// without a hash; kStatusUnexpectedFailure for a digest too short or not convertible; the
// formatter's failure.
NimboStatus GenerateSystemUuid(StringLib::Unicode& out);

}  // namespace System

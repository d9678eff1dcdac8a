// Where get-file takes the original bytes of a quarantined file from: the
// service installs the quarantine store's sample extraction while malware
// protection runs; without it every path is read as it stands.
// Thread-safety: the hook is swapped under a lock and called on a copy.
#pragma once

#include <functional>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::GetFile {

// Writes the original bytes of the stored file `path` to the new file
// `destination`; 0 with the path the item came from and its SHA-256 (hex).
// kStatusExistingEndpointFileIsFromUnknownPublisher (-51) when the store does
// not know the path; any other failure means the store knows it but could
// not extract it.
using QuarantineSampleHook = std::function<NimboStatus(
    const WString& path, const WString& destination, WString& entry_path, std::string& sha256)>;

void SetQuarantineSampleHook(QuarantineSampleHook hook);
QuarantineSampleHook GetQuarantineSampleHook();

}  // namespace ResponseActions::GetFile

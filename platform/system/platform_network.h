// PlatformNetwork::GetComputerName: the computer's names in the forms
// GetComputerNameExW takes (host metadata asks for the physical DNS host
// name and the physical fully qualified DNS name). Thread-safe: no state.
#pragma once

#include <string>

#include "core/status.h"
#include "winemu/system/info/computer_name.h"

namespace PlatformNetwork {

// The name as UTF-8 in out. kStatusFailureInAnExternalSoftwareComponent when the system call fails
// (the system error is recorded for the thread); a conversion failure is returned with out
// untouched.
NimboStatus GetComputerName(winemu::COMPUTER_NAME_FORMAT format, std::string& out);

}  // namespace PlatformNetwork

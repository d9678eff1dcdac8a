// Whether the host runs a server edition of the operating system (server or
// domain controller), as the policy readers ask it (the rollback section
// keeps diagnostic rollback off on servers unless the policy says so). The
// answer comes from the product type of the version record.
//
// Thread-safety: stateless; any thread may call.
#pragma once

namespace Service {

// True when the product type is not workstation. When the version record
// cannot be read the host counts as a workstation (logged).
bool IsWindowsServer();

}  // namespace Service

// Service: whether this system can run the agent as an anti-malware
// protected process light, whether this process runs so (protection signer
// 3), and whether its token carries a process trust level. The three
// answers are computed once per process, by one guarded detection
// (DetectProtectedProcessLight), and kept for the life of the process.
// Callers: the installer (early-launch driver, launch protection), the
// install-resource protection, the child-process launcher, the install
// layout and the file cache in extended attributes.
// Thread-safety: any thread; the first callers wait for the one detection
// (a spin flag); once it finished, readers take no lock.
#pragma once

#include <cstdint>

namespace Service {

// Runs the detection; called only through the accessors' guarded step.
void DetectProtectedProcessLight();
bool IsPplSupported();
bool IsProcessProtected();
// Whether this process's token has a process trust level SID.
bool IsTrustLevelSidPresent();
// Forgets the answers, so that a test can change the process's protection
// and ask again.
void TEST_ResetProcessProtected();
// Test seam: how many detections ran since the last reset.
unsigned TEST_DetectionCount();

}  // namespace Service

// Service::IsProcessProtected: whether this process runs as an anti-malware
// protected process light (protection signer 3). The answer is computed
// once, on first use, from the process protection level and the trust level
// of its token (winemu/security/process_trust.h), and kept for the life of the
// process. Callers: the install layout (response-actions directory) and the
// file cache in extended attributes (protected writer bit).
// Thread-safety: any thread; two first callers may both compute it (the
// same value).
#pragma once

namespace Service {

bool IsProcessProtected();
// Forgets the kept answer, so that a test can change the process's
// protection and ask again.
void TEST_ResetProcessProtected();

}  // namespace Service

// The kernel section's resume-grace option: whether work may be held back
// for a while after system boot or resume from sleep. The reader of the
// policy's "kernel" section sets it; PlatformTime::IsResumingFromSleep reads
// it. False until a policy sets it.
// Thread-safe: one atomic flag, written and read without a lock (a stale
// read only decides one check).
#pragma once

#include <atomic>

namespace KernelConfig {

inline std::atomic<bool> ResumeGraceEnabled{false};

}  // namespace KernelConfig

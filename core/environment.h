// Environment: the version identity of the process. GetVersion answers
// which product version this process is (the text that documents, the
// agent link and the command line report); GetVersionDescription gives a
// one-line description of how the program was built, for logs and
// diagnostics. The program entry may replace the version by a derived one
// at start-up (SetVersion), before anything asks for the description; from
// then on the description names both.
// Thread-safety: the three operations take one process-wide re-entrant
// lock. The returned texts live in process-lifetime buffers that callers
// read without the lock.
#pragma once

#include "core/sync/mutex.h"

namespace Environment {

// The product version of this build.
inline constexpr char kProductVersion[] = "9.5.8";
// The size of the version and description buffers; texts are cut to one
// less.
inline constexpr size_t kTextBufferSize = 4096;

// "version: 9.5.8, compiled: Wed Nov 25 16:00:00 2026, branch: <name>,
// commit: <40 hexadecimal digits>". The build passes the branch and commit
// as TK_BUILD_BRANCH and TK_BUILD_COMMIT; without them they read "unknown"
// and forty zeros.
const char* BuildBanner();

// The process-wide lock of the unit (created on first use).
Mutex::MutexLock& GetLock();

// The current version text: the product version until SetVersion.
const char* GetVersion();

// Replaces the version text (cut at 4095 characters; null counts as
// empty). The description is not touched.
void SetVersion(const char* text);

// The build description, built once: the build banner while the version is
// the product version, else "derived version: <version>, binary <banner>".
// A description that does not fit is traced as kStatusUnexpectedFailure and left empty, and the
// next call tries again. Later version changes do not alter it.
const char* GetVersionDescription();

namespace internal {
// Empties both buffers, as at process start (tests only).
void ResetForTesting();
}  // namespace internal

}  // namespace Environment

// Canary files: the decoys a behaviour script plants through PlantCanary,
// and their removal. FileFunctions opens a directory path one component at
// a time inside what was really opened for its parent (no link on the way
// is followed), creates one canary under the final directory (never a mount
// point, its final path checked against the path asked for) and later
// deletes a canary only while its SHA-256 is still what was written, it is
// at most 1 MiB and the directory is held under an oplock. Canaries runs the
// script's CanaryStartup once per slot, switches the slots' canaries on or
// off and removes a slot's canaries.
// Thread-safety: CallCanaryStartup holds the process-wide start-up lock for
// the whole call; RemoveCanaries runs under the scripts lock (taken here, or
// already held by the script call that asked: RemoveCanariesLocked).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/status.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace FileFunctions {

inline constexpr int64_t kMaxCanaryBytes = 1048576;
inline constexpr size_t kMaxCanonicalChars = 260;

// Rights, options and attributes of the four opens.
inline constexpr uint32_t kPlantDirectoryAccess = 0x1201BF;
inline constexpr uint32_t kPlantDirectoryOptions = 0x204021;
inline constexpr uint32_t kPlantDirectoryAttributes = 0x12;
inline constexpr uint32_t kPlantFileAccess = 0x12019F;
inline constexpr uint32_t kPlantFileOptions = 0x200060;
inline constexpr uint32_t kCleanDirectoryAccess = 0x1300A9;
inline constexpr uint32_t kCleanDirectoryOptions = 0x214001;
inline constexpr uint32_t kCleanFileAccess = 0x130089;

// The handle of the last component of `path` ("C:\a\b"), each component
// opened relative to its parent's handle with FILE_SHARE_READ and the given
// disposition, options and attributes (DELETE asked only of the last);
// INVALID_HANDLE_VALUE when a component cannot be opened (a link included).
winemu::HANDLE SecureOpenDirectory(const WString& path, uint32_t desired_access,
                                   uint32_t create_disposition, uint32_t create_options,
                                   uint32_t file_attributes);

// Plants one canary: `contents` up to its first zero byte at `path`
// (missing directories created hidden). 0 with the canonical directory and
// file path; kStatusInvalidParameter (path cannot be canonicalised),
// kStatusFailureToOpenFile (directory), kStatusFailedToReadFile (not a
// directory, a mount point), kStatusFileWriteFailed (create or write),
// kStatusDenied (the final path is not the one asked for: the file this
// call created is deleted again).
[[nodiscard]] NimboStatus PlantCanaryFile(const std::string& path, const char* contents,
                                          bool hidden, bool overwrite, bool system,
                                          WString& directory, WString& file_path);

// Deletes every unchanged canary of `digests` in `directory`, then the
// directory when nothing else is left inside.
void CleanCanaryDirectory(const WString& directory, const std::map<WString, std::string>& digests);
// One entry of a directory being cleaned: deleted through its handle only
// while its contents hash to the recorded digest. 0 once the open
// succeeded (or nothing was to be done); kStatusInvalidFile without a file
// name; kStatusFailureToOpenFile when it cannot be opened.
[[nodiscard]] NimboStatus RemoveCanaryFile(const WString& full_path, winemu::HANDLE directory,
                                           uint32_t attributes,
                                           const std::map<WString, std::string>& digests);

// An oplock request of a directory being cleaned: the event a break would
// signal (in `overlapped`) and the answer it writes. A break writes both
// until the directory handle is closed, so they outlive that handle.
struct OplockRequest {
  winemu::OVERLAPPED overlapped{};
  uint8_t output[24] = {};
};

// Two steps of the canaries' file work that a test takes over: the oplock
// request of a directory being cleaned (true when granted; a test refuses
// it) and the moment just before
// a new canary's final path is read (a test moves the directory away
// there). FileSteps is the program's: the real request, nothing before the
// final path.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  virtual bool RequestOplock(winemu::HANDLE directory, OplockRequest& request);
  virtual void BeforeFinalPath(winemu::HANDLE) {}
};
// Installs `steps` (null: the program's); returns the previous ones.
std::shared_ptr<FileSteps> UseFileStepsForTesting(std::shared_ptr<FileSteps> steps);

// PathCanonicalize: "." and ".." resolved, at most 259 characters; false
// when it cannot be done.
bool CanonicalizePath(const WString& path, WString& out);

}  // namespace FileFunctions

namespace Canaries {

// Calls the slot's CanaryStartup once (kept as initialised after a boolean
// result). kStatusAnExpectedGoodPointerWasInvalid without a state,
// kStatusUnexpectedFailure without an interpreter, kStatusLuaFailure for a
// Lua error or a non-boolean result.
[[nodiscard]] NimboStatus CallCanaryStartup(bool diagnostic);
// Starts the canaries of a slot whose switch is on, removes them from the
// other; a failing diagnostic start-up is returned at once.
[[nodiscard]] NimboStatus ApplyCanarySettings(bool production, bool diagnostic);
// Removes the slot's canaries under the scripts lock (taken here).
void RemoveCanaries(bool diagnostic);
// The same from a thread that already holds the scripts lock.
void RemoveCanariesLocked(bool diagnostic);

// Serves the scripts' canary functions (installed as the canary seam).
bool ServeCanaryCall(Ransomware::CanaryCall call, bool diagnostic, lua_State* l);
// Installs ServeCanaryCall as the canary seam.
void InstallCanarySink();

}  // namespace Canaries

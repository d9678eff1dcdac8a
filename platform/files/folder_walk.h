// PlatformFile::WalkWithoutLinks: the one way the service opens a drive
// path that a user may change under it. Every component is opened by its
// name inside the folder opened before it, from the drive's root, and a
// component that is a link (or another reparse point) is refused, never
// followed: a folder a user swapped for a link after the caller looked at
// the path cannot make the open reach another place. The folders it opened
// stay usable as the folders the caller meant, whatever their names become.
// Used by the scan's open of a written file, the quarantine store (its
// volume roots, the convicted file, the restore's destination) and the
// ransomware canaries (their folders, made where missing).
// Thread-safety: no shared state; each call fills its own handles.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "platform/files/file.h"
#include "winemu/base/wstring.h"

namespace PlatformFile {

// How each component is opened. The folders on the way take `access`, the
// last component `lastAccess`; all of them `shareMode`, `disposition`
// (FILE_OPEN, or FILE_OPEN_IF to make missing folders with `attributes`)
// and `options` (FILE_DIRECTORY_FILE for folders), the last one
// `lastOptions`.
struct WalkRequest {
  uint32_t access = 0;
  uint32_t lastAccess = 0;
  uint32_t shareMode = 0;
  uint32_t disposition = 0;
  uint32_t options = 0;
  uint32_t lastOptions = 0;
  uint32_t attributes = 0;
  // Keep the handle of every folder on the way (so none of them can be
  // deleted while they are held), not only the last one.
  bool keepAll = false;
};

// A walk through folders alone, each opened to read its attributes and
// shared for reading and writing (none can be deleted while it is held),
// none made; `keep_all` as in WalkRequest.
WalkRequest FoldersOnly(bool keep_all);

// Where a walk stopped: the system's status, the component's index (0 for
// the drive's root), its name and the path up to it.
struct WalkFailure {
  int32_t status = 0;
  size_t index = 0;
  WString component;
  WString reached;
};

// Opens the drive path ("C:\\dir\\name"; empty components are skipped) as
// `request` says. On success `opened` holds the handles, root first when
// `keepAll` (then one per component and the root), else only the last
// component's. Failures, with the last error set from the system's status
// and `failure` (when given) filled:
//   kStatusInvalidFile: the path has no drive;
//   kStatusFailedToResolveFilePath: a component is a link or (on the way)
//       no folder;
//   kStatusNotFound: a component does not exist;
//   kStatusSharingViolationEncountered: another open does not share;
//   kStatusFailureToOpenFile: any other refusal.
// `opened` is left empty on failure.
[[nodiscard]] NimboStatus WalkWithoutLinks(const WString& path, const WalkRequest& request,
                                           std::vector<std::unique_ptr<Vantrell::File>>& opened,
                                           WalkFailure* failure = nullptr);

// Opens the file at the drive path `path` inside its folder, both reached
// with no link followed: the file with `access`, `share_mode` and
// `options` (FILE_OPEN), its folder (with `folder_access`) into `folder`
// when given, so that what the caller does by name next to the file stays
// in that very folder. WalkWithoutLinks's failures.
[[nodiscard]] NimboStatus OpenInFolderWithoutLinks(const WString& path, uint32_t access,
                                                   uint32_t share_mode, uint32_t options,
                                                   Vantrell::File& file,
                                                   Vantrell::File* folder = nullptr,
                                                   uint32_t folder_access = 0);

// Makes the new file named by the last component of `name` inside the
// open folder `folder` (by that name in that very folder, no link
// followed, never over what exists), or at the path `name` when `folder` is
// null; opened with `access` and shared with none. kStatusAlreadyExists
// when the name is taken (a link included); kStatusErrorCreatingFile
// otherwise, with the last error set.
[[nodiscard]] NimboStatus CreateNewInFolder(winemu::HANDLE folder, const WString& name,
                                            uint32_t access, Vantrell::File& file);

// Deletes the file at the drive path `path` by its name inside its folder,
// both reached with no link followed (a link as the file itself is
// refused, never deleted in its place). kStatusNotFound when it is not
// there; WalkWithoutLinks's failures for the way; kStatusFailedToDeleteFile
// when the system refuses.
[[nodiscard]] NimboStatus DeleteWithoutLinks(const WString& path);

}  // namespace PlatformFile

/*
 * Walks a drive path one component at a time, opening each name relative to the folder handle
 * gained just before it, so later steps depend on held handles and not on the path text. The open
 * and delete helpers build on that walk: they split off the last name, walk the folders before it,
 * then act on the name inside the last folder handle. Creation starts from a folder handle the
 * caller already holds, or from a plain path when there is none. Failures go out as a service
 * status, with the system's last error set beside it for callers that want the detail.
 */
#include "platform/files/folder_walk.h"

#include "winemu/files/file_api.h"

namespace PlatformFile {
namespace {

// Folds the system's status into the few results callers tell apart. A plain file in the middle of
// a path gives STATUS_NOT_A_DIRECTORY and so counts as unresolvable, not as missing; a status
// without a case here, such as access denied, ends as kStatusFailureToOpenFile.
NimboStatus WalkStatusOf(winemu::NTSTATUS status) {
  if (status == winemu::STATUS_REPARSE_POINT_NOT_RESOLVED ||
      status == winemu::STATUS_NOT_A_DIRECTORY) {
    return kStatusFailedToResolveFilePath;
  }
  if (status == winemu::STATUS_OBJECT_NAME_NOT_FOUND ||
      status == winemu::STATUS_OBJECT_PATH_NOT_FOUND) {
    return kStatusNotFound;
  }
  if (status == winemu::STATUS_SHARING_VIOLATION) return kStatusSharingViolationEncountered;
  return kStatusFailureToOpenFile;
}

bool IsWalkDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

WalkRequest FoldersOnly(bool keep_all) {
  WalkRequest request;
  request.access = winemu::FILE_READ_ATTRIBUTES;
  request.lastAccess = winemu::FILE_READ_ATTRIBUTES;
  request.shareMode = winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE;
  request.disposition = winemu::FILE_OPEN;
  request.options = winemu::FILE_DIRECTORY_FILE;
  request.lastOptions = winemu::FILE_DIRECTORY_FILE;
  request.keepAll = keep_all;
  return request;
}

NimboStatus WalkWithoutLinks(const WString& path, const WalkRequest& request,
                             std::vector<std::unique_ptr<Vantrell::File>>& opened,
                             WalkFailure* failure) {
  opened.clear();
  // The length is tested first so that the index reads stay in range. "C:" and "C:\dir" pass,
  // while "C:dir" is refused because its meaning depends on a current directory.
  if (path.size() < 2 || path[1] != u':' || !IsWalkDriveLetter(path[0]) ||
      (path.size() > 2 && path[2] != u'\\')) {
    return TK_FAIL(kStatusInvalidFile);
  }
  std::vector<WString> names;
  WString name;
  // Starts after "C:\" and runs one step past the end, so the last name is stored without a
  // closing separator. "C:\a\\b" gives "a" and "b"; "C:" and "C:\" give no names, which makes the
  // root the last component.
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name.push_back(path[i]);
    }
  }
  const WString root = path.substr(0, 2) + u"\\";
  WString reached = root;
  // The handles are released before the last error is set, so that closing them cannot replace the
  // error the caller reads.
  auto fail = [&](winemu::NTSTATUS status, size_t index, const WString& component) {
    opened.clear();
    winemu::SetLastError(winemu::Win32ErrorFromNtStatus(status));
    if (failure != nullptr) {
      failure->status = static_cast<int32_t>(status);
      failure->index = index;
      failure->component = component;
      failure->reached = reached;
    }
    return TK_FAIL(WalkStatusOf(status));
  };
  // The new handle is owned before the older ones go, and the parent is let go only once its child
  // is open. After a call `opened` is never empty, which the loop and OpenInFolderWithoutLinks
  // rely on when they use back().
  auto hold = [&](winemu::HANDLE handle) {
    auto file = std::make_unique<Vantrell::File>();
    (void)file->Attach(handle);
    if (!request.keepAll) opened.clear();
    opened.push_back(std::move(file));
  };
  const bool root_is_last = names.empty();
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  winemu::NTSTATUS status = winemu::NtCreateFile(
      &handle, root_is_last ? request.lastAccess : request.access, u"\\??\\" + root, nullptr,
      request.attributes, request.shareMode, request.disposition,
      root_is_last ? request.lastOptions : request.options);
  if (!winemu::NT_SUCCESS(status)) return fail(status, 0, path.substr(0, 2));
  hold(handle);
  // `reached` is built up only for the failure report; the opens themselves use the parent handle
  // and a single name.
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (reached.back() != u'\\') reached.push_back(u'\\');
    reached += names[i];
    handle = winemu::INVALID_HANDLE_VALUE;
    status = winemu::NtCreateFileAt(&handle, last ? request.lastAccess : request.access,
                                    opened.back()->handle, names[i], nullptr, request.attributes,
                                    request.shareMode, request.disposition,
                                    last ? request.lastOptions : request.options);
    if (!winemu::NT_SUCCESS(status)) return fail(status, i + 1, names[i]);
    hold(handle);
  }
  return kStatusSuccess;
}

NimboStatus OpenInFolderWithoutLinks(const WString& path, uint32_t access, uint32_t share_mode,
                                     uint32_t options, Vantrell::File& file, Vantrell::File* folder,
                                     uint32_t folder_access) {
  const size_t slash = path.find_last_of(u'\\');
  // Refuses a path without a separator and one that ends in it, such as "C:\dir\", since no file
  // name is left.
  if (slash == WString::npos || slash + 1 >= path.size()) return TK_FAIL(kStatusInvalidFile);
  const WString name = path.substr(slash + 1);
  WalkRequest request = FoldersOnly(false);
  // The extra access goes to the containing folder alone, but the wider sharing below applies to
  // each folder on the way.
  request.lastAccess |= folder_access;
  request.shareMode |= share_mode;
  std::vector<std::unique_ptr<Vantrell::File>> opened;
  // For "C:\a.txt" the part before the separator is "C:", which the walk accepts as the drive's
  // root.
  TK_RETURN_IF_ERROR(WalkWithoutLinks(path.substr(0, slash), request, opened));
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  const winemu::NTSTATUS status =
      winemu::NtCreateFileAt(&handle, access, opened.back()->handle, name, nullptr, 0, share_mode,
                             winemu::FILE_OPEN, options);
  if (!winemu::NT_SUCCESS(status)) {
    winemu::SetLastError(winemu::Win32ErrorFromNtStatus(status));
    return TK_FAIL(WalkStatusOf(status));
  }
  // When the file object does not take the handle, nobody else owns it, so it is closed here.
  if (file.Attach(handle) != kStatusSuccess) {
    (void)winemu::CloseHandle(handle);
    return TK_FAIL(kStatusFailureToOpenFile);
  }
  if (folder != nullptr) {
    folder->Close();
    winemu::HANDLE held = opened.back()->handle;
    // Ownership moves to `folder`: without this reset the entry in `opened` would close the same
    // handle when the vector goes out of scope.
    opened.back()->handle = winemu::INVALID_HANDLE_VALUE;
    (void)folder->Attach(held);
  }
  return kStatusSuccess;
}

NimboStatus CreateNewInFolder(winemu::HANDLE folder, const WString& name, uint32_t access,
                              Vantrell::File& file) {
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  if (folder == nullptr) {
    handle = winemu::CreateFileW(name.c_str(), access, 0, nullptr, winemu::CREATE_NEW,
                                 winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    // Only the part after the last separator of either kind is used, so folders written in `name`
    // have no effect when a handle is given.
    const size_t slash = name.find_last_of(u"\\/");
    const winemu::NTSTATUS status = winemu::NtCreateFileAt(
        &handle, access, folder, slash == WString::npos ? name : name.substr(slash + 1), nullptr,
        winemu::FILE_ATTRIBUTE_NORMAL, 0, winemu::FILE_CREATE, winemu::FILE_NON_DIRECTORY_FILE);
    if (!winemu::NT_SUCCESS(status)) {
      handle = winemu::INVALID_HANDLE_VALUE;
      // Gives a taken name the same last error that CreateFileW sets, so the one check below
      // serves both ways of creating.
      winemu::SetLastError(status == winemu::STATUS_OBJECT_NAME_COLLISION
                               ? winemu::ERROR_FILE_EXISTS
                               : winemu::Win32ErrorFromNtStatus(status));
    }
  }
  if (!winemu::IsValidHandleValue(handle)) {
    const winemu::DWORD error = winemu::GetLastError();
    return TK_FAIL(error == winemu::ERROR_FILE_EXISTS || error == winemu::ERROR_ALREADY_EXISTS
                       ? kStatusAlreadyExists
                       : kStatusErrorCreatingFile);
  }
  if (file.Attach(handle) != kStatusSuccess) {
    (void)winemu::CloseHandle(handle);
    return TK_FAIL(kStatusErrorCreatingFile);
  }
  return kStatusSuccess;
}

NimboStatus DeleteWithoutLinks(const WString& path) {
  Vantrell::File file;
  TK_RETURN_IF_ERROR(OpenInFolderWithoutLinks(
      path, winemu::DELETE | winemu::FILE_READ_ATTRIBUTES,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE,
      winemu::FILE_NON_DIRECTORY_FILE, file));
  // Deletes through the handle just opened, not by path, so the file that goes is the one the walk
  // reached.
  if (!winemu::DeleteFileByHandle(file.handle)) return TK_FAIL(kStatusFailedToDeleteFile);
  return kStatusSuccess;
}

}  // namespace PlatformFile

/*
 * Plants decoy files when a script asks, remembers a digest for each, and later deletes those
 * whose contents still hash the same. Plant turns Lua arguments into a PlantCanaryFile call and
 * records the paths and digest in the environment's bookkeeping; CanaryBookkeeping::Clear feeds
 * that record to CleanCanaryDirectory, which passes each listed entry to RemoveCanaryFile.
 * Directories are opened first and files are opened relative to them, so later steps act on the
 * directory that was checked. The diagnostic and production slots have an environment each, and
 * its initialised flag decides whether CanaryStartup runs again.
 */
#include "protections/ransomware/canaries.h"

#include <lua.hpp>
#include <mutex>
#include <vector>

#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "document/text/text_conversion.h"
#include "platform/files/folder_walk.h"
#include "platform/hashing/platform_hash.h"
#include "protections/ransomware/lua_scope.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"

namespace FileFunctions {
namespace {

constexpr const char* kUnit = "FileFunctions";
constexpr const char* kWin32Unit = "FileFunctionsWin32";
// Size of one listing batch, not a limit on the directory: CleanCanaryDirectory asks for further
// batches until none are left.
constexpr size_t kListingBytes = 64 * 1024;

// The program's steps are in use until a test installs its own.
Mutex::Installed<FileSteps>& InstalledSteps() {
  // Created on first use and never deleted, so it can still be used while other statics are
  // destroyed at exit.
  static auto* const installed = new Mutex::Installed<FileSteps>(std::make_shared<FileSteps>());
  return *installed;
}

// Returns a shared pointer by value, so the steps a caller is using stay alive even if a test
// installs others meanwhile.
std::shared_ptr<FileSteps> Steps() { return InstalledSteps().Get(); }

}  // namespace

// True means the oplock is held. A granted request stays outstanding, so success shows up as a
// failed call with ERROR_IO_PENDING; a call that completes at once counts as not granted.
bool FileSteps::RequestOplock(winemu::HANDLE directory, OplockRequest& request) {
  winemu::REQUEST_OPLOCK_INPUT_BUFFER input;
  input.StructureVersion = winemu::REQUEST_OPLOCK_CURRENT_VERSION;
  input.StructureLength = sizeof input;
  input.RequestedOplockLevel = winemu::OPLOCK_LEVEL_CACHE_READ | winemu::OPLOCK_LEVEL_CACHE_HANDLE;
  input.Flags = winemu::REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
  // The byte count pointer may be null because an OVERLAPPED is passed.
  const bool done =
      winemu::DeviceIoControl(directory, winemu::FSCTL_REQUEST_OPLOCK, &input, sizeof input,
                              request.output, sizeof request.output, nullptr, &request.overlapped);
  // The request stays with the directory handle until it is closed; its
  // event only tells of a break, which is not waited for.
  return !done && winemu::GetLastError() == winemu::ERROR_IO_PENDING;
}

namespace {

// Goes through the installed steps, so a refusal by a test takes the same path in
// CleanCanaryDirectory as a real one.
bool RequestOplock(winemu::HANDLE directory, OplockRequest& request) {
  return Steps()->RequestOplock(directory, request);
}

// Both "no handle" values occur here: SecureOpenDirectory reports failure as INVALID_HANDLE_VALUE,
// while file handles start out as null.
void CloseIfValid(winemu::HANDLE handle) {
  if (handle != nullptr && handle != winemu::INVALID_HANDLE_VALUE)
    (void)winemu::CloseHandle(handle);
}

// The text from the character before the first colon to the end; empty
// without a colon or with one at the start.
WString FromDriveLetter(const WString& path) {
  // In "\\?\C:\a\x.txt" the colon is at index 5, so the result starts at index 4: "C:\a\x.txt".
  // The plain path "C:\a\x.txt" gives the same text, which lets the two forms be compared.
  const size_t colon = path.find(u':');
  if (colon == WString::npos || colon == 0) return WString();
  return path.substr(colon - 1);
}

// True means the caller must turn back. The reparse tag is looked at only when the reparse
// attribute is set, since it has no meaning otherwise.
bool IsMountPointOrNoDirectory(const winemu::FILE_ATTRIBUTE_TAG_INFO& tag) {
  if ((tag.FileAttributes & winemu::FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
  return (tag.FileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         tag.ReparseTag == winemu::IO_REPARSE_TAG_MOUNT_POINT;
}

// Empty input is hashed like any other, so an empty canary has a digest to compare. The cast to 32
// bits loses nothing because RemoveCanaryFile reads at most kMaxCanaryBytes.
bool Sha256Hex(const std::string& bytes, std::string& hex) {
  auto context = PlatformHash::Create(HashKind::Sha256);
  if (context == nullptr) return false;
  if (PlatformHash::Update(*context, bytes.data(), static_cast<uint32_t>(bytes.size())) !=
      kStatusSuccess) {
    return false;
  }
  return PlatformHash::FinishAsHex(*context, hex) == kStatusSuccess;
}

}  // namespace

std::shared_ptr<FileSteps> UseFileStepsForTesting(std::shared_ptr<FileSteps> steps) {
  return InstalledSteps().Use(std::move(steps));
}

// Works on the text alone and never touches the disk. "C:\a\.\b\..\c" becomes head "C:" with parts
// "a" and "c", so the result is "C:\a\c". `out` is left unchanged on failure.
bool CanonicalizePath(const WString& path, WString& out) {
  std::vector<WString> parts;
  size_t start = 0;
  bool first = true;
  WString head;
  // The bound includes path.size() so that an empty path still yields one part, the empty head
  // that is refused below. The last part sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == WString::npos) end = path.size();
    WString part = path.substr(start, end - start);
    if (first) {
      // The first part is kept apart from the others, so no ".." can remove the drive. A path that
      // starts with a backslash has an empty head and therefore fails.
      head = part;
      first = false;
    } else if (part == u"." || part.empty()) {
      // nothing
    } else if (part == u"..") {
      // A ".." with nothing left to remove is dropped: "C:\..\a" becomes "C:\a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  if (head.empty()) return false;
  WString result = head;
  for (const WString& part : parts) result += u"\\" + part;
  if (result.size() >= kMaxCanonicalChars) return false;
  out = std::move(result);
  return true;
}

// On success the caller owns the returned handle and must close it. The parents' handles stay in
// `opened` for the length of the walk.
winemu::HANDLE SecureOpenDirectory(const WString& path, uint32_t desired_access,
                                   uint32_t create_disposition, uint32_t create_options,
                                   uint32_t file_attributes) {
  PlatformFile::WalkRequest request;
  request.access = desired_access & ~winemu::DELETE;
  request.lastAccess = desired_access;
  // Sharing neither write nor delete access keeps others from renaming or deleting a directory
  // while its handle is open.
  request.shareMode = winemu::FILE_SHARE_READ;
  // The disposition decides what happens to missing directories: planting passes FILE_OPEN_IF and
  // creates them, cleaning passes FILE_OPEN and fails instead.
  request.disposition = create_disposition;
  request.options = create_options;
  request.lastOptions = create_options;
  request.attributes = file_attributes;
  std::vector<std::unique_ptr<Vantrell::File>> opened;
  PlatformFile::WalkFailure failure;
  if (PlatformFile::WalkWithoutLinks(path, request, opened, &failure) != kStatusSuccess) {
    TK_UNIT_LOG(kWin32Unit, kLogError,
                "SecureOpenDirectory NtCreateFile failed: %08x for destination file: %S",
                static_cast<unsigned>(failure.status), failure.component.c_str());
    return winemu::INVALID_HANDLE_VALUE;
  }
  const winemu::HANDLE last = opened.back()->handle;
  // Takes the handle away from its owner, so that destroying `opened` does not affect the one
  // being returned.
  opened.back()->handle = winemu::INVALID_HANDLE_VALUE;
  return last;
}

// The order matters: the directory is opened and checked, the file is created relative to it, its
// final path is confirmed, and only then are the contents written. `directory` and `file_path` are
// set on success only.
NimboStatus PlantCanaryFile(const std::string& path, const char* contents, bool hidden,
                            bool overwrite, bool system, WString& directory, WString& file_path) {
  WString wide;
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::Utf8ToWide(path, wide));
  const size_t slash = wide.find_last_of(u'\\');
  // A name must follow the last backslash: "x.txt" and "C:\a\" are both refused.
  if (slash == WString::npos || slash + 1 >= wide.size()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const WString name = wide.substr(slash + 1);
  WString parent;
  if (!CanonicalizePath(wide.substr(0, slash), parent)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const WString expected = parent + u"\\" + name;
  winemu::HANDLE dir = SecureOpenDirectory(parent, kPlantDirectoryAccess, winemu::FILE_OPEN_IF,
                                           kPlantDirectoryOptions, kPlantDirectoryAttributes);
  if (dir == winemu::INVALID_HANDLE_VALUE) {
    TK_UNIT_LOG(kWin32Unit, kLogDebug, "SecureOpenDirectory failed for canary dir: %S",
                wide.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailureToOpenFile);
  }
  winemu::FILE_ATTRIBUTE_TAG_INFO tag;
  // Asks through the open handle, so the answer describes the very directory the file will be
  // created in.
  if (!winemu::GetFileInformationByHandleEx(dir, winemu::FileAttributeTagInfo, &tag, sizeof tag)) {
    TK_UNIT_LOG(kWin32Unit, kLogError,
                "GetFileInformationByHandleEx FileAttributeTagInfo failed: %u for file: %S",
                static_cast<unsigned>(winemu::GetLastError()), parent.c_str());
    CloseIfValid(dir);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToReadFile);
  }
  if (IsMountPointOrNoDirectory(tag)) {
    TK_UNIT_LOG(kWin32Unit, kLogError, "Canary target directory contains a mount point: %S",
                parent.c_str());
    CloseIfValid(dir);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToReadFile);
  }
  // FILE_ATTRIBUTE_NORMAL has an effect only when it stands alone; the hidden or system flag takes
  // over once added.
  uint32_t attributes = winemu::FILE_ATTRIBUTE_NORMAL;
  if (hidden) attributes |= winemu::FILE_ATTRIBUTE_HIDDEN;
  if (system) attributes |= winemu::FILE_ATTRIBUTE_SYSTEM;
  winemu::HANDLE file = nullptr;
  uint32_t information = 0;
  // The share mode is 0, so nobody else can open the canary until it has been written and closed.
  // With `overwrite` an existing file is replaced; without it an existing file makes the create
  // fail and the call returns kStatusFileWriteFailed.
  const winemu::NTSTATUS created = winemu::NtCreateFileAt(
      &file, kPlantFileAccess, dir, name, &information, attributes, 0,
      overwrite ? winemu::FILE_SUPERSEDE : winemu::FILE_CREATE, kPlantFileOptions);
  // From here on the canary is reached through its own handle only.
  CloseIfValid(dir);
  if (!winemu::NT_SUCCESS(created)) {
    TK_UNIT_LOG(kWin32Unit, kLogDebug,
                "NtCreateFile for canary target file failed: %u for file: %S",
                static_cast<unsigned>(created), wide.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFileWriteFailed);
  }
  Steps()->BeforeFinalPath(file);
  char16_t final_path[1024] = {};
  // On success the length excludes the terminator; when the buffer is too small it is the size
  // needed, and on failure it is 0. So only 1 to 1023 means final_path holds a whole path, and
  // anything else becomes an empty text that is refused below.
  const winemu::DWORD length = winemu::GetFinalPathNameByHandleW(file, final_path, 1024, 0);
  const WString final_text = length > 0 && length < 1024 ? WString(final_path, length) : WString();
  if (final_text.empty() || FromDriveLetter(final_text) != FromDriveLetter(expected)) {
    TK_UNIT_LOG(kWin32Unit, kLogError, "Path changed:%S -> %S", parent.c_str(), final_text.c_str());
    // What this call created goes again, by its handle: nothing else that
    // has the name by now is touched.
    if (information == winemu::FILE_CREATED && !winemu::DeleteFileByHandle(file)) {
      TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusDenied, winemu::GetLastError());
    }
    CloseIfValid(file);
    return TK_UNIT_FAIL(kUnit, kStatusDenied);
  }
  // Null contents are planted as an empty file.
  const size_t bytes = contents == nullptr ? 0 : std::char_traits<char>::length(contents);
  winemu::DWORD written = 0;
  // A short write counts as a failure, because a partly written canary would not match its
  // recorded digest. With nothing to write, WriteFile is not called.
  const bool wrote =
      bytes == 0 ||
      (winemu::WriteFile(file, contents, static_cast<winemu::DWORD>(bytes), &written, nullptr) &&
       written == bytes);
  CloseIfValid(file);
  if (!wrote) return TK_UNIT_FAIL(kUnit, kStatusFileWriteFailed);
  directory = parent;
  file_path = expected;
  return kStatusSuccess;
}

// Size, read, hash and comparison follow each other on one handle, and the delete uses that same
// handle, so the file deleted is the file that was hashed. A step that fails is logged and leaves
// the file in place.
NimboStatus RemoveCanaryFile(const WString& full_path, winemu::HANDLE directory,
                             uint32_t attributes, const std::map<WString, std::string>& digests) {
  const auto recorded = digests.find(full_path);
  // Entries without a digest, and directories, are passed over without being opened, so other
  // files in the directory are left alone.
  if (recorded == digests.end() || (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return kStatusSuccess;
  }
  const size_t slash = full_path.find_last_of(u'\\');
  if (slash == WString::npos || slash + 1 >= full_path.size()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidFile);
  }
  const WString name = full_path.substr(slash + 1);
  winemu::HANDLE file = nullptr;
  // Sharing only read access makes this open fail while somebody has the file open for writing,
  // and keeps new writers out between the hash and the delete.
  const winemu::NTSTATUS opened = winemu::NtCreateFileAt(
      &file, kCleanFileAccess, directory, name, nullptr, winemu::FILE_ATTRIBUTE_NORMAL,
      winemu::FILE_SHARE_READ, winemu::FILE_OPEN, kPlantFileOptions);
  if (!winemu::NT_SUCCESS(opened)) {
    TK_UNIT_LOG(kWin32Unit, kLogError, "NtCreateFile failed: %08x for destination file: %S",
                static_cast<unsigned>(opened), full_path.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailureToOpenFile);
  }
  // The size is checked before memory is set aside for the contents: 1048576 bytes are still read,
  // 1048577 are not.
  int64_t size = 0;
  if (!winemu::GetFileSizeEx(file, &size)) {
    TK_UNIT_LOG(kWin32Unit, kLogError, "Failed to get canary file size (GLE %u): %S\n",
                static_cast<unsigned>(winemu::GetLastError()), full_path.c_str());
  } else if (size > kMaxCanaryBytes) {
    TK_UNIT_LOG(kWin32Unit, kLogError, "Canary file size is larger than expected: %lld: %S\n",
                static_cast<long long>(size), full_path.c_str());
  } else {
    std::string bytes(static_cast<size_t>(size), '\0');
    winemu::DWORD read = 0;
    // An empty file needs no read; its empty contents go on to be hashed.
    if (size > 0 &&
        (!winemu::ReadFile(file, bytes.data(), static_cast<winemu::DWORD>(size), &read, nullptr) ||
         read != size)) {
      TK_UNIT_LOG(kWin32Unit, kLogError, "Failed to read canary file (GLE %u): %S\n",
                  static_cast<unsigned>(winemu::GetLastError()), full_path.c_str());
    } else {
      std::string current;
      if (!Sha256Hex(bytes, current)) {
        TK_UNIT_LOG(kWin32Unit, kLogDebug, "Failed to generate sha256 for canary file: %S\n",
                    full_path.c_str());
      } else if (recorded->second.empty()) {
        TK_UNIT_LOG(kWin32Unit, kLogDebug,
                    "Failed to get canary contents hash sha256 for canary file: %S\n",
                    full_path.c_str());
      } else if (current == recorded->second) {
        // A failed delete is only logged and the call still returns success. The file left behind
        // then keeps the directory from being deleted too.
        if (!winemu::DeleteFileByHandle(file)) {
          TK_UNIT_LOG(kWin32Unit, kLogDebug, "ByHandle_DeleteFile failed: %u for file: %S\n",
                      static_cast<unsigned>(winemu::GetLastError()), full_path.c_str());
        }
      } else {
        // Something has written to the file since it was planted, so it is kept.
        TK_UNIT_LOG(kWin32Unit, kLogDebug, "Canary file (%S) hash changed %s -> %s \n",
                    full_path.c_str(), recorded->second.c_str(), current.c_str());
      }
    }
  }
  CloseIfValid(file);
  return kStatusSuccess;
}

// Everything here goes through one directory handle: oplock, mount point check, listing, removal
// of files, then removal of the directory itself. Failures are only logged, as there is no result
// to return.
void CleanCanaryDirectory(const WString& directory, const std::map<WString, std::string>& digests) {
  // A directory that no longer exists is not created again; the clean-up ends here with a log
  // line.
  winemu::HANDLE dir =
      SecureOpenDirectory(directory, kCleanDirectoryAccess, winemu::FILE_OPEN,
                          kCleanDirectoryOptions, winemu::FILE_ATTRIBUTE_DIRECTORY);
  if (dir == winemu::INVALID_HANDLE_VALUE) {
    TK_UNIT_LOG(kWin32Unit, kLogError, "SecureOpenDirectory failed for canary dir: %S",
                directory.c_str());
    return;
  }
  // The oplock's event, closed whichever way the clean-up ends.
  const winemu::ScopedHandle event(winemu::CreateEventW(nullptr, true, false, nullptr));
  if (event.get() == nullptr) {
    TK_UNIT_LOG(kWin32Unit, kLogError, "Failed to create oplock event for canary directory: %S",
                directory.c_str());
    CloseIfValid(dir);
    return;
  }
  (void)winemu::ResetEvent(event.get());
  // Lives until the directory handle is closed below: a break writes into it.
  OplockRequest request;
  // The event has to be in place before the request is sent. Each exit below closes the directory
  // handle explicitly, before `request` and `event` go out of scope.
  request.overlapped.hEvent = event.get();
  // Without the oplock nothing is listed or deleted, and the canaries stay where they are.
  if (!RequestOplock(dir, request)) {
    TK_UNIT_LOG(kWin32Unit, kLogError,
                "Failed to acquire oplock for canary directory: %S, GLE: 0x%x", directory.c_str(),
                static_cast<unsigned>(winemu::GetLastError()));
    CloseIfValid(dir);
    return;
  }
  winemu::FILE_ATTRIBUTE_TAG_INFO tag;
  if (!winemu::GetFileInformationByHandleEx(dir, winemu::FileAttributeTagInfo, &tag, sizeof tag)) {
    TK_UNIT_LOG(kWin32Unit, kLogError,
                "GetFileInformationByHandleEx FileAttributeTagInfo failed: %u for file: %S\n",
                static_cast<unsigned>(winemu::GetLastError()), directory.c_str());
    CloseIfValid(dir);
    return;
  }
  if (IsMountPointOrNoDirectory(tag)) {
    TK_UNIT_LOG(kWin32Unit, kLogInfo, "Canary target directory contains a mount point: %S\n",
                directory.c_str());
    CloseIfValid(dir);
    return;
  }
  std::vector<uint8_t> buffer(kListingBytes);
  bool restart = true;
  bool listed = true;
  for (;;) {
    // Only the first query starts from the beginning; later ones carry on where the handle's
    // listing stopped. Restarting each time would return the first batch again and again.
    const auto info_class =
        restart ? winemu::FileIdBothDirectoryRestartInfo : winemu::FileIdBothDirectoryInfo;
    restart = false;
    if (!winemu::GetFileInformationByHandleEx(dir, info_class, buffer.data(),
                                              static_cast<winemu::DWORD>(buffer.size()))) {
      // Read straight away, before the log call can change it. ERROR_NO_MORE_FILES is the normal
      // end of a listing.
      const winemu::DWORD error = winemu::GetLastError();
      if (error != winemu::ERROR_NO_MORE_FILES) {
        TK_UNIT_LOG(kWin32Unit, kLogError,
                    "GetFileInformationByHandleEx failed: %u for directory: %S",
                    static_cast<unsigned>(error), directory.c_str());
        // After a listing that broke off, the directory itself is not deleted.
        listed = false;
      }
      break;
    }
    size_t offset = 0;
    bool valid = true;
    for (;;) {
      constexpr size_t kNameAt = offsetof(winemu::FILE_ID_BOTH_DIR_INFO, FileName);
      // The fixed part of a record must fit in the buffer before any of its fields are read.
      if (offset + kNameAt > buffer.size()) {
        valid = false;
        break;
      }
      const auto* record = reinterpret_cast<const winemu::FILE_ID_BOTH_DIR_INFO*>(&buffer[offset]);
      // Now that the lengths can be read, the name and the start of the next record must lie
      // within the buffer as well.
      if (offset + kNameAt + record->FileNameLength > buffer.size() ||
          offset + record->NextEntryOffset > buffer.size()) {
        valid = false;
        break;
      }
      // FileNameLength counts bytes, and the name has no terminator: 10 bytes make 5 characters.
      const WString name(record->FileName, record->FileNameLength / sizeof(char16_t));
      // The path built here must equal the key stored at planting, which is the canonical
      // directory, a backslash and the name. The result is dropped so that one entry that cannot
      // be opened does not stop the others.
      if (name != u"." && name != u"..") {
        (void)RemoveCanaryFile(directory + u"\\" + name, dir, record->FileAttributes, digests);
      }
      if (record->NextEntryOffset == 0) break;
      // The offset counts from the current record, not from the start of the buffer; 0 marks the
      // last record of the batch.
      offset += record->NextEntryOffset;
    }
    if (!valid) {
      TK_UNIT_LOG(kWin32Unit, kLogError,
                  "Validation of data returned by GetFileInformationByHandleEx "
                  "FileFullDirectoryInfo failed: %p %p %p %p %p",
                  static_cast<void*>(buffer.data()), static_cast<void*>(buffer.data() + offset),
                  static_cast<void*>(buffer.data() + buffer.size()), nullptr, nullptr);
      break;
    }
  }
  // Windows refuses to delete a directory that still has entries, so a kept canary or anybody
  // else's file also preserves the directory.
  if (listed) {
    winemu::FILE_ID_INFO id;
    if (!winemu::GetFileInformationByHandleEx(dir, winemu::FileIdInfo, &id, sizeof id)) {
      TK_UNIT_LOG(kWin32Unit, kLogError,
                  "GetFileInformationByHandleEx FileIdInfo failed: %u for file: %S\n",
                  static_cast<unsigned>(winemu::GetLastError()), directory.c_str());
    } else if (!winemu::DeleteFileByHandle(dir)) {
      TK_UNIT_LOG(kWin32Unit, kLogError, "ByHandle_DeleteFile failed: %u for dir: %S\n",
                  static_cast<unsigned>(winemu::GetLastError()), directory.c_str());
    }
  }
  // Closing the handle also ends the oplock request, while the memory it may write to still
  // exists.
  CloseIfValid(dir);
}

}  // namespace FileFunctions

namespace RansomwareLuaScope {

// Each directory is cleaned once, however many canaries it held, with the one digest map shared by
// all of them. The entries of `digests` stay; planting at the same path later replaces the old
// value.
void CanaryBookkeeping::Clear() {
  for (const WString& directory : directories) {
    FileFunctions::CleanCanaryDirectory(directory, digests);
  }
  files.clear();
  directories.clear();
}

}  // namespace RansomwareLuaScope

namespace Canaries {
namespace {

constexpr const char* kUnit = "Canaries";

// One lock serves both slots, so a diagnostic and a production start-up never run at the same
// time.
std::mutex g_startup_lock;

// Null when the slot has no state or its environment is of another type. The pointer is not an
// owner and is valid only as long as the environment lives.
RansomwareLuaScope::Environment* EnvironmentOf(const Ransomware::ScriptSlot& slot) {
  if (slot.state == nullptr) return nullptr;
  return dynamic_cast<RansomwareLuaScope::Environment*>(slot.state->environment().get());
}

Ransomware::ScriptSlot& SlotOf(bool diagnostic) {
  Ransomware::RansomwareState& state = Ransomware::State();
  return diagnostic ? state.diagnostic : state.production;
}

// Numbers are accepted because lua_tostring converts them: 42 arrives as "42".
bool IsTextArgument(lua_State* l, int index) {
  const int type = lua_type(l, index);
  return type == LUA_TSTRING || type == LUA_TNUMBER;
}

// A missing, nil or non-boolean argument gives the fallback, so passing 0 for `hidden` still
// plants a hidden file.
bool BooleanArgument(lua_State* l, int index, bool fallback) {
  return lua_type(l, index) == LUA_TBOOLEAN ? lua_toboolean(l, index) != 0 : fallback;
}

// The canary is recorded only after it has been written and hashed, so the bookkeeping never names
// a file that could not be planted.
bool Plant(lua_State* l) {
  auto* environment = static_cast<RansomwareLuaScope::Environment*>(LuaLib::GetEnvironment(l));
  if (environment == nullptr || !IsTextArgument(l, 1) || !IsTextArgument(l, 2)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  // Both texts belong to Lua and stay valid while the arguments remain on the stack.
  const char* path = lua_tostring(l, 1);
  const char* contents = lua_tostring(l, 2);  // the text up to its first zero byte
  const bool hidden = BooleanArgument(l, 3, true);
  const bool overwrite = BooleanArgument(l, 4, true);
  const bool system = BooleanArgument(l, 5, false);
  WString directory;
  WString file_path;
  const NimboStatus planted = FileFunctions::PlantCanaryFile(path, contents, hidden, overwrite,
                                                             system, directory, file_path);
  if (planted != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, planted);
    return false;
  }
  auto context = PlatformHash::Create(HashKind::Sha256);
  std::string digest;
  // Ends at the first zero byte, exactly where PlantCanaryFile stops writing. Hashing more than
  // that would give a digest the file could never match at clean-up.
  const std::string text(contents);
  if (context == nullptr ||
      PlatformHash::Update(*context, text.data(), static_cast<uint32_t>(text.size())) !=
          kStatusSuccess ||
      PlatformHash::FinishAsHex(*context, digest) != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  // Planting the same path twice replaces its digest, and the sets absorb repeats: two canaries in
  // "C:\a" leave one directory entry.
  RansomwareLuaScope::CanaryBookkeeping& books = environment->canary_bookkeeping();
  books.digests[file_path] = digest;
  books.directories.insert(directory);
  books.files.insert(file_path);
  return true;
}

}  // namespace

NimboStatus CallCanaryStartup(bool diagnostic) {
  std::lock_guard<std::mutex> hold(g_startup_lock);
  Ransomware::ScriptSlot& slot = SlotOf(diagnostic);
  if (slot.state == nullptr) return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  if (slot.state->lua() == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  RansomwareLuaScope::Environment* environment = EnvironmentOf(slot);
  if (environment == nullptr) return TK_UNIT_FAIL(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
  // A repeated call succeeds without running the script again, until RemoveCanariesLocked resets
  // the flag.
  if (environment->canaries_initialised()) return kStatusSuccess;
  // Keeps the state alive should the script's start-up replace the slot.
  const std::shared_ptr<LuaLib::ScriptState> state = slot.state;
  LuaLib::ScriptArguments none;
  // The value itself is not looked at: a script that returns false still counts as started.
  bool result = false;
  const NimboStatus status = state->CallFunction("CanaryStartup", none, &result);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, kStatusLuaFailure);
  // Set only after a successful call, so a start-up that failed can be tried again.
  environment->set_canaries_initialised(true);
  return kStatusSuccess;
}

// The diagnostic slot is handled first, so its failed start-up leaves the production slot as it
// was. With production on and diagnostic off, the diagnostic canaries are removed and then the
// production start-up gives the result.
NimboStatus ApplyCanarySettings(bool production, bool diagnostic) {
  if (diagnostic) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, CallCanaryStartup(true));
  } else {
    RemoveCanaries(true);
  }
  if (production) return CallCanaryStartup(false);
  RemoveCanaries(false);
  return kStatusSuccess;
}

// The caller must hold the scripts lock. Resetting the flag after the clean-up lets the next
// CallCanaryStartup plant again; a slot without a suitable environment is left alone.
void RemoveCanariesLocked(bool diagnostic) {
  RansomwareLuaScope::Environment* environment = EnvironmentOf(SlotOf(diagnostic));
  if (environment == nullptr) return;
  environment->canary_bookkeeping().Clear();
  environment->set_canaries_initialised(false);
}

void RemoveCanaries(bool diagnostic) {
  // This lock cannot be taken twice by one thread, so code already running inside a script call
  // has to use RemoveCanariesLocked.
  Mutex::SrwExclusiveGuard hold(Ransomware::State().scripts_lock);
  RemoveCanariesLocked(diagnostic);
}

bool ServeCanaryCall(Ransomware::CanaryCall call, bool diagnostic, lua_State* l) {
  switch (call) {
    case Ransomware::CanaryCall::kPlant:
      return Plant(l);
    case Ransomware::CanaryCall::kInitialize: {
      auto* environment = static_cast<RansomwareLuaScope::Environment*>(LuaLib::GetEnvironment(l));
      // A script that asks for a second start gets false here, whereas CallCanaryStartup would
      // report success for the same state.
      if (environment != nullptr && environment->canaries_initialised()) {
        TK_UNIT_TRACE_CLEANUP(kUnit, kStatusAlreadyRunning);
        return false;
      }
      return CallCanaryStartup(diagnostic) == kStatusSuccess;
    }
    case Ransomware::CanaryCall::kCleanup:
      // Inside a script call: its thread holds the scripts lock already.
      RemoveCanariesLocked(diagnostic);
      return true;
  }
  // Reached only for a value that matches none of the cases above.
  return false;
}

void InstallCanarySink() { Ransomware::SetCanarySink(&ServeCanaryCall); }

}  // namespace Canaries

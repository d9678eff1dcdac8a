/*
 * Holds one file open and moves it through that handle, so the file moved is the one already
 * opened, whatever its name points to by then. Adopt has to come first: GetPath and MoveTo answer
 * kStatusInvalidState while no handle is held. MoveTo asks GetPath where the file is now, then
 * uses IsAlternateStreamPath on both ends to choose between a rename and a byte copy. After a copy
 * the object gives up the source handle and holds the new file's instead.
 */
#include "protections/filescore/quarantine/exclusive_file.h"

#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_set_information.h"

bool IsAlternateStreamPath(const WString& path) {
  if (path.empty()) return false;
  const size_t slash = path.find_last_of(u"\\/");
  const size_t start = slash == WString::npos ? 0 : slash + 1;
  // Searching after the last separator skips a drive's colon: in "C:\dir\a.exe:s" the name starts
  // at 7 and the colon at 12 counts, while "C:\dir\a.exe" has none left to find.
  size_t colon = path.find(u':', start);
  // "C:" of a bare drive-relative name is a drive, not a stream.
  if (slash == WString::npos && colon == 1) colon = path.find(u':', 2);
  return colon != WString::npos;
}

NimboStatus ExclusiveFile::Adopt(winemu::HANDLE handle) {
  if (!winemu::IsValidHandleValue(handle)) return TK_FAIL(kStatusInvalidFile);
  file_.Close();
  // The earlier handle is already closed here, so a failed attach does not bring the earlier file
  // back.
  if (file_.Attach(handle) != kStatusSuccess) return TK_FAIL(kStatusInvalidFile);
  return kStatusSuccess;
}

NimboStatus ExclusiveFile::GetPath(WString& path) {
  if (!file_.IsOpen()) return TK_FAIL(kStatusInvalidState);
  // Filled locally first, so the caller's string keeps its value when the query fails.
  WString final_path;
  TK_RETURN_IF_ERROR(file_.GetFinalPath(final_path));
  if (final_path.compare(0, 4, u"\\\\?\\") == 0) final_path.erase(0, 4);
  path = std::move(final_path);
  path_ = path;
  return kStatusSuccess;
}

NimboStatus ExclusiveFile::MoveTo(const WString& new_path, winemu::HANDLE pinned_directory) {
  if (!file_.IsOpen()) return TK_FAIL(kStatusInvalidState);
  WString current;
  TK_RETURN_IF_ERROR(GetPath(current));
  if (!IsAlternateStreamPath(current) && !IsAlternateStreamPath(new_path)) {
    WString name = new_path;
    if (pinned_directory != nullptr) {
      const size_t slash = new_path.find_last_of(u"\\/");
      // With a root directory the name is taken relative to it, so only the last part is passed:
      // "C:\store\a.bin" becomes "a.bin".
      name = slash == WString::npos ? new_path : new_path.substr(slash + 1);
    }
    // FileNameLength counts bytes, not characters: "a.bin" is 5 characters and 10 bytes. The name
    // sits directly behind the fixed fields, so both share one block.
    const size_t bytes = name.size() * sizeof(char16_t);
    std::vector<uint8_t> block(sizeof(winemu::FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<winemu::FILE_RENAME_INFO*>(block.data());
    info->ReplaceIfExists = false;
    info->RootDirectory = pinned_directory;
    info->FileNameLength = static_cast<winemu::DWORD>(bytes);
    std::memcpy(info->FileName, name.data(), bytes);
    if (!winemu::SetFileInformationByHandle(file_.handle, winemu::FileRenameInfo, info,
                                            static_cast<winemu::DWORD>(block.size()))) {
      TK_LOG(kLogTrace, "Rename of %ws to %ws failed (%u)", current.c_str(), new_path.c_str(),
             static_cast<unsigned>(winemu::GetLastError()));
      return TK_FAIL(kStatusFailureRenamingFile);
    }
    path_ = new_path;
    return kStatusSuccess;
  }
  // A stream cannot be renamed to or from a file: its bytes are copied.
  Buffer content;
  {
    uint64_t size = 0;
    // The whole stream is held in memory, hence the limit; exactly 1 GiB still passes.
    if (file_.GetSize(size) != kStatusSuccess || size > (uint64_t{1} << 30)) {
      return TK_FAIL(kStatusFailureRenamingFile);
    }
    // Earlier reads through this handle may have left its position elsewhere, and the copy must
    // start at byte 0.
    if (file_.Seek(0, 0, nullptr) != kStatusSuccess) return TK_FAIL(kStatusFailureRenamingFile);
    content.Resize(size);
    if (size != 0 && file_.Read(content.Data(), size, true) != static_cast<int64_t>(size)) {
      return TK_FAIL(kStatusFailureRenamingFile);
    }
  }
  winemu::HANDLE target =
      winemu::CreateFileW(new_path.c_str(),
                          winemu::GENERIC_READ | winemu::GENERIC_WRITE | winemu::DELETE |
                              winemu::READ_CONTROL | winemu::WRITE_DAC,
                          0, nullptr, winemu::CREATE_NEW, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!winemu::IsValidHandleValue(target)) return TK_FAIL(kStatusErrorCreatingFile);
  Vantrell::File moved;
  (void)moved.Attach(target);
  if (content.Size() != 0 &&
      moved.Write(content.Data(), content.Size()) != static_cast<int64_t>(content.Size())) {
    return TK_FAIL(kStatusFailureRenamingFile);
  }
  if (IsAlternateStreamPath(current)) {
    winemu::FILE_DISPOSITION_INFO gone;
    // The mark takes effect once the handle is closed, so the source stream outlives the copy
    // until the Close below.
    gone.DeleteFile = true;
    if (!winemu::SetFileInformationByHandle(file_.handle, winemu::FileDispositionInfo, &gone,
                                            sizeof(gone))) {
      TK_LOG(kLogTrace, "Failed to delete file %ws (%u)", current.c_str(),
             static_cast<unsigned>(winemu::GetLastError()));
    }
  }
  file_.Close();
  winemu::HANDLE taken = moved.handle;
  // Ownership passes to file_; without this reset both objects would hold the same handle and the
  // local one could close it.
  moved.handle = winemu::INVALID_HANDLE_VALUE;
  if (file_.Attach(taken) != kStatusSuccess) return TK_FAIL(kStatusFailureRenamingFile);
  path_ = new_path;
  return kStatusSuccess;
}

void ExclusiveFile::CloseFile() { file_.Close(); }

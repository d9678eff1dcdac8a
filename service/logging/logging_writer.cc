#include "service/logging/logging_writer.h"

#include <algorithm>
#include <string>

#include "core/logging/logging.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/generic_utils.h"
#include "platform/paths/path_type.h"
#include "platform/security/security_descriptor.h"
#include "winemu/base/errors.h"
#include "winemu/base/format.h"
#include "winemu/files/file_api.h"

namespace {

constexpr uint32_t kShareReadDelete = winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE;

// The last-write time of a path in 100-ns units. Files are ordered at this
// resolution rather than in whole seconds, so that files rotated within the
// same second keep their order and a rotation never deletes a newer file.
bool GetLastWriteTime(const WString& path, int64_t& time) {
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
    return false;
  }
  time = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime);
  return true;
}

}  // namespace

LoggingWriter::~LoggingWriter() { Reset(); }

void LoggingWriter::Reset() {
  directory_.clear();
  baseName_.clear();
  currentPath_.clear();
  file_.Close();
  maximumSize_ = 0;
  maximumFileCount_ = 0;
  currentSize_ = 0;
  open_ = false;
}

NimboStatus LoggingWriter::Open(const WString& directory, const WString& base_name) {
  NimboStatus status = kStatusSuccess;
  if (base_name.empty() || directory.empty()) {
    status = kStatusInvalidParameter;
  } else {
    directory_ = directory;
    baseName_ = base_name;
    maximumSize_ = kMaximumSize;
    maximumFileCount_ = kMaximumFileCount;
    switch (GenericUtils::GetPathType(directory)) {
      case GenericUtils::PathType::Missing: {
        // Owner-only, as the state directory is: the files made in it
        // inherit that (an administrator may widen it by its descriptor).
        winemu::SECURITY_ATTRIBUTES attributes{};
        status = PlatformFile::CreateProtectedSecurityDescriptor(&attributes, false);
        if (status == kStatusSuccess) {
          status = Vantrell::File::CreateDirectory(directory, &attributes);
          winemu::LocalFree(attributes.lpSecurityDescriptor);
          if (status != kStatusSuccess) {
            status = kStatusFailureInAnExternalSoftwareComponent;
            TK_TRACE_SYSTEM_ERROR(status, winemu::GetLastError());
          }
        }
        break;
      }
      case GenericUtils::PathType::Directory:
        break;
      default:
        status = kStatusNotADirectory;
        break;
    }
  }
  if (status == kStatusSuccess) {
    const WString pattern = winemu::Format(u"^%ls-([0-9]{6}).log$", baseName_.c_str());
    if (pattern_.Compile(pattern, Regex::kCaseless) != kStatusSuccess) {
      status = kStatusInvalidInput;
    }
  }
  if (status == kStatusSuccess) status = OpenLatest();
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    Reset();
    return status;
  }
  open_ = true;
  return kStatusSuccess;
}

NimboStatus LoggingWriter::OpenLatest() {
  std::vector<WString> files;
  NimboStatus status = ListLogFiles(directory_, files);
  if (status != kStatusSuccess) return status;
  if (files.empty()) {
    fileIndex_ = 0;
    return BuildFilePath();
  }
  currentPath_ = files.back();
  WString name;
  status = GenericUtils::GetFileName(currentPath_, name);
  if (status == kStatusSuccess && name.empty()) status = kStatusInvalidParameter;
  if (status == kStatusSuccess) status = ParseFileIndex(name);
  return status;
}

NimboStatus LoggingWriter::ParseFileIndex(const WString& file_name) {
  if (!pattern_.IsCompiled()) return kStatusUnexpectedFailure;
  if (file_name.empty()) return kStatusInvalidParameter;
  std::vector<WString> groups;
  const NimboStatus status = Regex::MatchGroupsWide(pattern_, file_name, groups);
  if (status != kStatusSuccess || groups.size() < 2) {
    TK_LOG(kLogError, "%S is not in valid format.", file_name.c_str());
    return kStatusNotFound;
  }
  // The digits keep their leading zeros ("000007"), so they are read here
  // rather than by the strict number parser.
  const WString& digits = groups[1];
  uint64_t index = 0;
  bool valid = !digits.empty() && digits.size() <= 6;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') {
      valid = false;
      break;
    }
    index = index * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (!valid || index >= kIndexModulus) return kStatusInvalidValue;
  fileIndex_ = index;
  return kStatusSuccess;
}

NimboStatus LoggingWriter::BuildFilePath() {
  const WString name =
      winemu::Format(u"%ls-%06d.log", baseName_.c_str(), static_cast<int>(fileIndex_));
  currentPath_ = PlatformDir::JoinPath(directory_, name);
  return kStatusSuccess;
}

NimboStatus LoggingWriter::ListLogFiles(const WString& directory, std::vector<WString>& list) {
  if (!pattern_.IsCompiled()) return kStatusUnexpectedFailure;
  if (directory.empty() || !list.empty()) return kStatusInvalidParameter;
  std::vector<WString> entries;
  NimboStatus status = PlatformDir::ListDirectory(directory, entries);
  if (status != kStatusSuccess) return status;
  struct Found {
    int64_t time;
    WString path;
  };
  std::vector<Found> found;
  for (const WString& entry : entries) {
    WString name;
    if (GenericUtils::GetFileName(entry, name) != kStatusSuccess || name.empty()) continue;
    std::vector<WString> groups;
    if (Regex::MatchGroupsWide(pattern_, name, groups) != kStatusSuccess) continue;
    if (entry.empty()) return kStatusInvalidParameter;
    int64_t time = 0;
    if (!GetLastWriteTime(entry, time)) return kStatusInvalidFile;
    found.push_back({time, entry});
  }
  // Equal times are ordered by name, which for one base name is index order.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  for (Found& f : found) list.push_back(std::move(f.path));
  return kStatusSuccess;
}

NimboStatus LoggingWriter::OpenCurrentFile() {
  if (currentPath_.empty()) return kStatusUnexpectedFailure;
  NimboStatus status = kStatusSuccess;
  switch (GenericUtils::GetPathType(currentPath_)) {
    case GenericUtils::PathType::Missing:
      status = PlatformFile::Open(file_, true, currentPath_, FileAccessKind::Write, false,
                                  kShareReadDelete, false);
      if (status == kStatusSuccess) currentSize_ = 0;
      break;
    case GenericUtils::PathType::RegularFile:
      status = PlatformFile::Open(file_, false, currentPath_, FileAccessKind::Write, true,
                                  kShareReadDelete, false);
      if (status == kStatusSuccess) status = file_.GetSize(currentSize_);
      if (status != kStatusSuccess) file_.Close();
      break;
    default:
      status = kStatusInvalidFile;
      break;
  }
  return status;
}

void LoggingWriter::Rotate() {
  file_.Close();
  fileIndex_ = (fileIndex_ + 1) % kIndexModulus;
  if (BuildFilePath() != kStatusSuccess) return;
  std::vector<WString> files;
  const NimboStatus status = ListLogFiles(directory_, files);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return;
  }
  size_t count = files.size();
  for (size_t i = 0; count > maximumFileCount_ && i < files.size(); ++i, --count) {
    const NimboStatus deleted = Vantrell::File::DeleteFile(files[i]);
    if (deleted != kStatusSuccess) TK_TRACE_SET(deleted);
  }
}

NimboStatus LoggingWriter::WriteBatch(
    const std::vector<std::shared_ptr<Quorvel::QuorvelMap>>& batch) {
  for (const std::shared_ptr<Quorvel::QuorvelMap>& document : batch) {
    std::string line;
    if (!document || document->ToJson(line) != kStatusSuccess) line.clear();
    line.push_back('\n');
    if (!open_) continue;
    if (!file_.IsOpen()) {
      const NimboStatus status = OpenCurrentFile();
      if (status != kStatusSuccess) {
        TK_TRACE_SET(status);
        continue;
      }
    }
    const int64_t written = file_.Write(line.data(), line.size());
    if (written < 0 || static_cast<size_t>(written) != line.size()) {
      TK_TRACE_SET(kStatusIOError);
      if (written <= 0) continue;
    }
    currentSize_ += static_cast<uint64_t>(written);
    if (currentSize_ >= maximumSize_) Rotate();
  }
  return kStatusSuccess;
}

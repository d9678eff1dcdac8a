#include "platform/paths/enumerate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_map>
#include <utility>

#include "core/logging/unit_trace.h"
#include "platform/paths/handle_info.h"
#include "platform/paths/path_pattern.h"
#include "platform/paths/path_text.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace FileEnum {
namespace {

using EntryOpener::HandleInfo;
using winemu::DWORD;
using winemu::HANDLE;

constexpr char kUnit[] = "Enumerate";

constexpr char kDirectoryHint[] = "directory: add \\* for its files or \\** for all files below it";

// Every open of the walk: attributes only, shared with everyone, backup
// semantics (directories open), no cloud recall; the steps add what they
// need.
constexpr DWORD kBaseAccess = winemu::SYNCHRONIZE | winemu::FILE_READ_ATTRIBUTES;
constexpr DWORD kShareAll =
    winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE;
constexpr DWORD kBaseFlags = winemu::FILE_FLAG_BACKUP_SEMANTICS | winemu::FILE_FLAG_OPEN_NO_RECALL;

constexpr DWORD kListingBufferBytes = 64 * 1024;

using EntryOpener::IsCloudReparseTag;
using EntryOpener::IsDataReparseTag;

bool IsDirectory(const HandleInfo& info) {
  return (info.attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool IsReparsePoint(const HandleInfo& info) {
  return (info.attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool HasCloudAttributes(const HandleInfo& info) {
  return EntryOpener::HasCloudAttributes(info.attributes);
}

// The facts of one directory record, of either class; the reparse tag is
// the extended record's own field, the older record's EaSize.
template <typename Record>
HandleInfo InfoOfRecord(const Record& rec, uint32_t reparse_tag, uint64_t file_id) {
  HandleInfo info;
  info.attributes = rec.FileAttributes;
  info.size = static_cast<uint64_t>(rec.EndOfFile);
  info.creationTime = rec.CreationTime;
  info.lastAccessTime = rec.LastAccessTime;
  info.lastWriteTime = rec.LastWriteTime;
  info.changeTime = rec.ChangeTime;
  if (info.attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) info.reparseTag = reparse_tag;
  info.fileId = file_id;
  return info;
}

bool IsTooManyOpenFiles(DWORD code) { return code == winemu::ERROR_TOO_MANY_OPEN_FILES; }

// The listing classes whose failure on the first call means the file
// system lacks the extended records.
bool MeansNoExtendedRecords(DWORD code) {
  return code == winemu::ERROR_INVALID_PARAMETER || code == winemu::ERROR_CALL_NOT_IMPLEMENTED ||
         code == winemu::ERROR_INVALID_LEVEL || code == winemu::ERROR_NOT_SUPPORTED ||
         code == winemu::ERROR_INVALID_FUNCTION;
}

bool EqualsNoAsciiCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The key of a path in the duplicate index: upper-cased as UTF-16 with the
// invariant locale, the bytes as they are when the path is not UTF-8.
std::string UpperKey(const std::string& path) {
  WString wide;
  if (!EntryOpener::Utf8ToUtf16(path.data(), path.size(), wide)) return path;
  const WString upper = EntryOpener::ToUpperInvariant(wide.data(), wide.size());
  return EntryOpener::Utf16ToUtf8(upper.data(), upper.size());
}

WString UpperWide(const WString& text) {
  return EntryOpener::ToUpperInvariant(text.data(), text.size());
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '\\') return dir + name;
  return dir + "\\" + name;
}

// A handle the walk owns; closed when it goes out of scope or is reset.
class WalkHandle {
 public:
  WalkHandle() = default;
  explicit WalkHandle(HANDLE h) : handle_(h) {}
  ~WalkHandle() { Reset(); }
  WalkHandle(WalkHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WalkHandle& operator=(WalkHandle&&) = delete;
  WalkHandle(const WalkHandle&) = delete;
  WalkHandle& operator=(const WalkHandle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return winemu::IsValidHandleValue(handle_); }
  void Reset() {
    if (winemu::IsValidHandleValue(handle_)) winemu::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One record of the duplicate index.
struct SeenEntry {
  std::string path;
  uint64_t volumeSerial = 0;
  uint64_t fileId = 0;
  size_t request = 0;
};

class Walker {
 public:
  Walker(const Limits& limits, const CancelCheck& cancel, Result& result)
      : limits_(limits),
        depth_limit_(std::min(limits.maxDepth, kMaxDepthCap)),
        cancel_(cancel),
        result_(result),
        seen_(8) {
    seen_.max_load_factor(1.0f);
  }

  NimboStatus Cancelled() const { return cancel_ ? cancel_() : kStatusSuccess; }

  // Processes one pattern into `request`; its entries start at run_start_.
  NimboStatus ProcessRequest(Request& request, const std::string& normalized,
                             const ParsedPattern& parsed);

  size_t& RunStart() { return run_start_; }

 private:
  // Opens "\\?\" + path; INVALID_HANDLE_VALUE with *error set on failure.
  static HANDLE Open(const std::string& path, DWORD extra_access, DWORD extra_flags, DWORD* error);
  static WString LongPath(const std::string& path);

  NimboStatus ReportNamedPath(const std::string& path, const HandleInfo& info);
  NimboStatus WalkRoot();
  NimboStatus ListDirectory(WalkHandle dir, const std::string& dir_path, size_t k, uint32_t depth);
  NimboStatus OpenNamedChild(const std::string& dir_path, const std::string& component, size_t k,
                             uint32_t depth);
  NimboStatus ProcessMatch(const std::string& dir_path, const std::string& name,
                           const HandleInfo& info, size_t k, uint32_t depth);
  NimboStatus Descend(const std::string& path, const HandleInfo& listed, size_t next_k,
                      uint32_t depth);
  NimboStatus ReportLink(const std::string& path, const HandleInfo& info);
  NimboStatus ReportProblem(const std::string& path, EntryStatus status, std::string reason,
                            uint32_t error, const HandleInfo* info);
  NimboStatus ReportError(const std::string& path, DWORD code, const HandleInfo* info);
  NimboStatus AddEntry(Entry entry);

  static Entry EntryFrom(const std::string& path, EntryStatus status, const HandleInfo* info);

  const Limits& limits_;
  const uint32_t depth_limit_;
  const CancelCheck& cancel_;
  Result& result_;
  const ParsedPattern* parsed_ = nullptr;
  size_t run_start_ = 0;
  bool root_has_ids_ = false;
  uint64_t root_serial_ = 0;
  Request* request_ = nullptr;
  std::unordered_map<std::string, std::vector<SeenEntry>> seen_;
};

WString Walker::LongPath(const std::string& path) {
  WString wide;
  // Every path of the walk is made of a pattern checked for UTF-8 and
  // names converted from UTF-16, so this conversion holds.
  (void)EntryOpener::Utf8ToUtf16(path.data(), path.size(), wide);
  return u"\\\\?\\" + wide;
}

HANDLE Walker::Open(const std::string& path, DWORD extra_access, DWORD extra_flags, DWORD* error) {
  const WString long_path = LongPath(path);
  HANDLE h = winemu::CreateFileW(long_path.c_str(), kBaseAccess | extra_access, kShareAll, nullptr,
                                 winemu::OPEN_EXISTING, kBaseFlags | extra_flags, nullptr);
  if (!winemu::IsValidHandleValue(h)) {
    *error = winemu::GetLastError();
    if (*error == 0) *error = winemu::ERROR_GEN_FAILURE;
    return winemu::INVALID_HANDLE_VALUE;
  }
  return h;
}

Entry Walker::EntryFrom(const std::string& path, EntryStatus status, const HandleInfo* info) {
  Entry e;
  e.path = path;
  e.status = status;
  if (info != nullptr) {
    e.stat = EntryOpener::ToStatInfo(*info);
    if (info->hasIds) {
      e.volumeSerial = info->volumeSerial;
      e.fileId = info->fileId;
    }
  }
  return e;
}

NimboStatus Walker::ReportProblem(const std::string& path, EntryStatus status, std::string reason,
                                  uint32_t error, const HandleInfo* info) {
  Entry e = EntryFrom(path, status, info);
  e.reason = std::move(reason);
  e.win32Error = error;
  return AddEntry(std::move(e));
}

NimboStatus Walker::ReportError(const std::string& path, DWORD code, const HandleInfo* info) {
  const EntryStatus status =
      code == winemu::ERROR_ACCESS_DENIED || code == winemu::ERROR_PRIVILEGE_NOT_HELD
          ? EntryStatus::PermissionDenied
          : EntryStatus::Error;
  return ReportProblem(path, status, EntryOpener::GetWin32ErrorText(code), code, info);
}

NimboStatus Walker::ProcessRequest(Request& request, const std::string& normalized,
                                   const ParsedPattern& parsed) {
  request_ = &request;
  parsed_ = &parsed;
  root_has_ids_ = false;
  root_serial_ = 0;
  request.root = normalized;

  // The path taken literally, links followed. A pattern with wildcards
  // fails here: its name is no valid file name.
  DWORD error = 0;
  HandleInfo info;
  bool found = false;
  std::string final_path;
  {
    WalkHandle probe(Open(normalized, 0, 0, &error));
    if (probe) {
      error = EntryOpener::GetBasicAndStandardInfo(probe.get(), info);
      if (error == 0) {
        found = true;
        if (!IsDirectory(info)) final_path = EntryOpener::GetFinalPath(probe.get());
      }
    }
  }
  if (found && parsed.trailingSeparator && !IsDirectory(info)) {
    found = false;
    error = winemu::ERROR_DIRECTORY;
  }
  if (found) {
    if (IsDirectory(info)) {
      request.kind = RequestKind::Directory;
    } else {
      request.kind = RequestKind::File;
      request.resolvedPath = final_path;
    }
    return ReportNamedPath(normalized, info);
  }
  if (IsTooManyOpenFiles(error)) return kStatusIncompleteResult;
  if (!parsed.components.empty() || parsed.recursive) {
    request.kind = RequestKind::Pattern;
    request.root = parsed.root;
    return WalkRoot();
  }
  if (EntryOpener::IsNotFoundError(error)) {
    request.kind = RequestKind::NotFound;
    return kStatusSuccess;
  }
  request.kind = RequestKind::File;
  return ReportError(normalized, error, nullptr);
}

NimboStatus Walker::ReportNamedPath(const std::string& path, const HandleInfo& info) {
  Entry e = EntryFrom(path, EntryStatus::Readable, &info);
  {
    // A named symbolic link reports its own facts and its target.
    DWORD error = 0;
    WalkHandle link(Open(path, 0, winemu::FILE_FLAG_OPEN_REPARSE_POINT, &error));
    HandleInfo link_info;
    if (link && EntryOpener::GetBasicAndStandardInfo(link.get(), link_info) == 0 &&
        IsReparsePoint(link_info) && link_info.reparseTag == winemu::IO_REPARSE_TAG_SYMLINK) {
      e.stat = EntryOpener::ToStatInfo(link_info);
      std::string target;
      if (EntryOpener::ReadLinkTarget(LongPath(path), target) == 0) e.target = std::move(target);
    }
  }
  if (HasCloudAttributes(info)) {
    e.status = EntryStatus::UnsupportedType;
    e.reason = IsDirectory(info) ? "cloud directory" : "cloud file";
  } else if (!IsDirectory(info) && IsReparsePoint(info) && !IsDataReparseTag(info.reparseTag)) {
    e.status = EntryStatus::UnsupportedType;
    e.reason = ReparseTagText(info.reparseTag);
  } else if (!IsDirectory(info)) {
    e.size = info.size;
  } else {
    e.status = EntryStatus::UnsupportedType;
    e.reason = kDirectoryHint;
  }
  return AddEntry(std::move(e));
}

NimboStatus Walker::WalkRoot() {
  const std::string& root = parsed_->root;
  DWORD error = 0;
  WalkHandle dir(Open(root, winemu::FILE_READ_DATA, 0, &error));
  if (!dir) {
    if (IsTooManyOpenFiles(error)) return kStatusIncompleteResult;
    if (EntryOpener::IsNotFoundError(error)) return kStatusSuccess;
    return ReportError(root, error, nullptr);
  }
  HandleInfo info;
  error = EntryOpener::GetBasicAndStandardInfo(dir.get(), info);
  if (error != 0) {
    if (IsTooManyOpenFiles(error)) return kStatusIncompleteResult;
    return ReportError(root, error, nullptr);
  }
  if (!IsDirectory(info)) return kStatusSuccess;
  root_has_ids_ = info.hasIds;
  root_serial_ = info.volumeSerial;
  request_->resolvedPath = EntryOpener::GetFinalPath(dir.get());
  if (HasCloudAttributes(info)) {
    return ReportProblem(root, EntryStatus::UnsupportedType, "cloud directory", 0, &info);
  }
  return ListDirectory(std::move(dir), root, 0, 0);
}

NimboStatus Walker::ListDirectory(WalkHandle dir, const std::string& dir_path, size_t k,
                                  uint32_t depth) {
  if (const NimboStatus status = Cancelled(); status != kStatusSuccess) return status;
  const std::vector<std::string>& components = parsed_->components;
  if (k < components.size() && !HasWildcard(components[k].data(), components[k].size())) {
    // A fixed name is opened, not looked for, unless the directory tells
    // names apart by case (then every spelling of it counts).
    winemu::FILE_CASE_SENSITIVE_INFO cs;
    const bool case_sensitive = winemu::GetFileInformationByHandleEx(
                                    dir.get(), winemu::FileCaseSensitiveInfo, &cs, sizeof(cs)) &&
                                (cs.Flags & winemu::FILE_CS_FLAG_CASE_SENSITIVE_DIR) != 0;
    if (!case_sensitive) {
      dir.Reset();
      return OpenNamedChild(dir_path, components[k], k, depth);
    }
  }

  // One buffer per listing, of 8-byte words so that records stay aligned.
  std::vector<uint64_t> buffer(kListingBufferBytes / sizeof(uint64_t));
  bool extended = true;
  bool first = true;
  for (;;) {
    const winemu::FILE_INFO_BY_HANDLE_CLASS info_class =
        extended
            ? (first ? winemu::FileIdExtdDirectoryRestartInfo : winemu::FileIdExtdDirectoryInfo)
            : (first ? winemu::FileIdBothDirectoryRestartInfo : winemu::FileIdBothDirectoryInfo);
    if (!winemu::GetFileInformationByHandleEx(dir.get(), info_class, buffer.data(),
                                              kListingBufferBytes)) {
      const DWORD code = winemu::GetLastError();
      if (first && extended && MeansNoExtendedRecords(code)) {
        extended = false;
        continue;
      }
      if (code == winemu::ERROR_NO_MORE_FILES) return kStatusSuccess;
      if (IsTooManyOpenFiles(code)) return kStatusIncompleteResult;
      return ReportError(dir_path, code, nullptr);
    }
    first = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
    size_t offset = 0;
    for (;;) {
      if (const NimboStatus status = Cancelled(); status != kStatusSuccess) return status;
      HandleInfo info;
      DWORD next = 0;
      DWORD name_bytes = 0;
      size_t name_offset = 0;
      if (extended) {
        winemu::FILE_ID_EXTD_DIR_INFO rec;
        name_offset = offsetof(winemu::FILE_ID_EXTD_DIR_INFO, FileName);
        if (offset + name_offset > kListingBufferBytes) break;
        std::memcpy(static_cast<void*>(&rec), bytes + offset, name_offset);
        uint64_t file_id = 0;  // the low 64 bits of the 128-bit id
        std::memcpy(&file_id, rec.FileId.Identifier, sizeof(file_id));
        info = InfoOfRecord(rec, rec.ReparsePointTag, file_id);
        next = rec.NextEntryOffset;
        name_bytes = rec.FileNameLength;
      } else {
        winemu::FILE_ID_BOTH_DIR_INFO rec;
        name_offset = offsetof(winemu::FILE_ID_BOTH_DIR_INFO, FileName);
        if (offset + name_offset > kListingBufferBytes) break;
        std::memcpy(static_cast<void*>(&rec), bytes + offset, name_offset);
        info = InfoOfRecord(rec, rec.EaSize, static_cast<uint64_t>(rec.FileId));
        next = rec.NextEntryOffset;
        name_bytes = rec.FileNameLength;
      }
      // A name that would reach past the batch ends it.
      if (offset + name_offset + name_bytes > kListingBufferBytes) break;
      WString wide_name(name_bytes / sizeof(char16_t), u'\0');
      std::memcpy(wide_name.data(), bytes + offset + name_offset,
                  wide_name.size() * sizeof(char16_t));
      const size_t this_offset = offset;
      offset += next;
      if (wide_name != u"." && wide_name != u"..") {
        info.linkCount = 0;
        if (root_has_ids_) {
          info.hasIds = true;
          info.volumeSerial = root_serial_;
        } else {
          info.hasIds = false;
          info.fileId = 0;
        }
        const std::string name = EntryOpener::Utf16ToUtf8(wide_name.data(), wide_name.size());
        const bool matches =
            k >= components.size() || WildcardMatch(components[k].data(), components[k].size(),
                                                    name.data(), name.size(), /*ignore_case=*/true);
        if (matches) {
          const NimboStatus status = ProcessMatch(dir_path, name, info, k, depth);
          if (status != kStatusSuccess) return status;
        }
      }
      if (next == 0 || offset <= this_offset) break;
    }
  }
}

NimboStatus Walker::OpenNamedChild(const std::string& dir_path, const std::string& component,
                                   size_t k, uint32_t depth) {
  const std::string path = JoinPath(dir_path, component);
  DWORD error = 0;
  WalkHandle child(Open(path, 0, winemu::FILE_FLAG_OPEN_REPARSE_POINT, &error));
  if (!child) {
    if (IsTooManyOpenFiles(error)) return kStatusIncompleteResult;
    if (EntryOpener::IsNotFoundError(error)) return kStatusSuccess;
    return ReportError(path, error, nullptr);
  }
  HandleInfo info;
  error = EntryOpener::GetBasicAndStandardInfo(child.get(), info);
  // The name as it stands on disk, which may differ from the component in
  // case (or be another name altogether, when the component matched a
  // short name).
  WString disk_name;
  if (error == 0) {
    const std::string final_path = EntryOpener::GetFinalPath(child.get());
    const size_t cut = final_path.rfind('\\');
    const bool from_final = cut != std::string::npos &&
                            EntryOpener::Utf8ToUtf16(final_path.data() + cut + 1,
                                                     final_path.size() - cut - 1, disk_name);
    if (!from_final) error = EntryOpener::GetNameFromHandle(child.get(), disk_name);
  }
  child.Reset();
  if (error != 0) {
    if (IsTooManyOpenFiles(error)) return kStatusIncompleteResult;
    return ReportError(path, error, nullptr);
  }
  WString wide_component;
  (void)EntryOpener::Utf8ToUtf16(component.data(), component.size(), wide_component);
  if (UpperWide(disk_name) != UpperWide(wide_component)) return kStatusSuccess;
  return ProcessMatch(dir_path, EntryOpener::Utf16ToUtf8(disk_name.data(), disk_name.size()), info,
                      k, depth);
}

NimboStatus Walker::ProcessMatch(const std::string& dir_path, const std::string& name,
                                 const HandleInfo& info, size_t k, uint32_t depth) {
  const size_t n = parsed_->components.size();
  const bool beyond = k >= n;
  const bool last = k + 1 == n && !parsed_->recursive;
  const bool files_wanted = beyond || (last && !parsed_->trailingSeparator);
  const bool directory = IsDirectory(info);
  const std::string path = JoinPath(dir_path, name);

  if (IsReparsePoint(info) && !IsDataReparseTag(info.reparseTag)) {
    const uint32_t tag = info.reparseTag;
    if (tag == winemu::IO_REPARSE_TAG_MOUNT_POINT || tag == winemu::IO_REPARSE_TAG_SYMLINK ||
        tag == winemu::IO_REPARSE_TAG_LX_SYMLINK) {
      return ReportLink(path, info);
    }
    if (!directory && !files_wanted) return kStatusSuccess;
    return ReportProblem(path, EntryStatus::UnsupportedType, ReparseTagText(tag), 0, &info);
  }
  if (HasCloudAttributes(info)) {
    if (!directory && !files_wanted) return kStatusSuccess;
    return ReportProblem(path, EntryStatus::UnsupportedType,
                         directory ? "cloud directory" : "cloud file", 0, &info);
  }
  if (!directory) {
    if (!files_wanted) return kStatusSuccess;
    if (dir_path.size() == 3 &&
        (EqualsNoAsciiCase(name, "pagefile.sys") || EqualsNoAsciiCase(name, "hiberfil.sys") ||
         EqualsNoAsciiCase(name, "swapfile.sys"))) {
      return ReportProblem(path, EntryStatus::UnsupportedType, "Windows system file", 0, &info);
    }
    Entry e = EntryFrom(path, EntryStatus::Readable, &info);
    e.size = info.size;
    return AddEntry(std::move(e));
  }
  if (last) return ReportProblem(path, EntryStatus::UnsupportedType, kDirectoryHint, 0, &info);
  return Descend(path, info, beyond ? k : k + 1, depth + 1);
}

NimboStatus Walker::Descend(const std::string& path, const HandleInfo& listed, size_t next_k,
                            uint32_t depth) {
  if (depth > depth_limit_) {
    result_.limitReason = LimitReason::MaxDepth;
    return kStatusTooBig;
  }
  DWORD error = 0;
  WalkHandle dir(Open(path, winemu::FILE_READ_DATA, winemu::FILE_FLAG_OPEN_REPARSE_POINT, &error));
  if (!dir) {
    if (IsTooManyOpenFiles(error)) return kStatusIncompleteResult;
    if (EntryOpener::IsNotFoundError(error)) return kStatusSuccess;
    return ReportError(path, error, &listed);
  }
  HandleInfo info;
  const bool read = EntryOpener::GetBasicAndStandardInfo(dir.get(), info) == 0;
  const bool changed = !read || !IsDirectory(info) ||
                       (IsReparsePoint(info) && !IsCloudReparseTag(info.reparseTag)) ||
                       (listed.hasIds && info.hasIds &&
                        ((listed.volumeSerial != 0 && listed.volumeSerial != info.volumeSerial) ||
                         listed.fileId != info.fileId));
  if (changed) {
    return ReportProblem(path, EntryStatus::Error, "changed during enumeration", 0, nullptr);
  }
  if (HasCloudAttributes(info)) {
    return ReportProblem(path, EntryStatus::UnsupportedType, "cloud directory", 0, &listed);
  }
  if (root_has_ids_ && info.hasIds && info.volumeSerial != root_serial_) {
    return ReportProblem(path, EntryStatus::Mount, "another volume", 0, &listed);
  }
  return ListDirectory(std::move(dir), path, next_k, depth);
}

NimboStatus Walker::ReportLink(const std::string& path, const HandleInfo& info) {
  const uint32_t tag = info.reparseTag;
  Entry e = EntryFrom(
      path, tag == winemu::IO_REPARSE_TAG_MOUNT_POINT ? EntryStatus::Mount : EntryStatus::Symlink,
      &info);
  if (tag == winemu::IO_REPARSE_TAG_LX_SYMLINK) {
    e.reason = "WSL symbolic link";
    return AddEntry(std::move(e));
  }
  std::string target;
  const uint32_t error = EntryOpener::ReadLinkTarget(LongPath(path), target);
  if (error != 0) {
    e.win32Error = error;
    e.reason = EntryOpener::GetWin32ErrorText(error);
  } else {
    e.target = std::move(target);
    if (tag == winemu::IO_REPARSE_TAG_MOUNT_POINT) {
      e.reason = e.target.find("Volume{") != std::string::npos ? "volume mount point" : "junction";
    }
  }
  return AddEntry(std::move(e));
}

NimboStatus Walker::AddEntry(Entry entry) {
  const size_t r = result_.requests.size();  // the index the current request will get
  std::vector<SeenEntry>& list = seen_[UpperKey(entry.path)];
  const bool entry_has_none = entry.volumeSerial == 0 && entry.fileId == 0;
  SeenEntry* duplicate = nullptr;
  for (SeenEntry& seen : list) {
    const bool seen_has_none = seen.volumeSerial == 0 && seen.fileId == 0;
    if (seen.path == entry.path || entry_has_none || seen_has_none ||
        (seen.volumeSerial == entry.volumeSerial && seen.fileId == entry.fileId)) {
      duplicate = &seen;
      break;
    }
  }
  // An earlier problem entry that a readable one of a later request takes
  // the place of.
  size_t replaced = SIZE_MAX;
  if (duplicate != nullptr) {
    if (entry.status != EntryStatus::Readable || duplicate->request == r) return kStatusSuccess;
    size_t start = 0;
    for (size_t q = 0; q < duplicate->request; ++q) start += result_.requests[q].entryCount;
    const auto first = result_.entries.begin() + static_cast<ptrdiff_t>(start);
    const auto end =
        first + static_cast<ptrdiff_t>(result_.requests[duplicate->request].entryCount);
    const auto found =
        std::lower_bound(first, end, duplicate->path,
                         [](const Entry& e, const std::string& path) { return e.path < path; });
    if (found == end || found->path != duplicate->path || found->status == EntryStatus::Readable) {
      return kStatusSuccess;
    }
    replaced = static_cast<size_t>(found - result_.entries.begin());
  } else {
    list.push_back(SeenEntry{entry.path, entry.volumeSerial, entry.fileId, r});
  }

  const size_t held = result_.entries.size() - (replaced != SIZE_MAX ? 1 : 0);
  if (held >= limits_.maxFiles) {
    result_.limitReason = LimitReason::MaxFiles;
    return kStatusTooBig;
  }
  const bool readable = entry.status == EntryStatus::Readable;
  if (readable &&
      entry.size > limits_.maxTotalBytes - std::min(limits_.maxTotalBytes, result_.totalBytes)) {
    result_.limitReason = LimitReason::MaxTotalBytes;
    return kStatusTooBig;
  }
  if (readable) {
    ++result_.fileCount;
    result_.totalBytes += entry.size;
  }
  if (replaced != SIZE_MAX) {
    duplicate->path = entry.path;
    duplicate->volumeSerial = entry.volumeSerial;
    duplicate->fileId = entry.fileId;
    const size_t owner = duplicate->request;
    duplicate->request = r;
    result_.entries.push_back(std::move(entry));
    result_.entries.erase(result_.entries.begin() + static_cast<ptrdiff_t>(replaced));
    --result_.requests[owner].entryCount;
    --run_start_;
    return kStatusSuccess;
  }
  result_.entries.push_back(std::move(entry));
  return kStatusSuccess;
}

// Runs `step`, turning an exception into a status.
template <typename Step>
NimboStatus Guarded(Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusUnknownExceptionOccurred;
  }
}

NimboStatus Traced(NimboStatus status) {
  switch (status) {
    case kStatusSuccess:
    case kStatusInvalidInput:
    case kStatusNotFound:
    case kStatusTooBig:
    case kStatusCanceled:
    case kStatusShuttingDown:
      return status;
    default:
      TK_UNIT_LOG(kUnit, kLogTrace, "Return status (%s)", NimboStatusToString(status));
      return status;
  }
}

NimboStatus Enumerate(const std::vector<std::string>& patterns, const Limits& limits,
                      const CancelCheck& cancel, Result& out) {
  struct Parsed {
    std::string normalized;
    ParsedPattern pattern;
  };
  std::vector<Parsed> parsed(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    const NimboStatus status = ParsePattern(patterns[i].data(), patterns[i].size(),
                                            parsed[i].normalized, parsed[i].pattern);
    if (status != kStatusSuccess) return status;
    WString wide;
    if (!EntryOpener::Utf8ToUtf16(parsed[i].normalized.data(), parsed[i].normalized.size(), wide)) {
      return kStatusInvalidInput;
    }
  }

  Result result;
  Walker walker(limits, cancel, result);
  NimboStatus status = kStatusSuccess;
  for (size_t i = 0; i < patterns.size() && status == kStatusSuccess; ++i) {
    status = Guarded([&] { return walker.Cancelled(); });
    if (status != kStatusSuccess) break;
    Request request;
    request.pattern = patterns[i];
    walker.RunStart() = result.entries.size();
    status = Guarded(
        [&] { return walker.ProcessRequest(request, parsed[i].normalized, parsed[i].pattern); });
    const size_t start = walker.RunStart();
    request.entryCount = result.entries.size() - start;
    result.requests.push_back(std::move(request));
    std::sort(result.entries.begin() + static_cast<ptrdiff_t>(start), result.entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
  }
  if (status == kStatusSuccess && result.entries.empty()) status = kStatusNotFound;
  out = std::move(result);
  return status;
}

}  // namespace

NimboStatus EnumeratePaths(const std::vector<std::string>& patterns, const Limits& limits,
                           const CancelCheck& cancel, Result& result) {
  result = Result{};
  // An exception outside a pattern's processing leaves `result` empty: the
  // walk's result is moved into it only at the end.
  return Traced(Guarded([&] { return Enumerate(patterns, limits, cancel, result); }));
}

std::string ResolveEntryPath(const Request& request, const std::string& entry_path) {
  if (request.kind == RequestKind::File) {
    return request.resolvedPath.empty() ? entry_path : request.resolvedPath;
  }
  const std::string& root = request.root;
  const std::string& resolved = request.resolvedPath;
  if (resolved.empty() || entry_path.size() <= root.size() ||
      entry_path.compare(0, root.size(), root) != 0) {
    return entry_path;
  }
  const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  const bool root_ends_in_separator = !root.empty() && is_separator(root.back());
  if (!root_ends_in_separator && !is_separator(entry_path[root.size()])) return entry_path;
  const std::string rest = entry_path.substr(root.size() + (root_ends_in_separator ? 0 : 1));
  if (is_separator(resolved.back())) return resolved + rest;
  return resolved + "\\" + rest;
}

std::string ReparseTagText(uint32_t tag) {
  char text[32];
  std::snprintf(text, sizeof(text), "reparse point 0x%08X", tag);
  return text;
}

}  // namespace FileEnum

#include "platform/generic_utils.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"
#include "winemu/security/accounts.h"
#include "winemu/security/security.h"

namespace GenericUtils {
namespace {

constexpr size_t kModulePathChars = 260;
constexpr winemu::DWORD kLongPathChars = 261;
constexpr winemu::DWORD kLongPathLimit = 32768;
constexpr uint64_t kLongPathLifetimeMs = 60000;
constexpr uint64_t kLongPathCapacity = 1024;
constexpr int kTempNameAttempts = 10;
// BUILTIN\Administrators: SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS.
constexpr winemu::DWORD kBuiltinDomainRid = 32;
constexpr winemu::DWORD kAdminsAliasRid = 544;
// The architecture name of this build (the host architecture the agent is
// built for; the x86 name only in a 32-bit build).
constexpr const char* kBuildArchitecture = sizeof(void*) == 8 ? "arm64" : "x86";

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The extents of a path's root name and root directory.
struct Root {
  size_t name_end = 0;  // [0, name_end) is the root name
  size_t dir_end = 0;   // [name_end, dir_end) is the root directory
};

Root RootOf(WStringView path) {
  Root r;
  if (path.size() >= 4 && path[0] == u'\\' &&
      ((path[1] == u'\\' && (path[2] == u'?' || path[2] == u'.')) ||
       (path[1] == u'?' && path[2] == u'?')) &&
      path[3] == u'\\') {
    r.name_end = 4;
    if (path.size() >= 6 && IsLetter(path[4]) && path[5] == u':') r.name_end = 6;
  } else if (path.size() >= 2 && IsLetter(path[0]) && path[1] == u':') {
    r.name_end = 2;
  } else if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
             !IsSeparator(path[2])) {
    size_t end = 2;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    r.name_end = end;
  }
  r.dir_end = r.name_end;
  while (r.dir_end < path.size() && IsSeparator(path[r.dir_end])) ++r.dir_end;
  return r;
}

char16_t FoldForCompare(char16_t c) {
  if (c == u'/') return u'\\';
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

bool SameRootName(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldForCompare(a[i]) != FoldForCompare(b[i])) return false;
  }
  return true;
}

bool EqualsIgnoringSeparators(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char16_t x = a[i] == u'/' ? u'\\' : a[i];
    const char16_t y = b[i] == u'/' ? u'\\' : b[i];
    if (x != y) return false;
  }
  return true;
}

size_t LastSeparator(WStringView path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return i - 1;
  }
  return WStringView::npos;
}

const std::array<char, 256>& LowerTable() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (int i = 0; i < 256; ++i) {
      t[static_cast<size_t>(i)] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
    return t;
  }();
  return table;
}

// The runtime library's _wmktemp_s: the six trailing X characters become a
// letter from 'a' (the first that names no existing file) and five digits
// of the thread id. 0, EEXIST when all 26 letters are taken, EINVAL for a
// template without them.
int MakeTempFromTemplate(WString& name) {
  static constexpr char16_t kMarker[] = u"XXXXXX";
  if (name.size() < 6 || name.compare(name.size() - 6, 6, kMarker) != 0) return EINVAL;
  const size_t at = name.size() - 6;
  uint32_t digits = winemu::GetCurrentThreadId() % 100000;
  for (size_t i = 5; i >= 1; --i) {
    name[at + i] = static_cast<char16_t>(u'0' + digits % 10);
    digits /= 10;
  }
  for (char16_t letter = u'a'; letter <= u'z'; ++letter) {
    name[at] = letter;
    const winemu::DWORD attributes = winemu::GetFileAttributesW(name.c_str());
    if (attributes == winemu::INVALID_FILE_ATTRIBUTES &&
        winemu::GetLastError() == winemu::ERROR_FILE_NOT_FOUND) {
      return 0;
    }
  }
  return EEXIST;
}

}  // namespace

NimboStatus GetTempDirectory(WString& out) {
  std::vector<char16_t> buffer(kModulePathChars + 1);
  winemu::DWORD n = winemu::GetTempPathW(static_cast<winemu::DWORD>(buffer.size()), buffer.data());
  if (n >= buffer.size()) {
    buffer.resize(n);
    n = winemu::GetTempPathW(static_cast<winemu::DWORD>(buffer.size()), buffer.data());
  }
  if (n == 0 || n >= buffer.size()) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  WString dir(buffer.data(), n);
  // A path ending in a separator: its parent (the path without the
  // trailing separators, a root kept).
  const Root root = RootOf(dir);
  while (dir.size() > root.dir_end && IsSeparator(dir.back())) dir.pop_back();
  out = dir;
  return kStatusSuccess;
}

NimboStatus MakeUniqueTempName(WString& out, const std::string& prefix) {
  const std::string name = (prefix.empty() ? std::string("fn") : prefix) + "XXXXXX";
  WString wide_name;
  if (StringLib::Utf8ToWide(name, wide_name) != kStatusSuccess) {
    return TK_FAIL(kStatusExternalFailure);
  }
  WString dir;
  WString joined;
  if (GetTempDirectory(dir) != kStatusSuccess ||
      JoinPath(dir, wide_name, joined) != kStatusSuccess) {
    joined = wide_name;
  }
  if (joined.empty()) return TK_FAIL(kStatusExternalFailure);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    WString candidate = joined;
    const int rc = MakeTempFromTemplate(candidate);
    if (rc == 0) {
      out = candidate;
      return kStatusSuccess;
    }
    if (rc != EEXIST) {
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::Win32ErrorFromErrno(rc));
      return kStatusExternalFailure;
    }
  }
  return TK_FAIL(kStatusExternalFailure);
}

NimboStatus GetParentDirectory(const WString& path, WString& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  const Root root = RootOf(path);
  WString parent;
  if (IsSeparator(path.back()) || path.size() == root.dir_end) {
    parent = path;
  } else {
    const size_t last = LastSeparator(WStringView(path).substr(root.name_end));
    if (last == WStringView::npos) {
      parent = path.substr(0, root.name_end);
    } else {
      size_t cut = root.name_end + last;
      while (cut > root.dir_end && IsSeparator(path[cut - 1])) --cut;
      parent = path.substr(0, std::max(cut, root.dir_end));
    }
  }
  out = EqualsIgnoringSeparators(parent, WStringView(path).substr(0, root.dir_end)) ? WString()
                                                                                    : parent;
  return kStatusSuccess;
}

NimboStatus GetFileName(const WString& path, WString& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  const Root root = RootOf(path);
  const WStringView rest = WStringView(path).substr(root.name_end);
  const size_t last = LastSeparator(rest);
  out = WString(last == WStringView::npos ? rest : rest.substr(last + 1));
  return kStatusSuccess;
}

WStringView FileNameOfView(WStringView path) {
  const size_t last = LastSeparator(path);
  return last == WStringView::npos ? path : path.substr(last + 1);
}

NimboStatus DirectoryOfView(WStringView path, WStringView& out) {
  const size_t last = path.empty() ? WStringView::npos : LastSeparator(path);
  if (last == WStringView::npos) {
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusNotFound));
    return kStatusNotFound;
  }
  out = path.substr(0, last);
  return kStatusSuccess;
}

NimboStatus JoinPath(const WString& a, const WString& b, WString& out) {
  if (a.empty() || b.empty()) return TK_FAIL(kStatusInvalidParameter);
  const Root ra = RootOf(a);
  const Root rb = RootOf(b);
  const WStringView a_name = WStringView(a).substr(0, ra.name_end);
  const WStringView b_name = WStringView(b).substr(0, rb.name_end);
  const bool b_has_dir = rb.dir_end > rb.name_end;
  if ((rb.name_end > 0 && !SameRootName(a_name, b_name)) || (rb.name_end > 0 && b_has_dir)) {
    out = b;
    return kStatusSuccess;
  }
  if (b_has_dir) {
    out = WString(a_name) + b;
    return kStatusSuccess;
  }
  const WString relative = b.substr(rb.name_end);
  const bool bare_root_name = a.size() == ra.name_end && ra.name_end == 2;
  if (IsSeparator(a.back()) || bare_root_name) {
    out = a + relative;
  } else {
    out = a + u"\\" + relative;
  }
  return kStatusSuccess;
}

NimboStatus GetFileExtensionLower(const WString& path, WString& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  WString name;
  (void)GetFileName(path, name);
  const size_t colon = name.find(u':');
  if (colon != WString::npos) name.resize(colon);
  if (name == u"." || name == u"..") return kStatusSuccess;
  const size_t dot = name.rfind(u'.');
  if (dot == WString::npos || dot == 0) return kStatusSuccess;
  StringLib::Unicode extension =
      StringLib::Unicode::ConstructFromWString(WStringView(name).substr(dot + 1));
  extension.ToLower();
  const char16_t* lower = extension.GetWide();
  out = lower != nullptr ? WString(lower) : WString();
  return kStatusSuccess;
}

NimboStatus GetModulePath(WString& out) {
  char16_t buffer[kModulePathChars] = {};
  const winemu::DWORD n = winemu::GetModuleFileNameW(nullptr, buffer, kModulePathChars);
  if (n == 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  out.assign(buffer, std::min<size_t>(n, kModulePathChars));
  return kStatusSuccess;
}

namespace {

// Whether the files of a directory lie on NTFS, as the last open of one of
// them told, for kLongPathLifetimeMs: the creations of one image, and the
// images of one directory, come close together, and each look costs an
// open of the file and a volume query.
struct DirectoryVolumeMemo {
  uint64_t expiry = 0;
  bool ntfs = false;
};

LruCache<WString, DirectoryVolumeMemo>& DirectoryVolumes() {
  static auto* memo = new LruCache<WString, DirectoryVolumeMemo>(kLongPathCapacity);
  return *memo;
}

// Whether the file at `working` lies on NTFS: from the memo of its
// directory, else from an open of the file (an open that fails tells
// nothing and is not remembered).
bool OnNtfsVolume(const WString& working) {
  const size_t slash = working.find_last_of(u"\\/");
  const WString directory = slash == WString::npos ? WString() : working.substr(0, slash);
  const uint64_t now = winemu::GetTickCount64();
  DirectoryVolumeMemo memo;
  if (!directory.empty() && DirectoryVolumes().Get(directory, memo) == kStatusSuccess &&
      memo.expiry >= now) {
    return memo.ntfs;
  }
  Vantrell::File file;
  if (PlatformFile::Open(file, false, working, FileAccessKind::Attributes, false, 7, false) !=
      kStatusSuccess) {
    return false;
  }
  char16_t fs_name[8] = {};
  const bool ntfs = winemu::GetVolumeInformationByHandleW(file.handle, nullptr, 0, nullptr, nullptr,
                                                          nullptr, fs_name, 8) &&
                    WStringView(fs_name) == u"NTFS";
  if (!directory.empty())
    (void)DirectoryVolumes().Put(directory, {now + kLongPathLifetimeMs, ntfs});
  return ntfs;
}

}  // namespace

NimboStatus GetLongPath(const WString& path, WString& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  static constexpr char16_t kPrefix[] = u"\\\\?\\";
  const bool added = path.compare(0, 4, kPrefix) != 0;
  const WString working = added ? kPrefix + path : path;
  if (working.find(u'~') == WString::npos && OnNtfsVolume(working)) {
    out = path;
    return kStatusSuccess;
  }
  std::vector<char16_t> buffer(kLongPathChars);
  winemu::DWORD n = winemu::GetLongPathNameW(working.c_str(), buffer.data(), kLongPathChars);
  if (n == 0 || n >= kLongPathLimit) {
    TK_TRACE_SYSTEM_ERROR(kStatusInvalidParameter, winemu::GetLastError());
    return kStatusInvalidParameter;
  }
  if (n >= kLongPathChars) {
    const winemu::DWORD needed = n;
    buffer.resize(needed);
    n = winemu::GetLongPathNameW(working.c_str(), buffer.data(), needed);
    if (n != needed - 1) return TK_FAIL(kStatusExternalFailure);
  }
  WString result(buffer.data(), n);
  if (added && result.compare(0, 4, kPrefix) == 0) result.erase(0, 4);
  out = result;
  return kStatusSuccess;
}

LongPathCache& GetLongPathCache() {
  static LongPathCache* cache = new LongPathCache(kLongPathCapacity);
  return *cache;
}

NimboStatus GetLongPathCached(const WString& path, const uint8_t file_key[16], WString& out) {
  static constexpr uint8_t kZero[16] = {};
  if (std::memcmp(file_key, kZero, 16) == 0) return GetLongPath(path, out);
  const uint64_t now = winemu::GetTickCount64();
  LongPathCache& cache = GetLongPathCache();
  LongPathCacheEntry entry;
  if (cache.Get(path, entry) == kStatusSuccess && entry.expiry >= now &&
      std::memcmp(entry.fileKey, file_key, 16) == 0) {
    out = entry.longPath;
    return kStatusSuccess;
  }
  WString long_path;
  TK_RETURN_IF_ERROR(GetLongPath(path, long_path));
  entry.expiry = now + kLongPathLifetimeMs;
  std::memcpy(entry.fileKey, file_key, 16);
  entry.longPath = long_path;
  (void)cache.Put(path, entry);
  out = long_path;
  return kStatusSuccess;
}

NimboStatus Utf8ToWide(const char* text, WString& out) {
  if (text == nullptr) return TK_FAIL(kStatusInvalidParameter);
  return StringLib::Utf8ToWide(text, out);
}

char ToLowerChar(char c) { return LowerTable()[static_cast<unsigned char>(c)]; }

void ToLower(const std::string& in, std::string& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = ToLowerChar(in[i]);
}

NimboStatus ToLowerWide(const WString& in, WString& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    out[i] = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  }
  return kStatusSuccess;
}

NimboStatus ToUpperWide(const WString& in, WString& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char16_t c = in[i];
    out[i] = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  }
  return kStatusSuccess;
}

bool IsAdministratorsMember() {
  winemu::PSID admins = nullptr;
  if (!winemu::AllocateAndInitializeSid(&winemu::SECURITY_NT_AUTHORITY, 2, kBuiltinDomainRid,
                                        kAdminsAliasRid, 0, 0, 0, 0, 0, 0, &admins)) {
    return false;
  }
  int member = 0;
  const bool checked = winemu::CheckTokenMembership(nullptr, admins, &member);
  winemu::FreeSid(admins);
  return checked && member != 0;
}

bool Is64BitArchitecture() {
  std::string name(kBuildArchitecture);
  for (auto& c : name) c = ToLowerChar(c);
  return name == "x64" || name == "arm64" || name == "aarch64";
}

Architecture ArchitectureFromName(const std::string& name) {
  if (name == "x86") return Architecture::X86;
  if (name == "x86_64" || name == "x64") return Architecture::X86_64;
  if (name == "arm64") return Architecture::Arm64;
  return Architecture::NotDetermined;
}

Architecture GetProcessArchitecture(uint32_t pid) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == nullptr) return Architecture::NotDetermined;
  Architecture result = Architecture::NotDetermined;
  uint16_t process_machine = 0;
  uint16_t native_machine = 0;
  if (winemu::IsWow64Process2(process, &process_machine, &native_machine)) {
    if (process_machine != winemu::IMAGE_FILE_MACHINE_UNKNOWN) {
      result = process_machine == winemu::IMAGE_FILE_MACHINE_I386 ? Architecture::X86
                                                                  : Architecture::NotDetermined;
    } else {
      winemu::PROCESS_MACHINE_INFORMATION info;
      if (winemu::GetProcessInformation(process, winemu::ProcessMachineTypeInfo, &info,
                                        sizeof(info))) {
        if (info.ProcessMachine == winemu::IMAGE_FILE_MACHINE_AMD64) {
          result = Architecture::X86_64;
        } else if (info.ProcessMachine == winemu::IMAGE_FILE_MACHINE_ARM64) {
          result = Architecture::Arm64;
        }
      } else {
        TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
      }
    }
  }
  winemu::CloseHandle(process);
  return result;
}

std::optional<std::string> GuidToString(const winemu::GUID& g) {
  constexpr int kLength = 35;
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x",
                              g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                              g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  if (n != kLength) {
    TK_UNIT_TRACE_CLEANUP("GenericUtils", kStatusImproperFormatString);
    return std::nullopt;
  }
  return std::string(text, kLength);
}

}  // namespace GenericUtils

#include "platform/install_layout.h"

#include <mutex>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/string_lib.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/security_protection.h"
#include "platform/security/service_protection.h"
#include "winemu/files/file_api.h"
#include "winemu/security/security_store.h"

namespace InstallLib {

ArchitectureMask HostArchitecture = kArchitectureNone;
WString RootDirectory;
WString InstallDirectory;
WString CacheDirectory;
WString StateDirectory;
WString StateArtifactsDirectory;
WString CacheArtifactsDirectory;
WString QuarantineFolderName;
WString ResourcesDirectory;
WString PreviousInstallCopyPath;
std::vector<InstallFile> InstallFiles;

namespace {

constexpr char16_t kArtifacts[] =
    u"%ProgramFiles%\\Tarnvik\\Vodazere\\state\\artifacts\\global-artifacts\\";
constexpr char16_t kDrivers[] = u"%SystemRoot%\\System32\\Drivers\\";
constexpr char16_t kInstall[] = u"%ProgramFiles%\\Tarnvik\\Vodazere\\";

std::vector<InstallFile> DefaultInstallFiles() {
  struct Row {
    const char16_t* source;
    const char16_t* directory;
    const char16_t* target;  // null: the source name
    ArchitectureMask architectures;
    bool elam;
  };
  static const Row kRows[kInstallFileCount] = {
      {u"32_Bit_Endpoint_Driver_Windows.sys", kDrivers, u"tarnvik-endpoint-driver.sys", 1, false},
      {u"64_Bit_Endpoint_Driver_Windows.sys", kDrivers, u"tarnvik-endpoint-driver.sys", 2, false},
      {u"Arm64_Endpoint_Driver_Windows.sys", kDrivers, u"tarnvik-endpoint-driver.sys", 4, false},
      {u"64_Bit_TarnvikElam.sys", u"%windir%\\Sysnative\\Drivers\\", u"TarnvikElam.sys", 2, true},
      {u"Arm64_TarnvikElam.sys", kDrivers, u"TarnvikElam.sys", 4, true},
      {u"SecurityProductInformation.ini", kInstall, nullptr, 7, false},
      {u"32_Bit_Endpoint_Windows.exe", kInstall, u"tarnvik-endpoint.exe", 1, false},
      {u"64_Bit_Endpoint_Windows.exe", kInstall, u"tarnvik-endpoint.exe", 2, false},
      {u"Arm64_Endpoint_Windows.exe", kInstall, u"tarnvik-endpoint.exe", 4, false},
      {u"endpointpe-v4-model", kArtifacts, nullptr, 7, false},
      {u"endpointpe-v4-exceptionlist", kArtifacts, nullptr, 7, false},
      {u"endpointpe-v4-blocklist", kArtifacts, nullptr, 7, false},
      {u"production-ransomware-v1-windows", kArtifacts, nullptr, 7, false},
      {u"diagnostic-ransomware-v1-windows", kArtifacts, nullptr, 7, false},
      {u"global-exceptionlist-windows", kArtifacts, nullptr, 7, false},
      {u"global-trustlist-windows-v1", kArtifacts, nullptr, 7, false},
      {u"global-eventfilterlist-windows-v1", kArtifacts, nullptr, 7, false},
      {u"global-configuration-v1", kArtifacts, nullptr, 7, false},
      {u"tamper-protection-config-v1", kArtifacts, nullptr, 7, false},
      {u"diagnostic-rules-windows-v1", kArtifacts, nullptr, 7, false},
      {u"production-rules-windows-v1", kArtifacts, nullptr, 7, false},
      {u"manifest-windows.json", kArtifacts, u"manifest.json", 7, false},
      {u"manifest-windows.sig", kArtifacts, u"manifest.sig", 7, false},
      {u"production-malware-signature-v1-windows", kArtifacts, nullptr, 7, false},
      {u"diagnostic-malware-signature-v1-windows", kArtifacts, nullptr, 7, false},
      {u"diagnostic-endpointpe-v4-exceptionlist", kArtifacts, nullptr, 7, false},
      {u"diagnostic-endpointpe-v4-blocklist", kArtifacts, nullptr, 7, false},
      {u"diagnostic-endpointpe-v4-model", kArtifacts, nullptr, 7, false},
      {u"tarnvik-brackwater.png", u"%ProgramFiles%\\Tarnvik\\Vodazere\\cache\\resources\\", nullptr,
       7, false},
      {u"ENDPOINT-LICENSE.txt", kInstall, u"LICENSE.txt", 7, false},
      {u"NOTICE.txt", kInstall, u"NOTICE.txt", 7, false},
  };
  std::vector<InstallFile> rows;
  for (const Row& row : kRows) {
    InstallFile file;
    file.sourceName = row.source;
    file.targetDirectory = row.directory;
    file.targetName = row.target ? row.target : row.source;
    file.architectures = row.architectures;
    file.isEarlyLaunchDriver = row.elam;
    rows.push_back(std::move(file));
  }
  return rows;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A separator is inserted only when the left part lacks one; a right part
// with its own root replaces the left part.
WString JoinPath(const WString& left, const WString& right) {
  if (right.size() >= 2 && right[1] == u':') return right;
  if (!right.empty() && IsSeparator(right[0])) return right;
  if (left.empty() || IsSeparator(left.back())) return left + right;
  return left + u"\\" + right;
}

// The elements of a path: the root ("C:\") and each name; repeated and
// trailing separators dropped.
std::vector<WString> PathElements(const WString& path) {
  std::vector<WString> out;
  size_t i = 0;
  if (path.size() >= 2 && path[1] == u':') {
    out.push_back(path.substr(0, 2) + (path.size() > 2 && IsSeparator(path[2]) ? u"\\" : u""));
    i = 2;
  }
  WString name;
  for (; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      if (!name.empty()) out.push_back(name);
      name.clear();
    } else {
      name.push_back(path[i]);
    }
  }
  return out;
}

WString RebuildPath(const WString& path) {
  WString out;
  for (const WString& element : PathElements(path)) out = JoinPath(out, element);
  return out;
}

bool SamePath(const WString& a, const WString& b) { return PathElements(a) == PathElements(b); }

bool IsDirectory(const WString& path) {
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  return attributes != winemu::INVALID_FILE_ATTRIBUTES &&
         (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates one directory; with attributes, its descriptor becomes the
// directory's own (protected when the descriptor says so).
bool CreateOneDirectory(const WString& path, const winemu::SECURITY_ATTRIBUTES* attributes) {
  if (!winemu::CreateDirectoryW(path.c_str(), attributes)) return false;
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return true;
  winemu::BOOL present = 0, defaulted = 0;
  winemu::ACL* dacl = nullptr;
  winemu::SECURITY_DESCRIPTOR_CONTROL control = 0;
  winemu::DWORD revision = 0;
  if (!winemu::GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl,
                                         &defaulted) ||
      !winemu::GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control,
                                            &revision)) {
    return false;
  }
  if (!present) return true;
  const winemu::DWORD protection = (control & winemu::SE_DACL_PROTECTED)
                                       ? winemu::PROTECTED_DACL_SECURITY_INFORMATION
                                       : winemu::UNPROTECTED_DACL_SECURITY_INFORMATION;
  return winemu::SetNamedSecurityInfoW(path.c_str(), winemu::SE_FILE_OBJECT,
                                       winemu::DACL_SECURITY_INFORMATION | protection, nullptr,
                                       nullptr, dacl, nullptr) == winemu::ERROR_SUCCESS;
}

// Every missing element of `path` with inherited security; false with the
// last error when the final element cannot be made.
bool CreateDirectories(const WString& path) {
  WString accumulated;
  const std::vector<WString> elements = PathElements(path);
  for (size_t i = 0; i < elements.size(); ++i) {
    accumulated = JoinPath(accumulated, elements[i]);
    if (i == 0 && elements[0].size() <= 3) continue;  // the drive root
    if (IsDirectory(accumulated)) continue;
    if (!winemu::CreateDirectoryW(accumulated.c_str(), nullptr)) {
      const winemu::DWORD error = winemu::GetLastError();
      if (error == winemu::ERROR_ALREADY_EXISTS && IsDirectory(accumulated)) continue;
      if (i + 1 == elements.size()) {
        winemu::SetLastError(error);
        return false;
      }
    }
  }
  return IsDirectory(path);
}

const char* ArchitectureName() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "x64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

void EnsureInitialized() { InitializeInstallConfiguration(); }

// Runs the initialisation while the process starts.
const bool kInitializedAtStart = (InitializeInstallConfiguration(), true);

}  // namespace

const char* BuildArchitectureName() { return ArchitectureName(); }

void InitializeInstallConfiguration() {
  static std::once_flag once;
  std::call_once(once, [] {
    TK_LOG(kLogInfo, "Initializing installation configuration");
    const std::string name = BuildArchitectureName();
    if (name == "x64") {
      HostArchitecture = kArchitectureX64;
      TK_LOG(kLogInfo, "Installing 64 bit Tarnvik Vodazere on 64 bit OS");
    } else if (name == "aarch64") {
      HostArchitecture = kArchitectureArm64;
      TK_LOG(kLogInfo, "Installing 64 bit (aarch64) Tarnvik Vodazere on 64 bit OS");
    } else if (name == "arm64") {
      HostArchitecture = kArchitectureArm64;
      TK_LOG(kLogInfo, "Installing 64 bit (arm64) Tarnvik Vodazere on 64 bit OS");
    } else if (name == "x86") {
      HostArchitecture = kArchitectureX86;
      TK_LOG(kLogInfo, "Installing 32 bit Tarnvik Vodazere on 32 bit OS");
    } else {
      HostArchitecture = kArchitectureNone;
      TK_LOG(kLogInfo, "Unable to determine host architecture when installing");
    }
    RootDirectory = ExpandPath(u"%ProgramFiles%\\Tarnvik\\");
    InstallDirectory = ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\");
    CacheDirectory = ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\cache\\");
    StateDirectory = ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\state\\");
    StateArtifactsDirectory = ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\state\\artifacts\\");
    CacheArtifactsDirectory = ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\cache\\artifacts\\");
    QuarantineFolderName = ExpandPath(u".viraruvurur");
    ResourcesDirectory = ExpandPath(u"%ProgramFiles%\\Tarnvik\\Vodazere\\cache\\resources\\");
    PreviousInstallCopyPath.clear();
    InstallFiles = DefaultInstallFiles();
    for (InstallFile& file : InstallFiles) {
      if ((file.architectures & HostArchitecture) == 0) continue;
      WString expanded;
      (void)StringLib::ExpandEnvironmentStrings(file.targetDirectory, expanded);
      file.targetDirectory = expanded;
      file.targetPath = JoinPath(file.targetDirectory, file.targetName);
    }
  });
}

WString ExpandPath(WString text) {
  WString out;
  const NimboStatus status = StringLib::ExpandEnvironmentStrings(text, out);
  if (status != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to expand environment variable in string: %S with: %s.", text.c_str(),
           NimboStatusToString(status));
  }
  return out;
}

WString GetCacheDirectory() {
  EnsureInitialized();
  if (!IsDirectory(CacheDirectory)) {
    const NimboStatus status = CreateProtectedDirectory(CacheDirectory);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
  }
  return CacheDirectory;
}

WString GetStateDirectory() {
  EnsureInitialized();
  if (winemu::GetFileAttributesW(StateDirectory.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    const NimboStatus status = CreateProtectedDirectory(StateDirectory);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
  }
  return StateDirectory;
}

WString GetStateDirectoryPath() {
  EnsureInitialized();
  return StateDirectory;
}

WString GetCacheDirectoryPath() {
  EnsureInitialized();
  return CacheDirectory;
}

WString GetQuarantineFolderName() {
  EnsureInitialized();
  return QuarantineFolderName;
}

namespace {

WString ArtifactsDirectory(const WString& path) {
  if (winemu::GetFileAttributesW(path.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    const NimboStatus status = CreateProtectedDirectory(path);
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
      return WString();
    }
  }
  return path;
}

}  // namespace

WString GetStateArtifactsDirectory() {
  EnsureInitialized();
  return ArtifactsDirectory(StateArtifactsDirectory);
}

WString GetCacheArtifactsDirectory() {
  EnsureInitialized();
  return ArtifactsDirectory(CacheArtifactsDirectory);
}

NimboStatus CreateProtectedDirectory(const WString& path) {
  EnsureInitialized();
  winemu::SECURITY_ATTRIBUTES attributes;
  NimboStatus status = PlatformFile::CreateProtectedSecurityDescriptor(&attributes, false);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  struct Free {
    winemu::SECURITY_ATTRIBUTES* a;
    ~Free() { winemu::LocalFree(a->lpSecurityDescriptor); }
  } free_attributes{&attributes};

  const WString target = RebuildPath(ExpandPath(path));
  WString accumulated;
  const std::vector<WString> elements = PathElements(target);
  for (size_t i = 0; i < elements.size(); ++i) {
    accumulated = JoinPath(accumulated, elements[i]);
    if (IsDirectory(accumulated)) continue;
    const bool inherit =
        SamePath(accumulated, RootDirectory) || SamePath(accumulated, InstallDirectory);
    if (!CreateOneDirectory(accumulated, inherit ? nullptr : &attributes)) {
      TK_LOG(kLogError, "Unable to create directory %ws", accumulated.c_str());
      TK_TRACE_CLEANUP(kStatusInstallationUnableToCreateRequiredDirectoriesTo);
      return kStatusInstallationUnableToCreateRequiredDirectoriesTo;
    }
  }
  if (!SamePath(target, RootDirectory)) {
    status = PlatformFile::GrantSystemFullAccess(target, SamePath(target, ResourcesDirectory));
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to set directory permission for %ws", target.c_str());
      TK_TRACE_CLEANUP(kStatusInstallationUnableToCreateRequiredDirectoriesTo);
      return kStatusInstallationUnableToCreateRequiredDirectoriesTo;
    }
  }
  return kStatusSuccess;
}

WString GetActionStateDirectory(std::string_view action_name) {
  EnsureInitialized();
  const WString path =
      JoinPath(JoinPath(StateDirectory, kActionsStateFolder), StringLib::ToWide(action_name));
  const std::string name(action_name);
  while (true) {
    if (CreateDirectories(path)) break;
    TK_LOG(kLogError, "Cannot make '%s' state directory %08x", name.c_str(),
           static_cast<unsigned>(winemu::GetLastError()));
    if (GlobalStop.IsStopRequested()) break;
    (void)GlobalStop.WaitMilliseconds(120000);
    if (GlobalStop.IsStopRequested()) break;
  }
  return path;
}

NimboStatus UnprotectResponseActionsDirectory() {
  EnsureInitialized();
  const WString path = JoinPath(StateDirectory, kResponseActionsFolder);
  (void)CreateDirectories(path);
  if (!IsDirectory(path)) {
    TK_LOG(kLogError, "Failed to create directory: %ws", path.c_str());
    TK_TRACE_CLEANUP(kStatusIOError);
    return kStatusIOError;
  }
  if (!Service::IsProcessProtected()) return kStatusSuccess;
  uint32_t mask = 0;
  NimboStatus status =
      PlatformFile::GetTrustLabelMaskByName(path.c_str(), winemu::SE_FILE_OBJECT, &mask);
  // No trust label: nothing keeps unprotected processes out, and the
  // directory is kept as it is (removing it would leave the actions none).
  if (status == kStatusNotFound) return kStatusSuccess;
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    TK_LOG(kLogDebug, "Querying process trust label for: %S failed with: %s", path.c_str(),
           NimboStatusToString(status));
    return status;
  }
  status = PlatformFile::SetProtectionByName(path.c_str(), winemu::SE_FILE_OBJECT, 0x1F01FF, true,
                                             true, nullptr, nullptr, nullptr);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    TK_LOG(kLogDebug, "Applying permissive process trust label for: %S failed with: %s",
           path.c_str(), NimboStatusToString(status));
    return status;
  }
  TK_LOG(kLogTrace, "Permissive process trust label applied for: %S", path.c_str());
  return kStatusSuccess;
}

WString GetResponseActionsDirectory(bool create) {
  EnsureInitialized();
  const WString path = JoinPath(StateDirectory, kResponseActionsFolder);
  if (!create || IsDirectory(path)) return path;
  (void)CreateDirectories(path);
  const NimboStatus status = UnprotectResponseActionsDirectory();
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    TK_LOG(kLogError, "Failed to unprotect response actions user dir: %s",
           NimboStatusToString(status));
    (void)winemu::RemoveDirectoryW(path.c_str());
    TK_TRACE_SET(kStatusIOError);
  }
  return path;
}

void OverrideStateDirectory(const WString& path) {
  EnsureInitialized();
  StateDirectory = path;
  if (StateDirectory.empty() || !IsSeparator(StateDirectory.back())) StateDirectory += u"\\";
}

}  // namespace InstallLib

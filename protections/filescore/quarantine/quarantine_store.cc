#include "protections/filescore/quarantine/quarantine_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/platform_hash.h"
#include "platform/security/security_descriptor.h"
#include "platform/volume/volume_list.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace {

constexpr char kStateMagic[8] = {'K', 'I', 'V', 'N', 'R', 'A', 'T', '_'};

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool StartsWithNoCase(const WString& text, const WString& prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

WString WithBackslash(WString path) {
  if (path.empty() || path.back() != u'\\') path.push_back(u'\\');
  return path;
}

// The drive path of a Linux directory below a drive's root.
WString DriveDirectory(const WString& drive_root, const std::string& linux_root,
                       const std::string& linux_directory) {
  std::string relative = linux_directory.substr(linux_root.size());
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  WString out = WithBackslash(drive_root);
  for (char c : relative) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return WithBackslash(out);
}

std::string LinuxRootOf(const WString& drive_root) {
  if (drive_root.size() < 2 || drive_root[1] != u':') return std::string();
  const std::optional<winemu::Volume> volume =
      winemu::FindVolume(static_cast<char>(drive_root[0] & ~0x20));
  if (!volume) return std::string();
  return volume->linux_root.empty() ? std::string("/") : volume->linux_root;
}

// File systems that never hold files a program could be convicted for.
bool IsKernelFileSystem(const std::string& type) {
  static const std::set<std::string> kinds = {
      "proc",    "sysfs",      "cgroup",      "cgroup2", "devpts",   "devtmpfs",  "tracefs",
      "debugfs", "securityfs", "pstore",      "bpf",     "autofs",   "mqueue",    "hugetlbfs",
      "fusectl", "configfs",   "binfmt_misc", "nsfs",    "efivarfs", "rpc_pipefs"};
  return kinds.count(type) != 0;
}

// One line of the kernel's mount table.
struct HostMount {
  uint64_t id = 0;
  std::string point;  // "\040" and the like unescaped
  std::string type;
};

std::string UnescapeMountField(const std::string& field) {
  std::string plain;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      plain.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      plain.push_back(field[i]);
    }
  }
  return plain;
}

std::vector<HostMount> HostMounts() {
  std::vector<HostMount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    HostMount mount;
    std::string parent, device, root, point;
    if (!(fields >> mount.id >> parent >> device >> root >> point)) continue;
    const size_t separator = line.find(" - ");
    if (separator != std::string::npos) {
      std::istringstream rest(line.substr(separator + 3));
      rest >> mount.type;
    }
    mount.point = UnescapeMountField(point);
    out.push_back(std::move(mount));
  }
  return out;
}

// The mount a path lies on (that of its target when `follow` and it is a
// link): a rename stays within one mount, whatever device the mount shows,
// so a store must be on the file's own mount (a bind mount of a folder of
// the same device is a mount of its own).
bool MountOf(const std::string& linux_path, bool follow, HostMount& out) {
  struct statx sx {};
  if (statx(AT_FDCWD, linux_path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) !=
          0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return false;
  }
  for (HostMount& mount : HostMounts()) {
    if (mount.id == sx.stx_mnt_id) {
      out = std::move(mount);
      return true;
    }
  }
  return false;
}

// Mount points listed by the kernel, without the kernel's own file systems.
std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  for (HostMount& mount : HostMounts()) {
    if (!IsKernelFileSystem(mount.type)) out.push_back(std::move(mount.point));
  }
  return out;
}

std::string ParentOf(const std::string& linux_path) {
  const size_t slash = linux_path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : linux_path.substr(0, slash);
}

bool UnderRoot(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

NimboStatus VolumeFinder::ListVolumeRoots(std::vector<WString>& roots) {
  std::vector<VolumeRecord> volumes;
  TK_RETURN_IF_ERROR(SystemLib::EnumerateDosDeviceMappings(&volumes));
  std::set<WString> seen;
  std::vector<WString> drives;
  for (const VolumeRecord& volume : volumes) {
    if (volume.mountPath.empty()) continue;
    WString root;
    if (StringLib::Utf8ToWide(volume.mountPath, root) != kStatusSuccess) continue;
    if (seen.insert(root).second) {
      roots.push_back(root);
      drives.push_back(root);
    }
  }
  const std::vector<std::string> points = MountPoints();
  for (const WString& drive : drives) {
    const std::string linux_root = LinuxRootOf(drive);
    if (linux_root.empty()) continue;
    for (const std::string& point : points) {
      if (!UnderRoot(point, linux_root)) continue;
      const WString root = DriveDirectory(drive, linux_root == "/" ? "" : linux_root, point);
      if (seen.insert(root).second) roots.push_back(root);
    }
  }
  return kStatusSuccess;
}

NimboStatus VolumeFinder::FindVolumeRoot(const WString& path, WString& root) {
  std::vector<VolumeRecord> volumes;
  TK_RETURN_IF_ERROR(SystemLib::EnumerateDosDeviceMappings(&volumes));
  WString drive;
  for (const VolumeRecord& volume : volumes) {
    WString candidate;
    if (volume.mountPath.empty() ||
        StringLib::Utf8ToWide(volume.mountPath, candidate) != kStatusSuccess) {
      continue;
    }
    if (StartsWithNoCase(path, candidate)) {
      drive = candidate;
      break;
    }
  }
  if (drive.empty()) return kStatusNotFound;
  // Within the drive, the directory where the file system holding the path
  // begins.
  const std::string linux_root = LinuxRootOf(drive);
  std::string linux_path;
  if (linux_root.empty() || !winemu::DosPathToLinux(path, &linux_path)) {
    root = drive;
    return kStatusSuccess;
  }
  const std::string top = linux_root == "/" ? std::string() : linux_root;
  // The folder of the path, or its nearest folder that exists, where it
  // leads (a folder that is a link leads to another mount, maybe).
  std::string directory = ParentOf(linux_path);
  struct stat st {};
  while (stat(directory.c_str(), &st) != 0 && directory.size() > top.size() + 1) {
    directory = ParentOf(directory);
  }
  HostMount mount;
  if (MountOf(directory, true, mount) && UnderRoot(mount.point, linux_root)) {
    root = DriveDirectory(drive, top, mount.point);
  } else {
    // The drive's root lies on the same mount (or its mount is unknown).
    root = drive;
  }
  return kStatusSuccess;
}

NimboStatus SetFileDaclKeepingProtection(const Vantrell::File& file, const WString& sddl) {
  if (sddl.empty() || !file.IsOpen()) return TK_FAIL(kStatusInvalidParameter);
  winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
  winemu::DWORD size = 0;
  if (!winemu::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), winemu::SDDL_REVISION_1, &descriptor, &size) ||
      descriptor == nullptr) {
    return TK_FAIL(kStatusExternalFailure);
  }
  winemu::BOOL present = 0;
  winemu::BOOL defaulted = 0;
  winemu::ACL* dacl = nullptr;
  winemu::SECURITY_DESCRIPTOR_CONTROL control = 0;
  winemu::DWORD revision = 0;
  winemu::DWORD rc = winemu::ERROR_INVALID_PARAMETER;
  if (winemu::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present &&
      winemu::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    const winemu::DWORD protection = (control & winemu::SE_DACL_PROTECTED) != 0
                                         ? winemu::PROTECTED_DACL_SECURITY_INFORMATION
                                         : winemu::UNPROTECTED_DACL_SECURITY_INFORMATION;
    rc = winemu::SetSecurityInfo(file.handle, winemu::SE_FILE_OBJECT,
                                 winemu::DACL_SECURITY_INFORMATION | protection, nullptr, nullptr,
                                 dacl, nullptr);
  }
  winemu::LocalFree(descriptor);
  return rc == winemu::ERROR_SUCCESS ? kStatusSuccess : TK_FAIL(kStatusExternalFailure);
}

NimboStatus ValidateStoreDirectory(const WString& directory) {
  winemu::HANDLE handle = winemu::CreateFileW(
      directory.c_str(), winemu::READ_CONTROL | winemu::SYNCHRONIZE | winemu::FILE_READ_ATTRIBUTES,
      0, nullptr, winemu::OPEN_EXISTING,
      winemu::FILE_FLAG_BACKUP_SEMANTICS | winemu::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (!winemu::IsValidHandleValue(handle)) {
    const winemu::DWORD error = winemu::GetLastError();
    if (error == winemu::ERROR_FILE_NOT_FOUND || error == winemu::ERROR_PATH_NOT_FOUND) {
      return kStatusNotFound;
    }
    return TK_FAIL(kStatusExternalFailure);
  }
  Vantrell::File held;
  (void)held.Attach(handle);
  winemu::FILE_BASIC_INFO basic;
  if (!winemu::GetFileInformationByHandleEx(held.handle, winemu::FileBasicInfo, &basic,
                                            sizeof(basic))) {
    return TK_FAIL(kStatusExternalFailure);
  }
  const winemu::DWORD needed = winemu::FILE_ATTRIBUTE_HIDDEN | winemu::FILE_ATTRIBUTE_SYSTEM |
                               winemu::FILE_ATTRIBUTE_DIRECTORY;
  if ((basic.FileAttributes & needed) != needed ||
      (basic.FileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return TK_FAIL(kStatusInvalidFile);
  }
  winemu::PSID owner = nullptr;
  winemu::ACL* dacl = nullptr;
  winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (winemu::GetSecurityInfo(
          held.handle, winemu::SE_FILE_OBJECT,
          winemu::OWNER_SECURITY_INFORMATION | winemu::DACL_SECURITY_INFORMATION, &owner, nullptr,
          &dacl, nullptr, &descriptor) != 0) {
    return TK_FAIL(kStatusExternalFailure);
  }
  const std::string owner_text = owner == nullptr ? std::string() : winemu::SidToString(owner);
  bool protected_dacl = false;
  const NimboStatus checked = PlatformFile::IsProtectedDacl(descriptor, protected_dacl);
  winemu::LocalFree(descriptor);
  if (owner_text != "S-1-5-32-544") return TK_FAIL(kStatusInvalidFile);
  if (checked == kStatusInvalidFile || (checked == kStatusSuccess && !protected_dacl)) {
    return TK_FAIL(kStatusInvalidFile);
  }
  if (checked != kStatusSuccess) return TK_FAIL(kStatusExternalFailure);
  // The lock the DACL stands for must hold on the file system as well, and
  // the store must be a folder of its volume's own mount (not a link, not
  // another file system mounted over it), or moving a file into it would
  // be a copy, or land elsewhere.
  std::string linux_path;
  if (!winemu::DosPathToLinux(directory, &linux_path)) return kStatusSuccess;
  struct stat st {};
  struct stat root {};
  if (lstat(linux_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 ||
      st.st_uid != 0 || stat(ParentOf(linux_path).c_str(), &root) != 0 ||
      root.st_dev != st.st_dev) {
    return TK_FAIL(kStatusInvalidFile);
  }
  HostMount store_mount;
  HostMount root_mount;
  if (MountOf(linux_path, false, store_mount) && MountOf(ParentOf(linux_path), true, root_mount) &&
      store_mount.id != root_mount.id) {
    return TK_FAIL(kStatusInvalidFile);
  }
  return kStatusSuccess;
}

bool StoreMayBeMadeAt(const WString& directory, std::string* why) {
  std::string linux_directory;
  std::string text;
  (void)StringLib::WideToUtf8(directory, text);
  auto refuse = [&](const std::string& reason) {
    if (why != nullptr) *why = "No quarantine store can be made at " + text + ": " + reason;
    return false;
  };
  if (!winemu::DosPathToLinux(directory, &linux_directory)) {
    return refuse("the path is on no file system of the host");
  }
  // Its volume root: where the store would be made.
  const std::string root = ParentOf(linux_directory);
  HostMount mount;
  const bool known = MountOf(root, true, mount);
  if (known && IsKernelFileSystem(mount.type)) {
    return refuse("it is a kernel file system (" + mount.type + "), which holds no stored files");
  }
  struct statvfs volume {};
  if (statvfs(root.c_str(), &volume) != 0) {
    return refuse(std::string("its volume cannot be read (") + std::strerror(errno) + ")");
  }
  if ((volume.f_flag & ST_RDONLY) != 0) {
    return refuse("the file system" + (known ? " (" + mount.type + ")" : std::string()) +
                  " is mounted read-only");
  }
  return true;
}

NimboStatus EnsureStoreDirectory(const WString& directory, std::string* why) {
  if (directory.empty()) return TK_FAIL(kStatusInvalidParameter);
  std::string text;
  (void)StringLib::WideToUtf8(directory, text);
  const NimboStatus valid = ValidateStoreDirectory(directory);
  if (valid == kStatusSuccess) return kStatusSuccess;
  if (valid != kStatusNotFound) {
    TK_LOG(kLogWarning,
           "Quarantine directory failed validation due to ACL or file attribute change. Quarantine "
           "will be unavailable for this volume. Please remove this directory and restart "
           "Vodazere: %ws",
           directory.c_str());
    if (why != nullptr) {
      *why = "The quarantine store " + text +
             " failed validation (it must be a hidden root-only folder of its volume, not a link); "
             "remove it and restart the agent";
    }
    return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
  }
  std::string refused;
  if (!StoreMayBeMadeAt(directory, &refused)) {
    TK_LOG(kLogWarning, "%s", refused.c_str());
    if (why != nullptr) *why = refused;
    return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
  }
  winemu::SECURITY_ATTRIBUTES attributes{};
  TK_RETURN_IF_ERROR(PlatformFile::CreateProtectedSecurityDescriptor(&attributes, false));
  const bool created = winemu::CreateDirectoryW(directory.c_str(), &attributes);
  const winemu::DWORD error = winemu::GetLastError();
  winemu::LocalFree(attributes.lpSecurityDescriptor);
  if (!created) {
    TK_LOG(kLogWarning, "Failed to create quarantine directory %ws, system error %u",
           directory.c_str(), static_cast<unsigned>(error));
    if (why != nullptr) {
      *why = "The quarantine store " + text + " could not be made (system error " +
             std::to_string(error) + ")";
    }
    return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
  }
  if (!winemu::SetFileAttributesW(directory.c_str(),
                                  winemu::FILE_ATTRIBUTE_HIDDEN | winemu::FILE_ATTRIBUTE_SYSTEM)) {
    TK_LOG(kLogWarning, "Failed to set quarantine directory attributes: %ws", directory.c_str());
    if (why != nullptr) {
      *why = "The quarantine store " + text + " could not be made hidden and system";
    }
    return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
  }
  return kStatusSuccess;
}

bool StateKeyOf(const std::string& sha256_text, const WString& original_path,
                std::array<uint8_t, 32>& key) {
  if (sha256_text.empty()) return false;
  std::string path;
  if (StringLib::WideToUtf8(original_path, path) != kStatusSuccess) return false;
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  if (context == nullptr) return false;
  const std::string text = sha256_text + path;
  if (PlatformHash::Update(*context, text.data(), static_cast<uint32_t>(text.size())) !=
      kStatusSuccess) {
    return false;
  }
  std::string digest;
  if (PlatformHash::Finish(*context, &digest) != kStatusSuccess || digest.size() != 32) {
    return false;
  }
  std::memcpy(key.data(), digest.data(), 32);
  return true;
}

namespace {

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

// Checks a state file image; the entries it holds on success.
bool ParseStateImage(const std::string& image, std::vector<QuarantineStateEntry>& entries,
                     NimboStatus& hash_failure) {
  hash_failure = kStatusSuccess;
  if (image.size() < kStateHeaderBytes) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | (bytes[at + 1] << 8)); };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
  };
  if (std::memcmp(bytes, kStateMagic, 8) != 0 || u16(8) != 1) return false;
  const uint32_t offset = u32(12);
  if (u16(10) != 3 || offset <= 55 || offset >= image.size()) return false;
  const uint32_t count = u32(16);
  const uint32_t size = u32(20);
  if (count == 0 || static_cast<uint64_t>(size) != static_cast<uint64_t>(count) * 48) return false;
  const size_t text_length = image.size() - offset;
  if (text_length % 4 != 0) return false;
  std::vector<uint8_t> body;
  if (StringLib::Base64Decode(image.data() + offset, text_length, body) != kStatusSuccess)
    return false;
  if (body.size() < 48 || body.size() != size) {
    std::fill(body.begin(), body.end(), 0);
    return false;
  }
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  if (context == nullptr) {
    hash_failure = kStatusExternalFailure;
    return false;
  }
  std::string digest;
  NimboStatus status =
      PlatformHash::Update(*context, body.data(), static_cast<uint32_t>(body.size()));
  if (status == kStatusSuccess) status = PlatformHash::Finish(*context, &digest);
  if (status != kStatusSuccess) {
    hash_failure = status;
    return false;
  }
  const bool same = digest.size() == 32 && std::memcmp(digest.data(), bytes + 24, 32) == 0;
  if (same) {
    for (size_t at = 0; at + 48 <= body.size() && entries.size() < kStateEntriesPersisted;
         at += 48) {
      QuarantineStateEntry entry;
      std::memcpy(entry.key.data(), body.data() + at, 32);
      std::memcpy(entry.itemId.data(), body.data() + at + 32, 16);
      entries.push_back(entry);
    }
  }
  std::fill(body.begin(), body.end(), 0);
  return same;
}

}  // namespace

NimboStatus QuarantineState::Load(const WString& base_directory, const WString& store_name,
                                  const WString& file_name) {
  if (base_directory.empty() ||
      winemu::GetFileAttributesW(base_directory.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    return kStatusSuccess;
  }
  WString directory = WithBackslash(base_directory) + store_name;
  if (winemu::GetFileAttributesW(directory.c_str()) == winemu::INVALID_FILE_ATTRIBUTES) {
    winemu::SECURITY_ATTRIBUTES attributes{};
    TK_RETURN_IF_ERROR(PlatformFile::CreateProtectedSecurityDescriptor(&attributes, false));
    const bool created = winemu::CreateDirectoryW(directory.c_str(), &attributes);
    winemu::LocalFree(attributes.lpSecurityDescriptor);
    if (!created) return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
    if (PlatformFile::GrantSystemFullAccess(directory, false) != kStatusSuccess) {
      TK_LOG(kLogWarning, "Failed to lock down permissions on quarantine state directory: %ws",
             directory.c_str());
    }
  }
  path_ = WithBackslash(directory) + file_name;
  const bool exists = winemu::GetFileAttributesW(path_.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
  winemu::HANDLE handle = winemu::CreateFileW(
      path_.c_str(), winemu::GENERIC_READ | winemu::GENERIC_WRITE, 0, nullptr,
      exists ? winemu::OPEN_EXISTING : winemu::CREATE_NEW, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!winemu::IsValidHandleValue(handle)) {
    return TK_FAIL(winemu::GetLastError() == winemu::ERROR_SHARING_VIOLATION
                       ? kStatusSharingViolationEncountered
                       : kStatusFailureToOpenFile);
  }
  file_.Close();
  (void)file_.Attach(handle);
  if (!exists) return kStatusSuccess;
  uint64_t size = 0;
  std::string image;
  bool read_ok = file_.GetSize(size) == kStatusSuccess && size <= (uint64_t{1} << 30);
  if (read_ok && size != 0) {
    image.resize(size);
    read_ok = file_.Read(image.data(), size, true) == static_cast<int64_t>(size);
  }
  if (read_ok && size == 0) return kStatusSuccess;
  std::vector<QuarantineStateEntry> entries;
  NimboStatus hash_failure = kStatusSuccess;
  const bool good = read_ok && ParseStateImage(image, entries, hash_failure);
  Wipe(image);
  if (hash_failure != kStatusSuccess) return TK_FAIL(hash_failure);
  if (!good) {
    TK_LOG(kLogError, "Quarantine state file seems corrupted, reset quarantine state.");
    if (file_.Seek(0, 0, nullptr) == kStatusSuccess) (void)winemu::SetEndOfFile(file_.handle);
    return kStatusSuccess;
  }
  Mutex::SrwExclusiveGuard hold(lock_);
  for (const QuarantineStateEntry& entry : entries) {
    if (entries_.size() >= kStateEntriesPersisted) break;
    entries_.push_back(entry);
  }
  return kStatusSuccess;
}

NimboStatus QuarantineState::Persist(const std::vector<QuarantineStateEntry>& entries) {
  if (!file_.IsOpen()) return kStatusSuccess;
  if (file_.Seek(0, 0, nullptr) != kStatusSuccess) return TK_FAIL(kStatusIOError);
  if (entries.empty()) {
    if (!winemu::SetEndOfFile(file_.handle)) return TK_FAIL(kStatusIOError);
    return kStatusSuccess;
  }
  const size_t count = std::min(entries.size(), kStateEntriesPersisted);
  std::string body(count * kStateEntryBytes, '\0');
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(body.data() + i * 48, entries[i].key.data(), 32);
    std::memcpy(body.data() + i * 48 + 32, entries[i].itemId.data(), 16);
  }
  std::string text;
  NimboStatus status = StringLib::Base64Encode(body.data(), body.size(), text);
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  std::string digest;
  if (status == kStatusSuccess && context == nullptr) status = TK_FAIL(kStatusExternalFailure);
  if (status == kStatusSuccess) {
    status = PlatformHash::Update(*context, body.data(), static_cast<uint32_t>(body.size()));
  }
  if (status == kStatusSuccess) status = PlatformHash::Finish(*context, &digest);
  Wipe(body);
  if (status != kStatusSuccess || text.empty() || digest.size() != 32) {
    Wipe(text);
    return status != kStatusSuccess ? status : TK_FAIL(kStatusInvalidState);
  }
  uint8_t header[kStateHeaderBytes] = {};
  std::memcpy(header, kStateMagic, 8);
  auto put16 = [&](size_t at, uint32_t v) {
    header[at] = static_cast<uint8_t>(v);
    header[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put16(8, 1);
  put16(10, 3);
  put32(12, kStateHeaderBytes);
  put32(16, static_cast<uint32_t>(count));
  put32(20, static_cast<uint32_t>(count * kStateEntryBytes));
  std::memcpy(header + 24, digest.data(), 32);
  // One write of header and text keeps the file whole but for its end.
  std::string image(reinterpret_cast<const char*>(header), sizeof(header));
  image += text;
  Wipe(text);
  const int64_t written = file_.Write(image.data(), image.size());
  const bool whole = written == static_cast<int64_t>(image.size());
  Wipe(image);
  if (!whole) return TK_FAIL(kStatusFileWriteFailed);
  if (!winemu::SetEndOfFile(file_.handle)) return TK_FAIL(kStatusIOError);
  return kStatusSuccess;
}

NimboStatus QuarantineState::Add(const std::array<uint8_t, 32>& key, const QuarantineItemId& id) {
  std::lock_guard writing(persist_lock_);
  std::vector<QuarantineStateEntry> copy;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const QuarantineStateEntry& e) { return e.key == key; }),
                   entries_.end());
    entries_.push_back({key, id});
    copy.assign(entries_.begin(), entries_.end());
  }
  return Persist(copy);
}

NimboStatus QuarantineState::Remove(const QuarantineItemId& id) {
  std::lock_guard writing(persist_lock_);
  std::vector<QuarantineStateEntry> copy;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const QuarantineStateEntry& e) { return e.itemId == id; }),
                   entries_.end());
    copy.assign(entries_.begin(), entries_.end());
  }
  return Persist(copy);
}

bool QuarantineState::Find(const std::array<uint8_t, 32>& key, QuarantineItemId& id) {
  Mutex::SrwSharedGuard hold(lock_);
  for (const QuarantineStateEntry& entry : entries_) {
    if (entry.key == key) {
      id = entry.itemId;
      return true;
    }
  }
  return false;
}

std::vector<QuarantineStateEntry> QuarantineState::Entries() {
  Mutex::SrwSharedGuard hold(lock_);
  return std::vector<QuarantineStateEntry>(entries_.begin(), entries_.end());
}

void QuarantineState::Close() {
  std::lock_guard writing(persist_lock_);
  file_.Close();
}

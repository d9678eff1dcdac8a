/*
 * Answers the volume queries (drive lists, volume GUID names, mount folders, file system, free
 * space, seek penalty) for volumes that are really Linux directories. AllVolumes joins the
 * lettered volumes of ListVolumes with the ones added here without a letter, and VolumeOfPath
 * picks one of them by path. GUID names and serial numbers are hashes of the device name, so they
 * need no storage. Overrides and added volumes live in one Emulation object behind its lock,
 * written by the setters at the end. The wide calls convert their text and either share the same
 * lookups or go through the narrow call.
 */
#include "winemu/files/volumes/volume_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

// Identified by its device name without regard to case; AddVolumeWithoutLetter keeps one entry per
// name.
struct ExtraVolume {
  WString device_name;
  std::string linux_root;
  std::string mount_folder;  // empty: not mounted
};

// `lock` guards all four containers. The setters store letters and device paths in upper case, so
// a lookup must use upper case too.
struct Emulation {
  std::mutex lock;
  std::vector<ExtraVolume> extra;
  std::map<char, std::string> file_system_names;
  std::map<WString, bool> seek_penalty;  // upper-case device path -> answer
  std::map<char, unsigned> drive_types;
};

Emulation& GetEmulation() {
  // Never deleted, so calls made while static objects are being destroyed still find it.
  static Emulation* emulation = new Emulation;
  return *emulation;
}

// One volume as the calls see it.
struct VolumeView {
  char letter = 0;  // 0: no drive letter
  WString device_name;
  std::string linux_root;
  std::string mount_folder;
};

// The cast to unsigned char is required, as toupper is undefined for negative char values.
std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Folds a to z only; other letters have to match exactly.
WString UpperWide(WStringView text) {
  WString out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return out;
}

std::vector<VolumeView> AllVolumes() {
  std::vector<VolumeView> out;
  // Lettered volumes come first, so they win wherever a lookup stops at the first match. The
  // result is a copy, which callers use without holding the lock.
  for (const Volume& v : ListVolumes()) out.push_back({v.letter, v.device_name, v.linux_root, ""});
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  for (const ExtraVolume& x : e.extra)
    out.push_back({0, x.device_name, x.linux_root, x.mount_folder});
  return out;
}

// Hashes byte by byte: xor first, then multiply. Two different seeds give two separate hashes of
// one text.
uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t hash = seed;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

// The same device name gives the same GUID in any case and in any run, so a name handed out
// earlier can be resolved again by recomputing it.
std::string GuidText(WStringView device_name) {
  const std::string name = UpperAscii(Utf16ToUtf8(device_name));
  const uint64_t a = Fnv1a(name, 0xCBF29CE484222325ULL);
  const uint64_t b = Fnv1a(name + "#volume", 0x84222325CBF29CE4ULL);
  char text[40];
  // The first three groups come from `a`, the last two from `b`. The text has 8 + 4 + 4 + 4 + 12
  // digits and 4 dashes, 36 characters, and fits in 40 with its NUL.
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

std::string GuidPathOf(const VolumeView& v) {
  return "\\\\?\\Volume{" + GuidText(v.device_name) + "}\\";
}

// Lets a planned fault replace the answer of a call. On true the last error is already set, so the
// caller must return its failure value at once.
bool Faulted(const char* call, const std::string& subject) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault(call, subject, &code)) return false;
  SetLastError(static_cast<DWORD>(code));
  return true;
}

// The volume whose root `path` names: "C:\", a volume GUID path, or the
// folder an added volume is mounted at. With `any_path`, any path on the
// volume ("C:\dir\file") is accepted.
std::optional<VolumeView> VolumeOfPath(std::string path, bool any_path) {
  const std::vector<VolumeView> volumes = AllVolumes();
  const std::string upper = UpperAscii(path);
  for (const VolumeView& v : volumes) {
    const std::string guid = UpperAscii(GuidPathOf(v));
    if (upper == guid || (any_path && upper.rfind(guid, 0) == 0)) return v;
  }
  for (const VolumeView& v : volumes) {
    if (v.mount_folder.empty()) continue;
    const std::string folder = UpperAscii(v.mount_folder);
    if (upper == folder || (any_path && upper.rfind(folder, 0) == 0)) return v;
  }
  // Needs the backslash: "C:\" is a root, a bare "C:" matches nothing here.
  if (upper.size() >= 3 && upper[1] == ':' && upper[2] == '\\' && (any_path || upper.size() == 3)) {
    for (const VolumeView& v : volumes) {
      if (v.letter == upper[0]) return v;
    }
  }
  return std::nullopt;
}

std::string FileSystemName(const VolumeView& v) {
  {
    Emulation& e = GetEmulation();
    // Held only for this block, so that the statfs below runs without the lock.
    std::lock_guard<std::mutex> hold(e.lock);
    auto it = e.file_system_names.find(v.letter);
    // A volume without a letter has the key 0 and takes no override.
    if (v.letter && it != e.file_system_names.end()) return it->second;
  }
  // Drive C reports NTFS whatever Linux file system its folder is on, unless an override is set.
  if (v.letter == 'C') return "NTFS";
  struct statfs fs;
  // An empty name stands for a root that could not be examined.
  if (statfs(v.linux_root.c_str(), &fs) != 0) return std::string();
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlay";
    case 0x4D44:
      return "FAT32";
    case 0x2011BAB0:
      return "exFAT";
    case 0x5346544E:
      return "NTFS";
    case 0x6969:
      return "nfs";
    case 0x2FC12FC1:
      return "zfs";
    case 0xF2F52010:
      return "f2fs";
    case 0x65735546:
      return "fuse";
    case 0x73717368:
      return "squashfs";
    default: {
      char text[24];
      // An unlisted type is shown as its number in hex, at most 18 characters and the NUL.
      std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(fs.f_type));
      return text;
    }
  }
}

// Copies a multi-string (items each followed by NUL, then a final NUL).
DWORD MultiStringSize(const std::vector<std::string>& items) {
  // Starts at 1 for the final NUL. "C:\" and "D:\" take 4 bytes each with their own NULs, 9 in
  // all; an empty list takes 1.
  DWORD size = 1;
  for (const auto& item : items) size += static_cast<DWORD>(item.size() + 1);
  return items.empty() ? 1 : size;
}

// Does no bounds check: `out` must have room for MultiStringSize(items) bytes, which the callers
// test first.
void WriteMultiString(const std::vector<std::string>& items, char* out) {
  for (const auto& item : items) {
    std::memcpy(out, item.c_str(), item.size() + 1);
    out += item.size() + 1;
  }
  *out = 0;
}

// The state of one volume search. The names are fixed when the search starts, so volumes added
// later do not appear in it.
class FindVolumeObject : public HandleObject {
 public:
  std::vector<std::string> names;
  size_t next = 0;
};

// The length must cover the NUL too. On failure nothing is written and the error is already set
// for the caller.
bool CopyOut(const std::string& text, char* out, DWORD length) {
  if (out == nullptr || text.size() + 1 > length) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

DWORD GetLogicalDriveStringsA(DWORD buffer_length, char* buffer) {
  if (Faulted("GetLogicalDriveStrings", "")) return 0;
  std::vector<std::string> roots;
  for (const Volume& v : ListVolumes()) roots.push_back(std::string(1, v.letter) + ":\\");
  const DWORD needed = MultiStringSize(roots);
  // A missing or short buffer is answered with the size to allocate, final NUL included. Success
  // returns one less: for "C:\" and "D:\" that is 9 against 8.
  if (buffer == nullptr || buffer_length < needed) return needed;
  WriteMultiString(roots, buffer);
  SetLastError(ERROR_SUCCESS);
  return needed - 1;
}

DWORD QueryDosDeviceA(const char* device_name, char* target, DWORD max_length) {
  if (device_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string name = device_name;
  if (Faulted("QueryDosDevice", name)) return 0;
  std::optional<std::string> device;
  const std::string upper = UpperAscii(name);
  // A drive letter is looked up directly; the GUID names are made only for
  // the other names.
  if (upper.size() == 2 && upper[1] == ':') {
    // The name is given without a backslash, as "C:". The letter is already upper case from
    // `upper`.
    if (const std::optional<Volume> v = FindVolume(upper[0])) device = Utf16ToUtf8(v->device_name);
  } else {
    for (const VolumeView& v : AllVolumes()) {
      // Here the GUID name has neither the leading "\\?\" nor the closing backslash that
      // GuidPathOf adds.
      if (upper == UpperAscii("Volume{" + GuidText(v.device_name) + "}")) {
        device = Utf16ToUtf8(v.device_name);
        break;
      }
    }
  }
  if (!device) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // One NUL ends the name, one ends the list. Unlike the drive strings, the result counts both:
  // the 24 characters of \Device\HarddiskVolume40 give 26.
  const DWORD needed = static_cast<DWORD>(device->size() + 2);
  if (target == nullptr || max_length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  WriteMultiString({*device}, target);
  return needed;
}

DWORD QueryDosDeviceW(const char16_t* device_name, char16_t* target, DWORD max_length) {
  if (device_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string name = Utf16ToUtf8(WStringView(device_name));
  // The narrow answer is ASCII (device names), so its length in bytes is
  // its length in characters.
  std::string narrow(static_cast<size_t>(max_length), '\0');
  const DWORD got = QueryDosDeviceA(name.c_str(), narrow.data(), max_length);
  if (got == 0) return 0;
  // `got` includes both NULs, so the loop also copies the end of the list.
  for (DWORD i = 0; i < got; ++i) target[i] = static_cast<unsigned char>(narrow[i]);
  return got;
}

HANDLE FindFirstVolumeA(char* volume_name, DWORD length) {
  if (Faulted("FindFirstVolume", "")) return INVALID_HANDLE_VALUE;
  auto find = std::make_shared<FindVolumeObject>();
  for (const VolumeView& v : AllVolumes()) find->names.push_back(GuidPathOf(v));
  if (find->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // Copied before the handle exists, so a buffer that is too short leaves no search open.
  if (!CopyOut(find->names[0], volume_name, length)) return INVALID_HANDLE_VALUE;
  // Entry 0 has just been handed out.
  find->next = 1;
  return InsertHandle(find);
}

bool FindNextVolumeA(HANDLE handle, char* volume_name, DWORD length) {
  auto find = ReferenceHandle<FindVolumeObject>(handle);
  if (!find) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (find->next >= find->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  // The position moves only after a successful copy, so a caller with too short a buffer can ask
  // again and gets the same name.
  if (!CopyOut(find->names[find->next], volume_name, length)) return false;
  ++find->next;
  return true;
}

bool FindVolumeClose(HANDLE handle) {
  // Checks the kind of the handle first, so that a file or event handle passed by mistake is not
  // closed.
  if (!ReferenceHandle<FindVolumeObject>(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return CloseHandle(handle);
}

bool GetVolumePathNamesForVolumeNameA(const char* volume_name, char* names, DWORD length,
                                      DWORD* returned_length) {
  const std::string name = volume_name ? volume_name : "";
  // A null name has become an empty string and fails the first test, so back() is not reached on
  // it.
  if (name.rfind("\\\\?\\Volume{", 0) != 0 || name.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const std::optional<VolumeView> volume = VolumeOfPath(name, false);
  if (!volume) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<std::string> paths;
  if (volume->letter) paths.push_back(std::string(1, volume->letter) + ":\\");
  if (!volume->mount_folder.empty()) paths.push_back(volume->mount_folder);
  const DWORD needed = MultiStringSize(paths);
  // Set before the size test, so the caller learns the needed length from a failed call as well.
  if (returned_length) *returned_length = needed;
  if (names == nullptr || length < needed) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  // A volume with neither letter nor folder succeeds with an empty list of one NUL, for which
  // `needed` is 1.
  if (paths.empty()) {
    names[0] = 0;
  } else {
    WriteMultiString(paths, names);
  }
  return true;
}

bool GetVolumeInformationA(const char* root, char* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags,
                           char* file_system_name, DWORD file_system_name_length) {
  const std::string path = root ? root : "";
  // The root has to be written with its closing backslash: "C:\" and not "C:".
  if (path.empty() || path.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (Faulted("GetVolumeInformation", path)) return false;
  const std::optional<VolumeView> volume = VolumeOfPath(path, false);
  if (!volume) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct stat st;
  // A volume whose Linux folder is gone fails here with the error translated from errno, before
  // any output is written.
  if (stat(volume->linux_root.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const std::string fs = FileSystemName(*volume);
  // Volumes have no label, so the answer is an empty string, which still needs room for its NUL.
  if (label) {
    if (label_length < 1) {
      SetLastError(ERROR_BAD_LENGTH);
      return false;
    }
    label[0] = 0;
  }
  if (file_system_name) {
    if (fs.size() + 1 > file_system_name_length) {
      SetLastError(ERROR_BAD_LENGTH);
      return false;
    }
    std::memcpy(file_system_name, fs.c_str(), fs.size() + 1);
  }
  // The low 32 bits of a hash of the device name in upper case: the same device gives the same
  // serial each time, without one being stored.
  if (serial) {
    *serial = static_cast<DWORD>(Fnv1a(UpperAscii(Utf16ToUtf8(volume->device_name)), 0x811C9DC5));
  }
  // The component length and the flags are fixed and the same for every volume.
  if (max_component_length) *max_component_length = 255;
  if (file_system_flags) *file_system_flags = 0x0000000F;
  return true;
}

bool GetDiskFreeSpaceExA(const char* directory, uint64_t* free_to_caller, uint64_t* total_bytes,
                         uint64_t* total_free_bytes) {
  const std::string path = directory ? directory : "";
  if (Faulted("GetDiskFreeSpaceEx", path)) return false;
  // Accepts any path on the volume, not just its root. A null directory becomes an empty path and
  // is not found.
  const std::optional<VolumeView> volume = VolumeOfPath(path, true);
  if (!volume) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct statvfs vfs;
  if (statvfs(volume->linux_root.c_str(), &vfs) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // statvfs counts blocks in units of f_frsize; f_bsize serves only when that is 0.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out blocks reserved for the superuser, f_bfree includes them. With 1000 and
  // 1200 blocks of 4096 bytes the caller has 4096000 bytes free of 4915200.
  if (free_to_caller) *free_to_caller = static_cast<uint64_t>(vfs.f_bavail) * unit;
  if (total_bytes) *total_bytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
  if (total_free_bytes) *total_free_bytes = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return true;
}

bool QueryStorageProperty(WStringView device_path, const STORAGE_PROPERTY_QUERY* query,
                          void* output, DWORD output_length, DWORD* returned_length) {
  if (query == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (Faulted("QueryStorageProperty", Utf16ToUtf8(device_path))) return false;
  const WString upper = UpperWide(device_path);
  std::optional<VolumeView> volume;
  // Runs to the end of the list, so the last match counts: an added volume takes precedence over a
  // lettered one with the same device name.
  for (const VolumeView& v : AllVolumes()) {
    if (UpperWide(v.device_name) == upper) volume = v;
  }
  if (!volume) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (query->PropertyId != StorageDeviceSeekPenaltyProperty ||
      query->QueryType != PropertyStandardQuery) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  // Empty means not known. An override is taken first, and the Linux device is asked only without
  // one.
  std::optional<bool> penalty;
  {
    Emulation& e = GetEmulation();
    std::lock_guard<std::mutex> hold(e.lock);
    auto it = e.seek_penalty.find(upper);
    if (it != e.seek_penalty.end()) penalty = it->second;
  }
  if (!penalty) {
    struct stat st;
    // Major number 0 marks file systems without a block device of their own, such as tmpfs, which
    // have no entry to look up.
    if (stat(volume->linux_root.c_str(), &st) == 0 && major(st.st_dev) != 0) {
      const std::string base = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                               std::to_string(minor(st.st_dev));
      // A whole disk has its own queue folder; a partition has none, and its disk's folder is one
      // level up. For partition 8:1 the first path fails and the second reads the value of the
      // disk.
      for (const char* tail : {"/queue/rotational", "/../queue/rotational"}) {
        std::ifstream in(base + tail);
        int rotational = -1;
        if (in >> rotational) {
          penalty = rotational != 0;
          break;
        }
      }
    }
  }
  // An unknown answer is an error and not a default, so the caller can tell it from a disk without
  // a penalty.
  if (!penalty) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  if (output == nullptr || output_length < sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  DEVICE_SEEK_PENALTY_DESCRIPTOR descriptor;
  // Both fields carry the size of the structure.
  descriptor.Version = sizeof(descriptor);
  descriptor.Size = sizeof(descriptor);
  descriptor.IncursSeekPenalty = *penalty ? 1 : 0;
  std::memcpy(output, &descriptor, sizeof(descriptor));
  if (returned_length) *returned_length = sizeof(descriptor);
  return true;
}

namespace {

// A wide path as the narrow drive path the lookups compare: without a
// "\\?\\" prefix, with '\\' separators.
std::string NarrowDrivePath(const char16_t* path) {
  std::string text = path ? Utf16ToUtf8(path) : std::string();
  // "\\?\C:/dir" becomes "C:\dir". A volume GUID path keeps its prefix, because VolumeOfPath
  // compares it with the full GUID path. The prefix is recognized only with backslashes, as the
  // separators are changed afterwards.
  if (text.rfind("\\\\?\\", 0) == 0 && text.rfind("\\\\?\\Volume{", 0) != 0) text.erase(0, 4);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

bool CopyOutWide(const std::string& text, char16_t* out, DWORD length) {
  const WString wide = Utf8ToUtf16(text);
  // Counts UTF-16 units after the conversion, not bytes of the narrow text.
  if (out == nullptr || wide.size() + 1 > length) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return true;
}

}  // namespace

bool GetVolumePathNameW(const char16_t* path, char16_t* root, DWORD length) {
  const std::string text = NarrowDrivePath(path);
  const std::string upper = UpperAscii(text);
  std::string best;
  for (const VolumeView& v : AllVolumes()) {
    if (v.mount_folder.empty()) continue;
    const std::string folder = UpperAscii(v.mount_folder);
    // Drops the closing backslash, so that the mount folder named without it still counts as
    // inside the volume. This relies on mount_folder ending in one.
    const std::string bare = folder.substr(0, folder.size() - 1);
    if ((upper.rfind(folder, 0) == 0 || upper == bare) && v.mount_folder.size() > best.size()) {
      best = v.mount_folder;
    }
  }
  // The drive root is used only when no mount folder fits. "C:" and "C:\x" are accepted, "C:x" is
  // not.
  if (best.empty() && upper.size() >= 2 && upper[1] == ':' &&
      (upper.size() == 2 || upper[2] == '\\')) {
    for (const VolumeView& v : AllVolumes()) {
      if (v.letter == upper[0]) best = std::string(1, v.letter) + ":\\";
    }
  }
  if (best.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return CopyOutWide(best, root, length);
}

unsigned GetDriveTypeW(const char16_t* root) {
  // Has to finish before the lock below is taken: VolumeOfPath locks the same mutex through
  // AllVolumes, and std::mutex cannot be locked twice by one thread.
  const std::optional<VolumeView> volume = VolumeOfPath(NarrowDrivePath(root), false);
  if (!volume) return DRIVE_NO_ROOT_DIR;
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  auto it = e.drive_types.find(volume->letter);
  // Without an override, or without a letter, a volume that exists is a fixed drive.
  if (volume->letter && it != e.drive_types.end()) return it->second;
  return DRIVE_FIXED;
}

bool GetVolumeNameForVolumeMountPointW(const char16_t* root, char16_t* volume_name, DWORD length) {
  const std::string text = NarrowDrivePath(root);
  if (text.empty() || text.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const std::optional<VolumeView> volume = VolumeOfPath(text, false);
  if (!volume) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  return CopyOutWide(GuidPathOf(*volume), volume_name, length);
}

bool GetVolumeInformationW(const char16_t* root, char16_t* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags,
                           char16_t* file_system_name, DWORD file_system_name_length) {
  char narrow_label[261] = {};
  char narrow_fs[261] = {};
  const std::string path = root ? Utf16ToUtf8(root) : std::string();
  // A null output stays null in the narrow call, so a string that was not asked for is not
  // produced and cannot fail for lack of room.
  if (!GetVolumeInformationA(path.c_str(), label ? narrow_label : nullptr, sizeof(narrow_label),
                             serial, max_component_length, file_system_flags,
                             file_system_name ? narrow_fs : nullptr, sizeof(narrow_fs))) {
    return false;
  }
  if (label && !CopyOutWide(narrow_label, label, label_length)) {
    // Replaces the error set by CopyOutWide with the one the narrow call gives for a short buffer.
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  if (file_system_name && !CopyOutWide(narrow_fs, file_system_name, file_system_name_length)) {
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  return true;
}

// Computed from the name alone, so it gives an answer even for a device that no volume has.
std::string VolumeGuidPath(WStringView device_name) {
  return "\\\\?\\Volume{" + GuidText(device_name) + "}\\";
}

void AddVolumeWithoutLetter(const WString& device_name, const std::string& linux_root,
                            const std::string& mount_folder) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  const WString upper = UpperWide(device_name);
  // Removes an earlier entry first, so a second call replaces the volume and does not duplicate
  // it. An empty `linux_root` only removes.
  std::erase_if(e.extra, [&](const ExtraVolume& x) { return UpperWide(x.device_name) == upper; });
  if (!linux_root.empty()) e.extra.push_back({device_name, linux_root, mount_folder});
}

void SetVolumeFileSystemName(char letter, const std::optional<std::string>& name) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  // FileSystemName looks up by the volume's own letter, so 'n' and 'N' must lead to the same key.
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (name) {
    e.file_system_names[letter] = *name;
  } else {
    e.file_system_names.erase(letter);
  }
}

// An empty value removes the override, and the answer comes from the Linux device again. The path
// is not checked against the volumes, so it may be set before the volume is added.
void SetVolumeSeekPenalty(const WString& device_path, std::optional<bool> incurs_seek_penalty) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  if (incurs_seek_penalty) {
    e.seek_penalty[UpperWide(device_path)] = *incurs_seek_penalty;
  } else {
    e.seek_penalty.erase(UpperWide(device_path));
  }
}

// Clears the added volumes and every override under one lock. Volumes from ListVolumes are not
// touched.
void ResetVolumeEmulation() {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.extra.clear();
  e.file_system_names.clear();
  e.seek_penalty.clear();
  e.drive_types.clear();
}

void SetVolumeDriveType(char letter, std::optional<unsigned> type) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (type) {
    // Stored as given, and returned unchanged by GetDriveTypeW.
    e.drive_types[letter] = *type;
  } else {
    e.drive_types.erase(letter);
  }
}

}  // namespace winemu

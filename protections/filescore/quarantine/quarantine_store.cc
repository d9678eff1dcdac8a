/*
 * Finds which folder of a drive can hold a quarantine store, makes and checks that store through
 * open handles, and keeps the list that ties a file's key to its stored item. EnsureStoreDirectory
 * is the full road: it tries the existing store through OpenStoreDirectory, asks StoreMayBeMadeAt
 * when there is none, and then lets OpenStoreDirectory make one, which ends in the same handle
 * check. QuarantineState holds its entries in memory under lock_ and, while its state file is
 * open, rewrites that file whole at each Add or Remove under persist_lock_.
 */
#include "protections/filescore/quarantine/quarantine_store.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/files/folder_walk.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/platform_hash.h"
#include "platform/security/security_descriptor.h"
#include "platform/volume/volume_list.h"
#include "winemu/files/file_api.h"
#include "winemu/files/host_objects.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"
#include "winemu/security/security_store.h"

namespace {

// Eight raw bytes without a terminating null, so they are compared with memcmp and copied by
// length, not as a C string.
constexpr char kStateMagic[8] = {'K', 'I', 'V', 'N', 'R', 'A', 'T', '_'};

// Folds A to Z only; other letters must match exactly in the prefix test below.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool StartsWithNoCase(const WString& text, const WString& prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// An empty path becomes a lone backslash; a path that ends in one already is left as it is.
WString WithBackslash(WString path) {
  if (path.empty() || path.back() != u'\\') path.push_back(u'\\');
  return path;
}

// The drive path of a Linux directory below a drive's root.
WString DriveDirectory(const WString& drive_root, const std::string& linux_root,
                       const std::string& linux_directory) {
  // The directory must begin with linux_root, which callers establish with UnderRoot: substr
  // throws when the root is the longer one. With drive "Z:\", an empty root and "/tmp", the
  // relative part is "tmp" and the result is "Z:\tmp\".
  std::string relative = linux_directory.substr(linux_root.size());
  while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  WString out = WithBackslash(drive_root);
  for (char c : relative) out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return WithBackslash(out);
}

// An empty answer means that the drive has no known Linux directory, and callers then fall back to
// the bare drive. A volume found with an empty root counts as "/", so that the two cases stay
// apart.
std::string LinuxRootOf(const WString& drive_root) {
  if (drive_root.size() < 2 || drive_root[1] != u':') return std::string();
  // Clearing bit 0x20 turns a lower-case drive letter into upper case: 'z' (0x7A) becomes 'Z'
  // (0x5A).
  const std::optional<winemu::Volume> volume =
      winemu::FindVolume(static_cast<char>(drive_root[0] & ~0x20));
  if (!volume) return std::string();
  return volume->linux_root.empty() ? std::string("/") : volume->linux_root;
}

// Mount points listed by the kernel, without the kernel's own file systems.
std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  for (winemu::HostMount& mount : winemu::ListHostMounts()) {
    if (!winemu::IsKernelFileSystem(mount.type)) out.push_back(std::move(mount.point));
  }
  return out;
}

// "/a/b" gives "/a", while "/a", "/" and a name without a slash give "/", so climbing by repeated
// calls ends at "/".
std::string ParentOf(const std::string& linux_path) {
  const size_t slash = linux_path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : linux_path.substr(0, slash);
}

// True only strictly below the root; the root itself is not under itself. The slash test after the
// prefix keeps "/mnt/ab" from counting as under "/mnt/a". The root "/" needs its own case because
// its slash is already part of the prefix.
bool UnderRoot(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

// Appends the drives first, then the mount points that lie below each drive, since a mount within
// a drive needs a store of its own. With Z: at "/" and a mount at "/tmp", the list gains "Z:\tmp\"
// after the drives. A mount that lies below two drives is listed under both, as the two paths
// differ.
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
    // A drive without a known Linux directory stays in the list, but no mounts can be placed below
    // it.
    if (linux_root.empty()) continue;
    for (const std::string& point : points) {
      if (!UnderRoot(point, linux_root)) continue;
      const WString root = DriveDirectory(drive, linux_root == "/" ? "" : linux_root, point);
      if (seen.insert(root).second) roots.push_back(root);
    }
  }
  return kStatusSuccess;
}

namespace {

// The first drive whose root is a case-insensitive prefix of the path.
NimboStatus DriveOf(const WString& path, WString& drive) {
  std::vector<VolumeRecord> volumes;
  TK_RETURN_IF_ERROR(SystemLib::EnumerateDosDeviceMappings(&volumes));
  for (const VolumeRecord& volume : volumes) {
    WString candidate;
    if (volume.mountPath.empty() ||
        StringLib::Utf8ToWide(volume.mountPath, candidate) != kStatusSuccess) {
      continue;
    }
    // The order of the enumeration decides when several roots fit, not the length of the match.
    if (StartsWithNoCase(path, candidate)) {
      drive = candidate;
      return kStatusSuccess;
    }
  }
  // Returned without TK_FAIL, as the ordinary answer for a path on no listed drive.
  return kStatusNotFound;
}

// Within the drive, the directory where the mount begins; the drive's root
// when the drive's root lies on that mount (or the mount is unknown). A
// rename stays within one mount, whatever device the mount shows, so a
// store must be on the file's own mount (a bind mount of a folder of the
// same device is a mount of its own).
WString RootOnMount(const WString& drive, const winemu::HostMount* mount) {
  const std::string linux_root = LinuxRootOf(drive);
  if (linux_root.empty() || mount == nullptr || !UnderRoot(mount->point, linux_root)) return drive;
  return DriveDirectory(drive, linux_root == "/" ? std::string() : linux_root, mount->point);
}

}  // namespace

// Works from the path alone, so the file itself need not exist. The nearest existing folder stands
// for it when its mount is looked up. Where the path has no Linux form, the drive's root is the
// answer rather than an error.
NimboStatus VolumeFinder::FindVolumeRoot(const WString& path, WString& root) {
  WString drive;
  TK_RETURN_IF_ERROR(DriveOf(path, drive));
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
  // The length test stops the climb at the drive's own directory. With the drive at "/mnt/a" (6
  // characters), "/mnt/a/b" (8, more than 7) may still climb to "/mnt/a", which then ends the loop
  // even if it does not exist.
  while (!winemu::LinuxPathExists(directory) && directory.size() > top.size() + 1) {
    directory = ParentOf(directory);
  }
  winemu::HostMount mount;
  root = RootOnMount(drive, winemu::MountOfLinuxPath(directory, true, &mount) ? &mount : nullptr);
  return kStatusSuccess;
}

// Takes the drive from the path but the mount from the open handle, so the answer follows the file
// that is really open even if its path now leads elsewhere. Unlike FindVolumeRoot, it fails when
// the mount cannot be told, instead of falling back to the drive.
NimboStatus VolumeFinder::FindVolumeRootOfObject(const Vantrell::File& object, const WString& path,
                                                 WString& root) {
  WString drive;
  TK_RETURN_IF_ERROR(DriveOf(path, drive));
  winemu::HostFacts facts;
  if (!winemu::HostFactsOfHandle(object.handle, &facts) || !facts.mountKnown) {
    return TK_FAIL(kStatusExternalFailure);
  }
  for (const winemu::HostMount& mount : winemu::ListHostMounts()) {
    // Compared by mount id and not by device, because a bind mount shares the device of its
    // source.
    if (mount.id == facts.mountId) {
      root = RootOnMount(drive, &mount);
      return kStatusSuccess;
    }
  }
  return TK_FAIL(kStatusExternalFailure);
}

// Puts the DACL of an SDDL string on an open file or folder. The handle needs WRITE_DAC access. A
// string without a DACL part fails and changes nothing.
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
  // Stays an error unless SetSecurityInfo runs, so a descriptor whose DACL or control bits cannot
  // be read is reported as a failure.
  winemu::DWORD rc = winemu::ERROR_INVALID_PARAMETER;
  if (winemu::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present &&
      winemu::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    // An ACL does not carry the protected bit; that sits in the descriptor's control word. It has
    // to be passed on as a flag, or the "P" of a "D:P" string would be lost and the entries
    // inherited from the parent would apply again.
    const winemu::DWORD protection = (control & winemu::SE_DACL_PROTECTED) != 0
                                         ? winemu::PROTECTED_DACL_SECURITY_INFORMATION
                                         : winemu::UNPROTECTED_DACL_SECURITY_INFORMATION;
    rc = winemu::SetSecurityInfo(file.handle, winemu::SE_FILE_OBJECT,
                                 winemu::DACL_SECURITY_INFORMATION | protection, nullptr, nullptr,
                                 dacl, nullptr);
  }
  // Freed only now, because dacl points into the descriptor and SetSecurityInfo reads it.
  winemu::LocalFree(descriptor);
  return rc == winemu::ERROR_SUCCESS ? kStatusSuccess : TK_FAIL(kStatusExternalFailure);
}

// Opens the folders of the path without following links and leaves their handles in `pins`; the
// caller keeps that vector alive for as long as the chain must stay held. `why` may be null and is
// filled only when a link or something other than a folder is met.
NimboStatus PinDirectoryChain(const WString& directory,
                              std::vector<std::unique_ptr<Vantrell::File>>& pins,
                              std::string* why) {
  PlatformFile::WalkFailure failure;
  const NimboStatus walked =
      PlatformFile::WalkWithoutLinks(directory, PlatformFile::FoldersOnly(true), pins, &failure);
  // These two results pass through with no log line; the caller decides what an invalid path
  // means.
  if (walked == kStatusSuccess || walked == kStatusInvalidFile) return walked;
  if (walked == kStatusFailedToResolveFilePath) {
    std::string text;
    (void)StringLib::WideToUtf8(failure.reached, text);
    if (why != nullptr) {
      *why = "The destination folder " + text + " is a link or no folder, the file is kept";
    }
    TK_LOG(kLogWarning, "Could not restore into %ws because it is a link or no folder",
           failure.reached.c_str());
    return walked;
  }
  // A warning: the listing of the stores meets folders root may not open
  // (a user's FUSE mount) at every configuration.
  const winemu::DWORD error = winemu::GetLastError();
  TK_LOG(kLogWarning, "Failed to open directory %ws with code %u", failure.reached.c_str(),
         static_cast<unsigned>(error));
  // Logging may change the last error, and OpenStoreDirectory reads it after this return to tell a
  // missing volume root from one that cannot be opened.
  winemu::SetLastError(error);
  return TK_FAIL(kStatusFailureToOpenFile);
}

namespace {

// Checks the open store against its open volume root, by the two handles
// alone: hidden and system, no reparse point, owned by Administrators with
// the protected DACL, and on Linux a root-owned 0700 directory of the
// root's own mount (not a link, not another file system or bind mount over
// it, so that moving a file in is a rename into this very folder). Anything
// the checks cannot read fails them.
NimboStatus CheckStoreHandle(const Vantrell::File& held, const Vantrell::File& root) {
  // Two kinds of failure leave this check: kStatusInvalidFile when a property was read and is
  // wrong, kStatusExternalFailure when it could not be read.
  winemu::FILE_BASIC_INFO basic;
  if (!winemu::GetFileInformationByHandleEx(held.handle, winemu::FileBasicInfo, &basic,
                                            sizeof(basic))) {
    return TK_FAIL(kStatusExternalFailure);
  }
  const winemu::DWORD needed = winemu::FILE_ATTRIBUTE_HIDDEN | winemu::FILE_ATTRIBUTE_SYSTEM |
                               winemu::FILE_ATTRIBUTE_DIRECTORY;
  // All three attributes must be set together; one missing is enough to refuse the store.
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
  // The owner points into this descriptor, so its text form is taken before the memory is freed.
  winemu::LocalFree(descriptor);
  if (owner_text != "S-1-5-32-544") return TK_FAIL(kStatusInvalidFile);
  if (checked == kStatusInvalidFile || (checked == kStatusSuccess && !protected_dacl)) {
    return TK_FAIL(kStatusInvalidFile);
  }
  // Tested after the cases above, so a DACL known to be wrong is told apart from one that could
  // not be examined.
  if (checked != kStatusSuccess) return TK_FAIL(kStatusExternalFailure);
  winemu::HostFacts store_facts;
  winemu::HostFacts root_facts;
  if (!winemu::HostFactsOfHandle(held.handle, &store_facts) ||
      !winemu::HostFactsOfHandle(root.handle, &root_facts) || !store_facts.mountKnown ||
      !root_facts.mountKnown) {
    return TK_FAIL(kStatusExternalFailure);
  }
  // The mask 077 covers each permission of group and others: 0700 leaves 0 and passes, 0750 leaves
  // 050 and fails. Device and mount id are both compared because a bind mount from the same device
  // differs only in the id.
  if (!store_facts.directory || (store_facts.mode & 077) != 0 || store_facts.uid != 0 ||
      store_facts.device != root_facts.device || store_facts.mountId != root_facts.mountId) {
    return TK_FAIL(kStatusInvalidFile);
  }
  return kStatusSuccess;
}

// Moves the ownership of an open handle. The source is emptied, not closed, so that the handle
// stays open and has one owner.
void HandOver(Vantrell::File& from, Vantrell::File& to) {
  const winemu::HANDLE handle = from.handle;
  from.handle = winemu::INVALID_HANDLE_VALUE;
  (void)to.Attach(handle);
}

// The store's volume root and its name in it ("Z:\tmp", ".viraruvurur").
bool SplitStorePath(const WString& directory, WString& root, WString& name) {
  // Trailing backslashes go first, but never the one of a bare "Z:\", which then fails below
  // because no name follows its backslash.
  WString path = directory;
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  const size_t slash = path.find_last_of(u'\\');
  if (slash == WString::npos || slash + 1 >= path.size()) return false;
  name = path.substr(slash + 1);
  // A store right below the drive keeps the backslash in its root: "Z:\.viraruvurur" has its last
  // backslash at index 2 and gives "Z:\". Without it, "Z:" would mean the current directory of
  // that drive.
  root = slash == 2 ? path.substr(0, 3) : path.substr(0, slash);
  return !name.empty() && name != u"." && name != u"..";
}

// Renames what a user left under the store's name aside, within the
// volume root, so that it neither holds the store nor keeps one from being
// made; the name it now has goes to `aside`.
bool SetAside(const Vantrell::File& root, const std::string& name, uint32_t owner,
              std::string& aside) {
  // A fresh id makes the new name, so folders set aside at different times do not collide. The
  // content is kept, as the entry is renamed and not deleted.
  QuarantineItemId id{};
  if (NewItemId(id) != kStatusSuccess) return false;
  aside = name + ".planted-" + ItemIdText(id);
  if (!winemu::RenameInFolder(root.handle, name, aside)) return false;
  TK_LOG(kLogWarning,
         "The quarantine store %s was made by user %u, not by the agent: it was set aside as %s "
         "and a store of the agent's own is made in its place",
         name.c_str(), static_cast<unsigned>(owner), aside.c_str());
  return true;
}

// Makes the store, hidden and system with the protected DACL, inside the
// open volume root: whole under a name of its own first, then renamed to
// the store's name only where that is free, so the name never shows a store
// half made. ERROR_ALREADY_EXISTS when the name was taken meanwhile.
NimboStatus MakeStore(const Vantrell::File& root, const std::string& name) {
  QuarantineItemId id{};
  TK_RETURN_IF_ERROR(NewItemId(id));
  // The new id keeps this attempt apart from what another run or process may have left half made.
  const std::string made_name = name + ".new-" + ItemIdText(id);
  WString wide;
  TK_RETURN_IF_ERROR(StringLib::Utf8ToWide(made_name, wide));
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  // FILE_CREATE fails on an existing name instead of opening it, so the folder that gets the DACL
  // below is one made here.
  const winemu::NTSTATUS made = winemu::NtCreateFileAt(
      &handle, winemu::READ_CONTROL | winemu::WRITE_DAC | winemu::FILE_READ_ATTRIBUTES, root.handle,
      wide, nullptr, winemu::FILE_ATTRIBUTE_HIDDEN | winemu::FILE_ATTRIBUTE_SYSTEM, 0,
      winemu::FILE_CREATE, winemu::FILE_DIRECTORY_FILE);
  if (!winemu::NT_SUCCESS(made)) {
    // The NT status is turned into a last error because the caller looks there for a name that was
    // already taken.
    winemu::SetLastError(winemu::Win32ErrorFromNtStatus(made));
    return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
  }
  NimboStatus status = kStatusSuccess;
  {
    // The scope ends the use of the handle before the folder is renamed or removed by name.
    Vantrell::File store;
    (void)store.Attach(handle);
    status = SetFileDaclKeepingProtection(store, PlatformFile::ProtectedSddl());
  }
  if (status == kStatusSuccess && winemu::RenameInFolder(root.handle, made_name, name)) {
    return kStatusSuccess;
  }
  // Read before the cleanup, which could overwrite it.
  const winemu::DWORD error = winemu::GetLastError();
  (void)winemu::RemoveEmptyFolderIn(root.handle, made_name);
  // When the DACL could not be set, the last error may be stale. A fixed ERROR_ACCESS_DENIED keeps
  // OpenStoreDirectory from taking it for a name that was taken and trying again.
  winemu::SetLastError(status != kStatusSuccess ? winemu::ERROR_ACCESS_DENIED : error);
  return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
}

}  // namespace

// Opens the store and proves it by handle, making it first if `create` is set. On success `store`
// holds the checked folder; after a failure it is closed. kStatusNotFound means that the store or
// its volume root is missing, and it comes back without TK_FAIL since callers expect it.
NimboStatus OpenStoreDirectory(const WString& directory, bool create, Vantrell::File& store,
                               std::string* why) {
  store.Close();
  WString root_path;
  WString name;
  std::string linux_name;
  if (!SplitStorePath(directory, root_path, name) ||
      StringLib::WideToUtf8(name, linux_name) != kStatusSuccess) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  std::vector<std::unique_ptr<Vantrell::File>> pins;
  const NimboStatus pinned = PinDirectoryChain(root_path, pins, why);
  if (pinned != kStatusSuccess) {
    return winemu::GetLastError() == winemu::ERROR_FILE_NOT_FOUND ||
                   winemu::GetLastError() == winemu::ERROR_PATH_NOT_FOUND
               ? kStatusNotFound
               : TK_FAIL(pinned);
  }
  // The last pin is the volume root itself. The steps below name the store relative to this
  // handle, so a path that changes meanwhile cannot lead them to another folder.
  const Vantrell::File& root = *pins.back();
  // Three rounds fit the longest regular course: the first sets a user's folder aside, the second
  // finds the name free and makes the store, the third opens and checks it. A name that keeps
  // changing ends in kStatusExternalFailure.
  for (int round = 0; round < 3; ++round) {
    winemu::HostFacts found;
    if (!winemu::HostFactsInFolder(root.handle, linux_name, &found)) {
      // Only a name that is surely absent may lead to making a store; other errors say nothing
      // about what is there.
      if (winemu::GetLastError() != winemu::ERROR_FILE_NOT_FOUND) {
        return TK_FAIL(kStatusExternalFailure);
      }
      if (!create) return kStatusNotFound;
      const NimboStatus made = MakeStore(root, linux_name);
      // Another name may have appeared meanwhile: looked at again.
      if (made != kStatusSuccess && winemu::GetLastError() != winemu::ERROR_ALREADY_EXISTS &&
          winemu::GetLastError() != winemu::ERROR_FILE_EXISTS) {
        return made;
      }
      // A store just made is not returned directly; the next round opens and checks it like one
      // found.
      continue;
    }
    if (found.uid != 0) {
      // Only root can make the store: what another user made there is no
      // store, and must not keep the volume from having one.
      std::string aside;
      // Without `create` nothing on the volume is changed, so a plain validation only reports the
      // foreign folder.
      if (!create) return TK_FAIL(kStatusInvalidFile);
      if (!SetAside(root, linux_name, found.uid, aside)) {
        return TK_FAIL(kStatusExternalFailure);
      }
      continue;
    }
    winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
    // The share mode leaves out FILE_SHARE_DELETE, so under Windows sharing rules an open that
    // asks to delete the folder conflicts with this handle while it is held.
    const winemu::NTSTATUS opened = winemu::NtCreateFileAt(
        &handle, winemu::READ_CONTROL | winemu::SYNCHRONIZE | winemu::FILE_READ_ATTRIBUTES,
        root.handle, name, nullptr, 0, winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE,
        winemu::FILE_OPEN, winemu::FILE_DIRECTORY_FILE);
    // The name vanished between the look and the open, so the next round decides anew.
    if (opened == winemu::STATUS_OBJECT_NAME_NOT_FOUND) continue;
    if (opened == winemu::STATUS_REPARSE_POINT_NOT_RESOLVED ||
        opened == winemu::STATUS_NOT_A_DIRECTORY) {
      return TK_FAIL(kStatusInvalidFile);
    }
    if (!winemu::NT_SUCCESS(opened)) return TK_FAIL(kStatusExternalFailure);
    (void)store.Attach(handle);
    // The owner seen above belonged to whatever bore the name at that moment. The check is made on
    // the handle, which is what the caller goes on to use.
    const NimboStatus checked = CheckStoreHandle(store, root);
    if (checked != kStatusSuccess) store.Close();
    return checked;
  }
  return TK_FAIL(kStatusExternalFailure);
}

// The handle lives only for this call, so the answer tells of the store at that moment and holds
// nothing in place.
NimboStatus ValidateStoreDirectory(const WString& directory) {
  Vantrell::File store;
  return OpenStoreDirectory(directory, false, store);
}

// Asked before a store is made, so that a hopeless volume gets a clear reason instead of a bare
// system error. It creates nothing, and true does not promise that making the store will succeed.
// `why` is left alone in that case.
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
  winemu::HostMount mount;
  const bool known = winemu::MountOfLinuxPath(root, true, &mount);
  // An unknown mount type does not refuse the store by itself; the read-only test below still
  // decides.
  if (known && winemu::IsKernelFileSystem(mount.type)) {
    return refuse("it is a kernel file system (" + mount.type + "), which holds no stored files");
  }
  bool read_only = false;
  std::string error;
  if (!winemu::IsReadOnlyFileSystem(root, &read_only, &error)) {
    return refuse("its volume cannot be read (" + error + ")");
  }
  if (read_only) {
    return refuse("the file system" + (known ? " (" + mount.type + ")" : std::string()) +
                  " is mounted read-only");
  }
  return true;
}

// Returns success only with a store that passed the handle check. `opened` may be null; otherwise
// it receives that same handle, so the caller need not open the path a second time. `why` may be
// null too.
NimboStatus EnsureStoreDirectory(const WString& directory, std::string* why,
                                 Vantrell::File* opened) {
  if (directory.empty()) return TK_FAIL(kStatusInvalidParameter);
  std::string text;
  (void)StringLib::WideToUtf8(directory, text);
  Vantrell::File store;
  const NimboStatus valid = OpenStoreDirectory(directory, false, store);
  // The first try never creates, which separates a missing store from one that is present but
  // wrong.
  if (valid != kStatusSuccess && valid != kStatusNotFound) {
    // Set aside when a user made it; else the agent's own store, tampered
    // with: never used, never repaired.
    Vantrell::File retried;
    // With `create` set, a folder owned by another user is moved away and replaced. A root-owned
    // store that failed the check is opened and checked again unchanged, so it fails here as well
    // unless its state has changed meanwhile.
    if (OpenStoreDirectory(directory, true, retried) == kStatusSuccess) {
      if (opened != nullptr) HandOver(retried, *opened);
      return kStatusSuccess;
    }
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
  if (valid == kStatusNotFound) {
    std::string refused;
    if (!StoreMayBeMadeAt(directory, &refused)) {
      TK_LOG(kLogWarning, "%s", refused.c_str());
      if (why != nullptr) *why = refused;
      return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
    }
    if (OpenStoreDirectory(directory, true, store) != kStatusSuccess) {
      // Saved before the log call so that the log line and `why` give the same number.
      const winemu::DWORD error = winemu::GetLastError();
      TK_LOG(kLogWarning, "Failed to create quarantine directory %ws, system error %u",
             directory.c_str(), static_cast<unsigned>(error));
      if (why != nullptr) {
        *why = "The quarantine store " + text + " could not be made (system error " +
               std::to_string(error) + ")";
      }
      return TK_FAIL(kStatusFailedToCreateQuarantineDirectory);
    }
  }
  if (opened != nullptr) HandOver(store, *opened);
  return kStatusSuccess;
}

// The key is the SHA-256 of the hash text followed directly by the path in UTF-8. Neither part is
// normalised, so a path that differs only in case yields another key. On false, `key` is
// untouched.
bool StateKeyOf(const std::string& sha256_text, const WString& original_path,
                std::array<uint8_t, 32>& key) {
  // Without the content hash, the key would depend on the path alone, and different files at one
  // path would share it.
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

// The bytes are overwritten first because clear() only sets the length and leaves them in the
// buffer.
void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

// Checks a state file image; the entries it holds on success.
bool ParseStateImage(const std::string& image, std::vector<QuarantineStateEntry>& entries,
                     NimboStatus& hash_failure) {
  // Kept apart from the plain false: the caller empties a file that is malformed, but must not do
  // so when merely the hashing failed.
  hash_failure = kStatusSuccess;
  if (image.size() < kStateHeaderBytes) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  // Both readers put little-endian numbers together byte by byte, so neither the host's byte order
  // nor alignment matters. put16 and put32 in Persist are their counterparts.
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(bytes[at] | (bytes[at + 1] << 8)); };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
  };
  if (std::memcmp(bytes, kStateMagic, 8) != 0 || u16(8) != 1) return false;
  const uint32_t offset = u32(12);
  // The digest takes bytes 24 to 55, so the text may start at 56 at the earliest, and at least one
  // character must follow.
  if (u16(10) != 3 || offset <= 55 || offset >= image.size()) return false;
  const uint32_t count = u32(16);
  const uint32_t size = u32(20);
  // Multiplied in 64 bits because the count comes from the file: 89478486 * 48 is 4294967328,
  // which would wrap to 32 in 32 bits and could agree with a small size.
  if (count == 0 || static_cast<uint64_t>(size) != static_cast<uint64_t>(count) * 48) return false;
  const size_t text_length = image.size() - offset;
  // Padded Base64 comes in groups of four characters: two entries are 96 bytes and 128 characters.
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
  // The digest covers the decoded entries, not the header or the text. Entries are handed out only
  // when it matches, so a damaged file yields none at all.
  const bool same = digest.size() == 32 && std::memcmp(digest.data(), bytes + 24, 32) == 0;
  if (same) {
    // The digest covers the whole body, yet at most kStateEntriesPersisted entries are taken from
    // it. Each is 32 bytes of key, then 16 bytes of item id.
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

// Opens the state file, creating folder and file when absent, and fills the list from it. It sets
// path_ and file_ without persist_lock_, so it must have finished before Add, Remove or Close can
// run on another thread.
NimboStatus QuarantineState::Load(const WString& base_directory, const WString& store_name,
                                  const WString& file_name) {
  // Without a base directory the state works in memory only: file_ stays closed and Persist then
  // succeeds without writing.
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
    // Only a warning, since the folder was already created with the protected descriptor.
    if (PlatformFile::GrantSystemFullAccess(directory, false) != kStatusSuccess) {
      TK_LOG(kLogWarning, "Failed to lock down permissions on quarantine state directory: %ws",
             directory.c_str());
    }
  }
  path_ = WithBackslash(directory) + file_name;
  const bool exists = winemu::GetFileAttributesW(path_.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
  // Share mode 0 asks for sole use of the file, and a second opener gets the sharing violation
  // reported below. CREATE_NEW fails, rather than adopting the file, if one appears after the test
  // above.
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
  // The size is limited to 1 GiB before memory is reserved for it. A larger file, or one that
  // cannot be read in full, is handled like a corrupted one.
  bool read_ok = file_.GetSize(size) == kStatusSuccess && size <= (uint64_t{1} << 30);
  if (read_ok && size != 0) {
    image.resize(size);
    read_ok = file_.Read(image.data(), size, true) == static_cast<int64_t>(size);
  }
  // An empty file is valid: Persist leaves one behind when the last entry is removed.
  if (read_ok && size == 0) return kStatusSuccess;
  std::vector<QuarantineStateEntry> entries;
  NimboStatus hash_failure = kStatusSuccess;
  const bool good = read_ok && ParseStateImage(image, entries, hash_failure);
  Wipe(image);
  // Returns before the reset below, so the file keeps its content when only the hashing failed.
  if (hash_failure != kStatusSuccess) return TK_FAIL(hash_failure);
  if (!good) {
    TK_LOG(kLogError, "Quarantine state file seems corrupted, reset quarantine state.");
    // SetEndOfFile cuts at the current position, so the seek to 0 empties the file. It stays open,
    // and the next Add writes a fresh image into it.
    if (file_.Seek(0, 0, nullptr) == kStatusSuccess) (void)winemu::SetEndOfFile(file_.handle);
    return kStatusSuccess;
  }
  // Entries already in memory stay in front, and loaded ones are added only up to the limit.
  Mutex::SrwExclusiveGuard hold(lock_);
  for (const QuarantineStateEntry& entry : entries) {
    if (entries_.size() >= kStateEntriesPersisted) break;
    entries_.push_back(entry);
  }
  return kStatusSuccess;
}

// Replaces the content of the state file with the given copy of the list. Add and Remove call it
// with persist_lock_ held, which guards file_ and its position.
NimboStatus QuarantineState::Persist(const std::vector<QuarantineStateEntry>& entries) {
  if (!file_.IsOpen()) return kStatusSuccess;
  if (file_.Seek(0, 0, nullptr) != kStatusSuccess) return TK_FAIL(kStatusIOError);
  // An empty list becomes an empty file, because ParseStateImage refuses a count of 0.
  if (entries.empty()) {
    if (!winemu::SetEndOfFile(file_.handle)) return TK_FAIL(kStatusIOError);
    return kStatusSuccess;
  }
  // Entries past the limit are not written; the list in memory may be longer than the file.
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
    // Hashes the raw entries, just as ParseStateImage does after decoding. Hashing the Base64 text
    // instead would make each file fail its check at the next Load.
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
  // The text begins right after the header. For two entries, the fields that follow hold the count
  // 2 and the size 96.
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
  // Cuts off what a longer earlier image left behind. Going from three entries to two shortens the
  // text from 192 to 128 characters; the 64 left over would be decoded too, the size would no
  // longer fit, and the next Load would drop the whole list.
  if (!winemu::SetEndOfFile(file_.handle)) return TK_FAIL(kStatusIOError);
  return kStatusSuccess;
}

// A key has one entry at most, and the newest item id wins and moves to the end. If writing fails,
// the entry stays in memory although an error is returned.
NimboStatus QuarantineState::Add(const std::array<uint8_t, 32>& key, const QuarantineItemId& id) {
  // Held from the change to the end of the write, so that files are written in the order of the
  // changes; otherwise an older copy could overwrite a newer one. It is taken before lock_, and
  // lock_ is released before the disk is touched, so Find and Entries do not wait for the write.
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

// Drops each entry with this item id, whatever its key. An unknown id is no error, and the file is
// rewritten all the same. The locks follow the order used in Add.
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

// Searches the memory list only and never reads the file. On a miss, `id` keeps its former value.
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

// Returns a copy taken under the lock, so the caller can walk it while other threads change the
// list.
std::vector<QuarantineStateEntry> QuarantineState::Entries() {
  Mutex::SrwSharedGuard hold(lock_);
  return std::vector<QuarantineStateEntry>(entries_.begin(), entries_.end());
}

// Waits for a write in progress before closing the file. The entries stay in memory, and later
// changes succeed without reaching the disk.
void QuarantineState::Close() {
  std::lock_guard writing(persist_lock_);
  file_.Close();
}

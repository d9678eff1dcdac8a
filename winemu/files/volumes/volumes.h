// The volume table: which Linux directory each drive letter stands for, and
// the device name of each volume. `C:` is the agent's sandbox root (the
// TARNVIK_SANDBOX_ROOT setting, else /var/lib/tarnvik-kovagard/root; each
// test sets its own), `Z:` is the Linux root "/", so the live path
// /usr/bin/ls is Z:\usr\bin\ls. C: is \Device\HarddiskVolume3 (the system
// volume of a usual install) and Z: \Device\HarddiskVolume26. Further drives
// can be mounted by tests, and given a raw device image. The Windows environment (%ProgramFiles%,
// %ProgramData%, %SystemRoot% and the rest) expands under C:.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winemu/base/wstring.h"

namespace winemu {

struct Volume {
  char letter;             // 'A'..'Z'
  std::string linux_root;  // directory the drive's root maps to, no trailing '/'
  WString device_name;     // \Device\HarddiskVolumeN
  // A Linux file holding the volume's raw device (an NTFS image), which
  // the NTFS file-system controls read (winemu/files/volumes/ntfs_volume.h);
  // empty for a volume without one.
  std::string raw_image;
};

// Sets the sandbox root that C: maps to; creates the directory when missing.
// The sandbox without a TARNVIK_SANDBOX_ROOT setting.
inline constexpr char kDefaultSandboxRoot[] = "/var/lib/tarnvik-kovagard/root";
void SetSandboxRoot(const std::string& linux_dir);
std::string SandboxRoot();

// Adds or replaces a drive (tests); an empty root removes it.
void MountVolume(char letter, const std::string& linux_root, const WString& device_name);
std::vector<Volume> ListVolumes();
// A number that changes whenever a drive's root or device name does: what
// was made of the table before stays true while it is the same.
uint64_t VolumeTableGeneration();
// Gives a drive its raw device image (tests); an empty path takes it away.
// false for a drive that is not in the table. Mounting the drive again
// drops the image.
bool SetVolumeRawImage(char letter, const std::string& image_path);
std::optional<Volume> FindVolume(char letter);

// "C:\dir\file" (also "\\?\C:\...", "\??\C:\..." and "\Device\HarddiskVolumeN\...")
// to the Linux path. Returns false for a path on no known volume or a
// relative path.
bool DosPathToLinux(WStringView dos_path, std::string* linux_path);
// A Linux path to the drive path of the volume with the longest matching
// root (the sandbox before Z:). Returns false for a relative path.
bool LinuxPathToDos(std::string_view linux_path, WString* dos_path);
// The drive path of an absolute Linux path on a known volume; any other
// text as it is (converted to UTF-16).
WString DrivePathOfLinuxPath(std::string_view linux_path);
// "C:\dir" <-> "\Device\HarddiskVolume3\dir".
bool DosPathToDevicePath(WStringView dos_path, WString* device_path);
bool DevicePathToDosPath(WStringView device_path, WString* dos_path);

// The process's Windows environment: the emulated variables first
// (case-insensitive names), then the Linux environment.
bool GetEnvironmentVariableW(WStringView name, WString* value);
void SetEnvironmentVariableW(WStringView name, const WString* value);  // null removes
// Expands %NAME% references; an unknown name stays as written, as on Windows.
WString ExpandEnvironmentStringsW(WStringView text);

}  // namespace winemu

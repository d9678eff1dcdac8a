// Facts of files and of the system that the file-system protection guards
// query: a file object's file-id information (volume serial number and
// 128-bit file id), its reparse tag, and the system module list. Linux
// keeps no reparse tags but symbolic links (IO_REPARSE_TAG_SYMLINK), so
// the host and the tests give the others by path.
// Thread-safe: the given tags and the module list are guarded by one lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/KernelEmu/kernel_filter.h"

namespace kernelemu {

inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr uint32_t FileIdInformationBytes = 24;

// FileIdInformation of the opened file: the volume serial number (u64)
// then the 128-bit file id (the Linux device and inode numbers).
NTSTATUS FltQueryFileIdInformation(const FileObject* file, uint8_t out[FileIdInformationBytes]);
// The reparse tag of the opened file (0 for none): a tag given for its
// path, else IO_REPARSE_TAG_SYMLINK for a symbolic link.
NTSTATUS FltQueryFileReparseTag(const FileObject* file, uint32_t* tag);
// Gives the file at `nt_path` a reparse tag (0 takes it away): a control
// that tests drive (Linux files carry no reparse tags of their own).
void SetFileReparseTag(std::u16string_view nt_path, uint32_t tag);
void ClearFileReparseTags();

struct SystemModule {
  std::u16string name;  // "\SystemRoot\system32\CI.dll"
  uint64_t base = 0;
  uint32_t size = 0;
};
// The loaded kernel modules (the auxiliary library's module list).
NTSTATUS AuxKlibQueryModuleInformation(std::vector<SystemModule>* modules);
// Replaces the list: a control that tests drive (the host keeps the
// default); ResetSystemModules restores the default list
// of the kernel and Code Integrity at fixed addresses.
void SetSystemModules(std::vector<SystemModule> modules);
void ResetSystemModules();
inline constexpr uint64_t kDefaultCodeIntegrityBase = 0xFFFFF80012340000ull;
inline constexpr uint32_t kDefaultCodeIntegritySize = 0x100000;

}  // namespace kernelemu

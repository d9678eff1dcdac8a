// The live image-load road's facts: an executable file the eBPF feed saw
// mapped into a process (LiveImage: the program's own image and its loader
// at the exec, a library's code mapped later) as the driver's image-load
// callback is told of it: the file's NT name, split into its device's
// object name and its name on that device, the file object's state (read
// and shared read; deleted where the file's name was removed), its times
// and size from one status query of the path (only where the path still
// names the mapped file: same inode and device), its identity (the inode
// as the 16-byte file id; Linux keeps no change journal, so its sequence
// number and reference are 0) and the image's base (the mapping's start
// less its file offset).
// No state; any thread.
#pragma once

#include <string>

#include "Kernel/DriverHost/feeds/bpf/bpf_records.h"
#include "Kernel/KernelEmu/kernel_objects.h"

namespace driverhost {

struct LiveImageLoad {
  std::u16string full_name;
  kernelemu::ImageInfo info;
};

// False where the file cannot be named: its path did not fit the record
// and the process's mapping no longer names it.
bool LiveImageLoadOf(const LiveImage& image, LiveImageLoad* out);

// The device part and the rest of an NT path ("\Device\HarddiskVolume3" and
// "\usr\lib\x.so"; "Z:" and "\x" for a drive path); false when it has
// neither form.
bool SplitNtPath(const std::u16string& nt_path, std::u16string* device, std::u16string* name);

}  // namespace driverhost

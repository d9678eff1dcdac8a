// The volumes of the machine: SystemLib::EnumerateDosDeviceMappings lists
// each drive (mount path, NT device path, file system, sizes) and then the
// volumes that have no mount point at all; host metadata reports the
// install drive from it, the installer and quarantine map device paths to
// drive letters with it, and the volume finder looks volumes up in it.
// System::IsSolidStateVolume answers whether a volume's storage has no seek
// penalty, for the system information report.
// Thread-safety: no shared state; every call opens and closes its own
// handles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

// One listed volume. Per-volume query failures leave fields empty or 0.
struct VolumeRecord {
  std::string mountPath;   // "C:\" with its backslash; empty without a mount point
  std::string devicePath;  // "\Device\HarddiskVolume3"; empty when the query failed
  std::string fileSystem;  // "NTFS", ...
  uint64_t freeBytes = 0;  // all free bytes, not only the caller's quota
  uint64_t totalBytes = 0;
};

namespace SystemLib {

// Appends the drives in the order the system lists them, then the volumes
// without any mount point (with an empty mount path). Volumes mounted only
// at a folder are not listed. kStatusInvalidParameter for a null vector; kStatusExternalFailure
// when the drive list cannot be read (system error recorded and traced).
NimboStatus EnumerateDosDeviceMappings(std::vector<VolumeRecord>* volumes);

// Appends the record of one volume, queried through its mount path (kept
// in the record only when keep_mount_path). kStatusInvalidParameter for a null vector.
NimboStatus AddVolumeRecord(std::string mount_path, std::string device_path, bool keep_mount_path,
                            std::vector<VolumeRecord>* volumes);

}  // namespace SystemLib

namespace System {

// True when the volume of the device path (UTF-8) reports no seek penalty;
// false on any failure.
bool IsSolidStateVolume(const std::string& device_path);

}  // namespace System

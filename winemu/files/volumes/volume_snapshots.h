// Stands in for the Volume Shadow Copy Service as its requesters see it:
// CreateVssBackupComponents, the backup-components object (context, volume
// support, writer metadata and status, the snapshot set from Start to
// DoSnapshotSet, snapshot properties, BackupComplete, AbortBackup,
// DeleteSnapshots), its asynchronous operations and VssFreeSnapshotProperties.
//
// A snapshot is a frozen copy: DoSnapshotSet copies the whole volume (the
// files, directories and links under its root, with their alternate
// streams, security and attributes, the names of one file as hard links of
// one copy, but not the snapshot store itself) into the snapshot store
// "C:\System Volume Information\Snapshots\{id}", and the snapshot's device
// object \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN then names that
// copy for every file call (winemu/files/volumes/volumes.h maps it), so reads through
// it give the content of the moment of the snapshot while the live files go
// on changing, and a file another holder keeps open without sharing is read
// from the copy. Beside the copy, "{id}.ids" indexes the live file id (as
// the change journal gives it) of every object copied with its path in the
// copy, so OpenFileById (winemu/files/file_by_id.h) opens one id on both
// sides. Snapshots can be taken of the volumes the layer can copy:
// NTFS or ReFS volumes of the volume table other than the Linux root (Z:);
// any other volume is not supported (IsVolumeSupported answers false,
// AddToSnapshotSet VSS_E_VOLUME_NOT_SUPPORTED).
//
// The table of snapshots (number, id, set, volume, copy) and the snapshot
// set in progress are state of the layer shared by every process of the
// agent: they live in "C:\System Volume Information\Snapshots\snapshots.tsv",
// read and written under a lock file beside it, so a snapshot taken by one
// process is listed, opened and deleted by another, and a second set started
// while another process is between StartSnapshotSet and the end of
// DoSnapshotSet is refused with VSS_E_SNAPSHOT_SET_IN_PROGRESS. The set in
// progress of a process that has ended no longer counts.
//
// Writers: by default there are none, so every snapshot is
// application-consistent. Tests add writers with scripted states after a
// step ("PrepareForBackup", "DoSnapshotSet"), and may hold a step pending
// until it is cancelled. Faults (winemu/base/api_faults.h): "CreateVssBackupComponents",
// "StartSnapshotSet", "DoSnapshotSet", "DeleteSnapshots" (subject: the
// volume GUID name, "" for the first), "GetSnapshotProperties" (subject:
// the snapshot id, "{...}").
// Thread-safety: a components object and its asynchronous operations are
// used by one thread at a time; the shared table may be used from any
// thread and process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"
#include "winemu/wmi/com.h"

namespace winemu {

using VSS_ID = GUID;
using VSS_PWSZ = char16_t*;
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline constexpr HRESULT VSS_S_ASYNC_PENDING = 0x00042309;
inline constexpr HRESULT VSS_S_ASYNC_FINISHED = 0x0004230A;
inline constexpr HRESULT VSS_S_ASYNC_CANCELLED = 0x0004230B;
inline constexpr HRESULT VSS_E_BAD_STATE = static_cast<HRESULT>(0x80042301);
inline constexpr HRESULT VSS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042308);
inline constexpr HRESULT VSS_E_VOLUME_NOT_SUPPORTED = static_cast<HRESULT>(0x8004230C);
inline constexpr HRESULT VSS_E_UNEXPECTED = static_cast<HRESULT>(0x80042302);
inline constexpr HRESULT VSS_E_SNAPSHOT_SET_IN_PROGRESS = static_cast<HRESULT>(0x80042316);
inline constexpr HRESULT VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT = static_cast<HRESULT>(0x800423F0);
inline constexpr HRESULT VSS_E_WRITERERROR_OUTOFRESOURCES = static_cast<HRESULT>(0x800423F1);
inline constexpr HRESULT VSS_E_WRITERERROR_TIMEOUT = static_cast<HRESULT>(0x800423F2);
inline constexpr HRESULT VSS_E_WRITERERROR_RETRYABLE = static_cast<HRESULT>(0x800423F3);
inline constexpr HRESULT VSS_E_WRITERERROR_NONRETRYABLE = static_cast<HRESULT>(0x800423F4);

inline constexpr int32_t VSS_CTX_BACKUP = 0;
// Persistent snapshots: they outlive the requester that took them and stay
// until deleted (with their copies); VSS_CTX_ALL names every snapshot for
// lookups and deletes.
inline constexpr int32_t VSS_CTX_CLIENT_ACCESSIBLE_WRITERS = 13;
inline constexpr int32_t VSS_CTX_ALL = static_cast<int32_t>(0xFFFFFFFF);
inline constexpr int32_t VSS_BT_COPY = 5;
inline constexpr int32_t VSS_OBJECT_SNAPSHOT = 3;

enum VSS_WRITER_STATE : int32_t {
  VSS_WS_UNKNOWN = 0,
  VSS_WS_STABLE = 1,
  VSS_WS_WAITING_FOR_FREEZE = 2,
  VSS_WS_WAITING_FOR_THAW = 3,
  VSS_WS_WAITING_FOR_POST_SNAPSHOT = 4,
  VSS_WS_WAITING_FOR_BACKUP_COMPLETE = 5,
  VSS_WS_FAILED_AT_IDENTIFY = 6,
  VSS_WS_FAILED_AT_PREPARE_BACKUP = 7,
  VSS_WS_FAILED_AT_PREPARE_SNAPSHOT = 8,
  VSS_WS_FAILED_AT_FREEZE = 9,
  VSS_WS_FAILED_AT_THAW = 10,
  VSS_WS_FAILED_AT_POST_SNAPSHOT = 11,
  VSS_WS_FAILED_AT_BACKUP_COMPLETE = 12,
  VSS_WS_FAILED_AT_PRE_RESTORE = 13,
  VSS_WS_FAILED_AT_POST_RESTORE = 14,
  VSS_WS_FAILED_AT_BACKUP_SHUTDOWN = 15,
};

// The properties of one snapshot; the strings are freed by
// VssFreeSnapshotProperties.
struct VSS_SNAPSHOT_PROP {
  VSS_ID m_SnapshotId = GUID_NULL;
  VSS_ID m_SnapshotSetId = GUID_NULL;
  int32_t m_lSnapshotsCount = 0;
  VSS_PWSZ m_pwszSnapshotDeviceObject = nullptr;  // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN
  VSS_PWSZ m_pwszOriginalVolumeName = nullptr;    // \\?\Volume{...}\ .
  int64_t m_tsCreationTimestamp = 0;              // 100-ns units since 1601
};
void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties);

// An asynchronous step. The emulated steps finish when they are started
// (or stay pending while a test holds them, until cancelled).
class IVssAsync : public IUnknown {
 public:
  explicit IVssAsync(HRESULT result, bool held) : result_(result), held_(held) {}
  // Asks a pending step to stop; S_OK, or VSS_S_ASYNC_FINISHED when done.
  HRESULT Cancel();
  // Waits up to `milliseconds` of the installed clock for the step to end.
  HRESULT Wait(uint32_t milliseconds = 0xFFFFFFFF);
  // *status: VSS_S_ASYNC_PENDING, _FINISHED, _CANCELLED or the step's error.
  HRESULT QueryStatus(HRESULT* status, int32_t* reserved);

 private:
  HRESULT result_;
  bool held_;
  bool cancelled_ = false;
};

// The metadata of one writer.
class IVssExamineWriterMetadata : public IUnknown {
 public:
  IVssExamineWriterMetadata(const VSS_ID& instance, const VSS_ID& writer, const WString& name)
      : instance_(instance), writer_(writer), name_(name) {}
  // *name is a BSTR the caller frees; usage and source may be null.
  HRESULT GetIdentity(VSS_ID* instance, VSS_ID* writer, BSTR* name, int32_t* usage,
                      int32_t* source);

 private:
  VSS_ID instance_;
  VSS_ID writer_;
  WString name_;
};

struct VssWriterScript;
struct VssComponentsState;

// The requester's object. Needs COM on the calling thread when created.
class IVssBackupComponents : public IUnknown {
 public:
  IVssBackupComponents();
  HRESULT InitializeForBackup(BSTR document = nullptr);
  HRESULT SetContext(int32_t context);
  HRESULT IsVolumeSupported(const VSS_ID& provider, const char16_t* volume, int32_t* supported);
  HRESULT GatherWriterMetadata(IVssAsync** async);
  HRESULT GetWriterMetadataCount(uint32_t* count);
  HRESULT GetWriterMetadata(uint32_t index, VSS_ID* instance, IVssExamineWriterMetadata** metadata);
  HRESULT DisableWriterInstances(const VSS_ID* instances, uint32_t count);
  HRESULT StartSnapshotSet(VSS_ID* set_id);
  HRESULT AddToSnapshotSet(const char16_t* volume, const VSS_ID& provider, VSS_ID* snapshot_id);
  HRESULT SetBackupState(bool select_components, bool bootable_system_state, int32_t backup_type,
                         bool partial_file_support);
  HRESULT PrepareForBackup(IVssAsync** async);
  HRESULT DoSnapshotSet(IVssAsync** async);
  HRESULT GatherWriterStatus(IVssAsync** async);
  HRESULT GetWriterStatusCount(uint32_t* count);
  // *name is a BSTR the caller frees.
  HRESULT GetWriterStatus(uint32_t index, VSS_ID* instance, VSS_ID* writer, BSTR* name,
                          VSS_WRITER_STATE* state, HRESULT* failure);
  HRESULT FreeWriterStatus();
  HRESULT GetSnapshotProperties(const VSS_ID& snapshot_id, VSS_SNAPSHOT_PROP* properties);
  HRESULT BackupComplete(IVssAsync** async);
  // Deletes a snapshot of the shared table (any process's);
  // VSS_E_OBJECT_NOT_FOUND for an unknown id.
  HRESULT DeleteSnapshots(const VSS_ID& id, int32_t object_type, int32_t force, int32_t* deleted,
                          VSS_ID* not_deleted);
  // Ends the set in progress and deletes what it took.
  HRESULT AbortBackup();

 protected:
  ~IVssBackupComponents() override;

 private:
  HRESULT Step(const char* step, IVssAsync** async, HRESULT result);
  VssComponentsState* state_;
};

HRESULT CreateVssBackupComponents(IVssBackupComponents** out);

// ---- Emulation state ---------------------------------------------------

// One snapshot of the shared table.
struct ShadowCopyRecord {
  uint32_t number = 0;    // N of HarddiskVolumeShadowCopyN
  std::string id;         // "{...}"
  std::string set_id;     // "{...}"
  std::string volume;     // \\?\Volume{...}\ of the original volume
  WString device_object;  // \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN
  std::string linux_dir;  // the frozen copy
  uint64_t created = 0;   // 100-ns units since 1601
};
// Every snapshot of the layer, in the order they were taken.
std::vector<ShadowCopyRecord> ListShadowCopies();
// The Linux directory of a shadow-copy device ("\Device\HarddiskVolumeShadowCopyN",
// case-insensitive); false for a device that is not in the table.
bool ShadowCopyDeviceRoot(WStringView device_name, std::string* linux_dir);

// Whether a Linux path lies inside a snapshot's copy; such files are
// read-only to every open (STATUS_MEDIA_WRITE_PROTECTED), as a snapshot is.
bool IsInShadowCopy(const std::string& linux_path);

// A scripted writer: it reports `state` and `failure` in the status gathered
// after `step` for its next `times` snapshot attempts (then stable).
struct VssWriterScript {
  WString name;
  VSS_ID instance = GUID_NULL;
  std::string step;  // "PrepareForBackup" or "DoSnapshotSet"; empty: never fails
  VSS_WRITER_STATE state = VSS_WS_STABLE;
  HRESULT failure = S_OK;
  int times = 1;
};
void SetVssWriters(const std::vector<VssWriterScript>& writers);
// The instance ids DisableWriterInstances was given, in call order.
std::vector<VSS_ID> DisabledVssWriterInstances();
// Keeps the asynchronous step `step` ("DoSnapshotSet", ...) pending until
// it is cancelled; an empty name holds nothing.
void SetVssHeldStep(const std::string& step);
// The number of AbortBackup calls since the last reset.
int VssAbortCount();
// Forgets the writers, the held step and the counters (not the table).
void ResetVssEmulation();

}  // namespace winemu

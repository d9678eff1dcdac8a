#include "platform/volume/vss.h"

#include <algorithm>
#include <mutex>

#include "core/logging/unit_trace.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volume_info.h"

namespace Vss {
namespace {

using winemu::FAILED;
using winemu::SUCCEEDED;

constexpr char kUnit[] = "Vss";

NimboStatus Fail(NimboStatus status) {
  TK_UNIT_LOG(kUnit, kLogTrace, "Return status (%s)", NimboStatusToString(status));
  return status;
}

char16_t LowerChar(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

WString Lower(WString text) {
  for (char16_t& c : text) c = LowerChar(c);
  return text;
}

bool StartsWithNoCase(const WString& text, const WString& prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerChar(text[i]) != LowerChar(prefix[i])) return false;
  }
  return true;
}

bool StartsWith(const WString& text, const char16_t* prefix) { return text.rfind(prefix, 0) == 0; }

bool Letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool Cancelled(const SnapshotSet* set) { return set != nullptr && set->cancel && set->cancel(); }

NimboStatus SleepCancellable(const SnapshotSet* set, uint64_t ms) {
  const uint64_t start = winemu::GetTickCount64();
  for (;;) {
    if (Cancelled(set)) return Fail(kStatusCanceled);
    const uint64_t passed = winemu::GetTickCount64() - start;
    if (passed >= ms) return kStatusSuccess;
    winemu::Sleep(static_cast<uint32_t>(std::min<uint64_t>(kPollMs, ms - passed)));
  }
}

void CancelAsync(winemu::IVssAsync* async, const char* step, uint64_t ms) {
  (void)async->Cancel();  // the wait below sees whether it stopped
  const uint64_t start = winemu::GetTickCount64();
  for (;;) {
    winemu::HRESULT status = 0;
    if (FAILED(async->QueryStatus(&status, nullptr)) || status != winemu::VSS_S_ASYNC_PENDING) {
      return;
    }
    if (winemu::GetTickCount64() - start >= ms) {
      TK_UNIT_LOG(kUnit, kLogWarning, "VSS step %s did not stop %lld ms after it was canceled",
                  step, static_cast<long long>(ms));
      return;
    }
    if (FAILED(async->Wait(kPollMs))) return;
  }
}

// Waits for an asynchronous step and releases it.
NimboStatus WaitForAsync(winemu::IVssAsync* async, const SnapshotSet* set, const char* step,
                         uint64_t timeout_ms, uint64_t cancel_wait_ms) {
  struct Release {
    winemu::IVssAsync* async;
    ~Release() { async->Release(); }
  } release{async};
  const uint64_t start = winemu::GetTickCount64();
  for (;;) {
    if (Cancelled(set)) {
      CancelAsync(async, step, cancel_wait_ms);
      return Fail(kStatusCanceled);
    }
    winemu::HRESULT hr = async->Wait(kPollMs);
    if (FAILED(hr)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "IVssAsync::Wait failed for %s: %08x", step, hr);
      return Fail(kStatusExternalFailure);
    }
    winemu::HRESULT status = 0;
    hr = async->QueryStatus(&status, nullptr);
    if (FAILED(hr)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "IVssAsync::QueryStatus failed for %s: %08x", step, hr);
      return Fail(kStatusExternalFailure);
    }
    if (status == winemu::VSS_S_ASYNC_CANCELLED) return Fail(kStatusCanceled);
    if (status != winemu::VSS_S_ASYNC_PENDING) {
      if (SUCCEEDED(status)) return kStatusSuccess;
      TK_UNIT_LOG(kUnit, kLogDebug, "VSS step %s failed: %08x", step, status);
      return Fail(kStatusExternalFailure);
    }
    if (winemu::GetTickCount64() - start >= timeout_ms) {
      CancelAsync(async, step, cancel_wait_ms);
      TK_UNIT_LOG(kUnit, kLogWarning, "VSS step %s did not finish in %lld ms", step,
                  static_cast<long long>(timeout_ms));
      return Fail(kStatusTimeoutOccurred);
    }
  }
}

WString FreeBstr(winemu::BSTR text) {
  WString out = text ? WString(text, winemu::SysStringLen(text)) : WString();
  winemu::SysFreeString(text);
  return out;
}

NimboStatus CheckWriterStatus(winemu::IVssBackupComponents* components, const SnapshotSet* set,
                              const char* after, bool* consistent, bool* writer_retryable) {
  *writer_retryable = false;
  winemu::IVssAsync* async = nullptr;
  winemu::HRESULT hr = components->GatherWriterStatus(&async);
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::GatherWriterStatus failed after %s: %08x",
                after, hr);
    return Fail(kStatusExternalFailure);
  }
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, WaitForAsync(async, set, "GatherWriterStatus", kStepTimeoutMs, kStepCancelWaitMs));
  struct FreeStatus {
    winemu::IVssBackupComponents* components;
    ~FreeStatus() { (void)components->FreeWriterStatus(); }  // nothing to do on its failure
  } free_status{components};
  uint32_t count = 0;
  hr = components->GetWriterStatusCount(&count);
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "IVssBackupComponents::GetWriterStatusCount failed after %s: %08x", after, hr);
    return Fail(kStatusExternalFailure);
  }
  size_t failed = 0;
  size_t non_retryable = 0;
  for (uint32_t i = 0; i < count; ++i) {
    winemu::VSS_ID instance;
    winemu::VSS_ID writer;
    winemu::BSTR name_text = nullptr;
    winemu::VSS_WRITER_STATE state = winemu::VSS_WS_UNKNOWN;
    winemu::HRESULT failure = 0;
    hr = components->GetWriterStatus(i, &instance, &writer, &name_text, &state, &failure);
    if (FAILED(hr)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::GetWriterStatus failed after %s: %08x",
                  after, hr);
      return Fail(kStatusExternalFailure);
    }
    WString name = FreeBstr(name_text);
    if (name.empty()) name = u"(unnamed)";
    if (state == winemu::VSS_WS_FAILED_AT_IDENTIFY) {
      TK_UNIT_LOG(kUnit, kLogWarning,
                  "[vss] writer %S failed to identify itself, error %08x: its application's "
                  "files in the snapshot are crash-consistent only",
                  name.c_str(), failure);
      *consistent = false;
    } else if (state >= winemu::VSS_WS_FAILED_AT_PREPARE_BACKUP &&
               state <= winemu::VSS_WS_FAILED_AT_BACKUP_SHUTDOWN) {
      ++failed;
      if (failure < winemu::VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT ||
          failure > winemu::VSS_E_WRITERERROR_RETRYABLE) {
        ++non_retryable;
      }
      TK_UNIT_LOG(kUnit, kLogWarning, "[vss] writer %S failed after %s: state %d, error %08x",
                  name.c_str(), after, static_cast<int>(state), failure);
    } else if (state == winemu::VSS_WS_UNKNOWN || failure < 0) {
      TK_UNIT_LOG(kUnit, kLogWarning,
                  "[vss] writer %S is in state %d after %s, error %08x: its application's "
                  "files in the snapshot may be crash-consistent only",
                  name.c_str(), static_cast<int>(state), after, failure);
      *consistent = false;
    }
  }
  *writer_retryable = failed > 0 && non_retryable == 0;
  if (failed > 0) {
    TK_UNIT_LOG(kUnit, kLogWarning,
                "[vss] %zu writer(s) failed after %s, the snapshot would not be "
                "application-consistent",
                failed, after);
    return Fail(kStatusExternalFailure);
  }
  return kStatusSuccess;
}

void DisableClusterSharedVolumeWriter(winemu::IVssBackupComponents* components) {
  uint32_t count = 0;
  if (FAILED(components->GetWriterMetadataCount(&count))) return;
  for (uint32_t i = 0; i < count; ++i) {
    winemu::VSS_ID instance;
    winemu::IVssExamineWriterMetadata* metadata = nullptr;
    if (FAILED(components->GetWriterMetadata(i, &instance, &metadata))) continue;
    winemu::VSS_ID identity_instance;
    winemu::VSS_ID writer;
    winemu::BSTR name_text = nullptr;
    const winemu::HRESULT hr =
        metadata->GetIdentity(&identity_instance, &writer, &name_text, nullptr, nullptr);
    metadata->Release();
    if (FAILED(hr)) continue;
    const WString name = FreeBstr(name_text);
    if (Lower(name) != u"cluster shared volume vss writer") continue;
    const winemu::HRESULT disabled = components->DisableWriterInstances(&identity_instance, 1);
    if (FAILED(disabled)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::DisableWriterInstances failed: %08x",
                  disabled);
    }
  }
}

struct AttemptFlags {
  bool inProgress = false;
  bool writerRetryable = false;
};

NimboStatus CreateVolumeSnapshot(SnapshotSet* set, const WString& volume, Snapshot* out,
                                 AttemptFlags* flags) {
  *flags = AttemptFlags{};
  bool consistent = true;
  if (Cancelled(set)) return Fail(kStatusCanceled);
  winemu::IVssBackupComponents* components = nullptr;
  winemu::HRESULT hr = winemu::CreateVssBackupComponents(&components);
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateVssBackupComponents failed: %08x", hr);
    return Fail(kStatusFailedToInitialize);
  }
  bool started = false;
  // Every failure releases the components object; from StartSnapshotSet on
  // it also aborts the backup.
  auto fail = [&](NimboStatus status) {
    if (started) {
      const winemu::HRESULT aborted = components->AbortBackup();
      if (FAILED(aborted)) {
        TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::AbortBackup failed: %08x", aborted);
      }
    }
    components->Release();
    return Fail(status);
  };
  auto failed_call = [&](const char* call, winemu::HRESULT code, NimboStatus status) {
    TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::%s failed: %08x", call, code);
    return fail(status);
  };
  hr = components->InitializeForBackup(nullptr);
  if (FAILED(hr)) return failed_call("InitializeForBackup", hr, kStatusFailedToInitialize);
  hr = components->SetContext(winemu::VSS_CTX_BACKUP);
  if (FAILED(hr)) return failed_call("SetContext", hr, kStatusExternalFailure);
  int32_t supported = 0;
  hr = components->IsVolumeSupported(winemu::GUID_NULL, volume.c_str(), &supported);
  if (FAILED(hr)) return failed_call("IsVolumeSupported", hr, kStatusExternalFailure);
  if (!supported) {
    TK_UNIT_LOG(kUnit, kLogDebug, "VSS does not support volume %S", volume.c_str());
    return fail(kStatusNotSupported);
  }
  winemu::IVssAsync* async = nullptr;
  hr = components->GatherWriterMetadata(&async);
  if (FAILED(hr)) return failed_call("GatherWriterMetadata", hr, kStatusExternalFailure);
  NimboStatus status =
      WaitForAsync(async, set, "GatherWriterMetadata", kStepTimeoutMs, kStepCancelWaitMs);
  if (status != kStatusSuccess) return fail(status);
  if (Cancelled(set)) return fail(kStatusCanceled);
  winemu::VSS_ID set_id;
  hr = components->StartSnapshotSet(&set_id);
  if (FAILED(hr)) {
    flags->inProgress = hr == winemu::VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    return failed_call("StartSnapshotSet", hr, kStatusThreadingErrorEncountered);
  }
  started = true;
  winemu::VSS_ID snapshot_id;
  hr = components->AddToSnapshotSet(volume.c_str(), winemu::GUID_NULL, &snapshot_id);
  if (FAILED(hr)) return failed_call("AddToSnapshotSet", hr, kStatusExternalFailure);
  DisableClusterSharedVolumeWriter(components);
  hr = components->SetBackupState(false, true, winemu::VSS_BT_COPY, false);
  if (FAILED(hr)) return failed_call("SetBackupState", hr, kStatusExternalFailure);
  const char* const steps[] = {"PrepareForBackup", "DoSnapshotSet"};
  for (const char* step : steps) {
    if (Cancelled(set)) return fail(kStatusCanceled);
    hr =
        step == steps[0] ? components->PrepareForBackup(&async) : components->DoSnapshotSet(&async);
    if (FAILED(hr)) return failed_call(step, hr, kStatusExternalFailure);
    status = WaitForAsync(async, set, step, kStepTimeoutMs, kStepCancelWaitMs);
    if (status != kStatusSuccess) return fail(status);
    status = CheckWriterStatus(components, set, step, &consistent, &flags->writerRetryable);
    if (status != kStatusSuccess) return fail(status);
  }
  winemu::VSS_SNAPSHOT_PROP properties;
  hr = components->GetSnapshotProperties(snapshot_id, &properties);
  if (FAILED(hr)) return failed_call("GetSnapshotProperties", hr, kStatusExternalFailure);
  WString device =
      properties.m_pwszSnapshotDeviceObject ? properties.m_pwszSnapshotDeviceObject : u"";
  winemu::VssFreeSnapshotProperties(&properties);
  if (device.empty()) {
    TK_UNIT_LOG(kUnit, kLogDebug, "The snapshot has no device object");
    return fail(kStatusExternalFailure);
  }
  out->components = components;
  out->id = snapshot_id;
  out->deviceObject = device;
  out->applicationConsistent = consistent;
  return kStatusSuccess;
}

// The retry rule around CreateVolumeSnapshot.
NimboStatus TakeSnapshot(SnapshotSet* set, const WString& volume, Snapshot* out) {
  size_t attempt = 1;
  bool writer_retried = false;
  bool deadline_set = false;
  uint64_t deadline = 0;
  for (;; ++attempt) {
    AttemptFlags flags;
    const NimboStatus status = CreateVolumeSnapshot(set, volume, out, &flags);
    if (status == kStatusSuccess) return status;
    if (!flags.inProgress) {
      if (!flags.writerRetryable || writer_retried) return Fail(status);
      writer_retried = true;
      deadline_set = false;
      TK_UNIT_LOG(kUnit, kLogInfo,
                  "[vss] a writer failed in a way that a new attempt may get past, trying "
                  "again (attempt %zu)",
                  attempt + 1);
      TK_UNIT_RETURN_IF_ERROR(kUnit, SleepCancellable(set, kWriterRetryWaitMs));
      continue;
    }
    const uint64_t now = winemu::GetTickCount64();
    if (!deadline_set) {
      deadline_set = true;
      deadline = now + kInProgressBudgetMs;
    }
    if (now >= deadline) {
      TK_UNIT_LOG(kUnit, kLogDebug,
                  "[vss] another snapshot set stayed in progress, gave up after %zu attempts",
                  attempt);
      return Fail(kStatusThreadingErrorEncountered);
    }
    TK_UNIT_LOG(kUnit, kLogDebug,
                "[vss] another snapshot set is in progress, waiting (attempt %zu)", attempt);
    TK_UNIT_RETURN_IF_ERROR(
        kUnit, SleepCancellable(set, std::min<uint64_t>(deadline - now, kInProgressWaitMs)));
  }
}

std::once_flag com_security_once;

}  // namespace

WString NormalizePath(const WString& path) {
  WString out = path;
  if (out.size() >= 4 && StartsWith(out, u"\\\\?\\") && !StartsWith(out, u"\\\\?\\UNC\\")) {
    out.erase(0, 4);
  }
  std::replace(out.begin(), out.end(), u'/', u'\\');
  return out;
}

NimboStatus ResolveVolume(const WString& path, WString* root, WString* volume_name) {
  const WString normal = NormalizePath(path);
  if (normal.size() <= 3 || !Letter(normal[0]) || normal[1] != u':' || normal[2] != u'\\') {
    return Fail(kStatusNotSupported);
  }
  const WString query = u"\\\\?\\" + normal;
  WString buffer(query.size() + 1, u'\0');
  if (!winemu::GetVolumePathNameW(query.c_str(), buffer.data(),
                                  static_cast<winemu::DWORD>(buffer.size()))) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusNotFound, winemu::GetLastError());
    return Fail(kStatusNotFound);
  }
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  WString volume_root = NormalizePath(buffer);
  if (volume_root.empty() || volume_root.back() != u'\\') volume_root.push_back(u'\\');
  const unsigned type = winemu::GetDriveTypeW(volume_root.c_str());
  if (type == winemu::DRIVE_NO_ROOT_DIR || type == winemu::DRIVE_REMOTE ||
      type == winemu::DRIVE_CDROM || type == winemu::DRIVE_RAMDISK) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Volume %S is not a local disk", volume_root.c_str());
    return Fail(kStatusNotSupported);
  }
  char16_t guid[261] = {};
  if (!winemu::GetVolumeNameForVolumeMountPointW(volume_root.c_str(), guid, 260)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusNotSupported, winemu::GetLastError());
    return Fail(kStatusNotSupported);
  }
  char16_t file_system[261] = {};
  if (!winemu::GetVolumeInformationW(guid, nullptr, 0, nullptr, nullptr, nullptr, file_system,
                                     260)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusNotSupported, winemu::GetLastError());
    return Fail(kStatusNotSupported);
  }
  const WString fs_name = Lower(file_system);
  if (fs_name != u"ntfs" && fs_name != u"refs") {
    TK_UNIT_LOG(kUnit, kLogDebug, "Volume %S is %ls, not NTFS or ReFS", volume_root.c_str(),
                file_system);
    return Fail(kStatusNotSupported);
  }
  *root = volume_root;
  *volume_name = guid;
  return kStatusSuccess;
}

NimboStatus GetVolumeRelativePath(const WString& path, const WString& root, WString* relative) {
  const bool prefixed = StartsWith(path, u"\\\\?\\");
  if (prefixed && path.find(u'/') != WString::npos) return Fail(kStatusInvalidInput);
  const WString normal = NormalizePath(path);
  const WString normal_root = NormalizePath(root);
  if (normal.empty() || normal_root.empty() || normal_root.back() != u'\\') {
    return Fail(kStatusInvalidParameter);
  }
  if (normal_root.size() >= normal.size() || !StartsWithNoCase(normal, normal_root)) {
    return Fail(kStatusInvalidInput);
  }
  const WString rest = normal.substr(normal_root.size());
  if (rest.find(u':') != WString::npos) return Fail(kStatusInvalidInput);
  size_t begin = 0;
  for (;;) {
    const size_t end = rest.find(u'\\', begin);
    const WString part = rest.substr(begin, end == WString::npos ? WString::npos : end - begin);
    if (part.empty() || part == u"." || part == u"..") return Fail(kStatusInvalidInput);
    if (!prefixed && (part.back() == u'.' || part.back() == u' ')) {
      return Fail(kStatusInvalidInput);
    }
    if (end == WString::npos) break;
    begin = end + 1;
  }
  *relative = rest;
  return kStatusSuccess;
}

NimboStatus CheckNoReparsePoints(const WString& path, size_t start, const WString& prefix,
                                 const WString& reported) {
  if (start >= path.size()) return Fail(kStatusInvalidInput);
  auto check = [&](const WString& component) {
    const WString full = prefix + component;
    const winemu::DWORD attributes = winemu::GetFileAttributesW(full.c_str());
    if (attributes == winemu::INVALID_FILE_ATTRIBUTES) {
      TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusNotFound, winemu::GetLastError());
      return Fail(kStatusNotFound);
    }
    if (attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) {
      TK_UNIT_LOG(kUnit, kLogDebug,
                  "Cannot read %S from a snapshot, it goes through a reparse point at %S",
                  reported.c_str(), full.c_str());
      return Fail(kStatusNotSupported);
    }
    return kStatusSuccess;
  };
  for (size_t at = path.find(u'\\', start); at != WString::npos; at = path.find(u'\\', at + 1)) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, check(path.substr(0, at)));
  }
  return check(path);
}

void CreateSnapshotSet(SnapshotSetPtr& out, CancelPredicate cancel) {
  out.reset(new SnapshotSet);
  out->cancel = std::move(cancel);
}

NimboStatus GetSnapshotPath(const SnapshotSetPtr& set, const WString& path, WString* snapshot_path,
                            bool* consistent) {
  if (snapshot_path) snapshot_path->clear();
  if (consistent) *consistent = false;
  if (!set || snapshot_path == nullptr) return Fail(kStatusObjectIsNotInitialized);
  WString root;
  WString volume;
  TK_UNIT_RETURN_IF_ERROR(kUnit, ResolveVolume(path, &root, &volume));
  WString relative;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetVolumeRelativePath(path, root, &relative));
  const WString normal = NormalizePath(path);
  TK_UNIT_RETURN_IF_ERROR(kUnit, CheckNoReparsePoints(normal, root.size(), u"\\\\?\\", path));

  const WString key = Lower(volume);
  auto held = set->snapshots.find(key);
  if (held == set->snapshots.end()) {
    auto failed = set->failedVolumes.find(key);
    if (failed != set->failedVolumes.end()) return Fail(failed->second);
    if (!set->comAttempted) {
      const winemu::HRESULT hr = winemu::CoInitializeEx(nullptr, winemu::COINIT_MULTITHREADED);
      if (hr == winemu::RPC_E_CHANGED_MODE) {
        // COM runs in another model on this thread; nothing is owed.
      } else if (FAILED(hr)) {
        TK_UNIT_LOG(kUnit, kLogDebug, "CoInitializeEx failed: %08x", hr);
        return Fail(kStatusFailedToInitialize);
      } else {
        set->comInitialised = true;
        set->comThread = std::this_thread::get_id();
      }
      set->comAttempted = true;
    }
    std::call_once(com_security_once, [] {
      const winemu::HRESULT hr = winemu::CoInitializeSecurity(
          nullptr, -1, nullptr, nullptr, winemu::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
          winemu::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, winemu::EOAC_NONE, nullptr);
      TK_UNIT_LOG(kUnit, kLogDebug, "CoInitializeSecurity for snapshots returned: %08x", hr);
    });
    const uint64_t start = winemu::GetTickCount64();
    Snapshot snapshot;
    const NimboStatus status = TakeSnapshot(set.get(), volume, &snapshot);
    if (status != kStatusSuccess) {
      if (status != kStatusCanceled && status != kStatusShuttingDown) {
        set->failedVolumes[key] = status;
        TK_UNIT_LOG(kUnit, kLogInfo, "[vss] no snapshot of %S, its files are not tried again: %s",
                    volume.c_str(), NimboStatusToString(status));
      }
      return Fail(status);
    }
    TK_UNIT_LOG(kUnit, kLogInfo, "[vss] took a snapshot of %S in %lld ms", volume.c_str(),
                static_cast<long long>(winemu::GetTickCount64() - start));
    held = set->snapshots.emplace(key, snapshot).first;
  }

  WString device = held->second.deviceObject;
  while (!device.empty() && device.back() == u'\\') device.pop_back();
  if (device.empty()) return Fail(kStatusInvalidParameter);
  WString composed = device + u"\\" + relative;
  TK_UNIT_RETURN_IF_ERROR(kUnit, CheckNoReparsePoints(composed, device.size() + 1, u"", path));
  *snapshot_path = composed;
  if (consistent) *consistent = held->second.applicationConsistent;
  return kStatusSuccess;
}

void ReleaseSnapshots(SnapshotSet* set) {
  if (set == nullptr) return;
  for (auto& [key, snapshot] : set->snapshots) {
    winemu::IVssAsync* async = nullptr;
    const winemu::HRESULT hr = snapshot.components->BackupComplete(&async);
    if (FAILED(hr)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::BackupComplete failed: %08x", hr);
    } else {
      const NimboStatus status = WaitForAsync(
          async, nullptr, "BackupComplete", kBackupCompleteTimeoutMs, kBackupCompleteCancelWaitMs);
      if (status != kStatusSuccess) {
        TK_UNIT_LOG(kUnit, kLogDebug, "VSS step BackupComplete ended with %s",
                    NimboStatusToString(status));
      }
    }
    int32_t deleted = 0;
    winemu::VSS_ID not_deleted;
    const winemu::HRESULT removed = snapshot.components->DeleteSnapshots(
        snapshot.id, winemu::VSS_OBJECT_SNAPSHOT, 1, &deleted, &not_deleted);
    if (FAILED(removed)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::DeleteSnapshots failed: %08x", removed);
    }
    snapshot.components->Release();
  }
  set->snapshots.clear();
  set->failedVolumes.clear();
}

void DeleteSnapshotSet(SnapshotSet* set) {
  if (set == nullptr) return;
  ReleaseSnapshots(set);
  if (set->comInitialised) {
    if (set->comThread == std::this_thread::get_id()) {
      winemu::CoUninitialize();
    } else {
      TK_UNIT_LOG(kUnit, kLogDebug,
                  "The snapshot set is deleted on another thread than the one that "
                  "initialised COM for it; COM stays as it is");
    }
  }
  delete set;
}

}  // namespace Vss

// The snapshot keeper of one volume.
#include "protections/rollback/rollback_manager.h"

#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging/unit_trace.h"
#include "protections/rollback/rollback_utils.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/wmi/com.h"

using namespace winemu;

namespace Rollback {
namespace {

constexpr char kUnit[] = "RollbackManager";
constexpr char16_t kRecordPrefix[] = u"Snapshot";
constexpr uint32_t kVssWaitMs = 300000;

WString GuidText(const GUID& g) { return RollbackUtils::GuidToString(g); }

WString RecordName(uint64_t index) {
  char digits[32];
  std::snprintf(digits, sizeof(digits), "%020" PRIu64, index);
  return WString(kRecordPrefix) + Utf8ToUtf16(digits);
}

// COM on the calling thread for one operation.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// The process's COM security, set once at start-up before anything of the
// process uses COM: the writers a snapshot asks call back into the process,
// and only the first setting of the process counts.
class ProcessComSecurity {
 public:
  ProcessComSecurity() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "CoInitialize failed: %08x", static_cast<unsigned>(com));
      return;
    }
    const HRESULT security =
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(security)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "CoInitializeSecurity failed: %08x",
                  static_cast<unsigned>(security));
      return;
    }
    initialized_ = true;
  }
  bool initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
};
const ProcessComSecurity kComSecurity;

// Waits for an asynchronous step and gives its outcome.
HRESULT WaitStep(IVssAsync* async) {
  HRESULT hr = async->Wait(kVssWaitMs);
  if (FAILED(hr)) {
    async->Release();
    return hr;
  }
  HRESULT status = S_OK;
  hr = async->QueryStatus(&status, nullptr);
  if (FAILED(hr)) status = hr;
  if (status == VSS_S_ASYNC_PENDING) {
    (void)async->Cancel();
    status = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  } else if (status == VSS_S_ASYNC_CANCELLED) {
    status = E_ABORT;
  } else if (status == VSS_S_ASYNC_FINISHED) {
    status = S_OK;
  }
  async->Release();
  return status;
}

// Backup components in a context that lists every snapshot.
HRESULT OpenAll(IVssBackupComponents** out, NimboStatus* status, const WString& guid) {
  HRESULT hr = CreateVssBackupComponents(out);
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateVssBackupComponents failed: %x for guid: %S",
                static_cast<unsigned>(hr), guid.c_str());
    *status = kStatusFailedToInitialize;
    return hr;
  }
  hr = (*out)->InitializeForBackup();
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "IVssBackupComponents::InitializeForBackup failed: %x for guid: %S",
                static_cast<unsigned>(hr), guid.c_str());
    *status = kStatusFailedToInitialize;
    return hr;
  }
  hr = (*out)->SetContext(VSS_CTX_ALL);
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::SetContext failed: %x for guid: %S",
                static_cast<unsigned>(hr), guid.c_str());
    *status = kStatusExternalFailure;
  }
  return hr;
}

bool RangesMeet(int64_t before, int64_t after, int64_t start, int64_t end) {
  // A snapshot during which nothing was journaled is a point: one at the
  // very start of the range holds the state the range starts from.
  if (before == after) return start < before && before < end;
  return (before <= start && start < after) || (before < end && end <= after) ||
         (start <= before && after <= end);
}

// The one thread that takes the snapshots of every manager, each due at its
// own time on the installed clock: it waits for the earliest and takes them
// one after the other. It starts with the first manager and ends with the
// last (a later first one starts another).
class SnapshotThread {
 public:
  static SnapshotThread& Get() {
    static SnapshotThread* keeper = new SnapshotThread();  // lives to the end
    return *keeper;
  }

  // The manager's first snapshot is due now.
  void Add(RollbackManager* manager) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.push_back(Entry{manager, GetTickCount64(), false});
    ++changes_;
    if (!thread_.joinable()) {
      const uint64_t generation = ++generation_;
      thread_ = std::thread([this, generation] { Run(generation); });
    }
    wake_.notify_all();
  }

  // The manager's next snapshot is due now.
  void Request(RollbackManager* manager) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& entry : entries_) {
      if (entry.manager == manager) entry.requested = true;
    }
    ++changes_;
    wake_.notify_all();
  }

  // Once no snapshot of the manager is in progress; the last one ends the
  // thread.
  void Remove(RollbackManager* manager) {
    std::thread ending;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return taking_ != manager; });
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return entry.manager == manager; }),
                     entries_.end());
      ++changes_;
      if (entries_.empty() && thread_.joinable()) {
        ++generation_;  // the running thread's generation ends
        ending = std::move(thread_);
      }
      wake_.notify_all();
    }
    if (ending.joinable()) ending.join();
  }

 private:
  struct Entry {
    RollbackManager* manager;
    uint64_t dueMs;  // GetTickCount64 of the installed clock
    bool requested;  // a rollback deleted a snapshot
  };

  void Run(uint64_t generation) {
    (void)pthread_setname_np(pthread_self(), "RollbackManager");
    std::unique_lock<std::mutex> hold(lock_);
    while (generation_ == generation) {
      const uint64_t now = GetTickCount64();
      Entry* due = nullptr;
      uint64_t earliest = UINT64_MAX;
      for (Entry& entry : entries_) {
        if (entry.requested || entry.dueMs <= now) {
          due = &entry;
          break;
        }
        earliest = std::min(earliest, entry.dueMs);
      }
      if (due == nullptr) {
        const uint64_t seen = changes_;
        (void)WaitForMs(wake_, hold, earliest == UINT64_MAX ? UINT64_MAX : earliest - now,
                        [&] { return generation_ != generation || changes_ != seen; });
        continue;
      }
      RollbackManager* manager = due->manager;
      if (due->requested) {
        TK_UNIT_LOG(kUnit, kLogInfo, "A rollback deleted a snapshot: taking a new one");
      }
      due->requested = false;
      taking_ = manager;
      hold.unlock();
      bool retry_early = false;
      const NimboStatus status = manager->TakeSnapshot(retry_early);
      const int64_t wait = status != kStatusSuccess && retry_early ? kSnapshotRetrySeconds
                                                                   : manager->PeriodSeconds();
      hold.lock();
      taking_ = nullptr;
      for (Entry& entry : entries_) {
        if (entry.manager == manager) {
          entry.dueMs = GetTickCount64() + static_cast<uint64_t>(wait) * 1000;
        }
      }
      wake_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable_any wake_;
  std::vector<Entry> entries_;
  RollbackManager* taking_ = nullptr;  // whose snapshot is in progress
  uint64_t changes_ = 0;               // managers added, removed or asking
  uint64_t generation_ = 0;            // the running thread's, while it runs
  std::thread thread_;
};

}  // namespace

RollbackManager::RollbackManager(const WString& volume_path, const WString& service_key_path,
                                 int64_t period_seconds)
    : volumePath_(volume_path), periodSeconds_(period_seconds) {
  if (periodSeconds_ < kMinSnapshotPeriodSeconds) {
    TK_UNIT_LOG(kUnit, kLogError, "Snapshot period %llds is below minimum, using %llds",
                static_cast<long long>(periodSeconds_),
                static_cast<long long>(kMinSnapshotPeriodSeconds));
    periodSeconds_ = kMinSnapshotPeriodSeconds;
  }
  USN_JOURNAL_DATA_V1 journal;
  status_ = RollbackUsnUtils::QueryUsnJournal(volumePath_, journal);
  if (status_ != kStatusSuccess) return;
  if (journal.MinSupportedMajorVersion > 3 || journal.MaxSupportedMajorVersion < 2) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unsupported journal format: %u %u",
                journal.MinSupportedMajorVersion, journal.MaxSupportedMajorVersion);
    status_ = kStatusNotSupported;
    return;
  }
  const size_t colon = volumePath_.find(u':');
  if (colon == WString::npos || colon == 0) {
    status_ = kStatusInvalidParameter;
    return;
  }
  volumeRoot_ = volumePath_.substr(colon - 1) + u"\\";
  char16_t guid_path[128] = {};
  if (!GetVolumeNameForVolumeMountPointW(volumeRoot_.c_str(), guid_path, 128)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetVolumeNameForVolumeMountPointW failed: %u", GetLastError());
    status_ = kStatusExternalFailure;
    return;
  }
  volumeGuidPath_ = guid_path;
  const size_t open = volumeGuidPath_.find(u'{');
  const size_t close = volumeGuidPath_.find(u'}');
  if (open == WString::npos || close == WString::npos || close < open) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Incorrect format of guid volume path: %S",
                volumeGuidPath_.c_str());
    status_ = kStatusInvalidValue;
    return;
  }
  recordsKeyPath_ = service_key_path + u"\\Rollback\\" + volumeGuidPath_.substr(open, close - open);
  const LSTATUS created = RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, recordsKeyPath_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &recordsKey_, nullptr);
  if (created != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegCreateKeyExW failed: %d for key: %S",
                static_cast<int>(created), recordsKeyPath_.c_str());
    recordsKey_ = nullptr;
    status_ = kStatusFailedToInitialize;
    return;
  }
  for (const WString& name : PrefixedNames()) {
    // Names continue after the prefix with decimal digits; any other name
    // never gives an index, and new names never reuse an existing one.
    uint64_t index = 0;
    bool digits = name.size() > 8;
    for (size_t i = 8; i < name.size() && digits; ++i) {
      if (name[i] < u'0' || name[i] > u'9')
        digits = false;
      else
        index = index * 10 + static_cast<uint64_t>(name[i] - u'0');
    }
    if (digits) lastIndex_ = std::max(lastIndex_, index);
  }
  status_ = kStatusSuccess;
  running_ = true;
  SnapshotThread::Get().Add(this);
}

RollbackManager::~RollbackManager() {
  if (running_) SnapshotThread::Get().Remove(this);
  if (recordsKey_ != nullptr) {
    const LSTATUS closed = RegCloseKey(recordsKey_);
    if (closed != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogWarning, "RegCloseKey failed: %d", static_cast<int>(closed));
    }
  }
}

void RollbackManager::RequestSnapshot() { SnapshotThread::Get().Request(this); }

NimboStatus RollbackManager::TakeSnapshot(bool& retry_early) {
  retry_early = false;
  TK_UNIT_LOG(kUnit, kLogInfo, "Taking snapshot...");
  if (!kComSecurity.initialized()) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "Warning: COM security has not been correctly initialized, snapshot might not be "
                "complete.");
  }
  USN_JOURNAL_DATA_V1 before;
  TK_RETURN_IF_ERROR(RollbackUsnUtils::QueryUsnJournal(volumePath_, before));
  const uint64_t time_before = GetSystemTimeAsFileTime();
  ComScope com;
  if (FAILED(com.result())) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CoInitialize failed: %x for volume: %S",
                static_cast<unsigned>(com.result()), volumePath_.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToInitialize);
  }
  IVssBackupComponents* c = nullptr;
  HRESULT hr = CreateVssBackupComponents(&c);
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CreateVssBackupComponents failed: %x for volume: %S",
                static_cast<unsigned>(hr), volumePath_.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToInitialize);
  }
  struct Release {
    IVssBackupComponents* c;
    ~Release() { c->Release(); }
  } release{c};
  auto failed = [&](const char* step, NimboStatus status, bool abort) {
    TK_UNIT_LOG(kUnit, kLogDebug, "%s failed: %x for volume: %S", step, static_cast<unsigned>(hr),
                volumePath_.c_str());
    if (abort) {
      const HRESULT aborted = c->AbortBackup();
      if (FAILED(aborted)) {
        TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::AbortBackup failed: %x for volume: %S",
                    static_cast<unsigned>(aborted), volumePath_.c_str());
      }
    }
    return TK_UNIT_FAIL(kUnit, status);
  };
  if (FAILED(hr = c->InitializeForBackup())) {
    return failed("IVssBackupComponents::InitializeForBackup", kStatusFailedToInitialize, false);
  }
  if (FAILED(hr = c->SetContext(VSS_CTX_CLIENT_ACCESSIBLE_WRITERS))) {
    return failed("IVssBackupComponents::SetContext", kStatusExternalFailure, false);
  }
  IVssAsync* async = nullptr;
  if (FAILED(hr = c->GatherWriterMetadata(&async)) || FAILED(hr = WaitStep(async))) {
    return failed("IVssBackupComponents::GatherWriterMetadata", kStatusExternalFailure, false);
  }
  VSS_ID set_id;
  if (FAILED(hr = c->StartSnapshotSet(&set_id))) {
    retry_early = hr == VSS_E_SNAPSHOT_SET_IN_PROGRESS;
    return failed("IVssBackupComponents::StartSnapshotSet", kStatusThreadingErrorEncountered,
                  false);
  }
  VSS_ID snapshot_id;
  if (FAILED(hr = c->AddToSnapshotSet(volumeRoot_.c_str(), GUID_NULL, &snapshot_id))) {
    return failed("IVssBackupComponents::AddToSnapshotSet", kStatusExternalFailure, true);
  }
  uint32_t writers = 0;
  if (SUCCEEDED(c->GetWriterMetadataCount(&writers))) {
    for (uint32_t i = 0; i < writers; ++i) {
      VSS_ID instance;
      IVssExamineWriterMetadata* metadata = nullptr;
      if (FAILED(c->GetWriterMetadata(i, &instance, &metadata)) || metadata == nullptr) continue;
      VSS_ID instance_id, writer_id;
      BSTR name = nullptr;
      if (SUCCEEDED(metadata->GetIdentity(&instance_id, &writer_id, &name, nullptr, nullptr)) &&
          name != nullptr) {
        WString text(name);
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char16_t ch) { return ch >= u'a' && ch <= u'z' ? ch - 32 : ch; });
        if (text == u"CLUSTER SHARED VOLUME VSS WRITER" &&
            SUCCEEDED(c->DisableWriterInstances(&instance_id, 1))) {
          TK_UNIT_LOG(kUnit, kLogDebug, "Successfully disabled Cluster Shared Volume VSS Writer");
        }
        SysFreeString(name);
      }
      metadata->Release();
    }
  }
  if (FAILED(hr = c->SetBackupState(false, true, VSS_BT_COPY, false))) {
    return failed("IVssBackupComponents::SetBackupState", kStatusExternalFailure, true);
  }
  if (FAILED(hr = c->PrepareForBackup(&async)) || FAILED(hr = WaitStep(async))) {
    return failed("IVssBackupComponents::PrepareForBackup", kStatusExternalFailure, true);
  }
  if (FAILED(hr = c->DoSnapshotSet(&async)) || FAILED(hr = WaitStep(async))) {
    return failed("IVssBackupComponents::DoSnapshotSet", kStatusExternalFailure, true);
  }
  USN_JOURNAL_DATA_V1 after;
  const NimboStatus queried = RollbackUsnUtils::QueryUsnJournal(volumePath_, after);
  if (queried != kStatusSuccess) {
    (void)DeleteSnapshot(snapshot_id);
    return queried;
  }
  const uint64_t time_after = GetSystemTimeAsFileTime();
  VSS_SNAPSHOT_PROP properties;
  if (FAILED(hr = c->GetSnapshotProperties(snapshot_id, &properties))) {
    return failed("IVssBackupComponents::GetSnapshotProperties", kStatusExternalFailure, false);
  }
  const NimboStatus written =
      WriteRecord(properties.m_SnapshotId, before, after, time_before, time_after);
  VssFreeSnapshotProperties(&properties);
  if (written == kStatusSuccess) TK_UNIT_LOG(kUnit, kLogInfo, "Snapshot successfully taken.");
  return written;
}

std::vector<WString> RollbackManager::PrefixedNames() {
  std::vector<WString> names;
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    DWORD length = 256;
    const LSTATUS status =
        RegEnumValueW(recordsKey_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;
    WString text(name, length);
    if (text.rfind(kRecordPrefix, 0) == 0) names.push_back(std::move(text));
  }
  return names;
}

void RollbackManager::ReadRecords(SnapshotRecords& out, bool with_data, uint64_t limit) {
  out.clear();
  DWORD count = 0, longest = 0;
  LSTATUS status = RegQueryInfoKeyW(recordsKey_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &count, &longest, nullptr, nullptr, nullptr);
  if (status != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S",
                static_cast<int>(status), recordsKeyPath_.c_str());
    return;
  }
  std::vector<char16_t> name(longest + 1);
  for (DWORD index = 0; index < count && out.size() < limit; ++index) {
    DWORD name_length = longest + 1;
    std::vector<uint8_t> head(kSnapshotRecordBytes);
    DWORD size = static_cast<DWORD>(head.size());
    DWORD type = 0;
    status = RegEnumValueW(recordsKey_, index, name.data(), &name_length, nullptr, &type,
                           head.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // Longer than a record: its first bytes decide all the same.
      head.resize(size);
      name_length = longest + 1;
      status = RegEnumValueW(recordsKey_, index, name.data(), &name_length, nullptr, &type,
                             head.data(), &size);
    }
    if (status != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegEnumValueW failed: %d for key: %S and index: %u",
                  static_cast<int>(status), recordsKeyPath_.c_str(), index);
      continue;
    }
    const WString value_name(name.data(), name_length);
    uint32_t reserved = 1;
    if (size >= 4) std::memcpy(&reserved, head.data(), 4);
    if (size < 4 || reserved != 0 || value_name.rfind(kRecordPrefix, 0) != 0) continue;
    SnapshotRecord record;
    record.name = value_name;
    if (with_data) {
      DWORD data_size = sizeof(record.data);
      status = RegGetValueW(recordsKey_, nullptr, value_name.c_str(), RRF_RT_REG_BINARY, nullptr,
                            &record.data, &data_size);
      if (status != ERROR_SUCCESS || data_size != sizeof(record.data)) {
        TK_UNIT_LOG(kUnit, kLogDebug, "RegGetValueW failed: %d for key: %S and value: %S",
                    static_cast<int>(status), recordsKeyPath_.c_str(), value_name.c_str());
        continue;
      }
    }
    out.emplace(value_name, record);
  }
}

NimboStatus RollbackManager::WriteRecord(const VSS_ID& snapshot_id,
                                         const USN_JOURNAL_DATA_V1& before,
                                         const USN_JOURNAL_DATA_V1& after, uint64_t time_before,
                                         uint64_t time_after) {
  NimboStatus status = kStatusSuccess;
  if (before.UsnJournalID != after.UsnJournalID) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "Journal id changed while taking snapshot: %llx != %llx for volume: %S",
                static_cast<unsigned long long>(before.UsnJournalID),
                static_cast<unsigned long long>(after.UsnJournalID), volumeGuidPath_.c_str());
    status = kStatusOverflowDetected;
  } else if (before.NextUsn > after.NextUsn) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Incorrect usn range: %llx > %llx for volume: %S",
                static_cast<unsigned long long>(before.NextUsn),
                static_cast<unsigned long long>(after.NextUsn), volumeGuidPath_.c_str());
    status = kStatusInvalidValue;
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Adding snapshot with usn stamps: %llu %llu",
                static_cast<unsigned long long>(before.NextUsn),
                static_cast<unsigned long long>(after.NextUsn));
    std::lock_guard<std::mutex> hold(recordsLock_);
    SnapshotRecordData data;
    data.snapshotId = snapshot_id;
    data.journalId = before.UsnJournalID;
    data.usnBefore = before.NextUsn;
    data.usnAfter = after.NextUsn;
    data.timeBefore = time_before;
    data.timeAfter = time_after;
    const uint64_t index = ++lastIndex_;
    const LSTATUS set =
        RegSetValueExW(recordsKey_, RecordName(index).c_str(), 0, REG_BINARY, &data, sizeof(data));
    if (set != ERROR_SUCCESS) {
      TK_UNIT_LOG(kUnit, kLogDebug,
                  "RegSetKeyValueW failed: %d for snapshot data with index: %llu and key: %S",
                  static_cast<int>(set), static_cast<unsigned long long>(index),
                  recordsKeyPath_.c_str());
      status = kStatusFailedToSetRegistryValue;
    } else {
      (void)PruneRecords(before.UsnJournalID);
      return kStatusSuccess;
    }
  }
  (void)DeleteSnapshot(snapshot_id);
  return TK_UNIT_FAIL(kUnit, status);
}

NimboStatus RollbackManager::PruneRecords(uint64_t journal_id) {
  NimboStatus last = kStatusSuccess;
  SnapshotRecords records;
  ReadRecords(records, true);
  for (const auto& [name, record] : records) {
    const bool other_journal = record.data.journalId != journal_id;
    const bool gone = GetSnapshotDevice(record.data.snapshotId, nullptr) == kStatusNotFound;
    if (!other_journal && !gone) continue;
    const NimboStatus deleted =
        DeleteRecord(name, other_journal && !gone ? &record.data.snapshotId : nullptr);
    if (deleted != kStatusSuccess) last = deleted;
  }
  ReadRecords(records, true);
  for (auto it = records.begin(); records.size() > kMaxSnapshots && it != records.end();) {
    const NimboStatus deleted = DeleteRecord(it->first, &it->second.data.snapshotId);
    if (deleted != kStatusSuccess) last = deleted;
    it = records.erase(it);
  }
  return last;
}

NimboStatus RollbackManager::DeleteRecord(const WString& name, const VSS_ID* snapshot_id) {
  NimboStatus status = kStatusSuccess;
  if (snapshot_id != nullptr) status = DeleteSnapshot(*snapshot_id);
  const LSTATUS deleted = RegDeleteValueW(recordsKey_, name.c_str());
  if (deleted != ERROR_SUCCESS) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegDeleteValueW failed: %d for key: %S and value: %S",
                static_cast<int>(deleted), recordsKeyPath_.c_str(), name.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToDeleteRegistryKey);
  }
  return status;
}

NimboStatus RollbackManager::GetSnapshotDevice(const VSS_ID& snapshot_id, WString* device) {
  const WString guid = GuidText(snapshot_id);
  ComScope com;
  if (FAILED(com.result())) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CoInitialize failed: %x for guid: %S",
                static_cast<unsigned>(com.result()), guid.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToInitialize);
  }
  IVssBackupComponents* c = nullptr;
  NimboStatus status = kStatusSuccess;
  HRESULT hr = OpenAll(&c, &status, guid);
  if (FAILED(hr)) {
    if (c) c->Release();
    return TK_UNIT_FAIL(kUnit, status);
  }
  VSS_SNAPSHOT_PROP properties;
  hr = c->GetSnapshotProperties(snapshot_id, &properties);
  c->Release();
  if (hr == VSS_E_OBJECT_NOT_FOUND) return kStatusNotFound;
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "IVssBackupComponents::GetSnapshotProperties failed: %x for guid: %S",
                static_cast<unsigned>(hr), guid.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  if (device != nullptr) *device = properties.m_pwszSnapshotDeviceObject;
  VssFreeSnapshotProperties(&properties);
  return kStatusSuccess;
}

NimboStatus RollbackManager::DeleteSnapshot(const VSS_ID& snapshot_id) {
  const WString guid = GuidText(snapshot_id);
  ComScope com;
  if (FAILED(com.result())) {
    TK_UNIT_LOG(kUnit, kLogDebug, "CoInitialize failed: %x for guid: %S",
                static_cast<unsigned>(com.result()), guid.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToInitialize);
  }
  IVssBackupComponents* c = nullptr;
  NimboStatus status = kStatusSuccess;
  HRESULT hr = OpenAll(&c, &status, guid);
  if (FAILED(hr)) {
    if (c) c->Release();
    return TK_UNIT_FAIL(kUnit, status);
  }
  int32_t deleted = 0;
  VSS_ID not_deleted;
  hr = c->DeleteSnapshots(snapshot_id, VSS_OBJECT_SNAPSHOT, 1, &deleted, &not_deleted);
  c->Release();
  if (FAILED(hr)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "IVssBackupComponents::DeleteSnapshots failed: %x for guid: %S",
                static_cast<unsigned>(hr), guid.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToDeleteFile);
  }
  if (deleted == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug,
                "IVssBackupComponents::DeleteSnapshots returned deleted count: 0");
    return TK_UNIT_FAIL(kUnit, kStatusFailedToDeleteFile);
  }
  return kStatusSuccess;
}

LastRollbackRange RollbackManager::LastRollback(int mode) {
  std::lock_guard<std::mutex> hold(recordsLock_);
  return lastRollback_[mode == 0 ? 0 : 1];
}

NimboStatus RollbackManager::Rollback(uint64_t journal_id, int64_t start_usn,
                                      FileRevertAction* action, SRollbackResultSummary& summary,
                                      RegistryRestore* registry, int mode) {
  const uint64_t reference_time = GetSystemTimeAsFileTime();
  USN_JOURNAL_DATA_V1 journal;
  TK_RETURN_IF_ERROR(RollbackUsnUtils::QueryUsnJournal(volumePath_, journal));
  if (journal.UsnJournalID != journal_id) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Usn journal changed: %llx != %llx",
                static_cast<unsigned long long>(journal_id),
                static_cast<unsigned long long>(journal.UsnJournalID));
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  int64_t start = start_usn;
  const int64_t end = journal.NextUsn;
  TK_UNIT_LOG(kUnit, kLogDebug, "Starting rollback with original usn stamps: %llu %llu",
              static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  std::lock_guard<std::mutex> hold(recordsLock_);
  LastRollbackRange& last = lastRollback_[mode == 0 ? 0 : 1];
  if (last.startJournalId == journal_id && last.endJournalId == journal_id &&
      ((last.startUsn >= start && last.startUsn < end) ||
       (last.endUsn > start && last.endUsn <= end) ||
       (start >= last.startUsn && end <= last.endUsn))) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Second malware detected %llu %llu %llu %llu",
                static_cast<unsigned long long>(last.startUsn),
                static_cast<unsigned long long>(last.endUsn),
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    start = std::min(start, last.startUsn);
  }
  SnapshotRecords records;
  ReadRecords(records, true);
  WString device;
  bool deleted_snapshot = false;
  for (auto it = records.rbegin(); it != records.rend() && device.empty(); ++it) {
    const SnapshotRecordData& data = it->second.data;
    if (data.journalId != journal_id || RangesMeet(data.usnBefore, data.usnAfter, start, end)) {
      if (data.journalId == journal_id) {
        TK_UNIT_LOG(kUnit, kLogDebug,
                    "Usn ranges overlaps, snapshot will be deleted: %llu %llu %llu %llu",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                    static_cast<unsigned long long>(data.usnBefore),
                    static_cast<unsigned long long>(data.usnAfter));
      }
      const bool exists = GetSnapshotDevice(data.snapshotId, nullptr) == kStatusSuccess;
      (void)DeleteRecord(it->first, exists ? &data.snapshotId : nullptr);
      deleted_snapshot = true;
      continue;
    }
    WString found;
    const NimboStatus located = GetSnapshotDevice(data.snapshotId, &found);
    if (located == kStatusNotFound) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Snapshot not found");
      (void)DeleteRecord(it->first, nullptr);
    } else if (located == kStatusSuccess) {
      device = found;
    }
  }
  NimboStatus status = kStatusSuccess;
  if (device.empty()) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Cannot find any suitable snapshot for rollback of volume: %S",
                volumePath_.c_str());
    status = TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  } else {
    if (action != nullptr) {
      TK_UNIT_LOG(kUnit, kLogInfo, "Starting%s rollback of volume: %S",
                  mode == 0 ? " diagnostic" : "", volumePath_.c_str());
      RollbackVolume::RollbackVolumeFiles(device, volumePath_, journal_id, start, end, *action,
                                          summary);
    }
    if (registry != nullptr) {
      TK_UNIT_LOG(kUnit, kLogInfo, "Starting%s rollback of registry",
                  mode == 0 ? " diagnostic" : "");
      const NimboStatus restored = registry->Restore(device, reference_time);
      if (restored != kStatusSuccess) status = restored;
    }
  }
  if (!device.empty()) {
    last.startUsn = start;
    last.startJournalId = journal_id;
    USN_JOURNAL_DATA_V1 now;
    if (RollbackUsnUtils::QueryUsnJournal(volumePath_, now) == kStatusSuccess) {
      last.endUsn = now.NextUsn;
      last.endJournalId = now.UsnJournalID;
    }
  }
  // The thread takes the records lock only to write a record, never while
  // it holds the wait lock.
  if (deleted_snapshot) RequestSnapshot();
  return status;
}

}  // namespace Rollback

// File rollback of a sandbox volume: 1,000 files of 16 KiB overwritten
// after a persistent snapshot and brought back from it by the production
// restore (journal read, merge, open by id on both sides, backup copy of
// data, streams and descriptor, basic information). Root only (the change
// journal's watch and the opens by file handle).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "protections/rollback/rollback_file_utils.h"
#include "protections/rollback/usn_reader.h"
#include "protections/rollback/volume_restore.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/paths/known_folders.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volume_snapshots.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/wmi/com.h"

namespace {

using namespace winemu;

// The directory lock's commands of a run without the driver: accepted.
class AcceptedLocks final : public RollbackUtils::ReparseLockCommands {
 public:
  NimboStatus Lock(const FILE_ID_INFO& /*id*/) override { return kStatusSuccess; }
  NimboStatus Unlock() override { return kStatusSuccess; }
};

constexpr int kFiles = 1000;
constexpr size_t kFileBytes = 16 * 1024;

// The names depend only on the index, so a second call truncates and rewrites the files the first
// one created. Each stream is a temporary that closes, and so flushes, at the end of its
// statement.
void WriteFiles(const std::string& dir, char fill) {
  const std::string data(kFileBytes, fill);
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(dir + "/f" + std::to_string(i) + ".docx", std::ios::binary | std::ios::trunc)
        << data;
  }
}

// The steps form one && chain in the order VSS demands, so the first failure skips the rest.
// `*device` is assigned only when the result is true.
bool TakeSnapshot(WString* device) {
  IVssBackupComponents* c = nullptr;
  if (CreateVssBackupComponents(&c) != S_OK) return false;
  VSS_ID set, id;
  char16_t volume[64];
  IVssAsync* async = nullptr;
  bool ok =
      c->InitializeForBackup() == S_OK &&
      c->SetContext(VSS_CTX_CLIENT_ACCESSIBLE_WRITERS) == S_OK &&
      c->StartSnapshotSet(&set) == S_OK && GetVolumeNameForVolumeMountPointW(u"C:\\", volume, 64) &&
      c->AddToSnapshotSet(volume, GUID_NULL, &id) == S_OK && c->PrepareForBackup(&async) == S_OK;
  if (async) async->Release();
  // Without this reset, a failed chain would skip DoSnapshotSet and the next Release would hit the
  // same pointer twice.
  async = nullptr;
  ok = ok && c->DoSnapshotSet(&async) == S_OK;
  if (async) async->Release();
  VSS_SNAPSHOT_PROP properties;
  // Testing `ok` first keeps `id` from being read when AddToSnapshotSet never filled it.
  if (ok && c->GetSnapshotProperties(id, &properties) == S_OK) {
    *device = properties.m_pwszSnapshotDeviceObject;
    // Frees the strings inside `properties`, so the device name has to be taken before this call.
    VssFreeSnapshotProperties(&properties);
  } else {
    ok = false;
  }
  c->Release();
  return ok;
}

// Works from the listing rather than from an id kept by TakeSnapshot, so it tries every copy
// ListShadowCopies reports.
void DeleteSnapshots() {
  for (const ShadowCopyRecord& r : ListShadowCopies()) {
    IVssBackupComponents* c = nullptr;
    if (CreateVssBackupComponents(&c) != S_OK) return;
    (void)c->InitializeForBackup();
    (void)c->SetContext(VSS_CTX_ALL);
    VSS_ID id;
    (void)CLSIDFromString(Utf8ToUtf16(r.id).c_str(), &id);
    int32_t deleted = 0;
    VSS_ID failed;
    (void)c->DeleteSnapshots(id, VSS_OBJECT_SNAPSHOT, 1, &deleted, &failed);
    c->Release();
  }
}

void BM_RollbackThousandFiles(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tk-filerollback-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `root` can be copied only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  const std::string root = tmpl;
  SetSandboxRoot(root);
  const std::string dir = root + "/Users/Public/Documents";
  std::filesystem::create_directories(dir);
  // The 'o' content is written just once: later passes snapshot whatever the previous restore
  // left.
  WriteFiles(dir, 'o');
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!StartChangeJournal('C')) {
    state.SkipWithError("no change journal");
    return;
  }
  // Without the driver every directory lock is accepted.
  (void)RollbackUtils::UseReparseLockCommands(std::make_shared<AcceptedLocks>());
  FilterLib::FilterList block, allow;
  uint64_t reverted = 0, failed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WString device;
    if (!TakeSnapshot(&device)) {
      state.SkipWithError("snapshot failed");
      // SkipWithError does not leave the loop by itself; after the break the cleanup below still
      // runs.
      break;
    }
    (void)SyncChangeJournal('C', 60000);
    // The two NextUsn values bracket this pass's overwrites. If the journal stands at 5000 here
    // and at 9000 after the writes, the restore is given 5000 to 9000.
    USN_JOURNAL_DATA_V1 start, end;
    (void)RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", start);
    // Has to follow the snapshot, or the snapshot would hold 'x' too and there would be no old
    // content to bring back.
    WriteFiles(dir, 'x');
    (void)SyncChangeJournal('C', 60000);
    (void)RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", end);
    state.ResumeTiming();

    std::vector<Rollback::SRevertedFile> results;
    Rollback::ProductionFileRevert action(block, allow, &results);
    Rollback::SRollbackResultSummary summary;
    // The journal id travels with the USNs because they have meaning only within one journal
    // instance.
    RollbackVolume::RollbackVolumeFiles(device, u"\\\\?\\C:", start.UsnJournalID, start.NextUsn,
                                        end.NextUsn, action, summary);

    state.PauseTiming();
    // Assigned, not added, so the counters describe the last pass and not the sum of three.
    reverted = summary.RevertSuccessCount;
    failed = summary.RevertFailureCount;
    DeleteSnapshots();
    // PauseTiming at the loop head expects a running timer.
    state.ResumeTiming();
  }
  state.counters["files_reverted"] = static_cast<double>(reverted);
  state.counters["files_failed"] = static_cast<double>(failed);
  (void)RollbackUtils::UseReparseLockCommands(nullptr);
  StopChangeJournal('C');
  CoUninitialize();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
// Wall time counts the waits on disk that CPU time would omit. The fixed count limits the untimed
// snapshot and rewrite to three rounds.
BENCHMARK(BM_RollbackThousandFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// File rollback's change journal: the walk and merge of journal records
// (records per second, bytes per kept file), and the live journal's watch
// under a burst of new files (no record lost, CPU of the watch per second
// of the burst; root only).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protections/rollback/file_entry_merger.h"
#include "protections/rollback/usn_reader.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/files/volumes/volumes.h"

namespace {

// Read outputs of 4096 bytes, each the next USN and as many V3 records
// (name "document-NNNNNN.txt") as fit, of `files` files changed
// `records / files` times each.
std::vector<std::vector<uint8_t>> MakeOutputs(size_t records, size_t files) {
  std::vector<std::vector<uint8_t>> outputs;
  // The first 8 bytes are kept free for the next USN, which is known only when the output is full.
  std::vector<uint8_t> current(8, 0);
  const std::u16string name = u"document-000000.txt";
  // Rounds the record up to a multiple of 8. The name has 19 characters, so 76 + 38 = 114 becomes
  // 120, and 34 records fit beside the 8 bytes: 8 + 34 * 120 = 4088.
  const size_t length = (76 + name.size() * 2 + 7) & ~size_t{7};
  int64_t usn = 1000;
  for (size_t i = 0; i < records; ++i) {
    if (current.size() + length > 4096) {
      // At this point usn belongs to the record about to be built, which is the first one of the
      // next output.
      std::memcpy(current.data(), &usn, 8);
      outputs.push_back(std::move(current));
      // The vector was moved from, so assign gives it a known content again: 8 zero bytes.
      current.assign(8, 0);
    }
    // Fields not written below stay zero, the time stamp and the parent's ID among them.
    std::vector<uint8_t> r(length, 0);
    const uint32_t len = static_cast<uint32_t>(length);
    const uint16_t version = 3;
    // Scatters the files over the records. The multiplier shares no factor with 250,000 or
    // 1,000,000, so each run of `files` records names every ID from 1 to `files` once. With
    // 250,000 files, record 0 gets ID 1 and record 1 gets 185762.
    const uint64_t id = (i * 2654435761u) % files + 1;
    const uint64_t generation = 7;
    // Cycles through the bits 1, 2 and 4. With 250,000 files a file's next record comes 250,000
    // later, which moves the bit on by one, so its four records carry all three bits.
    const uint32_t reason = 1u << (i % 3);
    const uint16_t name_length = static_cast<uint16_t>(name.size() * 2);
    const uint16_t name_offset = 76;
    std::memcpy(&r[0], &len, 4);
    std::memcpy(&r[4], &version, 2);
    std::memcpy(&r[8], &id, 8);
    std::memcpy(&r[16], &generation, 8);
    std::memcpy(&r[40], &usn, 8);
    std::memcpy(&r[56], &reason, 4);
    std::memcpy(&r[72], &name_length, 2);
    std::memcpy(&r[74], &name_offset, 2);
    std::memcpy(&r[76], name.data(), name_length);
    current.insert(current.end(), r.begin(), r.end());
    // A USN grows by the length of its record, like an offset into the journal: 1000, 1120, 1240.
    usn += static_cast<int64_t>(length);
  }
  // Closes the last output, which may be only partly filled. With no records it is the sole output
  // and holds just the 8 bytes.
  std::memcpy(current.data(), &usn, 8);
  outputs.push_back(std::move(current));
  return outputs;
}

void BM_JournalWalkAndMerge(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  const size_t files = static_cast<size_t>(state.range(1));
  const auto outputs = MakeOutputs(records, files);
  size_t kept = 0;
  size_t peak_bytes = 0;
  for (auto _ : state) {
    Rollback::SRollbackResultSummary summary;
    std::vector<Rollback::SUsnFileEntry> entries;
    for (const auto& output : outputs) {
      (void)RollbackVolume::WalkUsnRecords(output.data(), output.size(), 0, INT64_MAX, summary,
                                           entries);
    }
    Rollback::FileEntryMerger merger;
    for (const auto& entry : entries) merger.Add(entry);
    // Has to be read before Take, while the merger still holds its entries.
    peak_bytes = merger.MemoryBytes();
    const auto merged = merger.Take();
    kept = merged.size();
    benchmark::DoNotOptimize(merged.data());
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["kept"] = static_cast<double>(kept);
  // The merge's own bytes per kept file while it runs (entries and table),
  // and what stays per file afterwards.
  state.counters["merge_bytes/file"] = static_cast<double>(peak_bytes) / static_cast<double>(kept);
  // The size of the structure alone, without heap memory that an entry may own.
  state.counters["kept_bytes/file"] = sizeof(Rollback::SUsnFileEntry);
}
// The first pair gives four records per file to merge; the second gives one, so every record is a
// file of its own.
BENCHMARK(BM_JournalWalkAndMerge)
    ->Args({1'000'000, 250'000})
    ->Args({1'000'000, 1'000'000})
    ->Unit(benchmark::kMillisecond);

// User and system time of all threads of the process together.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts only the calling thread, so the burst has to be written by the thread that reads it.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// 20,000 files written under a sandbox volume while its journal runs: every
// file must come back from the journal, and the watch's CPU (the process's
// minus the writing thread's) is set against the burst's wall time.
void BM_JournalWatchBurst(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("the live journal needs root");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  std::string tmpl = (std::filesystem::temp_directory_path() / "tk-journal-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string root = tmpl;
  // The sandbox root stands for volume C, so files written below it are seen by the journal
  // started for 'C'.
  winemu::SetSandboxRoot(root);
  double watch_cpu = 0;
  double wall = 0;
  uint64_t lost = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string dir = root + "/burst-" + std::to_string(round++);
    std::filesystem::create_directories(dir);
    if (!winemu::StartChangeJournal('C')) {
      state.SkipWithError("the journal did not start");
      return;
    }
    // The process clock is read first and last, so its span encloses that of the thread clock. If
    // the process used 1.5 s and this thread 1.2 s, the watch gets 0.3 s.
    const double cpu0 = ProcessCpuSeconds();
    const double own0 = ThreadCpuSeconds();
    const double wall0 = WallSeconds();
    for (int i = 0; i < count; ++i) {
      // The stream is a temporary, so the file is written and closed before the next one is made.
      std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << "burst";
    }
    // Waiting for the journal is inside the measured span, so the work the watch does to catch up
    // after the last file counts too.
    const bool synced = winemu::SyncChangeJournal('C', 120000);
    const double wall1 = WallSeconds();
    const double own1 = ThreadCpuSeconds();
    const double cpu1 = ProcessCpuSeconds();
    watch_cpu += (cpu1 - cpu0) - (own1 - own0);
    wall += wall1 - wall0;

    // Every file has its create record.
    winemu::HANDLE volume = winemu::CreateFileW(u"\\\\?\\C:", winemu::GENERIC_READ, 7, nullptr,
                                                winemu::OPEN_EXISTING, 0, nullptr);
    winemu::USN_JOURNAL_DATA_V1 data;
    winemu::DWORD returned = 0;
    (void)winemu::DeviceIoControl(volume, winemu::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data,
                                  sizeof(data), &returned, nullptr);
    Rollback::SRollbackResultSummary summary;
    const auto entries = RollbackVolume::ReadUsnRecords(volume, data.UsnJournalID, data.FirstUsn,
                                                        INT64_MAX, summary);
    uint64_t creates = 0;
    // A record's reason can combine several bits, so the create bit is masked out and not
    // compared.
    for (const auto& e : entries) creates += (e.reason & winemu::USN_REASON_FILE_CREATE) ? 1 : 0;
    winemu::CloseHandle(volume);
    winemu::StopChangeJournal('C');
    // A failed sync counts the whole burst as lost, whatever the journal holds.
    if (!synced) lost += static_cast<uint64_t>(count);
    // Adds the shortfall: 19,990 create records for 20,000 files add 10. The test keeps the
    // unsigned subtraction from wrapping when there are more records than files.
    if (creates < static_cast<uint64_t>(count)) lost += static_cast<uint64_t>(count) - creates;
    // Removed only after the journal has stopped, so the deletions cost the watch nothing.
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(root);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["watch_cpu_%_of_burst"] = 100.0 * watch_cpu / wall;
  state.counters["watch_us/file"] =
      1e6 * watch_cpu / (static_cast<double>(count) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_JournalWatchBurst)->Arg(20'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The reads a process creation makes of the new process, each against the
// way it was read before, on a real sleeping child:
//  - BM_TrustFromProcess / BM_TrustFromMessage: the trust flags of the
//    creation's reply with the image path read from the process, and with
//    the path the creation message carries (one trust entry loaded; the
//    document skeletons are not installed, so both build bare documents).
//  - BM_TrustFromMessageWithSkeletons / ...WithCopiedSkeletons: the flags
//    from the message's path with the document skeletons installed as the
//    service installs them (each row's document shares its kind's skeleton),
//    and with every document given a copy of its skeleton, as before.
//  - BM_TrustFromMessageUntrustedWithSkeletons / ...ImageOnlyWithSkeletons:
//    the same with an entry naming another program (the usual creation,
//    trusted for nothing), and with an entry on the program's path alone;
//    ...ManyImagesWithSkeletons: the first pair's entry after 40 naming
//    other programs.
//  - BM_DirectoryThroughParameters / BM_DirectoryFromLink: the working
//    directory read through the emulated process parameters, and from the
//    process's link (each with its open of the process);
//    BM_DirectoryWhileHeld: from the link by pid alone, as a held exec's
//    creation reads it before its answer (no open).
//  - BM_SessionDetails: the session facts of a creation (token, logon
//    session, the terminal session's client address from the login records).
//  - BM_UserOfSystemLogon / BM_UserOfUserLogon: the user a creation takes
//    from the logon id its message names (the system's, and a user's one,
//    uid 1000), as the held exec's entry takes it.
//  - BM_ImageFactsOfAKnownImage: the image facts an exec's intake and its
//    signature fields ask of the file objects, for a program already known.
//  - BM_SignatureFieldsKeptPerFile / ...CheckedPerExec: the own and parent
//    signature fields of an exec of a known program, with the check's
//    answer kept per file content, and with it checked at every exec.
//  - BM_CacheAddAndRetire / ...WithStartKey: one process entered into a
//    private process cache (its handles opened) and retired again; the
//    second's entries carry the child's start key, whose open needs no look
//    at the pidfd.
// Read the time per iteration; the pairs run in the same program, so the
// machine's load weighs on both alike. Run with
//   build/bench/creation_reads_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "driverlink/process_trust.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/queue/process_image_facts.h"
#include "events/sources/process/process_event_source.h"
#include "events/sources/process/session_details.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "platform/process/process_test_util.h"
#include "platform/system/os_utils.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/document_skeletons.h"
#include "rules/common_schema/test_host_test_util.h"
#include "winemu/base/handles.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/processes/processes.h"

namespace {

// Ended by its destructor when the program exits.
tktest::SleepingChild& Child() {
  static tktest::SleepingChild child;
  return child;
}

// The trust list a benchmark runs with: one entry naming the sleep program
// for file events, the same entry naming another program (the usual
// creation, trusted for nothing), an entry on the program's path alone, or
// the sleep program's entry after 40 naming other programs for file events.
enum class TrustEntry { kImageForFiles, kOtherImageForFiles, kImageOnly, kManyImagesForFiles };

std::string ImageForFiles(const std::string& id, const std::string& image) {
  return R"({"type":"simple","id":")" + id +
         R"(","entries":[)"
         R"({"type":"exact","field":"process.executable","operator":"included","value":")" +
         image +
         R"("},{"type":"exact","field":"event.category","operator":"included",)"
         R"("value":"file"}]})";
}

void LoadTrustEntry(TrustEntry which = TrustEntry::kImageForFiles) {
  static TrustEntry loaded = TrustEntry::kImageOnly;
  static bool any = false;
  if (any && loaded == which) return;
  const std::string image = which == TrustEntry::kOtherImageForFiles
                                ? std::string("C:\\\\Tools\\\\other.exe")
                                : tktest::ListJsonText(tktest::SleepImagePath());
  if (which == TrustEntry::kManyImagesForFiles) {
    std::string list = R"({"entries":[)";
    for (int i = 0; i < 40; ++i) {
      list += ImageForFiles("other " + std::to_string(i),
                            "C:\\\\Tools\\\\other" + std::to_string(i) + ".exe") +
              ",";
    }
    list += ImageForFiles("by path", tktest::ListJsonText(tktest::SleepImagePath())) + "]}";
    if (Trust::LoadTrustLists(tktest::ListFromJson(list), nullptr) != kStatusSuccess) return;
    loaded = which;
    any = true;
    return;
  }
  std::string entry =
      R"({"entries":[{"type":"simple","id":"by path","entries":[)"
      R"({"type":"exact","field":"process.executable","operator":"included","value":")" +
      image + R"("})";
  if (which != TrustEntry::kImageOnly) {
    entry += R"(,{"type":"exact","field":"event.category","operator":"included","value":"file"})";
  }
  entry += "]}]}";
  if (Trust::LoadTrustLists(tktest::ListFromJson(entry), nullptr) != kStatusSuccess) return;
  loaded = which;
  any = true;
}

void BM_TrustFromProcess(benchmark::State& state) {
  LoadTrustEntry(TrustEntry::kImageForFiles);
  const uint32_t pid = Child().pid();
  for (auto _ : state) benchmark::DoNotOptimize(KernelComms::ComputeProcessTrust(pid));
}
BENCHMARK(BM_TrustFromProcess);

// The document skeletons a trust benchmark runs with.
enum class Skeletons { kNone, kShared, kCopied };

// The skeletons without a read-only builder: every document is built with
// its own copy.
class CopiedSkeletons final : public Orx::SkeletonDocumentBuilder {
 public:
  NimboStatus InitReadOnlyDocument(Quorvel::QuorvelMap& document, int32_t kind) override {
    return InitDocument(document, kind);
  }
};

void TrustFromMessage(benchmark::State& state, Skeletons skeletons,
                      TrustEntry entry = TrustEntry::kImageForFiles) {
  LoadTrustEntry(entry);
  const uint32_t pid = Child().pid();
  WString native;
  if (!winemu::DosPathToDevicePath(tktest::SleepImagePath(), &native)) {
    state.SkipWithError("no device path for the sleep program");
    return;
  }
  if (skeletons != Skeletons::kNone) {
    ProcessIdentity::SetAgentId("5b1f0c3e-7d2a-4e11-9c0b-3f6a2d8e1a70");
    tktest::SetTestHost();
    PolicyComms::PublishDataStreams(PolicyComms::DefaultDataStreams());
    if (skeletons == Skeletons::kCopied) {
      (void)Orx::UseDocumentBuilder(std::make_shared<CopiedSkeletons>());
    } else {
      Orx::InstallDocumentSkeletons();
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(KernelComms::ComputeCreationTrust(pid, native));
  (void)Orx::UseDocumentBuilder(nullptr);
}
void BM_TrustFromMessage(benchmark::State& state) { TrustFromMessage(state, Skeletons::kNone); }
BENCHMARK(BM_TrustFromMessage);
void BM_TrustFromMessageWithSkeletons(benchmark::State& state) {
  TrustFromMessage(state, Skeletons::kShared);
}
BENCHMARK(BM_TrustFromMessageWithSkeletons);
void BM_TrustFromMessageWithCopiedSkeletons(benchmark::State& state) {
  TrustFromMessage(state, Skeletons::kCopied);
}
BENCHMARK(BM_TrustFromMessageWithCopiedSkeletons);
void BM_TrustFromMessageUntrustedWithSkeletons(benchmark::State& state) {
  TrustFromMessage(state, Skeletons::kShared, TrustEntry::kOtherImageForFiles);
}
BENCHMARK(BM_TrustFromMessageUntrustedWithSkeletons);
void BM_TrustFromMessageImageOnlyWithSkeletons(benchmark::State& state) {
  TrustFromMessage(state, Skeletons::kShared, TrustEntry::kImageOnly);
}
BENCHMARK(BM_TrustFromMessageImageOnlyWithSkeletons);
void BM_TrustFromMessageManyImagesWithSkeletons(benchmark::State& state) {
  TrustFromMessage(state, Skeletons::kShared, TrustEntry::kManyImagesForFiles);
}
BENCHMARK(BM_TrustFromMessageManyImagesWithSkeletons);

void BM_DirectoryThroughParameters(benchmark::State& state) {
  const uint32_t pid = Child().pid();
  for (auto _ : state) {
    WString directory;
    winemu::ScopedHandle opened;
    benchmark::DoNotOptimize(OsUtils::GetProcessCurrentDirectory(pid, directory, &opened));
  }
}
BENCHMARK(BM_DirectoryThroughParameters);

void BM_DirectoryFromLink(benchmark::State& state) {
  const uint32_t pid = Child().pid();
  for (auto _ : state) {
    WString directory;
    winemu::ScopedHandle opened;
    benchmark::DoNotOptimize(EventsUtils::ReadWorkingDirectory(pid, directory, opened));
  }
}
BENCHMARK(BM_DirectoryFromLink);

void BM_DirectoryWhileHeld(benchmark::State& state) {
  const uint32_t pid = Child().pid();
  for (auto _ : state) {
    WString directory;
    benchmark::DoNotOptimize(EventsUtils::ReadHeldWorkingDirectory(pid, directory));
  }
}
BENCHMARK(BM_DirectoryWhileHeld);

// The session facts of a creation of the child (its token, its logon
// session through the events' cache, its terminal session's client
// address), with the process opened by the call.
void BM_SessionDetails(benchmark::State& state) {
  const uint32_t pid = Child().pid();
  winemu::ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid));
  uint64_t created = 0, exited = 0, kernel = 0, user = 0;
  if (!process || !winemu::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    state.SkipWithError("the child's times could not be read");
    return;
  }
  for (auto _ : state) {
    ProcessEvent event(true);
    event.SetPid(pid);
    event.SetCreationTime(created);
    benchmark::DoNotOptimize(EventsUtils::FillProcessSessionDetails(event, nullptr));
  }
}
BENCHMARK(BM_SessionDetails);

void UserOfLogon(benchmark::State& state, int64_t logon) {
  for (auto _ : state) {
    ProcessEvent event(true);
    event.SetAuthenticationId(logon);
    Events::Sources::CompleteUserFromLogonId(event);
    benchmark::DoNotOptimize(event.HasUserSid());
  }
}
void BM_UserOfSystemLogon(benchmark::State& state) { UserOfLogon(state, 0x3E7); }
BENCHMARK(BM_UserOfSystemLogon);
void BM_UserOfUserLogon(benchmark::State& state) { UserOfLogon(state, 0x10000 + 1000); }
BENCHMARK(BM_UserOfUserLogon);

// The image facts two reads of one exec ask of the file objects (the
// intake's digests and image facts, then the signature fields'), for a
// program whose facts are known already.
void BM_ImageFactsOfAKnownImage(benchmark::State& state) {
  FileObjectInMemoryCache::SetCapacity(64);
  const WString path = u"Z:\\bin\\true";
  Events::ImageInformation first;
  if (EventsCache::ReadImageFileObjectInformation(
          path, Events::kImageSha256 | Events::kImageSignature | Events::kImageImportHash, first) !=
      kStatusSuccess) {
    state.SkipWithError("the image's facts could not be read");
    return;
  }
  for (auto _ : state) {
    Events::ImageInformation intake;
    benchmark::DoNotOptimize(EventsCache::ReadImageFileObjectInformation(
        path,
        Events::kImageSha256 | Events::kImageSignature | Events::kImageImportHash |
            Events::kImageVersionInfo,
        intake));
    Events::ImageInformation signature;
    benchmark::DoNotOptimize(
        EventsCache::ReadImageFileObjectInformation(path, Events::kImageSignature, signature));
  }
}
BENCHMARK(BM_ImageFactsOfAKnownImage);

// The signature fields of an exec of a known program whose parent is the
// same program, as the queue thread fills them (its own image and its
// parent's, without a parent entry): with the answer kept for the file's
// content, and with it forgotten before each exec (each one checks the
// image through the file objects, as every exec did before).
void SignatureFields(benchmark::State& state, bool kept) {
  FileObjectInMemoryCache::SetCapacity(64);
  Events::EventsPluginState events;
  events.imageFacts = EventsCache::FileObjectImageFacts();
  const WString path = u"Z:\\bin\\true";
  for (auto _ : state) {
    if (!kept) Events::Sources::ProcessEventSource::ResetSignatureRecencyForTesting();
    ProcessEvent event(true);
    event.SetPid(900);
    event.SetProcessPath(path);
    event.SetParentProcessPath(path);
    Events::Sources::ProcessEventSource::SetProcessSignatureFields(events, &event);
    benchmark::DoNotOptimize(event.HasProcessSignatureExists());
  }
}
void BM_SignatureFieldsKeptPerFile(benchmark::State& state) { SignatureFields(state, true); }
BENCHMARK(BM_SignatureFieldsKeptPerFile);
void BM_SignatureFieldsCheckedPerExec(benchmark::State& state) { SignatureFields(state, false); }
BENCHMARK(BM_SignatureFieldsCheckedPerExec);

// The child's start key as the system gives it (0 when it cannot be read).
uint64_t ChildStartKey() {
  winemu::ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, Child().pid()));
  winemu::ProcessStartKeyInformation info{};
  if (!process ||
      !winemu::NT_SUCCESS(winemu::QueryProcessStartKeyInformation(process.get(), &info))) {
    return 0;
  }
  return info.ProcessStartKey;
}

// With `start_key` each entry carries the child's own key, as an entry of
// a message that carries one does; without, a creation time of its own.
void CacheAddAndRetire(benchmark::State& state, bool start_key) {
  const uint32_t pid = Child().pid();
  const uint64_t key = start_key ? ChildStartKey() : 0;
  if (start_key && key == 0) {
    state.SkipWithError("the child's start key could not be read");
    return;
  }
  Events::Cache::ProcessCache cache(64);
  uint64_t n = 0;
  for (auto _ : state) {
    auto entry = Events::Cache::ProcessCacheType::Create();
    entry->SetPid(pid);
    entry->SetUniquePid("bench-" + std::to_string(++n));
    if (start_key) {
      entry->SetProcessStartKey(static_cast<int64_t>(key));
    } else {
      entry->SetCreationTime(n);
    }
    benchmark::DoNotOptimize(cache.AddProcess(pid, entry));
    benchmark::DoNotOptimize(cache.RetireProcess(pid));
  }
}
void BM_CacheAddAndRetire(benchmark::State& state) { CacheAddAndRetire(state, false); }
BENCHMARK(BM_CacheAddAndRetire);
void BM_CacheAddAndRetireWithStartKey(benchmark::State& state) { CacheAddAndRetire(state, true); }
BENCHMARK(BM_CacheAddAndRetireWithStartKey);

}  // namespace

BENCHMARK_MAIN();

#include "events/cache/native_enrichment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "eventlib/api_event.h"
#include "eventlib/credential_access_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/file_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "events/api/api_event_builder.h"
#include "events/cache/process_cache_test_util.h"
#include "events/state/events_plugin_state.h"
#include "platform/hashing/hash.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using Events::EnrichmentSettings;
using Events::NativeEnrichment;
using Events::Cache::ProcessCache;
using Events::Cache::ProcessCachePtr;
using Strings = std::vector<std::string>;
using tktest::MakeEntry;

class NativeEnrichmentTest : public ::testing::Test {
 protected:
  NativeEnrichmentTest() : cache_(16), enrichment_(cache_) {
    // The API builder's repeat filter lives as long as the process: a call
    // reported by an earlier test (or an earlier --gtest_repeat pass) would
    // read as a repeat here.
    ApiSummaryDedupCache::Instance().ClearForTesting();
    char pattern[] = "/tmp/tk-enrichment-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~NativeEnrichmentTest() override { std::filesystem::remove_all(dir_); }

  // A file of `size` bytes (sparse beyond `content`), by its drive path.
  WString MakeFile(const std::string& name, const std::string& content, uint64_t size) {
    const std::string path = dir_ + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    WString dos;
    EXPECT_TRUE(winemu::LinuxPathToDos(path, &dos));
    return dos;
  }

  ProcessCachePtr CacheProcess(uint32_t pid) {
    auto entry = MakeEntry({pid, "u" + std::to_string(pid), "", 0, 100});
    entry->SetProcessAncestry({"parent", "grandparent"});
    entry->SetDescendentOfInherited({"filter"});
    entry->SetCommandLine(u"tool.exe --flag");
    EXPECT_EQ(cache_.AddProcess(pid, entry), kStatusSuccess);
    return entry;
  }

  winemu::ScopedManualClock clock_;
  std::string dir_;
  ProcessCache cache_;
  NativeEnrichment enrichment_;
};

TEST_F(NativeEnrichmentTest, UnsupportedTypesAndNullEventsAreRefused) {
  tktest::LogCapture capture(kLogError);
  class OtherEvent : public Event {
   public:
    OtherEvent() : Event(6, false) {}
  };
  EXPECT_EQ(enrichment_.EnrichNatively(std::make_shared<OtherEvent>()), kStatusUnexpectedFailure);
  EXPECT_EQ(capture.Count(kLogError, "Unsupported event type 6"), 1u);
  EXPECT_EQ(enrichment_.EnrichNatively(nullptr), kStatusUnexpectedFailure);
}

TEST_F(NativeEnrichmentTest, LineageIsCopiedByTheSettingAndNetworkEventsLoseTheirOwn) {
  CacheProcess(10);
  struct Case {
    const char* name;
    bool all_events;
    bool cached;
    bool own_ancestry;
    Strings network;
    Strings registry;
  };
  const Case cases[] = {
      {"copied from the cached process",
       true,
       true,
       true,
       {"parent", "grandparent"},
       {"parent", "grandparent"}},
      {"copied, no cached process: empty", true, false, false, {}, {}},
      {"not copied: network loses its own, registry keeps it",
       false,
       true,
       true,
       {"none"},
       {"own"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnrichmentSettings settings;
    settings.ancestry_in_all_events = c.all_events;
    enrichment_.SetSettings(settings);
    auto network = std::make_shared<NetworkEvent>(true);
    auto registry = std::make_shared<RegistryEvent>();
    for (Event* event : {static_cast<Event*>(network.get()), static_cast<Event*>(registry.get())}) {
      event->SetPid(c.cached ? 10 : 11);
      if (c.own_ancestry) event->SetProcessAncestry({"own"});
      event->SetTimestamp(5000);
    }
    ASSERT_EQ(enrichment_.EnrichNatively(network), kStatusSuccess);
    ASSERT_EQ(enrichment_.EnrichNatively(registry), kStatusSuccess);
    if (c.network == Strings{"none"}) {
      EXPECT_FALSE(network->HasProcessAncestry());
    } else {
      EXPECT_EQ(network->GetProcessAncestry(), c.network);
    }
    EXPECT_EQ(registry->GetProcessAncestry(), c.registry);
    EXPECT_EQ(registry->GetEventCreated(), 5000u);
    if (c.all_events && c.cached) {
      EXPECT_EQ(registry->GetDescendentOfInherited(), (Strings{"filter"}));
    }
  }
}

TEST_F(NativeEnrichmentTest, FilesAreHashedWithinTheSizeLimitOnly) {
  EnrichmentSettings settings;
  settings.hash_files = true;
  settings.hash_size_limit_mb = 10;
  enrichment_.SetSettings(settings);
  struct Case {
    const char* name;
    uint64_t size;
    int32_t opcode;
    bool pipe;
    bool hashed;
  };
  const Case cases[] = {
      {"a small file written", 3, 1, false, true},
      {"a 20 MB file over a 10 MB limit", 20 * 1048576, 1, false, false},
      {"a deletion", 3, 2, false, false},
      {"a pipe", 3, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = std::make_shared<FileEvent>();
    event->SetPid(10);
    event->SetOpcode(c.opcode);
    event->SetFilePath(MakeFile("f", "abc", c.size));
    if (c.pipe) event->SetPipeType(u"NamedPipe");
    ASSERT_EQ(enrichment_.EnrichNatively(event), kStatusSuccess);
    EXPECT_EQ(event->HasSha256(), c.hashed);
    if (c.hashed) {
      EXPECT_EQ(event->GetSha256(),
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
  }
}

std::string Sha256Of(const std::string& content) {
  FileHashes hashes;
  EXPECT_EQ(Hash::HashBuffer(content.data(), static_cast<int32_t>(content.size()), &hashes, false,
                             false, true),
            kStatusSuccess);
  return hashes.sha256;
}

// Gives the file at `path` the last-write time `filetime` (100 ns since 1601).
void SetWriteTime(const std::string& path, uint64_t filetime) {
  const uint64_t ns = (filetime - winemu::kFileTimeUnixEpoch) * 100;
  const timespec times[2] = {
      {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
      {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One version of a file is hashed once for all its events; a new version
// (new contents of the same size, or another file put in its place) is
// hashed again, and a version written moments ago, whose last-write time a
// same-sized rewrite may keep, is hashed on every event.
TEST_F(NativeEnrichmentTest, AFileVersionIsHashedOnceForItsEventsAndAgainOnceItChanges) {
  EnrichmentSettings settings;
  settings.hash_files = true;
  enrichment_.SetSettings(settings);
  constexpr uint64_t kMinute = 600'000'000;
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  const std::string tool = dir_ + "/tool.exe";
  // Events of every hashed operation on `dos`; each must carry `content`'s digest.
  const auto events = [&](const WString& dos, const std::string& content, int count) {
    const int32_t opcodes[] = {0, 1, 3, 4, 5};
    for (int i = 0; i < count; ++i) {
      auto event = std::make_shared<FileEvent>();
      event->SetPid(10);
      event->SetOpcode(opcodes[i % 5]);
      event->SetFilePath(dos);
      ASSERT_EQ(enrichment_.EnrichNatively(event), kStatusSuccess);
      ASSERT_TRUE(event->HasSha256());
      EXPECT_EQ(event->GetSha256(), Sha256Of(content)) << content << " event " << i;
    }
  };
  const WString dos = MakeFile("tool.exe", "first version", 13);
  SetWriteTime(tool, now - 60 * kMinute);
  events(dos, "first version", 12);
  EXPECT_EQ(enrichment_.FileDigestsHashed(), 1u) << "one version, hashed once";

  (void)MakeFile("tool.exe", "other version", 13);
  SetWriteTime(tool, now - 30 * kMinute);
  events(dos, "other version", 6);
  EXPECT_EQ(enrichment_.FileDigestsHashed(), 2u) << "new contents of the same size";

  (void)MakeFile("replacement", "third version", 13);
  SetWriteTime(dir_ + "/replacement", now - 30 * kMinute);
  ASSERT_EQ(rename((dir_ + "/replacement").c_str(), tool.c_str()), 0);
  events(dos, "third version", 6);
  EXPECT_EQ(enrichment_.FileDigestsHashed(), 3u)
      << "another file under the path, same time and size";

  // Written a moment ago: a rewrite of the same size in the same clock
  // tick keeps the identity, so nothing is kept for it yet.
  (void)MakeFile("tool.exe", "fresh version", 13);
  SetWriteTime(tool, now);
  events(dos, "fresh version", 3);
  (void)MakeFile("tool.exe", "fresh rewrite", 13);
  SetWriteTime(tool, now);
  events(dos, "fresh rewrite", 2);
  EXPECT_EQ(enrichment_.FileDigestsHashed(), 8u);
}

TEST_F(NativeEnrichmentTest, ProcessHashesFollowTheirSwitchesAndKindsDecideTheResult) {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(10);
  event->SetMd5("m");
  event->SetSha1("s1");
  event->SetSha256("s256");
  std::vector<std::string> seen;
  // The kinds' own steps: the process kind notes whether it got a cached
  // process, the file kind fails, the pipe kind succeeds.
  auto kinds = [](void* context, int32_t kind, const std::shared_ptr<Event>&,
                  const ProcessCachePtr& process) {
    if (kind == ProcessEvent::kEventType) {
      static_cast<std::vector<std::string>*>(context)->push_back(process ? "cached" : "none");
      return kStatusSuccess;
    }
    return kind == FileEvent::kEventType ? kStatusInvalidInput : kStatusSuccess;
  };
  enrichment_.SetKindStepForTesting(kinds, &seen);
  ASSERT_EQ(enrichment_.EnrichNatively(event), kStatusSuccess);
  EXPECT_FALSE(event->HasMd5());
  EXPECT_FALSE(event->HasSha1());
  EXPECT_EQ(event->GetSha256(), "s256");
  EXPECT_EQ(seen, (Strings{"none"}));

  // A file kind's failure becomes the result; a pipe kind's replaces it.
  auto file = std::make_shared<FileEvent>();
  EXPECT_EQ(enrichment_.EnrichNatively(file), kStatusInvalidInput);
  file->SetPipeType(u"Mailslot");
  EXPECT_EQ(enrichment_.EnrichNatively(file), kStatusSuccess);
}

// A kind's source is reached only once its kind is switched on: the
// credential-access source refuses an event of a trusted process.
TEST_F(NativeEnrichmentTest, AKindReachesItsSourceOnlyOnceSwitchedOn) {
  Events::EventsPluginState state;
  CacheProcess(10)->SetTrusted(true);
  auto event = CredentialAccessEvent::Create();
  event->SetPid(10);
  EXPECT_EQ(enrichment_.EnrichNatively(event), kStatusSuccess);
  EXPECT_FALSE(event->HasEventMessage());
  enrichment_.EnableSourceKind(NetworkEvent::kEventType, state);
  EXPECT_EQ(enrichment_.EnrichNatively(event), kStatusSuccess) << "another kind's switch";
  enrichment_.EnableSourceKind(CredentialAccessEvent::kEventType, state);
  EXPECT_EQ(enrichment_.EnrichNatively(event), kStatusProcessIsTrusted);
}

// API events are completed by the API-event builder once their kind is
// switched on: the first report of a call is kept, its repeat and a
// trusted process's are dropped.
TEST_F(NativeEnrichmentTest, ApiEventsGoThroughTheApiEventBuilder) {
  Events::EventsPluginState state;
  CacheProcess(10);
  CacheProcess(11)->SetTrusted(true);
  auto make = [](uint32_t pid) {
    auto event = std::make_shared<ApiEvent>();
    event->SetPid(pid);
    event->SetApiName("VirtualAlloc");
    event->SetEventProvider("test");
    event->SetEventFlag(0x40000000);
    event->SetProcessStartKey(0x00AE000000000000 + pid);
    event->SetApiSummary("VirtualAlloc( Unbacked )");
    return event;
  };
  EXPECT_EQ(enrichment_.EnrichNatively(make(11)), kStatusSuccess) << "not switched on yet";
  enrichment_.EnableSourceKind(ApiEvent::kEventType, state);
  auto first = make(10);
  EXPECT_EQ(enrichment_.EnrichNatively(first), kStatusSuccess);
  EXPECT_TRUE(first->HasEventMessage());
  EXPECT_EQ(enrichment_.EnrichNatively(make(10)), kStatusAlreadyReported);
  EXPECT_EQ(enrichment_.EnrichNatively(make(11)), kStatusProcessIsTrusted);
}

TEST_F(NativeEnrichmentTest, CommandLinesAndBehaviourSummariesComeFromTheCachedProcess) {
  auto process = CacheProcess(10);
  {
    Mutex::LockGuard hold(process->BehaviorSummaryLock);
    process->BehaviorSummaryApiCalls = {"VirtualAlloc", "WriteProcessMemory"};
    process->BehaviorSummaryNetworkOutgoing = {"10.0.0.1:443"};
  }
  EnrichmentSettings settings;
  settings.capture_command_line = true;
  settings.emit_diagnostic_fields = true;
  enrichment_.SetSettings(settings);
  auto dns = std::make_shared<DnsEvent>();
  dns->SetPid(10);
  ASSERT_EQ(enrichment_.EnrichNatively(dns), kStatusSuccess);
  EXPECT_EQ(dns->GetCommandLine(), u"tool.exe --flag");
  EXPECT_EQ(dns->GetBehaviorSummaryApiCalls(), (Strings{"VirtualAlloc", "WriteProcessMemory"}));
  EXPECT_EQ(dns->GetBehaviorSummaryNetworkOutgoing(), (Strings{"10.0.0.1:443"}));

  // Capture off: a file event loses its command line, a process event keeps it.
  enrichment_.SetSettings(EnrichmentSettings{});
  auto file = std::make_shared<FileEvent>();
  file->SetCommandLine(u"x");
  auto started = std::make_shared<ProcessEvent>(true);
  started->SetCommandLine(u"y");
  ASSERT_EQ(enrichment_.EnrichNatively(file), kStatusSuccess);
  ASSERT_EQ(enrichment_.EnrichNatively(started), kStatusSuccess);
  EXPECT_FALSE(file->HasCommandLine());
  EXPECT_EQ(started->GetCommandLine(), u"y");
}

// An exec keeps its pid: the entry the cache holds under it is the image
// before the exec. A creation record whose own arguments could not be read
// carried that image's command line.
TEST_F(NativeEnrichmentTest, AProcessRecordNeverTakesTheCommandLineCachedUnderItsPid) {
  CacheProcess(10);
  EnrichmentSettings settings;
  settings.capture_command_line = true;
  enrichment_.SetSettings(settings);
  for (const int32_t opcode : {1, 3}) {
    SCOPED_TRACE(opcode);
    auto record = std::make_shared<ProcessEvent>(true);
    record->SetPid(10);
    record->SetOpcode(opcode);
    (void)enrichment_.EnrichNatively(record);
    EXPECT_FALSE(record->HasCommandLine()) << "a start of the process";
  }
  auto file = std::make_shared<FileEvent>();
  file->SetPid(10);
  ASSERT_EQ(enrichment_.EnrichNatively(file), kStatusSuccess);
  EXPECT_EQ(file->GetCommandLine(), u"tool.exe --flag") << "other records still take it";
}

}  // namespace

// The registry event source: registry reports sent from the driver's side
// of the port become registry documents, with a repeated write of one
// process dropped before it is copied; the admission check (filter,
// repeats, the flood limit, and the flooding process muted at the driver
// by its own handle) and the filter's configuration; the decoding of values
// by type in the enrichment.
#include "events/sources/registry/registry_event_source.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "driverlink/translation/file_events.h"
#include "events/sources/driver_source_test_util.h"
#include "events/sources/enrichment_test_util.h"
#include "events/sources/process/process_event_source.h"
#include "platform/process/process_test_util.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/processes/processes.h"

extern char** environ;

namespace {

using Events::SourceMask;
using Events::Sources::ProcessEventSource;
using Events::Sources::RegistryEventSource;

std::unique_ptr<wire::RegistryBody> RegistryReport(uint32_t kind, const std::u16string& key,
                                                   uint32_t pid = tktest::kWriterPid) {
  auto body = std::make_unique<wire::RegistryBody>();
  std::memset(body.get(), 0, sizeof *body);
  body->head.type = wire::ASYNC_REGISTRY;
  body->head.time_stamp = winemu::GetSystemTimeAsFileTime();
  body->process_id = pid;
  body->kind = kind;
  const std::u16string cut = key.substr(0, wire::kPathFieldChars - 1);
  std::memcpy(body->key_path, cut.data(), cut.size() * 2);
  body->key_path_length_copy = static_cast<uint32_t>(key.size() * 2);
  return body;
}

class RegistryEventSourceTest : public tktest::DriverSourceFixture {
 protected:
  RegistryEventSource Source() { return RegistryEventSource(state_, cache_.cache()); }
  NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) override {
    return ConfigureWith(Source(), word, report);
  }
};

TEST_F(RegistryEventSourceTest, RegistryReportsBecomeDocumentsAndRepeatsAreDroppedEarly) {
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceRegistry), report), kStatusSuccess);
  EXPECT_FALSE(Source().IsStopped());
  // Configured twice: still one registration (no doubled documents below).
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceRegistry), report), kStatusSuccess);

  auto write = RegistryReport(wire::kRegistryValueSet,
                              u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Run\\Updater");
  write->value_type = 1;
  const std::u16string text = u"C:\\Tools\\up.exe";
  write->data_length = static_cast<uint32_t>((text.size() + 1) * 2);
  std::memcpy(write->data, text.data(), text.size() * 2);
  tktest::DispatchWatch watch;
  SendFromDriver(*write);
  // The same key written again by the same process is not reported again.
  SendFromDriver(*write);
  // Both are taken in or dropped before the marker is sent.
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_REGISTRY, 2));
  auto marker =
      RegistryReport(wire::kRegistryValueQuery, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor\\Marker");
  SendFromDriver(*marker);
  ASSERT_EQ(WaitForDocuments("Marker", 1), 1u);
  EXPECT_EQ(tktest::CountContaining(output_->Lines(), "Updater"), 1u);
  const std::string document = DocumentWith("Updater");
  EXPECT_NE(document.find("\"category\":[\"registry\"]"), std::string::npos) << document;
  EXPECT_NE(document.find("C:\\\\Tools\\\\up.exe"), std::string::npos) << document;
  EXPECT_NE(document.find("\"pid\":4242"), std::string::npos) << document;
  EXPECT_NE(document.find("writer.exe"), std::string::npos) << document;

  ASSERT_EQ(ConfigureSource(0, report), kStatusSuccess);
  EXPECT_TRUE(Source().IsStopped());
}

// Runs the registry tool on the test's own C: drive; gives its exit code
// and its pid.
int RunRegistryTool(const std::string& root, const std::vector<std::string>& args, pid_t* pid) {
  std::vector<std::string> argv_text = {TK_REGTOOL_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"TARNVIK_SANDBOX_ROOT=" + root};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TARNVIK_SANDBOX_ROOT=", 21) != 0) env_text.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  if (posix_spawn(pid, TK_REGTOOL_PATH, nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  waitpid(*pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegistryEventSourceTest, AWriteThroughTheSharedStoreBecomesARegistryDocument) {
  // The host's live feed raises the driver's registry callback for every
  // value another process writes through the store.
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.registry = true;
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceRegistry), report), kStatusSuccess);

  pid_t writer = 0;
  ASSERT_EQ(RunRegistryTool(root_,
                            {"set", "HKLM\\SOFTWARE\\LiveWriteVendor", "UpdaterPath", "REG_SZ",
                             "C:\\Tools\\agent-updater.exe"},
                            &writer),
            0);
  // The tool's start is not reported here: entering it as the process
  // source does releases its event, which waits for its process.
  ASSERT_EQ(Events::Sources::ProcessEventSource::EnterProcess(
                state_, cache_.cache(),
                tktest::MakeProcessEvent(static_cast<uint32_t>(writer), 1,
                                         u"C:\\Tools\\tarnvik-reg.exe")),
            kStatusSuccess);
  ASSERT_EQ(WaitForDocuments("UpdaterPath", 1), 1u);
  const std::string document = DocumentWith("UpdaterPath");
  EXPECT_NE(document.find("LiveWriteVendor"), std::string::npos) << document;
  EXPECT_NE(document.find("\"category\":[\"registry\"]"), std::string::npos) << document;
  EXPECT_NE(document.find("agent-updater.exe"), std::string::npos) << document;
  EXPECT_NE(document.find("\"pid\":" + std::to_string(writer)), std::string::npos) << document;
  EXPECT_NE(document.find("tarnvik-reg.exe"), std::string::npos) << document;
}

TEST_F(RegistryEventSourceTest, WritesPastTheFloodLimitAreCountedAsDrops) {
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceRegistry), report), kStatusSuccess);
  // The writer is a cached process: the admission bounds its writes.
  constexpr uint32_t kFlooder = 4343;
  ASSERT_EQ(
      ProcessEventSource::EnterProcess(
          state_, cache_.cache(), tktest::MakeProcessEvent(kFlooder, 1, u"C:\\Tools\\flood.exe")),
      kStatusSuccess);
  constexpr size_t kOver = 5;
  tktest::DispatchWatch watch;
  for (size_t i = 0; i < RegistryEventSource::kPathLimit + kOver; ++i) {
    SendFromDriver(*RegistryReport(
        wire::kRegistryValueSet,
        u"\\REGISTRY\\MACHINE\\SOFTWARE\\Flood\\K" + winemu::Utf8ToUtf16(std::to_string(i)),
        kFlooder));
  }
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_REGISTRY, RegistryEventSource::kPathLimit + kOver));
  const Events::SourceCount& row =
      state_.sourceCounts.Row(static_cast<size_t>(Events::SourceKind::kRegistry));
  EXPECT_EQ(row.floodLimit.load(), kOver);
  // The admitted ones are taken in by the queue's entry as they come (the
  // kernel-message thread gathers a burst's messages on the clock).
  const tktest::ClockPump pump(clock_.clock(), 1);
  EXPECT_TRUE(
      tktest::WaitFor([&] { return row.in.load() == RegistryEventSource::kPathLimit + kOver; },
                      std::chrono::seconds(30)))
      << row.in.load();
}

// A process that floods is muted at the driver once, through the handle
// the cache keeps of it: the driver's entry of that process gets its
// registry-writes flag.
TEST_F(RegistryEventSourceTest, AFloodingProcessIsMutedAtTheDriverByItsOwnHandle) {
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceRegistry), report), kStatusSuccess);
  tktest::SleepingChild flooder;
  const uint32_t pid = flooder.pid();
  {
    // The driver knows the process, as one it found running.
    kernelemu::ProcessObject live;
    kernelemu::SetLiveProcessesVisible(true);
    ASSERT_EQ(kernelemu::PsLookupProcessByProcessId(pid, &live), kernelemu::STATUS_SUCCESS);
    kernelemu::SetLiveProcessesVisible(false);
    kernelemu::InjectProcess(*live);
    auto& table = windriver::g_process_table;
    ASSERT_EQ(table.Insert(table.CreateFromProcessId(pid)), kernelemu::STATUS_SUCCESS);
  }
  ASSERT_EQ(ProcessEventSource::EnterProcess(
                state_, cache_.cache(), tktest::MakeProcessEvent(pid, 1, u"C:\\Tools\\flood.exe")),
            kStatusSuccess);
  Events::Cache::ProcessCachePtr entry;
  ASSERT_EQ(cache_.cache().GetProcess(pid, entry), kStatusSuccess);
  entry->ProcessHandle.store(winemu::OpenProcess(Events::Cache::kCacheHandleAccess, false, pid));
  ASSERT_NE(entry->ProcessHandle.load(), nullptr);

  tktest::DispatchWatch watch;
  for (size_t i = 0; i <= RegistryEventSource::kPathLimit; ++i) {
    SendFromDriver(*RegistryReport(
        wire::kRegistryValueSet,
        u"\\REGISTRY\\MACHINE\\SOFTWARE\\Flood\\K" + winemu::Utf8ToUtf16(std::to_string(i)), pid));
  }
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_REGISTRY, RegistryEventSource::kPathLimit + 1));
  EXPECT_TRUE(tktest::WaitFor(
      [&] {
        return windriver::g_process_table.TestFlags(pid, windriver::kProcessRegistrySetMuted) != 0;
      },
      std::chrono::seconds(30)));
  winemu::CloseHandle(entry->ProcessHandle.exchange(nullptr));
}

// The admission check against process entries made here.
class RegistryAdmissionTest : public ::testing::Test {
 protected:
  Events::CachedProcess Process(uint32_t pid) {
    Events::CachedProcess entry = Events::Cache::ProcessCacheType::Create();
    entry->SetPid(pid);
    return entry;
  }
  // Sets the context's filter as a configuration of the source does.
  void SetFilter(bool enforced, const std::vector<WString>& patterns) {
    Mutex::SrwExclusiveGuard hold(context_.registryFiltersLock);
    context_.registryFilterByte = enforced ? 1 : 0;
    context_.registryPatterns = patterns;
    context_.registryFilters.clear();
    for (const WString& pattern : patterns) {
      auto compiled = std::make_unique<Regex::CompiledWidePattern>();
      if (compiled->Compile(pattern, Regex::kCaseless) == kStatusSuccess) {
        context_.registryFilters.push_back(std::move(compiled));
      }
    }
  }
  NimboStatus Admit(const Events::CachedProcess& entry, const std::u16string& key,
                    uint32_t kind = wire::kRegistryValueSet) {
    auto body = RegistryReport(kind, key, entry ? entry->GetPid() : 1);
    return RegistryEventSource::FilterRegistryMessage(context_, Kernel::RegistryWriteOf(*body),
                                                      entry);
  }

  Events::EventsContext context_;
};

TEST_F(RegistryAdmissionTest, TheFilterAdmitsOnlyMatchingKeysWhenEnforced) {
  struct Case {
    const char* name;
    bool enforced;
    std::vector<WString> patterns;
    std::u16string key;
    NimboStatus status;
  };
  const std::u16string run = u"\\REGISTRY\\MACHINE\\SOFTWARE\\MICROSOFT\\WINDOWS\\RUN";
  const Case cases[] = {
      {"enforced, no patterns", true, {}, run, kStatusTheMessageIsIgnored},
      {"enforced, only a pattern that does not compile",
       true,
       {u"(unclosed"},
       run,
       kStatusTheMessageIsIgnored},
      {"not enforced: no pattern is consulted",
       false,
       {u"nothing-matches-this"},
       run,
       kStatusSuccess},
      {"a lower-case pattern matches an upper-case key",
       true,
       {u"software\\\\microsoft"},
       run,
       kStatusSuccess},
      {"no pattern matches", true, {u"\\\\Services\\\\"}, run, kStatusTheMessageIsIgnored},
      {"the second pattern matches",
       true,
       {u"\\\\Services\\\\", u"Windows\\\\Run$"},
       run,
       kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFilter(c.enforced, c.patterns);
    EXPECT_EQ(Admit(Process(10), c.key), c.status);
  }
  // Other operations and processes the cache does not hold pass unchecked.
  SetFilter(true, {});
  EXPECT_EQ(Admit(Process(11), run, wire::kRegistryValueQuery), kStatusSuccess);
  EXPECT_EQ(Admit(Process(11), run, 0), kStatusSuccess);
  EXPECT_EQ(Admit(nullptr, run), kStatusSuccess);
}

TEST_F(RegistryAdmissionTest, EachKeyIsReportedOncePerProcessUntilTheProcessFloods) {
  SetFilter(false, {});
  Events::CachedProcess one = Process(20);
  Events::CachedProcess other = Process(21);
  const std::u16string key = u"\\REGISTRY\\USER\\S-1-5-21\\Software\\App";
  EXPECT_EQ(Admit(one, key), kStatusSuccess);
  EXPECT_EQ(Admit(one, key), kStatusAlreadyReported);
  EXPECT_EQ(Admit(other, key), kStatusSuccess);

  // A key longer than the field is recorded on its first 1024 characters.
  const std::u16string base = u"\\REGISTRY\\MACHINE\\" + std::u16string(1100, u'k');
  EXPECT_EQ(Admit(one, base + u"-first"), kStatusSuccess);
  EXPECT_EQ(Admit(one, base + u"-second"), kStatusAlreadyReported);

  // Up to 1000 paths are admitted; the next write floods.
  Events::CachedProcess flood = Process(22);
  for (size_t i = 0; i < RegistryEventSource::kPathLimit; ++i) {
    ASSERT_EQ(Admit(flood, u"\\REGISTRY\\MACHINE\\K" + winemu::Utf8ToUtf16(std::to_string(i))),
              kStatusSuccess)
        << i;
  }
  EXPECT_EQ(Admit(flood, u"\\REGISTRY\\MACHINE\\K0"), kStatusReportingLimitExceeded);
  {
    Mutex::LockGuard hold(flood->RegistryPathsLock);
    EXPECT_TRUE(flood->RegistryPathsOverflow);
    EXPECT_TRUE(flood->RegistryPaths.empty());
  }
  EXPECT_EQ(Admit(flood, u"\\REGISTRY\\MACHINE\\new"), kStatusReportingLimitExceeded);
  // The other processes are not affected.
  EXPECT_EQ(Admit(other, u"\\REGISTRY\\MACHINE\\new"), kStatusSuccess);
}

TEST_F(RegistryEventSourceTest, AReadOfAWatchedKeyByAnotherProcessBecomesARegistryDocument) {
  // The host's live feed raises the driver's read callback for every value
  // another process reads; the driver reports those under the policy's
  // registry access paths (matched against the key's kernel name).
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.registryAccess = true;
  kernel.registryAccessPaths = {"*\\LiveReadVendor\\*"};
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceRegistry), report), kStatusSuccess);
  pid_t tool = 0;
  ASSERT_EQ(
      RunRegistryTool(root_, {"set", "HKLM\\SOFTWARE\\LiveReadVendor", "Secret", "REG_SZ", "kept"},
                      &tool),
      0);
  pid_t reader = 0;
  ASSERT_EQ(RunRegistryTool(root_, {"query", "HKLM\\SOFTWARE\\LiveReadVendor", "Secret"}, &reader),
            0);
  ASSERT_EQ(Events::Sources::ProcessEventSource::EnterProcess(
                state_, cache_.cache(),
                tktest::MakeProcessEvent(static_cast<uint32_t>(reader), 1,
                                         u"C:\\Tools\\tarnvik-reg.exe")),
            kStatusSuccess);
  ASSERT_GE(WaitForDocuments("\"pid\":" + std::to_string(reader), 1), 1u);
  const std::string document = DocumentWith("\"pid\":" + std::to_string(reader));
  EXPECT_NE(document.find("LiveReadVendor"), std::string::npos) << document;
  EXPECT_NE(document.find("Secret"), std::string::npos) << document;
  EXPECT_NE(document.find("\"category\":[\"registry\"]"), std::string::npos) << document;
  EXPECT_NE(document.find("\"action\":[\"query\"]"), std::string::npos) << document;
  EXPECT_NE(document.find("\"outcome\":\"success\""), std::string::npos) << document;
}

class RegistryConfigureTest : public tktest::DriverSourceFixture {
 protected:
  NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) override {
    return ConfigureWith(RegistryEventSource(state_, cache_.cache()), word, report);
  }
  NimboStatus ConfigureFilter(bool enforced, const std::vector<WString>& patterns) {
    Events::SourceSettings settings;
    settings.requestedWord = SourceMask(Events::kSourceRegistry);
    settings.registryFiltersEnforced = enforced;
    settings.registryPaths = patterns;
    Events::SourceStateReport report;
    report.effectiveWord = settings.requestedWord;
    return RegistryEventSource(state_, cache_.cache()).Configure(settings, report);
  }
  std::vector<const Regex::CompiledWidePattern*> Compiled() {
    Mutex::SrwSharedGuard hold(state_.context.registryFiltersLock);
    std::vector<const Regex::CompiledWidePattern*> out;
    for (const auto& filter : state_.context.registryFilters) out.push_back(filter.get());
    return out;
  }
};

TEST_F(RegistryConfigureTest, AnUnchangedListIsNotCompiledAgainAndBadPatternsAreSkipped) {
  ASSERT_EQ(ConfigureFilter(true, {u"Run$", u"(bad", u"Services"}), kStatusSuccess);
  const std::vector<const Regex::CompiledWidePattern*> first = Compiled();
  ASSERT_EQ(first.size(), 2u);
  // Same list, other enforce flag: only the flag changes.
  ASSERT_EQ(ConfigureFilter(false, {u"Run$", u"(bad", u"Services"}), kStatusSuccess);
  EXPECT_EQ(Compiled(), first);
  {
    Mutex::SrwSharedGuard hold(state_.context.registryFiltersLock);
    EXPECT_EQ(state_.context.registryFilterByte, 0);
  }
  // A stop keeps the filter.
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(0, report), kStatusSuccess);
  EXPECT_EQ(Compiled(), first);
  ASSERT_EQ(ConfigureFilter(true, {u"Other"}), kStatusSuccess);
  EXPECT_EQ(Compiled().size(), 1u);
}

// The enrichment on its own, with records made here.
class RegistryEnrichment : public ::testing::Test {
 protected:
  NimboStatus Enrich(const std::shared_ptr<RegistryEvent>& event,
                     const Events::CachedProcess& process) {
    return RegistryEventSource::EnrichEvent(state_, cache_.cache(), event, process);
  }
  Events::EventsPluginState state_;
  tktest::StandInProcessCache cache_;
};

std::shared_ptr<RegistryEvent> Written(uint64_t type, const std::vector<uint8_t>& data) {
  auto event = std::make_shared<RegistryEvent>();
  event->SetPid(30);
  event->SetOpcode(1);
  event->SetKeyPath(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Value");
  event->SetKeyType(type);
  event->SetBytesWrittenCount(data.size());
  if (!data.empty()) {
    Buffer buffer;
    buffer.Assign(data.data(), data.size());
    event->SetBytesWritten(buffer);
  }
  return event;
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

TEST_F(RegistryEnrichment, ValuesAreDecodedByTheirType) {
  struct Case {
    const char* name;
    uint64_t type;
    std::vector<uint8_t> data;
    const char* typeName;  // nullptr: none
  };
  const Case cases[] = {
      {"none", 0, {}, "none"},
      {"string", 1, Utf16Bytes(std::u16string(u"hello\0", 6)), "sz"},
      {"expandable string", 2, Utf16Bytes(std::u16string(u"%TEMP%\0", 7)), "expandSz"},
      {"binary", 3, {1, 2, 3}, "binary"},
      {"dword", 4, {0x78, 0x56, 0x34, 0x12}, "dword"},
      {"dword of 3 bytes", 4, {1, 2, 3}, "dword"},
      {"big-endian dword", 5, {0x12, 0x34, 0x56, 0x78}, "dwordBigEndian"},
      {"multi-string", 7, Utf16Bytes(std::u16string(u"one\0two\0\0", 9)), "multiSz"},
      {"qword", 11, {1, 0, 0, 0, 0, 0, 0, 0x80}, "qword"},
      {"qword of 4 bytes", 11, {1, 2, 3, 4}, nullptr},
      {"unknown type", 99, {}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = Written(c.type, c.data);
    ASSERT_EQ(Enrich(event, nullptr), kStatusSuccess);
    EXPECT_EQ(event->HasKeyTypeName(), c.typeName != nullptr);
    if (c.typeName != nullptr) {
      EXPECT_EQ(event->GetKeyTypeName(), c.typeName);
    }
  }
  auto text = Written(1, Utf16Bytes(std::u16string(u"hello\0", 6)));
  ASSERT_EQ(Enrich(text, nullptr), kStatusSuccess);
  EXPECT_EQ(text->GetBytesWrittenString(), u"hello");
  auto dword = Written(4, {0x78, 0x56, 0x34, 0x12});
  ASSERT_EQ(Enrich(dword, nullptr), kStatusSuccess);
  EXPECT_EQ(dword->GetBytesWritten32(), 0x12345678u);
  auto short_dword = Written(4, {1, 2, 3});
  ASSERT_EQ(Enrich(short_dword, nullptr), kStatusSuccess);
  EXPECT_FALSE(short_dword->HasBytesWritten32());
  auto big = Written(5, {0x12, 0x34, 0x56, 0x78});
  ASSERT_EQ(Enrich(big, nullptr), kStatusSuccess);
  EXPECT_EQ(big->GetBytesWritten32(), 0x12345678u);
  auto list = Written(7, Utf16Bytes(std::u16string(u"one\0two\0\0", 9)));
  ASSERT_EQ(Enrich(list, nullptr), kStatusSuccess);
  EXPECT_EQ(list->GetBytesWrittenStringList(), (std::vector<WString>{u"one", u"two"}));
  auto qword = Written(11, {1, 0, 0, 0, 0, 0, 0, 0x80});
  ASSERT_EQ(Enrich(qword, nullptr), kStatusSuccess);
  EXPECT_EQ(qword->GetBytesWritten64(), 0x8000000000000001ull);
}

TEST_F(RegistryEnrichment, TrustedProcessesAreDroppedAndImageFieldsCopied) {
  Events::CachedProcess cached = Events::Cache::ProcessCacheType::Create();
  cached->SetPid(30);
  cached->SetProcessPath(u"C:\\Apps\\reg.exe");
  cached->SetProcessName(u"reg.exe");
  cached->SetUserName(u"cached-user");
  auto event = Written(4, {1, 0, 0, 0});
  event->SetProcessName(u"stale.exe");
  ASSERT_EQ(Enrich(event, cached), kStatusSuccess);
  // Image fields are taken from the cache over the event's own; the user is
  // the one the driver reported.
  EXPECT_EQ(event->GetProcessName(), u"reg.exe");
  EXPECT_EQ(event->GetProcessPath(), u"C:\\Apps\\reg.exe");
  EXPECT_FALSE(event->HasUserName());
  cached->SetTrusted(true);
  auto trusted = Written(4, {1, 0, 0, 0});
  EXPECT_EQ(Enrich(trusted, cached), kStatusProcessIsTrusted);
  EXPECT_FALSE(trusted->HasKeyTypeName());
}

TEST_F(RegistryEnrichment, TheEffectiveProcessSignatureAndCallStackAreFilled) {
  ProcessEventSource::ResetSignatureRecencyForTesting();
  Events::CachedProcess owner = cache_.Add(31, u"C:\\Apps\\impersonated.exe", 5);
  tktest::GiveToken(*owner, 0x77, 1);
  Events::CachedProcess acting = cache_.Add(30, u"C:\\Apps\\registry-signature-probe.exe", 5);
  std::vector<WString> asked;
  tktest::SignEveryImage(state_, u"Probe Signer", asked);

  auto event = Written(4, {1, 0, 0, 0});
  tktest::GiveToken(*event, 0x77, 1);
  event->SetStackCapture(tktest::MixedStack());
  ASSERT_EQ(Enrich(event, acting), kStatusSuccess);
  EXPECT_EQ(event->GetEffectiveProcessPid(), 31u);
  EXPECT_EQ(event->GetEffectiveProcessProcessPath(), u"C:\\Apps\\impersonated.exe");
  EXPECT_EQ(asked, std::vector<WString>{u"C:\\Apps\\registry-signature-probe.exe"});
  EXPECT_TRUE(event->GetProcessSignatureExists());
  EXPECT_EQ(event->GetProcessSignatureSigner(), u"Probe Signer");
  tktest::ExpectMixedStackFields(*event);

  // The cached process's own signature fields stand: the image is not read.
  acting->SetProcessSignatureExists(false);
  auto known = Written(4, {1, 0, 0, 0});
  ASSERT_EQ(Enrich(known, acting), kStatusSuccess);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(known->GetProcessSignatureExists());
  EXPECT_FALSE(known->HasEffectiveProcessPid());
  EXPECT_FALSE(known->HasCallStack());
}

}  // namespace

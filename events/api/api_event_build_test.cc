#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "eventlib/api_event.h"
#include "eventlib/signature_nested.h"
#include "events/api/api_event_builder.h"
#include "events/cache/process_cache_type.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/queue/queue_test_util.h"
#include "events/state/events_plugin_state.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "platform/system/system_facts.h"
#include "testing/sandbox_fixture.h"
#include "winemu/registry/registry.h"

namespace {

// The key whose CurrentBuildNumber value SetBuild writes to choose the Windows build a test sees.
constexpr const char16_t* kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Start keys and pids no other test of this program uses.
std::atomic<int64_t> g_nextKey{0x00AB000000001000};
std::atomic<uint32_t> g_nextPid{61000};

class ApiEventBuildTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    // The cache outlives each test, so digests left by an earlier one could turn a first event
    // into a repeat.
    ApiSummaryDedupCache::Instance().ClearForTesting();
    FileObjectInMemoryCache::SetCapacity(5000);
    // Build looks up targets through state_.processCache; after this it finds the records that a
    // test adds to processes_.
    processes_.Install(state_);
  }
  void TearDown() override {
    // The build number is cached outside the sandbox, so a value set by one test would otherwise
    // reach the next.
    System::TEST_ResetNtBuildCache();
    tktest::SandboxFixture::TearDown();
  }

  void SetBuild(const WString& build) {
    winemu::HKEY key = nullptr;
    ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, kCurrentVersion, 0, nullptr, 0,
                                      winemu::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              winemu::ERROR_SUCCESS);
    // The terminating null belongs to a REG_SZ value and the size is given in bytes: "19045" is 5
    // characters, 6 with the null, so 12 bytes are written.
    const WString data = build + u'\0';
    ASSERT_EQ(winemu::RegSetValueExW(key, u"CurrentBuildNumber", 0, winemu::REG_SZ, data.data(),
                                     static_cast<winemu::DWORD>(data.size() * 2)),
              winemu::ERROR_SUCCESS);
    winemu::RegCloseKey(key);
    // Without the reset, a build number read earlier would stay in force and the new registry
    // value would go unnoticed.
    System::TEST_ResetNtBuildCache();
  }

  // An event of the common steps only (flag 0x40000000) of a new process.
  // `key` 0: no start key. `skip` leaves out one required field (0 pid,
  // 1 API name, 2 provider, 3 flag).
  static std::unique_ptr<ApiEvent> Event(uint32_t pid, int64_t key,
                                         const std::string& summary = "VirtualAlloc( Unbacked )",
                                         int skip = -1) {
    auto event = std::make_unique<ApiEvent>();
    if (skip != 0) event->SetPid(pid);
    if (skip != 1) event->SetApiName("VirtualAlloc");
    if (skip != 2) event->SetEventProvider("test");
    if (skip != 3) event->SetEventFlag(0x40000000);
    if (key != 0) event->SetProcessStartKey(key);
    // No unique summary is set, so this text is what enters the digest. Two events with the same
    // key and the same summary are therefore repeats unless a test adds more.
    event->SetApiSummary(summary);
    return event;
  }
  // `key` 0: no start key; an empty path: none.
  static ProcessCachePtr Acting(uint32_t pid, int64_t key, const WString& path = u"C:\\app.exe") {
    ProcessCachePtr entry = Events::Cache::ProcessCacheType::Create();
    entry->SetPid(pid);
    if (key != 0) entry->SetProcessStartKey(key);
    if (!path.empty()) entry->SetProcessPath(path);
    entry->SetProcessName(u"app.exe");
    entry->SetUniquePid("u-" + std::to_string(pid));
    // Build copies this to the event and so has no reason to look up the signature of a file that
    // does not exist in the sandbox.
    entry->SetProcessSignatureExists(true);
    return entry;
  }
  // The pointer is taken by value because Build wants a reference it may change; the test's own
  // pointer stays as it was, while the record behind it is shared.
  NimboStatus Build(ApiEvent& event, ProcessCachePtr acting) {
    return ApiEventBuilder::Build(&event, acting, state_);
  }
  static uint32_t NewPid() { return g_nextPid.fetch_add(1); }
  static int64_t NewKey() { return g_nextKey.fetch_add(1); }

  Events::EventsPluginState state_;
  tktest::StandInProcessCache processes_;
};

TEST_F(ApiEventBuildTest, EachProviderFlagGivesOneEventThenRepeatsAreDropped) {
  struct Case {
    uint64_t flag;
    const char* what;
    // It is also the text expected in the acting process's set of API calls.
    std::string summary;  // the summary the provider's builder writes
  };
  // The same input goes to each builder, and the summaries show which fields it uses: WebIO the
  // URL and the method, WinINet the URL alone, event tracing the provider name. The last case
  // writes none and falls back to the API name.
  const Case cases[] = {
      {0x4000000, "WebIO", "WinHttpOpenRequest( http://x.test/a, GET )"},
      {0x8000000, "WinINet", "WinHttpOpenRequest( http://x.test/a )"},
      {0x10000000, "Kernel-EventTracing", "WinHttpOpenRequest( Some-Provider )"},
      {0x40000000, "common steps only", "WinHttpOpenRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t pid = NewPid();
    const int64_t key = NewKey();
    ProcessCachePtr acting = Acting(pid, key);
    // Build changes the event it is given, so the repeat has to be a new object with the same
    // input instead of the first one passed in again.
    auto make = [&] {
      auto event = std::make_unique<ApiEvent>();
      event->SetPid(pid);
      event->SetApiName("WinHttpOpenRequest");
      event->SetEventProvider("test");
      event->SetEventFlag(c.flag);
      event->SetProcessStartKey(key);
      event->SetHttpRequestUrl("http://x.test/a");
      event->SetHttpRequestMethod("GET");
      event->SetProviderName("Some-Provider");
      event->SetEventId(8);
      return event;
    };
    auto first = make();
    ASSERT_EQ(Build(*first, acting), kStatusSuccess);
    // The common steps leave the summary unset, so the API name is compared in its place, just as
    // IdentityDigest chooses it.
    EXPECT_EQ(first->HasApiSummary() ? first->GetApiSummary() : "WinHttpOpenRequest", c.summary);
    EXPECT_TRUE(first->HasEventDocType()) << "categorised";
    EXPECT_TRUE(first->HasEventMessage());
    EXPECT_EQ(first->GetProcessPath(), u"C:\\app.exe");
    EXPECT_EQ(first->GetUniquePid(), "u-" + std::to_string(pid));
    {
      Mutex::LockGuard hold(acting->BehaviorSummaryLock);
      // Exactly one entry proves that the text used for the identity is also the one recorded on
      // the process.
      EXPECT_EQ(acting->BehaviorSummaryApiCalls, std::set<std::string>{c.summary});
    }
    auto second = make();
    // Key, summary and the other identity fields are unchanged, so the digest is the one stored by
    // the first event.
    EXPECT_EQ(Build(*second, acting), kStatusAlreadyReported);
  }
}

TEST_F(ApiEventBuildTest, PlaceholderBuildersFailuresArePassedOn) {
  // Each provider's builder decides alone; whatever it refuses, the event
  // is dropped with its status.
  using Direct = NimboStatus (*)(ApiEvent*);
  const struct {
    uint64_t flag;
    Direct direct;
  } cases[] = {
      {0x200000, &ApiEventBuilder::BuildAmsiEvent},
      {0x2000000, &ApiEventBuilder::BuildLdapEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // The direct call may alter its event, so it gets a probe of its own and Build starts from an
    // untouched one.
    auto probe = Event(NewPid(), NewKey());
    probe->SetEventFlag(c.flag);
    const NimboStatus direct = c.direct(probe.get());
    if (direct == kStatusSuccess) continue;  // built: the table test's business
    auto event = Event(NewPid(), NewKey());
    event->SetEventFlag(c.flag);
    // A null record is never trusted, so Build does reach the provider's builder and the status
    // compared is the builder's.
    EXPECT_EQ(Build(*event, nullptr), direct);
  }
  auto unknown = Event(NewPid(), NewKey());
  // The bit 0x4 belongs to no case of the switch, so the event ends in its default branch.
  unknown->SetEventFlag(0x4);
  EXPECT_EQ(Build(*unknown, nullptr), kStatusUnexpectedFailure);
}

TEST_F(ApiEventBuildTest, RequiredFieldsAndRepeatIdentity) {
  // The numbers 0 to 3 are those of Event's skip argument, so each pass leaves out one required
  // field and keeps the other three.
  for (int missing = 0; missing < 4; ++missing) {
    auto event = Event(NewPid(), NewKey(), "VirtualAlloc( Unbacked )", missing);
    EXPECT_EQ(Build(*event, nullptr), kStatusAnInvalidOrCorruptedEventWasFound) << missing;
  }
  // Build takes the record by non-const reference, so a literal nullptr cannot be passed and a
  // named empty pointer is needed.
  ProcessCachePtr none;
  EXPECT_EQ(ApiEventBuilder::Build(nullptr, none, state_), kStatusUnexpectedFailure);

  const uint32_t pid = NewPid();
  const int64_t key = NewKey();
  // The unique summary decides; the shown one may differ.
  auto a = Event(pid, key, "VirtualAlloc( Unbacked, 4096 )");
  // The shown summaries of a and b differ in size, 4096 against 8192, while the unique text and
  // the address agree; b is therefore a repeat.
  a->SetApiSummaryUnique("VirtualAlloc( Unbacked )");
  a->SetActingAddress(0x1234);
  ASSERT_EQ(Build(*a, nullptr), kStatusSuccess);
  auto b = Event(pid, key, "VirtualAlloc( Unbacked, 8192 )");
  b->SetApiSummaryUnique("VirtualAlloc( Unbacked )");
  b->SetActingAddress(0x1234);
  EXPECT_EQ(Build(*b, nullptr), kStatusAlreadyReported);
  // Another acting address, another behaviour or another process is new.
  auto c = Event(pid, key, "VirtualAlloc( Unbacked, 8192 )");
  c->SetApiSummaryUnique("VirtualAlloc( Unbacked )");
  // Only the address differs from b, 0x1238 instead of 0x1234, and that is enough for a new
  // digest.
  c->SetActingAddress(0x1238);
  EXPECT_EQ(Build(*c, nullptr), kStatusSuccess);
  auto d = Event(pid, key, "VirtualAlloc( Unbacked, 4096 )");
  d->SetApiSummaryUnique("VirtualAlloc( Unbacked )");
  d->SetActingAddress(0x1234);
  // Process, summary and address are those of a, so the added behaviour alone makes this event
  // new.
  d->SetApiBehaviors({"shellcode"});
  EXPECT_EQ(Build(*d, nullptr), kStatusSuccess);
  // The pid stays the same on purpose: with a start key present the pid is not hashed, and the new
  // key by itself marks another process.
  auto e = Event(pid, NewKey(), "VirtualAlloc( Unbacked, 4096 )");
  e->SetApiSummaryUnique("VirtualAlloc( Unbacked )");
  e->SetActingAddress(0x1234);
  EXPECT_EQ(Build(*e, nullptr), kStatusSuccess);
}

TEST_F(ApiEventBuildTest, WithoutStartKeyAReusedPidIsANewProcess) {
  const uint32_t pid = NewPid();
  auto first = Event(pid, 0);
  ProcessCachePtr earlier = Acting(pid, 0);
  // The record has the event's pid and a creation time, so that time is used and no live process
  // is asked.
  earlier->SetCreationTime(1000);
  ASSERT_EQ(Build(*first, earlier), kStatusSuccess);
  auto again = Event(pid, 0);
  EXPECT_EQ(Build(*again, earlier), kStatusAlreadyReported);
  // The pid now names a later process: its first such call is reported.
  ProcessCachePtr later = Acting(pid, 0);
  later->SetCreationTime(2000);
  auto reused = Event(pid, 0);
  // The pid and the summary match the first event; the creation time, 2000 instead of 1000, is
  // what tells the digests apart.
  EXPECT_EQ(Build(*reused, later), kStatusSuccess);
}

TEST_F(ApiEventBuildTest, TrustedProcessesByBuild) {
  struct Case {
    const char* what;
    const char16_t* build;
    const char* integrity;
    const char* protection;
    bool trustedField;
    NimboStatus want;
    // Whether the pid must end up among the pids dropped at the ETW callback. Among these cases
    // only the trusted field leads there, even though the low-integrity and protection rules
    // return the same status.
    bool etwTrusted;
  };
  // Builds 19045 and 22000 lie on either side of the limit. Low integrity is dropped at 19045 and
  // reported at 22000, medium is reported even on the old build, and the trusted field drops the
  // event on the newer one as well.
  const Case cases[] = {
      {"low integrity, old build", u"19045", "low", nullptr, false, kStatusProcessIsTrusted, false},
      {"untrusted, old build", u"19045", "untrusted", nullptr, false, kStatusProcessIsTrusted,
       false},
      {"AM light, old build", u"19045", nullptr, "PsProtectedSignerAntimalware-Light", false,
       kStatusProcessIsTrusted, false},
      {"low integrity, 22000", u"22000", "low", nullptr, false, kStatusSuccess, false},
      {"medium, old build", u"19045", "medium", nullptr, false, kStatusSuccess, false},
      {"trusted field", u"22000", nullptr, nullptr, true, kStatusProcessIsTrusted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetBuild(c.build);
    const uint32_t pid = NewPid();
    const int64_t key = NewKey();
    ProcessCachePtr acting = Acting(pid, key);
    if (c.integrity) acting->SetProcessIntegrityLevel(c.integrity);
    if (c.protection) acting->SetProcessProtection(c.protection);
    if (c.trustedField) acting->SetTrusted(true);
    auto event = Event(pid, key);
    EXPECT_EQ(Build(*event, acting), c.want);
    bool trusted = false;
    // A pid without an entry counts as not trusted here, so both a failed lookup and a stored
    // false satisfy the cases that expect false.
    EXPECT_EQ(ETW::TrustedPids().Get(pid, trusted) == kStatusSuccess && trusted, c.etwTrusted);
  }
}

TEST_F(ApiEventBuildTest, ProcessFactsSelfTargetAndPathConsistency) {
  const uint32_t pid = NewPid();
  const int64_t key = NewKey();
  const uint32_t target_pid = NewPid();
  Events::CachedProcess target = processes_.Add(target_pid, u"C:\\victim.exe");
  target->SetProcessName(u"victim.exe");
  target->SetProcessIntegrityLevel("high");
  target->SetCreatedSuspended(true);

  ProcessCachePtr acting = Acting(pid, key);
  acting->SetProcessIntegrityLevel("medium");
  acting->SetUserName(u"alice");
  auto event = Event(pid, key, "WriteProcessMemory( victim.exe )");
  event->SetTargetProcessId(target_pid);
  event->SetProcessPath(u"C:/app.exe");  // the same path with the other separator
  // Success also shows that a path written with the other slash does not trip the path check.
  ASSERT_EQ(Build(*event, acting), kStatusSuccess);
  EXPECT_EQ(event->GetProcessIntegrityLevel(), "medium");
  // The event named no user, so the record's is taken over.
  EXPECT_EQ(event->GetUserName(), u"alice");
  EXPECT_EQ(event->GetTargetProcessName(), u"victim.exe");
  EXPECT_EQ(event->GetTargetProcessPath(), u"C:\\victim.exe");
  EXPECT_EQ(event->GetTargetProcessIntegrityLevel(), "high");
  EXPECT_TRUE(event->GetTargetCreatedSuspended());
  EXPECT_EQ(event->GetTargetUniquePid(), target->GetUniquePid());

  // A call on its own process has no target.
  processes_.Add(pid, u"C:\\app.exe");
  auto own = Event(pid, key, "VirtualProtect( self )");
  own->SetTargetProcessId(pid);
  ASSERT_EQ(Build(*own, acting), kStatusSuccess);
  EXPECT_FALSE(own->HasTargetProcessId());
  // The process is in the cache, so its record is found at first. The name stays unset because
  // Build lets go of the record once the target proves to be the acting process.
  EXPECT_FALSE(own->HasTargetProcessName());

  // The cached record knows no path while the event names one.
  ProcessCachePtr pathless = Acting(pid, key, u"");
  auto mismatch = Event(pid, key, "VirtualProtect( other )");
  mismatch->SetProcessPath(u"C:\\app.exe");
  // With no path in the record, the event keeps its own, and comparing that with an empty path
  // ends the build.
  EXPECT_EQ(Build(*mismatch, pathless), kStatusInvalidOrUnpermittedStateEncountered);

  // A record of another process behind the pid is not copied from.
  ProcessCachePtr stale = Acting(pid, NewKey(), u"C:\\old.exe");
  auto fresh = Event(pid, key, "VirtualProtect( fresh )");
  fresh->SetProcessPath(u"C:\\app.exe");
  // The start keys are both set and differ, which skips the copy and the path check together;
  // otherwise "C:\old.exe" would have replaced the event's path.
  ASSERT_EQ(Build(*fresh, stale), kStatusSuccess);
  EXPECT_EQ(fresh->GetProcessPath(), u"C:\\app.exe");
  // The record does have a unique pid, so its absence from the event shows that nothing was
  // copied.
  EXPECT_FALSE(fresh->HasUniquePid());
}

TEST_F(ApiEventBuildTest, ModuleFactsOfTheFinalAndTheHookModule) {
  WriteLinuxFile("final.dll", "not an image, not signed\n");
  WriteLinuxFile("hook.dll", "another unsigned file\n");
  const uint32_t pid = NewPid();
  const int64_t key = NewKey();

  auto same = Event(pid, key, "NtProtectVirtualMemory( a )");
  same->SetCallStackFinalUserModulePath(u"C:\\final.dll");
  // The same file as the final module, spelled with the other slash, so only an element-wise
  // comparison recognises it.
  same->SetCallStackFinalHookModule(u"C:/final.dll");
  ASSERT_EQ(Build(*same, nullptr), kStatusSuccess);
  ASSERT_TRUE(same->HasCallStackFinalUserModuleSha256());
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(same->GetCallStackFinalUserModuleSha256().size(), 64u);
  ASSERT_TRUE(same->HasCallStackFinalUserModuleSignature());
  const std::vector<SignatureNested> signers = same->GetCallStackFinalUserModuleSignature();
  ASSERT_EQ(signers.size(), 1u) << "an unsigned module has one entry";
  // The list is not left empty for an unsigned file: its single entry says that no signature
  // exists.
  EXPECT_FALSE(signers[0].GetExists());
  EXPECT_FALSE(same->HasCallStackFinalHookModuleSha256()) << "the hook is the final module";
  EXPECT_FALSE(same->HasCallStackFinalHookModuleSignature());

  auto other = Event(pid, key, "NtProtectVirtualMemory( b )");
  other->SetCallStackFinalUserModulePath(u"C:\\final.dll");
  other->SetCallStackFinalHookModule(u"C:\\hook.dll");
  ASSERT_EQ(Build(*other, nullptr), kStatusSuccess);
  ASSERT_TRUE(other->HasCallStackFinalHookModuleSha256());
  // The two files have different contents, so equal digests would mean that one module's facts
  // were stored for both.
  EXPECT_NE(other->GetCallStackFinalHookModuleSha256(), other->GetCallStackFinalUserModuleSha256());
  ASSERT_EQ(other->GetCallStackFinalHookModuleSignature().size(), 1u);

  // A missing file sets nothing and does not fail the event.
  auto absent = Event(pid, key, "NtProtectVirtualMemory( c )");
  absent->SetCallStackFinalUserModulePath(u"C:\\absent.dll");
  // The module facts are an addition to the event, so a file that cannot be read leaves both
  // fields unset and the status a success.
  ASSERT_EQ(Build(*absent, nullptr), kStatusSuccess);
  EXPECT_FALSE(absent->HasCallStackFinalUserModuleSha256());
  EXPECT_FALSE(absent->HasCallStackFinalUserModuleSignature());
}

TEST_F(ApiEventBuildTest, ModuleFactsFollowTheFileBetweenBuilds) {
  const uint32_t pid = NewPid();
  const int64_t key = NewKey();
  int serial = 0;
  // The final module's SHA-256 text after one Build; "no digest" when only
  // the signer list is set, empty when neither is.
  auto facts = [&](const WString& path) {
    // The serial number gives each event its own summary. Without it, the second event for the
    // same process would be dropped as a repeat before any module is read.
    auto event = Event(pid, key, "NtProtectVirtualMemory( " + std::to_string(serial++) + " )");
    event->SetCallStackFinalUserModulePath(path);
    EXPECT_EQ(Build(*event, nullptr), kStatusSuccess);
    if (event->HasCallStackFinalUserModuleSha256()) {
      EXPECT_TRUE(event->HasCallStackFinalUserModuleSignature());
      return event->GetCallStackFinalUserModuleSha256();
    }
    // The three possible answers keep a module with signer facts but no digest apart from one that
    // could not be read at all.
    return std::string(event->HasCallStackFinalUserModuleSignature() ? "no digest" : "");
  };
  WriteLinuxFile("first.dll", "the first contents\n");
  WriteLinuxFile("second.dll", "the second contents\n");
  const std::string first = facts(u"C:\\first.dll");
  const std::string second = facts(u"C:\\second.dll");
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(second.size(), 64u);
  // The checks on mod.dll tell its old contents from the new by these two digests, so they have to
  // differ.
  ASSERT_NE(first, second);
  EXPECT_EQ(facts(u"C:\\mod.dll"), "") << "not there yet";

  // The module is written, replaced by other contents with another write
  // time, then deleted: each Build reports the file as it is then.
  const std::string linux = root_ + "/mod.dll";
  WriteLinuxFile("mod.dll", "the first contents\n");
  // The digest depends on the contents alone, so mod.dll gives the value of first.dll, which holds
  // the same text.
  EXPECT_EQ(facts(u"C:\\mod.dll"), first);
  EXPECT_EQ(facts(u"C:\\mod.dll"), first) << "the warm object";
  WriteLinuxFile("mod.dll", "the second contents\n");
  // Two quick writes can receive the same time stamp on a coarse file system. Moving it an hour
  // ahead makes the replacement visible to a cache that compares write times.
  std::filesystem::last_write_time(linux,
                                   std::filesystem::last_write_time(linux) + std::chrono::hours(1));
  EXPECT_EQ(facts(u"C:\\mod.dll"), second) << "replaced";
  ASSERT_TRUE(std::filesystem::remove(linux));
  // Cached facts from the earlier builds exist at this point; a deleted file must give the same
  // empty answer as one that was not there yet.
  EXPECT_EQ(facts(u"C:\\mod.dll"), "") << "deleted: its cached facts are not used";

  // A link is not hashed, yet has its file object; a link to nothing gives
  // nothing.
  std::filesystem::create_symlink(root_ + "/first.dll", root_ + "/link.dll");
  // The link's target is a readable file with a known digest, so the missing digest comes from the
  // link itself.
  EXPECT_EQ(facts(u"C:\\link.dll"), "no digest");
  std::filesystem::create_symlink(root_ + "/gone.dll", root_ + "/dangling.dll");
  EXPECT_EQ(facts(u"C:\\dangling.dll"), "");
}

TEST(ApiEventPathTest, SamePathComparesElements) {
  EXPECT_TRUE(ApiEventBuilder::SamePath(u"C:\\a\\b.dll", u"C:/a//b.dll"));
  // Two empty paths have no elements on either side and so count as equal.
  EXPECT_TRUE(ApiEventBuilder::SamePath(u"", u""));
  // Only the drive letter's case differs, which is enough to make the first elements unequal.
  EXPECT_FALSE(ApiEventBuilder::SamePath(u"C:\\a\\b.dll", u"c:\\a\\b.dll"));
  // A path is not the same as its own folder: the shorter one runs out while the other still has
  // an element.
  EXPECT_FALSE(ApiEventBuilder::SamePath(u"C:\\a\\b.dll", u"C:\\a"));
  EXPECT_FALSE(ApiEventBuilder::SamePath(u"C:\\a", u""));
}

}  // namespace

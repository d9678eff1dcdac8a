// The process source's enrichment on the queue thread: the code-signature
// fields from the image facts (a table of signer cases, the parent's path
// and its look-up once per parent process, the 3-second recency of
// non-process events on the tick clock, the System process), and the
// termination's use of its cache entry (the same process only; a fresh
// entry from the image otherwise, which retires nothing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "eventlib/signature_nested.h"
#include "events/etw/etw_shared_caches.h"
#include "events/queue/queue_test_util.h"
#include "events/sources/enrichment_test_util.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_hooks_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/base/handles.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace {

using Events::Sources::ProcessEventSource;

SignatureEntry Signer(const char16_t* name, const char16_t* status, bool valid,
                      const char* thumbprint = "") {
  SignatureEntry signer;
  signer.signer.subjectName = name;
  signer.statusName = status;
  signer.hasSigner = valid;
  signer.signer.thumbprint = thumbprint;
  return signer;
}

class ProcessEnrichmentTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    state_.imageFacts = Events::ImageFactsFrom(
        [this](const WString& path, uint32_t kinds, Events::ImageInformation& out) {
          checked_.push_back(path);
          EXPECT_NE(kinds & Events::kImageSignature, 0u);
          if (failure_ != kStatusSuccess) return failure_;
          out.signaturePresent = present_;
          out.signature = signature_;
          return kStatusSuccess;
        });
  }

  // A path no other test uses: the recency cache lives for the program.
  // Unique within the process: the recency record of an image is
  // process-wide and outlives the case (and a repeated run of it).
  static WString UniquePath(const char* tag) {
    static std::atomic<int> serial{0};
    return u"C:\\tools\\" + winemu::Utf8ToUtf16(std::string(tag) + "-" + std::to_string(++serial)) +
           u".exe";
  }

  std::shared_ptr<FileEvent> FileEventOf(const WString& path, uint32_t pid = 700) {
    auto event = std::make_shared<FileEvent>();
    event->SetPid(pid);
    event->SetProcessPath(path);
    return event;
  }

  winemu::ScopedManualClock clock_;
  Events::EventsPluginState state_;
  tktest::StandInProcessCache cache_;
  SignatureInfo signature_;
  NimboStatus failure_ = kStatusSuccess;
  bool present_ = true;  // false: the image has no signature at all
  std::vector<WString> checked_;
};

TEST_F(ProcessEnrichmentTest, SignerCasesGiveTheirFields) {
  struct Case {
    const char* name;
    std::vector<SignatureEntry> signers;
    bool verified;
    const char16_t* error;
    bool exists;
    bool trusted;
    const char16_t* signer;  // nullptr: absent
    const char16_t* status;  // nullptr: absent
    size_t nested;
  } cases[] = {
      {"trusted signer",
       {Signer(u"Vendor Ltd", u"trusted", true, "ab12")},
       true,
       u"",
       true,
       true,
       u"Vendor Ltd",
       u"trusted",
       1},
      {"only an untrusted signer",
       {Signer(u"Someone", u"errorUntrustedRoot", true)},
       true,
       u"",
       true,
       false,
       u"Someone",
       u"errorUntrustedRoot",
       1},
      {"signer without a finished check",
       {Signer(u"Vendor Ltd", u"trusted", true)},
       false,
       u"",
       false,
       false,
       u"Vendor Ltd",
       u"trusted",
       1},
      {"the trusted one of two is primary",
       {Signer(u"First", u"errorExpired", true), Signer(u"Second", u"trusted", true)},
       true,
       u"",
       true,
       true,
       u"Second",
       u"trusted",
       2},
      {"unsigned, check succeeded", {}, true, u"", false, false, nullptr, nullptr, 1},
      {"check failed",
       {},
       false,
       u"errorCode_endpoint: Invalid file",
       false,
       false,
       nullptr,
       u"errorCode_endpoint: Invalid file",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signature_ = SignatureInfo();
    signature_.signatures = c.signers;
    signature_.isVerified = c.verified;
    signature_.statusText = c.error;
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(900);
    event->SetProcessPath(UniquePath("signed"));
    ProcessEventSource::SetProcessSignatureFields(state_, event.get());
    ASSERT_TRUE(event->HasProcessSignatureExists());
    EXPECT_EQ(event->GetProcessSignatureExists(), c.exists);
    EXPECT_EQ(event->HasProcessSignatureTrusted() && event->GetProcessSignatureTrusted(),
              c.trusted);
    if (c.signer != nullptr) {
      EXPECT_EQ(event->GetProcessSignatureSigner(), c.signer);
    } else {
      EXPECT_FALSE(event->HasProcessSignatureSigner());
    }
    if (c.status != nullptr) {
      EXPECT_EQ(event->GetProcessSignatureStatus(), c.status);
    } else {
      EXPECT_FALSE(event->HasProcessSignatureStatus());
    }
    const std::vector<SignatureNested> nested = event->GetProcessSignature();
    ASSERT_EQ(nested.size(), c.nested);
    if (c.signers.empty()) {
      EXPECT_FALSE(nested[0].GetExists());
      EXPECT_EQ(nested[0].HasStatus(), c.status != nullptr);
    }
  }
}

TEST_F(ProcessEnrichmentTest, AParentPathMustNameARegularFile) {
  signature_.signatures = {Signer(u"Vendor Ltd", u"trusted", true)};
  signature_.isVerified = true;
  const std::string directory = root_ + "/parent-dir";
  std::filesystem::create_directories(directory);
  std::ofstream(root_ + "/parent.exe") << "image";
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(901);
  event->SetProcessPath(UniquePath("child"));
  event->SetParentProcessPath(u"C:\\parent-dir");
  ProcessEventSource::SetProcessSignatureFields(state_, event.get());
  EXPECT_TRUE(event->GetProcessSignatureExists());
  EXPECT_FALSE(event->HasParentProcessSignatureExists()) << "a directory is no image";
  event->SetParentProcessPath(u"C:\\parent.exe");
  ProcessEventSource::SetProcessSignatureFields(state_, event.get());
  ASSERT_TRUE(event->HasParentProcessSignatureExists());
  EXPECT_TRUE(event->GetParentProcessSignatureTrusted());
  EXPECT_EQ(event->GetParentProcessSignatureSigner(), u"Vendor Ltd");
}

// The signature fields of an event's own image and its parent's, as text:
// each field with whether it is present.
std::string SignatureFieldsText(const ProcessEvent& event) {
  std::string text;
  const auto add = [&text](const char* name, bool has, const std::string& value) {
    text += std::string(name) + (has ? "=" + value : " absent") + ";";
  };
  const auto wide = [](const WString& value) { return winemu::Utf16ToUtf8(value); };
  const auto nested = [&](const std::vector<SignatureNested>& list) {
    std::string all;
    for (const SignatureNested& entry : list) {
      all += "[" + (entry.HasSigner() ? wide(entry.GetSigner()) : "-") + "," +
             (entry.HasStatus() ? wide(entry.GetStatus()) : "-") + "," +
             (entry.HasExists() ? std::to_string(entry.GetExists()) : "-") + "," +
             (entry.HasTrusted() ? std::to_string(entry.GetTrusted()) : "-") + "," +
             (entry.HasThumbprint() ? entry.GetThumbprint() : "-") + "]";
    }
    return all;
  };
  add("exists", event.HasProcessSignatureExists(),
      std::to_string(event.HasProcessSignatureExists() && event.GetProcessSignatureExists()));
  add("trusted", event.HasProcessSignatureTrusted(),
      std::to_string(event.HasProcessSignatureTrusted() && event.GetProcessSignatureTrusted()));
  add("signer", event.HasProcessSignatureSigner(),
      event.HasProcessSignatureSigner() ? wide(event.GetProcessSignatureSigner()) : "");
  add("status", event.HasProcessSignatureStatus(),
      event.HasProcessSignatureStatus() ? wide(event.GetProcessSignatureStatus()) : "");
  add("thumbprint", event.HasProcessSignatureThumbprint(),
      event.HasProcessSignatureThumbprint() ? event.GetProcessSignatureThumbprint() : "");
  add("signers", event.HasProcessSignature(),
      event.HasProcessSignature() ? nested(event.GetProcessSignature()) : "");
  add("parent exists", event.HasParentProcessSignatureExists(),
      std::to_string(event.HasParentProcessSignatureExists() &&
                     event.GetParentProcessSignatureExists()));
  add("parent signer", event.HasParentProcessSignatureSigner(),
      event.HasParentProcessSignatureSigner() ? wide(event.GetParentProcessSignatureSigner()) : "");
  add("parent signers", event.HasParentProcessSignature(),
      event.HasParentProcessSignature() ? nested(event.GetParentProcessSignature()) : "");
  return text;
}

// An image file's signature is checked once while the file stays the same:
// every later exec of it (and every child it parents) takes the same
// fields without a check; a file changed in place (a new write time) or
// replaced by another file (a new file id) is checked again and gives its
// new answer, as does a kept answer that has grown old.
TEST_F(ProcessEnrichmentTest, AnImageIsCheckedOncePerFileContent) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // null: the answer grows old
  } cases[] = {
      {"rewritten in place with a new write time",
       [](const std::string& file) {
         const auto written = std::filesystem::last_write_time(file);
         std::ofstream(file, std::ios::app) << "patched";
         std::filesystem::last_write_time(file, written + std::chrono::hours(1));
       }},
      {"replaced by another file",
       [](const std::string& file) {
         std::ofstream(file + ".new") << "another image";
         std::filesystem::rename(file + ".new", file);
       }},
      {"kept too long", nullptr},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "tool-" + std::to_string(++serial) + ".exe";
    const std::string file = root_ + "/" + name;
    const WString path = u"C:\\" + winemu::Utf8ToUtf16(name);
    std::ofstream(file) << "image";
    signature_ = SignatureInfo();
    signature_.signatures = {Signer(u"Vendor Ltd", u"trusted", true, "ab12"),
                             Signer(u"Cross Signer", u"errorUntrustedRoot", true)};
    signature_.isVerified = true;
    checked_.clear();
    const auto exec = [&](uint32_t pid) {
      auto event = std::make_shared<ProcessEvent>(true);
      event->SetPid(pid);
      event->SetProcessPath(path);
      event->SetParentProcessPath(path);  // a child of the same program
      ProcessEventSource::SetProcessSignatureFields(state_, event.get());
      return SignatureFieldsText(*event);
    };
    const std::string first = exec(920);
    EXPECT_NE(first.find("signer=Vendor Ltd"), std::string::npos) << first;
    EXPECT_NE(first.find("parent signer=Vendor Ltd"), std::string::npos) << first;
    EXPECT_EQ(exec(921), first) << "the kept answer gives the same fields";
    EXPECT_EQ(exec(922), first);
    EXPECT_EQ(std::count(checked_.begin(), checked_.end(), path), 1);

    signature_.signatures = {Signer(u"Other Ltd", u"trusted", true, "cd34")};
    if (c.change) {
      c.change(file);
    } else {
      clock_->Advance(ProcessEventSource::kSignatureAnswerMs);
    }
    const std::string changed = exec(923);
    EXPECT_EQ(std::count(checked_.begin(), checked_.end(), path), 2) << "checked again";
    EXPECT_NE(changed.find("signer=Other Ltd"), std::string::npos) << changed;
    EXPECT_EQ(exec(924), changed);
    EXPECT_EQ(std::count(checked_.begin(), checked_.end(), path), 2);
  }
}

// The parent signature through the parent's cache entry: its image is
// looked at for the first child only, whatever it gave (signed, not a
// file); a failure of the image facts is asked again, and another path is
// looked up afresh.
TEST_F(ProcessEnrichmentTest, AParentsImageIsLookedAtOncePerParentProcess) {
  signature_.signatures = {Signer(u"Vendor Ltd", u"trusted", true)};
  signature_.isVerified = true;
  std::ofstream(root_ + "/parent.exe") << "image";
  const auto child_of = [this](const WString& parent_path) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(910);
    event->SetProcessPath(UniquePath("child"));
    event->SetParentProcessPath(parent_path);
    return event;
  };
  const auto looked_up = [this](const WString& path) {
    return std::count(checked_.begin(), checked_.end(), path);
  };

  const Events::Cache::ProcessCachePtr parent = Events::Cache::ProcessCacheType::Create();
  for (int child = 0; child < 2; ++child) {
    auto event = child_of(u"C:\\parent.exe");
    ProcessEventSource::SetProcessSignatureFields(state_, event.get(), parent.get());
    ASSERT_TRUE(event->HasParentProcessSignatureExists());
    EXPECT_EQ(event->GetParentProcessSignatureSigner(), u"Vendor Ltd");
  }
  EXPECT_EQ(looked_up(u"C:\\parent.exe"), 1);

  // Another path through the same entry is no answer of the kept one.
  auto moved = child_of(u"C:\\moved.exe");
  ProcessEventSource::SetProcessSignatureFields(state_, moved.get(), parent.get());
  EXPECT_FALSE(moved->HasParentProcessSignatureExists()) << "no such file";

  // A parent whose image was no file when its first child came keeps that
  // answer for its later children; without an entry the file is looked at.
  const Events::Cache::ProcessCachePtr gone = Events::Cache::ProcessCacheType::Create();
  auto first = child_of(u"C:\\late.exe");
  ProcessEventSource::SetProcessSignatureFields(state_, first.get(), gone.get());
  EXPECT_FALSE(first->HasParentProcessSignatureExists());
  std::ofstream(root_ + "/late.exe") << "image";
  auto second = child_of(u"C:\\late.exe");
  ProcessEventSource::SetProcessSignatureFields(state_, second.get(), gone.get());
  EXPECT_FALSE(second->HasParentProcessSignatureExists());
  auto unkept = child_of(u"C:\\late.exe");
  ProcessEventSource::SetProcessSignatureFields(state_, unkept.get(), nullptr);
  EXPECT_TRUE(unkept->HasParentProcessSignatureExists());

  // A failing look-up is not kept. (The reader answers otherwise for the
  // same unchanged file now: the answers kept per file content are
  // forgotten, so that the parent's entry alone is looked at.)
  const Events::Cache::ProcessCachePtr failing = Events::Cache::ProcessCacheType::Create();
  ProcessEventSource::ResetSignatureRecencyForTesting();
  failure_ = kStatusFailureToOpenFile;
  auto failed = child_of(u"C:\\parent.exe");
  ProcessEventSource::SetProcessSignatureFields(state_, failed.get(), failing.get());
  EXPECT_FALSE(failed->HasParentProcessSignatureExists());
  failure_ = kStatusSuccess;
  auto retried = child_of(u"C:\\parent.exe");
  ProcessEventSource::SetProcessSignatureFields(state_, retried.get(), failing.get());
  EXPECT_TRUE(retried->HasParentProcessSignatureExists());
  EXPECT_EQ(looked_up(u"C:\\parent.exe"), 3);
}

TEST_F(ProcessEnrichmentTest, NonProcessEventsCheckAnImageOnceEveryThreeSeconds) {
  signature_.isVerified = true;
  const WString path = UniquePath("recent");
  auto first = FileEventOf(path);
  ProcessEventSource::SetProcessSignatureFields(state_, first.get());
  EXPECT_EQ(checked_.size(), 1u);
  EXPECT_TRUE(first->HasProcessSignatureExists());

  clock_->Advance(1000);
  auto second = FileEventOf(path);
  ProcessEventSource::SetProcessSignatureFields(state_, second.get());
  EXPECT_EQ(checked_.size(), 1u) << "handled less than 3 s ago";
  EXPECT_FALSE(second->HasProcessSignatureExists());

  clock_->Advance(2000);  // 3 s after the record: examined again, renewed
  auto third = FileEventOf(path);
  ProcessEventSource::SetProcessSignatureFields(state_, third.get());
  EXPECT_EQ(checked_.size(), 2u);
  clock_->Advance(2999);
  ProcessEventSource::SetProcessSignatureFields(state_, FileEventOf(path).get());
  EXPECT_EQ(checked_.size(), 2u) << "the renewed entry holds";

  // Process events are always checked afresh.
  auto process = std::make_shared<ProcessEvent>(true);
  process->SetPid(702);
  process->SetProcessPath(path);
  ProcessEventSource::SetProcessSignatureFields(state_, process.get());
  EXPECT_EQ(checked_.size(), 3u);
}

// The paths checked recently are those of the ETW layer's shared process
// event text cache: what it holds (or forgets) is what the check reads.
TEST_F(ProcessEnrichmentTest, TheRecentChecksAreKeptInTheSharedProcessEventTextCache) {
  signature_.isVerified = true;
  const WString path = UniquePath("shared");
  const uint64_t now = winemu::GetTickCount64();
  ProcessEventSource::SetProcessSignatureFields(state_, FileEventOf(path).get());
  ASSERT_EQ(checked_.size(), 1u);
  uint64_t expiry = 0;
  ASSERT_EQ(ETW::ProcessEventTexts().Get(path, expiry), kStatusSuccess);
  EXPECT_EQ(expiry, now + ProcessEventSource::kSignatureRecencyMs);

  ETW::ProcessEventTexts().Remove(path);
  ProcessEventSource::SetProcessSignatureFields(state_, FileEventOf(path).get());
  EXPECT_EQ(checked_.size(), 2u) << "a path the cache forgot is checked again at once";
}

TEST_F(ProcessEnrichmentTest, AFailedCheckIsRecordedAndTheSystemProcessIsNeverChecked) {
  failure_ = kStatusFailureToOpenFile;
  const WString path = UniquePath("failing");
  ProcessEventSource::SetProcessSignatureFields(state_, FileEventOf(path).get());
  clock_->Advance(500);
  ProcessEventSource::SetProcessSignatureFields(state_, FileEventOf(path).get());
  EXPECT_EQ(checked_.size(), 1u) << "a failure is retried only after 3 s";

  failure_ = kStatusSuccess;
  const WString system = UniquePath("system");
  auto event = FileEventOf(system, 4);
  ProcessEventSource::SetProcessSignatureFields(state_, event.get());
  EXPECT_EQ(checked_.size(), 1u);
  EXPECT_FALSE(event->HasProcessSignatureExists());
  // Nor did it enter the recency cache: another process of the path is
  // checked at once.
  ProcessEventSource::SetProcessSignatureFields(state_, FileEventOf(system, 705).get());
  EXPECT_EQ(checked_.size(), 2u);
}

// A termination takes the facts of its own process's entry and retires it;
// an entry of another process under the same pid is not used, and a fresh
// entry retires nothing.
TEST_F(ProcessEnrichmentTest, ATerminationUsesOnlyTheEntryOfItsOwnProcess) {
  struct Case {
    const char* name;
    uint64_t entryCreated;  // 0: no entry passed
    bool takesFacts;
    bool retires;
  } cases[] = {
      {"same process", 50, true, true},
      {"another process under the pid", 60, false, false},
      {"no entry", 0, false, false},
  };
  // Above any pid the host can give (its limit is 2^22), so that no live
  // process of this host lends the record its facts.
  uint32_t pid = 0x7FFF0000u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++pid;
    Events::CachedProcess live = cache_.Add(pid, u"C:\\tools\\ending.exe", 50);
    live->SetCommandLine(u"ending.exe --cached");
    live->SetUserName(u"someone");
    live->SetEventAction({"start"});
    live->SetEventTypeOrx({"start"});
    live->SetEventCategory({"process"});
    Events::CachedProcess passed;
    if (c.entryCreated != 0) {
      passed = c.entryCreated == 50 ? live : Events::Cache::ProcessCacheType::Create();
      if (passed != live) {
        passed->SetPid(pid);
        passed->SetCreationTime(c.entryCreated);
        passed->SetCommandLine(u"other.exe");
      }
    }
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(pid);
    event->SetOpcode(2);
    event->SetCreationTime(50);
    event->SetProcessPath(u"C:\\tools\\ending.exe");
    ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), event, passed),
              kStatusSuccess);
    ASSERT_TRUE(passed) << "an entry is handed back";
    EXPECT_EQ(event->HasCommandLine() && event->GetCommandLine() == u"ending.exe --cached",
              c.takesFacts);
    EXPECT_FALSE(event->HasCommandLine() && event->GetCommandLine() == u"other.exe");
    EXPECT_EQ(event->HasUserName(), c.takesFacts);
    // Its categories are those of an end, never the creation's as well.
    EXPECT_EQ(event->GetEventAction(), std::vector<std::string>{"end"});
    EXPECT_EQ(event->GetEventTypeOrx(), std::vector<std::string>{"end"});
    EXPECT_EQ(event->GetEventCategory(), std::vector<std::string>{"process"});
    Events::CachedProcess still;
    EXPECT_EQ(cache_.cache().GetProcess(pid, still) == kStatusSuccess, !c.retires);
  }
}

// A start's read of its image's signature answers its end: a signed image's
// fields come from the entry, and an image without one is not read again.
// A start whose read failed, or an end that is another process's, reads
// the image itself.
TEST_F(ProcessEnrichmentTest, AStartsImageSignatureAnswersItsOwnEnd) {
  struct Case {
    const char* name;
    bool present;
    NimboStatus failure;
    bool same_process;
    bool end_reads;
  } cases[] = {
      {"signed", true, kStatusSuccess, true, false},
      {"no signature", false, kStatusSuccess, true, false},
      {"the start's read failed", true, kStatusNotFound, true, true},
      {"another process under the pid", true, kStatusSuccess, false, true},
  };
  uint32_t pid = 0x7FFE0000u;  // above any pid of this host
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++pid;
    const WString path = UniquePath("ends");
    signature_ = SignatureInfo();
    signature_.signatures = {Signer(u"Vendor Ltd", u"trusted", true, "ab12")};
    signature_.isVerified = true;
    present_ = c.present;
    failure_ = c.failure;
    checked_.clear();
    auto start = std::make_shared<ProcessEvent>(true);
    start->SetPid(pid);
    start->SetOpcode(1);
    start->SetCreationTime(70);
    start->SetProcessPath(path);
    std::shared_ptr<Event> started = start;
    Events::CachedProcess none;
    ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), started, none),
              kStatusSuccess);
    ASSERT_EQ(checked_.size(), 1u);
    EXPECT_EQ(start->HasProcessSignatureSigner(), c.present && c.failure == kStatusSuccess);

    failure_ = kStatusSuccess;  // the image reads well now
    Events::CachedProcess entry;
    ASSERT_EQ(cache_.cache().GetProcess(pid, entry), kStatusSuccess);
    auto end = std::make_shared<ProcessEvent>(true);
    end->SetPid(pid);
    end->SetOpcode(2);
    end->SetCreationTime(c.same_process ? 70 : 90);
    end->SetProcessPath(path);
    std::shared_ptr<Event> ended = end;
    ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), ended, entry),
              kStatusSuccess);
    EXPECT_EQ(checked_.size() > 1, c.end_reads);
    // Either way the end carries the image's answer.
    EXPECT_EQ(end->HasProcessSignatureSigner(), c.present);
    if (c.present) {
      EXPECT_EQ(end->GetProcessSignatureSigner(), u"Vendor Ltd");
      EXPECT_TRUE(end->GetProcessSignatureTrusted());
    }
  }
  present_ = true;
}

// The end of a process that has no cache entry takes its user only from
// the live process at its pid that is that process: once the pid names
// another process (another creation time), its user is not the ended
// one's. The live process here runs as another account than the test.
TEST_F(ProcessEnrichmentTest, AnEndWithoutAnEntryTakesNoUserFromTheProcessNowAtItsPid) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    const bool dropped = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
    const char byte = dropped ? 1 : 0;
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool dropped = read(ready[0], &byte, 1) == 1 && byte == 1;
  close(ready[0]);
  uint64_t created = 0;
  {
    winemu::ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION,
                                                     false, static_cast<winemu::DWORD>(child)));
    uint64_t exit = 0, kernel = 0, user = 0;
    if (process.get() == nullptr ||
        !winemu::GetProcessTimes(process.get(), &created, &exit, &kernel, &user)) {
      created = 0;
    }
  }
  struct Case {
    const char* name;
    int64_t offset;  // the ended process's creation time against the live one's
    bool takesUser;
  } cases[] = {
      {"another process has the pid now", -10000000, false},
      {"the pid's process is the ended one", 0, true},
  };
  for (const Case& c : cases) {
    if (!dropped || created == 0) break;
    SCOPED_TRACE(c.name);
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(static_cast<uint32_t>(child));
    event->SetOpcode(2);
    event->SetCreationTime(created + c.offset);
    event->SetProcessPath(UniquePath("ended"));
    Events::CachedProcess none;
    ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), event, none), kStatusSuccess);
    EXPECT_EQ(event->HasUserSid(), c.takesUser);
    EXPECT_EQ(event->HasUserName(), c.takesUser);
  }
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(dropped) << "the child could not run as nobody";
  ASSERT_NE(created, 0u);
}

TEST_F(ProcessEnrichmentTest, ACreationTakesItsParentsFactsAndEntersTheCache) {
  Events::CachedProcess parent = cache_.Add(4100, u"C:\\Windows\\explorer.exe", 10);
  parent->SetProcessName(u"explorer.exe");
  parent->SetCommandLine(u"explorer.exe /factory");
  parent->SetTrusted(true);
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(4200);
  event->SetPpid(4100);
  event->SetOpcode(1);
  event->SetCreationTime(20);
  event->SetProcessPath(u"C:\\tools\\child.exe");
  event->SetCommandLine(u"child.exe");
  event->SetParentStackCaptureMove(tktest::MixedStack());  // the creating thread's stack
  Events::CachedProcess entry;
  ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), event, entry), kStatusSuccess);
  EXPECT_EQ(event->GetParentCallStackSummary(), u"Unknown|Unbacked");
  EXPECT_EQ(event->GetParentCallStack().size(), 2u);
  EXPECT_FALSE(event->HasParentStackCapture());
  EXPECT_EQ(event->GetParentProcessPath(), u"C:\\Windows\\explorer.exe");
  EXPECT_EQ(event->GetParentProcessName(), u"explorer.exe");
  EXPECT_EQ(event->GetParentCommandLine(), u"explorer.exe /factory");
  EXPECT_TRUE(event->GetTrustedDescendant());
  ASSERT_TRUE(event->HasProcessAncestry());
  EXPECT_EQ(event->GetProcessAncestry().front(), parent->GetUniquePid());
  Events::CachedProcess cached;
  ASSERT_EQ(cache_.cache().GetProcess(4200, cached), kStatusSuccess);
  EXPECT_EQ(cached->GetProcessPath(), u"C:\\tools\\child.exe");
  EXPECT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), nullptr, entry),
            kStatusUnexpectedFailure);
}

// An exec without a fork: the new image has the pid of the image it
// replaces, which is its parent. The parent's facts are that image's (not
// the new image's, which the pid names once it is entered), and the pid's
// entry becomes the new image with its own path and command line.
TEST_F(ProcessEnrichmentTest, AnExecWithoutAForkTakesTheReplacedImageAsItsParent) {
  Events::CachedProcess old_image = cache_.Add(4300, u"Z:\\usr\\bin\\env", 10);
  old_image->SetProcessName(u"env");
  old_image->SetCommandLine(u"/usr/bin/env /tmp/tool x");
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(4300);
  event->SetPpid(4300);
  event->SetOpcode(1);
  event->SetCreationTime(20);
  event->SetProcessPath(u"Z:\\tmp\\tool");
  event->SetProcessName(u"tool");
  event->SetCommandLine(u"/tmp/tool x");
  // Entered as the pre-callback enters it, then enriched on the queue.
  const NimboStatus entered = ProcessEventSource::EnterProcess(state_, cache_.cache(), event);
  ASSERT_TRUE(entered == kStatusSuccess || entered == kStatusAlreadyExists) << entered;
  Events::CachedProcess entry;
  ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), event, entry), kStatusSuccess);
  EXPECT_EQ(event->GetParentProcessPath(), u"Z:\\usr\\bin\\env");
  EXPECT_EQ(event->GetParentProcessName(), u"env");
  EXPECT_EQ(event->GetParentCommandLine(), u"/usr/bin/env /tmp/tool x");
  EXPECT_EQ(event->GetUniqueParentPid(), old_image->GetUniquePid());
  EXPECT_NE(event->GetUniquePid(), old_image->GetUniquePid());
  ASSERT_TRUE(event->HasProcessAncestry());
  EXPECT_EQ(event->GetProcessAncestry().front(), old_image->GetUniquePid());
  Events::CachedProcess cached;
  ASSERT_EQ(cache_.cache().GetProcess(4300, cached), kStatusSuccess);
  EXPECT_EQ(cached->GetProcessPath(), u"Z:\\tmp\\tool");
  EXPECT_EQ(cached->GetCommandLine(), u"/tmp/tool x");
  EXPECT_EQ(cached->GetCreationTime(), 20u);
}

}  // namespace

namespace Events::Sources {
namespace {

// A creation or running event of the test's own process gets its session
// details and desktop from the process; a termination does not read them.
TEST_F(ProcessEnrichmentTest, CreationAndRunningEventsReadTheSessionAndTheDesktop) {
  const uint32_t self = winemu::GetCurrentProcessId();
  winemu::ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, self));
  ASSERT_TRUE(process);
  uint64_t creation = 0, exit = 0, kernel = 0, user = 0;
  ASSERT_TRUE(winemu::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user));
  winemu::SetProcessImageHookForTesting(
      [self](uint64_t, uint64_t, winemu::ProcessImageFacts& facts) {
        if (facts.pid == self) facts.desktop_info = u"WinSta0\\Winlogon";
      });
  state_.settings.processDesktopName.store(true);
  const std::pair<int32_t, bool> cases[] = {{1, true}, {3, true}, {2, false}};
  for (const auto& [opcode, read] : cases) {
    SCOPED_TRACE(opcode);
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetOpcode(opcode);
    event->SetPid(self);
    event->SetCreationTime(creation);
    event->SetPebBaseAddress(winemu::kPeb64Address);
    Cache::ProcessCachePtr entry;
    std::shared_ptr<Event> record = event;
    ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), record, entry),
              kStatusSuccess);
    EXPECT_EQ(event->HasWindowsSessionId(), read);
    ASSERT_EQ(event->HasDesktopName(), read);
    if (read) {
      EXPECT_EQ(event->GetDesktopName(), u"WinSta0\\Winlogon");
    }
  }
  winemu::SetProcessImageHookForTesting(nullptr);
}

// A creation's working directory is read through the handle its entry
// holds, opened when the process was entered; an entry of an earlier
// process on the pid lends it nothing. The pid cannot be opened anew here
// (protected): only the entry's handle reaches the process.
TEST_F(ProcessEnrichmentTest, ACreationReadsThroughItsOwnEntrysHandleOnly) {
  std::filesystem::create_directories(root_ + "/work");
  tktest::ChildProcess child({"/bin/sh"}, root_ + "/work");
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  winemu::ScopedHandle opened(winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION |
                                                      winemu::PROCESS_QUERY_LIMITED_INFORMATION |
                                                      winemu::PROCESS_VM_READ,
                                                  false, pid));
  ASSERT_TRUE(opened);
  uint64_t creation = 0, exit = 0;
  ASSERT_TRUE(winemu::GetProcessTimes(opened.get(), &creation, &exit, nullptr, nullptr));
  winemu::SetProtectedProcessForTesting(pid, true);
  const struct {
    const char* what;
    bool entry;
    uint64_t entry_creation;
    bool directory;
  } cases[] = {{"its own entry", true, creation, true},
               {"an entry of an earlier process on the pid", true, creation - 1, false},
               {"no entry", false, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cache::ProcessCachePtr entry;
    if (c.entry) {
      entry = Cache::ProcessCacheType::Create();
      entry->SetPid(pid);
      entry->SetCreationTime(c.entry_creation);
      winemu::HANDLE copy = nullptr;
      ASSERT_TRUE(winemu::DuplicateHandle(winemu::GetCurrentProcess(), opened.get(),
                                          winemu::GetCurrentProcess(), &copy, 0, false,
                                          winemu::DUPLICATE_SAME_ACCESS));
      entry->EnrichmentHandle = std::make_shared<Cache::ProcessHandleHolder>(copy);
    }
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetOpcode(1);
    event->SetPid(pid);
    event->SetCreationTime(creation);
    std::shared_ptr<Event> record = event;
    ASSERT_EQ(ProcessEventSource::EnrichEvent(state_, cache_.cache(), record, entry),
              kStatusSuccess);
    ASSERT_EQ(event->HasWorkingDirectory(), c.directory);
    if (c.directory) {
      EXPECT_EQ(event->GetWorkingDirectory(), u"C:\\work\\");
    }
  }
  winemu::SetProtectedProcessForTesting(pid, false);
}

}  // namespace
}  // namespace Events::Sources

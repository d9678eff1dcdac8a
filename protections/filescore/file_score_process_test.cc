// The process section of malware documents over the test's process cache:
// the start-time guard against a process that reused the pid, the parent,
// the user and the entity id, the measurement named after the executable,
// and the process records an event keeps for its next document.
#include "document/text/text_conversion.h"
#include "protections/filescore/file_score_test_util.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/common_schema/orx_utilities.h"

namespace FileScore {
namespace {

constexpr uint32_t kPid = 3999101;
constexpr uint32_t kParent = 3999102;
constexpr uint32_t kUnstarted = 3999103;
constexpr uint32_t kUncached = 3999104;
constexpr uint64_t kStart = 133500000000000000ull;

// A record with every fact the lookup reads, so nothing is read live.
Events::Cache::ProcessCachePtr Record(uint32_t pid, uint32_t ppid, const char16_t* path,
                                      bool with_start = true) {
  auto record = Events::Cache::ProcessCacheType::Create();
  record->SetPid(pid);
  record->SetUniquePid("filescore-process-" + std::to_string(pid));
  record->SetPpid(ppid);
  if (with_start) record->SetCreationTime(kStart + pid);
  WString full(path);
  record->SetProcessPath(full);
  record->SetProcessName(full.substr(full.find_last_of(u'\\') + 1));
  record->SetCommandLine(full);
  record->SetUserName(u"someone");
  record->SetUserDomain(u"HOST");
  record->SetUserSid("S-1-5-21-1-2-3-1001");
  record->SetProcessIntegrityLevel("medium");
  record->SetElevationType("limited");
  record->SetProcessIsElevated(false);
  return record;
}

class ProcessFieldsTest : public FileScoreFeatureTest {
 protected:
  void SetUp() override {
    FileScoreFeatureTest::SetUp();
    parent_ = Record(kParent, 1, u"C:\\Windows\\explorer.exe");
    child_ = Record(kPid, kParent, u"C:\\Users\\x\\dropper.exe");
    ASSERT_EQ(cache_->AddProcess(kParent, parent_), kStatusSuccess);
    ASSERT_EQ(cache_->AddProcess(kPid, child_), kStatusSuccess);
    ASSERT_EQ(
        cache_->AddProcess(kUnstarted, Record(kUnstarted, kParent, u"C:\\x\\late.exe", false)),
        kStatusSuccess);
  }
  std::shared_ptr<FileScoreEvent> Event(uint32_t pid, uint64_t start) {
    std::shared_ptr<FileScoreEvent> event;
    const uint64_t written = 133000000000000000ull;
    EXPECT_EQ(FileScoreExeEvent::Create(WriteImage("touched.exe"), pid, "creation", event,
                                        std::make_shared<Buffer>(image_), &written),
              kStatusSuccess);
    event->processStartTime = start;
    event->AttachMeasurement(EventPerformanceMonitor::StartMeasurement(0, "unnamed"));
    return event;
  }
  Events::Cache::ProcessCachePtr parent_;
  Events::Cache::ProcessCachePtr child_;
};

TEST_F(ProcessFieldsTest, TheStartTimeDecidesWhetherTheFoundProcessIsTheOne) {
  const struct {
    const char* name;
    uint32_t pid;
    uint64_t start;
    bool enriched;
  } cases[] = {
      {"no start time reported", kPid, 0, true},
      {"the same start time", kPid, kStart + kPid, true},
      {"a newer process with the same pid", kPid, kStart + kPid + 1, false},
      {"a found process without a start time", kUnstarted, kStart, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<FileScoreEvent> event = Event(c.pid, c.start);
    Quorvel::QuorvelMap document;
    ASSERT_EQ(event->AddProcessFields(document), kStatusSuccess);
    int64_t pid = 0;
    EXPECT_EQ(document.GetS64ByPath("process.pid", pid), kStatusSuccess);
    EXPECT_EQ(pid, c.pid);
    if (c.enriched) {
      EXPECT_EQ(Text(document, "process.executable"), "C:\\Users\\x\\dropper.exe");
      EXPECT_EQ(Text(document, "process.parent.executable"), "C:\\Windows\\explorer.exe");
      EXPECT_EQ(Text(document, "user.name"), "someone");
      EXPECT_EQ(Text(document, "user.domain"), "HOST");
      EXPECT_EQ(event->parentPid, kParent);
      EXPECT_EQ(event->measurement->GetProcessName(), "C:\\Users\\x\\dropper.exe");
      EXPECT_EQ(event->processObject, child_) << "kept for the event's next document";
      EXPECT_EQ(event->parentProcessObject, parent_);
    } else {
      std::string entity;
      ASSERT_EQ(OrxUtilities::MakeEntityId(c.pid, 0, c.start, entity), kStatusSuccess);
      EXPECT_EQ(Text(document, "process.entity_id"), entity) << "the event's own process";
      EXPECT_EQ(Text(document, "process.executable"), "");
      // Only the empty record's (empty) sections: nothing of the found
      // process, its parent or its user.
      Quorvel::QuorvelMap parent;
      if (document.GetMapByPath("process.parent", parent) == kStatusSuccess) {
        EXPECT_EQ(parent.ToJsonString(), "{}");
      }
      Quorvel::QuorvelMap absent;
      EXPECT_NE(document.GetMapByPath("user", absent), kStatusSuccess) << document.ToJsonString();
      EXPECT_EQ(event->parentPid, 0u);
      EXPECT_EQ(event->measurement->GetProcessName(), "unnamed");
      EXPECT_EQ(event->processObject, nullptr) << "another process is never kept";
    }
  }
}

// An event's next document takes the records its first one found: a
// process the cache does not hold is not waited for again.
TEST_F(ProcessFieldsTest, TheRecordsAnEventKeptServeItsNextDocument) {
  const std::shared_ptr<FileScoreEvent> event = Event(kUncached, 0);
  event->skipProcessWait = false;  // the lookup would wait for a missing record
  event->processObject = Record(kUncached, kParent, u"C:\\kept\\gone.exe");
  Quorvel::QuorvelMap document;
  ASSERT_EQ(event->AddProcessFields(document), kStatusSuccess);
  EXPECT_EQ(Text(document, "process.executable"), "C:\\kept\\gone.exe");
  EXPECT_EQ(Text(document, "process.parent.executable"), "C:\\Windows\\explorer.exe");
  ASSERT_NE(event->processObject, nullptr);
  EXPECT_EQ(event->processObject->GetProcessPath(), u"C:\\kept\\gone.exe");
  EXPECT_EQ(event->parentProcessObject, parent_);
}

}  // namespace
}  // namespace FileScore

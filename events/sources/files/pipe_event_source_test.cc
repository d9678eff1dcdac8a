// The pipe event source: pipe reports sent from the driver's side of the
// port become pipe documents, once however often the source is configured;
// so do pipe and mailslot creates raised through the driver's filter;
// the enrichment's checks of a well-formed creation, the mailslot's
// stripped fields, the pipe's name and the fields taken from the cache.
#include "events/sources/files/pipe_event_source.h"

#include <gtest/gtest.h>

#include "Kernel/DriverHost/files/file_road.h"
#include "events/queue/event_performance_monitor.h"
#include "events/sources/driver_source_test_util.h"
#include "testing/wait_for.h"

namespace {

using Events::SourceMask;
using Events::Sources::PipeEventSource;

class PipeEventSourceTest : public tktest::DriverSourceFixture {
 protected:
  // Builds a new source on each call, all over the fixture's state_. The tests thus configure
  // through one object and query another, which works because the registration flag lives in that
  // state.
  PipeEventSource Source() { return PipeEventSource(state_); }
  NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) override {
    return ConfigureWith(Source(), word, report);
  }
};

// Builds a report as the driver would send it. Kind 1 comes out as a "NamedPipe" document and kind
// 2 as a "Mailslot" one. The pipe type and read mode are filled for both kinds, so a mailslot
// report carries modes that the enrichment has to remove.
std::unique_ptr<wire::PipeBody> PipeReport(uint32_t kind, const std::u16string& name) {
  auto body = std::make_unique<wire::PipeBody>();
  // Has to run before the assignments, which it would otherwise erase; fields not set below go out
  // as zero.
  std::memset(body.get(), 0, sizeof *body);
  body->head.type = wire::ASYNC_PIPE;
  body->head.time_stamp = winemu::GetSystemTimeAsFileTime();
  body->process_id = tktest::kWriterPid;
  body->kind = kind;
  body->operation = 1;
  body->pipe_type = 1;
  body->read_mode = 1;
  tktest::PutWireText(body->name, name);
  return body;
}

TEST_F(PipeEventSourceTest, PipeCreationsBecomeDocumentsOnceHoweverOftenConfigured) {
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourcePipe), report), kStatusSuccess);
  // The second call finds the source registered, so Start returns early and the single
  // subscription stays.
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourcePipe), report), kStatusSuccess);
  EXPECT_FALSE(Source().IsStopped());
  SendFromDriver(*PipeReport(1, u"\\Device\\NamedPipe\\work-channel"));
  SendFromDriver(*PipeReport(2, u"\\Device\\Mailslot\\drop-box"));
  ASSERT_EQ(WaitForDocuments("drop-box", 1), 1u);
  ASSERT_EQ(WaitForDocuments("work-channel", 1), 1u);
  // Counted after both documents have arrived, which gives a duplicate from a double subscription
  // time to show up.
  EXPECT_EQ(tktest::CountContaining(output_->Lines(), "work-channel"), 1u);
  const std::string pipe = DocumentWith("work-channel");
  EXPECT_NE(pipe.find("NamedPipe"), std::string::npos) << pipe;
  EXPECT_NE(pipe.find("writer.exe"), std::string::npos) << pipe;
  const std::string mailslot = DocumentWith("drop-box");
  EXPECT_NE(mailslot.find("Mailslot"), std::string::npos) << mailslot;
  // The report carried modes for the mailslot too, so the missing "Message" shows that they were
  // cleared on the way.
  EXPECT_EQ(mailslot.find("\"Message\""), std::string::npos) << mailslot;

  // A word of 0 lacks the pipe bit, so this call turns the source off.
  ASSERT_EQ(ConfigureSource(0, report), kStatusSuccess);
  EXPECT_TRUE(Source().IsStopped());
}

// The agent's work on a pipe report is measured and counted for the
// program that created the pipe.
TEST_F(PipeEventSourceTest, TheWorkOnAPipeReportIsCountedForItsProgram) {
  // The table is reached through a static accessor and outlives a single test, so records of
  // writer.exe left by earlier tests would satisfy the check below without any work being counted
  // here.
  EventPerformanceMonitor::ExecutableTable().Clear();
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourcePipe), report), kStatusSuccess);
  SendFromDriver(*PipeReport(1, u"\\Device\\NamedPipe\\measured-channel"));
  ASSERT_EQ(WaitForDocuments("measured-channel", 1), 1u);
  const auto counted = [] {
    for (const auto& record : EventPerformanceMonitor::ExecutableTable().Records()) {
      if (record->name() == "C:\\Tools\\writer.exe") return true;
    }
    return false;
  };
  // Polled rather than checked once, because the record may appear later than the document.
  EXPECT_TRUE(tktest::WaitFor(counted));
}

// End to end: pipe and mailslot creates raised through the driver's own
// filter (switched on by the kernel configuration) become documents; the
// pipe's refused remote clients and the failed create's status come along.
TEST_F(PipeEventSourceTest, CreatesThroughTheDriversFilterBecomeDocuments) {
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourcePipe), report), kStatusSuccess);
  PolicyKernel::KernelSettings settings = Connected();
  // Configuring the source subscribes the agent's side; this setting switches on the filter's
  // side. The test needs both for a create to become a document.
  settings.pipeCreation = true;
  (void)Configure(settings);
  struct Case {
    const char* name;
    uint32_t flags;
    const char16_t* path;
    const char* leaf;
    uint32_t pipeType;
    kernelemu::NTSTATUS status;
    const char* mode;  // the pipe mode's text, or the kind's
    const char* outcome;
  };
  // Pipe type 0x1 is expected as "Message" and 0x2 as "Byte". The refused create is here because a
  // failed attempt must be reported too, with "failure" as its outcome.
  const Case cases[] = {
      {"message pipe", wire::kFileOpNamedPipe, u"\\Device\\NamedPipe\\road-talk", "road-talk", 0x1,
       kernelemu::STATUS_SUCCESS, "\"Message\"", "\"success\""},
      {"local-only byte pipe refused", wire::kFileOpNamedPipe, u"\\Device\\NamedPipe\\road-busy",
       "road-busy", 0x2, kernelemu::STATUS_ACCESS_DENIED, "\"Byte\"", "\"failure\""},
      {"mailslot", wire::kFileOpMailslot, u"\\Device\\Mailslot\\road-box", "road-box", 0,
       kernelemu::STATUS_SUCCESS, "Mailslot", "\"success\""},
  };
  uint32_t handle = 1;
  for (const Case& c : cases) {
    driverhost::FileOperationRequest create;
    create.op.operation = wire::kFileOpCreate;
    create.op.handle_id = handle;
    create.op.process_id = tktest::kWriterPid;
    create.op.thread_id = tktest::kWriterPid + 1;
    create.op.flags = c.flags;
    create.op.desired_access = 0x12019f;
    create.op.fs_status = c.status;
    create.op.pipe_type = c.pipeType;
    // The low bit keeps the read mode in step with the pipe type: 0x1 gives 1, while 0x2 and 0
    // give 0. A byte pipe read as messages would be rejected by the enrichment and leave no
    // document to wait for.
    create.op.read_mode = c.pipeType & 1;
    create.name = c.path;
    // The create's own status comes back, denied or not, so the filter observes the operation
    // without changing its result.
    EXPECT_EQ(host_.InjectFileOperation(create), c.status) << c.name;
    driverhost::FileOperationRequest close;
    close.op.operation = wire::kFileOpClose;
    // The close uses the id of the create before it, and only then does the counter move on: the
    // cases run with handles 1, 2 and 3, none of them reused.
    close.op.handle_id = handle++;
    close.op.process_id = tktest::kWriterPid;
    (void)host_.InjectFileOperation(close);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WaitForDocuments(c.leaf, 1), 1u);
    const std::string document = DocumentWith(c.leaf);
    EXPECT_NE(document.find(c.mode), std::string::npos) << document;
    EXPECT_NE(document.find(c.outcome), std::string::npos) << document;
    EXPECT_NE(document.find("writer.exe"), std::string::npos) << document;
  }
  // The three leaf names share this prefix, so a total of 3 shows that neither a duplicate nor a
  // close added a line.
  EXPECT_EQ(tktest::CountContaining(output_->Lines(), "road-"), 3u);
}

// Builds an event that has the fields EnrichEvent requires, so a case fails only for the type or
// modes it passes in. A null mode leaves the field unset, which differs from an unknown text.
// IsRemote is set for mailslots as well, to make its removal visible.
std::shared_ptr<FileEvent> PipeEvent(const char16_t* type, const char16_t* pipe_mode,
                                     const char16_t* read_mode) {
  auto event = std::make_shared<FileEvent>();
  event->SetPid(40);
  event->SetOpcode(0);
  event->SetFilePath(u"\\Device\\NamedPipe\\svc\\ctl");
  event->SetPipeType(type);
  event->SetOperation(u"Create");
  event->SetDesiredAccess(0x12019f);
  if (pipe_mode != nullptr) event->SetPipeMode(pipe_mode);
  if (read_mode != nullptr) event->SetReadMode(read_mode);
  event->SetIsRemote(false);
  return event;
}

TEST(PipeEnrichment, OnlyWellFormedCreationsPass) {
  // Trust is left unset until the end of the test, so the table's cases get past the
  // trusted-process check.
  Events::CachedProcess cached = Events::Cache::ProcessCacheType::Create();
  cached->SetPid(40);
  cached->SetUserName(u"cached-user");
  cached->SetProcessIntegrityLevel("high");
  struct Case {
    const char* name;
    const char16_t* type;
    const char16_t* pipeMode;
    const char16_t* readMode;
    NimboStatus status;
  };
  const Case cases[] = {
      {"message pipe read as messages", u"NamedPipe", u"Message", u"Message", kStatusSuccess},
      {"message pipe read as bytes", u"NamedPipe", u"Message", u"Byte", kStatusSuccess},
      {"message pipe of unknown read mode", u"NamedPipe", u"Message", u"Unknown",
       kStatusAnInvalidOrCorruptedEventWasFound},
      {"byte pipe read as messages", u"NamedPipe", u"Byte", u"Message",
       kStatusAnInvalidOrCorruptedEventWasFound},
      {"byte pipe read as bytes", u"NamedPipe", u"Byte", u"Byte", kStatusSuccess},
      {"byte pipe of unknown read mode", u"NamedPipe", u"Byte", u"Unknown", kStatusSuccess},
      {"named pipe without modes", u"NamedPipe", nullptr, nullptr,
       kStatusAnInvalidOrCorruptedEventWasFound},
      {"mailslot", u"Mailslot", u"Message", u"Message", kStatusSuccess},
      {"type in other letter case", u"namedpipe", u"Byte", u"Byte",
       kStatusAnInvalidOrCorruptedEventWasFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = PipeEvent(c.type, c.pipeMode, c.readMode);
    EXPECT_EQ(PipeEventSource::EnrichEvent(event, cached), c.status);
    // The file name is written only after the checks, so its absence on a rejected event shows
    // that the enrichment stopped before changing anything.
    EXPECT_EQ(event->HasFileName(), c.status == kStatusSuccess);
    if (c.status != kStatusSuccess) {
      EXPECT_FALSE(event->HasUserName());
      continue;
    }
    // Only the last component of \Device\NamedPipe\svc\ctl is kept: "ctl", not "svc\ctl".
    EXPECT_EQ(event->GetFileName(), u"ctl");
    EXPECT_EQ(event->GetUserName(), u"cached-user");
    EXPECT_EQ(event->GetProcessIntegrityLevel(), "high");
    // Wrapped in a string to compare the text; comparing c.type directly with the literal would
    // compare pointers.
    const bool mailslot = std::u16string(c.type) == u"Mailslot";
    EXPECT_EQ(event->HasPipeMode(), !mailslot);
    EXPECT_EQ(event->HasReadMode(), !mailslot);
    EXPECT_EQ(event->HasIsRemote(), !mailslot);
  }
  // Other operations, missing fields, missing or trusted processes.
  auto other = PipeEvent(u"NamedPipe", u"Byte", u"Byte");
  other->SetOperation(u"Open");
  EXPECT_EQ(PipeEventSource::EnrichEvent(other, cached), kStatusAnInvalidOrCorruptedEventWasFound);
  auto keeps = PipeEvent(u"NamedPipe", u"Byte", u"Byte");
  // A user name already on the event must survive, although the cached process has one too.
  keeps->SetUserName(u"own-user");
  EXPECT_EQ(PipeEventSource::EnrichEvent(keeps, cached), kStatusSuccess);
  EXPECT_EQ(keeps->GetUserName(), u"own-user");
  EXPECT_EQ(PipeEventSource::EnrichEvent(PipeEvent(u"NamedPipe", u"Byte", u"Byte"), nullptr),
            kStatusUnexpectedFailure);
  // Must stay last: the cached process is shared by the cases above, and once it is trusted an
  // event is turned away with kStatusProcessIsTrusted before its fields are looked at.
  cached->SetTrusted(true);
  EXPECT_EQ(PipeEventSource::EnrichEvent(PipeEvent(u"NamedPipe", u"Byte", u"Byte"), cached),
            kStatusProcessIsTrusted);
}

}  // namespace

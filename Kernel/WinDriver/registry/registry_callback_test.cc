// Tier-1: the registry callback: which value writes are reported and with
// what, which reads and saves match the registry pattern list, the
// duplicate window, and the full-name rules.
#include "Kernel/WinDriver/registry/registry_callback.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Kernel/KernelEmu/kernel_registry.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "testing/wait_for.h"
#include "winemu/security/accounts.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::DriverFixture;
using windriver::g_process_table;

constexpr uint64_t kWriter = 611;
constexpr uint64_t kMuted = 612;   // process flag 0x8
constexpr uint64_t kSilent = 613;  // process flag 0x200
constexpr uint32_t kUserUid = 1234;

std::vector<uint8_t> PatternRecord(const std::u16string& text, uint64_t a, uint64_t b) {
  return tktest::PatternChain({{text, a, b}});
}

class RegistryCallbackTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    for (uint64_t pid : {kWriter, kMuted, kSilent}) {
      ProcessFacts facts;
      facts.process_id = pid;
      facts.parent_process_id = 4;
      facts.create_time = 100 + pid;
      facts.image_path = u"\\Device\\HarddiskVolume3\\Tools\\regedit.exe";
      facts.linux_uid = kUserUid;
      InjectProcess(facts);
    }
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  void ConnectAgent(uint32_t registry_events, uint32_t access_events) {
    wire::PortConnectContext context{};
    context.RegistryEvents = registry_events;
    context.RegistryAccessEvents = access_events;
    ASSERT_EQ(Connect(&sink_, context), STATUS_SUCCESS);
    ASSERT_EQ(g_process_table.SetFlags(kMuted, windriver::kProcessRegistrySetMuted), 0);
    ASSERT_EQ(g_process_table.SetFlags(kSilent, windriver::kProcessNoRegistryReports), 0);
  }
  void InstallRegistryPatterns(const std::vector<uint8_t>& payload, uint64_t dedupe_ms) {
    auto patterns = CommandBuffer(0x2a, payload);
    ASSERT_EQ(Command(patterns), STATUS_SUCCESS);
    std::vector<uint8_t> ttl(8);
    std::memcpy(ttl.data(), &dedupe_ms, 8);
    auto dedupe = CommandBuffer(0x2b, ttl);
    ASSERT_EQ(Command(dedupe), STATUS_SUCCESS);
  }
  // Raises the post notification `cls` as `pid` from user mode (or from a
  // system thread).
  NTSTATUS Raise(uint64_t pid, uint32_t cls, RegPostOperationInformation* post,
                 bool user_mode = true) {
    ScopedCallerProcess caller(pid);
    auto context = std::make_shared<UserThreadContext>();
    context->system_thread = !user_mode;
    ScopedUserContext over(context);
    return RaiseRegistryCallback(cls, post);
  }
  NTSTATUS SetValue(uint64_t pid, const std::u16string& key, const std::u16string& value,
                    const std::string& data, NTSTATUS status = STATUS_SUCCESS,
                    bool user_mode = true) {
    RegistryKeyObject object{key};
    RegSetValueKeyInformation set;
    set.object = &object;
    set.value_name = &value;
    set.type = 3;
    set.data = data.data();
    set.data_size = static_cast<uint32_t>(data.size());
    RegPostOperationInformation post;
    post.object = &object;
    post.status = status;
    post.pre_information = &set;
    return Raise(pid, RegNtPostSetValueKey, &post, user_mode);
  }
  void QueryValue(uint64_t pid, const std::u16string& key, const std::u16string& value,
                  NTSTATUS status = STATUS_SUCCESS) {
    RegistryKeyObject object{key};
    RegQueryValueKeyInformation query;
    query.object = &object;
    query.value_name = &value;
    RegPostOperationInformation post;
    post.object = &object;
    post.status = status;
    post.pre_information = &query;
    EXPECT_EQ(Raise(pid, RegNtPostQueryValueKey, &post), STATUS_SUCCESS);
  }
  void SaveKey(uint64_t pid, const std::u16string& key) {
    RegistryKeyObject object{key};
    RegSaveKeyInformation save;
    save.object = &object;
    RegPostOperationInformation post;
    post.object = &object;
    post.pre_information = &save;
    EXPECT_EQ(Raise(pid, RegNtPostSaveKey, &post), STATUS_SUCCESS);
  }
  // Every registry report queued so far, once the sends in flight are done.
  std::vector<wire::RegistryBody> Reports() {
    (void)tktest::WaitFor([] { return windriver::g_port.pending.load() == 0; });
    std::vector<wire::RegistryBody> out;
    for (const auto& m : sink_.WaitForMessages(0)) {
      uint32_t type;
      std::memcpy(&type, m.data(), 4);
      if (type != wire::ASYNC_REGISTRY) continue;
      auto body = std::make_unique<wire::RegistryBody>();
      std::memcpy(body.get(), m.data(), sizeof *body);
      out.push_back(*body);
    }
    return out;
  }
  static std::u16string KeyPath(const wire::RegistryBody& body) { return body.key_path; }

  tktest::ScriptedSink sink_;
};

constexpr char16_t kRunKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Tarnvik\\Run";

TEST_F(RegistryCallbackTest, SuccessfulUserValueWriteIsReportedWithItsFacts) {
  ConnectAgent(1, 0);
  const std::string data = "\x01\x02\x03";
  EXPECT_EQ(SetValue(kWriter, kRunKey, u"Updater", data), STATUS_SUCCESS);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const wire::RegistryBody& r = reports[0];
  EXPECT_EQ(r.head.type, wire::ASYNC_REGISTRY);
  EXPECT_EQ(r.process_id, kWriter);
  EXPECT_EQ(r.kind, wire::kRegistryValueSet);
  EXPECT_EQ(KeyPath(r), std::u16string(kRunKey) + u"\\Updater");
  EXPECT_EQ(r.key_path_full_length, KeyPath(r).size() * 2);
  EXPECT_EQ(r.key_path_length_copy, r.key_path_full_length);
  EXPECT_EQ(r.key_path_truncated, 0u);
  EXPECT_EQ(r.value_type, 3u);
  ASSERT_EQ(r.data_length, 3u);
  EXPECT_EQ(std::memcmp(r.data, data.data(), 3), 0);
  const std::vector<uint8_t> sid = winemu::SidForUserUid(kUserUid);
  EXPECT_EQ(std::memcmp(r.user_sid, sid.data(), sid.size()), 0);
  EXPECT_EQ(r.operation_status, 0);
  EXPECT_EQ(OutstandingKeyObjectNames(), 0u);
}

TEST_F(RegistryCallbackTest, WritesThatAreNotReported) {
  struct Case {
    const char* name;
    uint64_t pid;
    NTSTATUS status;
    bool user_mode;
    uint32_t registry_events;
  };
  const Case cases[] = {
      {"by the agent", PsGetCurrentProcessId(), STATUS_SUCCESS, true, 1},
      {"from kernel mode", kWriter, STATUS_SUCCESS, false, 1},
      {"failed", kWriter, STATUS_ACCESS_DENIED, true, 1},
      {"registry events off", kWriter, STATUS_SUCCESS, true, 0},
      {"muted writer (0x8)", kMuted, STATUS_SUCCESS, true, 1},
      {"no registry reports (0x200)", kSilent, STATUS_SUCCESS, true, 1},
  };
  // Without an agent nothing is reported at all.
  EXPECT_EQ(SetValue(kWriter, kRunKey, u"v", "x"), STATUS_SUCCESS);
  ConnectAgent(1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windriver::g_settings.RegistryEvents = c.registry_events;
    EXPECT_EQ(SetValue(c.pid, kRunKey, u"v", "x", c.status, c.user_mode), STATUS_SUCCESS);
    EXPECT_TRUE(Reports().empty());
  }
}

TEST_F(RegistryCallbackTest, LongValuesAndNamesAreCutToTheirFields) {
  ConnectAgent(1, 0);
  const std::string big(5000, 'z');
  ASSERT_EQ(SetValue(kWriter, kRunKey, u"Big", big), STATUS_SUCCESS);
  const std::u16string deep = u"\\REGISTRY\\MACHINE\\SOFTWARE\\" + std::u16string(1500, u'K');
  ASSERT_EQ(SetValue(kWriter, deep, u"v", "x"), STATUS_SUCCESS);
  // A name past 65535 bytes cannot be held: nothing is reported.
  const std::u16string huge = u"\\REGISTRY\\MACHINE\\" + std::u16string(32760, u'H');
  ASSERT_EQ(SetValue(kWriter, huge, u"v", "x"), STATUS_SUCCESS);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  // Asynchronous reports may arrive in any order: the cut name last.
  std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    return a.key_path_truncated < b.key_path_truncated;
  });
  EXPECT_EQ(reports[0].data_length, 2048u);
  EXPECT_EQ(reports[1].key_path_truncated, 1u);
  EXPECT_EQ(reports[1].key_path_full_length, (deep.size() + 2) * 2);
  EXPECT_NE(reports[1].key_path_key, 0u);
  EXPECT_EQ(KeyPath(reports[1]).size(), wire::kPathFieldChars - 1);
  EXPECT_EQ(OutstandingKeyObjectNames(), 0u);
}

TEST_F(RegistryCallbackTest, ThePlainNameRoutineServesWhenTheExtendedOneIsMissing) {
  Stop();
  SetRoutineMissing("CmCallbackGetKeyObjectIDEx", true);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ConnectAgent(1, 0);
  ASSERT_EQ(SetValue(kWriter, kRunKey, u"v", "x"), STATUS_SUCCESS);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(KeyPath(reports[0]), std::u16string(kRunKey) + u"\\v");
}

TEST_F(RegistryCallbackTest, ReadsAndSavesMatchingTheRegistryPatternsAreReported) {
  ConnectAgent(0, 1);
  // Without a pattern list no read is reported.
  QueryValue(kWriter, kRunKey, u"Updater");
  EXPECT_TRUE(Reports().empty());

  std::vector<uint8_t> payload = PatternRecord(u"\\REGISTRY\\MACHINE\\SAM\\*", 0x51, 0x52);
  const uint32_t next = static_cast<uint32_t>(payload.size());
  std::memcpy(payload.data(), &next, 4);
  const std::vector<uint8_t> second = PatternRecord(u"*\\TARNVIK\\RUN\\*", 0x61, 0x62);
  payload.insert(payload.end(), second.begin(), second.end());
  InstallRegistryPatterns(payload, 1000);

  QueryValue(kWriter, kRunKey, u"Updater");                        // kind 3, second pattern
  QueryValue(kWriter, kRunKey, u"Updater");                        // duplicate: none
  QueryValue(kWriter, kRunKey, u"Other", STATUS_BUFFER_OVERFLOW);  // too small a buffer: none
  QueryValue(kWriter, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Elsewhere", u"v");  // no match
  QueryValue(kSilent, kRunKey, u"Updater");                                // flag 0x200: none
  SaveKey(kWriter, u"\\REGISTRY\\MACHINE\\SAM\\Domains");                  // kind 4, first
  clock_->Advance(1001);
  QueryValue(kWriter, kRunKey, u"Updater");  // the window passed: reported again

  // Asynchronous reports may arrive in any order.
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  std::sort(
      reports.begin(), reports.end(),
      [](const wire::RegistryBody& a, const wire::RegistryBody& b) { return a.kind < b.kind; });
  for (int i : {0, 1}) {
    EXPECT_EQ(reports[i].kind, wire::kRegistryValueQuery);
    EXPECT_EQ(KeyPath(reports[i]), std::u16string(kRunKey) + u"\\Updater");
    EXPECT_EQ(reports[i].pattern[0], 0x61u);
    EXPECT_EQ(reports[i].pattern[1], 0x62u);
    EXPECT_EQ(reports[i].data_length, 0u);
  }
  EXPECT_EQ(reports[2].kind, wire::kRegistryKeySave);
  EXPECT_EQ(KeyPath(reports[2]), u"\\REGISTRY\\MACHINE\\SAM\\Domains");
  EXPECT_EQ(reports[2].pattern[0], 0x51u);
  // Access events off: the same read is not reported.
  windriver::g_settings.RegistryAccessEvents = 0;
  clock_->Advance(1001);
  QueryValue(kWriter, kRunKey, u"Updater");
  EXPECT_EQ(Reports().size(), 3u);
}

TEST_F(RegistryCallbackTest, TheBuilderRefusesUnknownKindsAndSwitchedOffSettings) {
  ConnectAgent(1, 0);
  windriver::RegistryReport report;
  report.kind = 5;
  EXPECT_EQ(windriver::QueueRegistryReport(report), STATUS_SERVER_DISABLED);
  report.kind = wire::kRegistryValueQuery;
  EXPECT_EQ(windriver::QueueRegistryReport(report), STATUS_SERVER_DISABLED);
  report.kind = wire::kRegistryValueSet;
  EXPECT_EQ(windriver::QueueRegistryReport(report), STATUS_SUCCESS);
}

}  // namespace

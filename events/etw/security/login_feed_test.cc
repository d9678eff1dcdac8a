// The host's login records as security-log events: records appended with
// updwtmpx to a test's own wtmp and btmp files are followed, decoded as the
// provider writes them and handled into 4624, 4634 and 4625 records; the
// audit policy decides which of them are written at all.
#include "winemu/etw/login_feed.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "eventlib/security_event.h"
#include "events/etw/etw_test_util.h"
#include "events/etw/security/etw_security_auditing_event.h"
#include "events/etw/security/security_message_codes.h"
#include "testing/sandbox_fixture.h"
#include "winemu/etw/audit_policy.h"

namespace {

utmpx Entry(short type, const char* user, const char* line, const char* host, pid_t pid) {
  utmpx entry{};
  entry.ut_type = type;
  entry.ut_pid = pid;
  std::strncpy(entry.ut_user, user, sizeof entry.ut_user);
  std::strncpy(entry.ut_line, line, sizeof entry.ut_line);
  std::strncpy(entry.ut_host, host, sizeof entry.ut_host);
  entry.ut_tv.tv_sec = 1760000000;
  return entry;
}

class LoginFeed : public tktest::EtwTest {
 protected:
  void SetUp() override {
    EtwTest::SetUp();
    winemu::EnsureLoginEventSchemas();
    ETW::ResetSecurityMessageCodesForTesting();
    dir_ = std::filesystem::temp_directory_path() /
           ("tk-login-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    root_name_ = root->pw_name;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    EtwTest::TearDown();
  }

  // Runs one event as the provider wrote it through the handler and takes
  // the record it queued.
  std::shared_ptr<SecurityEvent> Handled(const winemu::EtwEmitRecord& emitted) {
    winemu::EVENT_RECORD record{};
    record.EventHeader.ProviderId = winemu::kSecurityAuditingProvider;
    record.EventHeader.EventDescriptor = emitted.descriptor;
    record.EventHeader.ProcessId = emitted.processId;
    record.EventHeader.TimeStamp = emitted.timeStamp;
    record.UserData = const_cast<char*>(emitted.userData.data());
    record.UserDataLength = static_cast<uint16_t>(emitted.userData.size());
    std::vector<uint64_t> storage(1024);
    auto* info = reinterpret_cast<winemu::TRACE_EVENT_INFO*>(storage.data());
    uint32_t size = static_cast<uint32_t>(storage.size() * 8);
    EXPECT_EQ(winemu::TdhGetEventInformation(&record, 0, nullptr, info, &size), 0u);
    EXPECT_EQ(ETW::HandleSecurityAuditingEvent(&record, info), kStatusSuccess);
    const auto taken = Taken();
    EXPECT_EQ(taken.size(), 1u);
    return taken.empty() ? nullptr : std::dynamic_pointer_cast<SecurityEvent>(taken[0]);
  }

  std::filesystem::path dir_;
  std::string root_name_;
};

TEST_F(LoginFeed, AppendedLoginRecordsBecomeLogonLogoffAndFailedLogonEvents) {
  const std::string wtmp = (dir_ / "wtmp").string();
  const std::string btmp = (dir_ / "btmp").string();
  // The C library appends only to files that exist, as the system's are.
  std::ofstream(wtmp).flush();
  std::ofstream(btmp).flush();
  // A record written before the follower starts is history, not an event.
  const utmpx old = Entry(USER_PROCESS, root_name_.c_str(), "tty1", "", 100);
  updwtmpx(wtmp.c_str(), &old);

  std::mutex lock;
  std::condition_variable changed;
  std::vector<winemu::EtwEmitRecord> seen;
  auto sink = [&](const winemu::EtwEmitRecord& record) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(record);
    changed.notify_all();
  };
  winemu::LoginFileFollower logins(wtmp, winemu::LoginRecords::kWtmp, sink);
  winemu::LoginFileFollower failures(btmp, winemu::LoginRecords::kBtmp, sink);
  ASSERT_TRUE(logins.Start());
  ASSERT_TRUE(failures.Start());
  const utmpx logon = Entry(USER_PROCESS, root_name_.c_str(), "pts/7", "192.0.2.5", 4242);
  updwtmpx(wtmp.c_str(), &logon);
  const utmpx logoff = Entry(DEAD_PROCESS, "", "pts/7", "", 4242);
  updwtmpx(wtmp.c_str(), &logoff);
  const utmpx failed = Entry(USER_PROCESS, "nosuchuser-tk", "ssh:notty", "198.51.100.7", 4343);
  updwtmpx(btmp.c_str(), &failed);
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return seen.size() >= 3; }))
        << seen.size() << " events";
  }
  logins.Stop();
  failures.Stop();
  ASSERT_EQ(seen.size(), 3u);
  std::sort(seen.begin(), seen.end(),
            [](const auto& a, const auto& b) { return a.descriptor.Id < b.descriptor.Id; });

  const auto in = Handled(seen[0]);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->GetEventCode(), "4624");
  EXPECT_EQ(in->GetEventAction(), std::vector<std::string>{"log_on"});
  EXPECT_EQ(in->GetEffectiveUserName(), winemu::Utf8ToUtf16(root_name_));
  EXPECT_EQ(in->GetEffectiveLogonId(), u"0x10000");
  EXPECT_EQ(in->GetLogonType(), "RemoteInteractive");
  EXPECT_EQ(in->GetIpAddress(), u"192.0.2.5");
  EXPECT_EQ(in->GetLogonProcessName(), u"Advapi");
  EXPECT_EQ(in->GetUserSid(), "S-1-5-18");
  EXPECT_EQ(in->GetPid(), 4242u);
  EXPECT_TRUE(in->GetElevatedToken());
  EXPECT_EQ(in->GetTimestamp(), winemu::kFileTimeUnixEpoch + 1760000000ull * 10000000);

  const auto failure = Handled(seen[1]);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetEventOutcome(), "failure");
  EXPECT_EQ(failure->GetEffectiveUserName(), u"nosuchuser-tk");
  EXPECT_EQ(failure->GetFailureReason(), u"Unknown user name or bad password");
  EXPECT_EQ(failure->GetStatus(), u"0xc000006d");
  EXPECT_EQ(failure->GetIpAddress(), u"198.51.100.7");

  const auto out = Handled(seen[2]);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetEventAction(), std::vector<std::string>{"log_off"});
  EXPECT_EQ(out->GetEffectiveUserName(), winemu::Utf8ToUtf16(root_name_));
  EXPECT_EQ(out->GetEffectiveLogonId(), u"0x10000");
}

TEST(LoginRecordDecoding, OnlyLogonsOfKnownAccountsAndLogoffsOfKnownLinesMakeEvents) {
  winemu::LoginRecordDecoder decoder;
  winemu::EtwEmitRecord record;
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(decoder.Decode(winemu::LoginRecords::kWtmp, Entry(DEAD_PROCESS, "", "pts/3", "", 1),
                              &record));
  EXPECT_FALSE(
      decoder.Decode(winemu::LoginRecords::kWtmp, Entry(BOOT_TIME, "reboot", "~", "", 1), &record));
  EXPECT_FALSE(decoder.Decode(winemu::LoginRecords::kWtmp,
                              Entry(USER_PROCESS, "nosuchuser-tk", "pts/3", "", 1), &record));
  ASSERT_TRUE(decoder.Decode(winemu::LoginRecords::kWtmp,
                             Entry(USER_PROCESS, root->pw_name, "tty2", "", 1), &record));
  EXPECT_EQ(record.descriptor.Id, winemu::kLogonEvent);
  EXPECT_EQ(record.descriptor.Version, 2);
  ASSERT_TRUE(
      decoder.Decode(winemu::LoginRecords::kWtmp, Entry(DEAD_PROCESS, "", "tty2", "", 1), &record));
  EXPECT_EQ(record.descriptor.Id, winemu::kLogoffEvent);
  // The line is free again.
  EXPECT_FALSE(
      decoder.Decode(winemu::LoginRecords::kWtmp, Entry(DEAD_PROCESS, "", "tty2", "", 1), &record));
}

class LoginAuditing : public tktest::SandboxFixture {};

TEST_F(LoginAuditing, EventsAreWrittenOnlyWhileTheirSubcategoryAudits) {
  EXPECT_FALSE(winemu::LoginEventAudited(winemu::kLogonEvent));
  const winemu::GUID logon = {
      0x0CCE9215, 0x69AE, 0x11D9, {0xBE, 0xD3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
  const winemu::AUDIT_POLICY_INFORMATION success{logon, winemu::POLICY_AUDIT_EVENT_SUCCESS, {}};
  ASSERT_TRUE(winemu::AuditSetSystemPolicy(&success, 1));
  EXPECT_TRUE(winemu::LoginEventAudited(winemu::kLogonEvent));
  EXPECT_FALSE(winemu::LoginEventAudited(winemu::kFailedLogonEvent));
  EXPECT_FALSE(winemu::LoginEventAudited(winemu::kLogoffEvent));
}

}  // namespace

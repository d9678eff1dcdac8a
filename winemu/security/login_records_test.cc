// The login records as the sessions and the logon sessions read them: one
// reading per version of the file, a login added or gone between two
// queries seen at the second, a file changed too recently read again.
#include "winemu/security/login_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/security/logon_sessions.h"
#include "winemu/security/sessions.h"

namespace winemu {
namespace {

struct Entry {
  short type;
  const char* user;
  const char* line;
  const char* host;
  uint32_t address;  // IPv4, network order
  int64_t login_seconds;
};

class LoginRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tk-login-records-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/utmp";
    // The wall clock a minute past the real one: the files' change times
    // (set by the system) then lie well before it.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    clock_->SetSystemTime(kFileTimeUnixEpoch +
                          static_cast<uint64_t>(now.tv_sec + 60) * 10000000ull);
    SetLoginRecordsFileForTesting(path_);
  }
  void TearDown() override {
    SetLoginRecordsFileForTesting("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the records in place (same inode) and sets the file's
  // modification time `age` seconds before the clock.
  void Write(const std::vector<Entry>& entries, int64_t age) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (const Entry& e : entries) {
      utmpx record{};
      record.ut_type = e.type;
      std::strncpy(record.ut_user, e.user, sizeof record.ut_user);
      std::strncpy(record.ut_line, e.line, sizeof record.ut_line);
      std::strncpy(record.ut_host, e.host, sizeof record.ut_host);
      record.ut_addr_v6[0] = static_cast<int32_t>(e.address);
      record.ut_tv.tv_sec = static_cast<int32_t>(e.login_seconds);
      ASSERT_EQ(::write(fd, &record, sizeof record), static_cast<ssize_t>(sizeof record));
    }
    ::close(fd);
    const int64_t now_s =
        static_cast<int64_t>((GetSystemTimeAsFileTime() - kFileTimeUnixEpoch) / 10000000);
    const timespec times[2] = {{now_s - age, 0}, {now_s - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  static WString ConsoleUser() {
    char16_t* buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 1, WTSUserName, &buffer, &bytes)) {
      return u"(failed)";
    }
    WString user(buffer);
    WTSFreeMemory(buffer);
    return user;
  }

  static DWORD SessionCount() {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return 0;
    WTSFreeMemory(sessions);
    return count;
  }

  // The logon type of root's logon session, 0 when it has none.
  static uint32_t RootLogonType() {
    const LUID root{0x10000, 0};
    SECURITY_LOGON_SESSION_DATA* data = nullptr;
    if (LsaGetLogonSessionData(&root, &data) != STATUS_SUCCESS) return 0;
    const uint32_t type = data->LogonType;
    (void)LsaFreeReturnBuffer(data);
    return type;
  }

  ScopedManualClock clock_;
  std::string dir_;
  std::string path_;
};

constexpr uint32_t kRemoteAddress = 0x0502000Cu;  // 12.0.2.5

TEST_F(LoginRecordsTest, OneReadingServesWhileTheFileIsUnchanged) {
  Write({{USER_PROCESS, "alice", "tty1", "", 0, 1000}, {DEAD_PROCESS, "", "pts/1", "", 0, 0}}, 600);
  const auto first = UserLoginRecords();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].user, "alice");
  EXPECT_EQ((*first)[0].line, "tty1");
  EXPECT_EQ(UserLoginRecords(), first);
  EXPECT_EQ(ConsoleUser(), u"alice");
  EXPECT_EQ(UserLoginRecords(), first);
}

TEST_F(LoginRecordsTest, ALoginAddedOrGoneBetweenTwoQueriesIsSeen) {
  Write({{USER_PROCESS, "alice", "tty1", "", 0, 1000}}, 600);
  EXPECT_EQ(ConsoleUser(), u"alice");
  EXPECT_EQ(SessionCount(), 2u);
  EXPECT_EQ(RootLogonType(), 0u);

  // A remote login of root: a record more.
  Write({{USER_PROCESS, "alice", "tty1", "", 0, 1000},
         {USER_PROCESS, "root", "pts/4", "12.0.2.5", kRemoteAddress, 2000}},
        500);
  EXPECT_EQ(SessionCount(), 3u);
  EXPECT_EQ(RootLogonType(), kLogonTypeRemoteInteractive);

  // Both log out: the records turn dead in place, the size unchanged.
  Write({{DEAD_PROCESS, "", "tty1", "", 0, 1000}, {DEAD_PROCESS, "", "pts/4", "", 0, 2000}}, 400);
  EXPECT_EQ(ConsoleUser(), u"");
  EXPECT_EQ(SessionCount(), 2u);
  EXPECT_EQ(RootLogonType(), 0u);

  // Root logs in at the console: a file put in place of the old one.
  const std::string old = path_;
  path_ = dir_ + "/utmp.new";
  Write({{USER_PROCESS, "root", "tty2", "", 0, 3000}, {DEAD_PROCESS, "", "pts/4", "", 0, 2000}},
        400);
  ASSERT_EQ(::rename(path_.c_str(), old.c_str()), 0);
  path_ = old;
  EXPECT_EQ(ConsoleUser(), u"root");
  EXPECT_EQ(RootLogonType(), kLogonTypeInteractive);
}

TEST_F(LoginRecordsTest, AFileChangedJustNowIsReadAgain) {
  // Changed within the last second: a second change in the same tick of
  // the file times would not show in them.
  Write({{USER_PROCESS, "alice", "tty1", "", 0, 1000}}, 0);
  const auto first = UserLoginRecords();
  EXPECT_NE(UserLoginRecords(), first);
  clock_->Advance(5000);
  const auto settled = UserLoginRecords();
  EXPECT_EQ(UserLoginRecords(), settled);
  EXPECT_EQ((*settled)[0].user, "alice");
}

TEST_F(LoginRecordsTest, NoFileNoEntriesUntilOneAppears) {
  const auto none = UserLoginRecords();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(UserLoginRecords(), none) << "a host without the file looks for it by a stat alone";
  EXPECT_EQ(ConsoleUser(), u"");
  Write({{USER_PROCESS, "alice", "tty1", "", 0, 1000}}, 600);
  EXPECT_EQ(ConsoleUser(), u"alice");
}

}  // namespace
}  // namespace winemu

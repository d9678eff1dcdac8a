// Test support of the SQLite layer: a sandbox fixture whose SQLite settings
// make contention fast and visible (no busy wait inside SQLite, a sleep
// that records each wait instead of sleeping and may run a step of the test
// at a chosen wait), and a second raw connection that holds locks on a
// database file the way another process would. For the test programs only.
// Confined to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/storage/simple_sql.h"
#include "foundation/storage/sql_settings.h"
#include "testing/sandbox_fixture.h"

namespace tktest {

// The waits of the retry loops and the close, in order.
inline std::vector<uint32_t>& Waits() {
  static std::vector<uint32_t> waits;
  return waits;
}
// Run at the wait with this 1-based number (0: never).
inline size_t& ActionAtWait() {
  static size_t at = 0;
  return at;
}
inline std::function<void()>& Action() {
  static std::function<void()> action;
  return action;
}

inline void RecordingSleep(uint32_t milliseconds) {
  Waits().push_back(milliseconds);
  if (ActionAtWait() != 0 && Waits().size() == ActionAtWait() && Action()) Action()();
}

class SqlFixture : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    SqlSettings settings;
    settings.busyTimeoutMs = 0;
    settings.sleep = &RecordingSleep;
    settings_ = std::make_unique<ScopedSqlSettings>(settings);
    Waits().clear();
    ActionAtWait() = 0;
    Action() = nullptr;
  }
  void TearDown() override {
    Action() = nullptr;
    ActionAtWait() = 0;
    settings_.reset();
    tktest::SandboxFixture::TearDown();
  }

  // A read-write file database under C:\ that stays after its object.
  static SimpleSqlConfig FileConfig(const std::u16string& name, bool keep_files = true) {
    SimpleSqlConfig config;
    config.path = u"C:\\" + name;
    config.kind = SqlStorageKind::File;
    config.access = SqlAccessMode::ReadWrite;
    config.maxSize = 1 << 20;
    config.keepFiles = keep_files;
    return config;
  }
  std::string LinuxPath(const std::string& name) const { return root_ + "/" + name; }

  std::unique_ptr<ScopedSqlSettings> settings_;
};

// A plain SQLite connection on the Linux file, standing for another process.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& linux_path) {
    EXPECT_EQ(sqlite3_open_v2(linux_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  int Run(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tktest

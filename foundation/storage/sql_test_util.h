// Test support of the SQLite layer: a sandbox fixture whose SQLite settings
// make contention fast and visible (no busy wait inside SQLite, a sleep
// that records each wait instead of sleeping and may run a step of the test
// at a chosen wait), and a second raw connection that holds locks on a
// database file the way another process would, and a run of statements on a
// database file, keyed or plain, for what a test checks on disk. For the
// test programs only.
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

// The values of the single text column of `query`, in the order of its rows.
inline std::vector<std::string> TextColumn(SimpleSql& sql, const char* query) {
  std::vector<SqlRow> rows;
  EXPECT_EQ(sql.QueryFormat({SqlColumnType::Text}, &rows, "%s", query), kStatusSuccess);
  std::vector<std::string> texts;
  for (const SqlRow& row : rows) {
    std::string text;
    EXPECT_EQ(row[0]->GetString(&text), kStatusSuccess);
    texts.push_back(text);
  }
  return texts;
}

// Runs `sql` (one or more statements) on the database file at the Linux
// path as another process would, keyed with `key` (empty: a plain SQLite
// file), and returns the rows of its statements: the columns of a row
// joined by "|" (NULL as empty text), each row ending in a line break;
// "error: " and SQLite's message when it fails. A missing file is created.
inline std::string RunSql(const std::string& linux_path, const std::string& sql,
                          const std::string& key = {}) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(linux_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "error: cannot open";
  }
  if (!key.empty()) sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size()));
  std::string out;
  const auto add_row = [](void* text, int columns, char** values, char** /*names*/) {
    std::string& rows = *static_cast<std::string*>(text);
    for (int i = 0; i < columns; ++i) {
      if (i != 0) rows += '|';
      if (values[i] != nullptr) rows += values[i];
    }
    rows += '\n';
    return 0;
  };
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), add_row, &out, &error) != SQLITE_OK) {
    out = std::string("error: ") + (error != nullptr ? error : "");
  }
  sqlite3_free(error);
  sqlite3_close(db);
  return out;
}

}  // namespace tktest

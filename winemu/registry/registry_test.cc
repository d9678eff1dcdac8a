/*
 * Checks the registry calls against a database under a per-test sandbox root, from three sides:
 * calls made in this process, a separate tool process, and direct SQLite access. A typical test
 * creates a key through the fixture's helpers, writes through one handle, and reads back through a
 * fresh handle or through the tool. The tool is handed the same sandbox root in its environment,
 * which is what makes both processes work on one database. Change delivery is observed through
 * events and a locked list of writes, so those tests must arm their watch before they cause the
 * change.
 */
#include "winemu/registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/held_gate.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/base/event.h"
#include "winemu/base/fd_reader.h"
#include "winemu/registry/registry_native.h"
#include "winemu/registry/regtool.h"

extern char** environ;

namespace winemu {
namespace {

// Takes a size in bytes and copies that many, so zero bytes inside the data are kept and do not
// end the string.
std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}
// Turns each UTF-16 unit into its two bytes in memory order, so three letters give 6 bytes. No
// terminator is added; a caller that expects one must have it in the text.
std::string WideBytes(const WString& text) { return Bytes(text.data(), text.size() * 2); }

// A child process running the registry tool on the test's sandbox root.
class ToolProcess {
 public:
  // Starts the tool with its standard output on a pipe and its standard error discarded. The
  // constructor returns without waiting for the child, so a test can act while the tool runs.
  ToolProcess(const std::string& root, const std::vector<std::string>& args) {
    int out[2];
    // Both ends close on exec, so a child started at the same time by another thread cannot hold
    // the write end open and delay end of file. The copy that dup2 puts on descriptor 1 does not
    // carry the flag and survives into the tool.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text = {TK_REGTOOL_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv_text, so that vector must be complete before they
    // are taken; growing it later could move the strings and leave them dangling. The environment
    // below is built the same way.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TARNVIK_SANDBOX_ROOT=" + root};
    // An inherited sandbox root is left out so that the one put first in env_text is the sole
    // setting. The 21 is the length of the name with its equals sign, so a longer variable name
    // with the same beginning is still passed on.
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TARNVIK_SANDBOX_ROOT=", 21) != 0) env_text.push_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, TK_REGTOOL_PATH, &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or the reads in Wait would never reach end of file
    // after the child exits.
    close(out[1]);
    out_ = out[0];
  }
  ~ToolProcess() {
    // Reaps a child that the test did not wait for, which blocks until it exits. After an explicit
    // Wait the pid is -1 and this is skipped.
    if (pid_ > 0) Wait();
    if (out_ >= 0) close(out_);
  }

  // Reads one line of the child's output (blocking).
  std::string ReadLine() {
    // Reads a byte at a time so that nothing beyond the newline is taken from the pipe; the rest
    // stays there for Wait. End of file or a read error also ends the line, so an empty result can
    // mean that the child is gone.
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Waits for the exit; returns the exit status and keeps the rest of the
  // output.
  int Wait() {
    // The pipe is drained to end of file before waitpid. In the other order a child with more
    // output than the pipe holds would block on its write while the parent blocked on its exit.
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof(buffer))) > 0)
      output_.append(buffer, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped, so that the destructor does not wait for the same pid again.
    pid_ = -1;
    // A child ended by a signal gives -1, which no normal exit status can equal, so comparisons
    // with 0, 1 or 2 fail as they should.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// Runs the tool to its end and returns its exit status. The text in out is replaced, not appended
// to, and a null out drops the output.
int RunTool(const std::string& root, const std::vector<std::string>& args, std::string* out) {
  ToolProcess child(root, args);
  const int rc = child.Wait();
  if (out) *out = child.output();
  return rc;
}

// Fixture whose helpers work on HKEY_LOCAL_MACHINE or on an open key. Create and Query check with
// EXPECT, so after a failure they still return, Create possibly with a null key, and the test goes
// on.
class RegistryTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    // Injected faults are cleared before the base class tears down, so a fault left over from a
    // test that stopped early does not reach that teardown or the next test.
    ClearApiFaults();
    tktest::SandboxFixture::TearDown();
  }

  // Creates the key along with missing parents, as the tests with deep paths need, or opens it if
  // it exists already. The caller owns the handle and closes it.
  HKEY Create(const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  void SetString(HKEY key, const char16_t* name, const WString& text, DWORD type = REG_SZ) {
    // The terminator is part of the stored data and counts in its size: "one" is stored as 4
    // units, 8 bytes. Tests that need an unterminated string call RegSetValueExW directly.
    const WString data = text + u'\0';
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size() * 2)),
              ERROR_SUCCESS);
  }
  std::string Query(HKEY key, const char16_t* name, DWORD* type = nullptr) {
    // Asks twice: the call without a buffer yields the size in bytes, and the second fills a
    // string of that size. A value with no data gives an empty string.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
    std::string data(size, '\0');
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
    return data;
  }
};

TEST_F(RegistryTest, EveryValueTypeRoundTripsThroughTheDatabase) {
  const uint32_t number = 0x11223344;
  const uint64_t wide_number = 0x0102030405060708ULL;
  // Data is kept as raw bytes, so the comparison covers terminators and byte order too. Texts with
  // inner NULs pass an explicit length, because a plain literal ends at the first one: the
  // multi-string is a, NUL, b, c, NUL, NUL, 6 units. A missing terminator and an unknown type
  // number must both come back unchanged.
  const struct {
    const char16_t* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {u"none", REG_NONE, ""},
      {u"text", REG_SZ, WideBytes(u"hello\0")},
      {u"unterminated", REG_SZ, WideBytes(u"abc")},
      {u"expand", REG_EXPAND_SZ, WideBytes(WString(u"%SystemRoot%\\x") + u'\0')},
      {u"binary", REG_BINARY, std::string("\x00\x01\xff\x7f", 4)},
      {u"dword", REG_DWORD, Bytes(&number, 4)},
      {u"big-endian", REG_DWORD_BIG_ENDIAN, "\x11\x22\x33\x44"},
      {u"link", REG_LINK, WideBytes(u"\\Registry\\Machine\\X")},
      {u"multi", REG_MULTI_SZ, WideBytes(WString(u"a\0bc\0\0", 6))},
      {u"qword", REG_QWORD, Bytes(&wide_number, 8)},
      {u"odd-type", 0x12345, "raw"},
      {u"", REG_SZ, WideBytes(WString(u"default\0", 8))},
  };
  HKEY key = Create(u"SOFTWARE\\Types");
  for (const auto& c : cases) {
    // The case without data passes a null pointer with size 0, which has to store an empty value
    // and not fail.
    ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS);
  }
  // Closing and reopening makes the reads go through a new handle that has read access alone.
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Types", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.name));
    DWORD type = 0;
    EXPECT_EQ(Query(key, c.name, &type), c.data);
    EXPECT_EQ(type, c.type);
  }
  RegCloseKey(key);
}

// The keys refuse other users, so the files behind them do too: the
// database and its -wal and -shm files are owner-only, also when an
// earlier run left the database readable by all.
TEST_F(RegistryTest, TheDatabaseFilesAreOwnerOnly) {
  for (const bool left_wide : {false, true}) {
    SCOPED_TRACE(left_wide ? "database left world-readable" : "new database");
    // Each case on a sandbox root (and so a database) of its own.
    const std::string root = root_ + (left_wide ? "/wide" : "/new");
    ASSERT_TRUE(std::filesystem::create_directories(root));
    SetSandboxRoot(root);
    const std::string db = RegistryDatabasePath();
    if (left_wide) {
      ASSERT_TRUE(std::filesystem::create_directories(db.substr(0, db.rfind('/'))));
      const int fd = open(db.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // The mode given to open is cut down by the process's umask, so the wide mode is set again
      // explicitly; otherwise the file might never have been readable by others and the case would
      // prove nothing.
      ASSERT_EQ(fchmod(fd, 0644), 0);
      close(fd);
    }
    // A write comes before the checks because SQLite creates the -wal and -shm files when the
    // database is used, and stat would fail without them.
    HKEY key = Create(u"SOFTWARE\\Modes");
    SetString(key, u"secret", u"value");
    RegCloseKey(key);
    for (const std::string& path : {db, db + "-wal", db + "-shm"}) {
      SCOPED_TRACE(path);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  // Puts back the fixture's own root, since the loop pointed the process at subdirectories of it.
  SetSandboxRoot(root_);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  HKEY key = Create(u"SOFTWARE\\MixedCase\\InnerKey");
  SetString(key, u"ValueName", u"one");
  SetString(key, u"VALUENAME", u"two");  // the same value
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\MIXEDCASE\\innerkey", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char16_t name[64];
  // The length goes in as the buffer's capacity in units and comes back as the name's length
  // without its NUL. It must therefore be set again before another name is read.
  DWORD length = 64;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // The second write used another spelling, yet the name keeps the case it was created with while
  // the data is the later one. Index 1 being past the end shows that no second value was made.
  EXPECT_EQ(WString(name, length), u"ValueName");
  EXPECT_EQ(Query(key, u"valuename"), WideBytes(WString(u"two\0", 4)));
  EXPECT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\MIXEDCASE", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  length = 64;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(WString(name, length), u"InnerKey");
  RegCloseKey(key);
}

TEST_F(RegistryTest, NamesWithUnpairedSurrogatesRoundTrip) {
  // UTF-16 names need not be well-formed; the database keeps every unit.
  const WString key_name = WString(u"Lone") + char16_t{0xD800} + u"High";
  const WString value_name = WString(1, char16_t{0xDC00}) + u"low" + char16_t{0xDBFF};
  const WString path = u"SOFTWARE\\Surrogates\\" + key_name;
  HKEY key = Create(path.c_str());
  SetString(key, value_name.c_str(), u"kept");
  RegCloseKey(key);

  WString lower_path = path;
  // Lowers ASCII letters by adding 32, so S (0x53) becomes s (0x73). The surrogate units lie
  // outside that range and stay as they are, so the open tests case-blind lookup together with
  // exact matching of those units.
  for (char16_t& c : lower_path) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, lower_path.c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char16_t name[64];
  DWORD length = 64;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(WString(name, length), value_name);
  EXPECT_EQ(Query(key, value_name.c_str()), WideBytes(WString(u"kept\0", 5)));
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Surrogates", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  length = 64;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(WString(name, length), key_name);
  RegCloseKey(key);
}

TEST_F(RegistryTest, DamagedStoredNamesKeepTheirWellFormedCharacters) {
  HKEY key = Create(u"SOFTWARE\\Damaged");
  SetString(key, u"Damaged", u"x");
  // Another writer of the shared file left a value name with a cut-short
  // sequence (E2 82) before an ASCII letter.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(RegistryDatabasePath().c_str(), &db), SQLITE_OK);
  // The cast stores the bytes E2 82 41 as text without checking that they are valid UTF-8. The
  // WHERE clause finds the row by the name exactly as SetString stored it.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE reg_values SET name = CAST(X'E28241' AS TEXT) "
                         "WHERE name = 'Damaged'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Makes sure that the row was really changed; with no match the statement would still succeed
  // and the enumeration would return the undamaged name.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);

  char16_t name[64];
  DWORD length = 64;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Each byte that starts no sequence is one U+FFFD; the letter stays.
  EXPECT_EQ(WString(name, length), u"\uFFFD\uFFFDA");
  RegCloseKey(key);
}

TEST_F(RegistryTest, FailuresGiveTheWindowsCodes) {
  HKEY key = Create(u"SOFTWARE\\Codes\\Child");
  RegCloseKey(key);
  HKEY readonly = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Codes", 0, KEY_READ, &readonly),
            ERROR_SUCCESS);
  HKEY out = nullptr;
  // The calls run while this array is being filled, from top to bottom, and the loop afterwards
  // merely compares the results. A failing row is therefore named by its text, and one mismatch
  // does not keep the others from being reported.
  const struct {
    const char* what;
    LSTATUS got;
    LSTATUS want;
  } cases[] = {
      {"missing last component",
       RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Codes\\Nope", 0, KEY_READ, &out),
       ERROR_FILE_NOT_FOUND},
      {"missing intermediate component",
       RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope\\Child", 0, KEY_READ, &out),
       ERROR_PATH_NOT_FOUND},
      {"leading backslash", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &out),
       ERROR_BAD_PATHNAME},
      {"empty component",
       RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Codes", 0, KEY_READ, &out),
       ERROR_BAD_PATHNAME},
      {"missing value", RegQueryValueExW(readonly, u"nothing", nullptr, nullptr, nullptr, nullptr),
       ERROR_FILE_NOT_FOUND},
      {"set without KEY_SET_VALUE", RegSetValueExW(readonly, u"v", 0, REG_DWORD, "\1\0\0\0", 4),
       ERROR_ACCESS_DENIED},
      {"create below a key opened for reading",
       RegCreateKeyExW(readonly, u"New", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_ACCESS_DENIED},
      {"delete a key with subkeys", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Codes"),
       ERROR_ACCESS_DENIED},
      {"delete a hive root", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SAM"), ERROR_ACCESS_DENIED},
      {"delete a missing key", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Codes\\Nope"),
       ERROR_FILE_NOT_FOUND},
      {"enumerate past the end",
       [&] {
         // The key holds the one subkey Child at index 0, so index 1 is the first position past
         // the end. The lambda gives the call its own buffer and length.
         char16_t name[32];
         DWORD length = 32;
         return RegEnumKeyExW(readonly, 1, name, &length, nullptr, nullptr, nullptr, nullptr);
       }(),
       ERROR_NO_MORE_ITEMS},
      {"close a handle that is no key", RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x7770})),
       ERROR_INVALID_HANDLE},
      {"notify with an empty filter",
       RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, false, 0, nullptr, false),
       ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  RegCloseKey(readonly);
}

TEST_F(RegistryTest, SmallBuffersGetTheNeededSize) {
  HKEY key = Create(u"SOFTWARE\\Sizes");
  SetString(key, u"v", u"twelve bytes");  // 13 units with the NUL
  DWORD size = 4;
  char small[4];
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
  // On failure the size still reports the whole need in bytes: 13 units of 2 bytes are 26.
  EXPECT_EQ(size, 26u);
  char16_t name[2];
  DWORD name_length = 1;  // no room for "v" and its NUL
  EXPECT_EQ(RegEnumValueW(key, 0, name, &name_length, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // Two units now hold the name and its NUL, so the data buffer is the one that is too small.
  // ERROR_MORE_DATA can come from either buffer, which is why the two cases are tried apart.
  name_length = 2;
  DWORD data_size = 3;
  char data[3];
  EXPECT_EQ(RegEnumValueW(key, 0, name, &name_length, nullptr, nullptr, data, &data_size),
            ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 26u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, GetValueRestrictsTerminatesAndExpands) {
  HKEY key = Create(u"SOFTWARE\\Get");
  ASSERT_EQ(RegSetValueExW(key, u"raw", 0, REG_SZ, u"abc", 6), ERROR_SUCCESS);  // no NUL
  SetString(key, u"path", u"%SystemRoot%\\ELAMBKUP", REG_EXPAND_SZ);
  ASSERT_EQ(RegSetValueExW(key, u"short", 0, REG_BINARY, "\1\2", 2), ERROR_SUCCESS);
  const uint32_t four = 4;
  ASSERT_EQ(RegSetValueExW(key, u"four", 0, REG_DWORD, &four, 4), ERROR_SUCCESS);
  SetString(key, u"umlaut", u"Gr\u00fc\u00dfe");
  RegCloseKey(key);

  const char16_t* sub = u"SOFTWARE\\Get";
  char16_t text[64];
  DWORD size = sizeof(text);
  DWORD type = 0;
  // The stored value has 6 bytes and no terminator. The call adds one, so the text can be used as
  // a C string and the reported size is 6 + 2 = 8.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, sub, u"raw", RRF_RT_REG_SZ, &type, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u) << "room for the missing terminator is counted";
  EXPECT_EQ(WString(text), u"abc");

  // The size is overwritten by each successful read, so it is set back to the full capacity before
  // the buffer is used again.
  size = sizeof(text);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, sub, u"path", RRF_RT_ANY, &type, text, &size),
            ERROR_SUCCESS);
  // An expanded value is reported as REG_SZ, since its text holds no variables to expand. With
  // RRF_NOEXPAND below, the stored type and text come back untouched.
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(WString(text), u"C:\\Windows\\ELAMBKUP");
  size = sizeof(text);
  ASSERT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, sub, u"path", RRF_RT_ANY | RRF_NOEXPAND, &type, text, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(WString(text), u"%SystemRoot%\\ELAMBKUP");

  uint32_t number = 0;
  size = sizeof(number);
  // A string where a DWORD is demanded is refused for its type. The next read differs:
  // RRF_RT_DWORD also admits REG_BINARY, so the 2-byte binary value passes the type check and
  // fails because it is not 4 bytes long.
  EXPECT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, sub, u"raw", RRF_RT_REG_DWORD, nullptr, &number, &size),
      ERROR_UNSUPPORTED_TYPE);
  size = sizeof(number);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, sub, u"short", RRF_RT_DWORD, nullptr, &number, &size),
            ERROR_DATATYPE_MISMATCH);
  size = sizeof(number);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, sub, u"four", RRF_RT_DWORD, nullptr, &number, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 4u);
  // Asking for REG_EXPAND_SZ without RRF_NOEXPAND contradicts itself, because expansion would
  // change the type. The call is refused as a bad parameter, before the value's type matters.
  EXPECT_EQ(
      RegGetValueW(HKEY_LOCAL_MACHINE, sub, u"path", RRF_RT_REG_EXPAND_SZ, nullptr, nullptr, &size),
      ERROR_INVALID_PARAMETER);

  // Narrow reads give UTF-8 and its size.
  size = 0;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Get", "umlaut", RRF_RT_ANY, nullptr,
                         nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);  // G r ü(2) ß(2) e NUL
  char narrow[8];
  // The filler shows how far the failed call writes. It is told of 4 bytes, so RRF_ZEROONFAILURE
  // has to clear those 4 and leave the fifth as x, even though the size it reports is 8.
  std::memset(narrow, 'x', sizeof(narrow));
  DWORD small = 4;
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Get", "umlaut",
                         RRF_RT_ANY | RRF_ZEROONFAILURE, nullptr, narrow, &small),
            ERROR_MORE_DATA);
  EXPECT_EQ(small, 8u);
  EXPECT_EQ(std::string(narrow, 4), std::string(4, '\0'));
  EXPECT_EQ(narrow[4], 'x');

  // A missing key path and a missing value are told apart as on Windows.
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoVendor\\NoKey", "v", RRF_RT_ANY, nullptr,
                         nullptr, &size),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Get", "none", RRF_RT_ANY, nullptr, nullptr,
                         &size),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationOrderAndKeyInformation) {
  HKEY key = Create(u"SOFTWARE\\Order");
  // The subkeys are created out of order on purpose: enumeration has to return them by name and
  // not by creation.
  for (const char16_t* sub : {u"beta", u"Alpha", u"gamma-long-name"}) {
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(child);
  }
  SetString(key, u"zulu", u"1");
  SetString(key, u"alpha", u"22");
  SetString(key, u"mike-longer", u"333");
  SetString(key, u"alpha", u"4444");  // keeps its place

  std::vector<WString> keys;
  // The loop has no fixed bound and ends on ERROR_NO_MORE_ITEMS. Another error fails the test
  // instead of passing for the end of the list.
  for (DWORD i = 0;; ++i) {
    char16_t name[64];
    DWORD length = 64;
    const LSTATUS rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    keys.emplace_back(name, length);
  }
  EXPECT_EQ(keys, (std::vector<WString>{u"Alpha", u"beta", u"gamma-long-name"}));

  // Values, unlike subkeys, come in the order in which they were first set. Setting alpha a second
  // time replaces its data without moving it behind mike-longer.
  auto value_names = [&] {
    std::vector<WString> names;
    for (DWORD i = 0;; ++i) {
      char16_t name[64];
      DWORD length = 64;
      if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS) {
        break;
      }
      names.emplace_back(name, length);
    }
    return names;
  };
  EXPECT_EQ(value_names(), (std::vector<WString>{u"zulu", u"alpha", u"mike-longer"}));

  // The maxima count names in units without the NUL, and data in bytes. The longest subkey is
  // gamma-long-name with 15 units and the longest value name is mike-longer with 11; the largest
  // data is 5 units, so 10 bytes.
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr,
                             &values, &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(max_subkey, 15u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 11u);
  EXPECT_EQ(max_data, 10u);  // "4444" and its NUL

  ASSERT_EQ(RegDeleteValueW(key, u"zulu"), ERROR_SUCCESS);
  // Deleting the value at index 0 moves the rest down by one. Code that deletes while it
  // enumerates must not advance its index after a deletion.
  EXPECT_EQ(value_names(), (std::vector<WString>{u"alpha", u"mike-longer"}));
  EXPECT_EQ(RegDeleteValueW(key, u"zulu"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(RegistryTest, LastWriteTimesFollowTheClock) {
  // Time stands still until Advance is called, so the stored times can be compared for equality
  // instead of within a range.
  ScopedManualClock clock;
  HKEY parent = Create(u"SOFTWARE\\Times");
  uint64_t created = 0;
  ASSERT_EQ(RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, &created),
            ERROR_SUCCESS);
  EXPECT_EQ(created, clock->SystemTimeAsFileTime());

  clock->Advance(5000);
  HKEY child = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(parent, u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
      ERROR_SUCCESS);
  uint64_t after_child = 0;
  RegQueryInfoKeyW(parent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, &after_child);
  // Advance counts milliseconds and the times count units of 100 nanoseconds, 10000 to a
  // millisecond, so 5000 ms add 50,000,000.
  EXPECT_EQ(after_child, created + 5000 * 10000ULL) << "a new subkey updates its parent";

  clock->Advance(1000);
  SetString(child, u"v", u"x");
  uint64_t child_time = 0;
  char16_t name[16];
  DWORD length = 16;
  ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &length, nullptr, nullptr, nullptr, &child_time),
            ERROR_SUCCESS);
  // Setting the value came after both advances, so the child's time is the creation time plus 5000
  // + 1000 ms. The time is read through the parent's enumeration, which must report the subkey's
  // own last write.
  EXPECT_EQ(child_time, created + 6000 * 10000ULL);
  RegCloseKey(child);
  RegCloseKey(parent);
}

TEST_F(RegistryTest, ThirtyTwoBitViewHasItsOwnSoftwareKey) {
  HKEY key = nullptr;
  // The 32-bit flag redirects the path below SOFTWARE to SOFTWARE\WOW6432Node. The 64-bit view
  // must find the key at that spelled-out place and must not find it at the path used for creating
  // it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor32", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Vendor32", 0,
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor32", 0, KEY_READ | KEY_WOW64_64KEY, &key),
      ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeletedKeysAndTrees) {
  // This handle stays open while its key is deleted from above, which sets up the checks for
  // ERROR_KEY_DELETED.
  HKEY deep = Create(u"SOFTWARE\\Tree\\A\\B");
  SetString(deep, u"v", u"x");
  HKEY top = Create(u"SOFTWARE\\Tree");
  SetString(top, u"top", u"y");
  ASSERT_EQ(RegDeleteTreeW(top, nullptr), ERROR_SUCCESS);  // contents only
  // The counters start at 9 so that the zeros expected below must have been written by the call.
  DWORD subkeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(top, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
  // A handle to a deleted key is told so, for reads and for writes alike. A write in particular
  // must not bring the key back.
  EXPECT_EQ(RegQueryValueExW(deep, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(deep, u"v", 0, REG_SZ, u"", 2), ERROR_KEY_DELETED);
  RegCloseKey(deep);
  RegCloseKey(top);
  // With a subkey path the named key goes along with its contents, in contrast to the call with a
  // null path above.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree", 0, KEY_READ, &gone),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, InjectedFaultsAndDeniedKeys) {
  HKEY key = nullptr;
  {
    // The fault names its path in lower case while the open below uses mixed case, so matching has
    // to ignore case. The count of 1 limits it to a single failing call.
    ScopedApiFault fault("RegOpenKeyEx", "software\\microsoft\\cryptography", ERROR_ACCESS_DENIED,
                         1);
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ, &key),
        ERROR_ACCESS_DENIED);
  }
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ, &key),
      ERROR_SUCCESS)
      << "the fault was used up";
  RegCloseKey(key);

  // The denial is set for a path whose key does not exist yet, and it applies to creation under
  // another spelling. Lifting it must leave nothing behind, so the same create then succeeds.
  SetRegistryKeyAccessDenied(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", true);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\locked", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  SetRegistryKeyAccessDenied(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Locked", false);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\locked", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, SeededInstallationFacts) {
  // This test writes none of these values; they have to be in the store already on a new sandbox
  // root.
  const char16_t* version = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  char16_t text[128];
  DWORD size = sizeof(text);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, version, u"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr,
                         text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(WString(text), u"26100");
  size = sizeof(text);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, version, u"DisplayVersion", RRF_RT_REG_SZ, nullptr,
                         text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(WString(text), u"24H2");
  uint32_t major = 0;
  size = 4;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, version, u"CurrentMajorVersionNumber", RRF_RT_DWORD,
                         nullptr, &major, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(major, 10u);

  size = sizeof(text);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid",
                         RRF_RT_REG_SZ, nullptr, text, &size),
            ERROR_SUCCESS);
  const WString guid = text;
  // A GUID in text form without braces has 32 hex digits and 4 hyphens, 36 units in all.
  EXPECT_EQ(guid.size(), 36u);
  // Another process on the same root reads the same, generated-once GUID.
  std::string out;
  ASSERT_EQ(
      RunTool(root_, {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"}, &out), 0);
  EXPECT_EQ(out, "MachineGuid\tREG_SZ\t" + Utf16ToUtf8(guid) + "\n");
}

TEST_F(RegistryTest, ValuesWrittenByAnotherProcessAreSeenAndViceVersa) {
  // The tool makes the missing keys on the way, so Shared exists after this call. The number is
  // given in hexadecimal: 0x2a is the 42 expected below.
  ASSERT_EQ(RunTool(root_, {"set", "HKLM\\SOFTWARE\\Shared\\Child", "Count", "REG_DWORD", "0x2a"},
                    nullptr),
            0);
  ASSERT_EQ(RunTool(root_, {"set", "HKLM\\SOFTWARE\\Shared", "List", "REG_MULTI_SZ", "one", "two"},
                    nullptr),
            0);
  uint32_t count = 0;
  DWORD size = 4;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared\\Child", u"Count", RRF_RT_DWORD,
                         nullptr, &count, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 42u);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // The two arguments become one multi-string: each word with its NUL takes 4 units, and a final
  // NUL closes the list, which makes 9.
  EXPECT_EQ(Query(key, u"List"), WideBytes(WString(u"one\0two\0\0", 9)));
  SetString(key, u"FromParent", u"p\u00e4rent");
  RegCloseKey(key);

  std::string out;
  ASSERT_EQ(RunTool(root_, {"query", "HKLM\\SOFTWARE\\Shared"}, &out), 0);
  // The tool lists values in the order they were set, here across two processes. It shows the NUL
  // between the strings as a backslash and a zero and leaves out the closing ones; the text comes
  // out as UTF-8, with U+00E4 as C3 A4.
  EXPECT_EQ(out,
            "List\tREG_MULTI_SZ\tone\\0two\n"
            "FromParent\tREG_SZ\tp\xc3\xa4rent\n");
  ASSERT_EQ(RunTool(root_, {"list", "HKLM\\SOFTWARE\\Shared"}, &out), 0);
  EXPECT_EQ(out, "Child\n");
  // Shared still has the subkey Child, so the tool's delete removes a whole tree. RegDeleteKeyW
  // would refuse such a key.
  ASSERT_EQ(RunTool(root_, {"delete", "HKLM\\SOFTWARE\\Shared"}, nullptr), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RunTool(root_, {"query", "HKLM\\SOFTWARE\\Shared"}, &out), 1);
}

// Closing one key signals its own registration and leaves the others,
// registered after it, pending and intact.
TEST_F(RegistryTest, ClosingAKeyCancelsOnlyItsOwnRegistrations) {
  HKEY first = Create(u"SOFTWARE\\CloseFirst");
  HKEY second = Create(u"SOFTWARE\\CloseSecond");
  // The events are manual-reset and start unsignalled, so a wait that succeeds does not consume
  // the signal and later checks see the same state.
  HANDLE first_event = CreateEventW(nullptr, true, false, nullptr);
  HANDLE second_event = CreateEventW(nullptr, true, false, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(first, false, REG_NOTIFY_CHANGE_LAST_SET, first_event, true),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(second, false, REG_NOTIFY_CHANGE_LAST_SET, second_event, true),
            ERROR_SUCCESS);
  RegCloseKey(first);
  // A timeout of 0 merely looks at the event, so the signal must already be there when RegCloseKey
  // returns.
  EXPECT_EQ(WaitForSingleObject(first_event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second_event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(PendingRegistryNotificationCount(), 1u);
  SetString(second, u"v", u"1");
  EXPECT_EQ(WaitForSingleObject(second_event, 20000), WAIT_OBJECT_0);
  RegCloseKey(second);
  for (HANDLE h : {first_event, second_event}) CloseHandle(h);
}

TEST_F(RegistryTest, NotificationsMatchFilterAndSubtreeAndFireOnce) {
  HKEY watched = Create(u"SOFTWARE\\Watched");
  HKEY child = Create(u"SOFTWARE\\Watched\\Child");
  HANDLE values_here = CreateEventW(nullptr, true, false, nullptr);
  HANDLE names_here = CreateEventW(nullptr, true, false, nullptr);
  HANDLE values_below = CreateEventW(nullptr, true, false, nullptr);
  // The three registrations differ in one respect each: this one takes values of the key itself,
  // the next takes subkey names, and the last takes values anywhere in the subtree. Each has its
  // own event, so a signal tells which of them fired.
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, false, REG_NOTIFY_CHANGE_LAST_SET, values_here, true),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, false, REG_NOTIFY_CHANGE_NAME, names_here, true),
            ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, true, REG_NOTIFY_CHANGE_LAST_SET, values_below, true),
            ERROR_SUCCESS);
  EXPECT_EQ(PendingRegistryNotificationCount(), 3u);

  SetString(child, u"v", u"1");  // a value below the key
  ASSERT_EQ(WaitForSingleObject(values_below, 20000), WAIT_OBJECT_0);
  SetString(watched, u"v", u"1");  // a value of the key itself
  ASSERT_EQ(WaitForSingleObject(values_here, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(names_here, 0), WAIT_TIMEOUT) << "no subkey was added";
  // Three were registered and two have fired, one through the child's value and one through the
  // key's own. The registration for names is left, and it has to stay armed for the subkey created
  // next.
  EXPECT_EQ(PendingRegistryNotificationCount(), 1u) << "fired registrations are gone";

  HKEY added = Create(u"SOFTWARE\\Watched\\Added");
  RegCloseKey(added);
  ASSERT_EQ(WaitForSingleObject(names_here, 20000), WAIT_OBJECT_0);

  // Closing the handle signals a pending registration.
  HANDLE on_close = CreateEventW(nullptr, true, false, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(child, false, REG_NOTIFY_CHANGE_LAST_SET, on_close, true),
            ERROR_SUCCESS);
  RegCloseKey(child);
  EXPECT_EQ(WaitForSingleObject(on_close, 0), WAIT_OBJECT_0);
  EXPECT_EQ(PendingRegistryNotificationCount(), 0u);

  RegCloseKey(watched);
  for (HANDLE h : {values_here, names_here, values_below, on_close}) CloseHandle(h);
}

TEST_F(RegistryTest, ChangesByAnotherProcessReachThisProcess) {
  HKEY watched = Create(u"SOFTWARE\\CrossWatch", KEY_ALL_ACCESS);
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, true, REG_NOTIFY_CHANGE_LAST_SET, event, true),
            ERROR_SUCCESS);
  // Shows that neither arming the watch nor creating the key beforehand set the event, so the
  // later signal can come from the tool's write.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  ASSERT_EQ(
      RunTool(root_, {"set", "HKLM\\SOFTWARE\\CrossWatch\\Deep", "v", "REG_SZ", "x"}, nullptr), 0);
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  RegCloseKey(watched);
  CloseHandle(event);
}

// The change watch is a source of the process's descriptor reader, not a
// thread of its own: while another source's callback holds the reader, a
// change by another process is not handed on; it is once the callback
// returns.
TEST_F(RegistryTest, AChangeByAnotherProcessWaitsForTheReadersCallbackInProgress) {
  HKEY watched = Create(u"SOFTWARE\\HeldWatch", KEY_ALL_ACCESS);
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, true, REG_NOTIFY_CHANGE_LAST_SET, event, true),
            ERROR_SUCCESS);
  const int held_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(held_fd, 0);
  tktest::HeldGate gate;
  FdReader::SourceId held = 0;
  ASSERT_TRUE(FdReader::Process().Add(
      "held", held_fd, EPOLLIN, -1,
      [&](uint32_t) {
        // Reading resets the eventfd's counter. Without that the descriptor would stay readable,
        // and the reader would call this callback again as soon as it returned.
        uint64_t count = 0;
        (void)!read(held_fd, &count, sizeof count);
        gate.Pass();
        return -1;
      },
      &held));
  const uint64_t one = 1;
  ASSERT_EQ(write(held_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  // The tool must not start before the callback is inside the gate. Otherwise the reader could
  // still be free, deliver the change at once and make the check for WAIT_TIMEOUT fail.
  ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));
  ASSERT_EQ(RunTool(root_, {"set", "HKLM\\SOFTWARE\\HeldWatch\\Deep", "v", "REG_SZ", "x"}, nullptr),
            0);
  // The other process's write is committed; only the held reader keeps it.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  gate.Open();
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  // The source is removed before its descriptor is closed, so the reader does not go on polling a
  // number that may be reused. Its callback also refers to locals of this test and must not
  // outlive them.
  FdReader::Process().Remove(held);
  close(held_fd);
  int watchers = 0;
  std::error_code ec;
  // Linux keeps a directory here for each thread of the process, with the thread's name in comm.
  // The rfind call with position 0 is a test for a prefix, so a thread whose name starts with
  // Registry is counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("Registry", 0) == 0) ++watchers;
  }
  EXPECT_EQ(watchers, 0) << "the change watch kept a thread of its own";
  RegCloseKey(watched);
  CloseHandle(event);
}

TEST_F(RegistryTest, ChangesByThisProcessReachAnotherProcess) {
  HKEY key = Create(u"SOFTWARE\\Observed");
  ToolProcess watcher(root_, {"watch", "HKLM\\SOFTWARE\\Observed", "--timeout=20000"});
  // The tool prints this line once its watch is set. Writing before it has been read could put the
  // change ahead of the registration, and the tool would then run into its timeout.
  ASSERT_EQ(watcher.ReadLine(), "armed");
  SetString(key, u"value", u"changed");
  EXPECT_EQ(watcher.Wait(), 0);
  // The first line was taken by ReadLine, so this holds just what the tool printed after the
  // change.
  EXPECT_EQ(watcher.output(), "changed\n");
  RegCloseKey(key);
}

TEST_F(RegistryTest, OpeningANewStoreWaitsWhileAnotherProcessHoldsIt) {
  // Another process has just made the registry file and holds its lock (as
  // its own first open does) when this process opens the store: the open
  // waits for the lock instead of failing busy.
  const std::string path = SandboxRoot() + "/Windows/System32/config/registry.db";
  // SQLite creates a missing database file but not missing directories, so these have to exist
  // before the open.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // Its commit waits for a reader of this process that looked meanwhile,
  // as the other process's own connection would.
  sqlite3_busy_timeout(other, 30000);
  // IMMEDIATE takes the write lock right away; a plain BEGIN would take none until the first
  // statement, and the other thread would find the store free.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Starts as a failure, so the check at the end passes only if the thread stored a success. The
  // thread writes it and this one reads it after the join, so no lock is needed.
  DWORD created = ERROR_GEN_FAILURE;
  std::thread opener([&created] {
    HKEY key = nullptr;
    created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\AfterTheLock", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (created == ERROR_SUCCESS) RegCloseKey(key);
  });
  // The lock is held for a while, as a slow first open would hold it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  opener.join();
  EXPECT_EQ(created, ERROR_SUCCESS);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  // Every thread writes 25 values under a key of its own. They still compete for the one database,
  // so a write that gave up on a busy lock would fail its assertion or be missing from the counts.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      HKEY key = nullptr;
      const WString path = u"SOFTWARE\\Concurrent\\T" + Utf8ToUtf16(std::to_string(t));
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      for (uint32_t i = 0; i < 25; ++i) {
        const WString name = u"v" + Utf8ToUtf16(std::to_string(i));
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, &i, 4), ERROR_SUCCESS);
      }
      RegCloseKey(key);
    });
  }
  // The tool starts while the threads may still be writing, so writers of two processes overlap.
  // It adds the fifth subkey, next to T0 to T3.
  ToolProcess other(root_, {"set", "HKLM\\SOFTWARE\\Concurrent\\Other", "v", "REG_DWORD", "7"});
  // All writers have to be finished before the counts are read, or a low number could just mean
  // that one is still running.
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.Wait(), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Concurrent", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD subkeys = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
  EXPECT_EQ(subkeys, 5u);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Concurrent\\T3", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD values = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                   nullptr, nullptr, nullptr);
  EXPECT_EQ(values, 25u);
  RegCloseKey(key);
}

// Every value set through the store reaches a watcher with the key's path
// as created, the value, its type, size and first bytes, and the writing
// process: writes of this process and of another one alike, in order,
// while deleted values and created keys are not value writes.
TEST_F(RegistryTest, ValueWritesReachWatchersWithTheirWriter) {
  // The callback may run on a thread other than the test's, so the list is guarded by this mutex
  // and the condition variable wakes the test when an entry arrives.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<RegistryValueWrite> seen;
  const uint64_t watch = WatchRegistryValueWrites([&](const RegistryValueWrite& write) {
    std::lock_guard hold(lock);
    seen.push_back(write);
    changed.notify_all();
  });
  ASSERT_NE(watch, 0u);
  HKEY key = Create(u"SOFTWARE\\WatchedWrites");
  SetString(key, u"Local", u"here");
  // The data is 100 bytes longer than what a notification carries, so the watcher must get a
  // shortened copy while data_size still gives the full length.
  const std::string big(kRegistryValueWriteDataBytes + 100, 'b');
  ASSERT_EQ(RegSetValueExW(key, u"Big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                           static_cast<DWORD>(big.size())),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, u"Local"), ERROR_SUCCESS);
  ToolProcess tool(root_,
                   {"set", "HKLM\\SOFTWARE\\WatchedWrites\\Sub", "Remote", "REG_DWORD", "7"});
  const int tool_rc = tool.Wait();
  ASSERT_EQ(tool_rc, 0);
  {
    std::unique_lock hold(lock);
    // Waits for at least three entries with a limit of 20 seconds. The exact count is checked
    // later, so a notification for the deletion or for a created key would show up as a fourth
    // entry.
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return seen.size() >= 3; }));
  }
  // The watch ends before the next write, which must therefore leave no entry. It also has to end
  // before the list, the mutex and the condition variable go out of scope, because the callback
  // holds references to them.
  UnwatchRegistryValueWrites(watch);
  SetString(key, u"After", u"unwatched");
  RegCloseKey(key);

  std::lock_guard hold(lock);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].key_path, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\WatchedWrites");
  EXPECT_EQ(seen[0].value_name, u"Local");
  EXPECT_EQ(seen[0].type, static_cast<DWORD>(REG_SZ));
  // The data includes the terminator that SetString stores: 8 bytes of text and 2 zero bytes.
  EXPECT_EQ(seen[0].data, WideBytes(u"here") + std::string(2, '\0'));
  EXPECT_EQ(seen[0].process_id, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(seen[1].value_name, u"Big");
  EXPECT_EQ(seen[1].data_size, big.size());
  EXPECT_EQ(seen[1].data, big.substr(0, kRegistryValueWriteDataBytes));
  EXPECT_EQ(seen[2].key_path, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\WatchedWrites\\Sub");
  EXPECT_EQ(seen[2].value_name, u"Remote");
  EXPECT_EQ(seen[2].type, static_cast<DWORD>(REG_DWORD));
  // The number 7 is given as its four stored bytes, lowest first.
  EXPECT_EQ(seen[2].data, std::string("\x07\0\0\0", 4));
  EXPECT_NE(seen[2].process_id, static_cast<uint32_t>(getpid()));
}

TEST_F(RegistryTest, ToolRejectsBadUsage) {
  // The tool's entry point is called directly here, without a child process. Bad usage returns 2,
  // while a well-formed command that fails in the registry returns 1.
  std::ostringstream out, err;
  const char* bad_type[] = {"tarnvik-reg", "set", "HKLM\\SOFTWARE\\X", "v", "REG_NOPE", "1"};
  EXPECT_EQ(RegToolMain(6, bad_type, out, err), 2);
  const char* bad_root[] = {"tarnvik-reg", "query", "HKXX\\SOFTWARE"};
  EXPECT_EQ(RegToolMain(3, bad_root, out, err), 2);
  // 0x100000000 is one more than the largest 32-bit value. It has to be refused, since cutting it
  // to 32 bits would store 0.
  const char* too_big[] = {"tarnvik-reg", "set",       "HKLM\\SOFTWARE\\X",
                           "v",           "REG_DWORD", "0x100000000"};
  EXPECT_EQ(RegToolMain(6, too_big, out, err), 2);
  const char* missing[] = {"tarnvik-reg", "query", "HKLM\\SOFTWARE\\Absent"};
  EXPECT_EQ(RegToolMain(3, missing, out, err), 1);
  // The 2 in this message is ERROR_FILE_NOT_FOUND from the missing key, not the tool's exit
  // status.
  EXPECT_NE(err.str().find("error 2: "), std::string::npos);
}

// A walk's read batch sees the registry of its first read: another
// process's write shows only after the batch, or after a write of this one.
TEST_F(RegistryTest, AReadBatchSeesOneStateOfTheDatabase) {
  HKEY key = Create(u"SOFTWARE\\Batched");
  SetString(key, u"v", u"1");
  const auto read = [&key] {
    char16_t text[8] = {};
    DWORD size = sizeof(text);
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, text, &size), ERROR_SUCCESS);
    return WString(text);
  };
  const auto remote_set = [this](const char* data) {
    ToolProcess tool(root_, {"set", "HKLM\\SOFTWARE\\Batched", "v", "REG_SZ", data});
    ASSERT_EQ(tool.Wait(), 0);
  };
  {
    RegistryReadBatch batch;
    EXPECT_EQ(read(), u"1");
    remote_set("2");
    EXPECT_EQ(read(), u"1");         // the batch's state
    SetString(key, u"other", u"x");  // a write of this process ends the shared read
    // The local write ended the old view, so this read sees the tool's "2". It also fixes a new
    // view for the rest of the batch, which is why the "3" written next stays hidden until the
    // scope closes.
    EXPECT_EQ(read(), u"2");
    remote_set("3");
    EXPECT_EQ(read(), u"2");
  }
  EXPECT_EQ(read(), u"3");

  // Enumeration inside a batch: in order, again, backwards and interleaved
  // with another key's, always by index.
  for (const char16_t* sub : {u"b", u"a", u"d", u"c"}) {
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    HKEY grandchild = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(child, u"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &grandchild, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(grandchild);
    RegCloseKey(child);
  }
  HKEY a = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key, u"a", 0, KEY_READ, &a), ERROR_SUCCESS);
  // Returns a dash for a failed call, so running past the end leaves a visible mark in the
  // collected string. The capacity is set anew on each call because the API overwrites it.
  const auto name_at = [](HKEY parent, DWORD index) {
    char16_t text[8] = {};
    DWORD length = 8;
    const LSTATUS rc =
        RegEnumKeyExW(parent, index, text, &length, nullptr, nullptr, nullptr, nullptr);
    return rc == ERROR_SUCCESS ? WString(text, length) : WString(u"-");
  };
  {
    RegistryReadBatch batch;
    WString order;
    // The indexes go forward through the four subkeys, one past the end at 4, back to 1, on to 2
    // and back to 0. Between them the other key is asked for index 0, its one subkey x, or for
    // index 1, past its end. A position remembered from the last call must not be trusted: index 4
    // gives two dashes, and the 1 after it must give b again.
    for (DWORD i : {0u, 1u, 2u, 3u, 4u, 1u, 2u, 0u}) {
      order += name_at(key, i);
      order += name_at(a, i == 0 ? 0 : 1);
    }
    EXPECT_EQ(order,
              u"ax"
              u"b-"
              u"c-"
              u"d-"
              u"--"
              u"b-"
              u"c-"
              u"ax");
  }
  RegCloseKey(a);
  RegCloseKey(key);
}

}  // namespace
}  // namespace winemu

/*
 * Keeps a registry of keys and values in one SQLite database that several processes can have open
 * at once. The public methods take mutex_ and then either run a query, inside a shared read
 * transaction while a read batch is open, or go through Begin, the changes, and Commit or
 * Rollback. Recorded writes append rows to log tables in the same transaction as the change
 * itself. Commit then signals an eventfd, and an inotify watch on the database's directory reports
 * the writes of other processes. Both lead to OnNotify, which compares the log with the armed
 * notifications and hands new value writes to the watchers.
 */
#include "winemu/registry/internal/registry_store.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "winemu/base/clock.h"
#include "winemu/base/fd_reader.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/registry/registry_native.h"

namespace winemu::internal {
namespace {

// The change log keeps this many records; a notification that falls further
// behind is signalled.
constexpr int64_t kChangeLogLength = 4096;
// The busy timeout of every connection, in milliseconds.
constexpr int kBusyTimeoutMs = 10000;
// Without an inotify watch on the database's directory the notification
// wake re-reads the log this often, in real milliseconds. With one it
// waits for the watch and the wake alone: every write of another process
// goes through the -wal file (an IN_MODIFY), and a queue overflow still
// makes the watch readable.
constexpr int kNotifyPollMs = 1000;
// The version of the seeded contents; a database without it is seeded.
constexpr int kSeedVersion = 1;

// AUTOINCREMENT matters in three tables: the id of a deleted key is not given out again, so a
// stale KeyId reports ERROR_KEY_DELETED instead of reaching another key, and the sequence numbers
// of both logs keep rising after old rows are pruned. path_key is the whole folded path, which
// lets a subtree be selected as one text range. There are no foreign keys, so whoever deletes a
// key row must delete its reg_values rows too. ord holds the order in which values were first
// added.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " name_key TEXT NOT NULL,"
    " name_len INTEGER NOT NULL,"
    " path_key TEXT NOT NULL UNIQUE,"
    " class TEXT NOT NULL DEFAULT '',"
    " class_len INTEGER NOT NULL DEFAULT 0,"
    " volatile INTEGER NOT NULL DEFAULT 0,"
    " last_write INTEGER NOT NULL,"
    " link INTEGER NOT NULL DEFAULT 0,"
    " security BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, name_key);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " key_id INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " name_key TEXT NOT NULL,"
    " name_len INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " ord INTEGER NOT NULL,"
    " PRIMARY KEY(key_id, name_key));"
    "CREATE INDEX IF NOT EXISTS values_by_order ON reg_values(key_id, ord);"
    "CREATE TABLE IF NOT EXISTS changes("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " path_key TEXT NOT NULL,"
    " filter INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS value_writes("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key_path TEXT NOT NULL,"
    " value_name TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data_size INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " pid INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value);";

struct RootKey {
  KeyId id;
  const char16_t* name;
};
// Open stores these names unfolded as name_key and path_key, so they have to be in the form
// FoldName would give, which here means capitals.
constexpr RootKey kRoots[] = {
    {kKeyClassesRoot, u"HKEY_CLASSES_ROOT"},     {kKeyCurrentUser, u"HKEY_CURRENT_USER"},
    {kKeyLocalMachine, u"HKEY_LOCAL_MACHINE"},   {kKeyUsers, u"HKEY_USERS"},
    {kKeyCurrentConfig, u"HKEY_CURRENT_CONFIG"},
};

// The hives directly under HKEY_LOCAL_MACHINE, which cannot be deleted.
constexpr const char* kHiveRoots[] = {"SOFTWARE", "SYSTEM",   "HARDWARE",
                                      "SAM",      "SECURITY", "BCD00000000"};

// The low byte of an extended result code is its primary code, so the mask maps the whole family
// together: SQLITE_BUSY_SNAPSHOT is 517, 517 & 0xFF is 5, and 5 is SQLITE_BUSY. SQLITE_ROW and
// SQLITE_DONE count as success because they are the normal results of a step.
DWORD ErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Prepared statements kept per connection and text, so that the many small
// queries of a walk over thousands of keys are parsed once. A statement in
// use is out of the cache; one that finds its slot taken (the same text in
// use twice at once) is finalised when done. FinalizeCached runs before a
// connection closes.
class StatementCache {
 public:
  // Removes the statement from the map, so two users cannot step the same one. A null result means
  // the caller has to prepare its own.
  sqlite3_stmt* Take(sqlite3* db, const char* sql) {
    std::lock_guard<std::mutex> hold(lock_);
    auto connection = cache_.find(db);
    if (connection == cache_.end()) return nullptr;
    auto it = connection->second.find(sql);
    if (it == connection->second.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    connection->second.erase(it);
    return stmt;
  }
  // The reset comes first because it ends the statement's hold on its transaction, and clearing
  // the bindings drops the copies SQLite made of bound text and blobs. The finalise for a taken
  // slot runs after the lock is released.
  void Give(sqlite3* db, const char* sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (cache_[db].emplace(sql, stmt).second) return;
    }
    sqlite3_finalize(stmt);
  }
  // No Statement on this connection may still be alive here: its destructor would put the
  // statement back under a db pointer that is about to be closed.
  void FinalizeCached(sqlite3* db) {
    std::lock_guard<std::mutex> hold(lock_);
    auto connection = cache_.find(db);
    if (connection == cache_.end()) return;
    for (auto& [sql, stmt] : connection->second) sqlite3_finalize(stmt);
    cache_.erase(connection);
  }

 private:
  std::mutex lock_;
  // The inner map compares the address of the SQL text, not its characters. The text must
  // therefore be a literal or otherwise live as long as the cache, and a buffer reused for
  // different SQL would fetch the wrong statement.
  std::unordered_map<sqlite3*, std::unordered_map<const char*, sqlite3_stmt*>> cache_;
};

// Allocated once and not deleted, so a store destroyed late in process exit still finds the cache
// and its mutex alive.
StatementCache& GetStatementCache() {
  static StatementCache* cache = new StatementCache;
  return *cache;
}

// One prepared statement (of a literal SQL text), reset and handed back to
// the cache when it goes out of scope.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and the error in rc_. The calls that follow then do
  // nothing, so callers can chain binds and look at the result once at the end.
  Statement(sqlite3* db, const char* sql) : db_(db), sql_(sql) {
    stmt_ = GetStatementCache().Take(db, sql);
    if (stmt_ == nullptr) rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() {
    if (stmt_ != nullptr) GetStatementCache().Give(db_, sql_, stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  DWORD error() const { return ErrorFromSqlite(rc_); }

  // Does nothing after an earlier failure, so rc_ keeps the first error of the chain.
  Statement& Bind(int index, int64_t number) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, index, number);
    return *this;
  }
  // A null pointer would bind SQL NULL, which the NOT NULL columns refuse, so an empty view
  // without data becomes "". SQLITE_TRANSIENT makes SQLite copy the bytes, which is what allows
  // callers to pass temporaries such as the result of Utf16ToWtf8.
  Statement& BindText(int index, std::string_view text) {
    if (ok()) {
      rc_ = sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "",
                              static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& BindBlob(int index, std::string_view bytes) {
    static const char kEmpty = 0;
    if (ok()) {
      // An empty blob also needs a pointer that is not null, or it would be bound as NULL. With
      // &kEmpty and size 0 it is stored as a zero-length blob.
      rc_ = sqlite3_bind_blob(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(),
                              static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    if (!ok()) return rc_;
    const int rc = sqlite3_step(stmt_);
    // Running out of rows is not kept as an error. After a loop that ends with SQLITE_DONE,
    // error() is still ERROR_SUCCESS, and it differs only if a step really failed.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  // Runs a statement that returns no rows.
  DWORD Run() {
    const int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : ErrorFromSqlite(rc);
  }

  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  bool IsNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string Text(int column) {
    // The text is asked for before its size, because the first call may convert the column and the
    // byte count has to belong to the converted form.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
                : std::string();
  }
  std::string Blob(int column) {
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both come back
    // as an empty string.
    const void* bytes = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size))
                 : std::string();
  }

 private:
  sqlite3* db_;
  const char* sql_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs a text of several statements, such as kSchema, which a Statement could not do because
// sqlite3_prepare_v2 compiles just the first one.
DWORD Exec(sqlite3* db, const char* sql) {
  return ErrorFromSqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// A one-statement text (a transaction's begin or end) through the cache.
DWORD ExecOne(sqlite3* db, const char* sql) { return Statement(db, sql).Run(); }

// Puts the database into write-ahead logging. Leaving the rollback journal
// of a new file takes an exclusive lock that SQLite does not wait for through
// the busy handler: a process opening the new file while another holds it
// gets SQLITE_BUSY at once. The switch is retried as long as the busy
// timeout would have waited.
DWORD SetWalJournal(sqlite3* db) {
  constexpr int kRetryMs = 2;
  for (int waited = 0;; waited += kRetryMs) {
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Other errors and success end the loop at once. With steps of 2 ms and a limit of 10000 ms, a
    // file that stays busy is tried 5001 times with 5000 sleeps in between, and then ERROR_BUSY is
    // returned.
    if ((rc & 0xFF) != SQLITE_BUSY || waited >= kBusyTimeoutMs) return ErrorFromSqlite(rc);
    sqlite3_sleep(kRetryMs);
  }
}

// Creates each parent in turn: for "/a/b" it makes "/a" and then "/a/b". Starting at 1 skips the
// leading slash, which would otherwise give an empty path. The results of mkdir are ignored since
// the directories usually exist; a real failure shows up when the database file is opened.
void MakeDirectories(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  }
}

// The one place where a path key is extended, so stored and looked-up paths agree:
// "HKEY_LOCAL_MACHINE" and "Software" give "HKEY_LOCAL_MACHINE\SOFTWARE".
std::string ChildPathKey(const std::string& parent, const WString& component) {
  return parent + "\\" + Utf16ToWtf8(FoldName(component));
}

// The first key above every key of the subtree of path_key: the path with
// the byte after the backslash.
std::string SubtreeLow(const std::string& path_key) { return path_key + "\\"; }
// Both bounds are used exclusively. For path "A\B" the range runs from "A\B\" to "A\B]", which
// takes in "A\B\C" but neither "A\B" itself nor the siblings "A\B2" and "A\B_C", whose next bytes
// 0x32 and 0x5F lie outside 0x5C to 0x5D. This relies on SQLite's default bytewise comparison of
// text.
std::string SubtreeHigh(const std::string& path_key) { return path_key + "]"; }

// The store last opened by ForCurrentRoot. The lock is held through the whole opening, so two
// threads asking at once share one store instead of opening two.
struct Cache {
  std::mutex lock;
  std::shared_ptr<RegistryStore> store;
};

Cache& GetCache() {
  static Cache* cache = new Cache;
  return *cache;
}

// The store's seed writer: creates keys and values below HKLM without
// recording changes, inside the opening transaction.
class StoreSeedWriter : public RegistrySeedWriter {
 public:
  using CreateFn = DWORD (*)(void*, const std::vector<WString>&, KeyId*);
  using SetFn = DWORD (*)(void*, KeyId, WStringView, DWORD, std::string_view);
  // The store is reached through a plain pointer and two functions, which Open supplies as lambdas
  // without captures. Both call the Locked methods, so the writer may be used only while Open
  // holds mutex_ and its transaction.
  StoreSeedWriter(void* store, CreateFn create, SetFn set)
      : store_(store), create_(create), set_(set) {}

  void CreateKey(WStringView path) override {
    KeyId id = 0;
    Note(create_(store_, Split(path), &id));
  }
  void SetValue(WStringView path, WStringView name, DWORD type, std::string_view data) override {
    KeyId id = 0;
    // Creating the path first means a value can be seeded without an earlier CreateKey; for an
    // existing path this just finds the id.
    DWORD rc = create_(store_, Split(path), &id);
    if (rc == ERROR_SUCCESS) rc = set_(store_, id, name, type, data);
    Note(rc);
  }
  DWORD error() const { return error_; }

 private:
  // Empty components are dropped, so leading, trailing and doubled backslashes do no harm: "\A\\B"
  // gives A and B, and an empty path gives an empty list, which stands for the base key itself.
  static std::vector<WString> Split(WStringView path) {
    std::vector<WString> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(u'\\', start);
      if (end == WStringView::npos) end = path.size();
      if (end > start) parts.emplace_back(path.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }
  // Keeps the first error. Later calls still run, but Open reads error() after seeding and rolls
  // the whole transaction back.
  void Note(DWORD rc) {
    if (error_ == ERROR_SUCCESS) error_ = rc;
  }

  void* store_;
  CreateFn create_;
  SetFn set_;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

// ---- Names -----------------------------------------------------------------

char16_t FoldUnit(char16_t c) {
  // Maps one UTF-16 unit to one unit, so folding does not change a name's length. The results are
  // stored in name_key and path_key: after a change to these ranges, rows already in a database
  // could no longer be found under the new folding. 0xF7, the division sign, sits in the middle of
  // the Latin-1 letters and has no capital. Units outside the listed ranges are returned as they
  // are.
  if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  // Final sigma, 0x3C2, is taken out because subtracting 0x20 would give 0x3A2, which is no
  // letter. The next line sends it to 0x3A3, the same capital that 0x3C3 gets, so the two
  // spellings of sigma name the same key.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  // This Cyrillic row lies 0x50 above its capitals, not 0x20: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

WString FoldName(WStringView name) {
  WString out(name);
  for (char16_t& c : out) c = FoldUnit(c);
  return out;
}

// Appends the folded components to a base that must already be a path key. An empty list returns
// the base unchanged.
std::string JoinPathKey(std::string base, const std::vector<WString>& components) {
  for (const WString& component : components) base = ChildPathKey(base, component);
  return base;
}

// ---- Seed writer helpers ---------------------------------------------------

void RegistrySeedWriter::SetString(WStringView path, WStringView name, WStringView text,
                                   DWORD type) {
  // Registry strings are stored as UTF-16 bytes with their terminator counted in the size, so "ab"
  // becomes 4 bytes plus 2 zero bytes.
  std::string data(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  data.append(2, '\0');
  SetValue(path, name, type, data);
}

void RegistrySeedWriter::SetDword(WStringView path, WStringView name, uint32_t number) {
  // Stores the number's own four bytes, in the byte order of the host.
  SetValue(path, name, 4, std::string_view(reinterpret_cast<const char*>(&number), 4));
}

void RegistrySeedWriter::SetQword(WStringView path, WStringView name, uint64_t number) {
  SetValue(path, name, 11, std::string_view(reinterpret_cast<const char*>(&number), 8));
}

void RegistrySeedWriter::SetMultiString(WStringView path, WStringView name,
                                        const std::vector<WString>& items) {
  // Every item gets its own terminator and one more closes the list: {"a", "bc"} becomes a, 0, b,
  // c, 0, 0, which is 12 bytes. An empty list is the closing terminator alone, 2 bytes.
  std::string data;
  for (const WString& item : items) {
    data.append(reinterpret_cast<const char*>(item.data()), item.size() * 2);
    data.append(2, '\0');
  }
  data.append(2, '\0');
  SetValue(path, name, 7, data);
}

// ---- Opening ---------------------------------------------------------------

std::shared_ptr<RegistryStore> RegistryStore::ForCurrentRoot(DWORD* error) {
  const std::string path = SandboxRoot() + "/Windows/System32/config/registry.db";
  Cache& cache = GetCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  // The cache is keyed by path, so a changed sandbox root opens a new store. Holders of the
  // previous one keep it alive through their shared_ptr. The error argument is written only on
  // failure.
  if (cache.store && cache.store->path() == path) return cache.store;
  // Set as the cached store only after Open succeeds. On failure the destructor closes whatever
  // part was opened, and the next call starts afresh.
  std::shared_ptr<RegistryStore> store(new RegistryStore(path));
  const DWORD rc = store->Open();
  if (rc != ERROR_SUCCESS) {
    *error = rc;
    return nullptr;
  }
  cache.store = store;
  return store;
}

// Opens a database without creating, seeding or upgrading anything, and without putting the store
// in the cache. read_only_ makes Begin refuse, so the writing methods return ERROR_ACCESS_DENIED
// before touching the file.
std::shared_ptr<RegistryStore> RegistryStore::OpenReadOnly(const std::string& path, DWORD* error) {
  std::shared_ptr<RegistryStore> store(new RegistryStore(path));
  store->read_only_ = true;
  // A read-only connection reads the copy's write-ahead log as well and
  // never checkpoints it into the database file.
  const int rc = sqlite3_open_v2(path.c_str(), &store->db_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  DWORD err = ErrorFromSqlite(rc);
  if (err == ERROR_SUCCESS) sqlite3_busy_timeout(store->db_, kBusyTimeoutMs);
  if (err == ERROR_SUCCESS) {
    // sqlite3_open_v2 does not read the file, so a first query is needed to find out whether it is
    // a registry database. Naming link and security also turns down a file whose keys table lacks
    // these columns, since a read-only store cannot add them.
    Statement probe(store->db_, "SELECT id, link, security FROM keys WHERE id = 3");
    err = probe.Step() == SQLITE_ROW ? ERROR_SUCCESS : ERROR_BADDB;
  }
  if (err != ERROR_SUCCESS) {
    *error = err;
    return nullptr;
  }
  return store;
}

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {}

// The order matters: stop_ is set first so a callback still running returns early, then the
// sources are removed, then their descriptors are closed, and the database goes last. The pending
// events are set so that no thread is left waiting on a store that is gone. mutex_ must be
// released before the removal, because the removal waits for callbacks that themselves take
// mutex_.
RegistryStore::~RegistryStore() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
    for (auto& r : registrations_) r.event->Set();
    registrations_.clear();
  }
  // Waits for a wake of either in progress; neither runs after.
  for (const uint64_t source : {wake_source_, inotify_source_}) {
    if (source != 0) FdReader::Process().Remove(source);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (db_) {
    // sqlite3_close refuses to close a connection that still has prepared statements, so the
    // cached ones go first.
    GetStatementCache().FinalizeCached(db_);
    sqlite3_close(db_);
  }
}

namespace {

// The database and its -wal and -shm files are owner-only, as the keys'
// own security is: SQLite gives the files it adds the database's mode, so
// the database is made (or narrowed) to 0600 before SQLite opens it, and
// files left wider by an earlier version are narrowed as well.
DWORD MakeOwnerOnlyFiles(const std::string& path) {
  // The mode given to open applies only to a file it creates, so fchmod follows for one that
  // exists. This has to run before SQLite opens the database: closing a descriptor drops every
  // POSIX lock the process holds on that file, including SQLite's. O_NOFOLLOW makes a symbolic
  // link in the file's place an error.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  const bool narrowed = fchmod(fd, 0600) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  close(fd);
  if (!narrowed) return Win32ErrorFromErrno(err);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    struct stat st {};
    // lstat and the regular-file test leave links alone, and the mask 077 picks files on which
    // group or others have some permission. A missing companion is normal and skipped.
    if (lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)!chmod(companion.c_str(), 0600);
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Brings a database of any state to a usable one: the file, write-ahead logging, tables, root
// keys, seeded contents and later additions. Everything from the schema on happens in a single
// transaction, so another process sees either none of it or the finished result.
DWORD RegistryStore::Open() {
  MakeDirectories(path_.substr(0, path_.rfind('/')));
  const DWORD made = MakeOwnerOnlyFiles(path_);
  if (made != ERROR_SUCCESS) return made;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  DWORD err = SetWalJournal(db_);
  if (err == ERROR_SUCCESS) err = Exec(db_, "PRAGMA synchronous=NORMAL");
  if (err != ERROR_SUCCESS) return err;

  std::lock_guard<std::mutex> hold(mutex_);
  // Takes the write lock at once. When two processes open a new database together, the second
  // waits here and afterwards finds the seed version already written.
  err = Begin();
  if (err != ERROR_SUCCESS) return err;
  err = Exec(db_, kSchema);
  const uint64_t now = GetSystemTimeAsFileTime();
  for (const RootKey& root : kRoots) {
    if (err != ERROR_SUCCESS) break;
    const std::string name = Utf16ToWtf8(root.name);
    // OR IGNORE leaves the root rows of an existing database as they are, last_write included.
    // Parent 0 marks a root and is where DisplayPathLocked stops climbing.
    err = Statement(db_,
                    "INSERT OR IGNORE INTO keys(id, parent, name, name_key, name_len, path_key, "
                    "last_write) VALUES(?, 0, ?, ?, ?, ?, ?)")
              .Bind(1, root.id)
              .BindText(2, name)
              .BindText(3, name)
              .Bind(4, static_cast<int64_t>(std::char_traits<char16_t>::length(root.name)))
              .BindText(5, name)
              .Bind(6, static_cast<int64_t>(now))
              .Run();
  }
  bool seeded = false;
  if (err == ERROR_SUCCESS) {
    Statement query(db_, "SELECT value FROM meta WHERE name = 'seed_version'");
    // No row means the contents were not seeded yet and is not an error; query.error() on the next
    // line tells this apart from a failed query.
    seeded = query.Step() == SQLITE_ROW && query.Int(0) >= kSeedVersion;
    err = query.error();
  }
  if (err == ERROR_SUCCESS && !seeded) {
    // Seeding passes record as false, so no log rows are written, changed_ stays false, and Commit
    // neither prunes nor wakes anyone.
    StoreSeedWriter writer(
        this,
        [](void* self, const std::vector<WString>& parts, KeyId* id) {
          bool created = false;
          return static_cast<RegistryStore*>(self)->CreateLocked(kKeyLocalMachine, parts, u"",
                                                                 false, false, id, &created);
        },
        [](void* self, KeyId id, WStringView name, DWORD type, std::string_view data) {
          return static_cast<RegistryStore*>(self)->SetValueLocked(id, name, type, data, false);
        });
    SeedRegistry(writer);
    err = writer.error();
    if (err == ERROR_SUCCESS) {
      err = Statement(db_, "INSERT OR REPLACE INTO meta(name, value) VALUES('seed_version', ?)")
                .Bind(1, kSeedVersion)
                .Run();
    }
  }
  if (err == ERROR_SUCCESS) err = UpgradeLocked();
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  return Commit();
}

// Adds what a database made with an older table layout lacks; CREATE TABLE IF NOT EXISTS leaves an
// existing table's columns alone. It runs at every Open, so each step first tests whether it is
// still needed. The caller holds mutex_ and an open transaction.
DWORD RegistryStore::UpgradeLocked() {
  bool has_link = false;
  bool has_security = false;
  {
    // Column 1 of a table_info row is the column's name. The block ends this statement before the
    // ALTER TABLE below changes the table it reads.
    Statement columns(db_, "PRAGMA table_info(keys)");
    while (columns.Step() == SQLITE_ROW) {
      const std::string name = columns.Text(1);
      has_link = has_link || name == "link";
      has_security = has_security || name == "security";
    }
    if (columns.error() != ERROR_SUCCESS) return columns.error();
  }
  DWORD err = ERROR_SUCCESS;
  if (!has_link) err = Exec(db_, "ALTER TABLE keys ADD COLUMN link INTEGER NOT NULL DEFAULT 0");
  if (err == ERROR_SUCCESS && !has_security) {
    err = Exec(db_, "ALTER TABLE keys ADD COLUMN security BLOB NOT NULL DEFAULT x''");
  }
  if (err != ERROR_SUCCESS) return err;
  // The hive list: the root of each loaded hive and its file on the
  // system volume, as the configuration manager publishes it.
  const std::vector<WString> list = {u"SYSTEM", u"CurrentControlSet", u"Control", u"hivelist"};
  KeyId id = 0;
  // An existing key is taken as done, so values changed in it since are not overwritten.
  if (LookupLocked(kKeyLocalMachine, list, &id, nullptr) == ERROR_SUCCESS) return ERROR_SUCCESS;
  bool created = false;
  err = CreateLocked(kKeyLocalMachine, list, u"", false, false, &id, &created);
  if (err != ERROR_SUCCESS) return err;
  const auto volume = FindVolume('C');
  // The fallback device name is used when no volume C is found, giving paths such as
  // "\Device\HarddiskVolume3\Windows\System32\config\SYSTEM".
  const WString device = volume ? volume->device_name : WString(u"\\Device\\HarddiskVolume3");
  const WString config = device + u"\\Windows\\System32\\config\\";
  struct Hive {
    const char16_t* key;
    const char16_t* file;
  };
  constexpr Hive kHives[] = {
      {u"\\REGISTRY\\MACHINE\\SYSTEM", u"SYSTEM"}, {u"\\REGISTRY\\MACHINE\\SOFTWARE", u"SOFTWARE"},
      {u"\\REGISTRY\\MACHINE\\SAM", u"SAM"},       {u"\\REGISTRY\\MACHINE\\SECURITY", u"SECURITY"},
      {u"\\REGISTRY\\USER\\.DEFAULT", u"DEFAULT"}, {u"\\REGISTRY\\MACHINE\\HARDWARE", nullptr}};
  for (const Hive& hive : kHives) {
    // A hive without a file gets an empty string, stored as the 2-byte terminator alone. The
    // backslashes in the value names are harmless, since value names are not split into path
    // components.
    const WString file = hive.file ? config + hive.file : WString();
    std::string data(reinterpret_cast<const char*>(file.data()), file.size() * 2);
    data.append(2, '\0');
    err = SetValueLocked(id, hive.key, REG_SZ, data, false);
    if (err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

// ---- Transactions and the change log ---------------------------------------

void RegistryStore::BeginReadBatch() {
  // Only counts. The read transaction is opened by the first read that follows, through
  // EnterBatchReadLocked, so a batch that reads nothing costs nothing. Batches nest, and the count
  // is shared by the threads using this store.
  std::lock_guard<std::mutex> hold(mutex_);
  ++batch_depth_;
}

// The outermost end closes the read transaction. An end without a matching begin is ignored, so
// the count cannot go below zero.
void RegistryStore::EndReadBatch() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (batch_depth_ > 0 && --batch_depth_ == 0) LeaveBatchReadLocked();
}

// Called by the reading methods under mutex_. SQLite does not nest transactions, so nothing is
// opened if one is already running. If BEGIN fails, batch_open_ stays false and the reads go on as
// single statements. After a write inside a batch has closed the transaction, the next read opens
// a fresh one here.
void RegistryStore::EnterBatchReadLocked() {
  if (batch_depth_ == 0 || batch_open_ || !sqlite3_get_autocommit(db_)) return;
  batch_open_ = ExecOne(db_, "BEGIN") == ERROR_SUCCESS;
}

// The memo of EnumKey is valid only for the snapshot of this transaction, so the two have to end
// together.
void RegistryStore::LeaveBatchReadLocked() {
  if (!batch_open_) return;
  batch_open_ = false;
  enum_memo_.clear();
  (void)ExecOne(db_, "COMMIT");
}

// An open read batch is ended first, as BEGIN would fail inside it. IMMEDIATE takes the write lock
// now, where the busy timeout applies; a transaction that first read and then tried to write could
// be refused at once if another process had written in between. When this fails there is no
// transaction, so callers return without a Rollback.
DWORD RegistryStore::Begin() {
  LeaveBatchReadLocked();
  changed_ = false;
  if (read_only_) return ERROR_ACCESS_DENIED;
  return ExecOne(db_, "BEGIN IMMEDIATE");
}

// Trims the logs, commits and then wakes the readers. On failure it rolls back itself, so callers
// simply return its result.
DWORD RegistryStore::Commit() {
  DWORD err = ERROR_SUCCESS;
  if (changed_) {
    // Keeps the newest 4096 records: with a current number of 5000, records up to 904 go and 905
    // to 5000 stay. While the number is below 4096 the limit is negative and nothing matches.
    err = Statement(db_, "DELETE FROM changes WHERE seq <= ?")
              .Bind(1, CurrentSeqLocked() - kChangeLogLength)
              .Run();
    if (err == ERROR_SUCCESS) {
      err = Statement(db_, "DELETE FROM value_writes WHERE seq <= ?")
                .Bind(1, CurrentWriteSeqLocked() - kChangeLogLength)
                .Run();
    }
  }
  if (err == ERROR_SUCCESS) err = ExecOne(db_, "COMMIT");
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  // Only after the COMMIT, so that whoever wakes up can already see the new records.
  if (changed_) Wake();
  changed_ = false;
  return ERROR_SUCCESS;
}

// SQLite rolls back by itself on some errors, such as a full disk. Autocommit is then on again and
// another ROLLBACK would only fail.
void RegistryStore::Rollback() {
  if (!sqlite3_get_autocommit(db_)) ExecOne(db_, "ROLLBACK");
  changed_ = false;
}

// Adds a record that becomes visible together with the change it describes, or not at all if the
// transaction is rolled back. The filter holds the bits a registration is compared with: in the
// callers 0x1 goes to the parent of an added or removed subkey, 0x4 to a key whose values changed,
// 0x8 to one whose security changed, and 0xF to a deleted key. Setting changed_ is what makes
// Commit trim and wake.
DWORD RegistryStore::RecordChange(const std::string& path_key, DWORD filter) {
  const DWORD err = Statement(db_, "INSERT INTO changes(path_key, filter) VALUES(?, ?)")
                        .BindText(1, path_key)
                        .Bind(2, filter)
                        .Run();
  if (err == ERROR_SUCCESS) changed_ = true;
  return err;
}

// sqlite_sequence remembers the highest number even when its row has been pruned, which MAX(seq)
// would not. It has no row for a table until the first insert, hence 0.
int64_t RegistryStore::CurrentWriteSeqLocked() {
  Statement query(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'value_writes'");
  return query.Step() == SQLITE_ROW ? query.Int(0) : 0;
}

// Climbs from the key to its root and joins the names in reverse, with the spelling they were
// created with. The path_key column could not serve here because it is folded. A row missing on
// the way means the key was deleted.
DWORD RegistryStore::DisplayPathLocked(KeyId id, WString* path) {
  std::vector<WString> names;
  // Key rows form a tree below the roots (parent 0); the walk is bounded
  // all the same, should a row point into a cycle.
  for (int depth = 0; id != 0 && depth < 512; ++depth) {
    Statement key(db_, "SELECT parent, name FROM keys WHERE id = ?");
    key.Bind(1, id);
    const int rc = key.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : key.error();
    names.push_back(Wtf8ToUtf16(key.Text(1)));
    id = key.Int(0);
  }
  path->clear();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path->empty()) path->push_back(u'\\');
    path->append(*it);
  }
  return ERROR_SUCCESS;
}

int64_t RegistryStore::CurrentSeqLocked() {
  Statement query(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'changes'");
  return query.Step() == SQLITE_ROW ? query.Int(0) : 0;
}

// An id without a row is not an error here: the update matches nothing and succeeds. SetLastWrite
// checks for that case itself.
DWORD RegistryStore::TouchKey(KeyId id, uint64_t now) {
  return Statement(db_, "UPDATE keys SET last_write = ? WHERE id = ?")
      .Bind(1, static_cast<int64_t>(now))
      .Bind(2, id)
      .Run();
}

// Covers the root keys and the hives one level below HKEY_LOCAL_MACHINE. name_key is already
// folded, so a plain comparison with the capitals in kHiveRoots is enough. A key named SYSTEM
// deeper down, such as SOFTWARE\SYSTEM, is not protected.
bool RegistryStore::IsProtectedKey(KeyId id, KeyId parent, const std::string& name_key) {
  if (id <= kKeyCurrentConfig) return true;
  if (parent != kKeyLocalMachine) return false;
  for (const char* hive : kHiveRoots) {
    if (name_key == hive) return true;
  }
  return false;
}

// ---- Keys --------------------------------------------------------------------

DWORD RegistryStore::PathKeyOf(KeyId id, std::string* path_key) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  Statement query(db_, "SELECT path_key FROM keys WHERE id = ?");
  query.Bind(1, id);
  const int rc = query.Step();
  if (rc == SQLITE_ROW) {
    *path_key = query.Text(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : query.error();
}

// Takes mutex_ through PathKeyOf, so code that already holds the lock has to use CheckKeyLocked
// instead.
DWORD RegistryStore::CheckKey(KeyId id) {
  std::string unused;
  return PathKeyOf(id, &unused);
}

// Follows the components from an existing key, with mutex_ held by the caller. An empty list
// yields the starting key itself. The outputs are written only on success, and path_key may be
// null if the caller does not need it.
DWORD RegistryStore::LookupLocked(KeyId from, const std::vector<WString>& components, KeyId* id,
                                  std::string* path_key) {
  Statement base(db_, "SELECT path_key FROM keys WHERE id = ?");
  base.Bind(1, from);
  int rc = base.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : base.error();
  std::string path = base.Text(0);
  KeyId current = from;
  for (size_t i = 0; i < components.size(); ++i) {
    path = ChildPathKey(path, components[i]);
    Statement query(db_, "SELECT id FROM keys WHERE path_key = ?");
    query.BindText(1, path);
    rc = query.Step();
    if (rc == SQLITE_DONE) {
      // The last path key alone would be enough to find the target, but going level by level shows
      // which part is missing: for A\B\C, a missing C gives ERROR_FILE_NOT_FOUND and a missing A
      // or B gives ERROR_PATH_NOT_FOUND.
      return i + 1 == components.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    if (rc != SQLITE_ROW) return query.error();
    current = query.Int(0);
  }
  *id = current;
  if (path_key) *path_key = path;
  return ERROR_SUCCESS;
}

DWORD RegistryStore::Lookup(KeyId from, const std::vector<WString>& components, KeyId* id) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  if (components.size() == 1) {
    // One subkey of an open key, the step of every walk: one query by the
    // parent's index; the parent is looked at only when it fails.
    Statement query(db_, "SELECT id FROM keys WHERE parent = ? AND name_key = ?");
    query.Bind(1, from).BindText(2, Utf16ToWtf8(FoldName(components[0])));
    const int rc = query.Step();
    if (rc == SQLITE_ROW) {
      *id = query.Int(0);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return query.error();
    // Gives the same results as LookupLocked would: a missing subkey of an existing key is
    // ERROR_FILE_NOT_FOUND, while a starting key that is gone is ERROR_KEY_DELETED.
    const DWORD err = CheckKeyLocked(from);
    return err == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : err;
  }
  return LookupLocked(from, components, id, nullptr);
}

DWORD RegistryStore::CheckKeyLocked(KeyId id) {
  Statement query(db_, "SELECT 1 FROM keys WHERE id = ?");
  query.Bind(1, id);
  const int rc = query.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : query.error();
}

// Finds or creates each component in turn, inside the caller's transaction. The flag created ends
// up describing the last component, since nothing can exist below a key that was just made. Class,
// link flag and security apply only to the last key and only if it is new; volatile applies to
// every key made on the way. On an error some keys may already be inserted, so the caller has to
// roll back.
DWORD RegistryStore::CreateLocked(KeyId from, const std::vector<WString>& components,
                                  WStringView class_name, bool volatile_key, bool record, KeyId* id,
                                  bool* created, bool link_key, std::string_view security) {
  Statement base(db_, "SELECT path_key FROM keys WHERE id = ?");
  base.Bind(1, from);
  int rc = base.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : base.error();
  std::string path = base.Text(0);
  KeyId current = from;
  *created = false;
  const uint64_t now = GetSystemTimeAsFileTime();
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string parent_path = path;
    path = ChildPathKey(path, components[i]);
    Statement query(db_, "SELECT id FROM keys WHERE path_key = ?");
    query.BindText(1, path);
    rc = query.Step();
    if (rc == SQLITE_ROW) {
      current = query.Int(0);
      *created = false;
      continue;
    }
    if (rc != SQLITE_DONE) return query.error();
    const bool last = i + 1 == components.size();
    const std::string klass = last ? Utf16ToWtf8(class_name) : std::string();
    DWORD err = Statement(db_,
                          "INSERT INTO keys(parent, name, name_key, name_len, path_key, class, "
                          "class_len, volatile, last_write, link, security) "
                          "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                    .Bind(1, current)
                    .BindText(2, Utf16ToWtf8(components[i]))
                    .BindText(3, Utf16ToWtf8(FoldName(components[i])))
                    .Bind(4, static_cast<int64_t>(components[i].size()))
                    .BindText(5, path)
                    .BindText(6, klass)
                    .Bind(7, last ? static_cast<int64_t>(class_name.size()) : 0)
                    .Bind(8, volatile_key ? 1 : 0)
                    .Bind(9, static_cast<int64_t>(now))
                    .Bind(10, last && link_key ? 1 : 0)
                    .BindBlob(11, last ? security : std::string_view())
                    .Run();
    if (err != ERROR_SUCCESS) return err;
    const KeyId parent = current;
    // Must be read directly after the insert: RecordChange below inserts into another table and
    // would replace the last row id.
    current = sqlite3_last_insert_rowid(db_);
    err = TouchKey(parent, now);
    // The record goes to the parent's path, because it is the parent's list of subkeys that
    // changed.
    if (err == ERROR_SUCCESS && record) err = RecordChange(parent_path, 0x1);
    if (err != ERROR_SUCCESS) return err;
    *created = true;
  }
  *id = current;
  return ERROR_SUCCESS;
}

// The whole path is one transaction, so a failure at the third component also removes the two
// created before it.
DWORD RegistryStore::Create(KeyId from, const std::vector<WString>& components,
                            WStringView class_name, bool volatile_key, KeyId* id, bool* created,
                            bool link_key, std::string_view security) {
  std::lock_guard<std::mutex> hold(mutex_);
  DWORD err = Begin();
  if (err != ERROR_SUCCESS) return err;
  err = CreateLocked(from, components, class_name, volatile_key, true, id, created, link_key,
                     security);
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  return Commit();
}

// Deletes one key that has no subkeys. The lookup, the checks and the deletion share a write
// transaction, so no other process can add a subkey between the check and the delete. With no
// components the target is the starting key itself.
DWORD RegistryStore::DeleteKey(KeyId from, const std::vector<WString>& components) {
  std::lock_guard<std::mutex> hold(mutex_);
  DWORD err = Begin();
  if (err != ERROR_SUCCESS) return err;
  KeyId id = 0;
  std::string path;
  err = LookupLocked(from, components, &id, &path);
  KeyId parent = 0;
  if (err == ERROR_SUCCESS) {
    Statement query(db_, "SELECT parent, name_key FROM keys WHERE id = ?");
    query.Bind(1, id);
    if (query.Step() != SQLITE_ROW) {
      err = query.error() != ERROR_SUCCESS ? query.error() : ERROR_KEY_DELETED;
    } else {
      parent = query.Int(0);
      // This test also guarantees a parent below: roots are refused here, so the path that is cut
      // at its last backslash for the parent's record contains one.
      if (IsProtectedKey(id, parent, query.Text(1))) err = ERROR_ACCESS_DENIED;
    }
  }
  if (err == ERROR_SUCCESS) {
    // One row is enough to know that there are subkeys; a key that still has some is refused, not
    // emptied.
    Statement children(db_, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    children.Bind(1, id);
    const int rc = children.Step();
    if (rc == SQLITE_ROW)
      err = ERROR_ACCESS_DENIED;
    else if (rc != SQLITE_DONE)
      err = children.error();
  }
  if (err == ERROR_SUCCESS)
    err = Statement(db_, "DELETE FROM reg_values WHERE key_id = ?").Bind(1, id).Run();
  if (err == ERROR_SUCCESS) err = Statement(db_, "DELETE FROM keys WHERE id = ?").Bind(1, id).Run();
  if (err == ERROR_SUCCESS) err = TouchKey(parent, GetSystemTimeAsFileTime());
  // Two records: one with every bit the store uses for those waiting on the deleted key, and one
  // for its parent, which lost a subkey.
  if (err == ERROR_SUCCESS) err = RecordChange(path, 0xF);
  if (err == ERROR_SUCCESS) err = RecordChange(path.substr(0, path.rfind('\\')), 0x1);
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  return Commit();
}

// Empties a key, which means removing its subkeys at every depth and its own values, and with
// delete_self removes the key as well. It is one transaction, so others see the tree either whole
// or gone.
DWORD RegistryStore::DeleteTree(KeyId id, bool delete_self) {
  std::lock_guard<std::mutex> hold(mutex_);
  DWORD err = Begin();
  if (err != ERROR_SUCCESS) return err;
  std::string path;
  KeyId parent = 0;
  std::string name_key;
  {
    Statement query(db_, "SELECT path_key, parent, name_key FROM keys WHERE id = ?");
    query.Bind(1, id);
    const int rc = query.Step();
    if (rc == SQLITE_ROW) {
      path = query.Text(0);
      parent = query.Int(1);
      name_key = query.Text(2);
    } else {
      err = rc == SQLITE_DONE ? ERROR_KEY_DELETED : query.error();
    }
  }
  // The paths are collected before the rows are deleted, since each removed key gets its own
  // change record afterwards.
  std::vector<std::string> removed;
  if (err == ERROR_SUCCESS) {
    Statement query(db_, "SELECT path_key FROM keys WHERE path_key > ? AND path_key < ?");
    query.BindText(1, SubtreeLow(path)).BindText(2, SubtreeHigh(path));
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) removed.push_back(query.Text(0));
    if (rc != SQLITE_DONE) err = query.error();
  }
  if (err == ERROR_SUCCESS) {
    // The values go before the keys because the inner SELECT needs the key rows to find them. The
    // last condition adds the values of the key itself, which are removed even if the key stays.
    err = Statement(db_,
                    "DELETE FROM reg_values WHERE key_id IN (SELECT id FROM keys WHERE "
                    "path_key > ? AND path_key < ?) OR key_id = ?")
              .BindText(1, SubtreeLow(path))
              .BindText(2, SubtreeHigh(path))
              .Bind(3, id)
              .Run();
  }
  if (err == ERROR_SUCCESS) {
    err = Statement(db_, "DELETE FROM keys WHERE path_key > ? AND path_key < ?")
              .BindText(1, SubtreeLow(path))
              .BindText(2, SubtreeHigh(path))
              .Run();
  }
  const uint64_t now = GetSystemTimeAsFileTime();
  for (const std::string& gone : removed) {
    if (err == ERROR_SUCCESS) err = RecordChange(gone, 0xF);
  }
  if (err == ERROR_SUCCESS) err = TouchKey(id, now);
  // The key has lost subkeys and values, so both bits are set. The record is written even if there
  // was nothing to remove.
  if (err == ERROR_SUCCESS) err = RecordChange(path, 0x1 | 0x4);
  bool refused = false;
  if (err == ERROR_SUCCESS && delete_self) {
    // A refusal is not treated as a failure of the transaction: the contents are still deleted and
    // committed, and the caller gets ERROR_ACCESS_DENIED for the key that stayed.
    if (IsProtectedKey(id, parent, name_key)) {
      refused = true;
    } else {
      err = Statement(db_, "DELETE FROM keys WHERE id = ?").Bind(1, id).Run();
      if (err == ERROR_SUCCESS) err = TouchKey(parent, now);
      if (err == ERROR_SUCCESS) err = RecordChange(path, 0xF);
      if (err == ERROR_SUCCESS) err = RecordChange(path.substr(0, path.rfind('\\')), 0x1);
    }
  }
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  err = Commit();
  return err == ERROR_SUCCESS && refused ? ERROR_ACCESS_DENIED : err;
}

// Deletes a key known only by its id, by turning it into a root and a path for DeleteKey. A root
// key, whose parent is 0, is refused at once.
DWORD RegistryStore::DeleteKeyOf(KeyId id) {
  std::string path;
  {
    // The lock is confined to this block because DisplayPath and DeleteKey below take mutex_
    // themselves, and it is not recursive.
    std::lock_guard<std::mutex> hold(mutex_);
    Statement query(db_, "SELECT parent FROM keys WHERE id = ?");
    query.Bind(1, id);
    const int rc = query.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : query.error();
    if (query.Int(0) == 0) return ERROR_ACCESS_DENIED;
  }
  WString display;
  DWORD err = DisplayPath(id, &display);
  if (err != ERROR_SUCCESS) return err;
  // The path below the root, looked up again from the root inside the
  // deletion's own transaction.
  std::vector<WString> parts;
  size_t start = 0;
  while (start <= display.size()) {
    size_t end = display.find(u'\\', start);
    if (end == WString::npos) end = display.size();
    parts.emplace_back(display.substr(start, end - start));
    start = end + 1;
  }
  KeyId root = 0;
  // The first component is the root's name. The rest becomes the component list that DeleteKey
  // resolves from that root.
  for (const RootKey& r : kRoots) {
    if (FoldName(parts[0]) == r.name) root = r.id;
  }
  if (root == 0) return ERROR_KEY_DELETED;
  parts.erase(parts.begin());
  return DeleteKey(root, parts);
}

DWORD RegistryStore::KeyFlags(KeyId id, bool* is_volatile, bool* is_link) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  Statement query(db_, "SELECT volatile, link FROM keys WHERE id = ?");
  query.Bind(1, id);
  const int rc = query.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : query.error();
  *is_volatile = query.Int(0) != 0;
  *is_link = query.Int(1) != 0;
  return ERROR_SUCCESS;
}

DWORD RegistryStore::GetSecurity(KeyId id, std::string* descriptor) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  Statement query(db_, "SELECT security FROM keys WHERE id = ?");
  query.Bind(1, id);
  const int rc = query.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : query.error();
  *descriptor = query.Blob(0);
  return ERROR_SUCCESS;
}

// Replaces the stored descriptor and records bit 0x8 for the key. Unlike a value change it leaves
// last_write alone.
DWORD RegistryStore::SetSecurity(KeyId id, std::string_view descriptor) {
  std::lock_guard<std::mutex> hold(mutex_);
  DWORD err = Begin();
  if (err != ERROR_SUCCESS) return err;
  std::string path;
  {
    Statement key(db_, "SELECT path_key FROM keys WHERE id = ?");
    key.Bind(1, id);
    const int rc = key.Step();
    if (rc == SQLITE_ROW)
      path = key.Text(0);
    else
      err = rc == SQLITE_DONE ? ERROR_KEY_DELETED : key.error();
  }
  if (err == ERROR_SUCCESS) {
    err = Statement(db_, "UPDATE keys SET security = ? WHERE id = ?")
              .BindBlob(1, descriptor)
              .Bind(2, id)
              .Run();
  }
  if (err == ERROR_SUCCESS) err = RecordChange(path, 0x8);
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  return Commit();
}

// Writes no change record, so setting the time does not signal notifications.
DWORD RegistryStore::SetLastWrite(KeyId id, uint64_t time) {
  std::lock_guard<std::mutex> hold(mutex_);
  DWORD err = Begin();
  if (err != ERROR_SUCCESS) return err;
  err = TouchKey(id, time);
  // TouchKey succeeds without a match, so the row count of that last update is what shows a
  // missing key.
  if (err == ERROR_SUCCESS && sqlite3_changes(db_) == 0) err = ERROR_KEY_DELETED;
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  return Commit();
}

DWORD RegistryStore::DisplayPath(KeyId id, WString* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  return DisplayPathLocked(id, path);
}

// ---- Values ------------------------------------------------------------------

DWORD RegistryStore::GetValue(KeyId id, WStringView name, StoredValue* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  Statement query(db_, "SELECT name, type, data FROM reg_values WHERE key_id = ? AND name_key = ?");
  query.Bind(1, id).BindText(2, Utf16ToWtf8(FoldName(name)));
  const int rc = query.Step();
  if (rc == SQLITE_ROW) {
    out->name = Wtf8ToUtf16(query.Text(0));
    out->type = static_cast<DWORD>(query.Int(1));
    out->data = query.Blob(2);
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return query.error();
  // No value was found, so a second query decides whether just the value is missing or the key
  // itself is gone.
  Statement key(db_, "SELECT 1 FROM keys WHERE id = ?");
  key.Bind(1, id);
  return key.Step() == SQLITE_ROW ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

// Writes a value inside the caller's transaction. With record set, it also logs the change for
// notifications and the written data for the value watchers; seeding passes false to keep both
// logs empty.
DWORD RegistryStore::SetValueLocked(KeyId id, WStringView name, DWORD type, std::string_view data,
                                    bool record) {
  std::string path;
  {
    Statement key(db_, "SELECT path_key FROM keys WHERE id = ?");
    key.Bind(1, id);
    const int rc = key.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : key.error();
    path = key.Text(0);
  }
  const std::string name_key = Utf16ToWtf8(FoldName(name));
  DWORD err = Statement(db_,
                        "UPDATE reg_values SET type = ?, data = ? "
                        "WHERE key_id = ? AND name_key = ?")
                  .Bind(1, type)
                  .BindBlob(2, data)
                  .Bind(3, id)
                  .BindText(4, name_key)
                  .Run();
  // SQLite counts a matched row even if the new data equals the old, so 0 really means there is no
  // such value. Trying the update first keeps the position and the spelling of an existing value.
  // A new one goes to the end: with ord 1 and 3 left after a deletion, it gets 4.
  if (err == ERROR_SUCCESS && sqlite3_changes(db_) == 0) {
    err = Statement(db_,
                    "INSERT INTO reg_values(key_id, name, name_key, name_len, type, data, ord) "
                    "VALUES(?, ?, ?, ?, ?, ?, "
                    "(SELECT COALESCE(MAX(ord), 0) + 1 FROM reg_values WHERE key_id = ?))")
              .Bind(1, id)
              .BindText(2, Utf16ToWtf8(name))
              .BindText(3, name_key)
              .Bind(4, static_cast<int64_t>(name.size()))
              .Bind(5, type)
              .BindBlob(6, data)
              .Bind(7, id)
              .Run();
  }
  if (err == ERROR_SUCCESS) err = TouchKey(id, GetSystemTimeAsFileTime());
  if (err == ERROR_SUCCESS && record) err = RecordChange(path, 0x4);
  if (err == ERROR_SUCCESS && record) {
    WString display;
    err = DisplayPathLocked(id, &display);
    if (err == ERROR_SUCCESS) {
      // data_size is the full size, while data holds at most the first
      // kRegistryValueWriteDataBytes bytes, so a long value can be recognised as cut. The pid is
      // that of the writing process, as the row may be read by another one. RecordChange above has
      // already set changed_, which makes Commit trim this table too.
      err = Statement(db_,
                      "INSERT INTO value_writes(key_path, value_name, type, data_size, data, pid) "
                      "VALUES(?, ?, ?, ?, ?, ?)")
                .BindText(1, Utf16ToWtf8(display))
                .BindText(2, Utf16ToWtf8(name))
                .Bind(3, type)
                .Bind(4, static_cast<int64_t>(data.size()))
                .BindBlob(5, data.substr(0, kRegistryValueWriteDataBytes))
                .Bind(6, static_cast<int64_t>(getpid()))
                .Run();
    }
  }
  return err;
}

DWORD RegistryStore::SetValue(KeyId id, WStringView name, DWORD type, std::string_view data) {
  std::lock_guard<std::mutex> hold(mutex_);
  DWORD err = Begin();
  if (err != ERROR_SUCCESS) return err;
  err = SetValueLocked(id, name, type, data, true);
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  return Commit();
}

DWORD RegistryStore::DeleteValue(KeyId id, WStringView name) {
  std::lock_guard<std::mutex> hold(mutex_);
  DWORD err = Begin();
  if (err != ERROR_SUCCESS) return err;
  std::string path;
  {
    Statement key(db_, "SELECT path_key FROM keys WHERE id = ?");
    key.Bind(1, id);
    const int rc = key.Step();
    if (rc == SQLITE_ROW)
      path = key.Text(0);
    else
      err = rc == SQLITE_DONE ? ERROR_KEY_DELETED : key.error();
  }
  if (err == ERROR_SUCCESS) {
    err = Statement(db_, "DELETE FROM reg_values WHERE key_id = ? AND name_key = ?")
              .Bind(1, id)
              .BindText(2, Utf16ToWtf8(FoldName(name)))
              .Run();
    // The error leads to the Rollback below, so deleting a value that does not exist leaves the
    // key's time and the change log untouched.
    if (err == ERROR_SUCCESS && sqlite3_changes(db_) == 0) err = ERROR_FILE_NOT_FOUND;
  }
  if (err == ERROR_SUCCESS) err = TouchKey(id, GetSystemTimeAsFileTime());
  if (err == ERROR_SUCCESS) err = RecordChange(path, 0x4);
  if (err != ERROR_SUCCESS) {
    Rollback();
    return err;
  }
  return Commit();
}

// ---- Enumeration ---------------------------------------------------------------

DWORD RegistryStore::EnumKey(KeyId id, DWORD index, WString* name, WString* class_name,
                             uint64_t* last_write) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  // Inside a read batch the database does not change under the reads, so
  // the subkey after the one enumerated last is found from its name
  // instead of counting past every earlier one.
  const auto memo = batch_open_ ? enum_memo_.find(id) : enum_memo_.end();
  // The shortcut needs the index right after the remembered one: with index 3 remembered, 4
  // continues from the stored name, while 0, 3 or 7 are counted with OFFSET. Names are unique
  // under a parent because path_key is, so asking for a greater name_key cannot skip a sibling.
  const bool follows = memo != enum_memo_.end() && memo->second.first + 1 == index;
  Statement query(db_, follows ? "SELECT name, class, last_write, name_key FROM keys "
                                 "WHERE parent = ? AND name_key > ? ORDER BY name_key LIMIT 1"
                               : "SELECT name, class, last_write, name_key FROM keys "
                                 "WHERE parent = ? ORDER BY name_key LIMIT 1 OFFSET ?");
  query.Bind(1, id);
  if (follows) {
    query.BindText(2, memo->second.second);
  } else {
    query.Bind(2, index);
  }
  const int rc = query.Step();
  if (rc == SQLITE_ROW) {
    *name = Wtf8ToUtf16(query.Text(0));
    *class_name = Wtf8ToUtf16(query.Text(1));
    *last_write = static_cast<uint64_t>(query.Int(2));
    // One entry per parent key, so a recursive walk keeps its place in each level it is in.
    // Outside a batch nothing is stored, since other writers could shift the positions.
    if (batch_open_) enum_memo_[id] = {index, query.Text(3)};
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return query.error();
  // An index past the end and a deleted key both give no row, and this query separates them.
  Statement key(db_, "SELECT 1 FROM keys WHERE id = ?");
  key.Bind(1, id);
  return key.Step() == SQLITE_ROW ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
}

DWORD RegistryStore::EnumValue(KeyId id, DWORD index, StoredValue* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  // Ordering by ord lists values in the order they were first set; overwriting one does not move
  // it.
  Statement query(db_,
                  "SELECT name, type, data FROM reg_values WHERE key_id = ? "
                  "ORDER BY ord LIMIT 1 OFFSET ?");
  query.Bind(1, id).Bind(2, index);
  const int rc = query.Step();
  if (rc == SQLITE_ROW) {
    out->name = Wtf8ToUtf16(query.Text(0));
    out->type = static_cast<DWORD>(query.Int(1));
    out->data = query.Blob(2);
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return query.error();
  Statement key(db_, "SELECT 1 FROM keys WHERE id = ?");
  key.Bind(1, id);
  return key.Step() == SQLITE_ROW ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
}

DWORD RegistryStore::QueryInfo(KeyId id, StoredKeyInfo* out, DWORD parts) {
  std::lock_guard<std::mutex> hold(mutex_);
  EnterBatchReadLocked();
  // One statement, so one read transaction (each costs the locks of the
  // shared index file): the key's row with the counts asked for.
  static constexpr const char* kQueries[] = {
      "SELECT class, last_write FROM keys WHERE id = ?1",
      "SELECT k.class, k.last_write, s.c, s.m, s.mc FROM keys k, "
      "(SELECT COUNT(*) c, COALESCE(MAX(name_len), 0) m, COALESCE(MAX(class_len), 0) mc "
      "FROM keys WHERE parent = ?1) s WHERE k.id = ?1",
      "SELECT k.class, k.last_write, v.c, v.m, v.d FROM keys k, "
      "(SELECT COUNT(*) c, COALESCE(MAX(name_len), 0) m, COALESCE(MAX(LENGTH(data)), 0) d "
      "FROM reg_values WHERE key_id = ?1) v WHERE k.id = ?1",
      "SELECT k.class, k.last_write, s.c, s.m, s.mc, v.c, v.m, v.d FROM keys k, "
      "(SELECT COUNT(*) c, COALESCE(MAX(name_len), 0) m, COALESCE(MAX(class_len), 0) mc "
      "FROM keys WHERE parent = ?1) s, "
      "(SELECT COUNT(*) c, COALESCE(MAX(name_len), 0) m, COALESCE(MAX(LENGTH(data)), 0) d "
      "FROM reg_values WHERE key_id = ?1) v WHERE k.id = ?1"};
  const bool subkeys = (parts & kKeyInfoSubkeys) != 0;
  const bool values = (parts & kKeyInfoValues) != 0;
  // The index is built from two flags: 0 for neither, 1 for subkeys, 2 for values, 3 for both. The
  // order of kQueries has to follow this. The parameter is written ?1 so that one Bind serves
  // every place it appears in.
  Statement query(db_, kQueries[(subkeys ? 1 : 0) + (values ? 2 : 0)]);
  query.Bind(1, id);
  const int rc = query.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : query.error();
  out->class_name = Wtf8ToUtf16(query.Text(0));
  out->last_write_time = static_cast<uint64_t>(query.Int(1));
  // Columns 0 and 1 are the class and the time in every query; the groups asked for follow in a
  // fixed order. Asked for values alone, they are columns 2 to 4, with subkeys as well they are 5
  // to 7. Members of a group not asked for are left as the caller had them.
  int column = 2;
  if (subkeys) {
    out->subkeys = static_cast<DWORD>(query.Int(column++));
    out->max_subkey_length = static_cast<DWORD>(query.Int(column++));
    out->max_class_length = static_cast<DWORD>(query.Int(column++));
  }
  if (values) {
    out->values = static_cast<DWORD>(query.Int(column++));
    out->max_value_name_length = static_cast<DWORD>(query.Int(column++));
    out->max_value_data_size = static_cast<DWORD>(query.Int(column++));
  }
  return ERROR_SUCCESS;
}

// With synchronous=NORMAL a commit in write-ahead logging is not synced by itself; the checkpoint
// syncs the log and copies it into the database file. PASSIVE copies what it can without waiting
// for readers or writers.
DWORD RegistryStore::Flush() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ErrorFromSqlite(
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
}

// ---- Notification --------------------------------------------------------------

DWORD RegistryStore::AddNotification(const void* owner, KeyId id, bool subtree, DWORD filter,
                                     std::shared_ptr<EventObject> event) {
  std::lock_guard<std::mutex> hold(mutex_);
  // An open batch may hold an older snapshot, and BEGIN would fail inside it.
  LeaveBatchReadLocked();
  DWORD err = ExecOne(db_, "BEGIN");
  if (err != ERROR_SUCCESS) return err;
  std::string path;
  {
    Statement key(db_, "SELECT path_key FROM keys WHERE id = ?");
    key.Bind(1, id);
    const int rc = key.Step();
    if (rc == SQLITE_ROW)
      path = key.Text(0);
    else
      err = rc == SQLITE_DONE ? ERROR_KEY_DELETED : key.error();
  }
  // Read in the same transaction as the path, so the two belong together: whatever is committed
  // after this snapshot gets a higher number and will be compared with the registration.
  const int64_t seq = CurrentSeqLocked();
  ExecOne(db_, "COMMIT");
  if (err != ERROR_SUCCESS) return err;
  // The path is kept instead of the id, because the change log names keys by path, and the record
  // of the key's own deletion can still be matched once its row is gone.
  registrations_.push_back(Registration{owner, path, subtree, filter, seq, std::move(event)});
  StartNotifyLocked();
  return ERROR_SUCCESS;
}

// Drops the owner's registrations and sets their events, so a thread waiting on one is released
// without a change having happened.
void RegistryStore::CancelNotifications(const void* owner) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A partition, not remove_if: the elements remove_if leaves behind are
  // moved-from, their events gone.
  auto it = std::stable_partition(registrations_.begin(), registrations_.end(),
                                  [owner](const Registration& r) { return r.owner != owner; });
  for (auto i = it; i != registrations_.end(); ++i) i->event->Set();
  registrations_.erase(it, registrations_.end());
}

size_t RegistryStore::PendingNotifications() {
  std::lock_guard<std::mutex> hold(mutex_);
  return registrations_.size();
}

// Starts at the current number, so the observer gets only writes that come later. watch_mutex_ is
// taken before mutex_ here and in DeliverValueWrites; taking them in the other order could
// deadlock.
void RegistryStore::WatchValueWrites(uint64_t id, RegistryValueWriteObserver observer) {
  std::lock_guard<std::mutex> watching(watch_mutex_);
  std::lock_guard<std::mutex> hold(mutex_);
  watchers_.push_back(Watcher{id, CurrentWriteSeqLocked(), std::move(observer)});
  StartNotifyLocked();
}

// Waits for a delivery in progress, since that holds watch_mutex_ throughout. Once this returns,
// the observer is not called again. For the same reason an observer must not call this itself.
void RegistryStore::UnwatchValueWrites(uint64_t id) {
  std::lock_guard<std::mutex> watching(watch_mutex_);
  std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; });
}

// Works in two steps: it reads the new rows under mutex_ and calls the observers after releasing
// it, so an observer can use store methods that take mutex_. watch_mutex_ stays held during the
// calls.
void RegistryStore::DeliverValueWrites() {
  std::lock_guard<std::mutex> watching(watch_mutex_);
  if (watchers_.empty()) return;
  int64_t oldest = watchers_.front().seen_seq;
  // One query serves every watcher by starting from the one furthest behind. With watchers at 10
  // and 12 it reads from 11 on, and the second skips 11 and 12 in the loop below.
  for (const Watcher& w : watchers_) oldest = std::min(oldest, w.seen_seq);
  std::vector<std::pair<int64_t, RegistryValueWrite>> writes;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    LeaveBatchReadLocked();
    // If the transaction cannot start, the seen numbers are unchanged and the same rows are picked
    // up by the next wake.
    if (stop_ || ExecOne(db_, "BEGIN") != ERROR_SUCCESS) return;
    {
      Statement query(db_,
                      "SELECT seq, key_path, value_name, type, data_size, data, pid "
                      "FROM value_writes WHERE seq > ? ORDER BY seq");
      query.Bind(1, oldest);
      while (query.Step() == SQLITE_ROW) {
        RegistryValueWrite write;
        write.key_path = Wtf8ToUtf16(query.Text(1));
        write.value_name = Wtf8ToUtf16(query.Text(2));
        write.type = static_cast<DWORD>(query.Int(3));
        write.data_size = static_cast<uint32_t>(query.Int(4));
        write.data = query.Blob(5);
        write.process_id = static_cast<uint32_t>(query.Int(6));
        writes.emplace_back(query.Int(0), std::move(write));
      }
    }
    ExecOne(db_, "COMMIT");
  }
  for (Watcher& w : watchers_) {
    for (const auto& [seq, write] : writes) {
      if (seq <= w.seen_seq) continue;
      w.observer(write);
      w.seen_seq = seq;
    }
  }
}

// Runs the first time someone registers or watches, so a store without listeners has no
// descriptors. An open wake_fd_ marks it as done.
void RegistryStore::StartNotifyLocked() {
  if (wake_fd_ >= 0 || stop_) return;
  // Non-blocking mode is needed because OnNotify reads until nothing is left, and the last read
  // has to fail instead of waiting.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;  // tried again by the next registration
  inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ >= 0) {
    const std::string dir = path_.substr(0, path_.rfind('/'));
    if (inotify_add_watch(inotify_fd_, dir.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
      close(inotify_fd_);
      inotify_fd_ = -1;
    }
  }
  FdReader& reader = FdReader::Process();
  // A watch that cannot be added to the reader is given up like one that could not be created.
  // This must be settled before the wake is added, whose time-out depends on it.
  if (inotify_fd_ >= 0 &&
      !reader.Add(
          "registry watch", inotify_fd_, EPOLLIN, -1,
          [this](uint32_t) { return OnNotify(inotify_fd_); }, &inotify_source_)) {
    close(inotify_fd_);
    inotify_fd_ = -1;
  }
  // Without the watch the wake's time-out re-reads the log.
  const int timeout_ms = inotify_fd_ >= 0 ? -1 : kNotifyPollMs;
  if (!reader.Add(
          "registry wake", wake_fd_, EPOLLIN, timeout_ms,
          [this](uint32_t) { return OnNotify(wake_fd_); }, &wake_source_)) {
    wake_source_ = 0;
  }
}

// Does nothing before the first listener. Several wakes add up in the eventfd's counter and are
// taken by one read. The result can be ignored: a write that fails because the counter is full
// finds the descriptor readable anyway.
void RegistryStore::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

// Serves both descriptors in the same way. What the inotify events say is not looked at; they are
// only a reason to read the logs again.
int RegistryStore::OnNotify(int fd) {
  char drain[4096];
  // Drained before the logs are read: a change that arrives during the checks makes the descriptor
  // readable again, whereas draining afterwards could swallow its signal. An eventfd is read as
  // one 8-byte counter.
  while (read(fd, drain, fd == wake_fd_ ? sizeof(uint64_t) : sizeof(drain)) > 0) {
  }
  CheckNotifications();
  DeliverValueWrites();
  // Follows the rule used when the wake was added: a time-out only for the wake, and only while
  // there is no inotify watch.
  return fd == wake_fd_ && inotify_fd_ < 0 ? kNotifyPollMs : -1;
}

// Reads the records since the oldest registration was armed, then sets and removes each
// registration they match, so one registration signals once. If the transaction cannot start, the
// registrations stay armed for the next check.
void RegistryStore::CheckNotifications() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (stop_ || registrations_.empty()) return;
  int64_t oldest_armed = registrations_.front().armed_seq;
  for (const auto& r : registrations_) oldest_armed = std::min(oldest_armed, r.armed_seq);
  struct Change {
    int64_t seq;
    std::string path;
    DWORD filter;
  };
  std::vector<Change> changes;
  int64_t first_seq = 0;
  LeaveBatchReadLocked();
  if (ExecOne(db_, "BEGIN") != ERROR_SUCCESS) return;
  {
    Statement first(db_, "SELECT MIN(seq) FROM changes");
    // MIN over an empty table is one row holding NULL, so first_seq stays 0 and no registration is
    // taken for one that fell behind.
    if (first.Step() == SQLITE_ROW && !first.IsNull(0)) first_seq = first.Int(0);
    Statement query(db_, "SELECT seq, path_key, filter FROM changes WHERE seq > ? ORDER BY seq");
    query.Bind(1, oldest_armed);
    while (query.Step() == SQLITE_ROW) {
      changes.push_back({query.Int(0), query.Text(1), static_cast<DWORD>(query.Int(2))});
    }
  }
  ExecOne(db_, "COMMIT");
  auto matches = [&](const Registration& r) {
    // Records the registration never saw were pruned: wake it rather than
    // lose a change.
    if (first_seq > r.armed_seq + 1) return true;
    for (const Change& c : changes) {
      // The query started from the oldest registration, so records this one already predates are
      // skipped here, as are kinds of change it did not ask for.
      if (c.seq <= r.armed_seq || (c.filter & r.filter) == 0) continue;
      if (c.path == r.path_key) return true;
      // The backslash after the prefix keeps siblings apart: a registration on A\B matches A\B\C
      // but not A\BC. The size test comes first so that reading the character after the prefix
      // stays in range.
      if (r.subtree && c.path.size() > r.path_key.size() &&
          c.path.compare(0, r.path_key.size(), r.path_key) == 0 &&
          c.path[r.path_key.size()] == '\\') {
        return true;
      }
    }
    return false;
  };
  // Registrations that matched end up behind the ones that stay, still intact, so their events can
  // be set before they are erased.
  auto it = std::stable_partition(registrations_.begin(), registrations_.end(),
                                  [&](const Registration& r) { return !matches(r); });
  for (auto i = it; i != registrations_.end(); ++i) i->event->Set();
  registrations_.erase(it, registrations_.end());
}

}  // namespace winemu::internal

#include "winemu/files/volumes/volume_snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/files/access_time.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/named_pipe.h"

namespace winemu {
namespace {

namespace fs = std::filesystem;

constexpr char kStoreFolder[] = "/System Volume Information/Snapshots";
constexpr char16_t kDevicePrefix[] = u"\\Device\\HarddiskVolumeShadowCopy";

struct Emulation {
  std::mutex lock;
  std::vector<VssWriterScript> writers;
  std::vector<VSS_ID> disabled;
  std::string held_step;
  int aborts = 0;
};

Emulation& GetEmulation() {
  static Emulation* emulation = new Emulation;
  return *emulation;
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string GuidToText(const GUID& id) {
  char text[48];
  std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", id.Data1,
                id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

bool TextToGuid(const std::string& text, GUID* id) {
  unsigned d[11];
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1], &d[2],
                  &d[3], &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10]) != 11) {
    return false;
  }
  id->Data1 = d[0];
  id->Data2 = static_cast<uint16_t>(d[1]);
  id->Data3 = static_cast<uint16_t>(d[2]);
  for (int i = 0; i < 8; ++i) id->Data4[i] = static_cast<uint8_t>(d[3 + i]);
  return true;
}

GUID NewGuid() {
  UUID uuid;
  GUID id = GUID_NULL;
  if (UuidCreate(&uuid) == RPC_S_OK) std::memcpy(&id, &uuid, sizeof(id));
  return id;
}

bool Faulted(const char* call, const std::string& subject, HRESULT* hr) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault(call, subject, &code)) return false;
  *hr = static_cast<HRESULT>(code);
  return true;
}

WString DeviceObjectOf(uint32_t number) {
  return u"\\\\?\\GLOBALROOT" + WString(kDevicePrefix) + Utf8ToUtf16(std::to_string(number));
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string StoreDir() { return SandboxRoot() + kStoreFolder; }

// Removes a snapshot's copy and its id index.
void RemoveCopy(const std::string& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::remove(dir + ".ids", ignored);
}

// One record of the shared table; the owner is the process whose requester
// holds the snapshot (backup-context snapshots end with it).
struct Entry {
  ShadowCopyRecord record;
  pid_t owner = 0;
};

// The shared table, read and written whole under the lock file. The set in
// progress is the one between StartSnapshotSet and the end of DoSnapshotSet.
struct Table {
  uint32_t next = 1;
  pid_t in_progress_pid = 0;
  std::string in_progress_set;
  std::vector<Entry> entries;
};

// Holds the table's lock file (flock: serialises processes and, as each
// holder opens its own descriptor, the threads of one process too).
class TableLock {
 public:
  TableLock() {
    const std::string dir = StoreDir();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    fd_ = open((dir + "/snapshots.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~TableLock() {
    if (fd_ >= 0) close(fd_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Table ReadTable() {
  Table table;
  std::ifstream in(StoreDir() + "/snapshots.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    std::getline(fields, kind, '\t');
    if (kind == "next") {
      fields >> table.next;
    } else if (kind == "inprogress") {
      fields >> table.in_progress_pid >> table.in_progress_set;
    } else if (kind == "snapshot") {
      Entry e;
      std::string number, owner, created;
      std::getline(fields, number, '\t');
      std::getline(fields, e.record.id, '\t');
      std::getline(fields, e.record.set_id, '\t');
      std::getline(fields, e.record.volume, '\t');
      std::getline(fields, owner, '\t');
      std::getline(fields, created, '\t');
      e.record.number = static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
      e.owner = static_cast<pid_t>(std::strtol(owner.c_str(), nullptr, 10));
      e.record.created = std::strtoull(created.c_str(), nullptr, 10);
      e.record.device_object = DeviceObjectOf(e.record.number);
      e.record.linux_dir = StoreDir() + "/" + e.record.id;
      table.entries.push_back(e);
    }
  }
  return table;
}

void WriteTable(const Table& table) {
  const std::string path = StoreDir() + "/snapshots.tsv";
  const std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "next\t" << table.next << "\n";
    if (table.in_progress_pid != 0) {
      out << "inprogress\t" << table.in_progress_pid << "\t" << table.in_progress_set << "\n";
    }
    for (const Entry& e : table.entries) {
      out << "snapshot\t" << e.record.number << "\t" << e.record.id << "\t" << e.record.set_id
          << "\t" << e.record.volume << "\t" << e.owner << "\t" << e.record.created << "\n";
    }
  }
  std::rename(temp.c_str(), path.c_str());
}

// Drops what processes that have ended left behind: their set in progress
// and their snapshots (with the copies).
bool Sweep(Table& table) {
  bool changed = false;
  if (table.in_progress_pid != 0 && !ProcessAlive(table.in_progress_pid)) {
    table.in_progress_pid = 0;
    table.in_progress_set.clear();
    changed = true;
  }
  std::erase_if(table.entries, [&](const Entry& e) {
    if (e.owner == 0 || ProcessAlive(e.owner)) return false;
    RemoveCopy(e.record.linux_dir);
    changed = true;
    return true;
  });
  return changed;
}

// The lettered volume whose GUID path is `volume` (case-insensitive).
std::optional<Volume> VolumeOfGuid(const std::string& volume) {
  const std::string upper = UpperAscii(volume);
  for (const Volume& v : ListVolumes()) {
    if (UpperAscii(VolumeGuidPath(v.device_name)) == upper) return v;
  }
  return std::nullopt;
}

bool Snapshottable(const std::string& volume) {
  const std::optional<Volume> v = VolumeOfGuid(volume);
  if (!v || v->linux_root == "/") return false;
  char file_system[64] = {};
  const std::string root = std::string(1, v->letter) + ":\\";
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system,
                             sizeof(file_system))) {
    return false;
  }
  const std::string name = UpperAscii(file_system);
  return name == "NTFS" || name == "REFS";
}

// Copies the extended attributes of ours ("user.tarnvik.*": security,
// emulated attributes, reparse data) of the open `from` to the open `to`.
void CopyOurAttributes(int from, int to) {
  char names[4096];
  const ssize_t length = flistxattr(from, names, sizeof(names));
  for (ssize_t at = 0; at < length;) {
    const std::string name(names + at);
    at += static_cast<ssize_t>(name.size()) + 1;
    if (name.rfind("user.tarnvik.", 0) != 0) continue;
    std::string value(65536, '\0');
    const ssize_t got = fgetxattr(from, name.c_str(), value.data(), value.size());
    if (got < 0) continue;
    (void)fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(got), 0);
  }
}

// Appends one record of the id index: the 16-byte id, the 32-bit length of
// the path and the path relative to the copy's root ('/'-separated, empty
// for the root).
void AppendIndexRecord(std::string& index, const uint8_t id[16], const std::string& relative) {
  index.append(reinterpret_cast<const char*>(id), 16);
  const uint32_t size = static_cast<uint32_t>(relative.size());
  index.append(reinterpret_cast<const char*>(&size), 4);
  index.append(relative);
}

// Gives the open copy `to` the owner and mode of its original (`source`),
// the owner first, as a change of owner clears the set-id bits. A copy whose
// owner cannot be set (a copier without the right) keeps the owner's bits
// only, so it never grants others more than the original did.
void KeepOwnerAndMode(int to, const struct stat& source) {
  const bool owned = fchown(to, source.st_uid, source.st_gid) == 0;
  (void)fchmod(to, source.st_mode & (owned ? 07777 : 0700));
}

// Copies the whole content of the open `from` to the open `to`.
bool CopyContent(int from, int to) {
  for (;;) {
    const ssize_t moved = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (moved == 0) return true;
    if (moved > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof(buffer));
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

using FileKey = std::pair<dev_t, ino_t>;

// One volume copy in progress: the walk goes from directory descriptor to
// directory descriptor (each name opened without following a link, and
// checked to be the object the listing named), so a folder a user swaps for
// a link meanwhile is copied as the link it became, never followed.
struct VolumeCopy {
  std::vector<FileKey> skip;  // the snapshot store and the copy itself
  int to_root = -1;
  std::map<FileKey, std::string> copied;  // files with several names: their first copy
  std::string index;
  uint8_t id[16];

  void Index(int dir_fd, const char* name, int flags, const std::string& relative) {
    if (relative.find(".tarnvik-streams") == std::string::npos &&
        ChangeJournalFileIdAt(dir_fd, name, flags, id)) {
      AppendIndexRecord(index, id, relative);
    }
  }

  // Copies the entries of the open directory `from` into the open `to`.
  bool CopyEntries(int from, int to, const std::string& relative) {
    DIR* listing = fdopendir(dup(from));
    if (listing == nullptr) return false;
    bool ok = true;
    while (struct dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (!CopyEntry(from, to, name, path)) {
        ok = false;
        break;
      }
    }
    closedir(listing);
    return ok;
  }

  // Copies one entry; false only when the copy itself cannot be written. An
  // entry that cannot be read is left out, as a snapshot of a file being
  // deleted would leave it out, and so is anything but directories, regular
  // files and links (sockets, devices).
  bool CopyEntry(int from, int to, const std::string& name, const std::string& relative) {
    struct stat st {};
    if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    const FileKey key{st.st_dev, st.st_ino};
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) return true;
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t length = readlinkat(from, name.c_str(), target.data(), target.size());
      if (length < 0) return true;
      target.resize(static_cast<size_t>(length));
      if (symlinkat(target.c_str(), to, name.c_str()) != 0) return true;
      (void)fchownat(to, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
      Index(from, name.c_str(), 0, relative);
      return true;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return true;
    // Non-blocking, so that a name swapped for a pipe meanwhile does not
    // hold the copy; a file under a lease is opened again the blocking way,
    // which waits for its holder to let go.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
    // Its access time stays as it was: the copy is no read by the file's user.
    int source = OpenAtKeepingAccessTime(from, name.c_str(), flags | O_NONBLOCK);
    if (source < 0 && errno == EWOULDBLOCK) {
      source = OpenAtKeepingAccessTime(from, name.c_str(), flags);
    }
    if (source < 0) return true;
    struct stat opened {};
    if (fstat(source, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
      close(source);  // no longer the object listed
      return true;
    }
    const bool ok = S_ISDIR(st.st_mode) ? CopyDirectory(source, opened, to, name, relative)
                                        : CopyFile(source, opened, to, name, relative);
    close(source);
    return ok;
  }

  bool CopyDirectory(int source, const struct stat& st, int to, const std::string& name,
                     const std::string& relative) {
    if (mkdirat(to, name.c_str(), 0700) != 0) return true;
    const int copy = openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (copy < 0) return false;
    CopyOurAttributes(source, copy);
    Index(source, "", AT_EMPTY_PATH, relative);
    const bool ok = CopyEntries(source, copy, relative);
    KeepOwnerAndMode(copy, st);  // once filled: until then only the copier enters it
    close(copy);
    return ok;
  }

  bool CopyFile(int source, const struct stat& st, int to, const std::string& name,
                const std::string& relative) {
    const FileKey key{st.st_dev, st.st_ino};
    const auto first = st.st_nlink > 1 ? copied.find(key) : copied.end();
    if (first != copied.end()) {
      if (linkat(to_root, first->second.c_str(), to, name.c_str(), 0) == 0) {
        Index(source, "", AT_EMPTY_PATH, relative);
      }
      return true;
    }
    const int copy =
        openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy < 0) return true;
    if (!CopyContent(source, copy)) {
      close(copy);
      (void)unlinkat(to, name.c_str(), 0);
      return true;
    }
    CopyOurAttributes(source, copy);
    KeepOwnerAndMode(copy, st);
    close(copy);
    if (st.st_nlink > 1) copied.emplace(key, relative);
    Index(source, "", AT_EMPTY_PATH, relative);
    return true;
  }
};

// Copies the tree under `from` into `to` (directories, regular files and
// links as links; the names of one file stay hard links of one copy; each
// object keeps its owner and mode, and our extended attributes go along),
// leaving out `skip` (the snapshot store). The id of every object copied
// (as the change journal names it) and its path go to the index file `to`
// + ".ids", so a file id of the live volume opens the same file in the copy.
bool CopyVolume(const std::string& from, const std::string& to, const std::string& skip) {
  std::error_code error;
  fs::create_directories(fs::path(to).parent_path(), error);
  if (error) return false;
  const int source = OpenKeepingAccessTime(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (source < 0) return false;
  struct stat st {};
  if (fstat(source, &st) != 0 || mkdir(to.c_str(), 0700) != 0) {
    close(source);
    return false;
  }
  const int copy = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (copy < 0) {
    close(source);
    return false;
  }
  VolumeCopy volume;
  volume.to_root = copy;
  struct stat skipped {};
  if (stat(skip.c_str(), &skipped) == 0) volume.skip.push_back({skipped.st_dev, skipped.st_ino});
  if (fstat(copy, &skipped) == 0) volume.skip.push_back({skipped.st_dev, skipped.st_ino});
  volume.Index(source, "", AT_EMPTY_PATH, "");
  CopyOurAttributes(source, copy);
  const bool copied = volume.CopyEntries(source, copy, "");
  KeepOwnerAndMode(copy, st);
  close(copy);
  close(source);
  if (!copied) return false;
  std::ofstream out(to + ".ids", std::ios::binary | std::ios::trunc);
  out.write(volume.index.data(), static_cast<std::streamsize>(volume.index.size()));
  return static_cast<bool>(out);
}

}  // namespace

struct VssComponentsState {
  bool initialised = false;
  bool context_set = false;
  bool persistent = false;  // a client-accessible context: the snapshots outlive the requester
  bool started = false;
  bool prepared = false;
  bool done = false;
  VSS_ID set_id = GUID_NULL;
  // The volumes of the set: snapshot id and volume GUID name.
  std::vector<std::pair<VSS_ID, std::string>> members;
  std::vector<VssWriterScript> writers;
  std::string last_step;
  bool status_gathered = false;
  struct WriterStatus {
    VSS_ID instance;
    WString name;
    VSS_WRITER_STATE state;
    HRESULT failure;
  };
  std::vector<WriterStatus> statuses;

  // Clears this object's set in progress from the shared table.
  void EndInProgress() {
    if (!started || done) return;
    TableLock lock;
    Table table = ReadTable();
    if (table.in_progress_pid == getpid() && table.in_progress_set == GuidToText(set_id)) {
      table.in_progress_pid = 0;
      table.in_progress_set.clear();
      WriteTable(table);
    }
  }

  // Deletes the snapshots of this object's set.
  void DeleteOwnSnapshots() {
    if (!done || persistent) return;
    TableLock lock;
    Table table = ReadTable();
    const std::string set = GuidToText(set_id);
    std::erase_if(table.entries, [&](const Entry& e) {
      if (e.record.set_id != set) return false;
      RemoveCopy(e.record.linux_dir);
      return true;
    });
    WriteTable(table);
  }
};

HRESULT IVssAsync::Cancel() {
  if (!held_ || cancelled_) return VSS_S_ASYNC_FINISHED;
  cancelled_ = true;
  return S_OK;
}

HRESULT IVssAsync::Wait(uint32_t milliseconds) {
  if (held_ && !cancelled_) Sleep(milliseconds == 0xFFFFFFFF ? 200 : milliseconds);
  return S_OK;
}

HRESULT IVssAsync::QueryStatus(HRESULT* status, int32_t* /*reserved*/) {
  if (status == nullptr) return E_INVALIDARG;
  if (held_) {
    *status = cancelled_ ? VSS_S_ASYNC_CANCELLED : VSS_S_ASYNC_PENDING;
  } else {
    *status = result_ == S_OK ? VSS_S_ASYNC_FINISHED : result_;
  }
  return S_OK;
}

HRESULT IVssExamineWriterMetadata::GetIdentity(VSS_ID* instance, VSS_ID* writer, BSTR* name,
                                               int32_t* usage, int32_t* source) {
  if (instance == nullptr || writer == nullptr || name == nullptr) return E_INVALIDARG;
  *instance = instance_;
  *writer = writer_;
  *name = SysAllocString(name_.c_str());
  if (usage) *usage = 0;
  if (source) *source = 0;
  return S_OK;
}

void VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP* properties) {
  if (properties == nullptr) return;
  delete[] properties->m_pwszSnapshotDeviceObject;
  delete[] properties->m_pwszOriginalVolumeName;
  properties->m_pwszSnapshotDeviceObject = nullptr;
  properties->m_pwszOriginalVolumeName = nullptr;
}

IVssBackupComponents::IVssBackupComponents() : state_(new VssComponentsState) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  state_->writers = e.writers;
}

IVssBackupComponents::~IVssBackupComponents() {
  // Backup-context snapshots do not outlive their requester.
  state_->EndInProgress();
  state_->DeleteOwnSnapshots();
  delete state_;
}

HRESULT CreateVssBackupComponents(IVssBackupComponents** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  HRESULT hr = S_OK;
  if (Faulted("CreateVssBackupComponents", "", &hr)) return hr;
  int type = 0;
  int qualifier = 0;
  if (CoGetApartmentType(&type, &qualifier) != S_OK) return CO_E_NOTINITIALIZED;
  *out = new IVssBackupComponents;
  return S_OK;
}

HRESULT IVssBackupComponents::InitializeForBackup(BSTR /*document*/) {
  if (state_->initialised) return VSS_E_BAD_STATE;
  state_->initialised = true;
  return S_OK;
}

HRESULT IVssBackupComponents::SetContext(int32_t context) {
  if (!state_->initialised || state_->started) return VSS_E_BAD_STATE;
  if (context != VSS_CTX_BACKUP && context != VSS_CTX_CLIENT_ACCESSIBLE_WRITERS &&
      context != VSS_CTX_ALL) {
    return E_INVALIDARG;
  }
  state_->context_set = true;
  state_->persistent = context != VSS_CTX_BACKUP;
  return S_OK;
}

HRESULT IVssBackupComponents::IsVolumeSupported(const VSS_ID& /*provider*/, const char16_t* volume,
                                                int32_t* supported) {
  if (volume == nullptr || supported == nullptr) return E_INVALIDARG;
  if (!state_->initialised) return VSS_E_BAD_STATE;
  *supported = Snapshottable(Utf16ToUtf8(volume)) ? 1 : 0;
  return S_OK;
}

HRESULT IVssBackupComponents::Step(const char* step, IVssAsync** async, HRESULT result) {
  if (async == nullptr) return E_INVALIDARG;
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  *async = new IVssAsync(result, e.held_step == step);
  return S_OK;
}

HRESULT IVssBackupComponents::GatherWriterMetadata(IVssAsync** async) {
  if (!state_->initialised) return VSS_E_BAD_STATE;
  return Step("GatherWriterMetadata", async, S_OK);
}

HRESULT IVssBackupComponents::GetWriterMetadataCount(uint32_t* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = static_cast<uint32_t>(state_->writers.size());
  return S_OK;
}

HRESULT IVssBackupComponents::GetWriterMetadata(uint32_t index, VSS_ID* instance,
                                                IVssExamineWriterMetadata** metadata) {
  if (instance == nullptr || metadata == nullptr) return E_INVALIDARG;
  if (index >= state_->writers.size()) return E_INVALIDARG;
  const VssWriterScript& w = state_->writers[index];
  *instance = w.instance;
  *metadata = new IVssExamineWriterMetadata(w.instance, w.instance, w.name);
  return S_OK;
}

HRESULT IVssBackupComponents::DisableWriterInstances(const VSS_ID* instances, uint32_t count) {
  if (instances == nullptr && count != 0) return E_INVALIDARG;
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  for (uint32_t i = 0; i < count; ++i) {
    e.disabled.push_back(instances[i]);
    std::erase_if(state_->writers,
                  [&](const VssWriterScript& w) { return w.instance == instances[i]; });
  }
  return S_OK;
}

HRESULT IVssBackupComponents::StartSnapshotSet(VSS_ID* set_id) {
  if (set_id == nullptr) return E_INVALIDARG;
  if (!state_->context_set || state_->started) return VSS_E_BAD_STATE;
  HRESULT hr = S_OK;
  if (Faulted("StartSnapshotSet", "", &hr)) return hr;
  TableLock lock;
  if (!lock.held()) return E_UNEXPECTED;
  Table table = ReadTable();
  Sweep(table);
  if (table.in_progress_pid != 0) return VSS_E_SNAPSHOT_SET_IN_PROGRESS;
  state_->set_id = NewGuid();
  table.in_progress_pid = getpid();
  table.in_progress_set = GuidToText(state_->set_id);
  WriteTable(table);
  state_->started = true;
  *set_id = state_->set_id;
  return S_OK;
}

HRESULT IVssBackupComponents::AddToSnapshotSet(const char16_t* volume, const VSS_ID& /*provider*/,
                                               VSS_ID* snapshot_id) {
  if (volume == nullptr || snapshot_id == nullptr) return E_INVALIDARG;
  if (!state_->started || state_->prepared) return VSS_E_BAD_STATE;
  std::string name = Utf16ToUtf8(volume);
  // A drive's root ("C:\") names its volume as its GUID name does.
  char16_t guid_name[128] = {};
  if (name.size() == 3 && name[1] == ':' && name[2] == '\\' &&
      GetVolumeNameForVolumeMountPointW(volume, guid_name, 128)) {
    name = Utf16ToUtf8(guid_name);
  }
  if (!Snapshottable(name)) return VSS_E_VOLUME_NOT_SUPPORTED;
  const VSS_ID id = NewGuid();
  state_->members.emplace_back(id, name);
  *snapshot_id = id;
  return S_OK;
}

HRESULT IVssBackupComponents::SetBackupState(bool /*select_components*/,
                                             bool /*bootable_system_state*/,
                                             int32_t /*backup_type*/,
                                             bool /*partial_file_support*/) {
  if (!state_->initialised) return VSS_E_BAD_STATE;
  return S_OK;
}

HRESULT IVssBackupComponents::PrepareForBackup(IVssAsync** async) {
  if (!state_->started || state_->prepared) return VSS_E_BAD_STATE;
  state_->prepared = true;
  state_->last_step = "PrepareForBackup";
  return Step("PrepareForBackup", async, S_OK);
}

HRESULT IVssBackupComponents::DoSnapshotSet(IVssAsync** async) {
  if (async == nullptr) return E_INVALIDARG;
  if (!state_->prepared || state_->done || state_->members.empty()) return VSS_E_BAD_STATE;
  HRESULT hr = S_OK;
  if (Faulted("DoSnapshotSet", state_->members.front().second, &hr)) return hr;
  {
    Emulation& e = GetEmulation();
    std::lock_guard<std::mutex> hold(e.lock);
    if (e.held_step == "DoSnapshotSet") {
      *async = new IVssAsync(S_OK, true);
      return S_OK;
    }
  }
  state_->last_step = "DoSnapshotSet";
  // The copies are made outside the table's lock, so that other processes
  // may go on opening snapshot paths meanwhile; the set in progress keeps a
  // second set from starting.
  std::vector<Entry> taken;
  const std::string store = StoreDir();
  for (const auto& [id, volume] : state_->members) {
    const std::optional<Volume> v = VolumeOfGuid(volume);
    Entry entry;
    entry.record.id = GuidToText(id);
    entry.record.set_id = GuidToText(state_->set_id);
    entry.record.volume = volume;
    entry.record.linux_dir = store + "/" + entry.record.id;
    entry.record.created = GetSystemTimeAsFileTime();
    entry.owner = state_->persistent ? 0 : getpid();
    if (!v || !CopyVolume(v->linux_root, entry.record.linux_dir, store)) {
      for (const Entry& made : taken) RemoveCopy(made.record.linux_dir);
      RemoveCopy(entry.record.linux_dir);
      return Step("DoSnapshotSet", async, E_UNEXPECTED);
    }
    taken.push_back(entry);
  }
  {
    TableLock lock;
    Table table = ReadTable();
    for (Entry& entry : taken) {
      entry.record.number = table.next++;
      entry.record.device_object = DeviceObjectOf(entry.record.number);
      table.entries.push_back(entry);
    }
    if (table.in_progress_pid == getpid() && table.in_progress_set == GuidToText(state_->set_id)) {
      table.in_progress_pid = 0;
      table.in_progress_set.clear();
    }
    WriteTable(table);
  }
  state_->done = true;
  return Step("DoSnapshotSet", async, S_OK);
}

HRESULT IVssBackupComponents::GatherWriterStatus(IVssAsync** async) {
  if (!state_->initialised) return VSS_E_BAD_STATE;
  state_->statuses.clear();
  Emulation& e = GetEmulation();
  {
    std::lock_guard<std::mutex> hold(e.lock);
    for (VssWriterScript& w : state_->writers) {
      VssComponentsState::WriterStatus status{w.instance, w.name, VSS_WS_STABLE, S_OK};
      if (!w.step.empty() && w.step == state_->last_step) {
        // The script's budget is shared by every attempt of the process.
        for (VssWriterScript& global : e.writers) {
          if (global.instance == w.instance && global.times > 0) {
            --global.times;
            status.state = w.state;
            status.failure = w.failure;
          }
        }
      }
      state_->statuses.push_back(status);
    }
  }
  state_->status_gathered = true;
  return Step("GatherWriterStatus", async, S_OK);
}

HRESULT IVssBackupComponents::GetWriterStatusCount(uint32_t* count) {
  if (count == nullptr) return E_INVALIDARG;
  if (!state_->status_gathered) return VSS_E_BAD_STATE;
  *count = static_cast<uint32_t>(state_->statuses.size());
  return S_OK;
}

HRESULT IVssBackupComponents::GetWriterStatus(uint32_t index, VSS_ID* instance, VSS_ID* writer,
                                              BSTR* name, VSS_WRITER_STATE* state,
                                              HRESULT* failure) {
  if (instance == nullptr || writer == nullptr || name == nullptr || state == nullptr ||
      failure == nullptr) {
    return E_INVALIDARG;
  }
  if (!state_->status_gathered || index >= state_->statuses.size()) return E_INVALIDARG;
  const auto& s = state_->statuses[index];
  *instance = s.instance;
  *writer = s.instance;
  *name = s.name.empty() ? nullptr : SysAllocString(s.name.c_str());
  *state = s.state;
  *failure = s.failure;
  return S_OK;
}

HRESULT IVssBackupComponents::FreeWriterStatus() {
  state_->statuses.clear();
  state_->status_gathered = false;
  return S_OK;
}

HRESULT IVssBackupComponents::GetSnapshotProperties(const VSS_ID& snapshot_id,
                                                    VSS_SNAPSHOT_PROP* properties) {
  if (properties == nullptr) return E_INVALIDARG;
  const std::string id = GuidToText(snapshot_id);
  HRESULT hr = S_OK;
  if (Faulted("GetSnapshotProperties", id, &hr)) return hr;
  for (const ShadowCopyRecord& r : ListShadowCopies()) {
    if (r.id != id) continue;
    const WString volume = Utf8ToUtf16(r.volume);
    auto copy = [](const WString& text) {
      auto* out = new char16_t[text.size() + 1];
      std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
      return out;
    };
    *properties = VSS_SNAPSHOT_PROP{};
    properties->m_SnapshotId = snapshot_id;
    (void)TextToGuid(r.set_id, &properties->m_SnapshotSetId);
    properties->m_lSnapshotsCount = static_cast<int32_t>(state_->members.size());
    properties->m_pwszSnapshotDeviceObject = copy(r.device_object);
    properties->m_pwszOriginalVolumeName = copy(volume);
    properties->m_tsCreationTimestamp = static_cast<int64_t>(r.created);
    return S_OK;
  }
  return VSS_E_OBJECT_NOT_FOUND;
}

HRESULT IVssBackupComponents::BackupComplete(IVssAsync** async) {
  if (!state_->done) return VSS_E_BAD_STATE;
  return Step("BackupComplete", async, S_OK);
}

HRESULT IVssBackupComponents::DeleteSnapshots(const VSS_ID& id, int32_t object_type,
                                              int32_t /*force*/, int32_t* deleted,
                                              VSS_ID* not_deleted) {
  if (deleted == nullptr || not_deleted == nullptr) return E_INVALIDARG;
  if (object_type != VSS_OBJECT_SNAPSHOT) return E_INVALIDARG;
  *deleted = 0;
  *not_deleted = GUID_NULL;
  const std::string text = GuidToText(id);
  HRESULT hr = S_OK;
  if (Faulted("DeleteSnapshots", text, &hr)) {
    *not_deleted = id;
    return hr;
  }
  TableLock lock;
  if (!lock.held()) return E_UNEXPECTED;
  Table table = ReadTable();
  const size_t before = table.entries.size();
  std::erase_if(table.entries, [&](const Entry& e) {
    if (e.record.id != text) return false;
    RemoveCopy(e.record.linux_dir);
    return true;
  });
  if (table.entries.size() == before) {
    *not_deleted = id;
    return VSS_E_OBJECT_NOT_FOUND;
  }
  WriteTable(table);
  *deleted = 1;
  return S_OK;
}

HRESULT IVssBackupComponents::AbortBackup() {
  {
    Emulation& e = GetEmulation();
    std::lock_guard<std::mutex> hold(e.lock);
    ++e.aborts;
  }
  if (!state_->started) return VSS_E_BAD_STATE;
  state_->EndInProgress();
  state_->DeleteOwnSnapshots();
  state_->done = true;  // nothing in progress any more
  return S_OK;
}

std::vector<ShadowCopyRecord> ListShadowCopies() {
  TableLock lock;
  Table table = ReadTable();
  if (Sweep(table)) WriteTable(table);
  std::vector<ShadowCopyRecord> out;
  for (const Entry& e : table.entries) out.push_back(e.record);
  return out;
}

bool ShadowCopyDeviceRoot(WStringView device_name, std::string* linux_dir) {
  const WStringView prefix(kDevicePrefix);
  if (device_name.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = device_name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    char16_t p = prefix[i];
    if (p >= u'a' && p <= u'z') p = static_cast<char16_t>(p - 32);
    if (c != p) return false;
  }
  uint32_t number = 0;
  for (char16_t c : device_name.substr(prefix.size())) {
    if (c < u'0' || c > u'9' || number > 100000000) return false;
    number = number * 10 + static_cast<uint32_t>(c - u'0');
  }
  TableLock lock;
  for (const Entry& e : ReadTable().entries) {
    if (e.record.number == number) {
      *linux_dir = e.record.linux_dir;
      return true;
    }
  }
  return false;
}

bool IsInShadowCopy(const std::string& linux_path) {
  const std::string copies = StoreDir() + "/{";
  return linux_path.compare(0, copies.size(), copies) == 0;
}

void SetVssWriters(const std::vector<VssWriterScript>& writers) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.writers = writers;
}

std::vector<VSS_ID> DisabledVssWriterInstances() {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  return e.disabled;
}

void SetVssHeldStep(const std::string& step) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.held_step = step;
}

int VssAbortCount() {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  return e.aborts;
}

void ResetVssEmulation() {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.writers.clear();
  e.disabled.clear();
  e.held_step.clear();
  e.aborts = 0;
}

}  // namespace winemu

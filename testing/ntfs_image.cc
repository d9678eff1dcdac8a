/*
 * Creates NTFS images for tests and inspects or alters them in two ways: by running the ntfs-3g
 * command-line tools, and by reading and writing the image's bytes directly. Make comes first,
 * since it sets the path the other methods work on. Tool runs share one path that captures their
 * output and repeats a run refused by a lock; the byte-level methods first ask Locate where a
 * record lies. Errors travel as text, with an empty string meaning success.
 */
#include "testing/ntfs_image.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tktest {
namespace {

// Looks in fixed directories rather than PATH, so the sbin tools are found even when an ordinary
// user's PATH leaves them out. Empty when none has an executable of that name.
std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The number after `label` on the line that starts with it.
bool NumberAfter(const std::string& text, const std::string& label, uint64_t* value) {
  // The first occurrence of the label decides. Blanks before the number are skipped and reading
  // stops at the first character that is not a digit.
  const size_t at = text.find(label);
  if (at == std::string::npos) return false;
  std::istringstream in(text.substr(at + label.size()));
  in >> *value;
  return !in.fail();
}

// The image a tool could not lock ("Failed to write lock '<path>'"), or "".
std::string LockRefusedPath(const std::string& output) {
  // The path is what stands between the label's quote and the next one.
  for (const char* label : {"Failed to write lock '", "Failed to read lock '"}) {
    const size_t at = output.find(label);
    if (at == std::string::npos) continue;
    const size_t start = at + std::strlen(label);
    const size_t end = output.find('\'', start);
    if (end != std::string::npos) return output.substr(start, end - start);
  }
  return "";
}

// Waits (at most 30 s) until no other program holds a lock on a byte of
// `path`: a program of the host that opened the image (an agent reading a
// file just written holds the share-mode locks of its open handle) makes
// the tools' whole-file lock fail for as long as it reads.
// False when it is still locked then.
bool WaitForNoLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = false;
  // 15000 rounds with a 2 ms pause make the 30 s.
  for (int round = 0; round < 15000 && !free; ++round) {
    // Filled anew each round, because the query overwrites it with the lock it finds. A write lock
    // conflicts with shared and exclusive locks alike, and the zero length reaches to the end of
    // the file.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // This asks without taking a lock, so a read-only descriptor is enough.
    free = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
    if (!free) {
      struct timespec pause = {0, 2 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  close(fd);
  return free;
}

// Counts child processes that were waited for, whether they succeeded or not; a tool repeated once
// after a lock counts as two.
std::atomic<uint64_t> tool_runs{0};

// Runs the program once and collects its standard output and error together in `output`, where the
// caller looks for lock messages. Returns an empty string only for exit status 0.
std::string RunOnce(const std::string& binary, const std::string& program,
                    const std::vector<std::string>& args, std::string* output) {
  output->clear();
  // Built before the fork, so that the child need not allocate memory: in a process with several
  // threads another thread may have held the allocator's lock at the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program; the copies dup2 makes
  // on 1 and 2 stay open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    execv(binary.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited from the
    // parent, and 127 is reported below as a failure.
    _exit(127);
  }
  // While the parent held this write end, the read loop would never see the end of the output.
  close(pipe_fds[1]);
  char buffer[4096];
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    if (n > 0) {
      output->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  tool_runs.fetch_add(1);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return program + " failed: " + *output;
  }
  return "";
}

}  // namespace

// A tool that finds its image locked by another program runs again once
// the lock is gone (a few times at most); every other failure is final.
std::string RunNtfsTool(const std::string& program, const std::vector<std::string>& args,
                        std::string* output) {
  output->clear();
  const std::string binary = FindProgram(program);
  if (binary.empty()) {
    return program +
           " not found: the MFT reader's tests need the Debian package ntfs-3g "
           "(run scripts/setup.sh)";
  }
  std::string error;
  // Ends on success, on a failure that names no locked image, or when the lock outlasts the wait.
  // After ten refused attempts the last error is returned.
  for (int attempt = 0; attempt < 10; ++attempt) {
    error = RunOnce(binary, program, args, output);
    const std::string locked = error.empty() ? "" : LockRefusedPath(*output);
    if (locked.empty() || !WaitForNoLock(locked)) break;
  }
  return error;
}

uint64_t NtfsToolRunsForTesting() { return tool_runs.load(); }

std::string NtfsImage::Make(const std::string& path, uint64_t size_bytes) {
  path_ = path;
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  // Extends the emptied file to its size; the new bytes read as zeros, so the quick format (-Q)
  // need not clear them. -F makes mkntfs accept a regular file instead of a block device.
  if (truncate(path.c_str(), static_cast<off_t>(size_bytes)) != 0) return "cannot size " + path;
  std::string output;
  return RunNtfsTool("mkntfs", {"-F", "-Q", "-q", path}, &output);
}

std::string NtfsImage::Copy(const std::string& source, const std::string& ntfs_path,
                            uint32_t attribute_type, const std::string& attribute_name) {
  // Type 0 and an empty name leave their options out, so ntfscp falls back to the unnamed data
  // attribute. The type is passed in decimal: 0x80 becomes "128".
  std::vector<std::string> args{"-q"};
  if (attribute_type != 0) {
    args.push_back("-a");
    args.push_back(std::to_string(attribute_type));
  }
  if (!attribute_name.empty()) {
    args.push_back("-N");
    args.push_back(attribute_name);
  }
  args.insert(args.end(), {path_, source, ntfs_path});
  std::string output;
  return RunNtfsTool("ntfscp", args, &output);
}

std::string NtfsImage::Lookup(const std::string& ntfs_path, uint64_t* record, uint16_t* sequence) {
  std::string output;
  std::string error = RunNtfsTool("ntfsinfo", {"-F", ntfs_path, path_}, &output);
  if (!error.empty()) return error;
  uint64_t seq = 0;
  // `record` may already be set when the sequence number is missing and an error is returned.
  if (!NumberAfter(output, "Dumping Inode ", record) ||
      !NumberAfter(output, "MFT Record Seq. Numb.:", &seq)) {
    return "ntfsinfo output not understood: " + output;
  }
  *sequence = static_cast<uint16_t>(seq);
  return "";
}

// Works by record number, so the file needs no path. `first_attribute` is counted from the start
// of the record.
std::string NtfsImage::LookupRecord(uint64_t record, uint16_t* sequence,
                                    uint32_t* first_attribute) {
  std::string output;
  std::string error = DumpRecord(record, &output);
  if (!error.empty()) return error;
  uint64_t seq = 0;
  uint64_t offset = 0;
  if (!NumberAfter(output, "MFT Record Seq. Numb.:", &seq) ||
      !NumberAfter(output, "Attribute Offset:", &offset)) {
    return "ntfsinfo output not understood: " + output;
  }
  *sequence = static_cast<uint16_t>(seq);
  *first_attribute = static_cast<uint32_t>(offset);
  return "";
}

std::string NtfsImage::DumpRecord(uint64_t record, std::string* output) {
  return RunNtfsTool("ntfsinfo", {"-i", std::to_string(record), path_}, output);
}

// Computes a record's byte position from the boot sector, taking the $MFT as one contiguous run
// from its first cluster. With 512-byte sectors, 8 sectors per cluster, the $MFT at cluster 4 and
// 1024-byte records, record 5 lies at 4 * 4096 + 5 * 1024 = 21504.
std::string NtfsImage::Locate(uint64_t record, uint64_t* at, uint64_t* size) {
  std::ifstream image(path_, std::ios::binary);
  uint8_t boot[512];
  if (!image.read(reinterpret_cast<char*>(boot), sizeof(boot)))
    return "cannot read the boot sector";
  const uint32_t sector = boot[0x0B] | (boot[0x0C] << 8);
  const uint32_t cluster = sector * boot[0x0D];
  uint64_t mft_lcn;
  std::memcpy(&mft_lcn, boot + 0x30, 8);
  // Signed on purpose: a negative value is a power of two in bytes (0xF6 is -10, so 1024), a
  // positive one a number of clusters.
  const int8_t per_record = static_cast<int8_t>(boot[0x40]);
  *size = per_record < 0 ? (1ull << -per_record) : static_cast<uint64_t>(per_record) * cluster;
  *at = mft_lcn * cluster + record * *size;
  char signature[4];
  image.seekg(static_cast<std::streamoff>(*at));
  // Catches a position that holds no record, such as one past the $MFT's first run.
  if (!image.read(signature, 4) || std::memcmp(signature, "FILE", 4) != 0) {
    return "no record " + std::to_string(record) + " where the $MFT starts";
  }
  return "";
}

// Writes bytes into a record as they stand on disk, leaving its update sequence untouched.
// `offset` is counted from the start of the record, as FindAttribute reports it.
std::string NtfsImage::PatchRecord(uint64_t record, uint32_t offset, const void* bytes,
                                   uint32_t length) {
  for (uint32_t i = offset; i < offset + length; ++i) {
    // The last two bytes of each 512-byte sector hold the update sequence number, their real
    // content being kept in the array. At offset 508 a length of 2 is accepted and 3 is refused.
    if (i % 512 >= 510) return "the patch covers an update sequence position";
  }
  uint64_t at = 0, size = 0;
  std::string error = Locate(record, &at, &size);
  if (!error.empty()) return error;
  if (offset + length > size) return "the patch runs past the record";
  // Opening for both reading and writing keeps the existing content; output alone would truncate
  // the image.
  std::fstream image(path_, std::ios::binary | std::ios::in | std::ios::out);
  image.seekp(static_cast<std::streamoff>(at + offset));
  image.write(static_cast<const char*>(bytes), length);
  return image.good() ? "" : "cannot write the image";
}

// Replaces a whole record. `bytes` must have the real content at its sector ends, not the sequence
// number; it is taken by value because the update sequence is applied to it before writing.
std::string NtfsImage::WriteRecord(uint64_t record, std::string bytes) {
  uint64_t at = 0, size = 0;
  std::string error = Locate(record, &at, &size);
  if (!error.empty()) return error;
  if (bytes.size() != size) return "the record must be " + std::to_string(size) + " bytes";
  uint16_t array_offset = 0, count = 0;
  std::memcpy(&array_offset, bytes.data() + 4, 2);
  std::memcpy(&count, bytes.data() + 6, 2);
  // The count includes the sequence number itself, so a 1024-byte record needs 3: the number and
  // one saved word for each of its two sectors.
  if (count == 0 || (count - 1u) * 512 != size || array_offset + 2u * count > size) {
    return "the update sequence array does not fit the record";
  }
  uint16_t sequence = 0;
  std::memcpy(&sequence, bytes.data() + array_offset, 2);
  sequence = static_cast<uint16_t>(sequence + 1 == 0 ? 1 : sequence + 1);
  std::memcpy(bytes.data() + array_offset, &sequence, 2);
  for (uint32_t i = 1; i < count; ++i) {
    // The real word is saved in the array before the number replaces it; the other order would
    // lose it. In a 1024-byte record the tails are at 510 and 1022.
    char* tail = bytes.data() + i * 512 - 2;
    std::memcpy(bytes.data() + array_offset + 2 * i, tail, 2);
    std::memcpy(tail, &sequence, 2);
  }
  std::fstream image(path_, std::ios::binary | std::ios::in | std::ios::out);
  image.seekp(static_cast<std::streamoff>(at));
  image.write(bytes.data(), static_cast<std::streamsize>(size));
  return image.good() ? "" : "cannot write the image";
}

// Walks the record's attribute headers and gives the offset of the first one with this type and
// name; an empty name matches an unnamed attribute.
std::string NtfsImage::FindAttribute(uint64_t record, uint32_t type, const std::string& name,
                                     uint32_t* offset) {
  uint64_t at = 0, size = 0;
  std::string error = Locate(record, &at, &size);
  if (!error.empty()) return error;
  std::string bytes(size, '\0');
  std::ifstream image(path_, std::ios::binary);
  image.seekg(static_cast<std::streamoff>(at));
  if (!image.read(bytes.data(), static_cast<std::streamsize>(size)))
    return "cannot read the record";
  // Reads a little-endian field of up to 8 bytes, relying on a little-endian host; `v` starts at
  // zero so that shorter fields are zero-extended.
  auto get = [&bytes](size_t p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + p, n);
    return v;
  };
  // Bytes 20 and 21 of the record give the first attribute's offset, and type 0xFFFFFFFF ends the
  // list. The size test keeps the 16 header bytes inside the buffer.
  for (size_t p = get(20, 2); p + 16 <= size && get(p, 4) != 0xFFFFFFFF;) {
    const size_t length = get(p + 4, 4);
    // A zero length would keep the walk on the same attribute forever.
    if (length < 16 || p + length > size) break;
    const size_t name_length = bytes[p + 9];
    const size_t name_offset = get(p + 10, 2);
    std::string attribute_name;
    for (size_t i = 0; i < name_length && p + name_offset + 2 * i < size; ++i) {
      // Takes the low byte of each UTF-16 unit, which is enough for ASCII names.
      attribute_name.push_back(bytes[p + name_offset + 2 * i]);
    }
    if (get(p, 4) == type && attribute_name == name) {
      *offset = static_cast<uint32_t>(p);
      return "";
    }
    p += length;
  }
  return "no such attribute in record " + std::to_string(record);
}

}  // namespace tktest

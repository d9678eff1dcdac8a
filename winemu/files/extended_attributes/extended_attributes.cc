#include "winemu/files/extended_attributes/extended_attributes.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/files/extended_attributes/file_cache_ea_value.h"
#include "winemu/files/internal/file_object.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

namespace V = FileCacheEaValue;

constexpr char kPurgePrefix[] = "$KERNEL.PURGE.";
constexpr size_t kMaxEaName = 255;
// Linux refuses extended-attribute values above 64 KiB.
constexpr size_t kLinuxXattrMax = 65536;

// What is stored in front of each value.
struct StoredHeader {
  uint32_t magic;  // kMagic
  uint32_t flags;  // kPurge
  // For purge attributes, the contents' identity at write time.
  uint64_t inode;
  uint64_t size;
  int64_t mtime_sec;
  int64_t mtime_nsec;
};
static_assert(sizeof(StoredHeader) == 40);
constexpr uint32_t kMagic = 0x4145'4B54;  // "TKEA"
constexpr uint32_t kPurge = 1;
constexpr uint32_t kPacked = 2;
// Values are at most this long (the entry format's 16-bit value length,
// less what the stored form may need on top of it).
constexpr size_t kMaxValue = kLinuxXattrMax - sizeof(StoredHeader) - 1024;
constexpr NTSTATUS kStatusEaTooLarge = static_cast<NTSTATUS>(0xC0000050);  // STATUS_EA_TOO_LARGE

// The stored form of a value: runs of three or more zero bytes packed.
// Kernel attribute values are mostly fixed-size fields padded with zeros
// (a file-cache signer name takes 256 bytes whatever its length), and ext4
// keeps all attributes of a file in one 4 KiB block, so packing is what
// lets a file carry a realistic signer list. Tokens: a byte c < 0x80 is
// followed by c + 1 literal bytes; c >= 0x80 stands for (c & 0x7F) + 3
// zero bytes.
std::vector<uint8_t> Pack(const uint8_t* data, size_t length) {
  std::vector<uint8_t> out;
  out.reserve(length / 2 + 16);
  size_t i = 0;
  size_t literal_start = 0;
  auto flush_literals = [&](size_t end) {
    while (literal_start < end) {
      const size_t n = std::min<size_t>(128, end - literal_start);
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), data + literal_start, data + literal_start + n);
      literal_start += n;
    }
  };
  while (i < length) {
    size_t run = 0;
    while (i + run < length && data[i + run] == 0 && run < 130) ++run;
    if (run >= 3) {
      flush_literals(i);
      out.push_back(static_cast<uint8_t>(0x80 | (run - 3)));
      i += run;
      literal_start = i;
    } else {
      i += run == 0 ? 1 : run;
    }
  }
  flush_literals(length);
  return out;
}

// False for a stored form that does not decode to at most `limit` bytes.
bool Unpack(const uint8_t* data, size_t length, size_t limit, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  while (i < length) {
    const uint8_t c = data[i++];
    if (c < 0x80) {
      const size_t n = static_cast<size_t>(c) + 1;
      if (n > length - i || out->size() + n > limit) return false;
      out->insert(out->end(), data + i, data + i + n);
      i += n;
    } else {
      const size_t n = static_cast<size_t>(c & 0x7F) + 3;
      if (out->size() + n > limit) return false;
      out->insert(out->end(), n, 0);
    }
  }
  return true;
}

// The coarse clock that Linux stamps file modifications with.
constexpr clockid_t kStampClock = CLOCK_REALTIME_COARSE;

bool HasSysAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
}

bool UseTrusted() {
  static const bool trusted = HasSysAdmin();
  return trusted;
}

// Attribute names are case-insensitive and kept in capitals, as NTFS does.
std::string XattrName(bool trusted, std::string_view ea_name) {
  std::string name(trusted ? "trusted.tarnvik.kea." : "user.tarnvik.kea.");
  for (char c : ea_name) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool IsPurgeName(std::string_view name) {
  return name.size() >= sizeof(kPurgePrefix) - 1 &&
         std::equal(
             name.begin(), name.begin() + sizeof(kPurgePrefix) - 1, kPurgePrefix,
             [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
}

// The Linux file behind a handle, kept alive while it is used.
struct Target {
  std::shared_ptr<file_internal::FileObject> object;
  int fd = -1;
};

bool TargetOf(HANDLE handle, Target* target) {
  target->object = file_internal::FileOf(handle);
  if (!target->object || target->object->fd < 0) return false;
  target->fd = target->object->fd;
  return true;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The xattr calls on the descriptor, through its /proc name when the
// descriptor cannot carry them (an O_PATH open). -1 with errno on failure.
ssize_t GetX(int fd, const std::string& name, void* value, size_t size) {
  ssize_t n = fgetxattr(fd, name.c_str(), value, size);
  if (n < 0 && errno == EBADF) n = getxattr(ProcPath(fd).c_str(), name.c_str(), value, size);
  return n;
}
int SetX(int fd, const std::string& name, const void* value, size_t size) {
  int rc = fsetxattr(fd, name.c_str(), value, size, 0);
  if (rc != 0 && errno == EBADF) rc = setxattr(ProcPath(fd).c_str(), name.c_str(), value, size, 0);
  return rc;
}
int RemoveX(int fd, const std::string& name) {
  int rc = fremovexattr(fd, name.c_str());
  if (rc != 0 && errno == EBADF) rc = removexattr(ProcPath(fd).c_str(), name.c_str());
  return rc;
}

bool Unsupported(int err) { return err == ENOTSUP || err == EPERM; }

NTSTATUS FromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return STATUS_DISK_FULL;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    case E2BIG:
    case ERANGE:
      return STATUS_INVALID_PARAMETER;
    case ENOTSUP:
      return STATUS_NOT_SUPPORTED;
    case EBADF:
      return STATUS_INVALID_HANDLE;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

bool SameIdentity(const StoredHeader& h, const struct stat& st) {
  return h.inode == static_cast<uint64_t>(st.st_ino) &&
         h.size == static_cast<uint64_t>(st.st_size) && h.mtime_sec == st.st_mtim.tv_sec &&
         h.mtime_nsec == st.st_mtim.tv_nsec;
}

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The file's status once the stamping clock has passed its modification
// time, so that any later modification gets a different time. Waits at
// most about 10 ms (a modification time further ahead than two ticks is
// taken as it is).
bool StableStatus(int fd, struct stat* st) {
  if (fstat(fd, st) != 0) return false;
  struct timespec resolution {};
  clock_getres(kStampClock, &resolution);
  const int64_t tick = std::max<int64_t>(Nanos(resolution), 1000000);
  struct timespec now {};
  clock_gettime(kStampClock, &now);
  const int64_t mtime = Nanos(st->st_mtim);
  if (mtime < Nanos(now) || mtime > Nanos(now) + 2 * tick) return true;
  for (int i = 0; i < 50; ++i) {
    const struct timespec pause { 0, 200000 };  // 0.2 ms
    nanosleep(&pause, nullptr);
    clock_gettime(kStampClock, &now);
    if (Nanos(now) > mtime) break;
  }
  // The file may have been written meanwhile: describe it as it is now.
  return fstat(fd, st) == 0;
}

// Reads the stored value of an attribute; false with *status when it
// cannot be read, true with `value` empty when there is none.
bool LoadValue(int fd, std::string_view ea_name, std::vector<uint8_t>* value, NTSTATUS* status) {
  value->clear();
  bool trusted = UseTrusted();
  std::string name = XattrName(trusted, ea_name);
  std::vector<uint8_t> stored;
  auto read_value = [&]() -> ssize_t {
    // Sized first: most files hold a few hundred bytes at most. A value
    // that grew in between is read again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const ssize_t size = GetX(fd, name, nullptr, 0);
      if (size < 0) return size;
      stored.resize(static_cast<size_t>(size) + 1);
      const ssize_t n = GetX(fd, name, stored.data(), stored.size());
      if (n >= 0 || errno != ERANGE) return n;
    }
    return -1;
  };
  ssize_t n = read_value();
  if (n < 0 && trusted && errno == ENOTSUP) {
    trusted = false;
    name = XattrName(false, ea_name);
    n = read_value();
  }
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return true;
    *status = FromErrno(errno);
    return false;
  }
  StoredHeader header{};
  if (static_cast<size_t>(n) < sizeof(header)) return true;  // not ours: treated as absent
  std::memcpy(&header, stored.data(), sizeof(header));
  if (header.magic != kMagic) return true;
  if (header.flags & kPurge) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *status = FromErrno(errno);
      return false;
    }
    if (!SameIdentity(header, st)) {
      // The contents changed since the value was set: it is gone, as the
      // file system would have deleted it.
      (void)RemoveX(fd, name);
      return true;
    }
  }
  if (header.flags & kPacked) {
    // A stored form that does not unpack is not ours: treated as absent.
    if (!Unpack(stored.data() + sizeof(header), static_cast<size_t>(n) - sizeof(header), kMaxValue,
                value)) {
      value->clear();
    }
    return true;
  }
  value->assign(stored.begin() + sizeof(header), stored.begin() + n);
  return true;
}

NTSTATUS StoreValue(int fd, std::string_view ea_name, const uint8_t* value, size_t length) {
  const bool purge = IsPurgeName(ea_name);
  if (length == 0) {
    for (bool trusted : {true, false}) {
      if (trusted && !UseTrusted()) continue;
      if (RemoveX(fd, XattrName(trusted, ea_name)) != 0 && errno != ENODATA &&
          !Unsupported(errno)) {
        return FromErrno(errno);
      }
    }
    return STATUS_SUCCESS;
  }
  if (length > kMaxValue) return STATUS_INVALID_PARAMETER;
  StoredHeader header{kMagic, (purge ? kPurge : 0) | kPacked, 0, 0, 0, 0};
  if (purge) {
    struct stat st;
    if (!StableStatus(fd, &st)) return FromErrno(errno);
    header.inode = st.st_ino;
    header.size = static_cast<uint64_t>(st.st_size);
    header.mtime_sec = st.st_mtim.tv_sec;
    header.mtime_nsec = st.st_mtim.tv_nsec;
  }
  const std::vector<uint8_t> packed = Pack(value, length);
  std::vector<uint8_t> stored(sizeof(header) + packed.size());
  std::memcpy(stored.data(), &header, sizeof(header));
  std::memcpy(stored.data() + sizeof(header), packed.data(), packed.size());
  // The file system's limit on one file's attributes (about 4 KiB on ext4)
  // reads as the Windows "too large" answer.
  auto failed = [](int err) {
    return err == ENOSPC || err == E2BIG ? kStatusEaTooLarge : FromErrno(err);
  };
  if (UseTrusted()) {
    if (SetX(fd, XattrName(true, ea_name), stored.data(), stored.size()) == 0) {
      return STATUS_SUCCESS;
    }
    if (errno != ENOTSUP) return failed(errno);
    // A file system without the trusted namespace.
  }
  if (SetX(fd, XattrName(false, ea_name), stored.data(), stored.size()) != 0) {
    return failed(errno);
  }
  return STATUS_SUCCESS;
}

// The valid file-cache value of a file as the driver reads it, or an empty
// one of version 3 (the zeroed fixed part).
NTSTATUS LoadFileCacheValue(HANDLE file, bool requester_protected, std::vector<uint8_t>* value) {
  value->assign(V::ValueLength(0), 0);
  const uint32_t version = V::kVersion;
  std::memcpy(value->data(), &version, sizeof(version));

  std::vector<uint8_t> entry(kKernelEaQueryBufferBytes);
  DWORD returned = 0;
  const NTSTATUS status = FsRtlQueryKernelEaFile(file, V::kName, entry.data(),
                                                 static_cast<DWORD>(entry.size()), &returned);
  if (!NT_SUCCESS(status)) return status;
  V::FullEaHeader ea;
  std::memcpy(&ea, entry.data(), sizeof(ea));
  if (ea.eaNameLength != V::kNameLength ||
      std::memcmp(entry.data() + sizeof(ea), V::kName, V::kNameLength) != 0 ||
      returned < V::ValueLength(0)) {
    return STATUS_SUCCESS;
  }
  // The value itself must hold the fixed part and every signer it
  // announces: an entry of 132 bytes in all has a shorter value, which
  // would otherwise be read past its end.
  const uint8_t* stored = entry.data() + sizeof(ea) + V::kNameLength + 1;
  if (ea.eaValueLength < V::ValueLength(0)) return STATUS_SUCCESS;
  V::Header header;
  std::memcpy(&header, stored, sizeof(header));
  if (header.version != V::kVersion || header.signerCount > V::kMaxSigners ||
      ea.eaValueLength < V::ValueLength(header.signerCount)) {
    return STATUS_SUCCESS;
  }
  const bool marked = (header.flags & V::kProtectedWriter) != 0;
  if (marked != requester_protected) return STATUS_SUCCESS;
  value->assign(stored, stored + V::ValueLength(header.signerCount));
  return STATUS_SUCCESS;
}

bool OnSystemVolume(HANDLE file, NTSTATUS* status) {
  Target target;
  if (!TargetOf(file, &target)) {
    *status = STATUS_INVALID_HANDLE;
    return false;
  }
  WString dos;
  if (!LinuxPathToDos(target.object->linux_path, &dos) || dos.size() < 2 ||
      (dos[0] != u'C' && dos[0] != u'c') || dos[1] != u':') {
    *status = STATUS_NOT_SUPPORTED;
    return false;
  }
  return true;
}

// Copies member `bit` (bytes [offset, offset + size) of the fixed part) from
// the request into the value when the request has it and the value lacks it.
void MergeMember(const uint8_t* request, std::vector<uint8_t>& value, uint32_t bit, size_t offset,
                 size_t size) {
  V::Header in, out;
  std::memcpy(&in, request, sizeof(in));
  std::memcpy(&out, value.data(), sizeof(out));
  if (!(in.flags & bit) || (out.flags & bit)) return;
  std::memcpy(value.data() + offset, request + offset, size);
  out.flags |= bit;
  std::memcpy(value.data() + offsetof(V::Header, flags), &out.flags, sizeof(out.flags));
}

}  // namespace

bool IsAntimalwareProtectedLight(uint8_t protection) {
  // PS_PROTECTION: type in bits 0-2 (1 protected light), signer in bits
  // 4-7 (3 anti-malware).
  return (protection & 7) == 1 && (protection >> 4) == 3;
}

const char* KernelEaNamespace() { return UseTrusted() ? "trusted" : "user"; }

NTSTATUS FsRtlSetKernelEaFile(HANDLE file, const void* buffer, DWORD length) {
  Target target;
  if (!TargetOf(file, &target)) return STATUS_INVALID_HANDLE;
  if (buffer == nullptr || length < sizeof(V::FullEaHeader)) return STATUS_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t offset = 0;
  for (;;) {
    if (length - offset < sizeof(V::FullEaHeader)) return STATUS_INVALID_PARAMETER;
    V::FullEaHeader header;
    std::memcpy(&header, bytes + offset, sizeof(header));
    const size_t needed =
        sizeof(header) + static_cast<size_t>(header.eaNameLength) + 1 + header.eaValueLength;
    if (header.eaNameLength == 0 || needed > length - offset ||
        (header.nextEntryOffset != 0 && header.nextEntryOffset < needed)) {
      return STATUS_INVALID_PARAMETER;
    }
    const char* name = reinterpret_cast<const char*>(bytes + offset + sizeof(header));
    if (name[header.eaNameLength] != '\0' ||
        std::memchr(name, '\0', header.eaNameLength) != nullptr) {
      return STATUS_INVALID_PARAMETER;
    }
    const uint8_t* value = bytes + offset + sizeof(header) + header.eaNameLength + 1;
    const NTSTATUS status = StoreValue(target.fd, std::string_view(name, header.eaNameLength),
                                       value, header.eaValueLength);
    if (!NT_SUCCESS(status)) return status;
    if (header.nextEntryOffset == 0) return STATUS_SUCCESS;
    offset += header.nextEntryOffset;
    if (offset >= length) return STATUS_INVALID_PARAMETER;
  }
}

NTSTATUS FsRtlQueryKernelEaFile(HANDLE file, std::string_view name, void* buffer, DWORD length,
                                DWORD* returned) {
  Target target;
  if (!TargetOf(file, &target)) return STATUS_INVALID_HANDLE;
  if (name.empty() || name.size() > kMaxEaName || buffer == nullptr || returned == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::vector<uint8_t> value;
  NTSTATUS status = STATUS_SUCCESS;
  if (!LoadValue(target.fd, name, &value, &status)) return status;
  const size_t needed = V::FullEntryLength(value.size()) - V::kNameLength + name.size();
  *returned = static_cast<DWORD>(needed);
  if (needed > length) return STATUS_BUFFER_TOO_SMALL;
  V::FullEaHeader header{0, 0, static_cast<uint8_t>(name.size()),
                         static_cast<uint16_t>(value.size())};
  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, &header, sizeof(header));
  std::memcpy(out + sizeof(header), name.data(), name.size());
  out[sizeof(header) + name.size()] = 0;
  if (!value.empty())
    std::memcpy(out + sizeof(header) + name.size() + 1, value.data(), value.size());
  return STATUS_SUCCESS;
}

NTSTATUS FileCacheEaDriverRead(HANDLE file, uint8_t requester_protection, void* reply,
                               DWORD reply_length, DWORD* returned) {
  if (reply == nullptr || returned == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = STATUS_SUCCESS;
  if (!OnSystemVolume(file, &status)) return status;
  if (reply_length < V::kMaxValueLength) return STATUS_BUFFER_TOO_SMALL;
  std::vector<uint8_t> value;
  status = LoadFileCacheValue(file, IsAntimalwareProtectedLight(requester_protection), &value);
  if (!NT_SUCCESS(status)) return status;
  V::Header header;
  std::memcpy(&header, value.data(), sizeof(header));
  if ((header.flags & V::kMemberBits) == 0) return STATUS_NOT_FOUND;
  std::memcpy(reply, value.data(), value.size());
  *returned = static_cast<DWORD>(value.size());
  return STATUS_SUCCESS;
}

NTSTATUS FileCacheEaDriverWrite(HANDLE file, uint8_t requester_protection, const void* request,
                                DWORD length) {
  // One merge at a time, so that two writers in this process cannot lose
  // each other's members between loading and setting the value.
  static std::mutex merge_lock;
  if (request == nullptr || length < V::ValueLength(0)) return STATUS_BUFFER_TOO_SMALL;
  const auto* in = static_cast<const uint8_t*>(request);
  V::Header header;
  std::memcpy(&header, in, sizeof(header));
  if (header.version != V::kVersion || header.signerCount > V::kMaxSigners ||
      (header.signerCount != 0 && !(header.flags & V::kHasSigners))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (length < V::ValueLength(header.signerCount)) return STATUS_BUFFER_TOO_SMALL;
  if (length > V::kMaxValueLength + 8) return STATUS_BUFFER_OVERFLOW;
  if ((header.flags & V::kMemberBits) == 0) return STATUS_SUCCESS;

  NTSTATUS status = STATUS_SUCCESS;
  if (!OnSystemVolume(file, &status)) return status;
  const bool requester_protected = IsAntimalwareProtectedLight(requester_protection);
  std::lock_guard<std::mutex> hold(merge_lock);
  if ((header.flags & V::kProtectedWriter) && !requester_protected) return STATUS_ACCESS_DENIED;
  std::vector<uint8_t> value;
  status = LoadFileCacheValue(file, requester_protected, &value);
  if (!NT_SUCCESS(status)) return status;

  MergeMember(in, value, V::kHasMd5, offsetof(V::Header, md5), sizeof(header.md5));
  MergeMember(in, value, V::kHasSha1, offsetof(V::Header, sha1), sizeof(header.sha1));
  MergeMember(in, value, V::kHasSha256, offsetof(V::Header, sha256), sizeof(header.sha256));
  MergeMember(in, value, V::kHasCatalogSha1, offsetof(V::Header, catalogSha1),
              sizeof(header.catalogSha1));
  MergeMember(in, value, V::kHasCatalogSha256, offsetof(V::Header, catalogSha256),
              sizeof(header.catalogSha256));
  V::Header merged;
  std::memcpy(&merged, value.data(), sizeof(merged));
  if ((header.flags & V::kHasSigners) && !(merged.flags & V::kHasSigners)) {
    merged.flags |= V::kHasSigners;
    merged.signerCount = header.signerCount;
    value.resize(V::ValueLength(header.signerCount));
    std::memcpy(value.data() + sizeof(V::Header), in + sizeof(V::Header),
                sizeof(V::SignerRecord) * header.signerCount);
  }
  merged.flags = (merged.flags & ~V::kProtectedWriter) | (header.flags & V::kProtectedWriter);
  merged.reserved = 0;
  std::memcpy(value.data(), &merged, sizeof(merged));

  // One full entry: header, name, terminator, value.
  std::vector<uint8_t> entry(V::FullEntryLength(value.size()));
  const V::FullEaHeader ea{0, 0, static_cast<uint8_t>(V::kNameLength),
                           static_cast<uint16_t>(value.size())};
  std::memcpy(entry.data(), &ea, sizeof(ea));
  std::memcpy(entry.data() + sizeof(ea), V::kName, V::kNameLength + 1);
  std::memcpy(entry.data() + sizeof(ea) + V::kNameLength + 1, value.data(), value.size());
  return FsRtlSetKernelEaFile(file, entry.data(), static_cast<DWORD>(entry.size()));
}

}  // namespace winemu

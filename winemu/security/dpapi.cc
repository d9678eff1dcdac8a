#include "winemu/security/dpapi.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

constexpr BYTE kBlobVersion = 1;
constexpr BYTE kScopeUser = 0;
constexpr BYTE kScopeMachine = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = 2;
constexpr size_t kOverheadBytes = kHeaderBytes + kNonceBytes + kTagBytes;
constexpr DWORD kKnownFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;
// The cipher takes int lengths: data goes through it in pieces of this size.
constexpr size_t kUpdatePiece = size_t{1} << 30;

constexpr char16_t kKeyDirectory[] = u"C:\\ProgramData\\TarnvikKovagard\\dpapi";

BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// 32 key bytes that are wiped when they go out of scope.
struct Key {
  uint8_t bytes[kKeyBytes] = {};
  ~Key() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

std::string KeyDirectory() {
  std::string linux_dir;
  if (!DosPathToLinux(kKeyDirectory, &linux_dir)) return std::string();
  return linux_dir;
}

std::string KeyFileName(bool machine_scope) {
  if (machine_scope) return "machine.key";
  return "user-" + std::to_string(static_cast<unsigned long>(::geteuid())) + ".key";
}

// Creates the missing components of `dir`: the parents with 0755, the last
// one with 0700. Then the last one must be a real directory owned by the
// caller with no group or other permissions (one of ours with wider ones is
// narrowed). Sets the last error and returns false otherwise.
bool EnsurePrivateDirectory(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

enum class ReadResult { kRead, kMissing, kFailed };

// Reads the key file at `path`: a regular file (not a link) owned by the
// caller, readable by no one else, of exactly 32 bytes.
ReadResult ReadKeyFile(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    SetLastErrorFromErrno(errno == ELOOP ? EACCES : errno);
    return ReadResult::kFailed;
  }
  ReadResult result = ReadResult::kRead;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    result = ReadResult::kFailed;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    result = ReadResult::kFailed;
  } else if (st.st_size != static_cast<off_t>(kKeyBytes)) {
    SetLastError(ERROR_INVALID_DATA);
    result = ReadResult::kFailed;
  } else {
    size_t got = 0;
    while (got < kKeyBytes) {
      ssize_t n = ::read(fd, key.bytes + got, kKeyBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != kKeyBytes) {
      SetLastError(ERROR_INVALID_DATA);
      result = ReadResult::kFailed;
    }
  }
  ::close(fd);
  return result;
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Moves `from` to `to` unless `to` exists (EEXIST then). Uses the
// no-replace rename, and a hard link where the file system lacks it.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Writes a fresh key under a temporary name and renames it into place.
// Returns true when a key was installed at `path`; false with *raced set
// when another process installed one first (read that one); false with the
// last error set on failure.
bool CreateKeyFile(const std::string& dir, const std::string& path, bool* raced) {
  *raced = false;
  Key fresh;
  uint8_t suffix[8];
  if (RAND_bytes(fresh.bytes, kKeyBytes) != 1 || RAND_bytes(suffix, sizeof(suffix)) != 1) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  char hex[2 * sizeof(suffix) + 1];
  for (size_t i = 0; i < sizeof(suffix); ++i) std::snprintf(hex + 2 * i, 3, "%02x", suffix[i]);
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + hex;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, fresh.bytes, kKeyBytes) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    SetLastErrorFromErrno(saved == 0 ? EIO : saved);
    return false;
  }
  int err = RenameNoReplace(temp, path);
  if (err != 0) {
    ::unlink(temp.c_str());
    if (err == EEXIST) {
      *raced = true;
    } else {
      SetLastErrorFromErrno(err);
    }
    return false;
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

// The scope's key; with `create` a missing key is made. Sets the last error
// and returns false on failure (ERROR_INVALID_DATA for a missing key when
// not creating: nothing can have been protected with it).
bool LoadKey(bool machine_scope, bool create, Key& key) {
  std::string dir = KeyDirectory();
  if (dir.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::string path = dir + "/" + KeyFileName(machine_scope);
  if (create && !EnsurePrivateDirectory(dir)) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (ReadKeyFile(path, key)) {
      case ReadResult::kRead:
        return true;
      case ReadResult::kFailed:
        return false;
      case ReadResult::kMissing:
        break;
    }
    if (!create) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    bool raced = false;
    if (!CreateKeyFile(dir, path, &raced) && !raced) return false;
  }
  SetLastError(ERROR_INVALID_DATA);
  return false;
}

bool BlobArgumentsValid(const DATA_BLOB* data_in, const DATA_BLOB* entropy,
                        const DATA_BLOB* data_out) {
  if (data_in == nullptr || data_out == nullptr) return false;
  if (data_in->cbData != 0 && data_in->pbData == nullptr) return false;
  if (entropy != nullptr && entropy->cbData != 0 && entropy->pbData == nullptr) return false;
  return true;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Feeds the additional data (header, then entropy) and runs the cipher over
// `length` bytes in pieces. False when a library step fails.
bool RunGcm(EVP_CIPHER_CTX* ctx, bool encrypt, const BYTE* header, const DATA_BLOB* entropy,
            const BYTE* in, size_t length, BYTE* out) {
  int written = 0;
  auto update = [&](BYTE* to, const BYTE* from, size_t n) {
    return encrypt ? EVP_EncryptUpdate(ctx, to, &written, from, static_cast<int>(n)) == 1
                   : EVP_DecryptUpdate(ctx, to, &written, from, static_cast<int>(n)) == 1;
  };
  if (!update(nullptr, header, kHeaderBytes)) return false;
  if (entropy != nullptr && entropy->cbData != 0) {
    for (size_t done = 0; done < entropy->cbData;) {
      size_t n = entropy->cbData - done < kUpdatePiece ? entropy->cbData - done : kUpdatePiece;
      if (!update(nullptr, entropy->pbData + done, n)) return false;
      done += n;
    }
  }
  for (size_t done = 0; done < length;) {
    size_t n = length - done < kUpdatePiece ? length - done : kUpdatePiece;
    if (!update(out + done, in + done, n) || written != static_cast<int>(n)) return false;
    done += n;
  }
  return true;
}

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* data_in, const char16_t* /*description*/,
                      const DATA_BLOB* entropy, void* /*reserved*/,
                      const CRYPTPROTECT_PROMPTSTRUCT* /*prompt*/, DWORD flags,
                      DATA_BLOB* data_out) {
  if (!BlobArgumentsValid(data_in, entropy, data_out) || (flags & ~kKnownFlags) != 0 ||
      data_in->cbData > 0xFFFFFFFFu - kOverheadBytes) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const bool machine_scope = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
  Key key;
  if (!LoadKey(machine_scope, true, key)) return 0;

  const size_t length = data_in->cbData;
  const size_t blob_length = length + kOverheadBytes;
  BYTE* blob = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, blob_length));
  if (blob == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  blob[0] = kBlobVersion;
  blob[1] = machine_scope ? kScopeMachine : kScopeUser;
  BYTE* nonce = blob + kHeaderBytes;
  BYTE* cipher_text = nonce + kNonceBytes;
  BYTE* tag = cipher_text + length;

  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int final_length = 0;
  bool ok = ctx && RAND_bytes(nonce, kNonceBytes) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
            RunGcm(ctx.get(), true, blob, entropy, data_in->pbData, length, cipher_text) &&
            EVP_EncryptFinal_ex(ctx.get(), tag, &final_length) == 1 && final_length == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) {
    LocalFree(blob);
    return Fail(ERROR_GEN_FAILURE);
  }
  data_out->pbData = blob;
  data_out->cbData = static_cast<DWORD>(blob_length);
  return 1;
}

BOOL CryptUnprotectData(const DATA_BLOB* data_in, char16_t** description, const DATA_BLOB* entropy,
                        void* /*reserved*/, const CRYPTPROTECT_PROMPTSTRUCT* /*prompt*/,
                        DWORD flags, DATA_BLOB* data_out) {
  if (!BlobArgumentsValid(data_in, entropy, data_out) || (flags & ~kKnownFlags) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (data_in->cbData < kOverheadBytes || data_in->pbData[0] != kBlobVersion ||
      (data_in->pbData[1] != kScopeUser && data_in->pbData[1] != kScopeMachine)) {
    return Fail(ERROR_INVALID_DATA);
  }
  const bool machine_scope = data_in->pbData[1] == kScopeMachine;
  Key key;
  if (!LoadKey(machine_scope, false, key)) return 0;

  const BYTE* nonce = data_in->pbData + kHeaderBytes;
  const BYTE* cipher_text = nonce + kNonceBytes;
  const size_t length = data_in->cbData - kOverheadBytes;
  BYTE tag[kTagBytes];
  std::memcpy(tag, cipher_text + length, kTagBytes);
  BYTE* plain = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, length));
  if (plain == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);

  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  BYTE tail[EVP_MAX_BLOCK_LENGTH];
  int final_length = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
            RunGcm(ctx.get(), false, data_in->pbData, entropy, cipher_text, length, plain) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), tail, &final_length) == 1 && final_length == 0;
  if (!ok) {
    // Unauthenticated bytes never leave: wiped before release.
    OPENSSL_cleanse(plain, length);
    LocalFree(plain);
    return Fail(ERROR_INVALID_DATA);
  }
  if (description != nullptr) *description = nullptr;
  data_out->pbData = plain;
  data_out->cbData = static_cast<DWORD>(length);
  return 1;
}

std::string DpapiKeyFilePath(bool machine_scope) {
  std::string dir = KeyDirectory();
  if (dir.empty()) return std::string();
  return dir + "/" + KeyFileName(machine_scope);
}

}  // namespace winemu

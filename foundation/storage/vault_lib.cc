/*
 * Stores named values as encrypted files in one directory, under names and keys that both derive
 * from a 32-byte random seed kept in that directory. Open builds the shared instance, and
 * Initialize prepares the directory, the lock file and the seed before other calls are accepted. A
 * write goes from SetKey through KeyFilePath, Encrypt and WriteFileAtomic, which renames a
 * finished temporary file over the old one; ReadKey takes the path back through ReadFile and
 * Decrypt. Threads are kept apart by lock_ and processes by a lock on the lock file, taken in that
 * order. Losing or changing the seed makes the stored values unreachable, since neither their
 * names nor their keys can be computed again.
 */
#include "foundation/storage/vault_lib.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "document/buffer.h"
#include "document/json/json_deserializer.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "document/values/quorvel_map.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/internal/owner_only_file.h"
#include "platform/files/file.h"
#include "platform/files/file_lock.h"
#include "platform/files/platform_file.h"
#include "platform/generic_utils.h"
#include "platform/hashing/platform_hash.h"
#include "platform/install_layout.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/base/format.h"
#include "winemu/files/file_api.h"

namespace {

// These names share the directory with the values. Values are named by 64 hex digits, so neither
// the dotted names nor a name with the temporary suffix can collide with one.
constexpr char16_t kSeedName[] = u".seed";
constexpr char16_t kLockName[] = u".lock";
constexpr char16_t kTempSuffix[] = u"-vault.tmp";
// The 12-byte vector and the 16-byte tag that AES-GCM adds, 28 bytes in all. Decrypt uses the sum
// to find records too short to hold any ciphertext.
constexpr size_t kGcmOverhead = 12 + 16;

// The process-wide instance and the lock that guards it.
struct Instance {
  Mutex::SrwLock lock;
  std::shared_ptr<Vault> vault;
};

Instance& TheInstance() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe, so Open needs no earlier setup call.
  static Instance instance;
  return instance;
}

bool SystemMove(const char16_t* from, const char16_t* to, uint32_t flags) {
  return winemu::MoveFileExW(from, to, flags);
}

// Atomic because SetMoveFunctionForTesting may swap the function while other threads load it. Both
// the seed rename and the value renames go through it.
std::atomic<Vault::MoveFunction> g_move{&SystemMove};

bool MoveReplacing(const WString& from, const WString& to) {
  // Replacing is what lets a rename overwrite an existing value; the seed rename passes no flags
  // and so lacks this right.
  return g_move.load()(from.c_str(), to.c_str(),
                       winemu::MOVEFILE_REPLACE_EXISTING | winemu::MOVEFILE_COPY_ALLOWED);
}

// What a path names, read once.
enum class PathState { kMissing, kRegularFile, kOther, kQueryFailed };

// Writes *error on failure alone, for a missing path too, and leaves it as it was on success. A
// null error is accepted.
PathState QueryPath(const WString& path, winemu::DWORD* error) {
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  if (attributes == winemu::INVALID_FILE_ATTRIBUTES) {
    // Read straight after the failing call, since a later system call could overwrite the thread's
    // last error.
    const winemu::DWORD code = winemu::GetLastError();
    if (error != nullptr) *error = code;
    // Both codes mean absence: either the last component or a folder above it is not there. Other
    // codes, such as access denied, become kQueryFailed, so that an unreadable file is not taken
    // for a missing one.
    if (code == winemu::ERROR_FILE_NOT_FOUND || code == winemu::ERROR_PATH_NOT_FOUND) {
      return PathState::kMissing;
    }
    return PathState::kQueryFailed;
  }
  // A link or junction counts as not regular even when its target is an ordinary file, so callers
  // refuse it instead of working on whatever it points to.
  constexpr winemu::DWORD kNotRegular = winemu::FILE_ATTRIBUTE_DIRECTORY |
                                        winemu::FILE_ATTRIBUTE_REPARSE_POINT |
                                        winemu::FILE_ATTRIBUTE_DEVICE;
  return (attributes & kNotRegular) != 0 ? PathState::kOther : PathState::kRegularFile;
}

bool IsPlainDirectory(const WString& path) {
  // False for a missing path and for a failed query as well as for a file or a junction, so a
  // false result alone does not say that the directory is absent.
  const winemu::DWORD attributes = winemu::GetFileAttributesW(path.c_str());
  return attributes != winemu::INVALID_FILE_ATTRIBUTES &&
         (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

WString WithoutTrailingSeparators(WString path) {
  while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  return path;
}

WString Join(const WString& directory, const WString& name) {
  WString out;
  // Plain concatenation stands in when the library join fails, so callers get a path in either
  // case and need no error branch.
  if (GenericUtils::JoinPath(directory, name, out) != kStatusSuccess)
    return directory + u"\\" + name;
  return out;
}

std::string Narrow(const WString& text) {
  // Used for log text alone, which is why a failed conversion is ignored.
  std::string out;
  (void)StringLib::WideToUtf8(text, out);
  return out;
}

// The UTC time of now as "yyyy-mm-ddThh:mm:ss.mmmZ"; empty (traced) when
// the time cannot be broken down.
std::string FormatTimestampNow() {
  std::string text = TimeLib::FileTimeValueToIsoText(winemu::GetSystemTimeAsFileTime());
  if (text.empty()) TK_TRACE_SET(kStatusExternalFailure);
  return text;
}

// The checks an operation makes before anything else, in this order: the
// vault is initialized, then its arguments are usable (kStatusInvalidState,
// then kStatusInvalidParameter). The refusal is traced.
NimboStatus CheckCall(bool initialized, bool arguments_usable) {
  NimboStatus status = kStatusSuccess;
  if (!initialized) {
    status = kStatusInvalidState;
  } else if (!arguments_usable) {
    status = kStatusInvalidParameter;
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// A random (version 4) UUID in its 36-character lower-case text form.
NimboStatus NewUuidText(std::string& out) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) return kStatusAnExpectedGoodPointerWasInvalid;
  uint8_t bytes[16];
  const NimboStatus status = crypto->RandomBytes(bytes, sizeof(bytes));
  if (status != kStatusSuccess) return status;
  // The high four bits of byte 6 become the version and the top two bits of byte 8 the variant.
  // For example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  if (StringLib::BytesToHex(bytes, sizeof(bytes), hex) != kStatusSuccess)
    return kStatusExternalFailure;
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12; with four hyphens that makes 36
  // characters.
  out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
        hex.substr(16, 4) + "-" + hex.substr(20);
  return kStatusSuccess;
}

void Wipe(void* data, size_t length) {
  // OPENSSL_cleanse is used because a plain memset on memory that is about to die may be removed
  // by the optimiser.
  if (length != 0) OPENSSL_cleanse(data, length);
}

void Wipe(std::string& text) {
  // The bytes must be overwritten before clear(), which sets the size to zero and leaves the old
  // characters in the buffer.
  Wipe(text.data(), text.size());
  text.clear();
}

}  // namespace

Vault::~Vault() {
  // The seed and the cached keys are the long-lived secrets of the object, so both are overwritten
  // before its memory is given back.
  Wipe(seed_, sizeof(seed_));
  Mutex::LockGuard hold(key_cache_lock_);
  Wipe(key_cache_, sizeof(key_cache_));
}

// ---- The process-wide instance ----------------------------------------------

std::shared_ptr<Vault> Vault::Open(NimboStatus* status) {
  Instance& instance = TheInstance();
  if (status != nullptr) *status = kStatusSuccess;
  {
    // Fast path: once the instance exists, callers share the lock and do not hold each other up.
    Mutex::SrwLockGuard shared(instance.lock, Mutex::SrwMode::kShared);
    if (instance.vault) return instance.vault;
  }
  Mutex::SrwLockGuard exclusive(instance.lock, Mutex::SrwMode::kExclusive);
  // Checked again because another thread may have built the instance between the release of the
  // shared lock and the grant of the exclusive one.
  if (instance.vault) return instance.vault;
  std::shared_ptr<Vault> vault = std::make_shared<Vault>();
  instance.vault = vault;
  vault->lock_.LockExclusive();
  const NimboStatus result = vault->Initialize();
  vault->lock_.Unlock();
  if (result != kStatusSuccess) {
    // A failed instance is dropped, so the next Open starts afresh instead of handing out a vault
    // without a seed.
    instance.vault.reset();
    if (status != nullptr) *status = result;
    TK_TRACE_CLEANUP(result);
    return {};
  }
  return vault;
}

void Vault::ResetForTesting() {
  Instance& instance = TheInstance();
  Mutex::SrwLockGuard exclusive(instance.lock, Mutex::SrwMode::kExclusive);
  // Releases just this reference. Callers that still hold the old vault keep it alive, while the
  // next Open builds a new one that reads the seed from disk again.
  instance.vault.reset();
}

void Vault::SetMoveFunctionForTesting(MoveFunction move) {
  // Null restores the system function, which keeps g_move callable without a null check.
  g_move.store(move != nullptr ? move : &SystemMove);
}

// ---- Initialisation -------------------------------------------------------------

NimboStatus Vault::Initialize() {
  // The order matters: the directory must exist before the lock file can be made in it, and the
  // lock must be held before the seed is looked at.
  NimboStatus status = PrepareDirectory();
  if (status != kStatusSuccess) return status;

  lock_path_ = Join(directory_, kLockName);
  switch (QueryPath(lock_path_, nullptr)) {
    case PathState::kMissing: {
      Vantrell::File lock_file;
      status = PlatformFile::CreateNew(lock_file, lock_path_, FileAccessKind::Write,
                                       PlatformFile::DefaultShareMode);
      lock_file.Close();
      if (status == kStatusSuccess) {
        // Restricted by the process that created the file; one that loses the creation race leaves
        // this to the winner.
        status = foundation_internal::RestrictToOwner(lock_path_);
      } else if (status == kStatusAlreadyExists) {
        // Another process made it meanwhile.
        status = kStatusSuccess;
      }
      if (status != kStatusSuccess) {
        TK_TRACE_CLEANUP(status);
        return status;
      }
      break;
    }
    case PathState::kRegularFile:
      break;
    // A directory, a link or a failed query at the lock path ends the open, as no lock could be
    // relied on there.
    default:
      TK_TRACE_CLEANUP(kStatusFailedToInitialize);
      return kStatusFailedToInitialize;
  }

  // Held exclusively (never waiting) while the seed is read or made, so
  // that two processes never make two seeds.
  Mutex::FileLock::Ptr file_lock;
  Mutex::FileLock::Create(file_lock, lock_path_);
  // The first argument asks for exclusive access and the second for waiting. If another process
  // holds the lock at this moment, the open fails with the lock's status and the caller may try
  // again.
  status = file_lock->Lock(true, false);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  seed_path_ = Join(directory_, kSeedName);
  status = LoadOrCreateSeed();
  (void)file_lock->Unlock();
  if (status != kStatusSuccess) {
    // A short read may have left part of the seed in memory, so the buffer is cleared before the
    // failure is reported.
    Wipe(seed_, sizeof(seed_));
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // Set last, because CheckCall and the other guards rely on it to mean that the paths and the
  // seed are ready.
  initialized_ = true;
  return kStatusSuccess;
}

NimboStatus Vault::PrepareDirectory() {
  // The state directory and the vault directory both carry the protected
  // descriptor; a state directory that cannot be made fails the open.
  const WString state = WithoutTrailingSeparators(InstallLib::GetStateDirectoryPath());
  if (!IsPlainDirectory(state)) {
    const NimboStatus status = InstallLib::CreateProtectedDirectory(state);
    // A concurrent creator may have won the race; only a missing directory
    // is a failure.
    if (status != kStatusSuccess && !IsPlainDirectory(state)) {
      TK_LOG(kLogError, "Failed to create state directory: %s", Narrow(state).c_str());
      TK_TRACE_CLEANUP(status);
      return status;
    }
  }
  directory_ = Join(state, InstallLib::kVaultFolder);

  winemu::DWORD error = 0;
  switch (QueryPath(directory_, &error)) {
    case PathState::kMissing: {
      const NimboStatus status = InstallLib::CreateProtectedDirectory(directory_);
      // Success is judged by the directory being there, so losing a creation race to another
      // process does not count as a failure.
      if (status != kStatusSuccess && !IsPlainDirectory(directory_)) {
        TK_LOG(kLogError, "Failed to create vault directory: %s", Narrow(directory_).c_str());
        TK_TRACE_CLEANUP(kStatusFailedToInitialize);
        return kStatusFailedToInitialize;
      }
      return kStatusSuccess;
    }
    // QueryPath reports directories as kOther, so a healthy vault directory arrives here. A
    // junction gets here too but fails the plain-directory test, and a regular file goes to the
    // default branch.
    case PathState::kOther:
      if (IsPlainDirectory(directory_)) {
        // An existing vault directory gets the protected descriptor again,
        // so one made with inherited security by an older build is closed.
        const NimboStatus status = InstallLib::CreateProtectedDirectory(directory_);
        // A failure to apply the descriptor again is traced and the open goes on with the existing
        // directory.
        if (status != kStatusSuccess) TK_TRACE_SET(status);
        return kStatusSuccess;
      }
      [[fallthrough]];
    default:
      TK_LOG(kLogError, "Failed to validate existing vault directory: %s",
             Narrow(directory_).c_str());
      TK_TRACE_CLEANUP(kStatusFailedToInitialize);
      return kStatusFailedToInitialize;
  }
}

NimboStatus Vault::LoadOrCreateSeed() {
  switch (QueryPath(seed_path_, nullptr)) {
    case PathState::kRegularFile: {
      Vantrell::File seed_file;
      const NimboStatus status =
          PlatformFile::Open(seed_file, false, seed_path_, FileAccessKind::ReadNoOplock, false,
                             PlatformFile::DefaultShareMode, false);
      if (status != kStatusSuccess) return status;
      // A longer file is accepted; only its first 32 bytes are the seed.
      const int64_t read = seed_file.Read(seed_, kSeedLength, true);
      // A file of 20 bytes, say, is refused and not replaced by a new seed, since a new seed would
      // cut off the values stored under the old one.
      if (read != static_cast<int64_t>(kSeedLength)) return kStatusFailedToReadFile;
      TK_LOG(kLogDebug, "Vault initialized with existing seed file");
      return kStatusSuccess;
    }
    case PathState::kMissing: {
      TK_LOG(kLogDebug, "Vault seed file not found, creating a new one");
      CryptoLib* crypto = CryptoLib::GetInstance();
      if (crypto == nullptr) return kStatusAnExpectedGoodPointerWasInvalid;
      NimboStatus status = crypto->RandomBytes(seed_, kSeedLength);
      if (status != kStatusSuccess) return status;
      // Written under a temporary name and renamed into place, so that a
      // seed file is always complete: a cut-short seed would lock every
      // later start out of the vault.
      WString temp;
      status = WriteTempFile(seed_, kSeedLength, temp);
      if (status != kStatusSuccess) return status;
      // Without the replace flag the rename fails if a seed file has appeared meanwhile, so an
      // existing seed is not overwritten here.
      if (!g_move.load()(temp.c_str(), seed_path_.c_str(), 0)) {
        (void)Vantrell::File::DeleteFile(temp);
        return kStatusFileWriteFailed;
      }
      return kStatusSuccess;
    }
    // A failed query must not be treated as a missing seed; making a new one then would orphan the
    // stored values.
    default:
      return kStatusFailedToInitialize;
  }
}

// ---- Keys and encryption ------------------------------------------------------------

NimboStatus Vault::KeyFilePath(const char* key, size_t key_length, WString& path) const {
  // The length limit exists because the hash update takes a 32-bit length; a longer key would be
  // cut by the cast and share a name with another key.
  NimboStatus status =
      CheckCall(initialized_, key != nullptr && key_length != 0 && key_length <= UINT32_MAX);
  if (status != kStatusSuccess) return status;
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (!hash) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  // The name is SHA-256 over the seed followed by the key. The same key thus maps to the same file
  // on each call, while a directory listing does not show key names, and a vault with another seed
  // uses other names.
  status = PlatformHash::Update(*hash, seed_, kSeedLength);
  if (status == kStatusSuccess) {
    status = PlatformHash::Update(*hash, key, static_cast<uint32_t>(key_length));
  }
  std::string hex;
  if (status == kStatusSuccess) status = PlatformHash::FinishAsHex(*hash, hex);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  path = Join(directory_, StringLib::ToWide(hex));
  return kStatusSuccess;
}

// Derives the AES key from the seed and a salt. With new_salt the salt is an output, filled with
// random bytes; without it the salt is an input, taken from a stored record. The caller owns the
// key buffer and must wipe it.
NimboStatus Vault::DeriveKey(uint8_t key[kKeyLength], uint8_t salt[kSaltLength],
                             bool new_salt) const {
  if (!initialized_) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) {
    TK_TRACE_CLEANUP(kStatusAnExpectedGoodPointerWasInvalid);
    return kStatusAnExpectedGoodPointerWasInvalid;
  }
  NimboStatus status = kStatusSuccess;
  if (new_salt) status = crypto->RandomBytes(salt, kSaltLength);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // A fresh random salt cannot be expected in the cache, so the search is made for stored salts
  // alone.
  if (!new_salt) {
    Mutex::LockGuard hold(key_cache_lock_);
    for (const CachedKey& cached : key_cache_) {
      if (cached.used && CRYPTO_memcmp(cached.salt, salt, kSaltLength) == 0) {
        std::memcpy(key, cached.key, kKeyLength);
        return kStatusSuccess;
      }
    }
  }
  // Runs with the cache lock released, because the iterations are slow and other threads may find
  // their key meanwhile. Two threads may derive the same key at once and fill two slots with it,
  // which costs a slot but changes no result.
  status = crypto->Pbkdf2(reinterpret_cast<const char*>(seed_), kSeedLength, salt,
                          static_cast<int>(kSaltLength), HashKind::Sha256, kPbkdf2Iterations, key,
                          static_cast<int>(kKeyLength));
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  Mutex::LockGuard hold(key_cache_lock_);
  // The slots are filled in a ring, so once all are used the oldest entry is overwritten. Keys of
  // new salts go in too, which lets a value just written be read back without a second derivation.
  CachedKey& slot = key_cache_[key_cache_next_];
  key_cache_next_ = (key_cache_next_ + 1) % kCachedKeys;
  std::memcpy(slot.salt, salt, kSaltLength);
  std::memcpy(slot.key, key, kKeyLength);
  slot.used = true;
  return kStatusSuccess;
}

NimboStatus Vault::Encrypt(const uint8_t* plaintext, size_t length,
                           std::vector<uint8_t>& out) const {
  NimboStatus status = CheckCall(initialized_, plaintext != nullptr && length != 0);
  if (status != kStatusSuccess) return status;
  // A new salt for each call gives each record its own key, even when the same value is written
  // twice.
  uint8_t key[kKeyLength];
  uint8_t salt[kSaltLength];
  status = DeriveKey(key, salt, true);
  Buffer sealed;
  if (status == kStatusSuccess) {
    status = CryptoLib::GetInstance()->AesGcmEncrypt(key, plaintext, length, sealed);
  }
  // Placed before the status check so that the key is wiped on the failure path as well.
  Wipe(key, sizeof(key));
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // The salt is stored in the clear in front of the sealed bytes, because Decrypt needs it before
  // it can derive the key.
  out.assign(salt, salt + kSaltLength);
  out.insert(out.end(), sealed.Data(), sealed.Data() + sealed.Size());
  return kStatusSuccess;
}

// Undoes Encrypt and then unpacks the JSON record. The result in out is replaced after the last
// step has succeeded, so a failure leaves it as the caller passed it.
NimboStatus Vault::Decrypt(const uint8_t* bytes, size_t length, VaultEntry& out) const {
  NimboStatus status = CheckCall(initialized_, bytes != nullptr && length > kSaltLength);
  if (status != kStatusSuccess) return status;
  // A record of salt plus 28 bytes is refused here; one byte more is the shortest that reaches
  // decryption.
  if (length <= kSaltLength + kGcmOverhead) {
    // No ciphertext behind the salt, vector and tag.
    TK_TRACE_CLEANUP(kStatusDecryptionFailed);
    return kStatusDecryptionFailed;
  }
  uint8_t key[kKeyLength];
  uint8_t salt[kSaltLength];
  std::memcpy(salt, bytes, kSaltLength);
  status = DeriveKey(key, salt, false);
  Buffer plaintext;
  // This buffer will hold the whole record, value included, so it is set to wipe itself before
  // anything is written to it.
  plaintext.wipeOnFree = true;
  if (status == kStatusSuccess) {
    status = CryptoLib::GetInstance()->AesGcmDecrypt(key, bytes + kSaltLength, length - kSaltLength,
                                                     plaintext);
  }
  Wipe(key, sizeof(key));
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  Quorvel::QuorvelMap record;
  status = Quorvel::JsonDeserializer::Deserialize(plaintext.View(), record, 1);
  std::string encoded;
  std::string timestamp;
  // "v" carries the value in Base64 and "t" the time of writing, the same two names that SetKey
  // stores. A record without either one is an error.
  if (status == kStatusSuccess) status = record.GetString("v", encoded);
  if (status == kStatusSuccess) status = record.GetString("t", timestamp);
  std::vector<uint8_t> value;
  if (status == kStatusSuccess) {
    status = StringLib::Base64Decode(encoded.data(), encoded.size(), value);
  }
  // The Base64 text is as secret as the value, so it is wiped on both paths.
  Wipe(encoded);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  out.value = std::move(value);
  out.timestamp = std::move(timestamp);
  return kStatusSuccess;
}

// ---- Files ----------------------------------------------------------------------------

NimboStatus Vault::FileExists(const WString& path, bool& exists) const {
  exists = false;
  if (path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  for (int query = 0; query < kExistenceQueries; ++query) {
    winemu::DWORD error = 0;
    switch (QueryPath(path, &error)) {
      case PathState::kMissing:
        return kStatusSuccess;
      case PathState::kRegularFile:
        exists = true;
        return kStatusSuccess;
      case PathState::kOther:
        // Something does occupy the path, so exists is true although the status is an error.
        // Callers must check the status before they use the flag.
        exists = true;
        TK_TRACE_CLEANUP(kStatusInvalidFile);
        return kStatusInvalidFile;
      case PathState::kQueryFailed:
        TK_LOG(kLogDebug, "Error occurred checking for file existence: %ws, %s (%d)", path.c_str(),
               Logging::SystemStatusText(error), static_cast<int>(error));
        // Waits between queries but not after the last one, where the delay would gain nothing.
        if (query + 1 < kExistenceQueries) winemu::Sleep(kRetryDelayMs);
        break;
    }
  }
  // Reached when each query failed. Reporting an error here keeps an unreadable value from looking
  // like an absent one.
  TK_TRACE_CLEANUP(kStatusInvalidFile);
  return kStatusInvalidFile;
}

NimboStatus Vault::NewTempPath(WString& path) const {
  std::string uuid;
  const NimboStatus status = NewUuidText(uuid);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  // The file is made in the vault directory itself, so the later rename stays within one
  // directory. The name has 46 characters: 36 for the UUID and 10 for the suffix.
  path = Join(directory_, StringLib::ToWide(uuid) + kTempSuffix);
  return kStatusSuccess;
}

NimboStatus Vault::WriteNewFile(const WString& path, const uint8_t* bytes, size_t length) const {
  Vantrell::File file;
  NimboStatus status =
      PlatformFile::CreateNew(file, path, FileAccessKind::Write, PlatformFile::DefaultShareMode);
  // Returns before the cleanup below, because a file that could not be created may belong to
  // someone else and must not be deleted.
  if (status != kStatusSuccess) return status;
  // Owner-only before the first secret byte lands in it.
  status = foundation_internal::RestrictToOwner(path);
  if (status == kStatusSuccess && file.Write(bytes, length) != static_cast<int64_t>(length)) {
    status = kStatusFileWriteFailed;
  }
  // The bytes reach the disk before the file is renamed over a value, so a
  // power cut never leaves an empty value behind the new name.
  if (status == kStatusSuccess && !winemu::FlushFileBuffers(file.handle)) {
    status = kStatusFileWriteFailed;
  }
  file.Close();
  if (status != kStatusSuccess) (void)Vantrell::File::DeleteFile(path);
  return status;
}

NimboStatus Vault::WriteTempFile(const uint8_t* bytes, size_t length, WString& temp_path) const {
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    const NimboStatus status = NewTempPath(temp_path);
    if (status != kStatusSuccess) return status;
    // Each attempt draws a new UUID, so a name that is taken or a write that failed is followed by
    // a try under another name.
    if (QueryPath(temp_path, nullptr) != PathState::kMissing) continue;
    if (WriteNewFile(temp_path, bytes, length) != kStatusSuccess) continue;
    TK_LOG(kLogDebug, "Wrote vault temp file: %ws", temp_path.c_str());
    return kStatusSuccess;
  }
  // An empty path tells the caller that there is no temporary file left to remove.
  temp_path.clear();
  TK_TRACE_CLEANUP(kStatusFileWriteFailed);
  return kStatusFileWriteFailed;
}

// Moves the temporary file over the final one. The caller must hold both locks exclusively. On
// success the temporary file is gone or a delete has been attempted; on failure it stays for
// WriteFileAtomic to remove.
NimboStatus Vault::ReplaceFinal(const WString& temp_path, const WString& final_path) {
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (MoveReplacing(temp_path, final_path)) return kStatusSuccess;
    TK_LOG(kLogDebug, "Retrying rename of vault temp file to final path");
    if (attempt + 1 < kRenameAttempts) winemu::Sleep(kRetryDelayMs);
  }
  // The temporary file itself may be what cannot move (held open by a
  // scanner, for example): its copy under a second temporary name is
  // renamed over the final file instead. The final file is never written in
  // place, so a failure here leaves the previous value whole.
  TK_LOG(kLogDebug, "Failed to rename vault temp file, attempting copy instead");
  WString copy_path;
  NimboStatus status = NewTempPath(copy_path);
  if (status == kStatusSuccess) status = Vantrell::File::CopyFile(temp_path, copy_path, false);
  // The copy is a file of its own, so it is restricted before it can take the final name.
  if (status == kStatusSuccess) status = foundation_internal::RestrictToOwner(copy_path);
  if (status == kStatusSuccess && !MoveReplacing(copy_path, final_path)) {
    status = kStatusFailedToCopyAFile;
  }
  if (status != kStatusSuccess) {
    // The path is empty when no name could be made, and the file may be missing when the copy
    // itself failed; neither case needs a delete.
    if (!copy_path.empty() && QueryPath(copy_path, nullptr) != PathState::kMissing) {
      (void)Vantrell::File::DeleteFile(copy_path);
    }
    TK_TRACE_CLEANUP(kStatusFailedToCopyAFile);
    return kStatusFailedToCopyAFile;
  }
  (void)Vantrell::File::DeleteFile(temp_path);
  return kStatusSuccess;
}

NimboStatus Vault::WriteFileAtomic(const WString& final_path, const uint8_t* bytes, size_t length) {
  if (!initialized_) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  Mutex::FileLock::Ptr file_lock;
  Mutex::FileLock::Create(file_lock, lock_path_);
  WString temp_path;
  // The temporary file is prepared without any lock: readers are held up
  // only for the replacement itself.
  NimboStatus status = WriteTempFile(bytes, length, temp_path);
  if (status == kStatusSuccess) {
    // First the thread lock, then the file lock, the same order as in ReadFile and HasKey. Taking
    // them the other way round in one place could deadlock two threads.
    Mutex::SrwLockGuard exclusive(lock_, Mutex::SrwMode::kExclusive);
    status = file_lock->Lock(true, true);
    if (status == kStatusSuccess) {
      status = ReplaceFinal(temp_path, final_path);
      (void)file_lock->Unlock();
    }
  }
  if (status != kStatusSuccess) {
    // Covers a failed lock as well as a failed replacement, in both of which the finished
    // temporary file would otherwise stay behind.
    if (!temp_path.empty() && QueryPath(temp_path, nullptr) != PathState::kMissing) {
      (void)Vantrell::File::DeleteFile(temp_path);
    }
    TK_LOG(kLogError, "Failed to write vault file: %ws", final_path.c_str());
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

NimboStatus Vault::ReadFile(const WString& path, std::vector<uint8_t>& out) {
  if (!initialized_) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    return kStatusInvalidState;
  }
  NimboStatus status = kStatusSuccess;
  {
    // Shared locks let readers run side by side, but keep them from overlapping a replacement by
    // this process or another.
    Mutex::SrwLockGuard shared(lock_, Mutex::SrwMode::kShared);
    Mutex::FileLock::Ptr file_lock;
    Mutex::FileLock::Create(file_lock, lock_path_);
    status = file_lock->Lock(false, true);
    bool exists = false;
    if (status == kStatusSuccess) status = FileExists(path, exists);
    if (status == kStatusSuccess && !exists) status = kStatusNotFound;
    Vantrell::File file;
    if (status == kStatusSuccess) {
      status = PlatformFile::Open(file, false, path, FileAccessKind::ReadNoOplock, false,
                                  PlatformFile::DefaultShareMode, false);
    }
    uint64_t size = 0;
    if (status == kStatusSuccess && !file.IsOpen()) status = kStatusInvalidState;
    if (status == kStatusSuccess && file.GetSize(size) != kStatusSuccess) {
      status = kStatusExternalFailure;
    }
    // 2147483647 bytes is the largest size accepted; one byte more gives kStatusTooBig before any
    // memory is reserved.
    if (status == kStatusSuccess && size > INT32_MAX) status = kStatusTooBig;
    std::vector<uint8_t> bytes;
    // An empty file is read successfully as an empty vector; Decrypt then refuses it for being no
    // longer than the salt.
    if (status == kStatusSuccess && size != 0) {
      bytes.resize(size);
      if (file.Read(bytes.data(), bytes.size(), true) != static_cast<int64_t>(size)) {
        status = kStatusFailedToReadFile;
      }
    }
    // Closed before the file lock is released, so that the next writer does not meet this handle
    // when it renames over the file.
    file.Close();
    (void)file_lock->Unlock();
    // Assigned on success alone, so a partial read does not reach the caller.
    if (status == kStatusSuccess) out = std::move(bytes);
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read vault file: %ws", path.c_str());
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

// ---- Public operations -----------------------------------------------------------------

NimboStatus Vault::SetKey(const char* key, size_t key_length, const char* data, size_t length,
                          std::string& timestamp) {
  // Null data is allowed with a length of zero, which stores an empty value; the key must have at
  // least one byte.
  NimboStatus status = CheckCall(
      initialized_, key != nullptr && key_length != 0 && (data != nullptr || length == 0));
  if (status != kStatusSuccess) return status;
  // The caller's key is given by length and need not end in a zero byte, so a std::string copy is
  // made for the %s in the log lines.
  const std::string key_text(key, key_length);
  WString path;
  status = KeyFilePath(key, key_length, path);
  std::string encoded;
  if (status == kStatusSuccess && length != 0) {
    // Base64 lets arbitrary bytes travel in a JSON string: the three bytes "abc" are stored as
    // "YWJj".
    status = StringLib::Base64Encode(data, length, encoded);
  }
  // Taken once, so the time handed back to the caller is the very one stored in the record.
  const std::string now = FormatTimestampNow();
  std::string json;
  if (status == kStatusSuccess) {
    Quorvel::QuorvelMap record;
    status = record.SetString("v", encoded);
    if (status == kStatusSuccess) status = record.SetString("t", now);
    if (status == kStatusSuccess) status = record.ToJson(json);
  }
  Wipe(encoded);
  std::vector<uint8_t> sealed;
  if (status == kStatusSuccess) {
    status = Encrypt(reinterpret_cast<const uint8_t*>(json.data()), json.size(), sealed);
  }
  // The JSON text still contains the encoded value, so it is wiped as soon as the sealed copy
  // exists or sealing has failed.
  Wipe(json);
  if (status == kStatusSuccess) status = WriteFileAtomic(path, sealed.data(), sealed.size());
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to set vault key: %s, file: %ws", key_text.c_str(), path.c_str());
    TK_TRACE_CLEANUP(status);
    return status;
  }
  // Handed out after the file is in place; on failure the caller's timestamp keeps its old
  // content.
  timestamp = now;
  TK_LOG(kLogDebug, "Successfully set vault key: %s", key_text.c_str());
  return kStatusSuccess;
}

NimboStatus Vault::ReadKey(const char* key, size_t key_length, VaultEntry& out) {
  NimboStatus status = CheckCall(initialized_, key != nullptr && key_length != 0);
  if (status != kStatusSuccess) return status;
  const std::string key_text(key, key_length);
  WString path;
  status = KeyFilePath(key, key_length, path);
  std::vector<uint8_t> bytes;
  if (status == kStatusSuccess) status = ReadFile(path, bytes);
  // Both locks were released when ReadFile returned, so the slow key derivation does not hold up
  // writers.
  if (status == kStatusSuccess) status = Decrypt(bytes.data(), bytes.size(), out);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to read vault key: %s, file: %ws", key_text.c_str(), path.c_str());
    TK_TRACE_CLEANUP(status);
    return status;
  }
  TK_LOG(kLogDebug, "Successfully read vault key: %s", key_text.c_str());
  return kStatusSuccess;
}

// Looks for the file without opening or decrypting it, so true does not promise that ReadKey will
// succeed. An absent key is a success with exists set to false.
NimboStatus Vault::HasKey(const char* key, size_t key_length, bool& exists) {
  exists = false;
  NimboStatus status = CheckCall(initialized_, key != nullptr && key_length != 0);
  if (status != kStatusSuccess) return status;
  WString path;
  status = KeyFilePath(key, key_length, path);
  if (status == kStatusSuccess) {
    Mutex::SrwLockGuard shared(lock_, Mutex::SrwMode::kShared);
    Mutex::FileLock::Ptr file_lock;
    Mutex::FileLock::Create(file_lock, lock_path_);
    // Waits for a running replacement to finish, so the answer is not taken in the middle of a
    // rename.
    status = file_lock->Lock(false, true);
    if (status == kStatusSuccess) {
      status = FileExists(path, exists);
      (void)file_lock->Unlock();
    }
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

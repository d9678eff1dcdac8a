// Vault: the sealed vault, a small encrypted key/value store in the "vault"
// directory below the state directory. Each key is one file named by the
// SHA-256 of the per-installation seed followed by the key bytes, so a name
// reveals nothing of its key; its content is salt (8) || AES-256-GCM
// initialisation vector (12) || ciphertext || tag (16), under a key derived
// with PBKDF2-HMAC-SHA256 from the 32 seed bytes and the salt. The plaintext
// is a JSON record {"t": UTC time of the write, "v": base64 of the value}.
// A value is replaced only as a whole: it is written to a temporary file in
// the vault directory and renamed over the key's file. The directory, its
// ".seed", ".lock" and key files are readable by the service's own identity
// only (the protected descriptor; owner-only modes on this machine).
//
// Callers: the configuration store (VaultConfig) and, through it, the core
// start-up, the policy manager, the management-agent link, the command-line
// commands and the installer. Several processes of the program (the service
// and command-line copies) may use one vault at once.
//
// Thread-safety: one Vault object per process, created by the first Open
// and kept until the process ends; any thread may call any operation. In
// the process the vault's reader/writer lock, between processes the lock
// file ".lock" (byte 0; shared for reads and existence checks, exclusive for
// the replacement step of a write and for initialisation) serialise the
// replacement of a key file against readers. Lock order: the vault's lock,
// then the lock file. No lock is held between operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "winemu/base/wstring.h"

// What a read returns.
struct VaultEntry {
  std::vector<uint8_t> value;  // the stored value
  std::string timestamp;       // the "t" text of the write, as stored
};

class Vault {
 public:
  // Fixed properties of the store.
  static constexpr size_t kSeedLength = 32;
  static constexpr size_t kSaltLength = 8;
  static constexpr size_t kKeyLength = 32;
  static constexpr size_t kPbkdf2Iterations = 12022;
  static constexpr int kTempFileAttempts = 100;
  static constexpr int kRenameAttempts = 50;
  static constexpr int kExistenceQueries = 50;
  static constexpr uint32_t kRetryDelayMs = 100;

  // The process-wide vault, initialised on first use: the state directory
  // and the vault directory are made with the protected descriptor when
  // missing, ".lock" is made, the lock file is taken exclusively without
  // waiting, and the seed is read from ".seed" (its first 32 bytes) or, when
  // absent, drawn at random and stored. An empty pointer when initialisation
  // failed; the next call tries again. With `status`, the initialisation's
  // result is written there (0 also when the vault was already open):
  //   the status of the protected directory creation
  //   (kStatusInstallationUnableToCreateRequiredDirectoriesTo) for a state directory that cannot be
  //   made; kStatusFailedToInitialize for a vault directory that cannot be made or a vault path
  //   that is not a directory; kStatusRequestedResourceIsAlreadyLocked while another holder has the
  //   lock file; kStatusFailedToReadFile for a seed shorter than 32 bytes; kStatusFileWriteFailed
  //   for a seed that cannot be stored; kStatusAnExpectedGoodPointerWasInvalid without the crypto
  //   service; the statuses of the opens and of the random generator.
  static std::shared_ptr<Vault> Open(NimboStatus* status = nullptr);

  // Stores `length` bytes at `data` under the key (any bytes, length 0
  // included). On success `timestamp` receives the "t" text written. kStatusInvalidParameter for
  // an empty key or null data with a length; kStatusInvalidState on an uninitialised vault;
  // the statuses of the steps below (kStatusFileWriteFailed and kStatusFailedToCopyAFile from the
  // atomic write). A failure leaves the key's previous value and no temporary file behind.
  [[nodiscard]] NimboStatus SetKey(const char* key, size_t key_length, const char* data,
                                   size_t length, std::string& timestamp);
  // Reads and decrypts the key's value into `out` (replaced only on
  // success). kStatusInvalidParameter empty key or stored content of 8 bytes or less;
  // kStatusInvalidState uninitialised; kStatusNotFound no file for the key; kStatusInvalidFile the
  // key's path is not a regular file; kStatusDecryptionFailed content that does not authenticate
  // (tampered, cut); kStatusNotFound a record without "v" or "t"; the parser's status for a
  // malformed one. A failed read changes nothing on disk.
  [[nodiscard]] NimboStatus ReadKey(const char* key, size_t key_length, VaultEntry& out);
  // Whether the key has a file. `exists` is set false first. kStatusInvalidParameter empty key;
  // kStatusInvalidState uninitialised; kStatusInvalidFile when the path names a directory, link or
  // other object (exists true) or cannot be queried after 50 tries (exists false).
  [[nodiscard]] NimboStatus HasKey(const char* key, size_t key_length, bool& exists);

  // ---- Steps of the operations (initialised vault only: else kStatusInvalidState) --------

  // The key's file: directory \ hex SHA-256(seed || key). kStatusInvalidParameter empty key; the
  // hashing status on failure.
  [[nodiscard]] NimboStatus KeyFilePath(const char* key, size_t key_length, WString& path) const;
  // PBKDF2-HMAC-SHA256(seed, salt, 12022 iterations) into `key` (32
  // bytes); with `new_salt` the 8 salt bytes are drawn at random first.
  // The last few keys derived are kept in this object's memory only, by
  // their salt (the seed never changes once the vault is open), so reading
  // a file whose salt was seen before derives nothing again; they are wiped
  // with the object. kStatusAnExpectedGoodPointerWasInvalid without the crypto service; its
  // statuses otherwise.
  [[nodiscard]] NimboStatus DeriveKey(uint8_t key[kKeyLength], uint8_t salt[kSaltLength],
                                      bool new_salt) const;
  // out = salt || AES-256-GCM(plaintext) with a new salt and a new
  // initialisation vector. kStatusInvalidParameter for an empty plaintext.
  [[nodiscard]] NimboStatus Encrypt(const uint8_t* plaintext, size_t length,
                                    std::vector<uint8_t>& out) const;
  // The record of stored content: kStatusInvalidParameter for 8 bytes or less,
  // kStatusDecryptionFailed when it does not authenticate, kStatusNotFound a missing member, the
  // parser's status for bad JSON or base64. `out` is replaced only on success.
  [[nodiscard]] NimboStatus Decrypt(const uint8_t* bytes, size_t length, VaultEntry& out) const;
  // Writes the bytes to a fresh temporary file in the vault directory, then
  // under the exclusive locks renames it over `final_path` (50 tries 100 ms
  // apart); when every rename fails, the temporary file is copied to a
  // second temporary file that is renamed over the final path once. kStatusFileWriteFailed no
  // temporary file in 100 attempts (kStatusExternalFailure when no name can be drawn);
  // kStatusFailedToCopyAFile when the fallback fails too; a lock status. The final file is replaced
  // whole or not at all; no temporary file is left behind.
  [[nodiscard]] NimboStatus WriteFileAtomic(const WString& final_path, const uint8_t* bytes,
                                            size_t length);
  // Under the shared locks: the whole file into `out`. kStatusNotFound absent; kStatusInvalidFile
  // not a regular file; the open's status; kStatusExternalFailure size query; kStatusInvalidState
  // unusable handle; kStatusTooBig a file of 2 GiB or more; kStatusFailedToReadFile short read.
  [[nodiscard]] NimboStatus ReadFile(const WString& path, std::vector<uint8_t>& out);
  // Whether a regular file is at the path (no lock taken). kStatusInvalidParameter empty path;
  // kStatusInvalidFile with exists = true for a directory, link or other object; a query
  // that fails is retried 50 times 100 ms apart and then gives kStatusInvalidFile with
  // exists = false.
  [[nodiscard]] NimboStatus FileExists(const WString& path, bool& exists) const;

  const WString& directory() const { return directory_; }
  const WString& seedPath() const { return seed_path_; }
  const WString& lockPath() const { return lock_path_; }
  bool initialized() const { return initialized_; }

  // ---- Test seams --------------------------------------------------------

  // Drops the process-wide instance (the next Open initialises a new one).
  // For tests that change the sandbox between cases.
  static void ResetForTesting();
  // The rename of the write step (MoveFileExW's form); null restores the
  // system call. For tests that make renames fail.
  using MoveFunction = bool (*)(const char16_t* from, const char16_t* to, uint32_t flags);
  static void SetMoveFunctionForTesting(MoveFunction move);

  Vault() = default;
  // Wipes the seed.
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

 private:
  // The initialisation steps, with lock_ held exclusively.
  NimboStatus Initialize();
  NimboStatus PrepareDirectory();
  NimboStatus LoadOrCreateSeed();
  // One attempt's temporary path (a fresh UUID + "-vault.tmp").
  NimboStatus NewTempPath(WString& path) const;
  // Creates `path` exclusively, owner-only, and writes every byte; on any
  // failure the file is removed. kStatusFileWriteFailed for a short write.
  NimboStatus WriteNewFile(const WString& path, const uint8_t* bytes, size_t length) const;
  // Up to 100 attempts of WriteNewFile under fresh temporary names.
  NimboStatus WriteTempFile(const uint8_t* bytes, size_t length, WString& temp_path) const;
  // The replacement step, with both locks held.
  NimboStatus ReplaceFinal(const WString& temp_path, const WString& final_path);

  // A derived key by its salt (see DeriveKey).
  struct CachedKey {
    uint8_t salt[kSaltLength] = {};
    uint8_t key[kKeyLength] = {};
    bool used = false;
  };
  static constexpr size_t kCachedKeys = 4;

  Mutex::SrwLock lock_;
  mutable Mutex::CriticalSectionLock key_cache_lock_;
  mutable CachedKey key_cache_[kCachedKeys] TK_GUARDED_BY(key_cache_lock_);
  mutable size_t key_cache_next_ TK_GUARDED_BY(key_cache_lock_) = 0;
  WString seed_path_;
  WString lock_path_;
  WString directory_;
  uint8_t seed_[kSeedLength] = {};
  bool initialized_ = false;
};

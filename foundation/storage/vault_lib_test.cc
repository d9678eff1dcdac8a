/*
 * Exercises the vault through real files in a sandbox directory. The fixture drops the
 * process-wide instance around the tests, so the first open in a test initialises from whatever
 * the sandbox then holds; a test that changes the seed or the directories must drop it again, or
 * the next open returns the instance already made. The tests rewrite files directly, make renames
 * fail or hold the lock file, then check both the returned status and what is left on disk. The
 * last test starts a second copy of this program on the same sandbox, so that two processes and
 * two threads contend for one key.
 */
#include "foundation/storage/vault_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "foundation/storage/vault_test_util.h"
#include "platform/files/file_lock.h"
#include "platform/hashing/platform_hash.h"
#include "platform/install_layout.h"
#include "platform/security/security_descriptor.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/security.h"
#include "winemu/security/security_store.h"

namespace {

using tktest::LinuxPath;
using tktest::ReadBytes;
using tktest::WriteBytes;

// Carries the sandbox root from the contention test to the process it starts; the worker fails at
// once without it.
constexpr char kChildRootVariable[] = "TK_VAULT_CHILD_ROOT";

// Keys and values go in by pointer and size, so zero bytes inside them survive. The caller's
// `timestamp` is overwritten even when the write fails, so tests that check for an untouched stamp
// call SetKey directly.
NimboStatus Store(Vault& vault, const std::string& key, const std::string& value,
                  std::string* timestamp = nullptr) {
  std::string stamp;
  const NimboStatus status =
      vault.SetKey(key.data(), key.size(), value.data(), value.size(), stamp);
  if (timestamp != nullptr) *timestamp = stamp;
  return status;
}

// Leaves `value` as it was unless the read succeeds. A test that reuses one string must therefore
// check the status before the text, or it may compare the value of an earlier read.
NimboStatus Fetch(Vault& vault, const std::string& key, std::string& value) {
  VaultEntry entry;
  const NimboStatus status = vault.ReadKey(key.data(), key.size(), entry);
  if (status == kStatusSuccess) value.assign(entry.value.begin(), entry.value.end());
  return status;
}

// The path is computed from seed and key, so no file need exist there yet; one test uses it to put
// a directory in the key's place.
std::string KeyFileOf(const Vault& vault, const std::string& key) {
  WString path;
  EXPECT_EQ(vault.KeyFilePath(key.data(), key.size(), path), kStatusSuccess);
  return LinuxPath(path);
}

// Hashes without going through the vault, so a test can work out the expected file name itself
// from the seed bytes on disk.
std::string Sha256Hex(const std::string& bytes) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  EXPECT_TRUE(hash);
  EXPECT_EQ(PlatformHash::Update(*hash, bytes.data(), static_cast<uint32_t>(bytes.size())),
            kStatusSuccess);
  std::string hex;
  EXPECT_EQ(PlatformHash::FinishAsHex(*hash, hex), kStatusSuccess);
  return hex;
}

// The mask keeps the set-id and sticky bits along with the permissions, so a comparison with 0600
// also fails when one of those is set.
unsigned ModeOf(const std::string& linux_path) {
  struct stat st {};
  EXPECT_EQ(::stat(linux_path.c_str(), &st), 0) << linux_path;
  return st.st_mode & 07777;
}

// Gives a test its own sandbox and its own first open. Because the vault is one instance per
// process, the instance has to be dropped on both sides of a test; otherwise a later test would
// work on the directory of an earlier one.
class VaultLibTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    Vault::ResetForTesting();
  }
  void TearDown() override {
    // Renames are restored here as well because a failed ASSERT leaves a test before its own
    // restore. The instance is dropped while the sandbox still stands.
    tktest::RestoreRenames();
    Vault::ResetForTesting();
    SandboxFixture::TearDown();
  }

  // The status starts as an error, so an open that failed to write it would be noticed. The
  // EXPECTs do not stop the test and a null pointer can come back, which is why tests that use the
  // vault assert the pointer first.
  std::shared_ptr<Vault> OpenVault() {
    NimboStatus status = kStatusUndefinedError;
    std::shared_ptr<Vault> vault = Vault::Open(&status);
    EXPECT_EQ(status, kStatusSuccess);
    EXPECT_TRUE(vault);
    return vault;
  }

  // Opens once to learn the layout, then drops the instance.
  std::string VaultDirectoryLinux() {
    // This open also leaves `.seed` and `.lock` on disk, and callers build on that: one overwrites
    // the seed, another takes the lock file.
    std::shared_ptr<Vault> vault = OpenVault();
    const std::string directory = LinuxPath(vault->directory());
    // Only the process-wide reference goes here; the local pointer keeps the object until the
    // return.
    Vault::ResetForTesting();
    return directory;
  }
};

TEST_F(VaultLibTest, FirstOpenCreatesProtectedOwnerOnlyLayoutAndReopenKeepsSeed) {
  tktest::LogCapture log(kLogDebug);
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  // A created seed and a loaded one both give success, so the log line is what tells which path
  // the open took.
  EXPECT_EQ(log.Count(kLogDebug, "Vault seed file not found, creating a new one"), 1u);
  const std::string directory = LinuxPath(vault->directory());
  EXPECT_TRUE(directory.ends_with("/state/vault")) << directory;
  const std::string seed = ReadBytes(directory + "/.seed");
  EXPECT_EQ(seed.size(), Vault::kSeedLength);
  EXPECT_TRUE(std::filesystem::is_regular_file(directory + "/.lock"));
  ASSERT_EQ(Store(*vault, "config", "value"), kStatusSuccess);

  // Nothing of the store is open to other accounts.
  EXPECT_EQ(ModeOf(std::filesystem::path(directory).parent_path().string()), 0700u);
  EXPECT_EQ(ModeOf(directory), 0700u);
  EXPECT_EQ(ModeOf(directory + "/.seed"), 0600u);
  EXPECT_EQ(ModeOf(directory + "/.lock"), 0600u);
  EXPECT_EQ(ModeOf(KeyFileOf(*vault, "config")), 0600u);
  EXPECT_TRUE(tktest::TempFiles(*vault).empty());
  // Mode bits do not show whether the access list is protected, that is, cut off from entries
  // inherited from the parent directory, so the descriptor of both directories is read as well.
  for (const WString& path : {vault->directory(), InstallLib::GetStateDirectoryPath()}) {
    winemu::PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(winemu::GetNamedSecurityInfoW(path.c_str(), winemu::SE_FILE_OBJECT,
                                            winemu::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            nullptr, nullptr, &descriptor),
              winemu::ERROR_SUCCESS);
    bool is_protected = false;
    EXPECT_EQ(PlatformFile::IsProtectedDacl(descriptor, is_protected), kStatusSuccess);
    EXPECT_TRUE(is_protected);
    // The descriptor was allocated by the query and belongs to the caller.
    winemu::LocalFree(descriptor);
  }

  // A second start reads the same seed and finds the value.
  Vault::ResetForTesting();
  log.Clear();
  vault = OpenVault();
  ASSERT_TRUE(vault);
  EXPECT_EQ(log.Count(kLogDebug, "Vault initialized with existing seed file"), 1u);
  // The seed must stay identical to the byte: file names and encryption keys both depend on it, so
  // a redrawn seed would make the stored value unreachable.
  EXPECT_EQ(ReadBytes(directory + "/.seed"), seed);
  std::string value;
  EXPECT_EQ(Fetch(*vault, "config", value), kStatusSuccess);
  EXPECT_EQ(value, "value");
}

TEST_F(VaultLibTest, ValuesRoundTripWithTheirWriteTime) {
  // Installed before the first write so that the write times are exact and can be compared as
  // text.
  winemu::ScopedManualClock clock;
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  // The explicit lengths 8 and 4 are needed because a string built from a plain literal would end
  // at its first zero byte. The binary value also holds bytes that are not valid UTF-8, which the
  // JSON record can carry only as base64.
  const struct {
    std::string key;
    std::string value;
  } cases[] = {
      {"config", "{\"revision\": 3}"},
      {std::string("bin\0key\xff", 8), std::string("\0\x01\xfe\xff", 4)},
      {"empty", ""},
      {"large", std::string(200000, 'x') + "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Moves the clock 1.5 s before each write, so the four entries are stamped 1.5, 3.0, 4.5 and
    // 6.0 s after the start and a stamp taken from another entry would show.
    clock->Advance(1500);
    std::string written_at;
    ASSERT_EQ(Store(*vault, c.key, c.value, &written_at), kStatusSuccess);
    EXPECT_TRUE(
        std::regex_match(written_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << written_at;
    VaultEntry entry;
    ASSERT_EQ(vault->ReadKey(c.key.data(), c.key.size(), entry), kStatusSuccess);
    EXPECT_EQ(std::string(entry.value.begin(), entry.value.end()), c.value);
    EXPECT_EQ(entry.timestamp, written_at);
    bool exists = false;
    EXPECT_EQ(vault->HasKey(c.key.data(), c.key.size(), exists), kStatusSuccess);
    EXPECT_TRUE(exists);
  }
  // The manual clock starts at 2026-01-01T00:00:00Z.
  VaultEntry first;
  // Read after the three later writes, so it also shows that they left this entry's time alone.
  ASSERT_EQ(vault->ReadKey("config", 6, first), kStatusSuccess);
  EXPECT_EQ(first.timestamp, "2026-01-01T00:00:01.500Z");
  // An overwrite replaces the value and its time.
  std::string value;
  ASSERT_EQ(Store(*vault, "config", "second"), kStatusSuccess);
  ASSERT_EQ(Fetch(*vault, "config", value), kStatusSuccess);
  EXPECT_EQ(value, "second");
  // Starts true, so the check below passes only if HasKey clears it.
  bool exists = true;
  EXPECT_EQ(vault->HasKey("absent", 6, exists), kStatusSuccess);
  EXPECT_FALSE(exists);
  EXPECT_EQ(Fetch(*vault, "absent", value), kStatusNotFound);
}

// Reads remember the keys they derived by salt: more keys than are kept,
// read in turns and rewritten between reads, always decrypt to their own
// value, and a salt never seen derives its own key.
TEST_F(VaultLibTest, RememberedKeysBelongToTheirSaltOnly) {
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  // More than the four derived keys a vault keeps, so reading through them all must push some out.
  constexpr int kKeys = 7;
  for (int round = 0; round < 3; ++round) {
    for (int index = 0; index < kKeys; ++index) {
      const std::string key = "key" + std::to_string(index);
      // Round 0 stores all seven keys. Round 1 rewrites keys 2 and 5, round 2 keys 1 and 4; each
      // rewrite brings a new salt, so a key remembered for the old salt no longer fits the file.
      if ((index + round) % 3 == 0) {
        ASSERT_EQ(Store(*vault, key, key + "@" + std::to_string(round)), kStatusSuccess);
      } else if (round == 0) {
        ASSERT_EQ(Store(*vault, key, key + "@0"), kStatusSuccess);
      }
    }
    // The second pass meets salts seen before, some still remembered and some displaced, and both
    // must give the right key.
    for (int pass = 0; pass < 2; ++pass) {
      for (int index = kKeys - 1; index >= 0; --index) {
        const std::string key = "key" + std::to_string(index);
        std::string value;
        ASSERT_EQ(Fetch(*vault, key, value), kStatusSuccess) << key;
        // Only the part up to the `@` is compared, since the round differs between keys: after
        // round 1 key2 holds `key2@1` while key0 still holds `key0@0`.
        EXPECT_EQ(value.substr(0, key.size() + 1), key + "@") << value;
      }
    }
  }
  uint8_t salt_a[Vault::kSaltLength] = {};
  uint8_t salt_b[Vault::kSaltLength] = {};
  uint8_t key_a[Vault::kKeyLength] = {};
  uint8_t key_b[Vault::kKeyLength] = {};
  uint8_t again[Vault::kKeyLength] = {};
  // With `true` the call draws the salt and writes it into `salt_a`; the later calls pass `false`
  // and use the salt as given.
  ASSERT_EQ(vault->DeriveKey(key_a, salt_a, true), kStatusSuccess);
  std::memcpy(salt_b, salt_a, sizeof salt_b);
  // The two salts differ in one bit of the last byte, so a lookup that compared fewer than all 8
  // bytes would hand back the first key.
  salt_b[7] ^= 1;
  ASSERT_EQ(vault->DeriveKey(key_b, salt_b, false), kStatusSuccess);
  EXPECT_NE(std::memcmp(key_a, key_b, sizeof key_a), 0);
  // The derivation is deterministic, so the result must be the same whether it is remembered or
  // computed again.
  ASSERT_EQ(vault->DeriveKey(again, salt_a, false), kStatusSuccess);
  EXPECT_EQ(std::memcmp(key_a, again, sizeof key_a), 0);
}

TEST_F(VaultLibTest, KeyFileIsNamedBySeedAndKeyAndEachWriteIsFreshlySalted) {
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  const std::string directory = LinuxPath(vault->directory());
  const std::string seed = ReadBytes(directory + "/.seed");
  const std::string file = KeyFileOf(*vault, "config");
  // The seed bytes come first and the key bytes follow with no separator.
  EXPECT_EQ(file, directory + "/" + Sha256Hex(seed + "config"));

  ASSERT_EQ(Store(*vault, "config", "same"), kStatusSuccess);
  const std::string first = ReadBytes(file);
  ASSERT_EQ(Store(*vault, "config", "same"), kStatusSuccess);
  const std::string second = ReadBytes(file);
  // Equal values give equal sizes because the time text has a fixed length and the salt, vector
  // and tag add a constant 36 bytes.
  ASSERT_EQ(first.size(), second.size());
  // Bytes 0 to 7 are the salt and bytes 8 to 19 the initialisation vector. Both must change even
  // when key and value are the same, as repeating a vector under one AES-GCM key breaks its
  // protection.
  EXPECT_NE(first.substr(0, 8), second.substr(0, 8)) << "salt reused";
  EXPECT_NE(first.substr(8, 12), second.substr(8, 12)) << "initialisation vector reused";
  EXPECT_EQ(first.find("same"), std::string::npos) << "value stored in clear";

  // Another seed names the key differently and cannot see the old value.
  Vault::ResetForTesting();
  // The old key file stays in the directory, but the new seed leads to another name. That is why
  // the read below reports a missing key and not a failed decryption.
  std::filesystem::remove(directory + "/.seed");
  tktest::LogCapture log(kLogDebug);
  vault = OpenVault();
  ASSERT_TRUE(vault);
  EXPECT_EQ(log.Count(kLogDebug, "creating a new one"), 1u);
  EXPECT_NE(ReadBytes(directory + "/.seed"), seed);
  EXPECT_NE(KeyFileOf(*vault, "config"), file);
  std::string value;
  EXPECT_EQ(Fetch(*vault, "config", value), kStatusNotFound);
}

TEST_F(VaultLibTest, SeedFileOfWrongSize) {
  const std::string directory = VaultDirectoryLinux();
  const std::string seed_bytes(33, '\x5a');
  const struct {
    size_t length;
    NimboStatus open_status;
  } cases[] = {{0, kStatusFailedToReadFile},
               {31, kStatusFailedToReadFile},
               {32, kStatusSuccess},
               {33, kStatusSuccess}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Without this the third case's open vault would be returned for the fourth, and the new seed
    // file would not be read.
    Vault::ResetForTesting();
    WriteBytes(directory + "/.seed", seed_bytes.substr(0, c.length));
    NimboStatus status = kStatusUndefinedError;
    std::shared_ptr<Vault> vault = Vault::Open(&status);
    EXPECT_EQ(status, c.open_status);
    EXPECT_EQ(static_cast<bool>(vault), c.open_status == kStatusSuccess);
    // A short seed is never replaced behind the owner's back.
    EXPECT_EQ(ReadBytes(directory + "/.seed").size(), c.length);
    if (vault) {
      // Only the first 32 bytes are the seed.
      EXPECT_EQ(KeyFileOf(*vault, "config"),
                directory + "/" + Sha256Hex(seed_bytes.substr(0, 32) + "config"));
    }
  }
}

TEST_F(VaultLibTest, SeedThatCannotBeStoredLeavesNoPartialSeed) {
  // The seed, too, gets its final name by a rename, so failing renames make the open itself fail.
  tktest::FailRenames(-1);
  NimboStatus status = kStatusSuccess;
  EXPECT_FALSE(Vault::Open(&status));
  EXPECT_EQ(status, kStatusFileWriteFailed);
  tktest::RestoreRenames();
  // This call opens the vault again, now with working renames, and is the retry the checks below
  // speak of.
  const std::string directory = VaultDirectoryLinux();
  // The retry made a whole seed; the failed attempt left nothing behind.
  EXPECT_EQ(ReadBytes(directory + "/.seed").size(), Vault::kSeedLength);
  // Counts every name in the directory, so a temporary file left by the failed attempt would make
  // it three.
  size_t names = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++names;
  EXPECT_EQ(names, 2u) << "only .seed and .lock";
}

TEST_F(VaultLibTest, TamperedContentIsRejectedAndNothingIsLost) {
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  ASSERT_EQ(Store(*vault, "other", "kept"), kStatusSuccess);
  ASSERT_EQ(Store(*vault, "config", "{\"secret\": 1}"), kStatusSuccess);
  const std::string file = KeyFileOf(*vault, "config");
  const std::string original = ReadBytes(file);
  const size_t size = original.size();
  // Inverts the lowest bit of one byte in a copy; the length stays the same, so only
  // authentication can notice the change.
  auto flip = [&](size_t at) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // The offsets follow the layout: salt 0 to 7, vector 8 to 19, ciphertext from 20, tag in the
  // last 16 bytes. Content of 8 bytes or less is refused before any decryption. 36 bytes is 8 + 12
  // + 16, just enough for salt, vector and tag with no ciphertext between. A changed salt fails
  // because it derives a different key.
  const struct {
    const char* what;
    std::string content;
    NimboStatus status;
  } cases[] = {
      {"empty", "", kStatusInvalidParameter},
      {"salt only", original.substr(0, 8), kStatusInvalidParameter},
      {"no ciphertext", original.substr(0, 36), kStatusDecryptionFailed},
      {"cut tag", original.substr(0, size - 1), kStatusDecryptionFailed},
      {"salt", flip(0), kStatusDecryptionFailed},
      {"vector", flip(12), kStatusDecryptionFailed},
      {"ciphertext", flip(25), kStatusDecryptionFailed},
      {"tag", flip(size - 1), kStatusDecryptionFailed},
      {"appended", original + "x", kStatusDecryptionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(file, c.content);
    VaultEntry entry;
    // Set beforehand to show that a failed read leaves the caller's entry alone.
    entry.timestamp = "untouched";
    EXPECT_EQ(vault->ReadKey("config", 6, entry), c.status);
    EXPECT_EQ(entry.timestamp, "untouched");
    EXPECT_TRUE(entry.value.empty());
    // The read changed nothing: the bytes are still there, and the other
    // key still reads.
    EXPECT_EQ(ReadBytes(file), c.content);
    std::string value;
    EXPECT_EQ(Fetch(*vault, "other", value), kStatusSuccess);
    EXPECT_EQ(value, "kept");
  }
  // With the stored bytes back in place the key reads again, so the failed reads left nothing in
  // the open vault that spoils later ones.
  WriteBytes(file, original);
  std::string value;
  EXPECT_EQ(Fetch(*vault, "config", value), kStatusSuccess);
  EXPECT_EQ(value, "{\"secret\": 1}");
}

TEST_F(VaultLibTest, ArgumentAndStateErrors) {
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  // Built directly and not through Open, so its initialisation has not run.
  Vault uninitialised;
  std::string stamp = "untouched";
  VaultEntry entry;
  // Starts true to show that HasKey clears it even when it refuses the call.
  bool exists = true;
  EXPECT_EQ(uninitialised.SetKey("k", 1, "v", 1, stamp), kStatusInvalidState);
  EXPECT_EQ(uninitialised.ReadKey("k", 1, entry), kStatusInvalidState);
  EXPECT_EQ(uninitialised.HasKey("k", 1, exists), kStatusInvalidState);
  EXPECT_FALSE(exists);
  EXPECT_EQ(vault->SetKey("", 0, "v", 1, stamp), kStatusInvalidParameter);
  EXPECT_EQ(vault->SetKey(nullptr, 3, "v", 1, stamp), kStatusInvalidParameter);
  EXPECT_EQ(vault->SetKey("k", 1, nullptr, 4, stamp), kStatusInvalidParameter);
  // The same string went through all four refused writes above.
  EXPECT_EQ(stamp, "untouched");
  EXPECT_EQ(vault->ReadKey("", 0, entry), kStatusInvalidParameter);
  EXPECT_EQ(vault->HasKey("", 0, exists), kStatusInvalidParameter);
  std::vector<uint8_t> out;
  // The pointer is not null, so it is the zero length that is refused. An empty value can still be
  // stored, because what gets encrypted is the JSON record around it.
  EXPECT_EQ(vault->Encrypt(reinterpret_cast<const uint8_t*>(""), 0, out), kStatusInvalidParameter);
}

TEST_F(VaultLibTest, KeyPathHoldingADirectoryIsAnInvalidFile) {
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  std::filesystem::create_directory(KeyFileOf(*vault, "config"));
  bool exists = false;
  EXPECT_EQ(vault->HasKey("config", 6, exists), kStatusInvalidFile);
  // True together with the error means that something occupies the name; a path that could not be
  // queried gives the same status with false.
  EXPECT_TRUE(exists);
  VaultEntry entry;
  EXPECT_EQ(vault->ReadKey("config", 6, entry), kStatusInvalidFile);
}

TEST_F(VaultLibTest, OpenFailsWhileTheLockFileIsHeldAndSucceedsLater) {
  const std::string directory = VaultDirectoryLinux();
  WString lock_path;
  ASSERT_TRUE(winemu::LinuxPathToDos(directory + "/.lock", &lock_path));
  // Initialisation wants the lock file exclusively, so a shared holder must keep it out just as an
  // exclusive one does. The holder is in this same process, so the lock has to conflict between
  // two lock objects of one process too.
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    Mutex::FileLock::Ptr holder;
    Mutex::FileLock::Create(holder, lock_path);
    ASSERT_EQ(holder->Lock(exclusive, false), kStatusSuccess);
    NimboStatus status = kStatusSuccess;
    EXPECT_FALSE(Vault::Open(&status));
    EXPECT_EQ(status, kStatusRequestedResourceIsAlreadyLocked);
    ASSERT_EQ(holder->Unlock(), kStatusSuccess);
    EXPECT_TRUE(OpenVault());
    // Without the reset the next turn's open would return the existing vault and not try the lock
    // file.
    Vault::ResetForTesting();
  }
}

TEST_F(VaultLibTest, DirectoryFailuresAreReturnedToTheCaller) {
  const std::string vault_directory = VaultDirectoryLinux();
  const std::string state_directory = std::filesystem::path(vault_directory).parent_path();
  const struct {
    const char* what;
    std::string blocked;
    NimboStatus status;
    const char* line;
  } cases[] = {
      {"state directory", state_directory, kStatusInstallationUnableToCreateRequiredDirectoriesTo,
       "Failed to create state directory"},
      {"vault directory", vault_directory, kStatusFailedToInitialize,
       "Failed to validate existing vault directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vault::ResetForTesting();
    std::filesystem::remove_all(state_directory);
    // Makes just the parent of the blocked path. In the second case that is the state directory
    // itself, so its step succeeds and the failure comes from the vault directory.
    std::filesystem::create_directories(std::filesystem::path(c.blocked).parent_path());
    // A regular file takes the name the directory needs.
    WriteBytes(c.blocked, "not a directory");
    tktest::LogCapture log(kLogError);
    NimboStatus status = kStatusSuccess;
    EXPECT_FALSE(Vault::Open(&status));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(log.Count(kLogError, c.line), 1u);
    // Once the obstacle is gone the next open succeeds.
    std::filesystem::remove(c.blocked);
    // Needs no reset first, since a failed open keeps no instance and the next call initialises
    // again.
    EXPECT_TRUE(OpenVault());
  }
}

TEST_F(VaultLibTest, CopyFallbackReplacesTheValueWhenTheTempFileCannotMove) {
  winemu::ScopedManualClock clock;
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  ASSERT_EQ(Store(*vault, "config", "old"), kStatusSuccess);
  tktest::LogCapture log(kLogDebug);
  // Set after the first write, so the old value is stored normally. The 50 failures use up the
  // direct renames exactly; the 51st call, which moves the second temporary file over the final
  // path, goes through.
  tktest::FailRenames(Vault::kRenameAttempts);
  {
    tktest::ClockPump pump(clock.clock(), 100);  // 100-ms retry sleeps end at once
    ASSERT_EQ(Store(*vault, "config", "new"), kStatusSuccess);
  }
  EXPECT_EQ(tktest::g_move_calls.load(), Vault::kRenameAttempts + 1);
  EXPECT_EQ(log.Count(kLogDebug, "Retrying rename of vault temp file to final path"),
            static_cast<size_t>(Vault::kRenameAttempts));
  EXPECT_EQ(log.Count(kLogDebug, "Failed to rename vault temp file, attempting copy instead"), 1u);
  std::string value;
  EXPECT_EQ(Fetch(*vault, "config", value), kStatusSuccess);
  EXPECT_EQ(value, "new");
  // The file now in place is the copy and not the first temporary file, so its owner-only mode has
  // to be checked separately.
  EXPECT_EQ(ModeOf(KeyFileOf(*vault, "config")), 0600u);
  EXPECT_TRUE(tktest::TempFiles(*vault).empty());
}

TEST_F(VaultLibTest, FailedReplacementKeepsThePreviousValueWhole) {
  winemu::ScopedManualClock clock;
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  ASSERT_EQ(Store(*vault, "config", "old"), kStatusSuccess);
  const std::string before = ReadBytes(KeyFileOf(*vault, "config"));
  tktest::LogCapture log(kLogError);
  // Here the rename of the copied file fails as well, so the write has no way left to succeed.
  tktest::FailRenames(-1);
  std::string stamp = "untouched";
  {
    tktest::ClockPump pump(clock.clock(), 100);  // 100-ms retry sleeps end at once
    EXPECT_EQ(vault->SetKey("config", 6, "new", 3, stamp), kStatusFailedToCopyAFile);
  }
  tktest::RestoreRenames();
  EXPECT_EQ(stamp, "untouched");
  EXPECT_EQ(log.Count(kLogError, "Failed to write vault file: "), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to set vault key: config, file: "), 1u);
  // Comparing bytes is stricter than comparing the value: writing "old" again would give the same
  // value under a new salt.
  EXPECT_EQ(ReadBytes(KeyFileOf(*vault, "config")), before);
  std::string value;
  EXPECT_EQ(Fetch(*vault, "config", value), kStatusSuccess);
  EXPECT_EQ(value, "old");
  EXPECT_TRUE(tktest::TempFiles(*vault).empty());
}

// Whether a value is one a writer of the contention test stores: its name,
// a dash and its round. Compared by hand: the C++ library's regular
// expressions share a locale cache that two threads compiling one at once
// write unguarded.
bool IsContendedValue(const std::string& value) {
  const size_t dash = value.find('-');
  // The check for a dash at the very end is needed because all_of is true for an empty range:
  // `thread-` would otherwise pass as complete, while `thread-12` should.
  if (dash == std::string::npos || dash + 1 == value.size()) return false;
  const std::string who = value.substr(0, dash);
  if (who != "parent" && who != "child" && who != "thread") return false;
  return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(dash) + 1, value.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The writer and reader loop that both processes of the contention test
// run on the same vault: every read must give a complete value of either
// process.
void ContendOnSharedKey(Vault& vault, const std::string& who, int rounds) {
  // Another writer may replace the value between this store and the read, so the read is checked
  // for a well-formed value and not for the one just written. The key must also exist at any
  // moment, since a replacement renames over the file without removing it first.
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(Store(vault, "shared", who + "-" + std::to_string(i)), kStatusSuccess);
    std::string value;
    ASSERT_EQ(Fetch(vault, "shared", value), kStatusSuccess);
    EXPECT_TRUE(IsContendedValue(value)) << value;
    bool exists = false;
    ASSERT_EQ(vault.HasKey("shared", 6, exists), kStatusSuccess);
    EXPECT_TRUE(exists);
  }
}

// Run by the contention test in a second process (never on its own).
TEST(VaultLibChildProcess, DISABLED_Worker) {
  const char* root = std::getenv(kChildRootVariable);
  ASSERT_NE(root, nullptr);
  // Points this process at the other one's sandbox, so both open the same directory and seed.
  winemu::SetSandboxRoot(root);
  // The open fails while the other process holds the lock file.
  std::shared_ptr<Vault> vault;
  NimboStatus status = kStatusSuccess;
  // Initialisation does not wait for the lock file, so the waiting is done here: up to 20000 tries
  // with 0.5 ms between them, at least 10 s of sleep. A status other than the lock conflict ends
  // the test at once.
  for (int attempt = 0; attempt < 20000 && !vault; ++attempt) {
    vault = Vault::Open(&status);
    if (!vault) {
      ASSERT_EQ(status, kStatusRequestedResourceIsAlreadyLocked);
      ::usleep(500);
    }
  }
  ASSERT_TRUE(vault);
  ContendOnSharedKey(*vault, "child", 60);
  // Left for the other process, which reads it through its own open vault to show that a write
  // crosses processes.
  ASSERT_EQ(Store(*vault, "child-done", "yes"), kStatusSuccess);
}

TEST_F(VaultLibTest, TwoProcessesAndTwoThreadsShareOneVaultUnderTheLock) {
  // Opened before the second process starts, so the seed is already on disk and the worker loads
  // it.
  std::shared_ptr<Vault> vault = OpenVault();
  ASSERT_TRUE(vault);
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kChildRootVariable) + "=" + root_);
  std::vector<char*> envp;
  // The pointers are taken only once the list of texts is complete, since a later push_back could
  // move the strings and leave them dangling.
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  // The worker is disabled so that a normal run skips it; selecting it takes both the filter and
  // the flag that lets disabled tests run.
  std::string arg0 = exe, filter = "--gtest_filter=VaultLibChildProcess.DISABLED_Worker",
              disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {arg0.data(), filter.data(), disabled.data(), nullptr};
  const std::string child_log = root_ + "/child.log";

  // The fork comes before the second thread is started, and the arguments and environment are
  // built beforehand, so the child only makes system calls until it is replaced by the new
  // program. That program starts without this process's vault instance.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The output goes to a file so that the checks below can read and print it. Should the exec
    // fail, the child leaves with 127 and the exit status check reports it.
    const int fd = ::open(child_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(exe, argv, envp.data());
    ::_exit(127);
  }
  // This thread and the main one meet at the vault's own lock, while the child meets both through
  // the lock file.
  std::thread second([&] { ContendOnSharedKey(*vault, "thread", 60); });
  ContendOnSharedKey(*vault, "parent", 60);
  second.join();
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << ReadBytes(child_log);
  // An exit status of 0 could also come from a run whose filter matched no test, so the report
  // must say that one test passed.
  EXPECT_NE(ReadBytes(child_log).find("[  PASSED  ] 1 test"), std::string::npos)
      << ReadBytes(child_log);

  std::string value;
  EXPECT_EQ(Fetch(*vault, "child-done", value), kStatusSuccess);
  EXPECT_EQ(value, "yes");
  EXPECT_EQ(Fetch(*vault, "shared", value), kStatusSuccess);
  // Checked after all three writers have ended, so a temporary file found here was left behind and
  // is not one still in use.
  EXPECT_TRUE(tktest::TempFiles(*vault).empty());
}

}  // namespace

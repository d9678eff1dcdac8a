// The store directory's validation (attributes, reparse point, owner, the
// exact allowed set, no deny, the host permissions), the state file (every
// corruption resets it, additions and removals, the 65,535-entry bound), the
// metadata file's form and reading rules, the volume finder, and the
// exclusive file's moves.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "foundation/crypto/crypto_lib.h"
#include "platform/hashing/platform_hash.h"
#include "protections/filescore/quarantine/exclusive_file.h"
#include "protections/filescore/quarantine/quarantine_test_util.h"
#include "testing/folder_swapper.h"
#include "winemu/security/security_store.h"

namespace tkquarantine {
namespace {

namespace fs = std::filesystem;

// Tests of the store directory and the state file go around the file layer on purpose: they change
// the host's files directly, then ask the quarantine code what it makes of them. The two helpers
// serve that. Many cases need root, since they mount, change owners and expect what they make to
// belong to uid 0.
class QuarantineStoreTest : public QuarantineFixture {
 protected:
  // Turns a drive path into the host path that lstat, chmod and mount take. A failed conversion is
  // only an EXPECT because the method returns a value, and gtest's ASSERT needs a void function.
  std::string Linux(const WString& path) {
    std::string out;
    EXPECT_TRUE(winemu::DosPathToLinux(path, &out));
    return out;
  }
  // Changes nothing but the DACL, so a case that uses it leaves the attributes and the owner as
  // they were made. The backup-semantics flag is what lets CreateFileW open a directory. An ASSERT
  // that fails here ends this helper, not the test that called it.
  void SetDacl(const WString& path, const WString& sddl) {
    winemu::HANDLE handle =
        winemu::CreateFileW(path.c_str(), winemu::READ_CONTROL | winemu::WRITE_DAC, 7, nullptr,
                            winemu::OPEN_EXISTING, winemu::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_TRUE(winemu::IsValidHandleValue(handle));
    Vantrell::File file;
    ASSERT_EQ(file.Attach(handle), kStatusSuccess);
    ASSERT_EQ(SetFileDaclKeepingProtection(file, sddl), kStatusSuccess);
  }
};

// Each case starts from a store made anew, breaks one property of it, and checks two things: the
// status the validation gives, and what making the store again then does (refuse it, or set it
// aside).
TEST_F(QuarantineStoreTest, AStoreDirectoryIsTrustedOnlyAsItWasMade) {
  const WString store = u"C:\\.viraruvurur";
  TestVolume other;
  // Spelled out as a full SID because SDDL has no two-letter alias for this account, as it has for
  // SY, BA and CO.
  const std::string trusted_installer =
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  // The change runs on a store that has just passed EnsureStoreDirectory; expected is what
  // ValidateStoreDirectory must then return.
  struct Case {
    std::string name;
    std::function<void()> change;
    NimboStatus expected;
    // Made by another user than root: no store, set aside when one is made.
    bool planted = false;
  };
  const std::vector<Case> cases = {
      {"as made", [] {}, kStatusSuccess},
      {"not hidden",
       [&] {
         // SetFileAttributesW replaces the whole attribute set, so naming only the system
         // attribute takes the hidden one away. The next case drops the system attribute the same
         // way.
         ASSERT_TRUE(winemu::SetFileAttributesW(store.c_str(), winemu::FILE_ATTRIBUTE_SYSTEM));
       },
       kStatusInvalidFile},
      {"not system",
       [&] {
         ASSERT_TRUE(winemu::SetFileAttributesW(store.c_str(), winemu::FILE_ATTRIBUTE_HIDDEN));
       },
       kStatusInvalidFile},
      {"everyone allowed",
       [&] {
         // The four expected entries stay complete and Everyone gets read access only, so the case
         // fails for the one additional SID and shows that even a read grant is too much.
         SetDacl(store, W("D:P(A;OICI;FA;;;" + trusted_installer +
                          ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;;FR;;;WD)"));
       },
       kStatusInvalidFile},
      {"a deny entry",
       [&] {
         // The allowed set is again complete; the deny entry in front of it is the only
         // difference, so it alone must fail the check.
         SetDacl(store, W("D:P(D;;FW;;;WD)(A;OICI;FA;;;" + trusted_installer +
                          ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)"));
       },
       kStatusInvalidFile},
      {"one allowed SID missing",
       [&] { SetDacl(store, u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)"); },
       kStatusInvalidFile},
      {"another owner", [&] { ASSERT_EQ(chown(Linux(store).c_str(), 1234, 0), 0); },
       kStatusInvalidFile, true},
      {"open to others on the host", [&] { ASSERT_EQ(chmod(Linux(store).c_str(), 0755), 0); },
       kStatusInvalidFile},
      {"a link in its place",
       [&] {
         // The link is made by the test itself and so belongs to root. That is why the case isn't
         // marked as planted: making the store must refuse it and leave it in place.
         fs::remove_all(Linux(store));
         ASSERT_TRUE(winemu::CreateDirectoryW(u"C:\\elsewhere", nullptr));
         fs::create_directory_symlink(Linux(u"C:\\elsewhere"), Linux(store));
       },
       kStatusInvalidFile},
      // A valid store of another place mounted over it: moving a file in
      // would be a copy to elsewhere, or refused.
      {"another volume's store mounted over it",
       [&] {
         // The store mounted here passes validation at its own place, so its attributes, owner and
         // DACL give no reason to refuse it. Only the file system it lies on differs from that of
         // the volume root.
         ASSERT_TRUE(other.mounted());
         ASSERT_EQ(EnsureStoreDirectory(other.DrivePath(".viraruvurur")), kStatusSuccess);
         ASSERT_EQ(mount((other.point() + "/.viraruvurur").c_str(), Linux(store).c_str(), nullptr,
                         MS_BIND, nullptr),
                   0);
       },
       kStatusInvalidFile},
      {"a store of its own volume bound over it",
       [&] {
         // A bind mount within one file system keeps the device number, so comparing devices can't
         // tell this store from the real one. The case needs the check of the mount itself.
         ASSERT_TRUE(winemu::CreateDirectoryW(u"C:\\elsewhere", nullptr));
         ASSERT_EQ(EnsureStoreDirectory(u"C:\\elsewhere\\.viraruvurur"), kStatusSuccess);
         ASSERT_EQ(mount(Linux(u"C:\\elsewhere\\.viraruvurur").c_str(), Linux(store).c_str(),
                         nullptr, MS_BIND, nullptr),
                   0);
       },
       kStatusInvalidFile},
      {"gone", [&] { fs::remove_all(Linux(store)); }, kStatusNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    (void)umount2(Linux(store).c_str(), MNT_DETACH);
    // The detach has to come before this: with a store still mounted here, the removal would empty
    // it through the mount and then fail on the busy mount point. Errors go to ec and are ignored,
    // as the first pass may find nothing. The second folder is removed by its own name because
    // removing a link leaves its target.
    fs::remove_all(Linux(store), ec);
    fs::remove_all(Linux(u"C:\\elsewhere"), ec);
    ASSERT_EQ(EnsureStoreDirectory(store), kStatusSuccess);
    c.change();
    EXPECT_EQ(ValidateStoreDirectory(store), c.expected);
    if (c.planted) {
      // Moved aside, whole, and a store of the agent's own made.
      struct stat planted {};
      // The inode is noted before the store is made again, because a rename keeps it: that is how
      // the folder set aside is recognised below, whatever suffix its new name has.
      ASSERT_EQ(lstat(Linux(store).c_str(), &planted), 0);
      EXPECT_EQ(EnsureStoreDirectory(store), kStatusSuccess);
      EXPECT_EQ(ValidateStoreDirectory(store), kStatusSuccess);
      size_t aside = 0;
      for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
        struct stat st {};
        // Searching backwards from position 0 makes this a prefix test. The inode must match as
        // well, so that an entry with a similar name isn't counted for the one this case planted.
        if (entry.path().filename().string().rfind(".viraruvurur.planted-", 0) == 0 &&
            lstat(entry.path().c_str(), &st) == 0 && st.st_ino == planted.st_ino) {
          ++aside;
          fs::remove_all(entry.path());
        }
      }
      EXPECT_EQ(aside, 1u);
    } else if (c.expected == kStatusInvalidFile) {
      // Never used, never repaired: quarantines on the volume fail.
      EXPECT_EQ(EnsureStoreDirectory(store), kStatusFailedToCreateQuarantineDirectory);
      std::vector<WString> directories;
      // One store that fails its checks doesn't fail the listing: the call still succeeds and
      // simply leaves that directory out.
      ASSERT_EQ(manager_->GetQuarantineDirectories(directories), kStatusSuccess);
      EXPECT_TRUE(std::find(directories.begin(), directories.end(), store) == directories.end());
    }
  }
  (void)umount2(Linux(store).c_str(), MNT_DETACH);
}

// A state image: header fields and the base64 body, each changeable.
struct Image {
  // The defaults agree with each other: 8 + 2 + 2 + 4 + 4 + 4 + 32 header bytes make the offset
  // 56, and 2 entries of 48 bytes make the size 96 and the body's length. A test that changes one
  // of them breaks just that agreement.
  std::string magic = "KIVNRAT_";
  uint16_t version = 1;
  uint16_t kind = 3;
  uint32_t offset = 56;
  uint32_t count = 2;
  uint32_t size = 96;
  std::string body = std::string(96, '\x5a');
  bool goodDigest = true;
  // Replaces the base64 text when not empty. Empty means the real encoding, so an image without
  // any text can't be asked for here; the test cuts the bytes after the header instead.
  std::string textOverride;
  std::string Bytes() const {
    std::string out = magic.substr(0, 8);
    // Writes the low n bytes of v, lowest first. A size of 65,535 x 48 = 3,145,680 (0x2fffd0) goes
    // out as d0 ff 2f 00.
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(version, 2);
    put(kind, 2);
    put(offset, 4);
    put(count, 4);
    put(size, 4);
    std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
    std::string digest;
    // The digest covers the raw body, before base64, and nothing of the header. An image with a
    // changed version or count therefore still carries a matching digest, and has to be refused by
    // the check of that field.
    EXPECT_EQ(PlatformHash::Update(*context, body.data(), static_cast<uint32_t>(body.size())),
              kStatusSuccess);
    EXPECT_EQ(PlatformHash::Finish(*context, &digest), kStatusSuccess);
    // One flipped bit keeps the digest's length and the header's layout, so nothing but the
    // comparison can fail.
    if (!goodDigest) digest[0] = static_cast<char>(digest[0] ^ 1);
    out += digest;
    std::string text;
    EXPECT_EQ(StringLib::Base64Encode(body.data(), body.size(), text), kStatusSuccess);
    out += textOverride.empty() ? text : textOverride;
    return out;
  }
};

// Each damaged image is put in place while no manager runs, then a new manager starts on it. The
// start must succeed, the list must be empty and the file must be cut to 0 bytes.
TEST_F(QuarantineStoreTest, EveryCorruptionOfTheStateFileResetsItToAnEmptyState) {
  const std::string good = Image().Bytes();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"1 byte", good.substr(0, 1)},
      {"55 bytes", good.substr(0, 55)},
  };
  // Builds the image after the change, from fresh defaults, so each case differs from the good
  // image in one point and no change carries over to the next.
  auto with = [&](const std::string& name, auto change) {
    Image image;
    change(image);
    cases.push_back({name, image.Bytes()});
  };
  with("wrong magic", [](Image& i) { i.magic = "KIVNRAT!"; });
  with("version 2", [](Image& i) { i.version = 2; });
  with("digest kind 2", [](Image& i) { i.kind = 2; });
  with("offset 55", [](Image& i) { i.offset = 55; });
  with("count 0", [](Image& i) { i.count = 0; });
  with("size not count x 48", [](Image& i) { i.size = 95; });
  // Nine characters, so the length alone is wrong for base64.
  with("text not a multiple of 4", [](Image& i) { i.textOverride = "WlpaWlpa="; });
  with("'=' in the middle", [](Image& i) {
    std::string text;
    (void)StringLib::Base64Encode(i.body.data(), i.body.size(), text);
    // The text keeps its 128 characters (96 / 3 x 4), so the length passes and the padding sign at
    // the wrong place is what must be noticed.
    text[10] = '=';
    i.textOverride = text;
  });
  with("digest differs", [](Image& i) { i.goodDigest = false; });
  {
    std::string changed = good;
    // Position 60 is the fifth character of the text, after the 56-byte header. The new character
    // is valid base64 too, so the text still decodes: here 'W' becomes 'A' and the body's fourth
    // byte turns from 0x5a into 0x02. Only the digest shows it.
    changed[60] = changed[60] == 'A' ? 'B' : 'A';
    cases.push_back({"a body byte changed", changed});
  }
  {
    // Offset equal to the file size: nothing after the header.
    Image image;
    image.offset = 56;
    // The header still announces 2 entries and 96 bytes, but the file ends where the body should
    // begin.
    std::string bytes = image.Bytes().substr(0, 56);
    cases.push_back({"offset equal to the size", bytes});
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The running manager is stopped and dropped before the file is replaced, because its state
    // rewrites that file on changes. The new image is read only when the next manager starts.
    manager_->Stop();
    QuarantineManager::Publish(nullptr);
    manager_.reset();
    const std::string path =
        Linux(u"C:\\state\\.viraruvurur\\") + QuarantineManager::kStateFileName;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    manager_ = MakeManager();
    QuarantineManager::Publish(manager_);
    ASSERT_EQ(manager_->Start(), kStatusSuccess);
    EXPECT_TRUE(manager_->State().Entries().empty());
    // The file is kept and emptied, not deleted: an empty file is the valid form of an empty
    // state.
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  // The good image loads its two entries.
  manager_->Stop();
  manager_.reset();
  const std::string path = Linux(u"C:\\state\\.viraruvurur\\") + QuarantineManager::kStateFileName;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
  manager_ = MakeManager();
  QuarantineManager::Publish(manager_);
  ASSERT_EQ(manager_->Start(), kStatusSuccess);
  // Shows that the cases above failed for their own change and not for the way the image is built.
  // All body bytes are equal, so both entries have the same key: loading keeps duplicates, while
  // Add drops older entries with its key.
  EXPECT_EQ(manager_->State().Entries().size(), 2u);
}

// Quarantines and restores run on several threads at once: each change
// rewrites the file, and the file keeps the list as it stands after the
// last one (whole, in the list's order), as the next start reads it.
TEST_F(QuarantineStoreTest, ChangesFromSeveralThreadsLeaveTheFileAsTheListStands) {
  QuarantineState& state = manager_->State();
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads call the state directly, without the manager's operation lock, so the state's
    // own locks alone must keep the edits and the file writes in one order.
    threads.emplace_back([&state, t] {
      for (int i = 0; i < kEach; ++i) {
        std::array<uint8_t, 32> key{};
        // Thread and round number make each key and id unique (149 still fits in a byte), so no
        // Add drops an entry of another thread and the final count is known.
        key[0] = static_cast<uint8_t>(t);
        key[1] = static_cast<uint8_t>(i);
        QuarantineItemId id{};
        id[0] = static_cast<uint8_t>(t);
        id[1] = static_cast<uint8_t>(i);
        EXPECT_EQ(state.Add(key, id), kStatusSuccess);
        // Odd rounds take their entry out again, which leaves 75 of 150 for each thread, 300 in
        // all.
        if (i % 2 == 1) {
          EXPECT_EQ(state.Remove(id), kStatusSuccess);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Taken after all threads have ended. The order of the entries depends on how the threads ran,
  // so the file is compared with this copy, index by index, and not with a fixed list.
  const std::vector<QuarantineStateEntry> kept = state.Entries();
  ASSERT_EQ(kept.size(), static_cast<size_t>(kThreads * kEach / 2));
  manager_->Stop();
  QuarantineManager::Publish(nullptr);
  manager_.reset();
  manager_ = MakeManager();
  QuarantineManager::Publish(manager_);
  ASSERT_EQ(manager_->Start(), kStatusSuccess);
  const std::vector<QuarantineStateEntry> loaded = manager_->State().Entries();
  ASSERT_EQ(loaded.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(loaded[i].key, kept[i].key) << i;
    EXPECT_EQ(loaded[i].itemId, kept[i].itemId) << i;
  }
}

TEST_F(QuarantineStoreTest, TheStateFileFollowsAdditionsAndRemovalsUpToItsBound) {
  QuarantineState& state = manager_->State();
  const std::string path = Linux(state.FilePath());
  std::array<uint8_t, 32> key{};
  QuarantineItemId first{};
  first[0] = 1;
  QuarantineItemId second{};
  second[0] = 2;
  ASSERT_EQ(state.Add(key, first), kStatusSuccess);
  // The same key a second time: the newer id replaces the older entry, so the list holds one entry
  // and names the second item.
  ASSERT_EQ(state.Add(key, second), kStatusSuccess);
  ASSERT_EQ(state.Entries().size(), 1u);
  EXPECT_EQ(state.Entries()[0].itemId, second);
  // One entry of 48 bytes becomes 48 / 3 x 4 = 64 base64 characters after the 56-byte header.
  EXPECT_EQ(fs::file_size(path), 56u + 64u);
  ASSERT_EQ(state.Remove(second), kStatusSuccess);
  // An empty list is written as an empty file. A header with a count of 0 would be refused as
  // corrupted by the next load.
  EXPECT_EQ(fs::file_size(path), 0u);
  // A file of 65,535 entries, then one more: the file keeps the first 65,535.
  manager_->Stop();
  QuarantineManager::Publish(nullptr);
  manager_.reset();
  Image full;
  full.count = 65535;
  full.size = 65535 * 48;
  full.body.assign(full.size, '\0');
  // The index goes into the first four bytes of each 48-byte entry, which lie in its key, so the
  // 65,535 keys all differ.
  for (uint32_t i = 0; i < 65535; ++i) std::memcpy(&full.body[i * 48], &i, sizeof(i));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << full.Bytes();
  manager_ = MakeManager();
  QuarantineManager::Publish(manager_);
  ASSERT_EQ(manager_->Start(), kStatusSuccess);
  QuarantineState& loaded = manager_->State();
  ASSERT_EQ(loaded.Entries().size(), 65535u);
  std::array<uint8_t, 32> extra{};
  extra.fill(0xee);
  QuarantineItemId extra_id{};
  extra_id.fill(0xee);
  ASSERT_EQ(loaded.Add(extra, extra_id), kStatusSuccess);
  // The bound holds for the file only: in memory the list grows to 65,536. Add appends, so the
  // entry that doesn't reach the file is the newest one, which a restart would forget.
  EXPECT_EQ(loaded.Entries().size(), 65536u);
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(image.size(), 56u);
  uint32_t count = 0;
  uint32_t size = 0;
  // The count lies after the magic, version, kind and offset (8 + 2 + 2 + 4 = 16), and the body
  // size follows it at 20.
  std::memcpy(&count, image.data() + 16, 4);
  std::memcpy(&size, image.data() + 20, 4);
  EXPECT_EQ(count, 65535u);
  EXPECT_EQ(size, 65535u * 48u);
  // Base64 rounds up to whole groups of three bytes. Here 3,145,680 bytes give 4,194,240
  // characters, and the file has 4,194,296 bytes with its header.
  EXPECT_EQ(image.size(), 56u + (65535u * 48u + 2) / 3 * 4);
}

TEST_F(QuarantineStoreTest, MetadataIsStoredProtectedAndReadBackByItsRules) {
  WString path;
  ASSERT_EQ(QuarantineMetadata::GetMetadataPath(
                u"C:\\.viraruvurur\\0a1b2c3d-0000-4000-8000-000000000001", u"C:\\state", path),
            kStatusSuccess);
  // The metadata file takes the last part of the item's path as its name and goes into the given
  // folder. With an empty folder, as below, it lies beside the item.
  EXPECT_EQ(path, u"C:\\state\\0a1b2c3d-0000-4000-8000-000000000001.mdata");
  ASSERT_EQ(QuarantineMetadata::GetMetadataPath(u"C:\\q\\x", u"", path), kStatusSuccess);
  EXPECT_EQ(path, u"C:\\q\\x.mdata");
  EXPECT_EQ(QuarantineMetadata::GetMetadataPath(u"", u"C:\\state", path), kStatusInvalidParameter);

  // A short text is stored after its length, not compressed.
  ASSERT_EQ(WriteProtectedMetadataFile(u"C:\\state\\short.mdata", "{}"), kStatusSuccess);
  Buffer blob;
  ASSERT_EQ(Vantrell::File::ReadWholeFile(u"C:\\state\\short.mdata", blob, false, 1 << 20),
            kStatusSuccess);
  EXPECT_EQ(blob.View().find("{}"), std::string::npos) << "protected, not clear";
  CryptoLib::ByteBlock in{blob.Data(), blob.Size()};
  CryptoLib::ByteBlock plain;
  ASSERT_EQ(CryptoLib::GetInstance()->DpapiUnprotect(&in, nullptr, &plain), kStatusSuccess);
  // A 4-byte length, lowest byte first, and then the two characters of the text. The expected
  // string is built with an explicit length because the zero bytes would otherwise end it.
  ASSERT_EQ(plain.length, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data), 6), std::string("\x02\0\0\0{}", 6));
  // The unprotected block was allocated for the caller, who has to free it.
  std::free(plain.data);

  QuarantineMetadata item;
  item.quarantinePath = u"C:\\.viraruvurur\\0a1b2c3d-0000-4000-8000-000000000001";
  // A version the extraction doesn't know. Writing and reading carry it along unchanged; it is
  // refused only when a copy is asked for.
  item.obfuscationVersion = 3;
  item.savedDacl = u"D:(A;;FA;;;SY)";
  item.savedAttributes = 0x21;
  ASSERT_EQ(
      item.originalAlert.FromJson(R"({"file":{"path":"C:\\dir\\a.exe"},"event":{"id":"e"}})", 0),
      kStatusSuccess);
  ASSERT_EQ(item.Write(u"C:\\state"), kStatusSuccess);
  QuarantineMetadata back;
  ASSERT_EQ(QuarantineMetadata::Read(back, item.metadataPath), kStatusSuccess);
  EXPECT_EQ(back.quarantinePath, item.quarantinePath);
  // The test never sets an id on the item it writes: reading supplies it, and it matches the name
  // of the stored file.
  EXPECT_EQ(ItemIdText(back.itemId), "0a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(back.obfuscationVersion, 3);
  EXPECT_EQ(back.savedAttributes, 0x21u);
  EXPECT_EQ(back.savedDacl, item.savedDacl);
  EXPECT_EQ(back.GetOriginalPath(), u"C:\\dir\\a.exe");
  // An unknown version keeps the item and gives no copy.
  ASSERT_EQ(EnsureStoreDirectory(u"C:\\.viraruvurur"), kStatusSuccess);
  // The stored file has to exist, so that the extraction below fails for the version and not for a
  // missing file.
  WriteFile(item.quarantinePath, "stored");
  {
    tktest::LogCapture log(kLogError);
    auto shared = std::make_shared<QuarantineMetadata>();
    ASSERT_EQ(QuarantineMetadata::Read(*shared, item.metadataPath), kStatusSuccess);
    EXPECT_EQ(QuarantineManager::ExtractItem(shared, u"C:\\out.bin"), kStatusUnexpectedFailure);
    EXPECT_EQ(log.Count(kLogError,
                        "Unknown obfuscation version 3 for "
                        "C:\\.viraruvurur\\0a1b2c3d-0000-4000-8000-000000000001"),
              1u);
  }
  EXPECT_FALSE(Exists(u"C:\\out.bin"));
  EXPECT_TRUE(Exists(item.quarantinePath));
  EXPECT_TRUE(Exists(item.metadataPath));

  QuarantineMetadata named;
  // Write accepts a stored name that is no item id; Read is where it is refused, with another
  // status than a missing file gets.
  named.quarantinePath = u"C:\\.viraruvurur\\not-an-id";
  ASSERT_EQ(named.originalAlert.FromJson("{}", 0), kStatusSuccess);
  ASSERT_EQ(named.Write(u"C:\\state"), kStatusSuccess);
  QuarantineMetadata refused;
  EXPECT_EQ(QuarantineMetadata::Read(refused, named.metadataPath), kStatusExternalFailure);
  EXPECT_EQ(QuarantineMetadata::Read(refused, u"C:\\state\\missing.mdata"), kStatusNotFound);
  // Tampered bytes do not unprotect.
  std::ofstream(Linux(item.metadataPath), std::ios::binary | std::ios::app) << "x";
  EXPECT_NE(QuarantineMetadata::Read(refused, item.metadataPath), kStatusSuccess);
}

TEST_F(QuarantineStoreTest, AnItemIdReadsAsItsTextAndBack) {
  QuarantineItemId id{};
  ASSERT_TRUE(ParseItemIdText("00112233-4455-6677-8899-aabbccddeeff", id));
  // The first three groups of the text are numbers stored lowest byte first, so 00112233 becomes
  // 33 22 11 00 and the first byte is 0x33. The last eight bytes keep the order of the text, hence
  // 0x88 at index 8.
  EXPECT_EQ(id[0], 0x33);
  EXPECT_EQ(id[4], 0x55);
  EXPECT_EQ(id[6], 0x77);
  EXPECT_EQ(id[8], 0x88);
  EXPECT_EQ(ItemIdText(id), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_FALSE(ParseItemIdText("{00112233-4455-6677-8899-aabbccddeeff}", id));
  EXPECT_FALSE(ParseItemIdText("00112233-4455-6677-8899-aabbccddeefg", id));
  QuarantineItemId fresh{};
  ASSERT_EQ(NewItemId(fresh), kStatusSuccess);
  const std::string text = ItemIdText(fresh);
  // Index 14 opens the third group (8 + 1 + 4 + 1 characters before it) and holds the UUID
  // version: 4, a random one.
  EXPECT_EQ(text[14], '4');
}

TEST_F(QuarantineStoreTest, TheVolumeRootOfAPathIsItsDrive) {
  VolumeFinder finder;
  WString root;
  ASSERT_EQ(finder.FindVolumeRoot(u"C:\\dir\\a.exe", root), kStatusSuccess);
  EXPECT_EQ(root, u"C:\\");
  // The drive letter matches without regard to case, and the root comes back in the drive's own
  // spelling, not the caller's.
  ASSERT_EQ(finder.FindVolumeRoot(u"c:\\dir\\a.exe", root), kStatusSuccess);
  EXPECT_EQ(root, u"C:\\");
  EXPECT_EQ(finder.FindVolumeRoot(u"Q:\\a.exe", root), kStatusNotFound);
  std::vector<WString> roots;
  ASSERT_EQ(finder.ListVolumeRoots(roots), kStatusSuccess);
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), WString(u"C:\\")) != roots.end());
  // Under Z:, the root of the file system that holds the path; the
  // kernel's own file systems are never listed.
  ASSERT_EQ(finder.FindVolumeRoot(u"Z:\\proc\\self\\status", root), kStatusSuccess);
  EXPECT_EQ(root, u"Z:\\proc\\");
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), WString(u"Z:\\proc\\")) == roots.end());
  ASSERT_EQ(finder.FindVolumeRoot(u"Z:\\tmp\\file", root), kStatusSuccess);
  // Whether /tmp is a mount of its own depends on the host, so the test doesn't fix the root's
  // text. It asks only that the answer is one of the listed roots.
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), root) != roots.end()) << N(root);
}

// A file of the host's own file systems (Z:) has its store at the root of
// the mount it lies on, made there when that file system can hold one;
// where it cannot, nothing is made and the reason says why.
TEST_F(QuarantineStoreTest, AStoreIsMadeAtTheRootOfAHostVolumeThatCanHoldOne) {
  TestVolume writable;
  TestVolume read_only;
  TestVolume overlay;
  TestVolume lower_layers_only;
  ASSERT_TRUE(writable.mounted() && read_only.mounted() && overlay.mounted() &&
              lower_layers_only.mounted());
  ASSERT_TRUE(read_only.MakeReadOnly());
  ASSERT_TRUE(overlay.MountOverlay(true));
  ASSERT_TRUE(lower_layers_only.MountOverlay(false));
  VolumeFinder finder;
  WString root;
  ASSERT_EQ(finder.FindVolumeRoot(writable.DrivePath("dir/bad.exe"), root), kStatusSuccess);
  EXPECT_EQ(root, writable.DrivePath("")) << N(root);
  // A folder on the way that is a link leads to the volume it points to.
  const std::string link = writable.point() + "-link";
  // The link lies beside the mount point, outside the volume. Matching the text of the path
  // against mount points would give the file system that holds the link, so the link has to be
  // followed.
  fs::create_directory_symlink(writable.point(), link);
  WString through;
  ASSERT_EQ(finder.FindVolumeRoot(winemu::DrivePathOfLinuxPath(link + "/bad.exe"), through),
            kStatusSuccess);
  EXPECT_EQ(through, root) << N(through);
  std::vector<WString> roots;
  ASSERT_EQ(finder.ListVolumeRoots(roots), kStatusSuccess);
  EXPECT_TRUE(std::find(roots.begin(), roots.end(), root) != roots.end());

  struct Case {
    std::string name;
    WString store;
    bool made;
    std::string reason;  // a part of the reason given when none is made
  };
  const std::vector<Case> cases = {
      {"the system drive", u"C:\\.viraruvurur", true, ""},
      {"a writable volume of the host", writable.DrivePath(".viraruvurur"), true, ""},
      {"a read-only volume", read_only.DrivePath(".viraruvurur"), false,
       "file system (tmpfs) is mounted read-only"},
      {"an overlay with an upper layer", overlay.DrivePath("overlay/.viraruvurur"), true, ""},
      {"an overlay of lower layers alone", lower_layers_only.DrivePath("overlay/.viraruvurur"),
       false, "file system (overlay) is mounted read-only"},
      {"proc", u"Z:\\proc\\.viraruvurur", false, "kernel file system (proc)"},
      {"sysfs", u"Z:\\sys\\.viraruvurur", false, "kernel file system (sysfs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(StoreMayBeMadeAt(c.store, &why), c.made) << why;
    // Cleared so that the reason checked below comes from EnsureStoreDirectory and isn't left over
    // from the question before it.
    why.clear();
    const NimboStatus made = EnsureStoreDirectory(c.store, &why);
    if (c.made) {
      EXPECT_EQ(made, kStatusSuccess) << why;
      EXPECT_EQ(ValidateStoreDirectory(c.store), kStatusSuccess);
      struct stat st {};
      ASSERT_EQ(lstat(Linux(c.store).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, 0u);
    } else {
      EXPECT_EQ(made, kStatusFailedToCreateQuarantineDirectory);
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      // The reason must name the store's path as well as the cause, because it goes into the
      // quarantine's report.
      EXPECT_NE(why.find(N(c.store)), std::string::npos) << why;
      EXPECT_FALSE(fs::exists(Linux(c.store)));
    }
  }
}

// What any user of a host can do where everyone may write at a volume's
// root (/tmp, /dev/shm): make ".viraruvurur" first, a folder of its own or
// a link to a folder of root's or of its own. None of them turns quarantine
// off for the volume or receives an item: what the user made is set aside,
// whole, and the item goes to a store of the agent's own. On a volume of the
// test's own, its root open to everyone as /tmp is.
TEST_F(QuarantineStoreTest, AStoreAUserPlantedNeitherTurnsQuarantineOffNorReceivesAnItem) {
  constexpr char kBytes[] = "MZ a convicted program planted beside a store";
  const uid_t user = tktest::kUnprivilegedUid;
  struct Case {
    std::string name;
    std::string link;  // empty: a folder
  };
  const std::vector<Case> cases = {
      {"a folder of the user's", ""},
      {"a link to a folder of root's", "rootdir"},
      {"a link to a folder of the user's", "u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolume volume;
    ASSERT_TRUE(volume.mounted());
    const std::string top = volume.point();
    // The parent folder is opened so that the unprivileged user can reach the volume at all. The
    // root then gets the mode of /tmp: everyone may write, and the sticky bit keeps users from
    // renaming what others own.
    ASSERT_EQ(chmod(fs::path(top).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(top.c_str(), 01777), 0);
    ASSERT_EQ(mkdir((top + "/rootdir").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/u").c_str(), 0755), 0);
    ASSERT_EQ(chown((top + "/u").c_str(), user, user), 0);
    const std::string plant = top + "/.viraruvurur";
    // The identity is dropped in a child process so that the test itself stays root. The exit
    // codes tell a failed change of user (1) from a failed plant (2).
    tktest::ForkedChild child = tktest::ForkedChild::Fork([&] {
      if (!tktest::BecomeUser(user)) ::_exit(1);
      if (c.link.empty() ? mkdir(plant.c_str(), 0700) != 0
                         : symlink((top + "/" + c.link).c_str(), plant.c_str()) != 0) {
        ::_exit(2);
      }
    });
    const std::optional<int> planted_status = child.WaitForExit();
    ASSERT_TRUE(planted_status && WIFEXITED(*planted_status) && WEXITSTATUS(*planted_status) == 0);
    struct stat planted {};
    ASSERT_EQ(lstat(plant.c_str(), &planted), 0);
    EXPECT_EQ(ValidateStoreDirectory(volume.DrivePath(".viraruvurur")), kStatusInvalidFile);

    const std::string linux = top + "/u/bad.exe";
    std::ofstream(linux, std::ios::binary) << kBytes;
    auto item = ItemFor(volume.DrivePath("u/bad.exe"), kBytes);
    ASSERT_EQ(Quarantine(item), kStatusSuccess) << item->quarantineFailure;
    // The separator after the store's name matters: without it, a path inside the entry renamed
    // aside would match the prefix too.
    EXPECT_EQ(item->quarantinePath.rfind(volume.DrivePath(".viraruvurur") + u"\\", 0), 0u);
    struct stat store {};
    ASSERT_EQ(lstat(plant.c_str(), &store), 0);
    EXPECT_TRUE(S_ISDIR(store.st_mode));
    EXPECT_EQ(store.st_uid, 0u);
    EXPECT_EQ(store.st_mode & 07777, 0700u);
    // Another inode proves that the store is a new directory and not the user's folder with its
    // owner and mode corrected.
    EXPECT_NE(store.st_ino, planted.st_ino);
    size_t aside = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(top)) {
      struct stat st {};
      if (entry.path().filename().string().rfind(".viraruvurur.planted-", 0) == 0 &&
          lstat(entry.path().c_str(), &st) == 0 && st.st_ino == planted.st_ino &&
          st.st_uid == user) {
        ++aside;
      }
    }
    EXPECT_EQ(aside, 1u) << "what the user made is kept, under another name";
    EXPECT_TRUE(fs::is_empty(top + "/rootdir"));
    // In the last case this folder is the target of the link. It must be empty: the convicted file
    // has left it, and no item was stored there through the link. Each leftover is reported by
    // name.
    for (const fs::directory_entry& entry : fs::directory_iterator(top + "/u")) {
      ADD_FAILURE() << "left in the user's folder: " << entry.path();
    }
    auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(Restore(items[0]), kStatusSuccess);
    EXPECT_EQ(ReadFile(volume.DrivePath("u/bad.exe")), kBytes);
  }
}

// Where a user owns the volume's root (a volume of its own), it can rename
// the agent's store there: it swaps the store, over and over, with a link
// to a folder of root's. The store is opened and checked once, and every
// move and write goes into the folder that handle holds: root's folder
// never receives anything, whatever the moment.
TEST_F(QuarantineStoreTest, AStoreSwappedForALinkMeanwhileRedirectsNoItem) {
  constexpr char kBytes[] = "MZ a convicted program quarantined while its store is swapped";
  const uid_t user = tktest::kUnprivilegedUid;
  TestVolume volume;
  ASSERT_TRUE(volume.mounted());
  const std::string top = volume.point();
  ASSERT_EQ(chmod(fs::path(top).parent_path().c_str(), 0755), 0);
  ASSERT_EQ(EnsureStoreDirectory(volume.DrivePath(".viraruvurur")), kStatusSuccess);
  // The owner of a folder may rename entries in it that belong to others, as long as the sticky
  // bit isn't set. This is what makes swapping the root-owned store possible.
  ASSERT_EQ(chown(top.c_str(), user, user), 0);
  ASSERT_EQ(mkdir((top + "/rootdir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((top + "/home").c_str(), 0755), 0);
  // Non-blocking, so that the final read returns at once with an error when there were no events,
  // instead of waiting for one.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch also catches a file that was put there and taken away again, which the check for an
  // empty folder at the end would miss. It is set before the swapping starts, so the whole run is
  // covered.
  ASSERT_GE(inotify_add_watch(watch, (top + "/rootdir").c_str(),
                              IN_CREATE | IN_MOVE | IN_ATTRIB | IN_MODIFY | IN_DELETE),
            0);
  {
    tktest::FolderSwapper swapper(top + "/.viraruvurur", top + "/.store-link", top + "/rootdir");
    ASSERT_TRUE(swapper.WaitUntilSwapping());
    for (int round = 0; round < 200; ++round) {
      const std::string name = "home/bad" + std::to_string(round) + ".exe";
      // Each round has its own content, so no two rounds quarantine the same bytes.
      const std::string bytes = kBytes + std::to_string(round);
      std::ofstream(top + "/" + name, std::ios::binary) << bytes;
      auto item = ItemFor(volume.DrivePath(name), bytes);
      (void)Quarantine(item);
    }
    EXPECT_TRUE(swapper.Stop());
  }
  // Whatever the user left, the volume still quarantines.
  std::ofstream(top + "/home/last.exe", std::ios::binary) << kBytes;
  auto last = ItemFor(volume.DrivePath("home/last.exe"), kBytes);
  EXPECT_EQ(Quarantine(last), kStatusSuccess) << last->quarantineFailure;
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof(events)), 0) << "root's folder was written to";
  close(watch);
  EXPECT_TRUE(fs::is_empty(top + "/rootdir"));
}

// Follows one handle through a refused move, a rename, and a move into a stream and out again,
// checking each time what is left at the old and the new name.
TEST_F(QuarantineStoreTest, AnExclusiveFileMovesByItsHandleAndNeverReplaces) {
  WriteFile(u"C:\\dir\\a.bin", "alpha");
  WriteFile(u"C:\\dir\\taken.bin", "taken");
  ExclusiveFile file;
  EXPECT_EQ(file.Adopt(winemu::INVALID_HANDLE_VALUE), kStatusInvalidFile);
  winemu::HANDLE handle = winemu::INVALID_HANDLE_VALUE;
  (void)tktest::WaitFor([&] {
    // Share mode 0 is refused while another handle to the file is open, so the open is tried again
    // until it succeeds. DELETE access is needed to rename a file through its handle.
    handle = winemu::CreateFileW(u"C:\\dir\\a.bin", winemu::GENERIC_READ | winemu::DELETE, 0,
                                 nullptr, winemu::OPEN_EXISTING, 0, nullptr);
    return winemu::IsValidHandleValue(handle);
  });
  ASSERT_EQ(file.Adopt(handle), kStatusSuccess);
  WString path;
  ASSERT_EQ(file.GetPath(path), kStatusSuccess);
  EXPECT_EQ(path, u"C:\\dir\\a.bin");
  struct stat before {};
  ASSERT_EQ(stat(Linux(u"C:\\dir\\a.bin").c_str(), &before), 0);
  // An existing target is refused and keeps its content, and the file stays adopted: the next move
  // starts from the same handle.
  EXPECT_EQ(file.MoveTo(u"C:\\dir\\taken.bin"), kStatusFailureRenamingFile);
  EXPECT_EQ(ReadFile(u"C:\\dir\\taken.bin"), "taken");
  ASSERT_EQ(file.MoveTo(u"C:\\dir\\b.bin"), kStatusSuccess);
  ASSERT_EQ(file.GetPath(path), kStatusSuccess);
  EXPECT_EQ(path, u"C:\\dir\\b.bin");
  struct stat after {};
  ASSERT_EQ(stat(Linux(u"C:\\dir\\b.bin").c_str(), &after), 0);
  // The same inode under the new name shows a rename, not a copy.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Still held without sharing at its new name.
  winemu::HANDLE other = winemu::CreateFileW(u"C:\\dir\\b.bin", winemu::GENERIC_READ, 7, nullptr,
                                             winemu::OPEN_EXISTING, 0, nullptr);
  // This open offers every kind of sharing and still fails, because the adopted handle grants
  // none.
  EXPECT_FALSE(winemu::IsValidHandleValue(other));
  // Into a stream and out of it: copied.
  ASSERT_EQ(file.MoveTo(u"C:\\dir\\taken.bin:hidden"), kStatusSuccess);
  // The source stays behind with its content when the move goes into a stream, and it can be read
  // again: the exclusive hold has passed to the stream.
  EXPECT_EQ(ReadFile(u"C:\\dir\\b.bin"), "alpha");
  ASSERT_EQ(file.MoveTo(u"C:\\dir\\out.bin"), kStatusSuccess);
  file.CloseFile();
  EXPECT_EQ(ReadFile(u"C:\\dir\\out.bin"), "alpha");
  // Moving out of the stream does take the stream away, unlike the file left behind by the move
  // into it.
  EXPECT_FALSE(Exists(u"C:\\dir\\taken.bin:hidden"));
  EXPECT_TRUE(IsAlternateStreamPath(u"C:\\dir\\f:s"));
  // The colon after the drive letter doesn't count as the start of a stream name.
  EXPECT_FALSE(IsAlternateStreamPath(u"C:\\dir\\f"));
  EXPECT_FALSE(IsAlternateStreamPath(u""));
}

}  // namespace
}  // namespace tkquarantine

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/crypto/crypto_lib.h"
#include "foundation/crypto/crypto_settings.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/hash.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"

namespace {

// What the rule gives, computed apart from the service.
std::string Scrambled(const std::string& data, const std::string& key) {
  std::string out = data;
  for (size_t n = 0; n < out.size(); ++n) out[n] = static_cast<char>(out[n] ^ key[n % key.size()]);
  return out;
}

// Other programs on this host may read a file of the sandbox for a moment
// just after it was written (a scanner of the temporary directory): an open
// refused for that is tried again.
template <typename Open>
NimboStatus WhileHeldElsewhere(Open open) {
  NimboStatus status = kStatusSuccess;
  (void)tktest::WaitFor([&] {
    status = open();
    return status != kStatusSharingViolationEncountered;
  });
  return status;
}

std::string Pattern(size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  return data;
}

TEST(CryptoLibXorTest, MemoryForms) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  const std::string key = "k3y\x01\xff";
  const std::string data = Pattern(23);

  Buffer in(data);
  in.wipeOnFree = true;
  Buffer out("stale");
  ASSERT_EQ(crypto->XorCopy(key, in, out), kStatusSuccess);
  EXPECT_EQ(out.View(), Scrambled(data, key));
  EXPECT_TRUE(out.wipeOnFree) << "the copy keeps the input's wipe setting";
  EXPECT_EQ(in.View(), data);

  ASSERT_EQ(crypto->XorBuffer(key, out), kStatusSuccess);
  EXPECT_EQ(out.View(), data) << "applying the key again restores the data";

  std::string bytes = data;
  ASSERT_EQ(crypto->XorBytes(key, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()),
            kStatusSuccess);
  EXPECT_EQ(bytes, Scrambled(data, key));
  ASSERT_EQ(crypto->XorBytes(key, reinterpret_cast<uint8_t*>(bytes.data()), 0), kStatusSuccess);
  EXPECT_EQ(bytes, Scrambled(data, key)) << "length 0 changes nothing";

  Buffer untouched("abc");
  EXPECT_EQ(crypto->XorCopy("", in, untouched), kStatusInvalidParameter);
  EXPECT_EQ(untouched.View(), "abc");
  EXPECT_EQ(crypto->XorBuffer("", untouched), kStatusInvalidParameter);
  EXPECT_EQ(untouched.View(), "abc");
  EXPECT_EQ(crypto->XorBytes("", reinterpret_cast<uint8_t*>(bytes.data()), 1),
            kStatusInvalidParameter);
  EXPECT_EQ(crypto->XorBytes(key, nullptr, 0), kStatusInvalidParameter);
}

class CryptoLibXorFileTest : public tktest::SandboxFixture {
 protected:
  CryptoLib* crypto_ = CryptoLib::GetInstance();
};

// 10,000 bytes are three chunks (4096, 4096, 1808); a 7-byte key does not
// divide 4096, so a key position that restarted per chunk would show.
TEST_F(CryptoLibXorFileTest, InPlaceCarriesTheKeyAcrossChunksAndIsItsOwnInverse) {
  const std::string key = "Abc1234";
  for (size_t length : {size_t{0}, size_t{1}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(length);
    const std::string data = Pattern(length);
    WriteLinuxFile("item.bin", data);
    ASSERT_EQ(crypto_->XorFileInPlace(key, u"C:\\item.bin"), kStatusSuccess);
    EXPECT_EQ(ReadLinuxFile("item.bin"), Scrambled(data, key));
    ASSERT_EQ(crypto_->XorFileInPlace(key, u"C:\\item.bin"), kStatusSuccess);
    EXPECT_EQ(ReadLinuxFile("item.bin"), data);
  }
  EXPECT_EQ(crypto_->XorFileInPlace("", u"C:\\item.bin"), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->XorFileInPlace(key, u"C:\\missing.bin"), kStatusInvalidParameter);
}

// The store's scramble goes into the new file it makes inside the folder
// it is given, with the key of the settings, and twice gives the bytes
// back; a name already taken (a link a user planted included) is refused
// and left as it was, and what runs before the first byte sees an empty
// file.
TEST_F(CryptoLibXorFileTest, QuarantineScrambleWritesANewFileInTheGivenFolder) {
  const std::string data = Pattern(5000);
  WriteLinuxFile("q.bin", data);
  ASSERT_EQ(mkdir((root_ + "/store").c_str(), 0700), 0);
  winemu::HANDLE store =
      winemu::CreateFileW(u"C:\\store", winemu::FILE_READ_ATTRIBUTES, 7, nullptr,
                          winemu::OPEN_EXISTING, winemu::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_TRUE(winemu::IsValidHandleValue(store));
  Vantrell::File folder;
  ASSERT_EQ(folder.Attach(store), kStatusSuccess);
  Vantrell::File source;
  ASSERT_EQ(PlatformFile::OpenForScan(source, u"C:\\q.bin", true), kStatusSuccess);
  uint64_t size_before_write = 1;
  std::string sha256;
  ASSERT_EQ(CryptoLib::ScrambleFileForQuarantine(
                source, folder.handle, u"C:\\elsewhere\\item",
                [&](Vantrell::File& made) { return made.GetSize(size_before_write); }, &sha256),
            kStatusSuccess);
  EXPECT_EQ(size_before_write, 0u);
  const std::string scrambled = Scrambled(data, CryptoSettings::kDefaultQuarantineScrambleKey);
  EXPECT_EQ(ReadLinuxFile("store/item"), scrambled);
  FileHashes hashes;
  ASSERT_EQ(Hash::HashBuffer(scrambled.data(), static_cast<int32_t>(scrambled.size()), &hashes,
                             false, false, true),
            kStatusSuccess);
  EXPECT_EQ(sha256, hashes.sha256);

  Vantrell::File stored;
  ASSERT_EQ(PlatformFile::OpenForScan(stored, u"C:\\store\\item", true), kStatusSuccess);
  ASSERT_EQ(CryptoLib::ScrambleFileForQuarantine(stored, nullptr, u"C:\\back.bin"), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("back.bin"), data);

  ASSERT_EQ(symlink("../q.bin", (root_ + "/store/planted").c_str()), 0);
  for (const WString name : {WString(u"item"), WString(u"planted")}) {
    EXPECT_EQ(CryptoLib::ScrambleFileForQuarantine(source, folder.handle, name),
              kStatusAlreadyExists);
  }
  EXPECT_EQ(ReadLinuxFile("store/item"), scrambled);
  EXPECT_EQ(ReadLinuxFile("q.bin"), data);

  ASSERT_EQ(CryptoSettings::SetQuarantineScrambleKey("other"), kStatusSuccess);
  const NimboStatus status =
      CryptoLib::ScrambleFileForQuarantine(source, folder.handle, u"other-key");
  CryptoSettings::ResetCryptoSettings();
  ASSERT_EQ(status, kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("store/other-key"), Scrambled(data, "other"));
}

// Chunks of 1022 bytes for a 7-byte key (1022, 1022, 956 for 3,000 bytes)
// each start at a key boundary, so the output is the plain rule throughout.
TEST_F(CryptoLibXorFileTest, FileToFileSizesAndRefusals) {
  const std::string key = "7bytes!";
  const std::string data = Pattern(3000);
  WriteLinuxFile("src.bin", data);
  struct Case {
    const char* what;
    std::string destination;  // initial contents
    NimboStatus status;
    std::string expected;  // destination afterwards
  } cases[] = {
      {"empty destination", "", kStatusSuccess, Scrambled(data, key)},
      {"shorter destination is overwritten", std::string(100, 'x'), kStatusSuccess,
       Scrambled(data, key)},
      {"same length", std::string(3000, 'x'), kStatusSuccess, Scrambled(data, key)},
      {"longer destination", std::string(3001, 'x'), kStatusTooBig, std::string(3001, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteLinuxFile("dst.bin", c.destination);
    Vantrell::File source;
    Vantrell::File destination;
    ASSERT_EQ(WhileHeldElsewhere([&] {
                return PlatformFile::Open(source, false, u"C:\\src.bin", FileAccessKind::Read,
                                          false, PlatformFile::DefaultShareMode, true);
              }),
              kStatusSuccess);
    ASSERT_EQ(WhileHeldElsewhere([&] {
                return PlatformFile::Open(destination, false, u"C:\\dst.bin",
                                          FileAccessKind::ReadWrite, true,
                                          PlatformFile::DefaultShareMode, false);
              }),
              kStatusSuccess);
    EXPECT_EQ(crypto_->XorFileToFile(key, source, destination), c.status);
    source.Close();
    destination.Close();
    EXPECT_EQ(ReadLinuxFile("dst.bin"), c.expected);
  }

  Vantrell::File source;
  Vantrell::File closed;
  ASSERT_EQ(PlatformFile::Open(source, false, u"C:\\src.bin", FileAccessKind::Read, false,
                               PlatformFile::DefaultShareMode, true),
            kStatusSuccess);
  EXPECT_EQ(crypto_->XorFileToFile(key, source, closed), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->XorFileToFile("", source, source), kStatusInvalidParameter);
  EXPECT_EQ(crypto_->XorFileToFile(std::string(1025, 'k'), source, source),
            kStatusInvalidParameter);
}

TEST_F(CryptoLibXorFileTest, ToNewFile) {
  const std::string key(1024, 'z');  // the longest key: one chunk per key length
  const std::string data = Pattern(2500);
  WriteLinuxFile("src.bin", data);
  ASSERT_EQ(crypto_->XorFileToNewFile(key, u"C:\\src.bin", u"C:\\out.bin"), kStatusSuccess);
  EXPECT_EQ(ReadLinuxFile("out.bin"), Scrambled(data, key));

  WriteLinuxFile("taken.bin", "keep me");
  struct Case {
    const char* what;
    std::string key;
    WString source;
    WString destination;
    NimboStatus status;
  } cases[] = {
      {"empty key", "", u"C:\\src.bin", u"C:\\new1.bin", kStatusInvalidParameter},
      {"missing source", key, u"C:\\nope.bin", u"C:\\new2.bin", kStatusInvalidParameter},
      {"empty destination", key, u"C:\\src.bin", u"", kStatusInvalidParameter},
      {"existing destination", key, u"C:\\src.bin", u"C:\\taken.bin", kStatusAlreadyExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crypto_->XorFileToNewFile(c.key, c.source, c.destination), c.status);
  }
  EXPECT_EQ(ReadLinuxFile("taken.bin"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new1.bin"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/new2.bin"));
}

}  // namespace

/*
 * Tests the image facts at three levels. ProcessImageFactsTest puts a canned reader in the plugin
 * state and checks how AddProcessImageFacts maps facts to event fields. ImageFileInformationTest
 * runs the plain reader on sandbox files that stay, change or are missing.
 * ImageFileObjectInformationTest runs the shared file objects on a real PE fixture and on a shell
 * script; it is built only when TK_PE_FIXTURE_DIR is defined and is skipped if the fixture file is
 * absent. The sandbox tests write under root_ and read the same files back through C: paths.
 */
#include "events/queue/process_image_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "eventlib/signature_nested.h"
#include "events/state/events_hooks_test_util.h"
#include "platform/hashing/hash.h"
#include "testing/sandbox_fixture.h"
#include "winemu/processes/processes.h"

namespace {

// An empty thumbprint makes a signer without one, for which the event's thumbprint field must stay
// unset.
SignatureEntry Signer(const char16_t* name, const char16_t* status, bool is_signer,
                      const char* thumbprint) {
  SignatureEntry entry;
  entry.signer.subjectName = name;
  entry.statusName = status;
  entry.hasSigner = is_signer;
  entry.signer.thumbprint = thumbprint;
  return entry;
}

class ProcessImageFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canned reader notes what was asked and copies facts_ at the time of the call, so a test
    // can change facts_ after SetUp. It hands back every fact whatever the kinds say, which lets a
    // test see that AddProcessImageFacts itself drops digests it did not ask for.
    state_.imageFacts = Events::ImageFactsFrom(
        [this](const WString& path, uint32_t kinds, Events::ImageInformation& out) {
          askedPath_ = path;
          askedKinds_ = kinds;
          out = facts_;
          return kStatusSuccess;
        });
    facts_.hashesPresent = true;
    facts_.md5 = "md5";
    facts_.sha1 = "sha1";
    facts_.sha256 = "sha256";
    facts_.importHashPresent = true;
    facts_.importHash = "imphash";
    facts_.versionInfoPresent = true;
    // The first name differs from the wanted one only in the case of a letter: a lookup that
    // ignored case would stop there and report wrong-case.exe.
    facts_.versionInfo = {{u"OriginalFileName", u"wrong-case.exe"},
                          {u"OriginalFilename", u"tool.exe"}};
  }

  // The pid is the test's own process, whose token can be read, so the user fields get filled.
  // Each call gives a new event, so no field carries over from an earlier fill.
  std::unique_ptr<ProcessEvent> Fill() {
    auto event = std::make_unique<ProcessEvent>(true);
    EventsCache::AddProcessImageFacts(state_, event.get(), u"C:\\Tools\\tool.exe",
                                      winemu::GetCurrentProcessId(), nullptr);
    return event;
  }

  Events::EventsPluginState state_;
  Events::ImageInformation facts_;
  WString askedPath_;
  uint32_t askedKinds_ = 0;
};

TEST_F(ProcessImageFactsTest, HashesFollowTheOptionsAndTheSignatureTakesThePrimarySigner) {
  // Only SHA-256 is switched on, so the kinds asked for are the three fixed ones plus one digest
  // bit.
  state_.settings.hashSha256.store(true);
  facts_.signaturePresent = true;
  facts_.signature.hasEmbeddedSignature = true;
  // The untrusted entry stands first, so simply taking the first entry as the primary signer would
  // fail the checks below.
  facts_.signature.signatures = {Signer(u"Counter", u"errorUntrustedRoot", false, ""),
                                 Signer(u"Vendor Ltd", u"trusted", true, "ab12")};
  const auto filled = Fill();
  const ProcessEvent& event = *filled;
  EXPECT_EQ(askedPath_, u"C:\\Tools\\tool.exe");
  EXPECT_EQ(askedKinds_, Events::kImageSignature | Events::kImageVersionInfo |
                             Events::kImageImportHash | Events::kImageSha256);
  // facts_ holds an MD5 and a SHA-1 as well; the event must not show them, because their options
  // are off.
  EXPECT_FALSE(event.HasMd5());
  EXPECT_FALSE(event.HasSha1());
  EXPECT_EQ(event.GetSha256(), "sha256");
  EXPECT_EQ(event.GetImpHash(), "imphash");
  EXPECT_EQ(event.GetVersionInfoOriginalFilename(), u"tool.exe");
  EXPECT_EQ(event.GetProcessSignatureSigner(), u"Vendor Ltd");
  EXPECT_TRUE(event.GetProcessSignatureExists());
  EXPECT_TRUE(event.GetProcessSignatureTrusted());
  EXPECT_EQ(event.GetProcessSignatureThumbprint(), "ab12");
  const std::vector<SignatureNested> signers = event.GetProcessSignature();
  ASSERT_EQ(signers.size(), 2u);
  EXPECT_EQ(signers[0].GetSigner(), u"Counter");
  // Counter has a name and the image is marked signed, but its status is not the trusted one, so
  // trusted comes out false for it alone.
  EXPECT_FALSE(signers[0].GetTrusted());
  EXPECT_FALSE(signers[0].HasThumbprint());
  EXPECT_TRUE(signers[1].GetTrusted());
  // The token's user facts of the process.
  EXPECT_TRUE(event.HasUserSid());
}

TEST_F(ProcessImageFactsTest, ACreationWithItsUserAlreadyKeepsItWithoutAnotherTokenRead) {
  // The verdict's road reads the token's user; completing the record with
  // the image facts must not read (and overwrite) it again.
  ProcessEvent event(true);
  // The presence of a SID is what AddProcessImageFacts tests before it reads the token, so the SID
  // must be set here; the name shows that the other user fields were left alone too.
  event.SetUserSid("S-1-5-21-1-2-3-1001");
  event.SetUserName(u"decided-user");
  EventsCache::AddProcessImageFacts(state_, &event, u"C:\\Tools\\tool.exe",
                                    winemu::GetCurrentProcessId(), nullptr);
  EXPECT_EQ(event.GetUserSid(), "S-1-5-21-1-2-3-1001");
  EXPECT_EQ(event.GetUserName(), u"decided-user");
  EXPECT_EQ(askedPath_, u"C:\\Tools\\tool.exe") << "the image facts are still read";
}

TEST_F(ProcessImageFactsTest, AnUnsignedImageCarriesTheStatusTextAndAnEmptySignerList) {
  facts_.signaturePresent = true;
  // The signatures list stays empty, so SetSignatureFields takes its branch without signers:
  // exists false, this text as the status, a list that is present but empty, and no signer field.
  facts_.signature.statusText = u"errorCode_endpoint: Not found";
  const auto filled = Fill();
  const ProcessEvent& unsigned_image = *filled;
  EXPECT_FALSE(unsigned_image.GetProcessSignatureExists());
  EXPECT_EQ(unsigned_image.GetProcessSignatureStatus(), u"errorCode_endpoint: Not found");
  EXPECT_TRUE(unsigned_image.HasProcessSignature());
  EXPECT_TRUE(unsigned_image.GetProcessSignature().empty());
  EXPECT_FALSE(unsigned_image.HasProcessSignatureSigner());

  // Without signature facts the record of a never-checked file is used.
  facts_.signaturePresent = false;
  EXPECT_EQ(Fill()->GetProcessSignatureStatus(), SignatureInfo::kInitialStatusText);

  // A failed read leaves the image facts unset.
  state_.imageFacts = Events::ImageFactsFrom(
      [](const WString&, uint32_t, Events::ImageInformation&) { return kStatusNotFound; });
  // The failed read returns before any image field is set, so exists is absent here and not merely
  // false as in the cases above.
  const auto unread_filled = Fill();
  const ProcessEvent& unread = *unread_filled;
  EXPECT_FALSE(unread.HasProcessSignatureExists());
  EXPECT_FALSE(unread.HasImpHash());
  EventsCache::AddProcessImageFacts(state_, nullptr, u"C:\\x.exe", 1, nullptr);  // traced only
}

}  // namespace

namespace {

// The image digests the program reads itself: the digest asked for, the
// same again for an unchanged file, a new one once the file changed, and a
// plain failure for a file that is not there.
class ImageFileInformationTest : public tktest::SandboxFixture {
 protected:
  // The expected digest comes from the bytes in memory, apart from the file reader and its cache,
  // so a stale cached digest cannot match it.
  static std::string Sha256(const std::string& data) {
    FileHashes hashes;
    EXPECT_EQ(Hash::HashBuffer(data.data(), static_cast<int32_t>(data.size()), &hashes, false,
                               false, true),
              kStatusSuccess);
    return hashes.sha256;
  }
  void Write(const std::string& data) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next step touches it.
    std::ofstream(root_ + "/image.exe", std::ios::binary | std::ios::trunc) << data;
  }
};

TEST_F(ImageFileInformationTest, DigestsFollowTheFileAndNotAStaleCopy) {
  const WString path = u"C:\\image.exe";
  // The order carries the test: each step after the first meets the cache entry left by the step
  // before. The last two texts are both 20 characters long, so the size cannot tell them apart.
  struct Step {
    const char* name;
    const char* contents;  // nullptr: leave the file as it is
  } steps[] = {{"first read", "first image"},
               {"unchanged file", nullptr},
               {"replaced by a longer image", "second, longer image"},
               {"same size, other bytes", "SECOND, LONGER IMAGE"}};
  std::string current;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.contents != nullptr) {
      current = step.contents;
      Write(current);
      // A later write within the clock's granularity keeps the same time:
      // the file id of a new file tells them apart.
      std::filesystem::rename(root_ + "/image.exe", root_ + "/image.tmp");
      // The copy is made while the old file still exists under its other name, so the new file
      // cannot be given the old one's id.
      std::filesystem::copy_file(root_ + "/image.tmp", root_ + "/image.exe");
      std::filesystem::remove(root_ + "/image.tmp");
    }
    // A new record for each step, so a digest left over from the step before cannot satisfy the
    // checks.
    Events::ImageInformation facts;
    ASSERT_EQ(EventsCache::ReadImageFileInformation(path, Events::kImageSha256, facts),
              kStatusSuccess);
    EXPECT_TRUE(facts.hashesPresent);
    EXPECT_EQ(facts.sha256, Sha256(current));
    EXPECT_TRUE(facts.md5.empty()) << "only the digest asked for";
  }
  Events::ImageInformation md5;
  // The cached entry for this path was made for SHA-256 alone, so its md5 flag is false and the
  // file is hashed again. The 16 bytes of an MD5 make 32 hex digits.
  ASSERT_EQ(EventsCache::ReadImageFileInformation(path, Events::kImageMd5, md5), kStatusSuccess);
  EXPECT_EQ(md5.md5.size(), 32u) << "a digest not computed before is computed now";

  Events::ImageInformation missing;
  // Both opens fail; the status of the second is returned and the record is not touched.
  EXPECT_NE(EventsCache::ReadImageFileInformation(u"C:\\absent.exe", Events::kImageSha256, missing),
            kStatusSuccess);
  EXPECT_FALSE(missing.hashesPresent);
}

}  // namespace

#ifdef TK_PE_FIXTURE_DIR
#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object_memory_cache.h"

namespace {

// The image facts from the shared file objects, over a real PE image and a
// file of another format in the test's own C: drive, filled into a process
// event as the events feature does.
class ImageFileObjectInformationTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    // The base SetUp comes first, since the files below are placed under root_.
    tktest::SandboxFixture::SetUp();
    const std::string fixture = std::string(TK_PE_FIXTURE_DIR) + "/fixture_x64.dll";
    if (!std::filesystem::exists(fixture)) GTEST_SKIP() << "PE fixtures not built";
    std::filesystem::copy_file(fixture, root_ + "/tool.exe");
    std::ofstream(root_ + "/script.exe", std::ios::binary) << "#!/bin/sh\necho not an image\n";
    // Done before the first read: if the object lookup gave kStatusInvalidState, the read would
    // fall back to plain digests, and the import hash and version checks would fail.
    FileObjectInMemoryCache::SetCapacity(5000);
    state_.imageFacts = EventsCache::FileObjectImageFacts();
  }
  // Finds a line made of the key, a tab and the value. rfind with position 0 matches only at the
  // start of a line; for imphash the prefix is 8 characters, so the value starts at index 8. An
  // unknown key or an unreadable file gives an empty string.
  static std::string Expected(const std::string& key) {
    std::ifstream in(std::string(TK_PE_FIXTURE_DIR) + "/fixture_x64.dll.expected");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "\t", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::string();
  }
  Events::EventsPluginState state_;
};

TEST_F(ImageFileObjectInformationTest, ProcessEventCarriesImportHashVersionAndSignature) {
  state_.settings.hashSha256.store(true);
  auto event = std::make_unique<ProcessEvent>(true);
  EventsCache::AddProcessImageFacts(state_, event.get(), u"C:\\tool.exe",
                                    winemu::GetCurrentProcessId(), nullptr);
  ASSERT_TRUE(event->HasImpHash());
  EXPECT_EQ(event->GetImpHash(), Expected("imphash"));
  ASSERT_TRUE(event->HasVersionInfoOriginalFilename());
  // The name comes from the version resource and not from the path: the file was copied as
  // tool.exe and still reports fixture.dll.
  EXPECT_EQ(event->GetVersionInfoOriginalFilename(), u"fixture.dll");
  ASSERT_TRUE(event->HasSha256());
  EXPECT_EQ(event->GetSha256().size(), 64u);
  // The fixture is not signed: the signature fields say so.
  ASSERT_TRUE(event->HasProcessSignatureExists());
  EXPECT_FALSE(event->GetProcessSignatureExists());

  // Asked again, the same object answers with the same facts.
  Events::ImageInformation again;
  ASSERT_EQ(EventsCache::ReadImageFileObjectInformation(
                u"C:\\tool.exe", Events::kImageImportHash | Events::kImageVersionInfo, again),
            kStatusSuccess);
  EXPECT_EQ(again.importHash, event->GetImpHash());
  // The first read asked the same path for a SHA-256, but this one set no digest bit, so the
  // digests must not be handed out.
  EXPECT_FALSE(again.hashesPresent) << "only the kinds asked for";
  EXPECT_GE(FileObjectInMemoryCache::Hits(), 1);
}

TEST_F(ImageFileObjectInformationTest, AnImageRewrittenBetweenTwoExecsGivesItsNewDigests) {
  // Each version gets a write time of its own, as writes a second apart do.
  const struct {
    const char* name;
    const char* contents;
    time_t write_time;
  } versions[] = {{"first", "#!/bin/sh\necho one\n", 1700000000},
                  {"unchanged", nullptr, 0},
                  {"longer", "#!/bin/sh\necho two, longer\n", 1700000100},
                  {"same size, other bytes", "#!/bin/sh\necho TWO, LONGER\n", 1700000200}};
  const std::string file = root_ + "/script.exe";
  std::string current;
  std::string previous_digest;
  for (const auto& version : versions) {
    SCOPED_TRACE(version.name);
    if (version.contents != nullptr) {
      current = version.contents;
      std::ofstream(file, std::ios::binary | std::ios::trunc) << current;
      // Access and write time are both set by hand, 100 seconds on from the last written version,
      // because quick writes could otherwise share one time. The last two versions have the same
      // size too, so the write time is what tells them apart.
      const timespec times[2] = {{version.write_time, 0}, {version.write_time, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // An exec's intake, then its signature fields, as the events feature
    // reads them.
    Events::ImageInformation facts;
    // The digest is loaded first, then the import-hash probe finds no PE image and the signature
    // kind is dropped. The call still succeeds, because the digest was filled.
    ASSERT_EQ(EventsCache::ReadImageFileObjectInformation(
                  u"C:\\script.exe", Events::kImageSha256 | Events::kImageSignature, facts),
              kStatusSuccess);
    FileHashes expected;
    ASSERT_EQ(Hash::HashBuffer(current.data(), static_cast<int32_t>(current.size()), &expected,
                               false, false, true),
              kStatusSuccess);
    EXPECT_EQ(facts.sha256, expected.sha256);
    if (version.contents == nullptr) {
      EXPECT_EQ(facts.sha256, previous_digest);
    } else {
      // In the first round previous_digest is still empty, so the difference holds by itself; in
      // the later rewritten rounds it shows that the old digest was not served.
      EXPECT_NE(facts.sha256, previous_digest);
    }
    previous_digest = facts.sha256;
    Events::ImageInformation signature;
    // With the signature kind dropped no kinds are left to fill, and that counts as success with
    // the part absent, not as a failure.
    ASSERT_EQ(EventsCache::ReadImageFileObjectInformation(u"C:\\script.exe",
                                                          Events::kImageSignature, signature),
              kStatusSuccess);
    EXPECT_FALSE(signature.signaturePresent) << "no PE image, no signature to verify";
  }
}

TEST_F(ImageFileObjectInformationTest, ImageOfAnotherFormatGivesItsDigestsAndNoMore) {
  SimpleSqlConfig config;
  config.path = u"C:\\cache.db";
  config.key = "test database key";
  config.keepFiles = true;
  // Opened before the first read, so that the facts loaded by it can be saved and then looked up
  // as a row further down.
  ASSERT_EQ(FileCache::OpenDatabase(config), 0);
  Events::ImageInformation facts;
  ASSERT_EQ(EventsCache::ReadImageFileObjectInformation(
                u"C:\\script.exe",
                Events::kImageSha256 | Events::kImageImportHash | Events::kImageVersionInfo |
                    Events::kImageSignature,
                facts),
            kStatusSuccess);
  EXPECT_TRUE(facts.hashesPresent);
  EXPECT_EQ(facts.sha256.size(), 64u);
  EXPECT_FALSE(facts.importHashPresent);
  EXPECT_FALSE(facts.versionInfoPresent);
  EXPECT_FALSE(facts.signaturePresent) << "no PE image, no signature to verify";
  // Asked again, it is not looked at for an import table once more.
  Events::ImageInformation again;
  ASSERT_EQ(EventsCache::ReadImageFileObjectInformation(
                u"C:\\script.exe", Events::kImageSha256 | Events::kImageImportHash, again),
            kStatusSuccess);
  EXPECT_EQ(again.sha256, facts.sha256);
  EXPECT_FALSE(again.importHashPresent);
  // Its digests are kept for the next start of the agent all the same.
  FileCache::FileFactsRow row;
  // The row must exist although the file has no import table, because the digests are loaded on
  // their own before the PE probe.
  EXPECT_EQ(FileCache::GetFileFacts(u"C:\\script.exe", nullptr, row), 0);
  EXPECT_EQ(row.hashes.sha256, facts.sha256);
  FileCache::CloseDatabase();

  Events::ImageInformation missing;
  // The failure of the object lookup comes back as it is, without the fallback to the plain
  // reader, and the record stays empty.
  EXPECT_EQ(
      EventsCache::ReadImageFileObjectInformation(u"C:\\absent.exe", Events::kImageSha256, missing),
      kStatusInvalidFile);
  EXPECT_FALSE(missing.hashesPresent);
}

}  // namespace
#endif

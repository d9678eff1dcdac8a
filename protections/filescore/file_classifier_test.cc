// Scoring a real PE file with a model of ours: from the file and from its
// contents, the feature row it leaves in a real cache.db, a fitting row
// reused without extraction, a row of the wrong length ignored and
// overwritten, and the refusals.
#include "protections/filescore/file_classifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "document/text/text_conversion.h"
#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "fileinfo/pe/pe_info.h"
#include "protections/filescore/model/model_builder.h"
#include "winemu/files/volumes/volumes.h"

namespace FileClassifier {
namespace {

namespace fs = std::filesystem;

// A whole number of seconds, so the time set on the file and the time text of a planted row name
// the same moment with no fraction lost.
constexpr time_t kWriteTime = 1700000000;

// Joins 256 Base64 lines with newlines and leaves none after the last, so the list holds no empty
// entry. The first line encodes "pattern-0" as cGF0dGVybi0w.
std::string NgramText() {
  std::string text;
  for (int i = 0; i < 256; ++i) {
    std::string line;
    const std::string bytes = "pattern-" + std::to_string(i);
    EXPECT_EQ(StringLib::Base64Encode(bytes.data(), bytes.size(), line), kStatusSuccess);
    text += (i ? "\n" : "") + line;
  }
  return text;
}

// A model whose one split sends feature 7 below 0.5 to 0.9 and the rest to 0.2.
std::shared_ptr<FileScore::MalwareModel> SplitModel() {
  // Node 0 is the split and its children 1 and 2 are the two leaves, in the order they are added.
  // The leaves go through LeafSumFor so that the finished score, not the raw sum, comes out as 0.9
  // or 0.2.
  const std::string bytes = Classifier::ModelBuilder()
                                .Tree()
                                .Inner(7, 0.5f, 1, 2)
                                .Leaf(Classifier::LeafSumFor(0.9f))
                                .Leaf(Classifier::LeafSumFor(0.2f))
                                .Bytes();
  std::shared_ptr<FileScore::MalwareModel> model;
  FilterLib::FilterList empty;
  // The identifier, version "3" and hash "hash-1" are read back from the score record by the first
  // test. The 0.5 threshold has no effect here, because ScoreFile leaves it to its caller.
  EXPECT_EQ(FileScore::CreateModel(model, "classifier-test", bytes, "3", 0.5, empty, empty,
                                   FileScore::kModelKind, NgramText(), empty, "hash-1"),
            kStatusSuccess);
  return model;
}

class FileClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in the string itself, so the same string then holds the
    // real directory name.
    std::string tmpl = (fs::temp_directory_path() / "tk-classifier-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SimpleSqlConfig config;
    config.path = winemu::DrivePathOfLinuxPath(dir_ + "/cache.db");
    config.key = "test database key";
    config.keepFiles = true;
    ASSERT_EQ(FileCache::OpenDatabase(config), kStatusSuccess);
    std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/fixture_x64.dll",
                     std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(image_.empty());
    const std::string file = dir_ + "/tool.exe";
    std::ofstream(file, std::ios::binary) << image_;
    // Sets both access and write time. The stream that wrote the file was a temporary and is
    // already closed, so no later write moves the time again.
    struct timespec times[2] = {{kWriteTime, 0}, {kWriteTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    path_ = winemu::DrivePathOfLinuxPath(file);
    // Counts 100-nanosecond ticks from 1601 instead of seconds from 1970: 1700000000 + 11644473600
    // = 13344473600 seconds, times 10000000 gives 133444736000000000.
    writeTime_ = FileTimeRecordFromValue((uint64_t(kWriteTime) + 11644473600ull) * 10000000ull);
    model_ = SplitModel();
    ASSERT_NE(model_, nullptr);
  }
  void TearDown() override {
    // The database is closed before its directory goes away; the error_code form of remove_all
    // keeps a failed removal from throwing out of the teardown.
    FileCache::CloseDatabase();
    PeInfoWin32::ClearStringHunterForTesting();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Plants a row whose time fits tool.exe, so only the key or the vector length can make it unfit.
  // The size is in bytes, and the row only points at the caller's vector, which must live until
  // SaveFeatures returns.
  void StoreRow(const std::vector<float>& vector, const std::string& key) {
    FileCache::FeatureRow row;
    row.path = path_;
    ASSERT_EQ(TimeLib::FileTimeToDateText(&writeTime_, &row.modifiedTs), kStatusSuccess);
    row.featuresetHash = key;
    row.vectorData = vector.data();
    row.vectorSize = static_cast<uint32_t>(vector.size() * sizeof(float));
    ASSERT_EQ(FileCache::SaveFeatures(row), kStatusSuccess);
  }
  // Extracts straight from the image in memory, past ScoreFile and the row store, as the reference
  // for both. The values are copied out before the extractor's buffer is freed.
  std::vector<float> ExtractedVector() {
    PeInfoWin32 info;
    info.SetPath(path_);
    float* data = nullptr;
    size_t count = 0;
    EXPECT_EQ(info.ComputeFeatures(reinterpret_cast<const uint8_t*>(image_.data()), image_.size(),
                                   &data, &count),
              kStatusSuccess);
    std::vector<float> out(data, data + count);
    Memory::Free(data);
    return out;
  }
  // Repeats the model's split, strictly below 0.5: a feature of exactly 0.5 gives 0.2.
  float Expected(const std::vector<float>& vector) { return vector[7] < 0.5f ? 0.9f : 0.2f; }

  std::string dir_;
  std::string image_;
  WString path_;
  FileTimeRecord writeTime_{};
  std::shared_ptr<FileScore::MalwareModel> model_;
};

TEST_F(FileClassifierTest, ScoresTheFileAndLeavesItsFeatureRow) {
  const std::vector<float> vector = ExtractedVector();
  ASSERT_EQ(vector.size(), Classifier::kFeatureCount);
  FileScore::ScoreRecord record;
  ASSERT_EQ(ScoreFile(*model_, nullptr, path_, writeTime_, record), kStatusSuccess);
  EXPECT_NEAR(record.score, Expected(vector), 1e-6);
  EXPECT_EQ(record.identifier, "classifier-test");
  EXPECT_EQ(record.version, "3");
  EXPECT_EQ(record.artifactsHash, "hash-1");
  FileCache::FeatureRow row;
  ASSERT_EQ(FileCache::GetFeatures(path_, row), kStatusSuccess);
  EXPECT_EQ(row.featuresetHash, model_->featureKey);
  // The stored vector is raw bytes, so its size is four times the number of values where a float
  // takes four bytes.
  ASSERT_EQ(row.featureVector.size(), vector.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(row.featureVector.data(), vector.data(), row.featureVector.size()), 0);

  // The same from the contents.
  FileScore::ScoreRecord from_contents;
  auto contents = std::make_shared<Buffer>(image_);
  ASSERT_EQ(ScoreFile(*model_, contents, path_, writeTime_, from_contents), kStatusSuccess);
  EXPECT_EQ(from_contents.score, record.score);
}

// Once the feature vector is kept, the path's shared file object lets its
// PE object go; a scoring from a kept vector leaves the object as it is.
TEST_F(FileClassifierTest, AKeptFeatureVectorLetsTheSharedFileObjectForgetItsPeObject) {
  FileObjectInMemoryCache::SetCapacity(8);
  std::shared_ptr<FileObject> object;
  ASSERT_EQ(FileObjectInMemoryCache::GetFileObject(path_, object, 0), kStatusSuccess);
  FileInformation information;
  ASSERT_EQ(object->GetInformation(FileInfoKinds::PeInfo, information, false), kStatusSuccess);
  ASSERT_TRUE(object->AvailableKinds().peInfo);
  FileScore::ScoreRecord record;
  ASSERT_EQ(ScoreFile(*model_, nullptr, path_, writeTime_, record), kStatusSuccess);
  EXPECT_FALSE(object->AvailableKinds().peInfo);

  // Loads the PE object again so that there is something to lose. The row from the first scoring
  // now fits, so the second one stores nothing and must leave the object alone.
  ASSERT_EQ(object->GetInformation(FileInfoKinds::PeInfo, information, false), kStatusSuccess);
  ASSERT_EQ(ScoreFile(*model_, nullptr, path_, writeTime_, record), kStatusSuccess);
  EXPECT_TRUE(object->AvailableKinds().peInfo) << "nothing new was kept";
  FileObjectInMemoryCache::RemoveForTesting();
}

TEST_F(FileClassifierTest, AFittingRowIsUsedAndAnUnfitOneReplaced) {
  const std::vector<float> vector = ExtractedVector();
  // A stored vector that sends the split the other way than the file's own.
  std::vector<float> planted(Classifier::kFeatureCount, 0.0f);
  // The score shows which vector was used. If the file's own value is 0.3, the planted one is 0.75
  // and scores 0.2, while a fresh extraction would score 0.9.
  planted[7] = vector[7] < 0.5f ? 0.75f : 0.25f;
  StoreRow(planted, model_->featureKey);
  FileScore::ScoreRecord record;
  ASSERT_EQ(ScoreFile(*model_, nullptr, path_, writeTime_, record), kStatusSuccess);
  EXPECT_NEAR(record.score, Expected(planted), 1e-6);

  // Another feature key, or one value short: extracted again and stored.
  for (const bool short_row : {false, true}) {
    SCOPED_TRACE(short_row ? "short row" : "other key");
    std::vector<float> unfit = planted;
    // The short row keeps the right key and time, so its length alone must rule it out. StoreRow
    // first overwrites the good row that the previous round left behind.
    if (short_row) unfit.pop_back();
    StoreRow(unfit, short_row ? model_->featureKey : "another-key");
    ASSERT_EQ(ScoreFile(*model_, nullptr, path_, writeTime_, record), kStatusSuccess);
    EXPECT_NEAR(record.score, Expected(vector), 1e-6);
    FileCache::FeatureRow row;
    ASSERT_EQ(FileCache::GetFeatures(path_, row), kStatusSuccess);
    EXPECT_EQ(row.featuresetHash, model_->featureKey);
    EXPECT_EQ(row.featureVector.size(), vector.size() * sizeof(float));
  }
}

TEST_F(FileClassifierTest, Refusals) {
  FileScore::ScoreRecord record;
  // The path still names a real PE file, so the refusal shows that the given contents decide.
  auto text = std::make_shared<Buffer>(std::string(4096, 'x'));
  EXPECT_EQ(ScoreFile(*model_, text, path_, writeTime_, record), kStatusInvalidFile);
  // A file that is no PE file by name or content; a PE name that is not there.
  const std::string notes = dir_ + "/notes.txt";
  std::ofstream(notes) << std::string(4096, 'n');
  EXPECT_EQ(ScoreFile(*model_, nullptr, winemu::DrivePathOfLinuxPath(notes), writeTime_, record),
            kStatusInvalidFile);
  // The .exe name is enough to get past the check for a PE name, so the missing file is reported
  // as not found and not as an invalid file.
  EXPECT_EQ(ScoreFile(*model_, nullptr, winemu::DrivePathOfLinuxPath(dir_ + "/none.exe"),
                      writeTime_, record),
            kStatusNotFound);
  // A default-made model has no evaluator. The contents are a valid image, so the refusal can only
  // come from the model.
  FileScore::MalwareModel empty;
  EXPECT_EQ(ScoreFile(empty, std::make_shared<Buffer>(image_), path_, writeTime_, record),
            kStatusInvalidOrUnpermittedStateEncountered);
  // The same record went through all the refused calls, and none of them may leave a model's name
  // in it.
  EXPECT_EQ(record.identifier, "");
}

}  // namespace
}  // namespace FileClassifier

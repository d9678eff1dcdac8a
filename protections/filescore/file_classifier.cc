// Scoring one file with a malware model (see file_classifier.h).
#include "protections/filescore/file_classifier.h"

#include <cstring>
#include <vector>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "document/text/text_conversion.h"
#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "fileinfo/pe/pe_info.h"

namespace FileClassifier {
namespace {

// The feature block Memory::Allocate handed out, freed with it.
struct FeatureBlock {
  float* data = nullptr;
  size_t count = 0;
  FeatureBlock() = default;
  // A copy would free the same block twice.
  FeatureBlock(const FeatureBlock&) = delete;
  FeatureBlock& operator=(const FeatureBlock&) = delete;
  ~FeatureBlock() {
    if (data != nullptr) Memory::Free(data);
  }
};

}  // namespace

// Checks that the file is a PE, takes its feature vector from the cache or extracts it, and runs
// the model on it. The PE check comes first, so a cached vector does not get a file past it. An
// error returns before out is written.
NimboStatus ScoreFile(const FileScore::MalwareModel& model, const std::shared_ptr<Buffer>& contents,
                      const WString& path, const FileTimeRecord& last_write_time,
                      FileScore::ScoreRecord& out) {
  // Null and empty contents are treated alike: the file is then read through its path.
  const bool has_contents = contents != nullptr && !contents->Empty();
  std::shared_ptr<PeInfo> info;
  if (has_contents) {
    if (!PeInfo::IsPeImage(contents->Data(), contents->Size())) {
      return TK_FAIL(kStatusInvalidFile);
    }
    info = std::make_shared<PeInfoWin32>();
    info->SetPath(path);
  } else {
    info = FileInfo::CreatePeInfo(path);
    if (info == nullptr) return TK_FAIL(kStatusInvalidFile);
  }
  const Classifier::Model* evaluator = model.evaluator.get();
  if (evaluator == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  // The cached vector is measured in bytes: with 4-byte floats, a model of 1000 features expects
  // 4000.
  const size_t expected_bytes = size_t{evaluator->featureCount} * sizeof(float);

  FileCache::FeatureRow row;
  std::vector<float> cached;
  const float* features = nullptr;
  size_t count = 0;
  // A cached row serves only the feature set it was made for. The size must match exactly as well,
  // since the copy below reads expected_bytes from it. Any mismatch, or an empty featureKey, leads
  // to extraction.
  if (FileCache::GetFeatures(path, row) == kStatusSuccess && !model.featureKey.empty() &&
      row.featuresetHash == model.featureKey && row.featureVector.size() == expected_bytes) {
    cached.resize(evaluator->featureCount);
    std::memcpy(cached.data(), row.featureVector.data(), expected_bytes);
    features = cached.data();
    count = cached.size();
  }
  // Declared outside the branch because features may point into this block until the model has
  // run.
  FeatureBlock extracted;
  if (features == nullptr) {
    auto* pe = dynamic_cast<PeInfoWin32*>(info.get());
    if (pe == nullptr) return TK_FAIL(kStatusInvalidFile);
    // When the caller passed bytes, the features come from those and not from a second read of the
    // file.
    TK_RETURN_IF_ERROR(has_contents
                           ? pe->FeaturesFromBuffer(contents, &extracted.data, &extracted.count)
                           : pe->FeaturesFromFile(path, &extracted.data, &extracted.count));
    features = extracted.data;
    count = extracted.count;
    FileCache::FeatureRow fresh;
    fresh.path = path;
    (void)TimeLib::FileTimeToDateText(&last_write_time, &fresh.modifiedTs);
    fresh.featuresetHash = model.featureKey;
    // The row only borrows the extracted block, which stays owned by extracted and is freed on
    // return.
    fresh.vectorData = extracted.data;
    fresh.vectorSize = static_cast<uint32_t>(extracted.count * sizeof(float));
    // A failed save is traced but does not fail the scoring, as the vector is still in memory.
    const NimboStatus stored = FileCache::SaveFeatures(fresh);
    if (stored != kStatusSuccess) {
      TK_TRACE_CLEANUP(stored);
    } else {
      // The vector is kept: the shared file object of the path need not
      // hold the whole PE object any longer (kStatusNotFound: not cached).
      (void)FileObjectInMemoryCache::ForgetPeInfo(path);
    }
  }

  const Classifier::ScoreInput input{features, count};
  float score = 0;
  TK_RETURN_IF_ERROR(evaluator->scoreCallback(evaluator, &input, &score));
  // The identifier, version and hash are copied with the score, so the record tells which model
  // produced it.
  out.score = score;
  out.identifier = model.identifier;
  out.version = model.version;
  out.artifactsHash = model.artifactsHash;
  // The level is tested first to spare the path conversion when debug logging is off.
  if (Logging::IsLevelEnabled(kLogDebug)) {
    std::string text;
    (void)StringLib::WideToUtf8(path, text);
    TK_LOG(kLogDebug, "Score for path %s: %f", text.c_str(), static_cast<double>(score));
  }
  return kStatusSuccess;
}

}  // namespace FileClassifier

// Fuzz target of the signature artifacts: the input is an artifact's JSON
// text. Its rules for scan context "memory" are selected and compiled with
// the real YARA engine, which must either publish a set named after the
// artifact or refuse it with one of the load's error texts and publish
// nothing; a published set scans a fixed buffer within a short time-out and
// is unloaded again. Parsing the same bytes twice gives the same rule text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "document/buffer.h"
#include "fileinfo/yara/yara_engine.h"
#include "fuzz/fuzz_support.h"

namespace {

using tkfuzz::Check;

bool KnownError(const std::string& text) {
  return text == "Invalid malware signatures format" ||
         text == "Malware signature artifact is corrupt" ||
         text == "Failed to load malware signatures";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool created = YaraLib::CreateEngine() == kStatusSuccess;
  Check(created);
  Buffer content;
  content.Assign(data, size);

  std::string first_error, first_rules, first_version;
  const NimboStatus parsed =
      YaraLib::ParseSignatureArtifact(content, "memory", first_error, first_rules, first_version);
  std::string second_error, second_rules, second_version;
  Check(YaraLib::ParseSignatureArtifact(content, "memory", second_error, second_rules,
                                        second_version) == parsed);
  Check(first_rules == second_rules && first_version == second_version);

  YaraLib::RuleSetId id;
  std::string error;
  const NimboStatus loaded = YaraLib::LoadSignatures({{&content, "fuzz"}}, "memory", id, error);
  if (loaded != kStatusSuccess) {
    Check(loaded == kStatusInvalidInput && KnownError(error));
    Check(id.identifier.empty());
    return 0;
  }
  Check(parsed == kStatusSuccess);
  Check(id.identifier == "fuzz" && id.version == "fuzz:" + first_version);
  static const std::string bytes = std::string(4096, '\0') + "MZ fuzz bytes";
  YaraLib::RuleMatches matches;
  const NimboStatus scanned =
      YaraLib::GetEngine()->ScanBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       u"", id, 50, true, false, matches);
  Check(scanned == kStatusSuccess || scanned == kStatusTimeoutOccurred ||
        scanned == kStatusTooManyResultsFound || scanned == kStatusOutOfMemory);
  for (const auto& match : matches) Check(match->m_yaraIdentifier == "fuzz");
  Check(YaraLib::UnloadSignatures("fuzz") == kStatusSuccess);
  return 0;
}

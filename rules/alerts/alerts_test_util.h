// Test helpers of the alert builders: a scope that installs a test's own
// alert sources (its private process cache, image facts from a table) and
// puts the previous ones back; the check of an alert against its golden
// document; zlib's own inflate, to read back compressed alert bytes without
// the agent's wrapper. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "document/values/quorvel_map.h"
#include "platform/files/whole_file_test_util.h"
#include "rules/alerts/internal/alert_sources.h"

namespace tktest {

class AlertSourcesScope {
 public:
  explicit AlertSourcesScope(Alerts::AlertSources sources)
      : previous_(Alerts::InstallSources(
            std::make_shared<const Alerts::AlertSources>(std::move(sources)))) {}
  ~AlertSourcesScope() { (void)Alerts::InstallSources(previous_); }
  AlertSourcesScope(const AlertSourcesScope&) = delete;
  AlertSourcesScope& operator=(const AlertSourcesScope&) = delete;

 private:
  std::shared_ptr<const Alerts::AlertSources> previous_;
};

// Compares `document` with the golden JSON at `path`, both read back from
// JSON so that number kinds the text does not carry play no part. With
// TK_UPDATE_GOLDEN set the golden file is written instead.
inline void ExpectGoldenDocument(const Quorvel::QuorvelMap& document,
                                 const std::filesystem::path& path) {
  Quorvel::QuorvelMap built;
  ASSERT_EQ(built.FromJson(document.ToJsonString(), 0), kStatusSuccess);
  if (std::getenv("TK_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << built.ToJsonString() << "\n";
    return;
  }
  Quorvel::QuorvelMap golden;
  ASSERT_EQ(golden.FromJson(ReadWholeLinuxFile(path.string()), 0), kStatusSuccess) << path;
  EXPECT_EQ(built.Compare(golden), 0)
      << path << "\n  built: " << built.ToJsonString() << "\n golden: " << golden.ToJsonString();
}

// Inflates a zlib stream of at most `expected` bytes with the library
// itself; empty (and a failed expectation) when it does not inflate.
inline std::string ZlibInflate(const std::string& compressed, size_t expected) {
  std::string out(expected + 1, '\0');
  uLongf length = static_cast<uLongf>(out.size());
  const int result = ::uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                                  reinterpret_cast<const Bytef*>(compressed.data()),
                                  static_cast<uLong>(compressed.size()));
  EXPECT_EQ(result, Z_OK);
  out.resize(result == Z_OK ? length : 0);
  return out;
}

}  // namespace tktest

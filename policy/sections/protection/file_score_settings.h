// The settings record of the "fileScore" section: malware protection's
// production and diagnostic modes (detection, prevention, quarantine, the
// user blocklist, the score threshold, network shares), the optional scans
// of a directory tree and of running processes, on-write scanning, the
// largest file that is scored and the two alert hash options that malware
// alerts share with the alerts section.
//
// PolicyConfig::FileScoreSection::Read (file_score_section.cc) fills the
// record once per parse; malware protection receives a copy through its
// apply callback, and the events, kernel and rollback readers of the same
// parse consult it. Thread-safety: a plain record without a lock.
#pragma once

#include <cstdint>
#include <string>

#include "document/utf/unicode.h"
#include "policy/policy_config.h"

// The settings of one mode (production or diagnostic).
struct PolicyConfig::MalwareSettings {
  // The score threshold name as the policy gives it.
  std::string threshold = "normal";
  bool detection = false;
  bool prevention = false;
  bool quarantineOnPrevention = false;
  bool userBlocklist = false;
  // Only the diagnostic mode sets it.
  bool capture = false;
  bool networkShares = false;
};

namespace PolicyMalware {

// The range of the largest file that is scored, and its fallback.
inline constexpr uint64_t kMinMaxFileSizeBytes = 1048576;        // 1 MiB
inline constexpr uint64_t kMaxMaxFileSizeBytes = 1073741824;     // 1 GiB
inline constexpr uint64_t kDefaultMaxFileSizeBytes = 157286400;  // 150 MiB

struct FileScoreSettings {
  PolicyConfig::MalwareSettings production;
  PolicyConfig::MalwareSettings diagnostic;
  // Production or diagnostic detection.
  bool enabled = false;
  bool fileScan = false;
  bool onWriteScan = false;
  bool scanRunningProcesses = true;
  // The root of the optional directory scan (UTF-8).
  StringLib::Unicode fileScanRootPath;
  uint64_t maxFileSizeBytes = kDefaultMaxFileSizeBytes;
  bool alertHashMd5 = false;
  bool alertHashSha1 = false;
};

}  // namespace PolicyMalware

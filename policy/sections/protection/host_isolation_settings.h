// The settings record of the "hostIsolation" section: whether the host is to
// be isolated and which processes may still communicate.
//
// PolicyConfig::HostIsolationSection::Read (host_isolation_section.cc) fills
// the record once per parse; host isolation receives a copy through its
// apply callback, and the kernel reader of the same parse consults it.
// Nothing is read while the metadata thread has not found host isolation
// supported on this host. Thread-safety: a plain record without a lock.
#pragma once

#include <string>
#include <vector>

#include "document/utf/unicode.h"

namespace PolicyHostIsolation {

struct HostIsolationSettings {
  // Every read sets it; no key changes it.
  bool allowedByAdvancedPolicy = false;
  bool enabled = false;
  // Two switches the host isolation feature requires together; every read
  // sets both and no key changes them.
  bool isolationSwitchA = false;
  bool isolationSwitchB = false;
  // No key fills it; kept for the host isolation feature.
  std::vector<std::string> reservedTexts;
  // Sorted: shorter names first, then exact comparison.
  std::vector<StringLib::Unicode> allowedProcesses;
};

}  // namespace PolicyHostIsolation

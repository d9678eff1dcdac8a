// The settings of ransomware protection as the policy gives them, and the
// two readers that fill them: one set for production and one for the
// diagnostic configuration that runs beside it.
//
// Callers: PolicyConfig::RansomwareSection::Read fills both sets once per
// parse and the ransomware feature receives a copy of the section; the
// events section calls the two readers again, with a response document of
// its own, to learn which events ransomware protection needs.
//
// Thread-safety: the readers are stateless and run on the thread that parses
// the policy; they write only the caller's records. A record has no lock.
#pragma once

#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace PolicyRansomware {

// One set of ransomware settings.
struct RansomwareConfig {
  // "prevent", "detect" or "off" (the diagnostic set: "detect" or "off").
  std::string mode = "off";
  // Guard the master boot record against writes.
  bool mbr = true;
  // Detect encryption through canary files.
  bool canary = false;
  // Dump the process that touched a canary file.
  bool dumpProcess = false;
};

// Reads the production set. The Windows-policy "ransomware.mode" is compared
// byte for byte with "prevent", "detect", "off" and "false" (the last two
// mean off) and answered as configure_ransomware: success, or for any other
// text a failure "Unknown ransomware configuration mode: <text>", mode
// "off", the other fields untouched and kStatusInvalidInput. After a known mode the canary,
// MBR and process-dump switches are read (an "off" mode forces them off,
// though the keys are still read); dumping needs the canary and may be
// vetoed by the global "ransomware.dump_process". 0 or kStatusInvalidInput.
NimboStatus ReadProductionConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                 RansomwareConfig& production);

// Reads the diagnostic set after the production one. Where the Windows
// policy supports ransomware protection ("ransomware.supported", true when
// absent) and production is off, the diagnostic mode is not read and stays
// "off". Only "detect" turns it on (anything else is off, without an
// answer); then the diagnostic MBR and canary switches follow production
// (or, when unsupported, start on) and may be turned off by the diagnostic
// keys. Process dumping is never on in the diagnostic set. Always 0.
NimboStatus ReadDiagnosticConfig(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                                 const RansomwareConfig& production, RansomwareConfig& diagnostic);

}  // namespace PolicyRansomware

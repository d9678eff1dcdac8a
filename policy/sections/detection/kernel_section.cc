// The "kernel" section reader: the options the driver link sends to the
// kernel driver. The notifications asked for come from the events, malware,
// behaviour protection, memory protection and host isolation readers of the
// same parse; the section's own keys are confirmations that can switch an
// option off but never on. Feature switch F is published for the core
// runtime's start-up window after every read.

#include <atomic>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/startup_window.h"
#include "policy/internal/section_lookup.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/feature_flags.h"

namespace {

using PolicySections::FindReader;
using PolicySections::YesNo;

// SHA-256 digests of the driver feature-flag tokens.
constexpr const char* kFlagA = "a65883a4f62ac48a4b26fafe8f673f66a689a834c3d0423e8f3120e25520af5c";
constexpr const char* kFlagB = "8c270de69afcfdb2c355f0dd9b539d4c8c24200077c5b7b71d220b3fc71a9f6e";
constexpr const char* kFlagC = "6b9fc8054da524e3979cbe44f34d1d7d39b3da9734b2a136c60d74b342608b0e";
constexpr const char* kFlagNoA = "6a984d8e4d27c5f295b05eb9e2c1a769b62e02827362a4f86c7218d140b915d3";
constexpr const char* kFlagNoB = "32746d4a9f8a2d40a0f19bd7a1d4258efacfb9315f2dc48329183f5dd70ef80b";
constexpr const char* kFlagNoC = "ad7283b4ae0685afb539fa028f3cc2df3ecfdaec1fde49c243320dc4abb35eee";
constexpr const char* kFlagNoD = "cc33342f74ef94b7207e1cc4bacfe144d1b45805f374acfed555acf9e7977a4b";
constexpr const char* kFlagNoE = "e3a196a28091ec8fdd4880b3d6580b80402cbeba7ef4497b6c9b248bc69e335a";
constexpr const char* kFlagNoF = "525a21bad3978c82fcb2f74175e4d05704cd3ebc6b918647c4d75330a5ad8932";

// Does one read of the section. It holds only references and writes straight into the section
// record, so values set by an earlier step are the input of the later ones.
class KernelReader {
 public:
  KernelReader(PolicyConfig::KernelSection& kernel, const Quorvel::QuorvelMap& policy,
               Quorvel::QuorvelMap& response, PolicyConfig::PolicyState& state)
      : k_(kernel), policy_(policy), response_(response), state_(state) {}

  void Run();

 private:
  // Reads a required Windows key, only while the option is on.
  void Confirm(const char* key, bool& option) {
    // The option is both the condition and the output. An option that is off is never looked up,
    // so the key cannot switch it on; an option that is on keeps its value when the key is absent.
    if (option) (void)PolicyMetadata::GetWindowsBool(policy_, response_, key, option);
  }
  // P reads a Windows key and G a global one. Both return true only when the read succeeded, which
  // says nothing about the value: a key that holds false also returns true.
  bool P(const char* key, bool& out) {
    return PolicyMetadata::GetWindowsBool(policy_, response_, key, out) == kStatusSuccess;
  }
  bool G(const char* key, bool& out, bool required = true) {
    return PolicyMetadata::GetGlobalBool(policy_, response_, key, out, required) == kStatusSuccess;
  }
  // Adds the items of a comma-separated Windows string behind what the list already holds.
  // Duplicates are kept, and a failed read leaves the list as it was.
  void AppendWindowsList(const char* key, std::vector<std::string>& out) {
    std::string text;
    if (PolicyMetadata::GetWindowsString(policy_, response_, key, text) != kStatusSuccess) return;
    std::vector<std::string> items;
    (void)StringLib::SplitOrWhole(text, ',', items);
    out.insert(out.end(), items.begin(), items.end());
  }

  void TakeFromOtherSections();
  void ReadConfirmations();
  void ReadAccessEvents();
  void ReadHardening();
  void ApplyFeatureFlags();
  void LogSummary();

  PolicyConfig::KernelSection& k_;
  const Quorvel::QuorvelMap& policy_;
  Quorvel::QuorvelMap& response_;
  PolicyConfig::PolicyState& state_;
  // Kept only for the log summary; the effect of isolation on the driver options goes through
  // k_.network.
  bool isolateHost_ = false;
};

void KernelReader::TakeFromOtherSections() {
  // Each of these blocks is skipped when the other section has no reader in this parse, and the
  // options it feeds then keep their previous values.
  if (const auto* events = FindReader<PolicyConfig::EventsSection>(state_, "events")) {
    k_.process = events->processCapture;
    k_.fileWrite = events->fileCapture;
    k_.network = events->networkCapture;
    // File capture feeds both the write and the access option, and registry capture likewise feeds
    // two. The pairs start equal but have separate confirmation keys, so they can differ
    // afterwards.
    k_.fileAccess = events->fileCapture;
    k_.asyncImageLoad = events->imageLoadCapture;
    k_.registry = events->registry.capture;
    k_.registryAccess = events->registry.capture;
    k_.processHandle = events->credentialAccess.capture;
    k_.threatIntelligenceKeywordMask = events->threatIntelligenceKeywordMask;
    k_.processCreationFlags = events->processCreationFlags;
    k_.pipeCreation = events->pipeCreation.capture;
    k_.callStackMinExecPrivateBytes = events->callStackMinExecPrivateBytes;
    k_.callStackMinCallsiteCaptureExecPrivateBytes =
        events->callStackMinCallsiteCaptureExecPrivateBytes;
    k_.callStackTimeoutMicroseconds = events->callStackTimeoutMicroseconds;
    k_.callStacksProcess = events->callStacksProcess;
    k_.callStacksImageLoad = events->callStacksImageLoad;
    k_.callStacksFile = events->callStacksFile;
    k_.callStacksRegistry = events->callStacksRegistry;
    k_.callStacksUseHardware = events->callStacksUseHardware;
    k_.checkDebugRegisters = events->checkDebugRegisters;
    k_.excludeHotpatchExtensionPages = events->excludeHotpatchExtensionPages;
    k_.captureModulePathsAsync = events->captureModulePathsAsync;
  }
  if (const auto* malware = FindReader<PolicyConfig::FileScoreSection>(state_, "fileScore")) {
    // Combined with "or" because event capture may already have asked for these notifications; a
    // disabled malware section must not take them away.
    k_.process = k_.process || malware->enabled;
    k_.fileWrite = k_.fileWrite || (malware->enabled && malware->onWriteScan);
    // Assigned rather than combined, as malware protection is the only source of synchronous image
    // loads here.
    k_.syncImageLoad = malware->enabled;
  }
  if (const auto* behaviour = FindReader<PolicyConfig::RulesEngineSection>(state_, "rulesEngine")) {
    // The Windows key is looked at only after the global key was read successfully, so on its own
    // it has no effect.
    if (behaviour->enabled && G("kernel.enable_sync_driver_loads", k_.syncDriverLoads)) {
      (void)P("advanced.kernel.enable_sync_driver_loads", k_.syncDriverLoads);
    }
  }
  if (const auto* memory =
          FindReader<PolicyConfig::MemoryProtectionSection>(state_, "memoryProtection")) {
    // Diagnostic detection needs the same driver events as normal detection, so either one
    // switches the option on. Prevention below has no diagnostic counterpart.
    k_.shellcode = memory->shellcode || memory->diagnosticShellcode;
    k_.shellcodePrevention = memory->shellcodePrevent;
    k_.trampoline = memory->trampolineDetection || memory->diagnosticTrampolineDetection;
    k_.contextManipulation =
        memory->contextManipulationDetection || memory->diagnosticContextManipulationDetection;
  }
}

// Must run after TakeFromOtherSections, because Confirm acts only on options that are already on.
// Run before it, no key would be looked up for an option still off, and the later assignments
// would overwrite the rest.
void KernelReader::ReadConfirmations() {
  Confirm("advanced.kernel.process", k_.process);
  Confirm("advanced.kernel.filewrite", k_.fileWrite);
  Confirm("advanced.kernel.network", k_.network);
  // Network events need two confirmations, first the Windows key and then the global one. Either
  // can switch them off, and the global key is skipped once the Windows key has done so.
  if (k_.network) (void)G("kernel.network", k_.network);
  if (k_.network) {
    // Loopback traffic is reported by default while network events are on; the key can only be
    // used to opt out.
    k_.networkLoopback = true;
    (void)P("advanced.kernel.network_report_loopback", k_.networkLoopback);
  }
  if (k_.fileWrite) {
    // Set before the lookup so that a missing key means asynchronous file-write reporting.
    k_.fileWriteSynchronous = false;
    (void)P("advanced.kernel.filewrite_sync", k_.fileWriteSynchronous);
    // Optional: a policy without it watches no file system.
    std::string places;
    if (PolicyMetadata::GetWindowsString(policy_, response_, "advanced.kernel.file_watch_paths",
                                         places, false) == kStatusSuccess) {
      (void)StringLib::SplitOrWhole(places, ',', k_.fileWatchPaths);
    }
  }
  Confirm("advanced.kernel.asyncimageload", k_.asyncImageLoad);
  Confirm("advanced.kernel.syncimageload", k_.syncImageLoad);
  Confirm("advanced.kernel.registry", k_.registry);
  Confirm("advanced.kernel.process_handle", k_.processHandle);
  // Uses the confirmed values: when both process and asynchronous image-load events are off by
  // now, neither timestamp key is read.
  if ((k_.process || k_.asyncImageLoad) &&
      G("kernel.image_and_process_file_timestamps", k_.imageAndProcessFileTimestamps)) {
    (void)P("advanced.kernel.image_and_process_file_timestamps", k_.imageAndProcessFileTimestamps);
  }
}

// The access options are confirmed independently of the write options. With registry capture on
// and "advanced.kernel.registry" false, k_.registry is off but k_.registryAccess stays on.
void KernelReader::ReadAccessEvents() {
  Confirm("advanced.kernel.registryaccess", k_.registryAccess);
  if (k_.registryAccess) {
    Quorvel::QuorvelMap access;
    if (PolicyMetadata::GetGlobalMap(policy_, response_, "events.event_on_access", access) ==
        kStatusSuccess) {
      std::vector<std::string> paths;
      if (access.GetStringList("registry_paths", paths) == kStatusSuccess) {
        // The global list replaces the stored paths and the Windows list is then appended, so the
        // order matters. A global ["HKLM\A"] with the Windows string "HKLM\B,HKLM\C" gives A, B,
        // C.
        k_.registryAccessPaths = std::move(paths);
      }
    }
    AppendWindowsList("advanced.events.event_on_access.registry_paths", k_.registryAccessPaths);
  }
  Confirm("advanced.kernel.fileaccess", k_.fileAccess);
  if (k_.fileAccess) {
    Quorvel::QuorvelMap access;
    if (PolicyMetadata::GetGlobalMap(policy_, response_, "events.event_on_access", access) ==
        kStatusSuccess) {
      std::vector<std::string> paths;
      // Same scheme as for the registry paths: the global value is a list of strings, while the
      // Windows value is one comma-separated string.
      if (access.GetStringList("file_paths", paths) == kStatusSuccess) {
        k_.fileAccessPaths = std::move(paths);
      }
    }
    AppendWindowsList("advanced.events.event_on_access.file_paths", k_.fileAccessPaths);
  }
  if (k_.registryAccess || k_.fileAccess) {
    // One hour in milliseconds, used when the policy gives no value. The registry and file access
    // events share this single window.
    k_.accessEventDedupeTimeMs = 3600000;
    (void)PolicyMetadata::GetGlobalU64(policy_, response_, "events.event_on_access.dedupe_ttl_ms",
                                       k_.accessEventDedupeTimeMs);
  }
}

void KernelReader::ReadHardening() {
  // The defaults are assigned before each lookup because a failed read leaves the variable alone.
  // Without a key the driver link is on and hardening is off.
  k_.connect = true;
  (void)P("advanced.kernel.connect", k_.connect);
  k_.harden = false;
  (void)P("advanced.kernel.harden", k_.harden);

  // Runs after the confirmations, so "advanced.kernel.network" set to false cannot take the
  // network notifications away from an isolated host.
  if (const auto* isolation =
          FindReader<PolicyConfig::HostIsolationSection>(state_, "hostIsolation")) {
    // An isolated host still needs the network notifications that enforce it.
    k_.network = k_.network || isolation->enabled;
    isolateHost_ = isolation->enabled;
  }

  k_.hardenDevDrives = false;
  (void)P("advanced.kernel.dev_drives.harden", k_.hardenDevDrives);

  // The global key must be read and be true before the Windows key is consulted, so the Windows
  // key can only take this hardening away.
  if (G("attack_surface_reduction.ppl.harden_images_v2", k_.hardenProtectedProcessImages, false) &&
      k_.hardenProtectedProcessImages) {
    (void)P("advanced.kernel.ppl.harden_images", k_.hardenProtectedProcessImages);
  }
  // Builds on the previous result. If the Windows key has just switched image hardening off, the
  // antimalware keys are not read at all, even when the global one is true.
  if (k_.hardenProtectedProcessImages &&
      G("attack_surface_reduction.ppl.harden_am_images_v2", k_.hardenAntimalwareImages, false) &&
      k_.hardenAntimalwareImages) {
    (void)P("advanced.kernel.ppl.harden_am_images", k_.hardenAntimalwareImages);
  }
}

void KernelReader::ApplyFeatureFlags() {
  // Switches D, E and F are on unless a token turns them off, so they are set again before the
  // lists are applied. A, B and C are not touched here and change only through a token.
  k_.featureD = true;
  k_.featureE = true;
  k_.featureF = true;

  Quorvel::QuorvelMap global;
  if (PolicyMetadata::GetGlobalMap(policy_, response_, "", global) == kStatusSuccess) {
    std::vector<std::string> flags;
    (void)global.GetStringList("flags", flags);
    // Each entry maps a token digest to a switch and the value it gets. The off tokens for A, B
    // and C are accepted only in the Windows table below.
    const FeatureFlagTable table = {
        {kFlagA, {&k_.featureA, true}},    {kFlagB, {&k_.featureB, true}},
        {kFlagC, {&k_.featureC, true}},    {kFlagNoD, {&k_.featureD, false}},
        {kFlagNoF, {&k_.featureF, false}}, {kFlagNoE, {&k_.featureE, false}},
    };
    ProcessFeatureFlags(table, flags);
  }

  // The per-OS list is applied last, so it wins over the global one.
  std::string text;
  (void)PolicyMetadata::GetWindowsString(policy_, response_, "advanced.flags", text);
  std::vector<std::string> flags;
  (void)StringLib::SplitOrWhole(text, ',', flags);
  // Example: the global list switches A and B on, and the Windows list carries the off tokens of A
  // and F. The result is A off, B on and F off.
  const FeatureFlagTable table = {
      {kFlagA, {&k_.featureA, true}},    {kFlagB, {&k_.featureB, true}},
      {kFlagC, {&k_.featureC, true}},    {kFlagNoA, {&k_.featureA, false}},
      {kFlagNoB, {&k_.featureB, false}}, {kFlagNoC, {&k_.featureC, false}},
      {kFlagNoD, {&k_.featureD, false}}, {kFlagNoF, {&k_.featureF, false}},
      {kFlagNoE, {&k_.featureE, false}},
  };
  ProcessFeatureFlags(table, flags);
  // Must follow both lists, since either can switch E off.
  k_.stackCaptureLimit = k_.featureE;
  // Relaxed order makes only the flag itself atomic. A thread that sees the new value may not
  // conclude that the rest of the section is visible to it.
  Core::startupWindowEnabled.store(k_.featureF, std::memory_order_relaxed);
}

void KernelReader::LogSummary() {
  // "full" needs both hardenings and "yes" means protected process images only.
  const char* ppl = k_.hardenProtectedProcessImages && k_.hardenAntimalwareImages ? "full"
                    : k_.hardenProtectedProcessImages                             ? "yes"
                                                                                  : "no";
  TK_LOG(kLogInfo, "Read kernel config:");
  TK_LOG(kLogInfo, "    Process: %s", YesNo(k_.process));
  TK_LOG(kLogInfo, "    Network: %s", YesNo(k_.network));
  TK_LOG(kLogInfo, "    File Write: %s", YesNo(k_.fileWrite));
  TK_LOG(kLogInfo, "    Network Loopback: %s", YesNo(k_.networkLoopback));
  TK_LOG(kLogInfo, "    File Open: %s", YesNo(k_.fileOpen));
  TK_LOG(kLogInfo, "    Sync Image Load: %s", YesNo(k_.syncImageLoad));
  TK_LOG(kLogInfo, "    Async Image Load: %s", YesNo(k_.asyncImageLoad));
  TK_LOG(kLogInfo, "    Registry: %s", YesNo(k_.registry));
  TK_LOG(kLogInfo, "    Process Handle: %s", YesNo(k_.processHandle));
  TK_LOG(kLogInfo, "    Pipe Creation: %s", YesNo(k_.pipeCreation));
  TK_LOG(kLogInfo, "    Harden PPL Images: %s", ppl);
  TK_LOG(kLogInfo, "    Harden Dev Drives: %s", YesNo(k_.hardenDevDrives));
  TK_LOG(kLogInfo, "    Connect: %s", YesNo(k_.connect));
  TK_LOG(kLogInfo, "    Harden: %s", YesNo(k_.harden));
  TK_LOG(kLogInfo, "    Isolate Host: %s", YesNo(isolateHost_));
}

// The order is part of the logic: options are derived, then confirmed, then extended by isolation,
// and the flags come before the summary so that it logs the final state.
void KernelReader::Run() {
  TakeFromOtherSections();
  ReadConfirmations();
  ReadAccessEvents();
  ReadHardening();
  ApplyFeatureFlags();
  LogSummary();
  // No step reports a failure to Run, so the action result is a success even when keys were absent
  // or unusable.
  Response::SetActionResult(response_, Response::kConfigureKernel,
                            "Successfully read kernel configuration", Response::kActionSuccess);
}

}  // namespace

std::string PolicyConfig::KernelSection::Name() const { return "kernel"; }

NimboStatus PolicyConfig::KernelSection::Read(const Quorvel::QuorvelMap& policy,
                                              Quorvel::QuorvelMap& response, PolicyState& state,
                                              ArtifactMap&) {
  // The temporary lives for this one statement, so the references it holds cannot outlast the
  // arguments.
  KernelReader(*this, policy, response, state).Run();
  return kStatusSuccess;
}

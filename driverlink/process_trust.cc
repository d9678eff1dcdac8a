#include "driverlink/process_trust.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/device_control.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_commands.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_info.h"
#include "policy/interfaces/document_builders.h"
#include "policy/lists/policy_lists.h"
#include "winemu/processes/processes.h"

namespace KernelComms {
namespace {

std::atomic<SignerLookup> g_signers{nullptr};

std::atomic<ProcessTemplateBuilder> g_template{nullptr};

// The sections the trust documents of one process share: "process" (its
// facts; `path`: the image path, or null when it could not be read) and
// "user" (a null value when there is none). With a process template
// installed, "process" is the template's, with the process's parent and its
// token, and "user" is the token's user; a new process (`creation`) may
// still be in its exec, so of the template only its parent and token are
// taken (the rest would describe the image it is leaving) beside the image
// the creation names.
NimboStatus BuildProcessSections(uint32_t pid, const WString* path, bool creation,
                                 Quorvel::QuorvelValue& out, Quorvel::QuorvelValue& user) {
  user = Quorvel::QuorvelValue();
  Quorvel::QuorvelMap process;
  const ProcessTemplateBuilder builder = g_template.load();
  if (builder != nullptr) {
    std::shared_ptr<Quorvel::QuorvelMap> document;
    const NimboStatus built = builder(document, pid, ProcessTrustRules().front().documentKind);
    Quorvel::QuorvelMap found;
    if (built != kStatusSuccess) {
      TK_TRACE_CLEANUP(built);
    } else if (document != nullptr && document->GetMap("process", found) == kStatusSuccess) {
      (void)document->GetValueShared("user", user);
      if (!creation) {
        process = std::move(found);
      } else {
        Quorvel::QuorvelValue parent;
        if (found.GetValueShared("parent", parent) == kStatusSuccess) {
          TK_RETURN_IF_ERROR(process.SetValue("parent", parent));
        }
        Quorvel::QuorvelMap found_ext;
        Quorvel::QuorvelValue token;
        if (found.GetMap("Ext", found_ext) == kStatusSuccess &&
            found_ext.GetValueShared("token", token) == kStatusSuccess) {
          Quorvel::QuorvelMap ext;
          TK_RETURN_IF_ERROR(ext.SetValue("token", token));
          TK_RETURN_IF_ERROR(process.SetMapMoved("Ext", std::move(ext)));
        }
      }
    }
  }
  if (path != nullptr) {
    TK_RETURN_IF_ERROR(process.SetWideString("executable", *path));
    const size_t slash = path->find_last_of(u'\\');
    TK_RETURN_IF_ERROR(
        process.SetWideString("name", slash == WString::npos ? *path : path->substr(slash + 1)));
  }
  TK_RETURN_IF_ERROR(process.SetU64("pid", pid));
  out = Quorvel::MakeMap(std::move(process));
  return kStatusSuccess;
}

// The keys of a trust document: the row's four and the skeleton's sections.
constexpr size_t kTrustDocumentKeys = 13;
// The keys of its "event" section: the row's and the skeleton's.
constexpr size_t kTrustEventKeys = 8;

// The trust document of one row: the row's category or code, the
// trust-check marker, the process and user sections and the common
// skeleton of its kind (when the document builders are installed). The document is only
// matched: the process section and the skeleton's sections are shared, not
// copied, which is why the skeleton comes last (no skeleton key is one of
// the row's). The keys are written in ascending order, which the map
// appends without moving entries; the row's texts live as long as the
// program, so the document refers to them.
NimboStatus BuildTrustDocument(const Quorvel::QuorvelValue& process,
                               const Quorvel::QuorvelValue& user, const ProcessTrustRule& rule,
                               Quorvel::QuorvelMap& document) {
  document = Quorvel::QuorvelMap();
  // Room for the row's keys and the skeleton's sections: the map does not
  // grow while they are written.
  document.ReserveMore(kTrustDocumentKeys);
  if (!rule.eventCategory.empty() || !rule.eventCode.empty()) {
    Quorvel::QuorvelMap event;
    event.ReserveMore(kTrustEventKeys);
    if (!rule.eventCategory.empty()) {
      TK_RETURN_IF_ERROR(event.SetStringSlice(
          "category",
          Quorvel::StringSlice(nullptr, rule.eventCategory.data(), rule.eventCategory.size())));
    }
    if (!rule.eventCode.empty()) {
      TK_RETURN_IF_ERROR(event.SetStringSlice(
          "code", Quorvel::StringSlice(nullptr, rule.eventCode.data(), rule.eventCode.size())));
    }
    TK_RETURN_IF_ERROR(document.SetMapMoved("event", std::move(event)));
  }
  TK_RETURN_IF_ERROR(document.SetBool("kernel_trust_check", true));
  TK_RETURN_IF_ERROR(document.SetValue("process", process));
  if (user) TK_RETURN_IF_ERROR(document.SetValue("user", user));
  (void)Orx::InitReadOnlyDocument(document, rule.documentKind);
  return kStatusSuccess;
}

NimboStatus SendProcessFlags(uint32_t command, const std::vector<uint32_t>& pids) {
  std::vector<uint8_t> input(sizeof(wire::ProcessFlagsRequest) + pids.size() * sizeof(uint32_t), 0);
  wire::Store(input.data(),
              wire::ProcessFlagsRequest{command, static_cast<uint16_t>(pids.size()), 0});
  if (!pids.empty()) {
    std::memcpy(wire::TailOf<wire::ProcessFlagsRequest>(input.data(), input.size()).data(),
                pids.data(), pids.size() * sizeof(uint32_t));
  }
  const NimboStatus status =
      DeviceControl::SendIoctl(wire::IOCTL_TALLMARSH_PROCESS_FLAGS, input.data(),
                               static_cast<uint32_t>(input.size()), nullptr, 0);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  return status;
}

}  // namespace

const std::vector<ProcessTrustRule>& ProcessTrustRules() {
  static const std::vector<ProcessTrustRule> rules = {
      {wire::kReplyNoFileReports, 2, "file", ""},
      {wire::kReplyNoRegistryReports, 6, "registry", ""},
      {wire::kReplyNoNetworkReports, 4, "network", ""},
      {wire::kReplyNoImageReports, 3, "library", ""},
      {wire::kReplyNoThreadReports, 1, "", "shellcode_thread"},
      {wire::kReplyHandleExempt, 8, "", "credential_hardening"},
  };
  return rules;
}

namespace {

// The OR of the flags of the rows that the lists of `view` trust the process
// for (`path`: its image path, or null when it could not be read). The six
// documents differ only outside the process section and the trust-check
// marker, which the skeletons never write; while no enrichment field can be
// merged there, one document of those two answers for every row when
// the lists read nothing else, rules out every row when the lists' entries
// on them fail, and else leaves the rows only the filters whose entries on
// them hold.
uint32_t TrustFlagsOf(const Trust::TrustView& view, uint32_t pid, const WString* path,
                      bool creation) {
  Quorvel::QuorvelValue process;
  Quorvel::QuorvelValue user;
  const NimboStatus built = BuildProcessSections(pid, path, creation, process, user);
  if (built != kStatusSuccess) {
    TK_TRACE_CLEANUP(built);
    return 0;
  }
  // Every filter is run on the rows unless the facts leave fewer.
  Trust::ProcessMatch match;
  // Enrichment fields reach the rows' documents only where they lack a key:
  // the facts stay the same unless the fields hold one of theirs.
  const std::shared_ptr<const Quorvel::QuorvelMap> enrichment = Orx::GetCustomFieldsShared();
  if (!enrichment ||
      (!enrichment->HasKey("process") && !enrichment->HasKey("kernel_trust_check"))) {
    Quorvel::QuorvelMap facts;
    NimboStatus status = facts.SetBool("kernel_trust_check", true);
    if (status == kStatusSuccess) status = facts.SetValue("process", process);
    if (status != kStatusSuccess) {
      // The rows' own documents answer.
      TK_TRACE_CLEANUP(status);
    } else if (view.ReadsOnlyProcessFacts()) {
      if (!view.IsTrusted(facts)) return 0;
      uint32_t flags = 0;
      for (const ProcessTrustRule& rule : ProcessTrustRules()) flags |= rule.flag;
      return flags;
    } else if (!view.MayTrustProcess(facts, &match)) {
      // Most processes are trusted for nothing: their facts already fail
      // every filter, whatever a row adds. Else the rows run only the
      // filters the facts leave.
      return 0;
    }
  }
  uint32_t flags = 0;
  for (const ProcessTrustRule& rule : ProcessTrustRules()) {
    Quorvel::QuorvelMap document;
    const NimboStatus status = BuildTrustDocument(process, user, rule, document);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      continue;
    }
    if (view.IsTrusted(document, match)) flags |= rule.flag;
  }
  return flags;
}

uint32_t ProcessTrustWith(const Trust::TrustView& view, uint32_t pid) {
  // The process is read once for all the rows: a creation's reply waits
  // for these flags, and each read of a process costs several /proc reads.
  WString path;
  const bool have_path = PlatformProcesses::GetProcessImagePathByPid(pid, path) == kStatusSuccess;
  return TrustFlagsOf(view, pid, have_path ? &path : nullptr, false);
}

}  // namespace

// Every answer of one call comes from the lists as they stood at its start;
// lists that cannot trust anything cost no read of the process and no
// document.
uint32_t ComputeProcessTrust(uint32_t pid) {
  const std::shared_ptr<const Trust::TrustView> view = Trust::GetTrustView();
  if (!view->CanTrust()) return 0;
  return ProcessTrustWith(*view, pid);
}

uint32_t ComputeCreationTrust(uint32_t pid, std::u16string_view native_image_path) {
  const std::shared_ptr<const Trust::TrustView> view = Trust::GetTrustView();
  if (!view->CanTrust()) return 0;
  if (native_image_path.empty()) return ProcessTrustWith(*view, pid);
  // The drive form, converted as the process's own image path is.
  WString path(native_image_path);
  PlatformProcesses::ConvertDevicePathInPlace(path);
  return TrustFlagsOf(*view, pid, &path, true);
}

NimboStatus SendProcessTrustForAllProcesses() {
  std::vector<ProcessInfo> processes;
  NimboStatus status =
      PlatformProcesses::EnumerateProcesses(&processes, ProcessInfoPart::Ids, nullptr);
  if (status != kStatusSuccess) return TK_FAIL(status);
  for (const ProcessInfo& process : processes) {
    const uint32_t pid = static_cast<uint32_t>(process.pid);
    winemu::HANDLE handle =
        winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
    if (!winemu::IsValidHandleValue(handle)) continue;
    const wire::ProcessTrustPayload payload{winemu::KernelProcessHandle(handle),
                                            ComputeProcessTrust(pid), 0};
    status = SendCommandWithPayload(SetProcessTrust, &payload, sizeof payload,
                                    wire::kMinCommandSize + sizeof payload);
    if (status != kStatusSuccess)
      TK_LOG(kLogWarning, "Failed to set process trust for PID %u", pid);
    (void)winemu::CloseHandle(handle);
  }
  return kStatusSuccess;
}

void SetSignerLookup(SignerLookup lookup) { g_signers.store(lookup); }

void SetProcessTemplateBuilder(ProcessTemplateBuilder builder) { g_template.store(builder); }

NimboStatus CollectTrustedSigners(uint32_t pid, winemu::HANDLE process,
                                  std::vector<std::u16string>& signers) {
  const bool have_process = winemu::IsValidHandleValue(process);
  if ((pid != 0) == have_process) return TK_FAIL(kStatusInvalidParameter);
  WString path;
  if (pid != 0) {
    winemu::HANDLE opened =
        winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
    if (!winemu::IsValidHandleValue(opened)) {
      TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, winemu::GetLastError());
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    const NimboStatus status = PlatformProcesses::GetProcessImagePath(opened, path);
    (void)winemu::CloseHandle(opened);
    TK_RETURN_IF_ERROR(status);
  } else {
    TK_RETURN_IF_ERROR(PlatformProcesses::GetProcessImagePath(process, path));
  }
  signers.clear();
  const SignerLookup lookup = g_signers.load();
  if (lookup == nullptr) return TK_FAIL(kStatusSignatureCouldNotBeVerified);
  return lookup(std::u16string(path), signers);
}

NimboStatus ProtectAgentProcess(uint32_t pid, const std::u16string& expected_publisher) {
  if (pid == 0 || expected_publisher.empty()) return TK_FAIL(kStatusInvalidParameter);
  Highreed::HighreedState& state = Highreed::State();
  std::vector<std::u16string> own;
  {
    std::lock_guard guard(state.deviceLock);
    own = state.ownSigners;
  }
  // A service that carries the maker's signature protects only an agent
  // that carries it too; a build without it (no own signer is the maker)
  // has no signature to hold the agent to.
  if (std::find(own.begin(), own.end(), expected_publisher) != own.end()) {
    std::vector<std::u16string> signers;
    TK_RETURN_IF_ERROR(CollectTrustedSigners(pid, nullptr, signers));
    bool match = false;
    {
      std::lock_guard guard(state.deviceLock);
      for (const std::u16string& signer : signers)
        match = match || state.trustedPublishers.count(signer) > 0;
    }
    if (!match) return TK_FAIL(kStatusThereWasANameMismatch);
  }
  return SetProcessProtected(pid, true);
}

NimboStatus SetProcessProtected(uint32_t pid, bool on) {
  return SendProcessFlags(on ? wire::kProcessFlagsProtect : wire::kProcessFlagsUnprotect, {pid});
}

NimboStatus SetProtectedProcesses(const std::vector<uint32_t>& pids, bool on) {
  if (pids.empty()) return kStatusSuccess;
  if (pids.size() > 4) return TK_FAIL(kStatusTooBig);
  return SendProcessFlags(on ? wire::kProcessFlagsProtect : wire::kProcessFlagsUnprotect, pids);
}

NimboStatus SetCredentialTargets(const std::vector<uint32_t>& pids, bool on) {
  if (pids.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (pids.size() > 4) return TK_FAIL(kStatusTooBig);
  return SendProcessFlags(
      on ? wire::kProcessFlagsCredentialTarget : wire::kProcessFlagsClearCredentialTarget, pids);
}

}  // namespace KernelComms

// Process trust and agent-process protection. For every running process,
// and for each new process in its creation reply, the trust flags (one per
// kind of activity the policy's trust lists may trust it for) go to the
// driver with command 0x28; the management agent's process, and the
// processes credential protection names, go on the driver's protection
// lists through the control device. When the service itself carries the
// maker's signature, a process is protected only after its identity is
// checked: its image must carry a trusted signature of one of the maker's
// publishers (the signer facts come from the file-information lookup that
// the program installs with SetSignerLookup before the kernel feature
// starts). A build without the maker's signature has nothing to hold the
// agent to and protects it unchecked.
// The trust documents describe the process through the process template
// installed with SetProcessTemplateBuilder (its parent and its user).
// Callers: the port connection, the kernel feature, credential protection.
// Thread-safety: every call from any thread; the trust rows are constant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/handles.h"

namespace KernelComms {

struct ProcessTrustRule {
  uint32_t flag;
  int32_t documentKind;
  std::string eventCategory;
  std::string eventCode;
};
const std::vector<ProcessTrustRule>& ProcessTrustRules();

// The OR of the flags of the rows the trust lists trust `pid` for (0 when
// no list has content, or on any failure), every row answered by the lists
// as they stood when the call began.
uint32_t ComputeProcessTrust(uint32_t pid);
// The same flags for a new process whose creation message names its image
// (`native_image_path`, in the device form the driver reports): the process
// is not opened to read it again. An empty path reads the image from the
// process, as ComputeProcessTrust does.
uint32_t ComputeCreationTrust(uint32_t pid, std::u16string_view native_image_path);
// Sends every running process's trust flags; single failures are logged
// ("Failed to set process trust for PID %u") and do not change the result.
[[nodiscard]] NimboStatus SendProcessTrustForAllProcesses();

// The trusted signer names of an image: 0 with the names; kStatusSignatureCouldNotBeVerified when
// its signature could not be verified (or no lookup is installed).
using SignerLookup = NimboStatus (*)(const std::u16string& image_path,
                                     std::vector<std::u16string>& trusted_signers);
void SetSignerLookup(SignerLookup lookup);
// The process template of a trust document, installed by the alert
// builders above this library: lays into `document` (made when null) the
// base of a document of `kind` with the "process" section of `pid` (its
// parent and token among it) and the token's user as "user". Without one
// the trust documents hold the process's image and pid alone.
using ProcessTemplateBuilder = NimboStatus (*)(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                               uint64_t pid, int32_t kind);
void SetProcessTemplateBuilder(ProcessTemplateBuilder builder);
// Exactly one of pid and process: kStatusInvalidParameter otherwise.
[[nodiscard]] NimboStatus CollectTrustedSigners(uint32_t pid, winemu::HANDLE process,
                                                std::vector<std::u16string>& signers);
// kStatusInvalidParameter for pid 0 or an empty publisher. When the service's own signers hold
// `expected_publisher`, the agent's signers must hold one of the trusted publishers
// (kStatusThereWasANameMismatch otherwise, or the signer lookup's failure) before it is
// protected; otherwise it is protected without the check.
[[nodiscard]] NimboStatus ProtectAgentProcess(uint32_t pid,
                                              const std::u16string& expected_publisher);
[[nodiscard]] NimboStatus SetProcessProtected(uint32_t pid, bool on);
// 0 without sending for an empty list; kStatusTooBig for more than 4 ids.
[[nodiscard]] NimboStatus SetProtectedProcesses(const std::vector<uint32_t>& pids, bool on);
// kStatusInvalidParameter for an empty list; kStatusTooBig for more than 4 ids.
[[nodiscard]] NimboStatus SetCredentialTargets(const std::vector<uint32_t>& pids, bool on);

}  // namespace KernelComms

// What memory protection asks of the system it runs on and does not own:
// the road a finished alert leaves by (memory scans and thread alerts), the
// rollback an alert asks for, the end-user popup of a memory threat (a
// signature found by a scan, a shellcode thread), the cloud reputation
// lookup of an alert, the trust and exception lists that suppress a thread alert, the
// captured stack of a creating thread, the inline scan of a new thread's
// process, the memory-scan rule set in force,
// the processes already running and the end of a convicted process.
// StandaloneHost is the program's: nothing above memory protection fills
// any of these in, so it answers each from the layers below (the alert
// output, the rollback entry of the rules engine, the policy lists, the
// alerts feature's published rule sets, the process cache, the platform's
// checked termination, the alerts layer's reputation hook); it shows no
// popup, which the program's host does through the end-user notifications. A test installs a host
// of its own for its scope (tktest::MemoryHostScope, memory_host_test_util.h). Thread-safety:
// Host() hands out the host in use, shared; UseHost replaces it whole (a scan or evaluation already
// running keeps the host it took). An implementation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

class Event;

namespace MemoryProtection {
namespace MemoryScan {
struct ScanContext;
}

// One end-user popup of a memory threat (the popup kind of memory
// threats); owned by the caller for one call.
struct MemoryPopup {
  uint32_t action = 1;  // 1 detected, 2 prevention attempted
  uint32_t pid = 0;
  uint32_t session = 0;  // the session it is shown in
  WString processPath;   // empty when not known
  std::string text;      // the signature name or the threat ("Shellcode Injection")
};

class MemoryHost {
 public:
  virtual ~MemoryHost() = default;

  // Sends a finished alert.
  virtual void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) = 0;
  // Rolls back what the thread alert's "process.pid" did (a retired
  // process included); nothing when the process is not known.
  virtual void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                bool production) = 0;
  // Shows the popup in its session: 0 or the failure
  // (kStatusNotImplemented where no popup is available).
  [[nodiscard]] virtual NimboStatus NotifyUser(const MemoryPopup& popup) = 0;
  // Looks the alert up with the cloud reputation service (`source`: 2 a
  // shellcode thread, 3 a memory signature), without waiting for the
  // answer (the lookup asks nothing of the service while the policy does
  // not allow reputation lookups).
  virtual NimboStatus LookUpReputation(uint32_t source, const Quorvel::QuorvelMap& alert,
                                       bool diagnostic) = 0;
  // Whether the trust or exception lists suppress the thread alert.
  virtual bool Suppressed(const Quorvel::QuorvelMap& alert) = 0;
  // The stack of creating thread `tid` of `pid`, frozen now for the alert
  // built later (the layout the alert host's stack writer walks), or null
  // where it cannot be frozen (the creator's live frames are then taken).
  virtual std::shared_ptr<const void> CreatorStack(uint32_t pid, uint32_t tid) = 0;
  // Whether a new thread's process can be scanned inline, and that scan
  // over `scan`'s process handle, modes and alert builder (the matches stay
  // in `scan`).
  virtual bool InlineScanAvailable() = 0;
  virtual void InlineScan(MemoryScan::ScanContext& scan) = 0;
  // The memory-scan rule set for the modes; empty when none is loaded.
  virtual std::string RuleSetName(bool production, bool diagnostic) = 0;
  // The processes already running.
  virtual void RunningProcesses(std::vector<std::shared_ptr<Event>>& out) = 0;
  // Ends the process behind `process` with `exit_code`.
  [[nodiscard]] virtual NimboStatus Terminate(winemu::HANDLE process, uint32_t exit_code) = 0;
};

class StandaloneHost : public MemoryHost {
 public:
  void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override;
  void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                        bool production) override;
  NimboStatus NotifyUser(const MemoryPopup&) override { return kStatusNotImplemented; }
  // Through the alerts layer's reputation hook (nothing is asked while no
  // cloud service installed its lookup).
  NimboStatus LookUpReputation(uint32_t source, const Quorvel::QuorvelMap& alert,
                               bool diagnostic) override;
  bool Suppressed(const Quorvel::QuorvelMap& alert) override;
  // A CachedThreadStack of the thread (events/arm64/cached_thread_stack.h),
  // the layout the program's alert host walks; null where the thread cannot
  // be frozen (a Linux thread has no environment block).
  std::shared_ptr<const void> CreatorStack(uint32_t pid, uint32_t tid) override;
  // While the memory scan is subscribed to process events; the scan with
  // RuleSetName's set.
  bool InlineScanAvailable() override;
  void InlineScan(MemoryScan::ScanContext& scan) override;
  std::string RuleSetName(bool production, bool diagnostic) override;
  void RunningProcesses(std::vector<std::shared_ptr<Event>>& out) override;
  NimboStatus Terminate(winemu::HANDLE process, uint32_t exit_code) override;
};

// The host in use (a StandaloneHost until another is installed).
std::shared_ptr<MemoryHost> Host();
// Replaces the host in use (null: the StandaloneHost); returns the previous one.
std::shared_ptr<MemoryHost> UseHost(std::shared_ptr<MemoryHost> host);

}  // namespace MemoryProtection

// What memory protection asks of the system it runs on and does not own:
// the road a finished alert leaves by (memory scans and thread alerts), the
// rollback a thread alert asks for, the end-user notification of an ended
// thread, the trust and exception lists that suppress a thread alert, the
// captured stack of a creating thread, the inline scan of a new thread's
// process, the memory-scan rule set in force,
// the processes already running and the end of a convicted process.
// StandaloneHost is the program's: nothing above memory protection fills
// any of these in, so it answers each from the layers below (the alert
// output, the rollback entry of the rules engine, the policy lists, the
// alerts feature's published rule sets, the process cache, the platform's
// checked termination). A test installs a host of its own for its scope
// (tktest::MemoryHostScope, memory_host_test_util.h).
// Thread-safety: Host() hands out the host in use, shared; UseHost replaces
// it whole (a scan or evaluation already running keeps the host it took).
// An implementation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/handles.h"

class Event;

namespace MemoryProtection {
namespace MemoryScan {
struct ScanContext;
}

class MemoryHost {
 public:
  virtual ~MemoryHost() = default;

  // Sends a finished alert.
  virtual void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) = 0;
  // Rolls back what the thread alert's "process.pid" did (a retired
  // process included); nothing when the process is not known.
  virtual void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                bool production) = 0;
  // The end-user popup of session `session`: 0 or the failure
  // (kStatusNotImplemented where no popup is available).
  [[nodiscard]] virtual NimboStatus NotifyUser(uint32_t session, bool prevention) = 0;
  // Whether the trust or exception lists suppress the thread alert.
  virtual bool Suppressed(const Quorvel::QuorvelMap& alert) = 0;
  // The captured stack of creating thread `tid` of `pid`, or null where none
  // was captured (the creator's live frames are then taken).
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
  NimboStatus NotifyUser(uint32_t, bool) override { return kStatusNotImplemented; }
  bool Suppressed(const Quorvel::QuorvelMap& alert) override;
  // This platform keeps no stack cache of another process's threads.
  std::shared_ptr<const void> CreatorStack(uint32_t, uint32_t) override { return nullptr; }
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

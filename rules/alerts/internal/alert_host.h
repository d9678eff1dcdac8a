// What the alert builders ask of the host they run on and do not own: the
// process cache they look processes up in, the facts of an image file, the
// call stack of a thread, the services a process hosts. The program's host
// (SystemAlertHost) answers each from the system itself; a test uses its
// own host (tktest::TestAlertHost, alerts_test_util.h) with a private
// process cache and image table, installed for its scope.
// Thread-safety: Host() hands out the host in use, shared; UseHost replaces
// it whole (a builder already running keeps the host it took). An
// implementation may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "events/state/image_information.h"
#include "winemu/base/wstring.h"

namespace Events::Cache {
class ProcessCache;
}

namespace Alerts {

class AlertHost {
 public:
  virtual ~AlertHost() = default;

  // The process cache the builders look processes up in.
  virtual Events::Cache::ProcessCache& Cache() = 0;
  // The facts of the image file at `path` (Events::kImage* kinds).
  [[nodiscard]] virtual NimboStatus ImageFacts(const WString& path, uint32_t kinds,
                                               Events::ImageInformation& out) = 0;
  // Writes the call-stack fields of thread `tid` of process `pid` into
  // `ext` (process.thread.Ext): "call_stack" (one map per frame, each with
  // "module_name") and the related fields. `stack` is what the producer
  // captured, or null; nothing is written where the stack cannot be walked.
  virtual void WriteThreadStack(uint32_t pid, uint32_t tid, Quorvel::QuorvelMap& ext,
                                const std::shared_ptr<const void>& stack) = 0;
  // The names of the services process `pid` hosts (empty when none).
  [[nodiscard]] virtual NimboStatus ServicesOfProcess(uint32_t pid,
                                                      std::vector<WString>& names) = 0;
  // Whether process `pid` (child of `ppid`) may host services.
  virtual bool IsServiceProcess(uint32_t pid, uint32_t ppid) = 0;
};

// The program's host: the process-wide cache, the image reader of the
// events feature, the stack walker (over the CachedThreadStack a producer
// froze, else over the live thread), the services the service control
// manager lists by hosting process.
AlertHost& SystemAlertHost();

// The host in use (the program's until another is installed).
std::shared_ptr<AlertHost> Host();
// Replaces the host in use (null: the program's); returns the previous one.
std::shared_ptr<AlertHost> UseHost(std::shared_ptr<AlertHost> host);

}  // namespace Alerts

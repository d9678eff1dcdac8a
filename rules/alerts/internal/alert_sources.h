// Where the alert builders get what they do not own: the process cache, the
// facts of an image file, a thread's call stack, the services a process
// hosts. The program's own sources are installed at start; a test installs
// its own for its scope (a private process cache, image facts from a
// table), so concurrent tests share nothing.
// Thread-safety: Sources() hands out the current set, shared; Install
// replaces it whole (a builder already running keeps the set it took).
#pragma once

#include <cstdint>
#include <functional>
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

struct AlertSources {
  // The process cache the builders look processes up in.
  Events::Cache::ProcessCache* cache = nullptr;
  // The facts of the image file at `path` (Events::kImage* kinds); the
  // program reads the file itself.
  std::function<NimboStatus(const WString& path, uint32_t kinds, Events::ImageInformation& out)>
      imageFacts;
  // Writes the call-stack fields of thread `tid` of process `pid` into
  // `ext` (process.thread.Ext), from `stack` when the producer captured one
  // (its layout is the stack walker's), else from the live thread; none are
  // written where stacks cannot be walked.
  std::function<void(uint32_t pid, uint32_t tid, Quorvel::QuorvelMap& ext,
                     const std::shared_ptr<const void>& stack)>
      threadStack;
  // The names of the services process `pid` hosts (empty when none).
  std::function<NimboStatus(uint32_t pid, std::vector<WString>& names)> servicesOfProcess;
  // Whether process `pid` (child of `ppid`) may host services.
  std::function<bool(uint32_t pid, uint32_t ppid)> isServiceProcess;
};

// The program's own sources: the process-wide cache, the image reader of
// the events feature, no call stacks, the services the service control
// manager lists by hosting process.
AlertSources DefaultSources();

// The sources in use (the defaults until one is installed).
std::shared_ptr<const AlertSources> Sources();
// Replaces the sources in use; returns the previous set.
std::shared_ptr<const AlertSources> InstallSources(std::shared_ptr<const AlertSources> sources);

}  // namespace Alerts

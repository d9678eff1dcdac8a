// The set of event sources built into the program. Each source kind that is
// built installs a factory here when the program starts; the on/off state
// (events/plugin/on_off_state.h) builds a fresh object of every installed
// kind for each configuration or stop pass and destroys them after it. The
// process source is configured first and stopped last; the ETW controller
// owns every ETW-fed bit of the source word.
//
// A kind without a factory is not built into this program: its bits can
// never come up, and the configuration reports them as not supported.
//
// Thread-safety: the table has its own reader/writer lock; Install takes it
// exclusively, the other operations shared. Install runs at start-up; a
// pass runs under the events state lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "events/cache/native_enrichment.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace Events {

// The source kinds, in the order a configuration pass calls them.
enum class SourceKind : uint32_t {
  kProcess = 0,
  kEtwController,
  kNetwork,
  kFile,
  kRegistry,
  kImageLoad,
  kCredentialAccess,
  kVolumeDevice,
  kPipe,
  kFirewallAntiTamper,
};
inline constexpr size_t kSourceKindCount = 10;

// Builds one source object; an empty pointer means the object could not be
// made.
using SourceFactory = std::function<std::unique_ptr<EventSource>()>;

class SourceTable {
 public:
  // The bits of the source word that the kind's source owns.
  static uint64_t OwnedBits(SourceKind kind);

  SourceTable() = default;
  SourceTable(const SourceTable&) = delete;
  SourceTable& operator=(const SourceTable&) = delete;

  // Installs (or, with an empty factory, removes) the kind's factory.
  void Install(SourceKind kind, SourceFactory factory);
  // The bits owned by the installed kinds.
  uint64_t InstalledBits();
  // One object per installed kind into `out` (emptied first), in the
  // configuration order (`stop_order` false: process first) or the stop
  // order (the same with the process source last). False, with `out` empty
  // and every object already made destroyed, when a factory gives none.
  bool Build(bool stop_order, std::vector<std::unique_ptr<EventSource>>& out);

 private:
  Mutex::SrwLock lock_;
  std::array<SourceFactory, kSourceKindCount> factories_ TK_GUARDED_BY(lock_);
};

// The process-wide table of the sources built into the program.
SourceTable& InstalledSources();

// Installs the native enrichments of the built-in sources' event kinds
// (network, image load) into `enrichment`, over the plugin state `state`.
void InstallSourceEnrichments(NativeEnrichment& enrichment, EventsPluginState& state);

}  // namespace Events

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
// Beside its factory, a kind whose source stands on a feature above the
// events layer has an owner slot, which that feature fills through
// RegisterSourceOwner (events/plugin/source_owner.h); the source reads it
// with Owner.
//
// Thread-safety: the table has its own reader/writer lock; Install and
// SetOwner take it exclusively, the other operations shared. Install runs
// at start-up; a pass runs under the events state lock; owners come and go
// with their features.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "events/cache/native_enrichment.h"
#include "events/plugin/event_source.h"
#include "events/plugin/source_owner.h"
#include "events/state/events_plugin_state.h"

namespace Events {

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

  // Fills or empties the kind's owner slot; the results of
  // RegisterSourceOwner.
  [[nodiscard]] NimboStatus SetOwner(SourceKind kind, std::shared_ptr<SourceOwner> owner);
  // The kind's owner, empty while none is registered.
  std::shared_ptr<SourceOwner> Owner(SourceKind kind);
  // The owner of a kind that takes `Interface` (as SetOwner checked).
  template <typename Interface>
  std::shared_ptr<Interface> OwnerAs(SourceKind kind) {
    return std::static_pointer_cast<Interface>(Owner(kind));
  }

 private:
  Mutex::SrwLock lock_;
  std::array<SourceFactory, kSourceKindCount> factories_ TK_GUARDED_BY(lock_);
  std::array<std::shared_ptr<SourceOwner>, kSourceKindCount> owners_ TK_GUARDED_BY(lock_);
};

// The process-wide table of the sources built into the program.
SourceTable& InstalledSources();

// Installs the native enrichments of the built-in sources' event kinds
// (network, image load, volume device, credential access, DNS and
// security-log events) into `enrichment`, over the plugin state `state`.
void InstallSourceEnrichments(NativeEnrichment& enrichment, EventsPluginState& state);

}  // namespace Events

// tktest::CategoriseByKind: the categoriser step of the file, network and
// process kinds (2, 3 and 4) chosen by the record's kind, as the sources'
// enrichment steps call it, for tests and benchmarks that run the events
// queue with the categoriser as their only enrichment (the queue thread's
// tests, the events queue benchmark). Records of other kinds are left
// alone. Thread-safety as the categoriser's (eventlib/categoriser/event_updater.h).
#pragma once

#include <memory>

#include "core/status.h"
#include "eventlib/categoriser/event_updater.h"

namespace tktest {

inline NimboStatus CategoriseByKind(const std::shared_ptr<Event>& event) {
  switch (event->EventType) {
    case 2:
      EventUpdater::UpdateFileEvent(static_cast<FileEvent*>(event.get()));
      break;
    case 3:
      EventUpdater::UpdateNetworkEvent(static_cast<NetworkEvent*>(event.get()));
      break;
    case 4:
      EventUpdater::UpdateProcessEvent(static_cast<ProcessEvent*>(event.get()));
      break;
    default:
      break;
  }
  return kStatusSuccess;
}

}  // namespace tktest

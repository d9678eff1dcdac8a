#include "events/state/events_plugin_state.h"

#include "winemu/processes/processes.h"

namespace Events {

EventsContext::EventsContext() : agentPid(winemu::GetCurrentProcessId()) {}

EventsPluginState& PluginState() {
  // Built on first use and never destroyed: threads of other features may
  // still reach it while the program exits.
  static EventsPluginState* const state = new EventsPluginState();
  return *state;
}

}  // namespace Events

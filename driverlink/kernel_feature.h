// Highreed: the "kernel" feature, the plugin that connects the service to
// the driver, keeps the connection in line with the policy section "kernel"
// and disconnects at stop. Its configuration callback opens the control
// device (starting the driver's service when the device is missing: the
// emulated service manager then runs the driver host as a child),
// authenticates, connects the communication port and switches each class
// of driver reporting on or off with commands, answering every step in the
// policy response.
//
// A connection counts only once the port is up: a failed port connection
// (or a port the driver dropped) is retried by the next configuration,
// which starts again from a fresh device handle and re-sends every
// reporting switch. Once connected, a watch ("DriverWatch") does the same
// without waiting for a configuration: a driver that goes away (its host
// killed or crashed) is noticed at once by the port's failed reads, whose
// loss handler starts the watch's thread (none runs while the driver is
// there), which logs the loss, starts the driver again through its service
// and configures it with the last settings, retried after 1 s, 2 s, 4 s ...
// (at most 60 s, on the system clock) while that fails, and ends once the
// driver is back. The status command shows the driver's state
// (DriverStateText, driver_state.h).
//
// The driver host that this service starts watches the file systems that
// hold the policy's places (`advanced.kernel.file_watch_paths`, while file
// writes are reported) with its live file feed; a change of those file
// systems starts the host again with the new watch. The file event source
// reads what is watched (CurrentFileWatch) so that the policy response says
// whether file events can come at all.
//
// Callers: the plugin loader (Start, Stop, the pre-shutdown), the policy
// manager (the section callback), the management-agent link
// (OnAgentProcessChange), the trust lists (RefreshProcessTrust) and the
// file event source (CurrentFileWatch).
// Thread-safety: configuration, agent changes and trust refreshes take the
// device lock; the flags are atomic; the file watch is read under a lock of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/kernel_settings.h"

namespace Highreed {

const char* PluginName();
[[nodiscard]] NimboStatus Start();
void Stop();
// The pre-shutdown (KernelComms::PrepareShutdown).
void PreShutdown();

// The section callback of "kernel".
NimboStatus ConfigureKernelSection(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                                   PolicyConfig::ArtifactMap& artifacts,
                                   Quorvel::QuorvelMap& response);
// The same with the settings record itself (null: the kStatusUnexpectedFailure failure).
NimboStatus ConfigureKernel(const PolicyKernel::KernelSettings* settings,
                            Quorvel::QuorvelMap& response);

// Arms the watch (the configuration does on connecting; a loss already
// marked starts its thread at once) and stops it (the feature's stop, which
// waits for a restart in progress; the caller must not hold the device
// lock).
void StartDriverWatch();
void StopDriverWatch();

void OnAgentProcessChange(uint32_t pid);

// What the feature asks of the program's features above it: the
// management-agent link's registry of agent-process callbacks (the start
// registers OnAgentProcessChange under "kernel", the stop removes it) and
// the maintenance of the driver image copies in the system's temporary
// directory (after each connection and at the stop). The program installs
// them before the feature starts; a hook left null is a step not taken.
struct ServiceHooks {
  void (*registerAgentCallback)(const char* name, void (*callback)(uint32_t pid)) = nullptr;
  void (*unregisterAgentCallback)(const char* name) = nullptr;
  NimboStatus (*maintainTempDriverFiles)() = nullptr;
};
void SetServiceHooks(const ServiceHooks& hooks);
[[nodiscard]] NimboStatus RefreshProcessTrust();

// What the driver host's live file feed watches.
struct FileWatch {
  // The host is this service's own (it started the host with the watch
  // below); false while no configuration connected, or when the driver
  // serves from a host run by someone else, whose watch is unknown here.
  bool managed = false;
  // The places that exist, as Linux directories, in the policy's order.
  std::vector<std::string> places;
  // One path per watched file system (the first place on it); empty: none.
  std::vector<std::string> fileSystems;
  // Why nothing is watched (empty while something is).
  std::string reason;
};

// The watch for the policy's places: each a Linux path or a path of the
// drive table ("Z:\\tmp"), trimmed; places that are missing or not
// directories are left out (and named in `reason` when none is left).
// `managed` stays false.
FileWatch PlanFileWatch(const std::vector<std::string>& places);
// The watch the last configuration gave the host (a copy).
FileWatch CurrentFileWatch();

// The maker's publisher names that an agent image must be signed by.
inline constexpr char16_t kPublisherNames[2][40] = {u"Tarnvik Kovagard AB",
                                                    u"Tarnvik Kovagard Endpoint Security"};

}  // namespace Highreed

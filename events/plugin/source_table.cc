// The set of event sources built into the program.
#include "events/plugin/source_table.h"

#include <utility>

#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/security_event.h"
#include "events/etw/control/etw_controller.h"
#include "events/sources/devices/volume_device_event_source.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/files/pipe_event_source.h"
#include "events/sources/images/image_load_event_source.h"
#include "events/sources/network/network_event_source.h"
#include "events/sources/owned/credential_access_event_source.h"
#include "events/sources/owned/firewall_anti_tamper_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "events/sources/registry/registry_event_source.h"

namespace Events {

uint64_t SourceTable::OwnedBits(SourceKind kind) {
  switch (kind) {
    case SourceKind::kProcess:
      return SourceMask(kSourceProcess);
    case SourceKind::kEtwController: {
      uint64_t bits = SourceMask(kSourceDns) | SourceMask(kSourceSecurity) |
                      SourceMask(kSourceKernelApi) | SourceMask(kSourceThreatIntelligenceApi) |
                      SourceMask(kSourceKeyboardApi) | SourceMask(kSourceThreadPoolApi);
      for (uint32_t bit = kSourceAmsiApi; bit <= kSourceEventTracingApi; ++bit) {
        bits |= uint64_t{1} << bit;
      }
      return bits;
    }
    case SourceKind::kNetwork:
      return SourceMask(kSourceNetwork) | SourceMask(kSourceHttp) | SourceMask(kSourceUdp) |
             SourceMask(kSourceIcmp);
    case SourceKind::kFile:
      return SourceMask(kSourceFile);
    case SourceKind::kRegistry:
      return SourceMask(kSourceRegistry);
    case SourceKind::kImageLoad:
      return SourceMask(kSourceImageLoad);
    case SourceKind::kCredentialAccess:
      return SourceMask(kSourceCredentialAccess);
    case SourceKind::kVolumeDevice:
      return SourceMask(kSourceVolumeDevice);
    case SourceKind::kPipe:
      return SourceMask(kSourcePipe);
    case SourceKind::kFirewallAntiTamper:
      return SourceMask(kSourceFirewallAntiTamper);
  }
  return 0;
}

void SourceTable::Install(SourceKind kind, SourceFactory factory) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kSourceKindCount) return;
  Mutex::SrwExclusiveGuard hold(lock_);
  factories_[index] = std::move(factory);
}

uint64_t SourceTable::InstalledBits() {
  Mutex::SrwSharedGuard hold(lock_);
  uint64_t bits = 0;
  for (size_t i = 0; i < kSourceKindCount; ++i) {
    if (factories_[i]) bits |= OwnedBits(static_cast<SourceKind>(i));
  }
  return bits;
}

bool SourceTable::Build(bool stop_order, std::vector<std::unique_ptr<EventSource>>& out) {
  out.clear();
  Mutex::SrwSharedGuard hold(lock_);
  for (size_t step = 0; step < kSourceKindCount; ++step) {
    // The stop order moves the process source (index 0) to the end.
    const size_t index = stop_order ? (step + 1) % kSourceKindCount : step;
    if (!factories_[index]) continue;
    std::unique_ptr<EventSource> source = factories_[index]();
    if (!source) {
      out.clear();
      return false;
    }
    out.push_back(std::move(source));
  }
  return true;
}

NimboStatus SourceTable::SetOwner(SourceKind kind, std::shared_ptr<SourceOwner> owner) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kSourceKindCount) return TK_FAIL(kStatusInvalidParameter);
  if (owner) {
    bool fits = false;
    switch (kind) {
      case SourceKind::kCredentialAccess:
      case SourceKind::kFirewallAntiTamper:
        fits = dynamic_cast<Sources::EventFeed*>(owner.get()) != nullptr;
        break;
      case SourceKind::kVolumeDevice:
        fits = dynamic_cast<Sources::DeviceDecision*>(owner.get()) != nullptr;
        break;
      default:
        break;
    }
    if (!fits) return TK_FAIL(kStatusInvalidParameter);
  }
  std::shared_ptr<SourceOwner> previous;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    previous = std::exchange(owners_[index], std::move(owner));
  }
  // The previous owner is released outside the lock.
  return kStatusSuccess;
}

std::shared_ptr<SourceOwner> SourceTable::Owner(SourceKind kind) {
  const auto index = static_cast<size_t>(kind);
  if (index >= kSourceKindCount) return nullptr;
  Mutex::SrwSharedGuard hold(lock_);
  return owners_[index];
}

NimboStatus RegisterSourceOwner(SourceKind kind, std::shared_ptr<SourceOwner> owner) {
  return InstalledSources().SetOwner(kind, std::move(owner));
}

SourceTable& InstalledSources() {
  static SourceTable table;
  static const bool built_in = [] {
    table.Install(SourceKind::kProcess,
                  [] { return std::make_unique<Sources::ProcessEventSource>(); });
    table.Install(SourceKind::kVolumeDevice,
                  [] { return std::make_unique<Sources::VolumeDeviceEventSource>(); });
    table.Install(SourceKind::kCredentialAccess,
                  [] { return std::make_unique<Sources::CredentialAccessEventSource>(); });
    table.Install(SourceKind::kFirewallAntiTamper,
                  [] { return std::make_unique<Sources::FirewallAntiTamperEventSource>(); });
    table.Install(SourceKind::kFile, [] { return std::make_unique<Sources::FileEventSource>(); });
    table.Install(SourceKind::kRegistry,
                  [] { return std::make_unique<Sources::RegistryEventSource>(); });
    table.Install(SourceKind::kPipe, [] { return std::make_unique<Sources::PipeEventSource>(); });
    table.Install(SourceKind::kNetwork,
                  [] { return std::make_unique<Sources::NetworkEventSource>(); });
    table.Install(SourceKind::kImageLoad,
                  [] { return std::make_unique<Sources::ImageLoadEventSource>(); });
    table.Install(SourceKind::kEtwController, [] { return std::make_unique<ETWController>(); });
    return true;
  }();
  (void)built_in;
  return table;
}

void InstallSourceEnrichments(NativeEnrichment& enrichment, EventsPluginState& state) {
  for (const int32_t kind :
       {NetworkEvent::kEventType, ImageLoadEvent::kEventType, VolumeDeviceEvent::kEventType,
        CredentialAccessEvent::kEventType, DnsEvent::kEventType, SecurityEvent::kEventType,
        ApiEvent::kEventType}) {
    enrichment.EnableSourceKind(kind, state);
  }
}

}  // namespace Events

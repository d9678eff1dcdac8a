#include "events/sources/source_enrichment.h"

#include "core/logging/logging.h"
#include "eventlib/api_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/security_event.h"
#include "events/api/api_event_builder.h"
#include "events/cache/native_enrichment.h"
#include "events/etw/network/etw_dns_event.h"
#include "events/etw/security/etw_security_auditing_event.h"
#include "events/sources/devices/volume_device_event_source.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/files/pipe_event_source.h"
#include "events/sources/images/image_load_event_source.h"
#include "events/sources/network/network_event_source.h"
#include "events/sources/owned/credential_access_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "events/sources/registry/registry_event_source.h"

namespace Events::Sources {

NimboStatus EnrichKind(EventsPluginState& state, Cache::ProcessCache& cache, int32_t kind,
                       const std::shared_ptr<Event>& event, const Cache::ProcessCachePtr& process) {
  switch (kind) {
    case ProcessEvent::kEventType: {
      Cache::ProcessCachePtr entry = process;  // a termination's entry may be filled
      return ProcessEventSource::EnrichEvent(state, cache, event, entry);
    }
    case FileEvent::kEventType:
      return FileEventSource::EnrichEvent(state, cache, std::static_pointer_cast<FileEvent>(event),
                                          process);
    case NativeEnrichment::kPipeKind:
      return PipeEventSource::EnrichEvent(std::static_pointer_cast<FileEvent>(event), process);
    case RegistryEvent::kEventType:
      return RegistryEventSource::EnrichEvent(
          state, cache, std::static_pointer_cast<RegistryEvent>(event), process);
    case NetworkEvent::kEventType:
      return NetworkEventSource::EnrichEvent(state, event, process);
    case ImageLoadEvent::kEventType:
      return ImageLoadEventSource::EnrichEvent(state, event, process);
    case VolumeDeviceEvent::kEventType:
      return VolumeDeviceEventSource::EnrichEvent(
          state, std::static_pointer_cast<VolumeDeviceEvent>(event), process);
    case CredentialAccessEvent::kEventType:
      return CredentialAccessEventSource::EnrichEvent(
          state, std::static_pointer_cast<CredentialAccessEvent>(event), process);
    case DnsEvent::kEventType:
      return ETW::EnrichDnsEvent(state, static_cast<DnsEvent*>(event.get()), process);
    case SecurityEvent::kEventType:
      return ETW::EnrichSecurityEvent(state, static_cast<SecurityEvent*>(event.get()), process);
    case ApiEvent::kEventType: {
      Cache::ProcessCachePtr acting = process;  // the WMI client's may replace it
      return ApiEventBuilder::Build(static_cast<ApiEvent*>(event.get()), acting, state);
    }
    default:
      return kStatusSuccess;
  }
}

NimboStatus CopyCachedProcessFacts(Event& event, const Cache::ProcessCachePtr& process) {
  if (!process) return kStatusSuccess;
  if (process->HasTrusted() && process->GetTrusted()) {
    TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
    return kStatusProcessIsTrusted;
  }
  const ProcessEvent& cached = *process;
  if (cached.HasUserSid()) event.SetUserSid(cached.GetUserSid());
  if (cached.HasUserDomain()) event.SetUserDomain(cached.GetUserDomain());
  if (cached.HasUserName()) event.SetUserName(cached.GetUserName());
  if (cached.HasProcessPath()) event.SetProcessPath(cached.GetProcessPath());
  if (cached.HasProcessName()) event.SetProcessName(cached.GetProcessName());
  if (cached.HasUniquePid()) event.SetUniquePid(cached.GetUniquePid());
  if (cached.HasProcessSignature()) event.SetProcessSignature(cached.GetProcessSignature());
  if (cached.HasProcessSignatureSigner()) {
    event.SetProcessSignatureSigner(cached.GetProcessSignatureSigner());
  }
  if (cached.HasProcessSignatureThumbprint()) {
    event.SetProcessSignatureThumbprint(cached.GetProcessSignatureThumbprint());
  }
  if (cached.HasProcessSignatureStatus()) {
    event.SetProcessSignatureStatus(cached.GetProcessSignatureStatus());
  }
  if (cached.HasProcessSignatureTrusted()) {
    event.SetProcessSignatureTrusted(cached.GetProcessSignatureTrusted());
  }
  if (cached.HasProcessSignatureExists()) {
    event.SetProcessSignatureExists(cached.GetProcessSignatureExists());
  }
  return kStatusSuccess;
}

}  // namespace Events::Sources

// The file event source and its enrichment.
#include "events/sources/files/file_event_source.h"

#include "core/logging/logging.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/registry_event.h"
#include "events/cache/cached_process_update.h"
#include "events/sources/cached_process_fields.h"
#include "events/sources/call_stack_fields.h"
#include "events/sources/files/pipe_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "events/sources/registry/registry_event_source.h"
#include "platform/files/zone_identifier.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/utf_codec.h"

namespace Events::Sources {

namespace {

// Switches the delivery of file messages on and off and fills in the file events built from them.
// Configure works out from the requested word whether the source should run; Start and Stop do the
// registration and record it in the shared plugin state, which is why short-lived source objects
// agree on whether it runs. EnrichEvent is static and works on one event at a time: it drops
// events of trusted processes first, then adds process fields, download origin, device facts,
// category, signature and call stack, in that order.
constexpr uint32_t kBusUsb = 7;
constexpr uint32_t kBusFileBackedVirtual = 15;

// Sets one device field from a volume text that is not empty.
template <typename Setter>
void SetWhenNotEmpty(const WString& value, Setter set) {
  // An empty text leaves the field unset, so the event does not carry a blank value.
  if (!value.empty()) set(value);
}

}  // namespace

bool FileEventSource::CachedProcessImage(Cache::ProcessCache& cache, uint32_t pid, WString& image) {
  Cache::ProcessCachePtr entry;
  if (cache.GetProcess(pid, entry, 0) != kStatusSuccess || !entry || !entry->HasProcessPath()) {
    return false;
  }
  // Written only on success: after a false return the caller's `image` still holds what it held
  // before.
  image = entry->GetProcessPath();
  return true;
}

FileEventSource::FileEventSource() : FileEventSource(PluginState()) {}

FileEventSource::FileEventSource(EventsPluginState& state) : state_(state) {}

bool FileEventSource::IsStopped() { return !state_.context.Flag(kFlagFileStarted); }

NimboStatus FileEventSource::Start() {
  Kernel::KernelMessageContext& kernel = ProcessRuntime().kernel;
  // A repeated start returns here, before anything is registered a second time.
  if (state_.context.Flag(kFlagFileStarted)) return kStatusSuccess;
  // The builder is set before the registration, so it is in place once messages can arrive.
  Kernel::SetBuilder(Kernel::kEntryFile, &Kernel::FileEntryBuilder);
  // Withdraws its asynchronous registration itself when the handler fails.
  const NimboStatus status = Kernel::RegisterFileMessages(&kernel);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    return status;
  }
  // Reached only after a successful registration: a failed start leaves the started flag clear,
  // and the next Start tries again.
  state_.context.fileHandlerId.store(kernel.fileHandler);
  state_.context.SetFlag(kFlagFileStarted, true);
  return kStatusSuccess;
}

NimboStatus FileEventSource::Stop() {
  // Stopping a source that never started touches neither the registration nor the stored handler
  // id.
  if (!state_.context.Flag(kFlagFileStarted)) return kStatusSuccess;
  Kernel::UnregisterFileMessages(&ProcessRuntime().kernel);
  state_.context.fileHandlerId.store(HandlerId{});
  state_.context.SetFlag(kFlagFileStarted, false);
  return kStatusSuccess;
}

NimboStatus FileEventSource::Configure(const SourceSettings& settings, SourceStateReport& state) {
  const bool requested = (settings.requestedWord & SourceMask(kSourceFile)) != 0;
  // A pass that does not request the source leaves the option at its last value.
  if (requested) state_.context.SetFlag(kFlagFileOriginInfo, settings.fileOriginInformation);
  const NimboStatus status =
      ConfigureOwnBits(SourceMask(kSourceFile), requested, kStartFailureText, state);
  if (requested && status == kStatusSuccess) {
    // The source runs, but a host of this service that watches no file
    // system raises no live file event: the response says so.
    const Highreed::FileWatch watch = Highreed::CurrentFileWatch();
    // Only the report entry changes, not the returned status: with no watch paths the call still
    // returns kStatusSuccess while the entry says kStatusPartialEventingFailure.
    if (watch.managed && watch.fileSystems.empty()) {
      SourceStateEntry& entry = state.entries[kSourceFile];
      entry.status = kStatusPartialEventingFailure;
      entry.text = "the driver host watches no file system: " + watch.reason;
    }
  }
  return status;
}

NimboStatus FileEventSource::EnrichEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                         const std::shared_ptr<FileEvent>& event,
                                         const Cache::ProcessCachePtr& process) {
  if (!event) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  if (process) {
    // Tested before the first write to the event, so a dropped event stays untouched. A process
    // whose trust was never set counts as not trusted.
    if (process->HasTrusted() && process->GetTrusted()) {
      TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
      return kStatusProcessIsTrusted;
    }
    // Values already on the event win: one with the user name "own-user" keeps it and still takes
    // the SID from the cache.
    EventsUtils::CopyCachedProcessFields(*event, *process, false, true, true);
  } else if (Logging::IsLevelEnabled(kLogDebug)) {
    // A missing cache entry does not end the enrichment. The texts are built only when debug
    // logging is on.
    const std::string pid = event->HasPid() ? std::to_string(event->GetPid()) : "unknown:";
    const std::string path = event->HasFilePath() ? winemu::Utf16ToUtf8(event->GetFilePath()) : "";
    TK_LOG(kLogDebug, "File event (%s) not found in process cache for pid (%s)", path.c_str(),
           pid.c_str());
  }

  // The creation of the stream that records where a download came from.
  if (state.context.Flag(kFlagFileOriginInfo) && event->HasIsCreate() && event->GetIsCreate() &&
      event->HasFilePath() && event->GetFilePath().find(u":Zone.Identifier") != WString::npos) {
    ZoneIdentifierInfo origin;
    // A failed read is no error here: the event goes on without an origin.
    if (PlatformFile::ReadZoneIdentifier(event->GetFilePath(), origin) == kStatusSuccess) {
      // -1 stands for no zone id; ZoneId=3 in the stream gives 3.
      if (origin.zoneId != -1) event->SetZoneId(origin.zoneId);
      if (!origin.referrerUrl.empty()) event->SetReferrerUrl(origin.referrerUrl);
      if (!origin.hostUrl.empty()) event->SetHostUrl(origin.hostUrl);
    }
  }

  const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance();
  if (volumes && event->HasFilePath()) {
    const std::shared_ptr<const VolumeDeviceInfo> volume =
        volumes->LookupVolume(event->GetFilePath());
    // Bus type 7 or 15 passes; a volume with bus type 17, or a path whose volume is not found,
    // gets no device fields.
    if (volume && (volume->BusType == kBusUsb || volume->BusType == kBusFileBackedVirtual)) {
      event->SetDeviceBusType(volume->BusTypeText);
      FileEvent& e = *event;
      SetWhenNotEmpty(volume->DosName, [&](const WString& v) { e.SetDeviceDosName(v); });
      SetWhenNotEmpty(volume->NtDeviceName, [&](const WString& v) { e.SetDeviceNtName(v); });
      SetWhenNotEmpty(volume->VendorId, [&](const WString& v) { e.SetDeviceVendorId(v); });
      SetWhenNotEmpty(volume->ProductId, [&](const WString& v) { e.SetDeviceProductId(v); });
      SetWhenNotEmpty(volume->SerialNumber, [&](const WString& v) { e.SetDeviceSerialNumber(v); });
      SetWhenNotEmpty(volume->FileSystemTypeText,
                      [&](const WString& v) { e.SetDeviceFileSystemType(v); });
      SetWhenNotEmpty(volume->DeviceTypeText, [&](const WString& v) { e.SetVolumeDeviceType(v); });
    }
  }
  // The statuses of the remaining steps leave the event as it is.
  (void)EventsUtils::FillEffectiveProcess(cache, *event);
  EventUpdater::UpdateFileEvent(event.get());
  // Presence counts, not the value: a field already set to false also prevents the lookup. The
  // lookup uses the process path, which may have come from the cached process above, so it must
  // follow that copy.
  if (!event->HasProcessSignatureExists()) {
    ProcessEventSource::SetProcessSignatureFields(state, event.get());
  }
  (void)EventsUtils::DecodeEventCallStack(*event);
  return kStatusSuccess;
}

void InstallFileSourceEnrichments(NativeEnrichment& enrichment, EventsPluginState& state) {
  // No started flag is consulted: the three kinds are enabled whether or not their sources run.
  for (const int32_t kind :
       {FileEvent::kEventType, NativeEnrichment::kPipeKind, RegistryEvent::kEventType}) {
    enrichment.EnableSourceKind(kind, state);
  }
}

}  // namespace Events::Sources

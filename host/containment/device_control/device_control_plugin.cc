/*
 * Puts the deviceControl policy section into effect by turning its mode into a deny mask and
 * switching enforcement on or off. Start installs OnConfiguration as the section's callback; each
 * configuration is then compared with the Feature record of what is in force, and the differences
 * are carried out. File control and the kernel callbacks have separate flags, so a step that
 * failed is tried again with the next configuration. When the mask, artifacts or image filter
 * change under enforcement, kept verdicts are dropped and present devices are reported again. Stop
 * takes the same lock and withdraws everything.
 */
#include "host/containment/device_control/device_control_plugin.h"

#include <memory>
#include <mutex>
#include <vector>

#include "core/logging/logging.h"
#include "document/json/json_deserializer.h"
#include "driverlink/translation/volume_events.h"
#include "events/queue/event_queue_entry.h"
#include "host/containment/device_control/device_control_kernel.h"
#include "host/containment/device_control/device_file_control.h"
#include "host/containment/device_control/platform_device_control.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/artifacts.h"
#include "policy/sections/config_sections.h"

namespace DeviceControl {
namespace {

constexpr char kSection[] = "deviceControl";

// `enabled` is what the policy asks for, while `kernelOn` and `callbacksRegistered` are what was
// achieved. They differ after a failed step, and that difference triggers the retry.
struct Feature {
  // Recursive, so a report sink that OnConfiguration calls under the lock can itself call a
  // function here that takes it.
  std::recursive_mutex lock;
  uint32_t denyMask = 0;
  bool enabled = false;
  bool kernelOn = false;
  bool callbacksRegistered = false;
  bool filterImages = false;
  std::string lastDigest;
  // Where the present volumes and devices are reported again (empty: the
  // events queue).
  ReportSink reports;
};

Feature& TheFeature() {
  static auto* feature = new Feature();
  return *feature;
}

// Meant for failures only, as Record deals with success itself. The bound is inclusive: -10000 is
// a warning, while -9999 is a failure unless it is kStatusNotSupported.
Response::ActionStatus Mapped(NimboStatus status) {
  if (status <= -10000) return Response::kActionWarning;
  if (status == kStatusNotSupported) return Response::kActionUnsupported;
  return Response::kActionFailure;
}

void Record(Quorvel::QuorvelMap& response, const std::string& message, NimboStatus status) {
  Response::SetActionResult(response, Response::kConfigureDeviceControl, message,
                            status == kStatusSuccess ? Response::kActionSuccess : Mapped(status));
}

}  // namespace

const char* PluginName() { return kSection; }

NimboStatus Start() {
  // Clears the flag that an earlier Stop has set; otherwise process decisions would go on
  // returning kStatusShuttingDown after a restart.
  PlatformDeviceControl::SetShuttingDown(false);
  const NimboStatus status =
      PolicyConfig::GetInstance().KeepConfigCallback(kSection, &OnConfiguration);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSection,
           static_cast<int>(status));
    return TK_FAIL(status);
  }
  TK_LOG(kLogInfo, "Registered configuration callback for %s", kSection);
  WString path = InstallLib::GetStateDirectory();
  // Adds the separator only where it is missing. If the directory is empty, the state path is the
  // bare file name.
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  PlatformDeviceControl::SetStatePath(path + u"device_control_state.json");
  PlatformDeviceControl::Install();
  // A user artifact set without the trusted device list is refused.
  PolicyConfig::GetInstance().RegisterUserArtifactValidator({kSection, {}, &ValidateUserArtifacts});
  return kStatusSuccess;
}

void Stop() {
  Feature& feature = TheFeature();
  std::lock_guard hold(feature.lock);
  // Raised before the callbacks are withdrawn, so a process decision that arrives meanwhile ends
  // with kStatusShuttingDown.
  PlatformDeviceControl::SetShuttingDown(true);
  // One flag is enough, because an earlier configuration may have started only one of the two
  // parts. Both are then stopped.
  if (feature.kernelOn || feature.callbacksRegistered) {
    (void)UnregisterKernelCallbacks();
    (void)PlatformDeviceControl::StopFileControl(true);
  }
  feature.callbacksRegistered = false;
  feature.kernelOn = false;
  PlatformDeviceControl::Uninstall();
  PolicyConfig::GetInstance().UnregisterArtifactValidators(kSection);
}

// Checks only that the list is present. Its content is parsed when the configuration is applied.
NimboStatus ValidateUserArtifacts(const PolicyConfig::ArtifactMap& artifacts, std::string& error) {
  if (artifacts.find(kTrustedDeviceList) == artifacts.end()) {
    error = "User trusted device list not found";
    return TK_FAIL(kStatusNotFound);
  }
  return kStatusSuccess;
}

// A missing list sets `error` but returns success, so OnConfiguration does not report it as a
// failure.
NimboStatus LoadUserAllowlist(const PolicyConfig::ArtifactMap& artifacts, std::string& error) {
  const auto found = artifacts.find(kTrustedDeviceList);
  if (found == artifacts.end()) {
    error = std::string("Failed to find ") + kTrustedDeviceList + " artifact";
    return kStatusSuccess;
  }
  Quorvel::QuorvelMap document;
  const NimboStatus parsed =
      Quorvel::JsonDeserializer::Deserialize(found->second.Text(), document, 0);
  // Returns before SetAllowlistDocument, so text that does not parse leaves the list in force
  // untouched by this function.
  if (parsed != kStatusSuccess) {
    error = std::string("Failed to parse ") + kTrustedDeviceList + " artifact";
    return TK_FAIL(parsed);
  }
  const NimboStatus loaded = PlatformDeviceControl::SetAllowlistDocument(document);
  if (loaded != kStatusSuccess) {
    error = std::string("Failed to load ") + kTrustedDeviceList + " artifact";
    return TK_FAIL(loaded);
  }
  return kStatusSuccess;
}

// Failures of single steps go into `response`, and the return value stays success. Only settings
// that are null or of another section type make the call itself fail.
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  // Covers the artifacts that count for device control, so a change in an unrelated artifact does
  // not reload the list.
  const std::string digest =
      Artifacts::ComputeFullArtifactHash(artifacts, &Artifacts::DeviceControlArtifactIdentifiers());
  const auto* section = dynamic_cast<const PolicyConfig::DeviceControlSection*>(settings.get());
  if (section == nullptr) return TK_FAIL(kStatusInvalidParameter);
  Feature& feature = TheFeature();
  std::lock_guard hold(feature.lock);
  const uint32_t old_mask = feature.denyMask;
  // The strictest mode wins when several are set: blockMode with blockExecuteMode gives 7. Each
  // value contains the bits of the next weaker one (7, 6, 4), so a stricter mode does not lift a
  // denial.
  feature.denyMask = section->blockMode          ? 7
                     : section->readOnlyMode     ? 6
                     : section->blockExecuteMode ? 4
                                                 : 0;
  feature.enabled = section->enabled;
  // Set before file control starts below, so the first decisions already use the new mask.
  PlatformDeviceControl::SetProtectionFlags(feature.denyMask);
  NimboStatus step = kStatusSuccess;
  const bool changed = digest != feature.lastDigest;
  if (changed) {
    const auto found = artifacts.find(kTrustedDeviceList);
    if (found == artifacts.end()) {
      // Without this, a list from an earlier configuration would go on allowing devices after its
      // artifact is gone.
      PlatformDeviceControl::ClearAllowlistDocument();
    } else {
      // What a broken artifact parsed to (nothing, as a rule) is loaded all
      // the same: an empty list allows no device.
      Quorvel::QuorvelMap document;
      const NimboStatus parsed =
          Quorvel::JsonDeserializer::Deserialize(found->second.Text(), document, 0);
      if (parsed != kStatusSuccess) {
        Record(response, std::string("Failed to parse ") + kTrustedDeviceList + " artifact",
               parsed);
      }
      step = PlatformDeviceControl::SetAllowlistDocument(document);
      if (step != kStatusSuccess) {
        Record(response, std::string("Failed to load ") + kTrustedDeviceList + " artifact", step);
      }
    }
  }
  // kernelOn changes only on success. A failed start leaves it false, so the next enabled
  // configuration comes through here again.
  if (feature.enabled && !feature.kernelOn) {
    step = PlatformDeviceControl::StartFileControl();
    if (step == kStatusSuccess) {
      feature.kernelOn = true;
    } else {
      Record(response, "Failed to enable device control in the kernel", step);
    }
  } else if (!feature.enabled && feature.kernelOn) {
    step = PlatformDeviceControl::StopFileControl();
    if (step == kStatusSuccess) {
      feature.kernelOn = false;
    } else {
      Record(response, "Failed to disable device control in the kernel", step);
    }
  }
  // Tracked apart from file control: if that started but this registration fails, the next
  // configuration repeats only the registration.
  if (feature.enabled && !feature.callbacksRegistered) {
    std::string error;
    step = RegisterKernelCallbacks(error);
    if (step == kStatusSuccess) {
      feature.callbacksRegistered = true;
    } else {
      Record(response, "Failed to register kernel callbacks: " + error, step);
    }
  } else if (!feature.enabled && feature.callbacksRegistered) {
    step = UnregisterKernelCallbacks();
    if (step == kStatusSuccess) {
      feature.callbacksRegistered = false;
    } else {
      Record(response, "Failed to unregister kernel callbacks", step);
    }
  }
  if (changed && feature.enabled) {
    std::string error;
    step = LoadUserAllowlist(artifacts, error);
    if (step != kStatusSuccess) {
      Record(response, "Failed to install device control artifacts: " + error, step);
    }
  }
  const bool old_images = feature.filterImages;
  feature.filterImages = section->filterImages;
  PlatformDeviceControl::SetFilterImages(feature.filterImages);
  // Verdicts the driver kept rest on the old mask, list or image filter, so a change in one of
  // them makes them stale. Going from mask 4 to 6 comes through here; the same configuration
  // delivered twice does not.
  if ((feature.denyMask != old_mask || changed || feature.filterImages != old_images) &&
      feature.kernelOn && feature.enabled) {
    (void)PlatformDeviceControl::ForgetVerdicts();
    // The volumes mounted and the portable devices connected now arrive
    // again, so the events feature decides each with what changed.
    std::vector<std::shared_ptr<VolumeDeviceEvent>> volumes;
    std::vector<std::shared_ptr<VolumeDeviceEvent>> devices;
    (void)Kernel::BuildMountedVolumeEvents(volumes);
    (void)Kernel::BuildConnectedUsbDeviceEvents(devices);
    // Runs with the feature lock held. The event is moved into the sink or queue, so one that is
    // refused is lost and only logged.
    const auto report = [&feature](std::shared_ptr<VolumeDeviceEvent> event) {
      return feature.reports ? feature.reports(std::move(event))
                             : Events::Internal::EnqueueEvent(std::move(event));
    };
    // A refused event does not end the loop; the next one is still offered.
    for (std::shared_ptr<VolumeDeviceEvent>& event : volumes) {
      if (!report(std::move(event))) {
        TK_LOG(kLogInfo, "Events queue is full. Dropping already connected volume event.");
      }
    }
    for (std::shared_ptr<VolumeDeviceEvent>& event : devices) {
      if (!report(std::move(event))) {
        TK_LOG(kLogInfo, "Events queue is full. Dropping already connected device event.");
      }
    }
    (void)PlatformDeviceControl::RestoreBlockedDevices();
  }
  // Stored after a failed load too, so an unchanged artifact is not parsed again with the next
  // configuration.
  feature.lastDigest = digest;
  if (step == kStatusSuccess) {
    Record(response, "Successfully configured device control", kStatusSuccess);
  }
  return kStatusSuccess;
}

// A seam only tests drive: they see the section switch enforcement on and off.
bool EnforcingForTesting() {
  Feature& feature = TheFeature();
  std::lock_guard hold(feature.lock);
  // Both parts must be running; file control alone does not count as enforcing.
  return feature.kernelOn && feature.callbacksRegistered;
}

// A seam only tests drive: they catch the reports instead of the events queue.
void SetReportSinkForTesting(ReportSink sink) {
  Feature& feature = TheFeature();
  std::lock_guard hold(feature.lock);
  // An empty sink sends the reports to the events queue again.
  feature.reports = std::move(sink);
}

// Clears only the record and stops nothing, so a test has to stop enforcement first; otherwise the
// next enabled configuration would start it a second time. The report sink stays in place.
void TEST_Reset() {
  Feature& feature = TheFeature();
  std::lock_guard hold(feature.lock);
  feature.denyMask = 0;
  feature.enabled = false;
  feature.kernelOn = false;
  feature.callbacksRegistered = false;
  feature.filterImages = false;
  feature.lastDigest.clear();
}

}  // namespace DeviceControl

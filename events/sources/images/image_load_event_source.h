// ImageLoadEventSource: the event source of DLL and driver loads. Its
// start registers the driver's image-load messages (ASYNC_IMAGE_LOAD) into
// the kernel-message queue that the process source's thread drains with the
// image-load builder (held driver loads arrive through the process
// source's synchronous handler). Its configuration keeps the trusted-library
// lists (libraries always reported; signers whose libraries are not), the
// driver's image-load suppression cache (cleared when the lists change or
// the cache is switched off), the download-origin option and the DLL
// hijacking detector, which it builds on "DllHijackInitThread".
//
// EnrichEvent runs on "EventsQueueThread" for every image load: each image
// is reported once per process (kernel32.dll and ntdll.dll of the system
// directories on their second load), completed from the process cache and
// from the image file (size, hashes, import hash, signature, version,
// origin), dropped when a configured signer signed it, and marked "DLL
// Hijack: Masquerading" when it poses as a system DLL.
//
// A failed start withdraws the registration it made, and a stop removes any
// registration of the source even when the start did not finish, so a
// restart never doubles events.
//
// Callers: the on/off state (Configure, Stop) on the configuration thread;
// the native enrichment (EnrichEvent).
// Thread-safety: Configure, Start and Stop are serialised by the events
// state lock; the flags are atomic bytes of the events context; the library
// lists and the detector slot have their own reader/writer locks there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/status.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

class Event;

namespace Events::Sources {

class ImageLoadEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start DLL and driver load events. ";
  static constexpr const char* kMasqueradingText = "DLL Hijack: Masquerading";
  // Images above this size are never hashed nor verified.
  static constexpr uint64_t kMaxInspectedSize = 78643200;

  ImageLoadEventSource();
  explicit ImageLoadEventSource(EventsPluginState& state);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // 0; kStatusUnexpectedFailure without an event; kStatusProcessIsTrusted for a trusted process;
  // kStatusAlreadyReported for a load reported already in its process; kStatusTheMessageIsIgnored
  // for a library of an ignored signer.
  static NimboStatus EnrichEvent(EventsPluginState& state, const std::shared_ptr<Event>& event,
                                 const Cache::ProcessCachePtr& process);

  // 2 for kernel32.dll and ntdll.dll of the system directories (lower-case
  // path), 1 for any other.
  static int32_t GetExpectedLoadIndex(const WString& lower_case_path);

  // A step run after the registration, whose failure fails the start
  // (null: none). Tests make a start fail with it.
  static void SetStartStepForTesting(std::function<NimboStatus()> step);

 private:
  // Joins a finished or running "DllHijackInitThread" and re-arms it.
  void JoinDetectorThread();
  // Detaches the detector (marks it released).
  void DetachDetector();

  EventsPluginState& state_;
};

}  // namespace Events::Sources

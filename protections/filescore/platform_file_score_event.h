// PlatformFileScoreExeEvent: a file to score built from a driver message:
// a process creation or image/driver load (0x90000002: "execution",
// "load"), or a file change (0x80000001, 0x90000001: "creation",
// "modification", "deletion", "rename", "overwrite"). It keeps the ids the
// message carries (the process, the effective process of a driver load
// attributed to one, the requesting thread), marks a driver image, reads
// an executable's bytes for scoring (only a PE file: kStatusNotSupported
// otherwise), and reads the COFF facts of the loaded image.
//
// Callers: the driver handlers of kernel_handlers.h and the verdict of
// process_verdict.h. Thread-safety: as FileScoreEvent, one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "document/buffer.h"
#include "driverlink/translation/scan_requests.h"
#include "protections/filescore/file_score_event.h"
#include "winemu/base/wstring.h"

namespace FileScore {

// The COFF header's characteristics bit of a DLL.
inline constexpr uint16_t kImageFileDll = 0x2000;

// What the verdict reads of a loaded image.
struct PeFacts {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
};

// The size limit of a file read for scoring, whatever the policy says.
inline constexpr uint64_t kLargestOpenedForScoring = 1073741824;

class PlatformFileScoreExeEvent : public FileScoreExeEvent {
 public:
  // From a file change; an unknown type or operation keeps the action
  // "unknown".
  PlatformFileScoreExeEvent(const WString& path, const Kernel::FileChangeReport& change);
  // From a process creation ("execution") or an image or driver load ("load").
  PlatformFileScoreExeEvent(const WString& path, const Kernel::ProcessImageRequest& request);

  // kStatusInvalidInput for a filled `out`; with `load`:
  // kStatusProcessIsTrusted for a trusted requester, the load's failure
  // (kStatusNotSupported for a file that is not PE); a file locked by its
  // writer (kStatusSharingViolationEncountered) still gives an event, without bytes.
  // The event carries `holder`'s measurement, or a new one attributed to
  // its process; an event of an unknown action carries none (the holder's
  // is finished).
  static NimboStatus Create(const WString& path, const Kernel::FileChangeReport& change, bool load,
                            std::shared_ptr<FileScoreEvent>& out,
                            EventPerformanceMonitor::MeasurementRef holder = nullptr);
  static NimboStatus Create(const WString& path, const Kernel::ProcessImageRequest& request,
                            bool load, std::shared_ptr<FileScoreEvent>& out,
                            EventPerformanceMonitor::MeasurementRef holder = nullptr);

  // The documents with the platform's file facts: "drive_letter", and for
  // the fuller section sets the image's version strings under "pe".
  NimboStatus PopulateDocument(std::shared_ptr<Quorvel::QuorvelMap>& document, uint32_t kind,
                               uint32_t sections) override;
  NimboStatus PopulateAlert(std::shared_ptr<Quorvel::QuorvelMap>& document, uint32_t sections,
                            bool prevented, uint32_t kind) override;
  // Given bytes are taken as FileScoreEvent does; otherwise the file must
  // be a PE file (kStatusNotSupported; a failed test counts as a load).
  NimboStatus LoadContents(const std::shared_ptr<Buffer>& contents,
                           const uint64_t* last_write_time) override;
  // kStatusInvalidOrUnpermittedStateEncountered without bytes, kStatusInvalidFile for bytes
  // that are no PE image.
  NimboStatus ReadPeFacts(PeFacts& out) const;

  uint32_t messageType = 0;
  uint64_t requestingThread = 0;
  bool imageLoad = false;
  uint32_t imageKind = 0;
  bool driverLoad = false;

 private:
  static NimboStatus Finish(std::shared_ptr<PlatformFileScoreExeEvent> event, bool load,
                            std::shared_ptr<FileScoreEvent>& out,
                            EventPerformanceMonitor::MeasurementRef holder);
  void AddPlatformFileFields(Quorvel::QuorvelMap& document, uint32_t sections);
};

}  // namespace FileScore

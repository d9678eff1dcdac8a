/*
 * Turns a process image request or a file change report into an event that can be scored, and
 * loads the file's bytes when asked. Each Create builds the event through the matching constructor
 * and hands it to Finish, which settles the performance measurement, tests for a PE file, then
 * trust, then reads the bytes, and fills the caller's pointer only at the end. A constructor
 * cannot return a status, so a bad report leaves the action at "unknown", and Finish reads that.
 * The document and alert builders let the base class fill the document first and then add file
 * facts. ReadPeFacts works on the bytes already held, so it needs an earlier load.
 */
#include "protections/filescore/platform_file_score_event.h"

#include <cstring>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "fileinfo/pe/pe_info.h"
#include "winemu/processes/system_process.h"

namespace FileScore {
namespace {

// The performance source of malware protection's file-score events.
constexpr EventPerformanceMonitor::EventPerformanceType kFileScorePerformanceSource = 0;

// Returns null for an operation outside the list, which the file-change constructor turns into an
// event whose action stays "unknown".
const char* FileAction(uint32_t operation) {
  switch (operation) {
    case Kernel::FileChange::kCreated:
      return "creation";
    case Kernel::FileChange::kModified:
      return "modification";
    case Kernel::FileChange::kDeleted:
      return "deletion";
    case Kernel::FileChange::kRenamed:
      return "rename";
    case Kernel::FileChange::kOverwritten:
      return "overwrite";
    default:
      return nullptr;
  }
}

bool HasSysExtension(const WString& path) {
  // Must come before the substr: for a shorter path the unsigned size() - 4 would wrap around.
  if (path.size() < 4) return false;
  WString tail = path.substr(path.size() - 4);
  for (char16_t& unit : tail) {
    // Folds ASCII letters only, which is enough to match ".SYS" or ".Sys" against the lower-case
    // suffix.
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return tail == u".sys";
}

}  // namespace

PlatformFileScoreExeEvent::PlatformFileScoreExeEvent(const WString& event_path,
                                                     const Kernel::ProcessImageRequest& request)
    : FileScoreExeEvent(event_path, "unknown") {
  messageType = Kernel::kSyncProcessMessageType;
  synchronous = true;
  pid = request.processId;
  imageLoad = request.imageLoad;
  imageKind = request.imageKind;
  driverLoad = request.creatorKnown;
  const uint64_t attributed = request.creatorProcessId;
  const uint64_t attributed_time = request.creatorCreateTime;
  // Both the id and the creation time must be present, because Windows reuses process ids and an
  // id alone could name a later process. Otherwise the effective process fields keep the values
  // they had.
  if (imageLoad && driverLoad && attributed != 0 && attributed_time != 0) {
    effectivePid = attributed;
    effectiveProcessStartTime = attributed_time;
  }
  requestingThread = request.creatingThreadId;
  kernelValue = request.sessionId;
  sessionId = kernelValue;
  action = "execution";
  if (imageLoad) {
    action = "load";
    isDriver = imageKind == Kernel::kImageKindDriver;
    // A ".sys" file reported as a plain image counts as a driver only if the request knows its
    // creator or the load is in the System process. The same file mapped by another process
    // without a known creator stays an ordinary image.
    if (imageKind == Kernel::kImageKindImage && HasSysExtension(event_path) &&
        (driverLoad || pid == winemu::kSystemPid)) {
      isDriver = true;
    }
  }
}

PlatformFileScoreExeEvent::PlatformFileScoreExeEvent(const WString& event_path,
                                                     const Kernel::FileChangeReport& change)
    : FileScoreExeEvent(event_path, "unknown") {
  messageType = change.type;
  synchronous = (messageType & Kernel::kSyncMessageTypeBit) != 0;
  // On an unknown type this returns before the process id and session are taken. An unknown
  // operation, tested further down, leaves both set; in either case the action stays "unknown".
  if (!Kernel::IsFileChangeType(messageType)) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  pid = change.processId;
  kernelValue = change.sessionId;
  const char* text = FileAction(change.operation);
  if (text == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  action = text;
}

NimboStatus PlatformFileScoreExeEvent::Create(const WString& event_path,
                                              const Kernel::FileChangeReport& change, bool load,
                                              std::shared_ptr<FileScoreEvent>& out,
                                              EventPerformanceMonitor::MeasurementRef holder) {
  // The caller's event is never replaced. No new event will carry the holder's measurement, so it
  // has to be finished here.
  if (out != nullptr) {
    if (holder != nullptr) holder->Finish();
    return TK_FAIL(kStatusInvalidInput);
  }
  return Finish(std::make_shared<PlatformFileScoreExeEvent>(event_path, change), load, out,
                std::move(holder));
}

NimboStatus PlatformFileScoreExeEvent::Create(const WString& event_path,
                                              const Kernel::ProcessImageRequest& request, bool load,
                                              std::shared_ptr<FileScoreEvent>& out,
                                              EventPerformanceMonitor::MeasurementRef holder) {
  if (out != nullptr) {
    if (holder != nullptr) holder->Finish();
    return TK_FAIL(kStatusInvalidInput);
  }
  return Finish(std::make_shared<PlatformFileScoreExeEvent>(event_path, request), load, out,
                std::move(holder));
}

NimboStatus PlatformFileScoreExeEvent::Finish(std::shared_ptr<PlatformFileScoreExeEvent> event,
                                              bool load, std::shared_ptr<FileScoreEvent>& out,
                                              EventPerformanceMonitor::MeasurementRef holder) {
  // An event without a known action carries no measurement, yet it can still be returned to the
  // caller.
  if (event->action == "unknown") {
    if (holder != nullptr) holder->Finish();
  } else if (holder != nullptr) {
    event->AttachMeasurement(std::move(holder));
  } else {
    EventPerformanceMonitor::MeasurementRef started =
        EventPerformanceMonitor::StartMeasurement(kFileScorePerformanceSource, std::string());
    (void)started->SetProcessFromPid(event->pid);
    event->AttachMeasurement(std::move(started));
  }
  // Without load none of the checks below run, so a trusted requester or a file that is not PE
  // still gives an event.
  if (load) {
    // A program that is no PE image has nothing to score, whatever its
    // trust: that is known from its first bytes, before the trust document
    // (the process's facts, its image's hashes and signatures) is built
    // while the creation waits, and its path is remembered as clean.
    const WString& file = event->resolvedPath.empty() ? event->path : event->resolvedPath;
    bool pe = false;
    const NimboStatus tested = PeInfo::IsPeFile(file, pe);
    // Only a definite answer ends here. Any other status, such as that of a locked file, falls
    // through to the trust test and then to LoadContents, which tests the file again and returns
    // its own status.
    if ((tested == kStatusSuccess || tested == kStatusInvalidFile) && !pe) {
      return kStatusNotSupported;
    }
    if (event->IsTrusted()) return kStatusProcessIsTrusted;
    const NimboStatus status = event->LoadContents(nullptr, nullptr);
    // A sharing violation is let through, so a file its writer still holds open gives an event
    // without bytes.
    if (status != kStatusSuccess && status != kStatusSharingViolationEncountered) {
      TK_LOG(kLogDebug, "Failed to load %ws into memory [%d]", event->GetReportedPath().c_str(),
             static_cast<int>(status));
      return status;
    }
  }
  // The only place that fills the output; after each earlier return the caller's pointer is still
  // null.
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus PlatformFileScoreExeEvent::LoadContents(const std::shared_ptr<Buffer>& given,
                                                    const uint64_t* last_write_time) {
  // Bytes supplied by the caller go straight to the base class, without the trust test or the look
  // at the file on disk.
  if (given != nullptr && !given->Empty()) {
    return FileScoreExeEvent::LoadContents(given, last_write_time);
  }
  // Tested here as well as in Finish, because an event created without load can be asked for its
  // contents later.
  if (IsTrusted()) return TK_FAIL(kStatusProcessIsTrusted);
  const WString& file = resolvedPath.empty() ? path : resolvedPath;
  bool pe = false;
  const NimboStatus tested = PeInfo::IsPeFile(file, pe);
  if (tested != kStatusSuccess && tested != kStatusInvalidFile) {
    // The base loader is not reached on this path, so the failed attempt is counted here.
    ++loadCount;
    return tested;
  }
  if (!pe) return kStatusNotSupported;
  return FileScoreExeEvent::LoadContents(given, last_write_time);
}

void PlatformFileScoreExeEvent::AddPlatformFileFields(Quorvel::QuorvelMap& document,
                                                      uint32_t sections) {
  Quorvel::QuorvelMap file;
  // Without a "file" map the platform facts are left out and the caller still reports success.
  if (document.GetOrAddMap("file", file) != kStatusSuccess) return;
  // Other section sets skip reading the version resource and get only the drive letter.
  if (sections == kSectionsAll || sections == kSectionsFile) {
    Quorvel::QuorvelMap pe;
    if (file.GetOrAddMap("pe", pe) == kStatusSuccess) {
      std::vector<PeVersionEntry> entries;
      if (PeInfoWin32::ReadVersionInfo(GetReportedPath(), &entries) == kStatusSuccess) {
        const std::pair<const char16_t*, const char*> keys[] = {
            {u"CompanyName", "company"},
            {u"FileDescription", "description"},
            {u"FileVersion", "file_version"},
            {u"OriginalFilename", "original_file_name"},
            {u"ProductName", "product"}};
        for (const auto& [key, field] : keys) {
          for (const PeVersionEntry& entry : entries) {
            if (entry.Key == key) {
              (void)pe.SetWideString(field, entry.Value);
              // The first entry with a matching key wins; later entries with the same key are
              // ignored.
              break;
            }
          }
        }
      }
    }
  }
  const WString& reported = GetReportedPath();
  // The size test guards the two reads after it. "C:\x" gives "C", with its case kept, while a
  // network or device path gets no drive letter.
  if (reported.size() >= 2 && reported[1] == u':' &&
      ((reported[0] >= u'A' && reported[0] <= u'Z') ||
       (reported[0] >= u'a' && reported[0] <= u'z'))) {
    (void)file.SetWideString("drive_letter", reported.substr(0, 1));
  }
}

NimboStatus PlatformFileScoreExeEvent::PopulateDocument(
    std::shared_ptr<Quorvel::QuorvelMap>& document, uint32_t kind, uint32_t sections) {
  // The base class must run first, since it may create the document; its error is returned before
  // anything is added.
  TK_RETURN_IF_ERROR(FileScoreExeEvent::PopulateDocument(document, kind, sections));
  if (document != nullptr) AddPlatformFileFields(*document, sections);
  return kStatusSuccess;
}

NimboStatus PlatformFileScoreExeEvent::PopulateAlert(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                                     uint32_t sections, bool prevented,
                                                     uint32_t kind) {
  TK_RETURN_IF_ERROR(FileScoreExeEvent::PopulateAlert(document, sections, prevented, kind));
  if (document != nullptr) AddPlatformFileFields(*document, sections);
  return kStatusSuccess;
}

// The output is written only after all checks pass, so a failure leaves the caller's values as
// they were.
NimboStatus PlatformFileScoreExeEvent::ReadPeFacts(PeFacts& out) const {
  if (contents == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  const uint8_t* data = contents->Data();
  const uint64_t size = contents->Size();
  // 0x40 bytes is the DOS header, whose last four bytes, at 0x3c, hold the offset of the PE
  // header. The size test therefore also covers the copy below.
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return TK_FAIL(kStatusInvalidFile);
  uint32_t offset = 0;
  std::memcpy(&offset, data + 0x3c, sizeof(offset));
  // The 24 bytes are the 4-byte signature and the 20-byte COFF header. The sum is made in 64 bits,
  // so an offset near 2^32 cannot wrap to a small number. An offset of 0x80 needs at least 152
  // bytes.
  if (static_cast<uint64_t>(offset) + 24 > size || std::memcmp(data + offset, "PE\0\0", 4) != 0) {
    return TK_FAIL(kStatusInvalidFile);
  }
  // Copied bytewise because the offset comes from the file and need not be aligned. Machine
  // directly follows the signature, and the characteristics are the last two of the 24 bytes
  // checked.
  std::memcpy(&out.machine, data + offset + 4, sizeof(out.machine));
  std::memcpy(&out.characteristics, data + offset + 22, sizeof(out.characteristics));
  return kStatusSuccess;
}

}  // namespace FileScore

#include "events/queue/source_counts.h"

#include "eventlib/event.h"
#include "eventlib/file_event.h"

namespace Events {
namespace {

constexpr const char* kRowNames[kCountedSourceRows] = {
    "process",
    "etw",
    "network",
    "file",
    "registry",
    "image_load",
    "credential_access",
    "volume_device",
    "pipe",
    "firewall_anti_tamper",
    "other",
};
static_assert(static_cast<size_t>(SourceKind::kFirewallAntiTamper) + 1 == kOtherSourceRow);

constexpr size_t RowOf(SourceKind kind) { return static_cast<size_t>(kind); }

}  // namespace

size_t CountedSourceRow(const Event& event) {
  switch (event.EventType) {
    case 1:   // DNS
    case 7:   // security
    case 14:  // API
      return RowOf(SourceKind::kEtwController);
    case 2:
      return static_cast<const FileEvent&>(event).HasPipeType() ? RowOf(SourceKind::kPipe)
                                                                : RowOf(SourceKind::kFile);
    case 3:
      return RowOf(SourceKind::kNetwork);
    case 4:
      return RowOf(SourceKind::kProcess);
    case 5:
      return RowOf(SourceKind::kRegistry);
    case 10:
      return RowOf(SourceKind::kImageLoad);
    case 15:
      return RowOf(SourceKind::kVolumeDevice);
    case 16:
      return RowOf(SourceKind::kCredentialAccess);
    default:
      return kOtherSourceRow;
  }
}

const char* CountedSourceName(size_t row) {
  return row < kCountedSourceRows ? kRowNames[row] : kRowNames[kOtherSourceRow];
}

}  // namespace Events

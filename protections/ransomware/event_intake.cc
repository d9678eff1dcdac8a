#include "protections/ransomware/event_intake.h"

#include <algorithm>

#include "core/logging/unit_trace.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "platform/generic_utils.h"
#include "protections/ransomware/path_filters.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/clock.h"
#include "winemu/processes/system_process.h"

namespace Ransomware {
namespace {

constexpr const char* kUnit = "EventsCallback";
// The performance source of the ransomware protection's file events.
constexpr EventPerformanceMonitor::EventPerformanceType kRansomwarePerformanceSource = 9;

ReorderBuffer& Ordering() {
  static ReorderBuffer* buffer = new ReorderBuffer();
  return *buffer;
}

void QueueUnverified(const WorkItemPtr& item, void* /*context*/) {
  const NimboStatus status = UnverifiedQueue().Push(item);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
}

}  // namespace

EventWorkQueue& UnverifiedQueue() {
  static EventWorkQueue* queue = new EventWorkQueue();
  return *queue;
}

EventWorkQueue& VerifiedQueue() {
  static EventWorkQueue* queue = new EventWorkQueue();
  return *queue;
}

void ResetOrdering() { Ordering().Reset(); }
uint64_t LastOrderedId() { return Ordering().last_id(); }

namespace {

// An item that waited for a gap to fill leaves: its queue wait ends and it
// is processed again, unless it is skipped.
void ReleaseHeld(const WorkItemPtr& item, ReorderBuffer::Sink sink, void* context) {
  if (item->measurement != nullptr) (void)item->measurement->EndQueueWait();
  if (!item->skip) sink(item, context);
}

}  // namespace

bool ReorderBuffer::Offer(const WorkItemPtr& item, uint64_t now, Sink sink, void* context) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool held_before = !pending_.empty();
  OfferLocked(item, now, sink, context);
  return !held_before && !pending_.empty();
}

void ReorderBuffer::OfferLocked(const WorkItemPtr& item, uint64_t now, Sink sink, void* context) {
  const uint64_t id = item->monotonic_id;
  auto release = [&](const WorkItemPtr& released) {
    if (!released->skip) sink(released, context);
  };
  if (id < last_id_) {
    release(item);
    return;
  }
  if (last_id_ == 0) {
    last_id_ = id;
    last_release_tick_ = winemu::GetTickCount64();
    pending_.clear();
    release(item);
    return;
  }
  if (id == last_id_ + 1) {
    last_id_ = id;
    last_release_tick_ = winemu::GetTickCount64();
    release(item);
    return;
  }
  if (item->measurement != nullptr) (void)item->measurement->BeginQueueWait();
  // Kept in id order as it comes: an item goes after those of its id that
  // came before it (ids mostly rise: the insertion is near the back).
  const auto place = std::upper_bound(
      pending_.begin(), pending_.end(), id,
      [](uint64_t value, const WorkItemPtr& held) { return value < held->monotonic_id; });
  pending_.insert(place, item);
  const uint64_t deadline = last_release_tick_ + kGapWaitMs;
  if (now > deadline) {
    // The wait is over: everything held goes, in order.
    ReleaseAllLocked(sink, context);
    return;
  }
  // Only the next id goes. Held items at or below the last id (a repeated
  // id) keep their place at the front; the run of next ids follows them,
  // and the first id past the next one ends the walk (all after it are
  // larger).
  size_t kept = 0;
  size_t walked = 0;
  for (; walked < pending_.size(); ++walked) {
    const uint64_t held = pending_[walked]->monotonic_id;
    if (held == last_id_ + 1) {
      const WorkItemPtr candidate = std::move(pending_[walked]);
      ReleaseHeld(candidate, sink, context);
      last_id_ = held;
      last_release_tick_ = winemu::GetTickCount64();
    } else if (held <= last_id_) {
      if (kept != walked) pending_[kept] = std::move(pending_[walked]);
      ++kept;
    } else {
      break;
    }
  }
  // The released ones leave; those kept move to just before the rest.
  if (walked == kept) return;
  const auto begin = pending_.begin();
  std::move_backward(begin, begin + static_cast<std::ptrdiff_t>(kept),
                     begin + static_cast<std::ptrdiff_t>(walked));
  pending_.erase(begin, begin + static_cast<std::ptrdiff_t>(walked - kept));
}

void ReorderBuffer::ReleaseAllLocked(Sink sink, void* context) {
  while (!pending_.empty()) {
    const WorkItemPtr candidate = std::move(pending_.front());
    pending_.pop_front();
    ReleaseHeld(candidate, sink, context);
    last_id_ = candidate->monotonic_id;
    last_release_tick_ = winemu::GetTickCount64();
  }
}

bool ReorderBuffer::ReleaseOverdue(uint64_t now, Sink sink, void* context) {
  std::lock_guard<std::mutex> hold(lock_);
  if (pending_.empty() || now <= last_release_tick_ + kGapWaitMs) return false;
  ReleaseAllLocked(sink, context);
  return true;
}

size_t ReorderBuffer::pending() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.size();
}

void ReleaseOverdueOrdering() {
  (void)Ordering().ReleaseOverdue(winemu::GetTickCount64(), &QueueUnverified, nullptr);
}

bool OrderingHolds() { return Ordering().pending() != 0; }

}  // namespace Ransomware

namespace EventsCallback {
namespace {

constexpr const char* kUnit = "EventsCallback";
// The performance source of the ransomware protection's file events.
constexpr EventPerformanceMonitor::EventPerformanceType kRansomwarePerformanceSource = 9;
constexpr char16_t kRecycleBin[] = u":\\$recycle.bin\\";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The header bytes from the event's hexadecimal text; text that is not
// whole hexadecimal pairs leaves them empty.
void DecodeHex(const std::string& hex, std::vector<uint8_t>& out) {
  out.clear();
  if (hex.size() % 2 != 0) return;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      out.clear();
      return;
    }
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
}

}  // namespace

Ransomware::WorkItemPtr BuildWorkItem(const Event& event, uint64_t now) {
  const auto& file = static_cast<const FileEvent&>(event);
  auto item = std::make_shared<Ransomware::RansomwareWorkItem>();
  item->header = std::make_shared<Ransomware::RansomwareHeaderBytes>();
  const uint32_t pid = file.GetPid();
  if (file.HasUniquePid()) item->unique_pid = file.GetUniquePid();
  bool skip = pid == winemu::kSystemPid;
  if (!skip) {
    const Ransomware::ProcessPtr process = ProcessFunctions::FindProcess(pid, item->unique_pid);
    skip = process != nullptr &&
           ProcessFunctions::HasExceptionFlags(
               process, Ransomware::kProductionDone | Ransomware::kDiagnosticDone);
  }
  item->file_path = file.GetFilePath();
  item->pid = pid;
  item->parent_pid = file.GetParentPid();
  item->file_operation = file.GetOpcode();
  item->arrival_tick = now;
  (void)GenericUtils::ToLowerWide(item->file_path, item->lower_path);
  item->timestamp = file.GetTimestamp();
  const bool has_size = file.HasFileSize();
  const bool has_data = file.HasFileData();
  item->file_size = has_size ? file.GetFileSize() : 0;
  if (file.HasTid()) item->thread_id = file.GetTid();
  item->entropy = file.HasFileEntropy() ? file.GetFileEntropy() : -1.0;
  if (file.HasProcessPath()) item->process_path = file.GetProcessPath();
  const size_t dot = item->lower_path.find_last_of(u'.');
  const size_t separator = item->lower_path.find_last_of(u"\\/");
  if (dot != WString::npos && (separator == WString::npos || dot > separator)) {
    item->extension = item->lower_path.substr(dot + 1);
  }
  if (!has_size || !has_data) {
    skip = true;
  } else if (item->file_size == -1 || FileFunctions::IsListedString(item->extension) ||
             item->lower_path.find(kRecycleBin) != WString::npos) {
    skip = true;
  }
  item->skip = skip;
  if (has_data) DecodeHex(file.GetFileData(), item->header->bytes);
  if (has_size) item->header->file_size = item->file_size;
  item->header->tick = now;
  if (file.HasOldFilePath()) item->previous_path = file.GetOldFilePath();
  item->monotonic_id = file.GetMonotonicId();
  return item;
}

NimboStatus OnEvent(const std::shared_ptr<Event>& event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (event->EventType == ProcessEvent::kEventType) {
    const uint32_t pid = event->GetPid();
    // Each start is a new image of the pid, each end that of one image.
    const std::string unique = event->HasUniquePid() ? event->GetUniquePid() : std::string();
    switch (event->GetOpcode()) {
      case 1:
        TK_UNIT_LOG(kUnit, kLogTrace, "Inserting Process: %d", static_cast<int>(pid));
        ProcessFunctions::InsertRunning(pid, unique);
        return kStatusSuccess;
      case 2:
        TK_UNIT_LOG(kUnit, kLogTrace, "Erasing Process: %d", static_cast<int>(pid));
        ProcessFunctions::MarkEnded(pid, unique);
        return kStatusSuccess;
      default:
        return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
  }
  if (event->EventType != FileEvent::kEventType) return kStatusSuccess;
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurement(kRansomwarePerformanceSource, std::string());
  (void)measurement->SetProcessFromPid(event->GetPid());
  const uint64_t now = winemu::GetTickCount64();
  if (static_cast<const FileEvent&>(*event).HasPipeType()) {
    measurement->Finish();
    return kStatusSuccess;
  }
  Ransomware::WorkItemPtr item = BuildWorkItem(*event, now);
  item->measurement = std::move(measurement);
  // An id that never comes (an event no subscriber is given) must not hold
  // the items after it until another file event: the task's thread lets
  // them go once their wait is over.
  if (Ransomware::Ordering().Offer(item, now, &Ransomware::QueueUnverified, nullptr)) {
    Ransomware::WakePacedLoops();
  }
  return kStatusSuccess;
}

void Subscriber(const std::shared_ptr<Event>& event, void* /*context*/) { (void)OnEvent(event); }

}  // namespace EventsCallback

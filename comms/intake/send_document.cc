// The intake of outgoing documents.
#include "comms/intake/send_document.h"

#include <cstring>
#include <memory>
#include <string>

#include "comms/client_iface.h"
#include "comms/intake/diagnostic_alert_limit.h"
#include "core/logging/logging.h"
#include "foundation/unique_id.h"

namespace Comms {
namespace {

constexpr size_t kDroppedTextLimit = 1048576;

NimboStatus DroppedText(std::string_view text, NimboStatus status) {
  if (::Logging::IsLevelEnabled(kLogTrace)) {
    std::string json(text.substr(0, kDroppedTextLimit));
    TK_LOG(kLogTrace, "Dropped document %s", json.c_str());
  }
  return status;
}

NimboStatus Dropped(const Quorvel::QuorvelMap& document, NimboStatus status) {
  if (::Logging::IsLevelEnabled(kLogTrace)) return DroppedText(document.ToJsonString(), status);
  return status;
}

// The road of a built document, under the sendSignal lock: the direct queue
// for a document that is no event or alert, else the document log. 0 taken;
// else the status of the refusal, for the caller to report.
NimboStatus Route(CommsContext& context, const DocumentHandle& built, uint32_t flags,
                  const std::shared_ptr<DocumentLogging::Document>& logged)
    TK_REQUIRES(context.sendSignal.lock) {
  if (!built->isLogs) {
    // The direct road: a full or stopped queue drops the document, with a
    // count.
    if (!context.directQueue.TryPush(built)) context.droppedDirectFull.fetch_add(1);
    context.memoryQueue.NotifyOne();
    WakeReplayNow(context);
    return kStatusSuccess;
  }
  // Encoded here, so that a document the log cannot take is refused to its
  // producer before anything records it as logged.
  if (context.encodeRecord(*built, logged->record) != kStatusSuccess) {
    context.droppedRejected.fetch_add(1);
    return kStatusUnexpectedFailure;
  }
  logged->id = built->id;
  if (logged->record.size() >= kMaxRecordSize) {
    TK_LOG(kLogNotice, "Dropping event which is too large ( > 4GB )");
    context.droppedTooBig.fetch_add(1);
    return kStatusTooBig;
  }
  if (context.storageFull.load()) {
    TK_LOG(kLogTrace, "Document store is over capacity, dropping document");
    context.droppedStorageFull.fetch_add(1);
    return kStatusTooBig;
  }
  if (!context.log->Push(logged)) {
    context.droppedLogFull.fetch_add(1);
    return kStatusQueueIsFullEventWasDropped;
  }
  {
    Mutex::LockGuard recent(context.recentLock);
    if (context.recent.size() >= kRecentCapacity) context.recent.pop_front();
    LoggedDocument& entry = context.recent.emplace_back();
    entry.document = built;
    if (context.lastLoggedId.size() == LoggedDocument::kIdSize) {
      entry.previousKnown = true;
      std::memcpy(entry.previousId.data(), context.lastLoggedId.data(), LoggedDocument::kIdSize);
    }
    context.recentLastId = built->id;
  }
  context.lastLoggedId = built->id;
  if (flags & kSendFlushPoint) {
    Mutex::SrwLockGuard flush(context.flushMutex, Mutex::SrwMode::kExclusive);
    context.flushTargetId = built->id;
  }
  // An alert starts the replay now rather than at its next period; another
  // document goes at the period's turn.
  if (built->isAlert) {
    WakeReplayNow(context);
  } else {
    WakeIdleReplay(context);
  }
  return kStatusSuccess;
}

// A diagnostic alert, read from the document's map as MakeDataStreamDocument
// reads it: an alert of a logs data stream in the diagnostic dataset, whose
// data stream is complete (a document without one is refused before any
// admission).
bool IsDiagnosticAlert(const Quorvel::QuorvelMap& document) {
  std::string type;
  std::string dataset;
  std::string name_space;
  std::string kind;
  if (document.GetStringByPath("data_stream.dataset", dataset) != kStatusSuccess ||
      dataset != kDiagnosticDataset ||
      document.GetStringByPath("event.kind", kind) != kStatusSuccess || kind != "alert" ||
      document.GetStringByPath("data_stream.type", type) != kStatusSuccess ||
      (type != "logs" && type != ".logs") ||
      document.GetStringByPath("data_stream.namespace", name_space) != kStatusSuccess) {
    return false;
  }
  return !name_space.empty();
}

// The volume kind of a queued alert: 10 for a diagnostic alert, 9 for any
// other; 0 for a document that is no alert (not counted).
constexpr int32_t kVolumeAlerts = 9;
constexpr int32_t kVolumeDiagnosticAlerts = 10;

constexpr const char* kManifestTypePath = "Vodazere.policy.applied.artifacts.global.manifest_type";

void RecordAlertVolume(CommsContext& context, const Quorvel::QuorvelMap& document, int32_t kind) {
  const AlertVolumeRecorder recorder = context.alertVolume.load();
  if (recorder == nullptr) return;
  std::string manifest_type;
  if (document.GetStringByPath(kManifestTypePath, manifest_type) != kStatusSuccess) {
    manifest_type.clear();
  }
  recorder(kind, document.DataSize(), manifest_type);
}

}  // namespace

void SetAlertVolumeRecorder(CommsContext& context, AlertVolumeRecorder recorder) {
  context.alertVolume.store(recorder);
}

void SetAlertVolumeRecorder(AlertVolumeRecorder recorder) {
  SetAlertVolumeRecorder(Context(), recorder);
}

NimboStatus SendDocument(CommsContext& context, Quorvel::QuorvelMap& document, uint32_t flags) {
  return SendDocument(context, document, flags, nullptr);
}

NimboStatus SendDocument(CommsContext& context, Quorvel::QuorvelMap& document, uint32_t flags,
                         std::string* json) {
  auto logged = std::make_shared<DocumentLogging::Document>();
  if (context.shutdown.load()) {
    TK_TRACE_CLEANUP(kStatusCanceled);
    return kStatusCanceled;
  }

  int32_t volume_kind = 0;
  {
    Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
    // A diagnostic alert is admitted (and given its rate counters) before
    // its text is made: the text is made once, from the admitted map; a
    // caller's text of the map as it was is not the body.
    const bool diagnostic = IsDiagnosticAlert(document);
    if (diagnostic) {
      const NimboStatus admitted = AdmitDiagnosticAlert(context, document);
      if (admitted != kStatusSuccess) return Dropped(document, admitted);
    }
    DocumentHandle built = MakeDataStreamDocument(context, document, diagnostic ? nullptr : json);
    if (built->rejected) {
      context.droppedRejected.fetch_add(1);
      return Dropped(document, kStatusUnexpectedFailure);
    }
    const NimboStatus routed = Route(context, built, flags, logged);
    if (routed != kStatusSuccess) return Dropped(document, routed);
    // An alert of the logs road is counted once it is queued (with the
    // diagnostic alert's counters in its size); other documents are not.
    if (built->isLogs && built->isAlert) {
      volume_kind = diagnostic ? kVolumeDiagnosticAlerts : kVolumeAlerts;
    }
  }
  if (volume_kind != 0) RecordAlertVolume(context, document, volume_kind);
  return kStatusSuccess;
}

bool NeedsDocumentMap(CommsContext& context) {
  Mutex::SrwSharedGuard hold(context.clientLock);
  return context.client && context.client->OutputType() == kClientKafka;
}

NimboStatus SendDocumentText(CommsContext& context, std::string& json, std::string_view type,
                             std::string_view dataset, std::string_view name_space,
                             std::string_view kind, uint32_t flags) {
  const bool alert = kind == "alert";
  if ((alert && dataset == kDiagnosticDataset) || NeedsDocumentMap(context)) {
    // The diagnostic-alert limit and the Kafka output read the map, which
    // the caller has or builds; the text is never parsed back into one.
    return kStatusNotSupported;
  }
  auto logged = std::make_shared<DocumentLogging::Document>();
  if (context.shutdown.load()) {
    TK_TRACE_CLEANUP(kStatusCanceled);
    return kStatusCanceled;
  }
  Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
  // The document as MakeDataStreamDocument builds it from the map.
  if (type.empty() || dataset.empty() || name_space.empty()) {
    TK_LOG(kLogError, "Rejecting document without proper data_stream information");
    if (::Logging::IsLevelEnabled(kLogDebug)) {
      TK_LOG(kLogDebug, "Rejected document %s", json.c_str());
    }
    context.droppedRejected.fetch_add(1);
    return DroppedText(json, kStatusUnexpectedFailure);
  }
  auto built = std::make_shared<DataStreamDocument>();
  built->index.reserve(type.size() + dataset.size() + name_space.size() + 2);
  built->index.append(type).append("-").append(dataset).append("-").append(name_space);
  built->body = std::move(json);
  built->rejected = false;
  built->isLogs = type == "logs" || type == ".logs";
  built->isAlert = alert;
  built->id = UniqueId::Generate();
  const NimboStatus routed = Route(context, built, flags, logged);
  if (routed != kStatusSuccess) return DroppedText(built->body, routed);
  return kStatusSuccess;
}

NimboStatus SendDocument(Quorvel::QuorvelMap& document, uint32_t flags) {
  return SendDocument(Context(), document, flags);
}

}  // namespace Comms

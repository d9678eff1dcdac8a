// The intake of outgoing documents.
#include "comms/intake/send_document.h"

#include <memory>
#include <string>

#include "comms/intake/diagnostic_alert_limit.h"
#include "comms/intake/document_record.h"
#include "core/logging.h"

namespace Comms {
namespace {

constexpr size_t kDroppedTextLimit = 1048576;

NimboStatus Dropped(const Quorvel::QuorvelMap& document, NimboStatus status) {
  if (::Logging::IsLevelEnabled(kLogTrace)) {
    std::string json = document.ToJsonString();
    if (json.size() > kDroppedTextLimit) json.resize(kDroppedTextLimit);
    TK_LOG(kLogTrace, "Dropped document %s", json.c_str());
  }
  return status;
}

bool IsDiagnosticAlert(const Quorvel::QuorvelMap& document) {
  std::string dataset;
  return document.GetStringByPath("data_stream.dataset", dataset) == kStatusSuccess &&
         dataset == kDiagnosticDataset;
}

}  // namespace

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

  bool alert = false;
  {
    Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
    DocumentHandle built = MakeDataStreamDocument(context, document, json);
    if (built->rejected) return Dropped(document, kStatusUnexpectedFailure);

    if (!built->isLogs) {
      // The direct road: a full or stopped queue drops the document.
      (void)context.directQueue.TryPush(built);
      context.memoryQueue.NotifyOne();
      context.sendSignal.WakeOne();
      return kStatusSuccess;
    }

    alert = built->isAlert;
    if (alert && IsDiagnosticAlert(document)) {
      const NimboStatus admitted = AdmitDiagnosticAlert(context, document);
      if (admitted != kStatusSuccess) return Dropped(document, admitted);
      built = MakeDataStreamDocument(context, document);
      if (built->rejected) return Dropped(document, kStatusUnexpectedFailure);
    }

    if (EncodeDocumentRecord(*built, logged->record) != kStatusSuccess) {
      return Dropped(document, kStatusUnexpectedFailure);
    }
    logged->id = built->id;
    if (logged->record.size() >= kMaxRecordSize) {
      TK_LOG(kLogNotice, "Dropping event which is too large ( > 4GB )");
      return Dropped(document, kStatusTooBig);
    }
    if (context.storageFull.load()) {
      TK_LOG(kLogTrace, "Document store is over capacity, dropping document");
      return Dropped(document, kStatusTooBig);
    }
    if (!context.log->Push(logged)) {
      return Dropped(document, kStatusQueueIsFullEventWasDropped);
    }

    context.lastLoggedId = logged->id;
    if (flags & kSendFlushPoint) {
      Mutex::SrwLockGuard flush(context.flushMutex, Mutex::SrwMode::kExclusive);
      context.flushTargetId = logged->id;
    }
    // An alert starts the replay now rather than at its next period.
    if (alert) context.sendSignal.WakeOne();
  }
  return kStatusSuccess;
}

NimboStatus SendDocument(Quorvel::QuorvelMap& document, uint32_t flags) {
  return SendDocument(Context(), document, flags);
}

}  // namespace Comms

// Comms::DocumentLogLink: the output pipeline's road to the on-disk document
// log: hand a record to the log's writer, walk the stored records, read and
// write the last delivered identifier ("last-document-id.json") and ask
// whether the documents directory is over its size limit.
//
// The process-wide output state uses the real log (comms/document_log/document_log.h,
// MakeDocumentLogLink); tests and benchmarks install their own in a context
// of their own, so that restarts and refusals can be staged exactly.
//
// Thread-safety: every operation may be called from any thread; the real
// log serialises walks and writes itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comms/document_log/document_log.h"
#include "core/status.h"

namespace Comms {

class DocumentLogLink {
 public:
  // Called once per stored record, oldest first: bytes, size, the 24-byte
  // identifier it was logged under, a stop flag to set, and the context.
  using RecordCallback = LogRecordCallback;

  virtual ~DocumentLogLink() = default;
  // Queues a document for the log's writer; false when its queue refused it
  // (full or stopped).
  [[nodiscard]] virtual bool Push(std::shared_ptr<DocumentLogging::Document> document) = 0;
  // Walks every stored record.
  virtual NimboStatus ForEachRecord(RecordCallback callback, void* context) = 0;
  // The same walk for a caller that skips every record whose identifier is
  // not greater than `after`: a log may leave such records out.
  virtual NimboStatus ForEachRecordAfter(const std::string& after, RecordCallback callback,
                                         void* context) {
    (void)after;
    return ForEachRecord(callback, context);
  }
  // The greatest identifier stored, or empty when the log holds nothing.
  // The default walks every record.
  virtual std::string NewestId();
  // The greatest identifier up to which every record handed to Push can be
  // read back from the log, also after the process is killed; with `flush`
  // what the log holds unreadable yet is made readable first (as a walk
  // does). Empty when none is known. The default: NewestId.
  virtual std::string ReadableId(bool flush) {
    (void)flush;
    return NewestId();
  }
  virtual NimboStatus ReadLastId(std::string& id) = 0;
  virtual NimboStatus WriteLastId(const std::string& id) = 0;
  // Lets go of what the writes of the last identifier keep open between
  // them (the bulk consumer calls it when it ends); the next write takes it
  // again.
  virtual void ReleaseLastId() {}
  // True when the documents directory holds the limit (1000 MiB) or more.
  virtual bool IsOverLimit() = 0;
};

// The link over the feature's own log (DocumentLogging::Queue, its storage
// and LastId).
std::shared_ptr<DocumentLogLink> MakeDocumentLogLink();

}  // namespace Comms

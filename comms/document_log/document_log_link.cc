// The link over the "documentLogging" feature's log.
#include "comms/document_log/document_log_link.h"

namespace Comms {
namespace {

// Keeps the greatest identifier seen so far in the string behind `user`. It sets no stop, so the
// walk covers the whole log instead of relying on the order of the records.
NimboStatus NoteNewest(const uint8_t*, uint64_t, const char* identifier, int*, void* user) {
  auto& newest = *static_cast<std::string*>(user);
  // The length is passed because the identifier is a run of 24 bytes, with no terminator promised.
  const std::string id(identifier, LogStore::kIdentifierSize);
  if (id > newest) newest = id;
  return kStatusSuccess;
}

class FeatureLogLink final : public DocumentLogLink {
 public:
  bool Push(std::shared_ptr<DocumentLogging::Document> document) override {
    return DocumentLogging::Queue.TryPush(std::move(document));
  }
  NimboStatus ForEachRecord(RecordCallback callback, void* context) override {
    return LogStorage::ForEachRecord(callback, context);
  }
  NimboStatus ForEachRecordAfter(const std::string& after, RecordCallback callback,
                                 void* context) override {
    return DocumentLogging::Storage().ForEachDocumentAfter(after, callback, context);
  }
  // Answers from the maximum each store keeps, where the inherited version would read every
  // record.
  std::string NewestId() override { return DocumentLogging::Storage().NewestIdentifier(); }
  std::string ReadableId(bool flush) override {
    return DocumentLogging::Storage().ReadableIdentifier(flush);
  }
  NimboStatus ReadLastId(std::string& id) override { return LastId::Read(id); }
  NimboStatus WriteLastId(const std::string& id) override { return LastId::Write(id); }
  void ReleaseLastId() override { LastId::Release(); }
  bool IsOverLimit() override { return DocumentLogging::IsStoreDirectoryFull(); }
};

}  // namespace

std::string DocumentLogLink::NewestId() {
  // Stays empty for an empty log; if the walk fails part way, the greatest identifier seen until
  // then is returned.
  std::string newest;
  (void)ForEachRecord(&NoteNewest, &newest);
  return newest;
}

std::shared_ptr<DocumentLogLink> MakeDocumentLogLink() {
  return std::make_shared<FeatureLogLink>();
}

}  // namespace Comms

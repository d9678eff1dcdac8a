#include "comms/intake/output_facts.h"

#include "comms/document_log/document_log.h"
#include "comms/output_health.h"
#include "comms/outputs/file_client.h"
#include "winemu/files/volumes/volumes.h"

namespace Comms {

NimboStatus WriteOutputFacts(CommsContext& context, Quorvel::QuorvelMap& out) {
  NimboStatus status = kStatusSuccess;
  auto put = [&status](Quorvel::QuorvelMap& map, const char* key, uint64_t value) {
    const NimboStatus set = map.SetU64(key, value);
    if (status == kStatusSuccess) status = set;
  };
  const uint64_t direct_full = context.droppedDirectFull.load();
  const uint64_t log_full = context.droppedLogFull.load();
  const uint64_t storage_full = context.droppedStorageFull.load();
  const uint64_t too_big = context.droppedTooBig.load();
  const uint64_t rejected = context.droppedRejected.load();
  const uint64_t by_output = context.droppedByOutput.load();
  const uint64_t writer = DocumentLogging::WriterDropped.load();
  const uint64_t damaged = DocumentLogging::DamagedDocumentsLost.load();
  put(out, "sent", context.documentsSent.load());
  put(out, "dropped",
      direct_full + log_full + storage_full + too_big + rejected + by_output + writer + damaged);
  put(out, "direct_full", direct_full);
  put(out, "log_full", log_full);
  put(out, "storage_full", storage_full);
  put(out, "too_big", too_big);
  put(out, "rejected", rejected);
  put(out, "given_up_by_output", by_output);
  put(out, "log_writer_dropped", writer);
  put(out, "log_damaged", damaged);
  put(out, "log_damaged_stores", DocumentLogging::DamagedStores.load());
  Quorvel::QuorvelMap queues;
  put(queues, "memory", context.memoryQueue.Size());
  put(queues, "memory_capacity", context.memoryQueue.MaxSize());
  put(queues, "direct", context.directQueue.Size());
  put(queues, "document_log", DocumentLogging::Queue.Size());
  const NimboStatus moved = out.SetMapMoved("queues", std::move(queues));
  if (status == kStatusSuccess) status = moved;
  // What keeps the pipeline from writing, while anything does.
  const std::vector<std::string> reasons = DegradedReasons();
  const NimboStatus state = out.SetString("state", reasons.empty() ? "HEALTHY" : "DEGRADED");
  if (status == kStatusSuccess) status = state;
  for (const std::string& reason : reasons) {
    const NimboStatus appended = out.AppendString("degraded", reason);
    if (status == kStatusSuccess) status = appended;
  }
  return status;
}

std::string DescribeOutput(CommsContext& context) {
  std::shared_ptr<ClientIface> client;
  {
    Mutex::SrwSharedGuard hold(context.clientLock);
    client = context.client;
  }
  if (client == nullptr) return "no output";
  if (const auto* file = dynamic_cast<const FileClient*>(client.get())) {
    std::string path;
    if (!winemu::DosPathToLinux(file->path(), &path)) path = winemu::Utf16ToUtf8(file->path());
    return "the file " + path;
  }
  return "the " + client->Name() + " output";
}

}  // namespace Comms

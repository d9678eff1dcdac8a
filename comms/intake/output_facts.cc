#include "comms/intake/output_facts.h"

#include "comms/document_log/document_log.h"
#include "comms/document_log/document_log_replay.h"
#include "comms/output_health.h"
#include "comms/outputs/file_client.h"
#include "winemu/files/volumes/volumes.h"

namespace Comms {

namespace {

// The causes of a dropped document, with the figure of each.
std::vector<std::pair<const char*, uint64_t>> DropCauses(CommsContext& context) {
  return {{"direct queue full", context.droppedDirectFull.load()},
          {"log queue full", context.droppedLogFull.load()},
          {"storage full", context.droppedStorageFull.load()},
          {"too big", context.droppedTooBig.load()},
          {"rejected", context.droppedRejected.load()},
          {"given up by the output", context.droppedByOutput.load()},
          {"log writer", DocumentLogging::WriterDropped.load()},
          {"damaged in the document log", DocumentLogging::DamagedDocumentsLost.load()}};
}

}  // namespace

std::string DescribeDropped(CommsContext& context) {
  uint64_t total = 0;
  std::string causes;
  for (const auto& [cause, count] : DropCauses(context)) {
    if (count == 0) continue;
    total += count;
    causes += (causes.empty() ? "" : ", ") + std::string(cause) + " " + std::to_string(count);
  }
  return std::to_string(total) + " dropped" + (causes.empty() ? "" : " (" + causes + ")");
}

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
  for (const auto& [output, count] : AcknowledgedBy(context)) {
    Quorvel::QuorvelMap by;
    const NimboStatus named = by.SetString("output", output);
    if (status == kStatusSuccess) status = named;
    put(by, "count", count);
    const NimboStatus appended = out.AppendMap("sent_to", by);
    if (status == kStatusSuccess) status = appended;
  }
  // What the log holds that no output acknowledged (the next start sends
  // it); absent when the log cannot be walked.
  uint64_t kept = 0;
  if (CountUndelivered(context, kept) == kStatusSuccess) put(out, "kept", kept);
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

std::string DescribeClient(ClientIface& client) {
  if (const auto* file = dynamic_cast<const FileClient*>(&client)) {
    std::string path;
    if (!winemu::DosPathToLinux(file->path(), &path)) path = winemu::Utf16ToUtf8(file->path());
    return "the file " + path;
  }
  const std::string where = client.Destination();
  return "the " + client.Name() + " output" + (where.empty() ? "" : " at " + where);
}

std::string DescribeOutputFigures(CommsContext& context) {
  std::string text = DescribeAcknowledged(AcknowledgedBy(context), DescribeOutput(context));
  uint64_t kept = 0;
  if (CountUndelivered(context, kept) == kStatusSuccess) {
    text += "; " + std::to_string(kept) + " kept in the document log";
  }
  return text + "; " + DescribeDropped(context);
}

void NoteAcknowledged(CommsContext& context, const std::string& output, uint64_t count) {
  Mutex::LockGuard hold(context.acknowledgedLock);
  for (auto& [name, total] : context.acknowledgedBy) {
    if (name == output) {
      total += count;
      return;
    }
  }
  context.acknowledgedBy.emplace_back(output, count);
}

std::vector<std::pair<std::string, uint64_t>> AcknowledgedBy(CommsContext& context) {
  Mutex::LockGuard hold(context.acknowledgedLock);
  return context.acknowledgedBy;
}

std::string DescribeAcknowledged(const std::vector<std::pair<std::string, uint64_t>>& by,
                                 const std::string& output_if_none) {
  if (by.empty()) return "0 documents acknowledged by " + output_if_none;
  std::string text;
  for (const auto& [output, count] : by) {
    if (text.empty()) {
      text = std::to_string(count) + (count == 1 ? " document" : " documents") +
             " acknowledged by " + output;
    } else {
      text += ", " + std::to_string(count) + " by " + output;
    }
  }
  return text;
}

}  // namespace Comms

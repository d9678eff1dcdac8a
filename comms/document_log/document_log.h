// The "documentLogging" feature: every outgoing document that the intake
// pushes into DocumentLogging::Queue is written by the writer thread
// ("DocumentLoggingThread") into the encrypted on-disk document log; the
// same thread's maintenance passes, between two documents on the
// maintenance interval when a document was written since the last pass (at
// rest on the long interval), flush, roll over and prune it; LastId keeps the
// identifier of the last document the output delivered
// ("last-document-id.json" in the state directory), so that stores holding
// only delivered documents are deleted and the replay starts after it.
//
// This header is the one the rest of the output pipeline includes: the
// intake pushes into Queue and asks IsStoreDirectoryFull, the bulk consumer
// calls LastId::Write, the replay calls LastId::Read and walks the log with
// Utility::ForEachDocument (also named LogStorage::ForEachRecord).
//
// Thread-safety: Start and Stop run on the core run's thread. Queue is
// thread-safe. LastId and IsStoreDirectoryFull may be called from any
// thread; the walk takes the storage lock shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "comms/document_log/document_log_storage.h"
#include "comms/document_log/document_log_store.h"
#include "core/status.h"
#include "core/sync/max_queue.h"
#include "core/sync/thread.h"
#include "winemu/base/wstring.h"

namespace DocumentLogging {

// One document handed from the intake to the log: its identifier and the
// bytes to store, which the intake encoded (so that a document that cannot
// be encoded is refused to its producer, never dropped later unseen).
struct Document {
  Document() = default;
  Document(std::string id_, std::string record_) : id(std::move(id_)), record(std::move(record_)) {}

  std::string id;      // the 24-character document identifier
  std::string record;  // the bytes to store (the encoded output document)
  // When set, the record is what `encode` writes for `source` (and
  // `record` is empty) when the writer takes the document; `encode`
  // replaces `out` and returns kStatusSuccess, or a failure status for a
  // document that cannot be stored. A seam only tests set (to hold the writer inside a document).
  std::shared_ptr<const void> source;
  NimboStatus (*encode)(const void* source, std::string& out) = nullptr;

  // The bytes to store: `record`, or what `encode` writes into `scratch`.
  // kStatusSuccess with `*bytes` set, or the status of a failed encoding.
  [[nodiscard]] NimboStatus Bytes(std::string& scratch, const std::string** bytes) const {
    if (encode == nullptr) {
      *bytes = &record;
      return kStatusSuccess;
    }
    const NimboStatus made = encode(source.get(), scratch);
    if (made == kStatusSuccess) *bytes = &scratch;
    return made;
  }
};

// Capacity of the queue (current and default).
inline constexpr uint64_t kQueueCapacity = 100000;
// The documents directory size at which the intake stops handing documents
// to the log (1000 MiB).
inline constexpr uint64_t kDirectoryLimit = 1048576000;
// The longest time a document the writer appended stays unreadable from the
// file (for a reader, and after the process is killed): the writer flushes
// the current store this long after the first append since its last flush.
inline constexpr uint32_t kWriterFlushMs = 50;
// While documents keep coming, the writer waits on the queue up to
// kWriterGatherMs for kWriterGatherCount of them before it goes on (not
// under a manual clock).
inline constexpr uint32_t kWriterGatherMs = 5;
inline constexpr uint64_t kWriterGatherCount = 64;

// Documents waiting to be written. Built at program start, running, empty.
extern Vantrell::MaxQueue<Document> Queue;
// Documents the writer took and could not store (not encodable, too big,
// no store could be opened, the append failed), since program start.
extern std::atomic<uint64_t> WriterDropped;

// Store files whose walks passed over damage, and the documents their
// records' numbers show lost to it (a lower bound), since program start.
extern std::atomic<uint64_t> DamagedStores;
extern std::atomic<uint64_t> DamagedDocumentsLost;
// Called by a store walk that passed over damage (comms/document_log/document_log_store.h): the
// first walk of `path` since the feature started warns with what it lost
// and counts it; later walks of the same file count nothing again.
void NoteDamagedStore(const WString& path, uint64_t stretches, uint64_t skipped_bytes,
                      uint64_t lost_documents, uint64_t delivered);

// The plugin entry: "documentLogging", Start, Stop.
const char* PluginName();
// Cleans up old logs, derives the key, opens the storage and starts the writer
// thread. A failure stops the feature again and is returned.
[[nodiscard]] NimboStatus Start();
// Stops the writer and closes every store. The queue refuses documents
// from the start of the stop; the writer writes what it holds before it
// ends, so every document handed to the log is kept for the next start.
void Stop();
// The plugin table's forms.
inline NimboStatus Load() { return Start(); }
inline void Unload() { Stop(); }

// The documents the log held after the last delivered one (all of them
// when that one is not in the log) as the last Stop closed it, after the
// writer had written what it still held: what the next start sends. False
// before the first stop since the last Start, or when the walk failed.
bool UndeliveredAtLastStop(uint64_t& count);

// Counts what the output has not taken, by the next start's replay rule:
// the documents after `last_id` when a record of the walk (an empty one
// too) carries it, else every document; an empty record is no document. An
// identifier of another length than the log's is none. `walk` runs the
// callback over the records, oldest first; its status is returned, with
// the count of what it walked.
using RecordWalk = NimboStatus (*)(LogRecordCallback callback, void* user_data, void* walk_data);
NimboStatus CountUndelivered(const std::string& last_id, RecordWalk walk, void* walk_data,
                             uint64_t& count);

// True when the documents directory holds kDirectoryLimit bytes or more.
bool IsStoreDirectoryFull();
inline bool IsOverLimit() { return IsStoreDirectoryFull(); }
// The directory of the store files.
inline WString GetDocumentsDirectory() { return Utility::GetDocumentLogDirectory(); }

// The maintenance interval in seconds (300 at program start, 5 after Start).
// Seam only tests drive: the writer reads the interval itself.
uint32_t MaintenanceInterval();

// The writer thread, for tests of its start-up state.
Thread& WriterThreadForTesting();

}  // namespace DocumentLogging

namespace LastId {

// Records `id` as the last delivered document (file and memory). The file
// stays open between writes (shared for reading and removal) and each write
// puts the whole record down over the last one in one write from its start,
// so a process killed during a write leaves the old record or the new one;
// a file removed, replaced or moved away since the last write is opened (or
// created) again at the path. On a write failure the in-memory copy keeps
// its old value.
NimboStatus Write(const std::string& id);
// Closes the file Write keeps open (at the end of the bulk consumer, the
// feature's stop and before every Read).
void Release();
// Reads the recorded identifier from the file into `id` (and memory); kStatusNotFound
// when the file has no "last-document-id" string; the read or parse status
// otherwise.
[[nodiscard]] NimboStatus Read(std::string& id);
// The in-memory copy.
std::string Current();
// Forgets the in-memory copy (for tests).
void ResetForTesting();

}  // namespace LastId

// ThreadAlertQueue: between the new-thread evaluation and the alert output.
// Each thread alert gets two content keys (unique_key_v1 and unique_key_v2,
// SHA-256 over 9 and 10 of its fields), waits 5 seconds so that repeats in the
// same process merge into one alert with a "thread_count", or 10 minutes when
// the same alert was already sent for that process; at most 3 keys wait per
// process. The raw code and parameter bytes travel only with the first alert
// of a key and leave zlib-compressed (level 6, compressed once, as the
// alert is queued). Diagnostic and production alerts have
// separate queues and caches. The flush (a cron job, every second tick) asks
// memory protection's host (memory_host.h) to roll back where that applies
// and sends through it.
//
// A fourth key of one process is refused (kStatusTooManyResultsFound) and
// counted, so the status shows what was lost.
//
// Callers: the evaluation (Enqueue, on the synchronous-message thread), the
// cron (Flush), the feature start and the thread monitor's stop (Clear).
// Thread-safety: one queue lock guards the queues and is held with the
// caches' own locks; compression runs before it is taken (at enqueue),
// rollback and sending after it is released (at flush).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace ThreadAlertQueue {

inline constexpr uint64_t kHoldMs = 5000;
inline constexpr uint64_t kRepeatHoldMs = 600000;
inline constexpr size_t kKeysPerPid = 3;
inline constexpr uint64_t kKeyCacheCapacity = 16384;
inline constexpr uint64_t kAlertedCacheCapacity = 4096;

struct ProcessKey {
  uint32_t pid = 0;
  std::string start;
};

// Takes the alert over (on success and on refusal alike). kStatusUnexpectedFailure for
// null; the process key's or the keys' failure; kStatusTooManyResultsFound for a fourth key of
// one pid.
[[nodiscard]] NimboStatus Enqueue(std::shared_ptr<Quorvel::QuorvelMap> alert, bool diagnostic);
// Sends every alert whose time has come.
void Flush();
// The cron job's body.
void FlushJob(void* user_data);
void Clear();

struct Counters {
  uint64_t queued = 0;   // alerts now waiting (both modes)
  uint64_t merged = 0;   // repeats folded into a waiting alert
  uint64_t refused = 0;  // fourth keys of one pid
  uint64_t sent = 0;     // alerts handed to the output
};
Counters GetCounters();
// "queued", "merged", "refused", "sent"; 0 or the first failing write.
NimboStatus WriteStatusFacts(Quorvel::QuorvelMap& out);

// Helpers.
[[nodiscard]] NimboStatus HashFields(const Quorvel::QuorvelMap* alert, std::string& key,
                                     const std::vector<std::string>& fields);
[[nodiscard]] NimboStatus ComputeUniqueKeyV1(const Quorvel::QuorvelMap* alert, std::string& key);
[[nodiscard]] NimboStatus ComputeUniqueKeyV2(const Quorvel::QuorvelMap* alert, std::string& key);
[[nodiscard]] NimboStatus ReadProcessKey(const Quorvel::QuorvelMap& alert, ProcessKey& key);
void CompressByteField(Quorvel::QuorvelMap& alert, std::string_view map_path,
                       std::string_view field, std::string_view compressed_field,
                       std::string_view present_field);

}  // namespace ThreadAlertQueue

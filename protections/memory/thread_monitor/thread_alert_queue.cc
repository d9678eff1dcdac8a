/*
 * Thread alerts wait here in maps of pid to content key until their due tick, and a repeat of a
 * waiting key only raises that alert's thread count. Enqueue reads the process identity, writes
 * both content keys into the alert and picks the hold from the record of alerts already sent.
 * Flush takes the due ones out, writes that record and hands the alerts to memory protection's
 * host. Both share one process-wide state behind one lock, with a queue and two LRU caches per
 * mode.
 */
#include "protections/memory/thread_monitor/thread_alert_queue.h"

#include <zlib.h>

#include <cstring>
#include <map>
#include <mutex>

#include "core/caches/lru_cache.h"
#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "events/cache/process_cache.h"
#include "platform/hashing/platform_hash.h"
#include "protections/memory/memory_host.h"
#include "rules/alerts/feature/delayed_enrichment.h"
#include "rules/engine/responses/rollback_executor.h"
#include "winemu/base/clock.h"

namespace ThreadAlertQueue {
namespace {

constexpr const char* kUnknown = "UNKNOWN";
constexpr const char* kRegionPath = "Target.process.Ext.memory_region";
constexpr const char* kThreadExtPath = "Target.process.thread.Ext";

// The start time stands beside the pid because Windows reuses pids: a new process that gets an old
// pid must not inherit the old one's ten-minute hold.
struct AlertedKey {
  uint32_t pid = 0;
  std::string start;
  std::string key;
  bool operator==(const AlertedKey& other) const {
    return pid == other.pid && start == other.start && key == other.key;
  }
};

struct AlertedKeyHash {
  size_t operator()(const AlertedKey& k) const {
    std::string text = k.key + "-" + std::to_string(k.pid) + "-" + k.start;
    return LruCacheHash<std::string>()(text);
  }
};

using KeyCache = LruCache<std::string, uint8_t>;
using AlertedCache = LruCache<AlertedKey, uint8_t, AlertedKeyHash>;

struct Entry {
  // In GetTickCount64 milliseconds. It is set when the entry is made and repeats don't move it, so
  // a steady stream of repeats can't hold an alert back.
  uint64_t due = 0;
  std::shared_ptr<Quorvel::QuorvelMap> alert;
};

struct Mode {
  std::map<uint32_t, std::map<std::string, Entry>> queue;
  // Holds v2 keys without a pid, so a second process with the same key counts as a repeat. A key
  // evicted at capacity counts as new again.
  KeyCache keys{kKeyCacheCapacity};
  AlertedCache alerted{kAlertedCacheCapacity};
};

struct QueueState {
  Mutex::CriticalSectionLock lock;
  Mode diagnostic;
  Mode production;
  uint64_t merged = 0;
  uint64_t refused = 0;
  uint64_t sent = 0;
};

QueueState& State() {
  // Allocated once and not deleted, so no destructor runs at process exit while another thread may
  // still take the lock.
  static QueueState* state = new QueueState();
  return *state;
}

// The order is part of the key: moving, adding or dropping a name changes the key of the same
// alert. This key is only written into the alert; merging goes by v2.
const std::vector<std::string>& FieldsV1() {
  static const std::vector<std::string> fields = {
      "Target.process.thread.Ext.start_address_offset",
      "Target.process.thread.Ext.start_address_bytes_disasm_hash",
      "Target.process.Ext.memory_region.allocation_size",
      "Target.process.Ext.memory_region.allocation_type",
      "Target.process.Ext.memory_region.memory_pe.imphash",
      "Target.process.Ext.memory_region.memory_pe_detected",
      "Target.process.Ext.memory_region.region_protection",
      "Target.process.Ext.memory_region.region_size",
      "Target.process.Ext.memory_region.region_state",
  };
  return fields;
}

// This key drives merging, the byte cache and the hold. It has no region_size, so two alerts that
// differ in that field alone merge, while a different feature value keeps them apart.
const std::vector<std::string>& FieldsV2() {
  static const std::vector<std::string> fields = {
      "Target.process.thread.Ext.start_address_allocation_offset",
      "Target.process.thread.Ext.start_address_bytes_disasm_hash",
      "Target.process.Ext.memory_region.allocation_size",
      "Target.process.Ext.memory_region.allocation_type",
      "Target.process.Ext.memory_region.memory_pe.imphash",
      "Target.process.Ext.memory_region.memory_pe_detected",
      "Target.process.Ext.memory_region.region_protection",
      "Target.process.Ext.memory_region.region_state",
      "Memory_protection.self_injection",
      "Memory_protection.feature",
  };
  return fields;
}

void RemoveInMap(Quorvel::QuorvelMap& alert, std::string_view path, std::string_view key) {
  Quorvel::QuorvelMap map;
  if (alert.GetMapByPath(path, map) != kStatusSuccess) return;
  (void)map.Remove(key);
}

// One zlib stream at level 6 reused for every field of a flush (a stream's
// set-up costs more than compressing a few KiB); the same zlib format as a
// one-shot compression.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit(&stream_, 6) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  // zlib's internal state points back to its z_stream, and a copy would also have deflateEnd run
  // twice on one state.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Compress(const std::string& in, std::string& out) {
    // deflateReset starts a new stream with the same settings and sets total_out back to 0, which
    // the resize below relies on. Empty input gives false, so no compressed field is written for
    // it.
    if (!ok_ || in.empty() || deflateReset(&stream_) != Z_OK) return false;
    // This is the worst-case size for the input, so a single deflate call with Z_FINISH has room
    // to end the stream.
    out.assign(deflateBound(&stream_, static_cast<uLong>(in.size())), '\0');
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(stream_.total_out);
    return true;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

void Wipe(std::string& bytes) {
  if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
}

bool IsDenied(const Quorvel::QuorvelMap& alert) {
  for (const char* path : {"event.type[0]", "event.type[1]"}) {
    std::string type;
    if (alert.GetStringByPath(path, type) == kStatusSuccess && type == "denied") return true;
  }
  return false;
}

size_t QueuedLocked(const Mode& mode) {
  size_t count = 0;
  for (const auto& [pid, keys] : mode.queue) count += keys.size();
  return count;
}

}  // namespace

NimboStatus HashFields(const Quorvel::QuorvelMap* alert, std::string& key,
                       const std::vector<std::string>& fields) {
  if (alert == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  std::string text;
  for (const std::string& field : fields) {
    std::string value;
    // A missing field still takes its place in the text: values a, missing, c give a-UNKNOWN-c,
    // which differs from a-c.
    if (alert->GetStringByPath(field, value) != kStatusSuccess) value = kUnknown;
    if (!text.empty()) text += '-';
    text += value;
  }
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (hash == nullptr) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  NimboStatus status = PlatformHash::Update(*hash, text.data(), static_cast<uint32_t>(text.size()));
  if (status == kStatusSuccess) status = PlatformHash::FinishAsHex(*hash, key);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus ComputeUniqueKeyV1(const Quorvel::QuorvelMap* alert, std::string& key) {
  return HashFields(alert, key, FieldsV1());
}

NimboStatus ComputeUniqueKeyV2(const Quorvel::QuorvelMap* alert, std::string& key) {
  return HashFields(alert, key, FieldsV2());
}

// The output is assigned only after both values were read, so a failure leaves key as it was.
NimboStatus ReadProcessKey(const Quorvel::QuorvelMap& alert, ProcessKey& key) {
  Quorvel::QuorvelMap process;
  NimboStatus status = alert.GetMap("process", process);
  if (status != kStatusSuccess) return status;
  uint64_t pid = 0;
  status = process.GetU64("pid", pid);
  if (status != kStatusSuccess) return status;
  // The document holds the pid as 64 bits. Without this test 0x100000064 would be cut to 0x64 and
  // pass for pid 100.
  if (pid > 0xFFFFFFFFull) return kStatusOverflowDetected;
  std::string start;
  status = process.GetString("start", start);
  if (status != kStatusSuccess) return status;
  key.pid = static_cast<uint32_t>(pid);
  key.start = std::move(start);
  return kStatusSuccess;
}

namespace {

// One deflate stream per thread, reset for each field.
Deflater& ThreadDeflater() {
  thread_local Deflater deflater;
  return deflater;
}

}  // namespace

void CompressByteField(Quorvel::QuorvelMap& alert, std::string_view map_path,
                       std::string_view field, std::string_view compressed_field,
                       std::string_view present_field) {
  Deflater& deflater = ThreadDeflater();
  Quorvel::QuorvelMap map;
  if (alert.GetMapByPath(map_path, map) != kStatusSuccess) {
    TK_TRACE_SET(kStatusNotFound);
    return;
  }
  std::string raw;
  if (map.GetBinary(field, raw) != kStatusSuccess) return;
  std::string compressed;
  // The raw bytes leave the map before compression is tried, so if deflate or the write fails the
  // alert carries neither them nor the flag. The flag is set last, once the compressed bytes are
  // stored.
  const bool removed = map.Remove(field) == kStatusSuccess;
  if (removed && deflater.Compress(raw, compressed) &&
      map.SetBinary(compressed_field, reinterpret_cast<const uint8_t*>(compressed.data()),
                    compressed.size()) == kStatusSuccess)
    (void)map.SetBool(present_field, true);
  Wipe(raw);
  Wipe(compressed);
}

namespace {

// The region's and the parameter's bytes of a key's first alert.
void CompressByteFields(Quorvel::QuorvelMap& alert) {
  CompressByteField(alert, kRegionPath, "bytes", "bytes_compressed", "bytes_compressed_present");
  CompressByteField(alert, kThreadExtPath, "parameter_bytes", "parameter_bytes_compressed",
                    "parameter_bytes_compressed_present");
}

// A repeat of a key travels without the bytes, raw or compressed.
void RemoveByteFields(Quorvel::QuorvelMap& alert) {
  for (const char* field :
       {"parameter_bytes", "parameter_bytes_compressed", "parameter_bytes_compressed_present"})
    RemoveInMap(alert, kThreadExtPath, field);
  for (const char* field : {"bytes", "bytes_compressed", "bytes_compressed_present"})
    RemoveInMap(alert, kRegionPath, field);
}

}  // namespace

NimboStatus Enqueue(std::shared_ptr<Quorvel::QuorvelMap> alert, bool diagnostic) {
  const uint64_t now = winemu::GetTickCount64();
  if (alert == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  ProcessKey process_key;
  NimboStatus status = ReadProcessKey(*alert, process_key);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  Quorvel::QuorvelMap protection;
  status = alert->GetOrAddMap("Memory_protection", protection);
  std::string key_v1;
  std::string key_v2;
  if (status == kStatusSuccess) status = ComputeUniqueKeyV1(alert.get(), key_v1);
  if (status == kStatusSuccess) status = protection.SetString("unique_key_v1", key_v1);
  // The v2 fields include two from Memory_protection, but not unique_key_v1, so having written v1
  // just before doesn't alter this hash.
  if (status == kStatusSuccess) status = ComputeUniqueKeyV2(alert.get(), key_v2);
  if (status == kStatusSuccess) status = protection.SetString("unique_key_v2", key_v2);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }

  QueueState& state = State();
  // Only the first alert of a key carries its bytes, and they leave
  // compressed: they are compressed here, once, outside the queue lock, so
  // that neither the lock nor the flush pays for it.
  bool compressed = false;
  {
    Mutex::LockGuard guard(state.lock);
    Mode& mode = diagnostic ? state.diagnostic : state.production;
    uint8_t seen = 0;
    // Only a look: the key isn't stored yet, so two threads with the same new key may both
    // compress. The second lookup, under the lock that also covers the insertion, settles which of
    // them keeps its bytes.
    compressed = mode.keys.Get(key_v2, seen) != kStatusSuccess;
  }
  if (compressed) CompressByteFields(*alert);
  Mutex::LockGuard guard(state.lock);
  Mode& mode = diagnostic ? state.diagnostic : state.production;
  uint8_t seen = 0;
  // If another thread stored the key since the first lookup, this alert is the repeat and loses
  // the bytes it just compressed.
  if (mode.keys.Get(key_v2, seen) != kStatusSuccess) {
    (void)mode.keys.Put(key_v2, 1);
    // The key left the cache meanwhile: the bytes are compressed under the lock.
    if (!compressed) CompressByteFields(*alert);
  } else {
    RemoveByteFields(*alert);
  }
  uint8_t alerted = 0;
  // A repeat queued at tick 5000 for a process that was already alerted is due at 605000; the same
  // key from a process not yet alerted is due at 10000.
  const uint64_t due = mode.alerted.Get(AlertedKey{process_key.pid, process_key.start, key_v2},
                                        alerted) == kStatusSuccess
                           ? winemu::GetTickCount64() + kRepeatHoldMs
                           : now + kHoldMs;
  auto& keys = mode.queue[process_key.pid];
  auto found = keys.find(key_v2);
  if (found != keys.end()) {
    Quorvel::QuorvelMap queued;
    if (found->second.alert->GetOrAddMap("Memory_protection", queued) == kStatusSuccess) {
      uint32_t count = 0;
      // No thread_count means one thread so far, so the first repeat writes 2 and five equal
      // threads end at 5. An alert without repeats is sent without the field.
      count = queued.GetU32("thread_count", count) == kStatusSuccess ? count + 1 : 2;
      (void)queued.SetU32("thread_count", count);
    }
    ++state.merged;
    return kStatusSuccess;
  }
  // Tested after the merge, so a process with three waiting keys can still add repeats to them.
  if (keys.size() >= kKeysPerPid) {
    ++state.refused;
    TK_TRACE_CLEANUP(kStatusTooManyResultsFound);
    return kStatusTooManyResultsFound;
  }
  keys.emplace(key_v2, Entry{due, std::move(alert)});
  return kStatusSuccess;
}

void Flush() {
  struct Collected {
    bool diagnostic;
    std::shared_ptr<Quorvel::QuorvelMap> alert;
  };
  std::vector<Collected> collected;
  // The shared pointer keeps this host alive until the last send, even if another one is installed
  // during the flush.
  const std::shared_ptr<MemoryProtection::MemoryHost> host = MemoryProtection::Host();
  QueueState& state = State();
  {
    Mutex::LockGuard guard(state.lock);
    const uint64_t now = winemu::GetTickCount64();
    for (bool diagnostic : {true, false}) {
      Mode& mode = diagnostic ? state.diagnostic : state.production;
      for (auto pid_it = mode.queue.begin(); pid_it != mode.queue.end();) {
        auto& keys = pid_it->second;
        for (auto key_it = keys.begin(); key_it != keys.end();) {
          // The due tick itself counts as due: with due 5000 an alert stays at 4999 and leaves at
          // 5000.
          if (now < key_it->second.due) {
            ++key_it;
            continue;
          }
          ProcessKey process_key;
          // The start is read again because Entry doesn't hold it. The alert is recorded as sent
          // here and not at enqueue, so an alert that is still waiting doesn't bring on the long
          // hold.
          if (ReadProcessKey(*key_it->second.alert, process_key) == kStatusSuccess) {
            (void)mode.alerted.Put(AlertedKey{pid_it->first, process_key.start, key_it->first}, 1);
            collected.push_back({diagnostic, std::move(key_it->second.alert)});
          }
          key_it = keys.erase(key_it);
        }
        // An emptied pid is dropped, or the map would keep growing with each process that ever
        // alerted.
        pid_it = keys.empty() ? mode.queue.erase(pid_it) : std::next(pid_it);
      }
    }
    state.sent += collected.size();
  }
  // The byte fields were compressed when their alerts were queued.
  for (Collected& item : collected) {
    if (item.diagnostic || IsDenied(*item.alert)) {
      host->RollbackForAlert(item.alert, !item.diagnostic);
    }
    host->SendAlert(item.alert);
  }
}

void FlushJob(void*) { Flush(); }

// Waiting alerts are dropped unsent. With the caches empty too, the next alert of a known key
// carries its bytes again and waits 5 seconds.
void Clear() {
  QueueState& state = State();
  Mutex::LockGuard guard(state.lock);
  for (Mode* mode : {&state.diagnostic, &state.production}) {
    mode->queue.clear();
    mode->keys.Clear();
    mode->alerted.Clear();
  }
}

Counters GetCounters() {
  QueueState& state = State();
  Mutex::LockGuard guard(state.lock);
  Counters counters;
  counters.queued = QueuedLocked(state.diagnostic) + QueuedLocked(state.production);
  counters.merged = state.merged;
  counters.refused = state.refused;
  counters.sent = state.sent;
  return counters;
}

NimboStatus WriteStatusFacts(Quorvel::QuorvelMap& out) {
  const Counters counters = GetCounters();
  NimboStatus status = out.SetU64("queued", counters.queued);
  if (status == kStatusSuccess) status = out.SetU64("merged", counters.merged);
  if (status == kStatusSuccess) status = out.SetU64("refused", counters.refused);
  if (status == kStatusSuccess) status = out.SetU64("sent", counters.sent);
  return status;
}

}  // namespace ThreadAlertQueue

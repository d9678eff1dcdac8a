// Test doubles of the output pipeline: an in-memory document log whose
// writer keeps every pushed record at once, and a scripted output client
// that accepts, gives up on or keeps each document of a batch as the test
// says and records every document it delivered.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comms/client_iface.h"
#include "comms/comms_context.h"
#include "comms/document_log/document_log_link.h"
#include "document/values/quorvel_map.h"

namespace tktest {

class MemoryLog final : public Comms::DocumentLogLink {
 public:
  bool Push(std::shared_ptr<DocumentLogging::Document> document) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (refusePushes) return false;
    std::string encoded;
    const std::string* record = nullptr;
    if (document->Bytes(encoded, &record) != kStatusSuccess) return false;
    records_.emplace_back(document->id, *record);
    return true;
  }
  NimboStatus ForEachRecord(RecordCallback callback, void* context) override {
    std::vector<std::pair<std::string, std::string>> copy;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      copy = records_;
      ++walks;
    }
    int stop = 0;
    for (const auto& [id, record] : copy) {
      const NimboStatus status = callback(reinterpret_cast<const uint8_t*>(record.data()),
                                          record.size(), id.data(), &stop, context);
      if (status != kStatusSuccess) return status;
      if (stop) return kStatusCompleted;
    }
    return kStatusSuccess;
  }
  NimboStatus ReadLastId(std::string& id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (lastId_.empty()) return kStatusNotFound;
    id = lastId_;
    return kStatusSuccess;
  }
  NimboStatus WriteLastId(const std::string& id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lastId_ = id;
    ++lastIdWrites;
    return kStatusSuccess;
  }
  bool IsOverLimit() override { return overLimit; }
  std::string NewestId() override {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string newest;
    for (const auto& record : records_) newest = std::max(newest, record.first);
    return newest;
  }
  // Every record is readable at once, unless `holdReadable` keeps what can
  // be read at `readable` (a flush does not move it).
  std::string ReadableId(bool /*flush*/) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (holdReadable) return readable;
    }
    return NewestId();
  }

  size_t RecordCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_.size();
  }
  std::string LastId() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastId_;
  }

  bool refusePushes = false;
  std::atomic<bool> overLimit{false};  // a test may fill the store while it runs
  int lastIdWrites = 0;
  int walks = 0;  // ForEachRecord calls (under the lock)
  bool holdReadable = false;
  std::string readable;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> records_;
  std::string lastId_;
};

// What the scripted client does with one document.
enum class Fate { kAccept, kGiveUp, kKeep, kKeepForRetry };

class ScriptedClient final : public Comms::ClientIface {
 public:
  using Script = std::function<Fate(const Comms::DataStreamDocument&)>;

  bool IsAlive(int32_t& status) override {
    status = alive ? 0 : kStatusSendFailure;
    return alive;
  }
  bool IsAlive(uint32_t& http) override {
    ++aliveChecks;
    if (!hostAnswers.empty()) {
      http = hostAnswers[host_ % hostAnswers.size()];
      if (http != 200) host_ = (host_ + 1) % hostAnswers.size();
      return http == 200;
    }
    if (!alive) http = 0;
    return alive;
  }
  std::string Name() override { return "Scripted"; }
  int32_t OutputType() override { return outputType; }
  void NextHost() override {
    if (!hostAnswers.empty()) host_ = (host_ + 1) % hostAnswers.size();
  }
  unsigned CurrentHost() override { return host_; }
  unsigned HostCount() override { return static_cast<unsigned>(hostAnswers.size()); }
  unsigned BulkMaxSize() override { return bulkMaxSize; }
  uint64_t BatchWaitLimitMs() override { return batchWaitLimitMs; }

  // Document-store rules for the mark: the greatest id of every logs
  // document delivered or given up.
  NimboStatus Send(std::vector<Comms::DocumentHandle>& batch,
                   std::vector<Comms::DocumentHandle>& sent, std::string& mark) override {
    ++sendCalls;
    SetRetryPending(false);
    if (failSends) return kStatusSendFailure;
    std::vector<Comms::DocumentHandle> left;
    for (Comms::DocumentHandle& document : batch) {
      const Fate fate = script ? script(*document) : Fate::kAccept;
      if (fate == Fate::kAccept || fate == Fate::kGiveUp) {
        if (document->isLogs && document->id > mark) mark = document->id;
      }
      if (fate == Fate::kAccept) {
        delivered.push_back(document->id);
        sent.push_back(std::move(document));
      } else if (fate == Fate::kKeep || fate == Fate::kKeepForRetry) {
        if (fate == Fate::kKeepForRetry) SetRetryPending(true);
        left.push_back(std::move(document));
      }
    }
    batch.swap(left);
    return kStatusSuccess;
  }

  bool alive = true;
  bool failSends = false;
  // The output it stands for (a Kafka one reads each document's map).
  int32_t outputType = Comms::kClientLodestack;
  // HTTP answers of the configured hosts, one per host (200 = alive).
  std::vector<uint32_t> hostAnswers;
  unsigned bulkMaxSize = 0;
  // The partial-batch wait of an output such as the local file's.
  uint64_t batchWaitLimitMs = UINT64_MAX;
  Script script;
  std::vector<std::string> delivered;
  int sendCalls = 0;
  int aliveChecks = 0;

 private:
  unsigned host_ = 0;
};

// A document map with a data stream and an event kind.
inline void MakeDocument(Quorvel::QuorvelMap& map, const std::string& type,
                         const std::string& dataset, const std::string& kind = "event") {
  (void)map.SetStringByPath("data_stream.type", true, type);
  (void)map.SetStringByPath("data_stream.dataset", true, dataset);
  (void)map.SetStringByPath("data_stream.namespace", true, "default");
  (void)map.SetStringByPath("event.kind", true, kind);
}

// Installs `client` as the context's current client.
inline void InstallClient(Comms::CommsContext& context,
                          std::shared_ptr<Comms::ClientIface> client) {
  Mutex::SrwLockGuard hold(context.clientLock, Mutex::SrwMode::kExclusive);
  context.client = std::move(client);
}

}  // namespace tktest

// The bulk consumer: the loop of "BulkConsumerThread", the only place where
// documents leave the agent. Each pass checks that the output is reachable
// (with an exponential connection back-off), gathers a batch from the
// direct queue and the in-memory queue (a partial batch waits for the flush
// settings, or at most the client's BatchWaitLimitMs once it holds a
// document), hands it to the output client's
// Send, keeps what the client left for the next pass, waits out a
// server-error retry delay, stores the progress mark in
// "last-document-id.json" and reports a delivered flush point.
//
// The stored mark never passes a logs document that is still waiting in the
// batch: after a restart every stored document not yet delivered is sent
// again (a document may arrive twice, never zero times).
//
// Thread-safety: a BulkConsumer belongs to one thread. ClearBackoff and
// StartBackoff take the context's backoffLock and may run anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comms/comms_context.h"
#include "core/logging/logging.h"

namespace Comms {

// One more connection failure: a longer back-off (a line at `level` with
// `reason`).
void StartBackoff(CommsContext& context, ClientIface* client, const std::string& reason,
                  unsigned level = kLogWarning);
// The output is down for `outage` (its name, address and reason; `of_check`:
// its reachability check failed, else a send): true when that was not the
// outage last reported, which the caller then warns of (once; the checks
// after it only log).
bool NoteOutage(CommsContext& context, const std::string& outage, bool of_check);
// The output answered its check (`by_send` false) or took documents: a
// reported outage that this ends gets its one line of recovery.
void NoteReachable(CommsContext& context, ClientIface& client, bool by_send);
// Reachability of `client`, honouring the trust window and the back-off.
bool CheckConnection(CommsContext& context, ClientIface* client);

class BulkConsumer {
 public:
  explicit BulkConsumer(CommsContext& context) : context_(context) {}
  BulkConsumer(const BulkConsumer&) = delete;
  BulkConsumer& operator=(const BulkConsumer&) = delete;

  // One pass of the loop.
  void RunPass();
  // The loop's end: logs the total, hands the documents of the direct road
  // still in the batch to the context's spill list (the stop writes them to
  // the document log) and lets go of the batch and the client.
  void Finish();

  uint64_t totalSent() const { return totalSent_; }
  const std::vector<DocumentHandle>& batch() const { return batch_; }
  const std::string& lastDocumentId() const { return lastDocumentId_; }
  // The last mark written to the document log's last-id file.
  const std::string& storedMark() const { return storedMark_; }

 private:
  void WaitMs(uint32_t milliseconds);
  bool ClientChanged();
  void RunOutageStopwatch();
  void TakeFrom(DocumentQueue& queue, uint64_t room);
  void AfterSuccessfulSend();
  // The mark that may be stored: the client's mark, unless a logs document
  // at or below it is still in the batch; then the greatest logs document
  // delivered below that one (empty when there is none).
  std::string SafeMark() const;

  CommsContext& context_;
  // The context's alertsQueued when the last batch was taken from the
  // in-memory queue: a gathering ends once it moves on.
  uint64_t alertsTaken_ = 0;
  std::shared_ptr<ClientIface> client_;
  std::vector<DocumentHandle> batch_;
  std::vector<DocumentHandle> sent_;
  std::string lastDocumentId_;
  std::string storedMark_;
  bool outageRunning_ = false;
  int64_t outageStart_ = 0;
  uint64_t totalSent_ = 0;
};

// The thread procedure; `context` is the CommsContext.
uint32_t BulkConsumerMain(void* context);

}  // namespace Comms

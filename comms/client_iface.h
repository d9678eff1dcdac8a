// Comms::ClientIface: the interface every output client (document store,
// log pipeline, file, Kafka) implements, and the connection-trust fields the
// bulk consumer keeps on each client.
//
// The bulk consumer is the only caller of the sending operations; it uses a
// client outside the output state's client lock through its own shared
// reference, so a reconfiguration never frees a client that is sending.
//
// Thread-safety: `lock` guards confirmedAtNs, trustWindowNs and
// retryPending between the bulk consumer and the configuration; every other
// operation is called from the bulk consumer's thread only (PrepareDocument
// from the intake, which serialises its calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comms/intake/data_stream_document.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "document/values/quorvel_map.h"

namespace Comms {

// The output kinds, as the output configuration numbers them.
enum ClientOutputType : int32_t {
  kClientLodestack = 1,
  kClientPipewell = 2,
  kClientFile = 3,
  kClientKafka = 4,
};

// Nanoseconds on winemu's performance counter: the steady clock of the
// trust window, so a manual clock moves it in tests.
int64_t SteadyNowNs();

class ClientIface {
 public:
  static constexpr int64_t kDefaultTrustWindowNs = 300LL * 1000 * 1000 * 1000;

  ClientIface() = default;
  virtual ~ClientIface() = default;
  ClientIface(const ClientIface&) = delete;
  ClientIface& operator=(const ClientIface&) = delete;

  // True when the current host answers. On failure `status` holds the
  // failure and a client with several hosts has moved to its next host.
  virtual bool IsAlive(int32_t& status) = 0;
  // The same check reporting the HTTP status of the answer (0 without an
  // answer; a cached answer leaves the caller's value).
  virtual bool IsAlive(uint32_t& http_status) = 0;
  // Display name for log lines ("Lodestack", "Pipewell", "File", "Kafka").
  virtual std::string Name() = 0;
  // One of ClientOutputType.
  virtual int32_t OutputType() = 0;
  // Advances to the next configured host, round robin.
  virtual void NextHost() = 0;
  // Index of the host in use (0 for outputs without hosts).
  virtual unsigned CurrentHost() = 0;
  // Number of configured hosts (0 for the file and Kafka outputs).
  virtual unsigned HostCount() = 0;
  // The most documents the output takes in one request (0: any number).
  virtual unsigned BulkMaxSize() = 0;
  // The longest a partial batch waits for more documents once it holds one,
  // in milliseconds. An output whose every request costs a round trip
  // gathers for the whole flush time-out of the configuration (the
  // default); one that costs next to nothing per request (a local file)
  // sends after a short gathering, so a document reaches it promptly on an
  // idle host while a burst still goes out in few writes.
  virtual uint64_t BatchWaitLimitMs() { return UINT64_MAX; }

  // Sends `batch` (oldest first). Each document ends in exactly one place:
  // accepted -> moved into `sent` in batch order; given up for good ->
  // removed from `batch` and released; anything else (over the output's
  // limits, kept for a retry, unanswered) -> left in `batch` in order.
  // `sent` is empty on entry. The client raises `last_document_id`, the
  // progress mark kept from call to call, as its output defines it, and sets
  // retryPending when a document was kept after a server error. A non-zero
  // status means the request failed; what was already moved into `sent`
  // stays there.
  virtual NimboStatus Send(std::vector<DocumentHandle>& batch, std::vector<DocumentHandle>& sent,
                           std::string& last_document_id) = 0;

  // Where the output sends (a file's path, the current host's address
  // without a user name or password it may carry), for messages; empty
  // when the client does not say.
  virtual std::string Destination() { return std::string(); }
  // The system's or the peer's reason why the last Send failed or left
  // documents behind ("There is not enough space on the disk (error
  // 112)"); empty after a Send that delivered all, and for a client that
  // does not say (the bulk consumer names the status then).
  virtual std::string FailureReason() { return std::string(); }

  // The Kafka output chooses topic, key and partition per document at the
  // intake; other outputs leave the document as built. Called only for a
  // client whose OutputType is kClientKafka.
  virtual NimboStatus PrepareDocument(const Quorvel::QuorvelMap& /*map*/,
                                      DataStreamDocument& /*document*/) {
    return kStatusSuccess;
  }

  // ---- Connection trust (under `lock`) ----------------------------------

  // True while a confirmation lies less than trustWindowNs back.
  bool IsTrusted(int64_t now_ns);
  void SetConfirmedAt(int64_t now_ns);
  bool RetryPending();
  void SetRetryPending(bool pending);

  Mutex::SrwLock lock;
  // Steady nanoseconds of the last confirmed connection; 0 = none.
  int64_t confirmedAtNs TK_GUARDED_BY(lock) = 0;
  int64_t trustWindowNs TK_GUARDED_BY(lock) = kDefaultTrustWindowNs;
  bool retryPending TK_GUARDED_BY(lock) = false;
};

// An address as messages show it: the user name and password of a URL
// ("https://user:secret@host:9200/") are left out.
std::string DisplayAddress(const std::string& address);

}  // namespace Comms

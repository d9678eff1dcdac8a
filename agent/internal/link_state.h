// The state the agent link's own units share, private to agent/: the
// stream objects (one per gRPC call), what the connection manager hands the
// two stream threads, the registry of the open streams, the last connection
// information with the policy builder's cache, the mutual TLS credentials
// and the connection manager's routine. These name gRPC and agent-protocol
// types, so no header outside agent/ includes this one; the rest of the
// service reaches the link through agent/agent_comms.h.
//
// Callers: the connection manager, the check-in and actions streams, the
// policy builder and the tests of this folder.
// Thread-safety: the stream registry is under a critical section, the
// connection record under its own SRW lock; a stream's Stop may run on any
// thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent_comms.h"
#include "agent/proto/tarnvik-agent-client.grpc.pb.h"
#include "agent/proto/tarnvik-agent-client.pb.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

namespace AgentComms {

// Stream kinds of the registry.
inline constexpr int kActionsStreamKind = 0;
inline constexpr int kCheckinStreamKind = 1;

// The base of the objects that hold one stream call. Stop may run on any
// thread: it marks the object closed, wakes the stream's own waiters and
// cancels the call, so that a blocked read or write fails at once.
class StreamContext {
 public:
  StreamContext() = default;
  virtual ~StreamContext();
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  virtual void Stop();

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  grpc::ClientContext& client_context() { return context_; }
  // The wait the stream's own workers sleep on; Stop requests its stop.
  Mutex::WakeableWait& wait() { return wait_; }

 private:
  std::atomic<bool> closed_{false};
  grpc::ClientContext context_;
  Mutex::WakeableWait wait_;
};

// What the connection manager hands both stream threads of one connection.
struct WorkerContext {
  std::atomic<bool> connectionClosed{false};
  proto::TarnvikAgent::Stub* stub = nullptr;
};

// The policy builder's cache (the last INPUT and OUTPUT units that came with
// a configuration, and the features), kept for the life of the process.
// Used only under the check-in stream's processing lock, except the atomic
// rebuild flag.
struct PolicyBuilderState {
  proto::UnitExpected cachedInput;
  proto::UnitExpected cachedOutput;
  uint64_t featuresIdx = 0;
  bool fqdnEnabled = false;
  std::atomic<bool> rebuildRequested{false};
};

// The last connection information and the policy builder's cache.
class ConnectionState {
 public:
  // A copy of the last connection information's token.
  std::string GetToken();
  // Replaces the connection information (clear, then merge).
  void SetInfo(const proto::StartUpInfo& info);

  PolicyBuilderState builder;

 private:
  Mutex::SrwLock lock_;
  proto::StartUpInfo info_ TK_GUARDED_BY(lock_);
};

// Registers a stream of a kind, stopping and replacing one registered
// before; while the link is stopping the new stream is stopped instead.
void RegisterStream(int kind, std::shared_ptr<StreamContext> stream);
// Stops and removes the stream of a kind, when it is `stream` (or any, when
// `stream` is null).
void UnregisterStream(int kind, const StreamContext* stream);
// The registered stream of a kind, or null.
std::shared_ptr<StreamContext> FindStream(int kind);

ConnectionState& GetConnectionState();

// The thread routine of the connection manager.
NimboStatus ConnectionManagerMain();

// Mutual TLS credentials from the PEM texts; null when any is empty.
std::shared_ptr<grpc::ChannelCredentials> CreateChannelCredentials(const std::string& ca_cert,
                                                                   const std::string& client_key,
                                                                   const std::string& client_cert);

}  // namespace AgentComms

// tktest::AgentPeer: a local management agent of our own, speaking the
// agent protocol over the real gRPC runtime, for the agent link's tests and
// for the run command (testing/agent_peer/main.cc). It serves:
//  - the bootstrap pipe "\\.\pipe\.qorp.sock" of the sandbox in force (an
//    AF_UNIX socket under C:\pipes whose every client is checked by its
//    peer credentials), handing each client one serialised StartUpInfo and
//    closing the pipe;
//  - the gRPC service proto.TarnvikAgent on 127.0.0.1 (a port the system
//    chose) with mutual TLS: the server presents a certificate of the test
//    root CA and requires a client certificate signed by it. The
//    certificates are made with OpenSSL when the peer is built;
//  - CheckinV2: every new stream is sent the scripted CheckinExpected (and
//    every later one as it is set); every CheckinObserved is recorded;
//  - Actions: scripted ActionRequests are written to the open stream (held
//    back until one is open and announced itself); every ActionResponse is
//    recorded.
// Stop ends every stream and the pipe; Start may be called again (a
// restart, on a new port).
//
// Thread-safety: the scripting and record calls may come from any thread;
// Start and Stop from the owning thread only.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/proto/tarnvik-agent-client.grpc.pb.h"
#include "agent/proto/tarnvik-agent-client.pb.h"
#include "testing/test_certificates.h"
#include "winemu/base/handles.h"

namespace tktest {

struct AgentPeerOptions {
  std::string token = "agent-peer-token";
  // The certificates: the server's identity, the CA both sides trust, and
  // the client identity handed to the endpoint in the StartUpInfo.
  const TestCertificates* certificates = &TestCertificates::Get();
  std::string client_identity = "client";
  // The TLS name the endpoint is told to expect ("" leaves it unset).
  std::string server_name = "localhost";
  // False: the pipe is not served at all.
  bool serve_bootstrap = true;
  // True: the pipe takes clients but never writes (the endpoint then sees
  // an empty answer); the connection is held until Stop.
  bool silent_bootstrap = false;
  std::string agent_version = "9.5.8-peer";
};

class AgentPeer {
 public:
  explicit AgentPeer(AgentPeerOptions options = AgentPeerOptions());
  ~AgentPeer();
  AgentPeer(const AgentPeer&) = delete;
  AgentPeer& operator=(const AgentPeer&) = delete;

  // Starts the gRPC server and the bootstrap pipe; false (and nothing
  // running) when either cannot be set up.
  bool Start();
  void Stop();
  bool running() const { return server_ != nullptr; }
  int port() const { return port_; }

  // The message the pipe hands out (after Start: with the address).
  proto::StartUpInfo StartUpInfo() const;
  // Replaces fields of the message the pipe hands out from now on.
  void EditStartUpInfo(const std::function<void(proto::StartUpInfo&)>& edit);

  // ---- Scripting --------------------------------------------------------

  // The expected configuration: sent to every open check-in stream now and
  // to every stream that opens later.
  void SetExpected(const proto::CheckinExpected& expected);
  // Writes a request on the open actions stream (once one has announced
  // itself); requests wait in order until then.
  void SendAction(const proto::ActionRequest& request);

  // ---- Records ----------------------------------------------------------

  std::vector<proto::CheckinObserved> Observed() const;
  std::vector<proto::ActionResponse> ActionResponses() const;
  // Check-in and actions streams opened so far, and bootstrap clients served.
  int CheckinStreams() const;
  int ActionStreams() const;
  int BootstrapClients() const;
  // Waits (real time) until `condition` holds; it runs under the record
  // lock, so it reads the records through the arguments. False on time-out.
  using RecordCondition = std::function<bool(const std::vector<proto::CheckinObserved>& observed,
                                             const std::vector<proto::ActionResponse>& responses)>;
  bool WaitFor(const RecordCondition& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  class Service;
  void BootstrapLoopWith(winemu::HANDLE pipe);

  const AgentPeerOptions options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::thread bootstrap_thread_;
  std::atomic<bool> bootstrap_stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  proto::StartUpInfo startup_;                    // guarded by mutex_
  std::vector<proto::CheckinObserved> observed_;  // guarded by mutex_
  std::vector<proto::ActionResponse> responses_;  // guarded by mutex_
  int bootstrap_clients_ = 0;                     // guarded by mutex_
};

}  // namespace tktest

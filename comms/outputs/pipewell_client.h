// Comms::PipewellClient: the output client of the log pipeline. It delivers
// batches over one long-lived TCP or TLS connection (the transport sockets
// of transport_socket.h) with the pipeline's framed protocol: a window
// frame announcing N documents, one zlib-compressed frame holding N JSON
// data frames with sequence numbers 1 to N, and acknowledgement frames from
// the server carrying the highest sequence number received. Each document
// carries its data stream name in an "@metadata" object for routing. After
// any failure the client moves to its next host and keeps the whole batch
// for the next call (a partly acknowledged window is sent again in full).
//
// Acknowledgements are read as a byte stream: a frame split over several
// reads is put together, and several frames in one read are taken one by
// one.
//
// Created by the comms plugin's client factory for output type 2 and used
// by the bulk consumer; the output-test command builds one per host.
// Thread-safety: one thread at a time (the bulk consumer's, or the test
// command's); the session has no lock. The base lock guards the
// connection-trust fields only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comms/client_iface.h"
#include "comms/transports/transport_socket.h"
#include "document/buffer.h"
#include "policy/sections/operation/comms_settings.h"

namespace Comms {

// Frame layout: version '2', a type byte, then big-endian u32 fields.
inline constexpr uint8_t kPipewellVersion = '2';
inline constexpr uint8_t kPipewellWindow = 'W';
inline constexpr uint8_t kPipewellJson = 'J';
inline constexpr uint8_t kPipewellCompressed = 'C';
inline constexpr uint8_t kPipewellAck = 'A';

// The JSON payload of one data frame: the body without its closing brace,
// then ,"@metadata": { "index": "<escaped index>" } }.
std::string PipewellPayload(const DataStreamDocument& document);

class PipewellClient final : public ClientIface {
 public:
  // Data frames of one window stop growing past this many bytes (the
  // document that crosses the line is still included).
  static constexpr size_t kMaxWindowBytes = 10485760;
  static constexpr size_t kMaxAcks = 120;
  static constexpr size_t kAckReadBytes = 512;
  // Connect time-outs, seconds: each next one is tried after a time-out.
  static constexpr int kConnectTimeouts[] = {3, 7, 15, 30};

  class PipewellClientSession {
   public:
    explicit PipewellClientSession(const PolicyComms::PipewellConfig& config);

    const std::string& CurrentHostText() const { return hosts[currentHost]; }
    // A new connection to the current host (the old one released). The
    // socket's status after the time-out ladder.
    NimboStatus Connect();
    // Writes the whole buffer, connecting first when needed. kStatusInvalidParameter empty,
    // kStatusIOError short write, or the socket's failure.
    NimboStatus SendBuffer(const Buffer& buffer);
    // One acknowledgement: kStatusInvalidOrUnpermittedStateEncountered without a connection,
    // kStatusInvalidVersion for a frame of another version or type,
    // kStatusCouldNotCreateAValidResponse for a connection that ended inside a frame, or the
    // socket's failure (kStatusTimeoutOccurred after 30 s, kStatusUnableToConnectToOutputServer
    // closed).
    NimboStatus ReadAck(uint32_t& sequence);
    // One window (window frame and compressed frame) from the front of the
    // batch; `count` documents went in. kStatusInvalidParameter or kStatusFailureCompressingPayload
    // from the compression.
    NimboStatus BuildFrames(const std::vector<DocumentHandle>& batch, Buffer& frames,
                            uint32_t& count);
    // Sends one window and reads acknowledgements until it is complete.
    // kStatusSendFailure for an acknowledgement beyond the window or 120 that never
    // complete it.
    NimboStatus SendBatch(const std::vector<DocumentHandle>& batch, uint32_t& last_ack);
    // The probe: an empty window. False (and the next host) on failure.
    bool CheckAlive(int32_t& status, std::string& error_detail);
    // Releases the connection and moves to the next host, round robin.
    void SelectNextHost();

    std::shared_ptr<Transport::SocketIface> socket;
    Transport::Vodazere endpoint;
    std::vector<std::string> hosts;
    uint64_t currentHost = 0;
    uint64_t bulkMaxSize = 0;
    int16_t compressionLevel = 0;

   private:
    void DropConnection();
    // Bytes received but not yet taken as acknowledgement frames.
    std::vector<uint8_t> pending_;
  };

  // Empty (kStatusInvalidConfiguration traced) when `config` has no hosts.
  static std::shared_ptr<ClientIface> Create(const PolicyComms::PipewellConfig& config);

  explicit PipewellClient(const PolicyComms::PipewellConfig& config);
  ~PipewellClient() override = default;

  bool IsAlive(int32_t& status) override;
  bool IsAlive(uint32_t& http_status) override;
  std::string Name() override { return "Pipewell"; }
  int32_t OutputType() override { return kClientPipewell; }
  void NextHost() override { session->SelectNextHost(); }
  unsigned CurrentHost() override { return static_cast<unsigned>(session->currentHost); }
  unsigned HostCount() override { return static_cast<unsigned>(session->hosts.size()); }
  unsigned BulkMaxSize() override { return static_cast<unsigned>(session->bulkMaxSize); }
  // The host in use.
  std::string Destination() override {
    return session->hosts.empty() ? std::string() : DisplayAddress(session->CurrentHostText());
  }
  // One window. 0 with the acknowledged documents moved to `sent` (the
  // rest of the batch stays); otherwise the failure, nothing moved, and the
  // next host chosen. kStatusInvalidParameter for an empty batch or a non-empty `sent`.
  NimboStatus Send(std::vector<DocumentHandle>& batch, std::vector<DocumentHandle>& sent,
                   std::string& last_document_id) override;

  std::shared_ptr<PipewellClientSession> session;
};

// The client creator of the log-pipeline output (kStatusInvalidConfiguration without hosts).
NimboStatus CreatePipewellClient(const PolicyComms::CommsSettings& settings,
                                 std::shared_ptr<ClientIface>& out);

}  // namespace Comms

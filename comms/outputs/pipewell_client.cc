#include "comms/outputs/pipewell_client.h"

#include <cstring>
#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"

namespace Comms {

namespace {

// ,"@metadata": { "index": "
constexpr std::string_view kMetadataOpen = ",\"@metadata\": { \"index\": \"";
// "} }
constexpr std::string_view kMetadataClose = "\"} }";

NimboStatus Traced(NimboStatus status) {
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

void PutU32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t GetU32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

void AppendHeader(Buffer& out, uint8_t type, uint32_t value) {
  uint8_t header[6] = {kPipewellVersion, type};
  PutU32(header + 2, value);
  out.Append(header, sizeof(header));
}

void Offer(const DataStreamDocument& document, std::string& last_document_id) {
  if (document.isLogs && (last_document_id.empty() || document.id > last_document_id)) {
    last_document_id = document.id;
  }
}

}  // namespace

std::string PipewellPayload(const DataStreamDocument& document) {
  std::string_view head(document.body);
  if (!head.empty()) head.remove_suffix(1);
  std::string escaped;
  const size_t extra = StringLib::JsonEscapeExtra(document.index.data(), document.index.size());
  if (!document.index.empty() && StringLib::EscapeJson(document.index.data(), document.index.size(),
                                                       extra, escaped) != kStatusSuccess) {
    escaped.clear();
  }
  // An empty object ("{}") takes the metadata as its only member.
  std::string_view open = kMetadataOpen;
  if (head.empty() || head.back() == '{') open.remove_prefix(1);
  std::string payload;
  payload.reserve(head.size() + open.size() + escaped.size() + kMetadataClose.size() + 1);
  if (head.empty()) payload.push_back('{');
  payload.append(head);
  payload.append(open);
  payload.append(escaped);
  payload.append(kMetadataClose);
  return payload;
}

// ---- Session ----------------------------------------------------------------

PipewellClient::PipewellClientSession::PipewellClientSession(
    const PolicyComms::PipewellConfig& config)
    : hosts(config.hosts),
      bulkMaxSize(config.bulkMaxSize),
      compressionLevel(config.compressionLevel) {
  endpoint.tls = config.tls;
}

void PipewellClient::PipewellClientSession::DropConnection() {
  socket.reset();
  pending_.clear();
}

NimboStatus PipewellClient::PipewellClientSession::Connect() {
  TK_LOG(kLogDebug, "Attempting to setup %s connection to Pipewell server at %s",
         endpoint.tls.enabled ? "encrypted" : "unencrypted", CurrentHostText().c_str());
  endpoint.host = CurrentHostText();
  DropConnection();
  socket = Transport::MakeSocket(endpoint);
  NimboStatus status = kStatusTimeoutOccurred;
  for (int timeout : kConnectTimeouts) {
    status = socket->Connect(timeout);
    if (status != kStatusTimeoutOccurred) break;
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to connect to Pipewell server at %s: %s", CurrentHostText().c_str(),
           NimboStatusToString(status));
    return Traced(status);
  }
  TK_LOG(kLogDebug, "Successfully connected to Pipewell server at %s", CurrentHostText().c_str());
  return kStatusSuccess;
}

NimboStatus PipewellClient::PipewellClientSession::SendBuffer(const Buffer& buffer) {
  if (buffer.Empty()) return Traced(kStatusInvalidParameter);
  if (!socket || !socket->IsConnected()) {
    const NimboStatus status = Connect();
    if (status != kStatusSuccess) return status;
  }
  size_t written = 0;
  const NimboStatus status = socket->Send(buffer.Data(), buffer.Size(), &written);
  if (status != kStatusSuccess) return Traced(status);
  if (written != buffer.Size()) return Traced(kStatusIOError);
  return kStatusSuccess;
}

NimboStatus PipewellClient::PipewellClientSession::ReadAck(uint32_t& sequence) {
  if (!socket || !socket->IsConnected()) {
    return Traced(kStatusInvalidOrUnpermittedStateEncountered);
  }
  while (pending_.size() < 6) {
    uint8_t chunk[kAckReadBytes];
    size_t received = 0;
    const NimboStatus status = socket->Receive(chunk, sizeof(chunk), &received);
    if (status != kStatusSuccess) {
      // A connection that ends half-way through a frame sent a malformed
      // answer.
      if (status == kStatusUnableToConnectToOutputServer && !pending_.empty()) {
        return Traced(kStatusCouldNotCreateAValidResponse);
      }
      return Traced(status);
    }
    pending_.insert(pending_.end(), chunk, chunk + received);
  }
  if (pending_[0] != kPipewellVersion || pending_[1] != kPipewellAck) {
    pending_.clear();
    return Traced(kStatusInvalidVersion);
  }
  sequence = GetU32(pending_.data() + 2);
  pending_.erase(pending_.begin(), pending_.begin() + 6);
  return kStatusSuccess;
}

NimboStatus PipewellClient::PipewellClientSession::BuildFrames(
    const std::vector<DocumentHandle>& batch, Buffer& frames, uint32_t& count) {
  count = 0;
  Buffer data;
  for (const DocumentHandle& document : batch) {
    if (count >= bulkMaxSize) {
      TK_LOG(kLogDebug, "Not sending all documents; count (%u) exceeded max count (%lu)", count,
             static_cast<unsigned long>(bulkMaxSize));
      break;
    }
    if (data.Size() > kMaxWindowBytes) {
      TK_LOG(kLogDebug, "Not sending all documents; size (%zu) exceeded max size (%zu)",
             data.Size(), kMaxWindowBytes);
      break;
    }
    const std::string payload = PipewellPayload(*document);
    AppendHeader(data, kPipewellJson, count + 1);
    uint8_t length[4];
    PutU32(length, static_cast<uint32_t>(payload.size()));
    data.Append(length, sizeof(length));
    data.Append(payload.data(), payload.size());
    ++count;
  }
  Buffer compressed;
  const NimboStatus status = CompressLib::CompressBuffer(data, compressed, compressionLevel);
  if (status != kStatusSuccess) return Traced(status);
  frames.Clear();
  AppendHeader(frames, kPipewellWindow, count);
  AppendHeader(frames, kPipewellCompressed, static_cast<uint32_t>(compressed.Size()));
  frames.Append(compressed.Data(), compressed.Size());
  TK_LOG(kLogTrace,
         "Pipewell batch processed: document count: %u, uncompressed size: %zu, compressed size: "
         "%zu, compression level: %u, bulk max size: %zu",
         count, data.Size(), compressed.Size(), static_cast<unsigned>(compressionLevel),
         static_cast<size_t>(bulkMaxSize));
  return kStatusSuccess;
}

NimboStatus PipewellClient::PipewellClientSession::SendBatch(
    const std::vector<DocumentHandle>& batch, uint32_t& last_ack) {
  Buffer frames;
  uint32_t count = 0;
  NimboStatus status = BuildFrames(batch, frames, count);
  if (status != kStatusSuccess) return status;
  TK_LOG(kLogDebug, "Attempting to send %u documents to pipewell", count);
  status = SendBuffer(frames);
  if (status != kStatusSuccess) return status;
  for (size_t i = 0; i < kMaxAcks; ++i) {
    uint32_t sequence = 0;
    status = ReadAck(sequence);
    if (status != kStatusSuccess) return status;
    if (sequence > count) {
      TK_LOG(kLogDebug, "Invalid sequence number received (seq=%d, expected=%d)",
             static_cast<int>(sequence), static_cast<int>(count));
      return Traced(kStatusSendFailure);
    }
    last_ack = sequence;
    if (sequence == count) return kStatusSuccess;
  }
  return Traced(kStatusSendFailure);
}

bool PipewellClient::PipewellClientSession::CheckAlive(int32_t& status, std::string& error_detail) {
  Buffer probe;
  AppendHeader(probe, kPipewellWindow, 0);
  status = SendBuffer(probe);
  if (status == kStatusSuccess) return true;
  if (socket) error_detail = socket->LastErrorText();
  TK_LOG(kLogDebug, "Pipewell IsAlive check failed, choosing next host");
  SelectNextHost();
  return false;
}

void PipewellClient::PipewellClientSession::SelectNextHost() {
  DropConnection();
  if (!hosts.empty()) currentHost = (currentHost + 1) % hosts.size();
}

// ---- Client -----------------------------------------------------------------

std::shared_ptr<ClientIface> PipewellClient::Create(const PolicyComms::PipewellConfig& config) {
  if (config.hosts.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidConfiguration);
    return nullptr;
  }
  return std::make_shared<PipewellClient>(config);
}

PipewellClient::PipewellClient(const PolicyComms::PipewellConfig& config)
    : session(std::make_shared<PipewellClientSession>(config)) {}

bool PipewellClient::IsAlive(int32_t& status) {
  std::string detail;
  return session->CheckAlive(status, detail);
}

bool PipewellClient::IsAlive(uint32_t& http_status) {
  http_status = 0;
  int32_t status = 0;
  std::string detail;
  return session->CheckAlive(status, detail);
}

NimboStatus PipewellClient::Send(std::vector<DocumentHandle>& batch,
                                 std::vector<DocumentHandle>& sent, std::string& last_document_id) {
  NimboStatus status = kStatusSuccess;
  uint32_t acknowledged = 0;
  if (batch.empty() || !sent.empty()) {
    status = kStatusInvalidParameter;
  } else {
    status = session->SendBatch(batch, acknowledged);
    if (status == kStatusSuccess) {
      TK_LOG(kLogDebug, "Documents received by pipewell, last acknowledged sequence: %u",
             acknowledged);
      if (acknowledged > batch.size()) {
        TK_LOG(kLogError,
               "Pipewell comms invalid state, last acknowledged sequence (%u) is greater than "
               "send queue size (%zu)",
               acknowledged, batch.size());
        status = kStatusSendFailure;
      }
    }
  }
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    NextHost();
    return status;
  }
  sent.insert(sent.end(), batch.begin(), batch.begin() + acknowledged);
  batch.erase(batch.begin(), batch.begin() + acknowledged);
  for (const DocumentHandle& document : sent) Offer(*document, last_document_id);
  return kStatusSuccess;
}

NimboStatus CreatePipewellClient(const PolicyComms::CommsSettings& settings,
                                 std::shared_ptr<ClientIface>& out) {
  out = PipewellClient::Create(settings.pipewell);
  return out ? kStatusSuccess : kStatusInvalidConfiguration;
}

}  // namespace Comms

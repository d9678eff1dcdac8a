#include "testing/agent_peer.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "winemu/base/event.h"
#include "winemu/base/handles.h"
#include "winemu/ipc/named_pipe.h"

namespace tktest {
namespace {

constexpr char16_t kBootstrapPipe[] = u"\\\\.\\pipe\\.qorp.sock";
// Pipe messages are sent in pieces no larger than this.
constexpr size_t kPipeChunk = 32768;
constexpr auto kPoll = std::chrono::milliseconds(20);

}  // namespace

// The gRPC service. Each stream has a reader thread that records what the
// endpoint sends, while the handler's own thread writes what is scripted.
class AgentPeer::Service final : public proto::TarnvikAgent::Service {
 public:
  explicit Service(AgentPeer& peer) : peer_(peer) {}

  void Begin() {
    std::lock_guard<std::mutex> hold(peer_.mutex_);
    stopping_ = false;
  }
  void End() {
    std::lock_guard<std::mutex> hold(peer_.mutex_);
    stopping_ = true;
    peer_.changed_.notify_all();
  }

  void SetExpected(const proto::CheckinExpected& expected) {
    std::lock_guard<std::mutex> hold(peer_.mutex_);
    expected_.CopyFrom(expected);
    ++expected_version_;
    peer_.changed_.notify_all();
  }

  void SendAction(const proto::ActionRequest& request) {
    std::lock_guard<std::mutex> hold(peer_.mutex_);
    pending_actions_.push_back(request);
    peer_.changed_.notify_all();
  }

  int checkin_streams() const { return checkin_streams_; }
  int action_streams() const { return action_streams_; }

  grpc::Status Checkin(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<proto::StateExpected, proto::StateObserved>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "the old check-in is not served");
  }

  grpc::Status CheckinV2(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<proto::CheckinExpected, proto::CheckinObserved>* stream) override {
    bool reader_done = false;
    {
      std::lock_guard<std::mutex> hold(peer_.mutex_);
      ++checkin_streams_;
      peer_.changed_.notify_all();
    }
    std::thread reader([&] {
      proto::CheckinObserved observed;
      while (stream->Read(&observed)) {
        std::lock_guard<std::mutex> hold(peer_.mutex_);
        peer_.observed_.push_back(observed);
        peer_.changed_.notify_all();
      }
      std::lock_guard<std::mutex> hold(peer_.mutex_);
      reader_done = true;
      peer_.changed_.notify_all();
    });
    uint64_t sent_version = 0;
    std::unique_lock<std::mutex> hold(peer_.mutex_);
    for (;;) {
      peer_.changed_.wait_for(hold, kPoll, [&] {
        return stopping_ || reader_done || expected_version_ != sent_version;
      });
      if (stopping_ || reader_done || context->IsCancelled()) break;
      if (expected_version_ == sent_version) continue;
      proto::CheckinExpected copy;
      copy.CopyFrom(expected_);
      sent_version = expected_version_;
      hold.unlock();
      const bool written = stream->Write(copy);
      hold.lock();
      if (!written) break;
    }
    hold.unlock();
    context->TryCancel();
    reader.join();
    return grpc::Status::OK;
  }

  grpc::Status Actions(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<proto::ActionRequest, proto::ActionResponse>* stream) override {
    bool reader_done = false;
    bool announced = false;
    {
      std::lock_guard<std::mutex> hold(peer_.mutex_);
      ++action_streams_;
      peer_.changed_.notify_all();
    }
    std::thread reader([&] {
      proto::ActionResponse response;
      while (stream->Read(&response)) {
        std::lock_guard<std::mutex> hold(peer_.mutex_);
        if (response.id() == "init") announced = true;
        peer_.responses_.push_back(response);
        peer_.changed_.notify_all();
      }
      std::lock_guard<std::mutex> hold(peer_.mutex_);
      reader_done = true;
      peer_.changed_.notify_all();
    });
    std::unique_lock<std::mutex> hold(peer_.mutex_);
    for (;;) {
      peer_.changed_.wait_for(hold, kPoll, [&] {
        return stopping_ || reader_done || (announced && !pending_actions_.empty());
      });
      if (stopping_ || reader_done || context->IsCancelled()) break;
      if (!announced || pending_actions_.empty()) continue;
      proto::ActionRequest request = std::move(pending_actions_.front());
      pending_actions_.pop_front();
      hold.unlock();
      const bool written = stream->Write(request);
      hold.lock();
      if (!written) {
        pending_actions_.push_front(std::move(request));
        break;
      }
    }
    hold.unlock();
    context->TryCancel();
    reader.join();
    return grpc::Status::OK;
  }

 private:
  AgentPeer& peer_;
  // All guarded by peer_.mutex_.
  bool stopping_ = false;
  proto::CheckinExpected expected_;
  uint64_t expected_version_ = 0;
  std::deque<proto::ActionRequest> pending_actions_;
  int checkin_streams_ = 0;
  int action_streams_ = 0;
};

AgentPeer::AgentPeer(AgentPeerOptions options)
    : options_(std::move(options)), service_(std::make_unique<Service>(*this)) {
  const TestCertificates& certificates = *options_.certificates;
  const TestIdentity* client = certificates.Find(options_.client_identity);
  startup_.set_token(options_.token);
  startup_.set_server_name(options_.server_name);
  startup_.set_ca_cert(certificates.ca.cert_pem);
  if (client != nullptr) {
    startup_.set_peer_cert(client->cert_pem);
    startup_.set_peer_key(client->key_pem);
  }
  startup_.mutable_agent_info()->set_version(options_.agent_version);
  startup_.add_services(proto::CheckinV2);
}

AgentPeer::~AgentPeer() { Stop(); }

bool AgentPeer::Start() {
  if (server_ != nullptr) return true;
  const TestCertificates& certificates = *options_.certificates;
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = certificates.ca.cert_pem;
  tls.pem_key_cert_pairs.push_back({certificates.server.key_pem, certificates.server.cert_pem});

  service_->Begin();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port == 0) {
    server_.reset();
    return false;
  }
  port_ = port;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    startup_.set_addr("127.0.0.1:" + std::to_string(port_));
  }
  if (options_.serve_bootstrap) {
    bootstrap_stop_ = false;
    // The pipe exists before Start returns, so that a client started right
    // after finds it.
    winemu::HANDLE pipe = winemu::CreateNamedPipeW(
        kBootstrapPipe, winemu::PIPE_ACCESS_OUTBOUND | winemu::FILE_FLAG_OVERLAPPED_PIPE,
        winemu::PIPE_TYPE_MESSAGE | winemu::PIPE_READMODE_MESSAGE | winemu::PIPE_WAIT,
        winemu::PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
    if (pipe == winemu::INVALID_HANDLE_VALUE) {
      Stop();
      return false;
    }
    bootstrap_thread_ = std::thread([this, pipe] { BootstrapLoopWith(pipe); });
  }
  return true;
}

void AgentPeer::BootstrapLoopWith(winemu::HANDLE pipe) {
  winemu::HANDLE event = winemu::CreateEventW(nullptr, true, false, nullptr);
  while (!bootstrap_stop_.load()) {
    (void)winemu::ResetEvent(event);
    winemu::OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    bool connected = winemu::ConnectNamedPipe(pipe, &overlapped);
    if (!connected) {
      const winemu::DWORD error = winemu::GetLastError();
      if (error == winemu::ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (error == winemu::ERROR_IO_PENDING) {
        while (!bootstrap_stop_.load()) {
          if (winemu::WaitForSingleObject(event, 20) == winemu::WAIT_OBJECT_0) {
            connected = true;
            break;
          }
        }
      } else {
        break;
      }
    }
    if (!connected) break;
    std::string wire;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++bootstrap_clients_;
      (void)startup_.SerializeToString(&wire);
      changed_.notify_all();
    }
    if (options_.silent_bootstrap) {
      while (!bootstrap_stop_.load()) std::this_thread::sleep_for(kPoll);
    } else {
      for (size_t offset = 0; offset < wire.size(); offset += kPipeChunk) {
        const size_t length = std::min(kPipeChunk, wire.size() - offset);
        winemu::DWORD written = 0;
        winemu::PipeWait wait;
        wait.timeout_ms = 5000;
        if (!winemu::WritePipe(pipe, wire.data() + offset, static_cast<winemu::DWORD>(length),
                               &written, wait)) {
          break;
        }
      }
      winemu::PipeWait wait;
      wait.timeout_ms = 5000;
      (void)winemu::FlushPipe(pipe, wait);
    }
    (void)winemu::DisconnectNamedPipe(pipe);
  }
  (void)winemu::CloseHandle(event);
  (void)winemu::CloseHandle(pipe);
}

void AgentPeer::Stop() {
  if (bootstrap_thread_.joinable()) {
    bootstrap_stop_ = true;
    bootstrap_thread_.join();
  }
  if (server_ != nullptr) {
    service_->End();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
}

proto::StartUpInfo AgentPeer::StartUpInfo() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return startup_;
}

void AgentPeer::EditStartUpInfo(const std::function<void(proto::StartUpInfo&)>& edit) {
  std::lock_guard<std::mutex> hold(mutex_);
  edit(startup_);
}

void AgentPeer::SetExpected(const proto::CheckinExpected& expected) {
  service_->SetExpected(expected);
}

void AgentPeer::SendAction(const proto::ActionRequest& request) { service_->SendAction(request); }

std::vector<proto::CheckinObserved> AgentPeer::Observed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return observed_;
}

std::vector<proto::ActionResponse> AgentPeer::ActionResponses() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return responses_;
}

int AgentPeer::CheckinStreams() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return service_->checkin_streams();
}

int AgentPeer::ActionStreams() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return service_->action_streams();
}

int AgentPeer::BootstrapClients() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bootstrap_clients_;
}

bool AgentPeer::WaitFor(const RecordCondition& condition, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] { return condition(observed_, responses_); });
}

}  // namespace tktest

// Fuzz target of the local command channel's request frames: the input is
// one pipe message, as any local process may send it to the running
// command server. The server (the "serviceComms" plugin, started once,
// with a handler on every command id that echoes its request) must answer
// a well-formed request (version 1, a command id of 1 to 13, a body of
// exactly the declared length) with the handler's reply, and drop any
// other message unanswered, going on to serve the next client.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "winemu/ipc/named_pipe.h"

namespace {

using tkfuzz::Check;

// The path of the server's socket, once the server runs.
const std::string& ServerSocket() {
  static const std::string path = [] {
    (void)tkfuzz::ScratchSandbox();
    for (int id = ServiceCommsLib::kMinCommandId; id <= ServiceCommsLib::kMaxCommandId; ++id) {
      Check(ServiceComms::RegisterHandler(id, [](const std::string& request, std::string& reply) {
              reply = request;
              return kStatusSuccess;
            }) == kStatusSuccess);
    }
    Check(ServiceComms::PluginStart() == kStatusSuccess);
    // The server's threads are stopped before the program's statics go.
    std::atexit([] { ServiceComms::PluginStop(); });
    std::string socket_path;
    Check(winemu::PipeNameToSocketPath(ServiceCommsLib::CurrentPipeName().c_str(), &socket_path));
    return socket_path;
  }();
  return path;
}

int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Check(path.size() < sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  Check(fd >= 0);
  // As the channel's client does: a full queue of clients is waited out.
  for (int attempt = 0;; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (errno != EAGAIN && errno != EINTR) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      Check(false);
    }
    Check(attempt < 60000);
    ::usleep(1000);
  }
}

// The server's answer: the reply message, or nothing when it closed the
// connection without one. A server that does neither within a minute is
// stuck, which the check reports. (The fuzzer's timer interrupts waits: an
// interrupted one goes on.)
bool Answer(int fd, std::string* reply) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Check(left.count() > 0);
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    Check(polled == 1);
    reply->assign(70000, '\0');
    const ssize_t got = ::recv(fd, reply->data(), reply->size(), 0);
    if (got < 0 && errno == EINTR) continue;
    Check(got >= 0);
    reply->resize(static_cast<size_t>(got));
    return got > 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ServerSocket();
  const int fd = Connect(path);
  const std::string message(reinterpret_cast<const char*>(data), size);
  if (!message.empty()) {
    ssize_t sent;
    do {
      sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    Check(sent == static_cast<ssize_t>(message.size()));
  } else {
    ::shutdown(fd, SHUT_WR);  // a client that goes away unheard
  }
  const bool well_formed =
      size >= ServiceCommsLib::kRequestHeaderSize && data[0] == ServiceCommsLib::kFrameVersion &&
      data[3] >= ServiceCommsLib::kMinCommandId && data[3] <= ServiceCommsLib::kMaxCommandId &&
      static_cast<size_t>(data[1] | (data[2] << 8)) + ServiceCommsLib::kRequestHeaderSize == size;
  std::string reply;
  const bool answered = Answer(fd, &reply);
  Check(answered == well_formed);
  if (answered) {
    const std::string body = message.substr(ServiceCommsLib::kRequestHeaderSize);
    Check(reply.size() == ServiceCommsLib::kReplyHeaderSize + body.size());
    Check(static_cast<uint8_t>(reply[0]) == ServiceCommsLib::kFrameVersion);
    Check((static_cast<uint8_t>(reply[1]) | (static_cast<uint8_t>(reply[2]) << 8)) ==
          static_cast<int>(body.size()));
    Check(reply.compare(3, 4, std::string(4, '\0')) == 0);  // the handler's status: 0
    Check(reply.compare(ServiceCommsLib::kReplyHeaderSize, std::string::npos, body) == 0);
  }
  ::close(fd);
  // The request's dispatch thread ("ServiceCommsDispatchInstance", cut to
  // the system's 15 bytes) has gone all the way out before the next input:
  // it frees the connection and its buffers after the answer (or the close)
  // the client saw.
  tkfuzz::AwaitThreadsEnded(0, "ServiceCommsDis");
  return 0;
}

// The injection socket of the emulated providers.
#include "winemu/etw/etw_injection.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "winemu/base/fd_reader.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/seqpacket_client.h"

namespace winemu {
namespace {

// Carries single events over a local socket into EtwEmit and brings back how many sessions queued
// them. On the client side, EtwInjectEvent encodes an event, sends it and waits for a fixed-size
// answer. On the listener side, Start registers the listening socket with the process's reader,
// Accept registers each connection, and ServePacket decodes, emits and answers. The connection map
// and the stop flag are shared by the reader's callbacks and Stop under one lock, which settles
// who closes a connection's descriptor.
constexpr uint32_t kMagic = 0x49454B54;  // "TKEI"
constexpr uint16_t kVersion = 1;
// More than any event of the providers needs; a longer packet is malformed.
constexpr size_t kMaxUserData = 0xFFFF;
// With both limits reached, a packet is 96 + 192 * 8 + 65535 = 67167 bytes.
constexpr size_t kMaxFrames = 192;

// The fixed part of a packet; the stack (stackCount 64-bit words) and the
// user data (userDataLength bytes) follow it.
struct InjectionHead {
  uint32_t magic;
  uint16_t version;
  uint16_t stackCount;
  GUID provider;
  EVENT_DESCRIPTOR descriptor;
  uint32_t processId;
  uint32_t threadId;
  int64_t timeStamp;
  uint16_t flags;
  uint16_t reserved;
  uint32_t userDataLength;
  uint64_t stackMatchId;
  uint64_t processStartKey;
  GUID activityId;
};
// The struct's bytes are the wire format, so its fields are ordered to leave no padding; a changed
// layout needs a new kVersion on both ends.
static_assert(sizeof(InjectionHead) == 96);

struct AnswerPacket {
  uint32_t magic;
  int32_t status;
  uint32_t sessions;
};

}  // namespace

// The pid keeps programs under one sandbox root apart; a client in another process must build the
// path with the listener's pid, not call this.
std::string EtwInjectionSocketPath() {
  return SandboxRoot() + "/etw-" + std::to_string(::getpid()) + "/injection";
}

std::string EncodeEtwInjection(const GUID& provider, const EtwEmitRecord& record) {
  InjectionHead head{};
  head.magic = kMagic;
  head.version = kVersion;
  // Clamped before the narrowing cast, so the count in the head matches the frames appended below;
  // a stack of 200 frames goes out as its first 192.
  head.stackCount = static_cast<uint16_t>(std::min(record.stack.size(), kMaxFrames));
  head.provider = provider;
  head.descriptor = record.descriptor;
  head.processId = record.processId;
  head.threadId = record.threadId;
  head.timeStamp = record.timeStamp;
  head.flags = record.flags;
  head.userDataLength = static_cast<uint32_t>(std::min(record.userData.size(), kMaxUserData));
  head.stackMatchId = record.stackMatchId;
  head.processStartKey = record.processStartKey;
  head.activityId = record.activityId;
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  out.append(reinterpret_cast<const char*>(record.stack.data()),
             head.stackCount * sizeof(uint64_t));
  out.append(record.userData.data(), head.userDataLength);
  return out;
}

bool DecodeEtwInjection(const uint8_t* data, size_t size, GUID* provider, EtwEmitRecord* record) {
  InjectionHead head{};
  if (data == nullptr || size < sizeof head) return false;
  // Copied out rather than cast in place, as the buffer need not be aligned for 64-bit fields.
  std::memcpy(&head, data, sizeof head);
  if (head.magic != kMagic || head.version != kVersion || head.stackCount > kMaxFrames ||
      head.userDataLength > kMaxUserData) {
    return false;
  }
  const size_t stack_bytes = size_t{head.stackCount} * sizeof(uint64_t);
  // The size must match exactly, so trailing bytes are refused too: 2 frames and 10 bytes of user
  // data need 96 + 16 + 10 = 122. Both lengths are already bounded here, so the sum cannot
  // overflow.
  if (size != sizeof head + stack_bytes + head.userDataLength) return false;
  *provider = head.provider;
  EtwEmitRecord out;
  out.descriptor = head.descriptor;
  out.processId = head.processId;
  out.threadId = head.threadId;
  out.timeStamp = head.timeStamp;
  out.flags = head.flags;
  out.stackMatchId = head.stackMatchId;
  out.processStartKey = head.processStartKey;
  out.activityId = head.activityId;
  out.stack.resize(head.stackCount);
  if (stack_bytes != 0) std::memcpy(out.stack.data(), data + sizeof head, stack_bytes);
  out.userData.assign(reinterpret_cast<const char*>(data + sizeof head + stack_bytes),
                      head.userDataLength);
  *record = std::move(out);
  return true;
}

EtwInjectionListener::~EtwInjectionListener() { Stop(); }

// While already listening this returns true and keeps the first path, whatever path is passed.
bool EtwInjectionListener::Start(const std::string& path) {
  if (listener_ >= 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the zeroed address supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash != 0) {
    const std::string directory = path.substr(0, slash);
    // Only the last directory is created, so its parent must exist; one left from an earlier run
    // is accepted.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking: a wake that finds no connection must not hold the reader.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  (void)::unlink(path.c_str());
  // The mask applies as bind creates the socket file, so group and others never have access to it,
  // not even briefly.
  const mode_t previous = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd, 8) != 0) {
    ::close(fd);
    if (bound) (void)::unlink(path.c_str());
    return false;
  }
  path_ = path;
  // Set before the source is added, because Accept may run on the reader at once and uses
  // listener_.
  listener_ = fd;
  stopping_ = false;
  if (!FdReader::Process().Add(
          "EtwInjection", fd, EPOLLIN, -1,
          [this](uint32_t) {
            Accept();
            return -1;
          },
          &listener_source_)) {
    ::close(fd);
    listener_ = -1;
    (void)::unlink(path.c_str());
    return false;
  }
  return true;
}

void EtwInjectionListener::Stop() {
  if (listener_ < 0) return;
  // No accept after this; then every connection's source, each waiting for
  // a packet in progress.
  FdReader::Process().Remove(listener_source_);
  std::map<FdReader::SourceId, int> connections;
  {
    // The map is emptied under the lock but the sources are removed outside it: Remove waits for a
    // running ServePacket, which may itself need the lock to finish.
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    connections.swap(connections_);
  }
  for (const auto& [source, fd] : connections) {
    FdReader::Process().Remove(source);
    ::close(fd);
  }
  ::close(listener_);
  listener_ = -1;
  (void)::unlink(path_.c_str());
  const size_t slash = path_.rfind('/');
  // rmdir removes only an empty directory, so one that holds other files stays.
  if (slash != std::string::npos && slash != 0) (void)::rmdir(path_.substr(0, slash).c_str());
}

void EtwInjectionListener::Accept() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  // The connection's packets are served on the reader as they come, one
  // packet a call (a sequenced packet socket is readable with a whole one).
  std::lock_guard<std::mutex> hold(lock_);
  FdReader::SourceId source = 0;
  // The lock is held from the check of stopping_ until the connection is in the map, so
  // ServePacket cannot search for an entry not yet stored.
  if (stopping_ || !FdReader::Process().Add(
                       "EtwInjection", fd, EPOLLIN, -1,
                       [this, fd](uint32_t) {
                         ServePacket(fd);
                         return -1;
                       },
                       &source)) {
    ::close(fd);
    return;
  }
  connections_[source] = fd;
}

void EtwInjectionListener::ServePacket(int fd) {
  std::vector<uint8_t> packet;
  bool open = ReceivePacket(fd, &packet);
  if (open) {
    GUID provider{};
    EtwEmitRecord record;
    // Starts as the malformed answer; a packet that fails to decode gets it unchanged, and the
    // connection stays open for the next one.
    AnswerPacket answer{kMagic, -1, 0};
    if (DecodeEtwInjection(packet.data(), packet.size(), &provider, &record)) {
      answer.status = 0;
      answer.sessions = EtwEmit(provider, record);
    }
    open = SendPacket(fd, send_lock_, &answer, sizeof answer, nullptr, 0);
  }
  if (open) return;
  // Closed by the peer (or broken): the connection ends here, unless Stop
  // took it meanwhile and closes it after this call.
  std::lock_guard<std::mutex> hold(lock_);
  // The map is keyed by source, hence the search by descriptor. If Stop has swapped the map out,
  // nothing matches and the descriptor is left to Stop, so it is closed once.
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second != fd) continue;
    FdReader::Process().Remove(it->first);  // from its own callback: no wait
    connections_.erase(it);
    ::close(fd);
    return;
  }
}

// ERROR_SUCCESS means only that an answer arrived: a malformed packet also gives it, with
// answer->status -1. On any other result *answer is left untouched.
DWORD EtwInjectEvent(const std::string& path, const GUID& provider, const EtwEmitRecord& record,
                     EtwInjectionAnswer* answer) {
  SeqPacketClient client;
  const DWORD connected = client.Connect(path);
  if (connected != ERROR_SUCCESS) return connected;
  const std::string packet = EncodeEtwInjection(provider, record);
  std::vector<uint8_t> reply;
  if (!client.Send(packet.data(), packet.size(), nullptr, 0) || !client.Receive(&reply) ||
      reply.size() != sizeof(AnswerPacket)) {
    return ERROR_BROKEN_PIPE;
  }
  AnswerPacket got{};
  std::memcpy(&got, reply.data(), sizeof got);
  if (got.magic != kMagic) return ERROR_BROKEN_PIPE;
  answer->status = got.status;
  answer->sessions = got.sessions;
  return ERROR_SUCCESS;
}

}  // namespace winemu

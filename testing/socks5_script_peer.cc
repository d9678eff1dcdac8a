#include "testing/socks5_script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tktest {

namespace {

int ListenLoopback(int backlog, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

bool ReadExactly(int fd, std::string& out, size_t length) {
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, out.data() + done, length - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Write(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Blocks until the client closes the connection (or the peer shuts it).
void Drain(int fd) {
  char sink[256];
  while (::recv(fd, sink, sizeof(sink), 0) > 0) {
  }
}

}  // namespace

Socks5ScriptPeer::Socks5ScriptPeer() {
  listen_fd_ = ListenLoopback(64, port_);
  if (listen_fd_ >= 0) acceptor_ = std::thread([this] { AcceptLoop(); });
}

Socks5ScriptPeer::~Socks5ScriptPeer() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Socks5ScriptPeer::Url(bool remote_names, const std::string& credentials) const {
  std::string url = remote_names ? "socks5h://" : "socks5://";
  if (!credentials.empty()) url += credentials + "@";
  return url + "127.0.0.1:" + std::to_string(port_);
}

void Socks5ScriptPeer::QueueScript(Socks5Script script) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripts_.push_back(std::move(script));
}

void Socks5ScriptPeer::SetDefaultScript(Socks5Script script) {
  std::lock_guard<std::mutex> hold(mutex_);
  default_script_ = std::move(script);
}

std::vector<Socks5Record> Socks5ScriptPeer::Records() {
  std::lock_guard<std::mutex> hold(mutex_);
  return records_;
}

bool Socks5ScriptPeer::WaitForConnects(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t seen = 0;
    for (const Socks5Record& record : Records()) seen += record.connect_seen ? 1 : 0;
    if (seen >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Socks5ScriptPeer::AcceptLoop() {
  while (!stop_.load()) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> hold(mutex_);
    Socks5Script script = default_script_;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    const size_t index = records_.size();
    records_.emplace_back();
    fds_.push_back(fd);
    workers_.emplace_back([this, fd, index, script] { Serve(fd, index, script); });
  }
}

void Socks5ScriptPeer::Serve(int fd, size_t index, Socks5Script script) {
  std::string bytes;
  if (!ReadExactly(fd, bytes, 2)) return;
  std::string methods;
  if (!ReadExactly(fd, methods, static_cast<uint8_t>(bytes[1]))) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    records_[index].greeting = bytes + methods;
  }
  if (script.method_reply.empty()) return Drain(fd);
  if (!Write(fd, script.method_reply)) return;
  if (script.method_reply.size() < 2) {
    // A reply cut short: the connection ends with it.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (script.method_reply.size() == 2 && script.method_reply[1] == '\x02') {
    std::string user;
    std::string password;
    if (!ReadExactly(fd, bytes, 2) || !ReadExactly(fd, user, static_cast<uint8_t>(bytes[1])) ||
        !ReadExactly(fd, bytes, 1) || !ReadExactly(fd, password, static_cast<uint8_t>(bytes[0]))) {
      return;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      records_[index].username = user;
      records_[index].password = password;
    }
    if (!Write(fd, script.auth_reply)) return;
  }
  std::string head;
  if (!ReadExactly(fd, head, 4)) return;
  const uint8_t type = static_cast<uint8_t>(head[3]);
  std::string address;
  if (type == 0x01) {
    if (!ReadExactly(fd, address, 4)) return;
  } else if (type == 0x04) {
    if (!ReadExactly(fd, address, 16)) return;
  } else if (type == 0x03) {
    if (!ReadExactly(fd, bytes, 1) || !ReadExactly(fd, address, static_cast<uint8_t>(bytes[0]))) {
      return;
    }
  } else {
    return;
  }
  std::string port;
  if (!ReadExactly(fd, port, 2)) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Socks5Record& record = records_[index];
    record.address_type = type;
    record.address = address;
    record.port =
        static_cast<uint16_t>((static_cast<uint8_t>(port[0]) << 8) | static_cast<uint8_t>(port[1]));
    record.connect_seen = true;
  }
  if (!Write(fd, script.connect_reply) || script.close_after_connect) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  Drain(fd);
}

UnansweredPort::UnansweredPort() {
  // A listen queue of one that is already taken: the kernel drops every
  // further connection request, so connects stay pending.
  listen_fd_ = ListenLoopback(0, port_);
  if (listen_fd_ < 0) {
    port_ = 0;
    return;
  }
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  if (filler_fd_ < 0 ||
      ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    port_ = 0;
  }
}

UnansweredPort::~UnansweredPort() {
  if (filler_fd_ >= 0) ::close(filler_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace tktest

// A small RFC 3161 time-stamp authority for the signing of test fixtures:
// an HTTP listener on 127.0.0.1 (a port the system picks) that answers
// each POSTed time-stamp query with the reply of `openssl ts -reply`, run
// in the fixture directory with its TSA configuration. Test-only; Start and
// Stop belong to one thread, the listener runs on its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace codesig_test {

// Start sets up the listening socket and hands it to a thread running Serve, which takes one
// client at a time and lets Answer do the whole exchange. The directory must be an absolute path:
// file names built from it are used again after the command has changed into it.
class TimeStampResponder {
 public:
  explicit TimeStampResponder(std::string dir) : dir_(std::move(dir)) {}
  ~TimeStampResponder() { Stop(); }

  // The port, or 0 when no listener could be made.
  int Start() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port asks the system for a free port, and getsockname reads its choice back
    // for the return value. After a failure here the socket stays in listener_ until Stop closes
    // it.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 0;
    }
    thread_ = std::thread([this] { Serve(); });
    return ntohs(address.sin_port);
  }

  // The shutdown makes a waiting accept4 fail, which ends Serve. The descriptor is closed only
  // after the join, so the thread cannot touch a number that has since been reused. A second call,
  // such as the destructor's, finds nothing to do.
  void Stop() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  int answered() const { return answered_.load(); }

 private:
  void Serve() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      Answer(client);
      close(client);
    }
  }

  // An early return leaves the reply unsent or cut short; Serve then closes the connection and
  // answered_ keeps its value.
  void Answer(int client) {
    std::string request;
    char buffer[4096];
    size_t body_start = std::string::npos;
    size_t body_length = 0;
    for (;;) {
      // With the blank line found at byte 100 the body starts at 104, and a length of 50 ends the
      // loop once 154 bytes are in, however recv splits them.
      if (body_start != std::string::npos && request.size() >= body_start + body_length) break;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
      if (body_start == std::string::npos) {
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_start = end + 4;
        std::string headers = request.substr(0, end);
        for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = headers.find("content-length:");
        if (at == std::string::npos) return;
        // 15 is the length of "content-length:"; strtoul skips the blank that follows and stops at
        // the line end.
        body_length = std::strtoul(headers.c_str() + at + 15, nullptr, 10);
      }
    }
    // The first query uses ts-0.tsq and ts-0.tsr. A failed one does not raise the count, so the
    // next reuses its names.
    const std::string stem = dir_ + "/ts-" + std::to_string(answered_.load());
    // The temporary stream closes at the end of this statement, so the query is on disk before
    // openssl opens it.
    std::ofstream(stem + ".tsq", std::ios::binary) << request.substr(body_start, body_length);
    const std::string command = "cd '" + dir_ +
                                "' && openssl ts -reply -config ts.cnf -queryfile '" + stem +
                                ".tsq' -out '" + stem + ".tsr' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    std::ifstream in(stem + ".tsr", std::ios::binary);
    const std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
        std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
    size_t sent = 0;
    // send may take only a part. MSG_NOSIGNAL turns a vanished client into an error instead of a
    // SIGPIPE for the test process.
    while (sent < response.size()) {
      const ssize_t put =
          send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) return;
      sent += static_cast<size_t>(put);
    }
    ++answered_;
  }

  std::string dir_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<int> answered_{0};
};

}  // namespace codesig_test

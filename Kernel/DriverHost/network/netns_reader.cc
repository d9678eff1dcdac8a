/*
 * Runs a caller's open and run functions on a thread of their own, after moving that thread into a
 * network namespace. Start blocks until open has finished and gets its outcome through a promise,
 * while Stop signals the event that run polls.
 */
#include "Kernel/DriverHost/network/netns_reader.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>

namespace driverhost {

bool EnterNetworkNamespace(const std::string& path, std::string* error) {
  if (path.empty()) return true;
  const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    *error = "network namespace " + path + ": " + std::strerror(errno);
    if (ns >= 0) close(ns);
    return false;
  }
  close(ns);
  return true;
}

NamespaceReader::~NamespaceReader() { Stop(); }

bool NamespaceReader::Prepare(std::string* error) {
  // A thread from an earlier Start is ended first, since assigning over a joinable std::thread
  // terminates the process.
  if (thread_.joinable()) Stop();
  return stop_.fd() >= 0 || stop_.Open(error);
}

bool NamespaceReader::Start(const std::string& netns_path, std::function<bool(std::string*)> open,
                            std::function<void()> run, std::string* error) {
  if (!Prepare(error)) return false;
  std::promise<std::string> opened;
  std::future<std::string> result = opened.get_future();
  thread_ = std::thread([&opened, netns_path, open = std::move(open), run = std::move(run)] {
    std::string reason;
    const bool ok = EnterNetworkNamespace(netns_path, &reason) && (!open || open(&reason));
    opened.set_value(ok ? std::string() : reason);
    if (ok) run();
  });
  const std::string reason = result.get();
  if (reason.empty()) return true;
  *error = reason;
  Stop();
  return false;
}

void NamespaceReader::Stop() {
  // Signal must precede the join, or run would never wake; the event closes last because run still
  // polls it until then.
  stop_.Signal();
  if (thread_.joinable()) thread_.join();
  stop_.Close();
}

}  // namespace driverhost

// Events of the emulated providers raised by hand in a running program.
// The providers without a source on this system (Threat-Intelligence,
// Win32k, WMI-Activity, AttackSurfaceMonitor, AMSI, LDAP-Client and the
// TCPIP connect request) write only what a test emits; a running program
// listens on an injection socket of its own, so that a user (or a test
// beside the program) can hand it one event at a time. Each packet carries
// one event: the provider GUID and an EtwEmitRecord (descriptor, writer's
// pid and tid, time stamp, header flags, activity id, start key, the stack
// and the user data); the listener passes it to EtwEmit, which offers it to
// the sessions exactly as a provider's own write, and answers with the
// number of sessions that queued it.
//
// The socket is an AF_UNIX SOCK_SEQPACKET one at
// "<sandbox root>/etw-<pid>/injection" (the directory mode 0700, the
// socket 0600); a peer that runs under another user id than the program's
// is refused before anything is read. A malformed packet is answered with
// status -1 and emits nothing.
//
// Callers: the service's console run (service/entry/entry.cc) for the
// listener; the tool tarnvik-inject-api (winemu/etw/api_inject_tool.h) and
// tests for the client. Thread-safety: a listener is started and stopped
// from one thread and serves its connections on the process's descriptor
// reader; the codec functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "winemu/base/fd_reader.h"
#include "winemu/etw/etw.h"

namespace winemu {

// "<sandbox root>/etw-<pid of this process>/injection".
std::string EtwInjectionSocketPath();

// The packet of one event, and its reading: false for a packet that is
// short, of another magic or version, or whose lengths do not add up.
std::string EncodeEtwInjection(const GUID& provider, const EtwEmitRecord& record);
bool DecodeEtwInjection(const uint8_t* data, size_t size, GUID* provider, EtwEmitRecord* record);

// The answer to one packet.
struct EtwInjectionAnswer {
  int32_t status = 0;  // 0: emitted; -1: malformed
  uint32_t sessions = 0;
};

class EtwInjectionListener {
 public:
  EtwInjectionListener() = default;
  ~EtwInjectionListener();
  EtwInjectionListener(const EtwInjectionListener&) = delete;
  EtwInjectionListener& operator=(const EtwInjectionListener&) = delete;

  // Makes the directory of `path`, binds and listens there and serves it on
  // the process's descriptor reader (winemu/base/fd_reader.h). False
  // (nothing started) when the socket cannot be made.
  bool Start(const std::string& path);
  // Stops serving (waiting for a packet in progress), closes the sockets
  // and removes the socket file.
  void Stop();
  bool Running() const { return listener_ >= 0; }

 private:
  void Accept();
  void ServePacket(int fd);

  std::string path_;
  int listener_ = -1;
  FdReader::SourceId listener_source_ = 0;
  std::mutex lock_;  // the connections and the stop
  std::map<FdReader::SourceId, int> connections_;
  bool stopping_ = false;
  std::mutex send_lock_;
};

// Sends one event to the listener at `path` and waits for its answer:
// ERROR_SUCCESS with *answer filled; ERROR_FILE_NOT_FOUND when nothing
// listens there; ERROR_ACCESS_DENIED for a listener of another account;
// ERROR_BROKEN_PIPE when the listener closed without an answer.
DWORD EtwInjectEvent(const std::string& path, const GUID& provider, const EtwEmitRecord& record,
                     EtwInjectionAnswer* answer);

}  // namespace winemu

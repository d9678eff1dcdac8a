// ServiceCommsLib: the transport of the local command channel, one request
// and one reply per connection between a command-line client and the
// running service over the pipe "\\.\pipe\TarnvikEndpointServiceComms-<uuid>".
// The service side (StartServer, AcceptRequest, SendReply, StopServer)
// serves the command server of service_comms.h; the client side is the
// single call SendCommand that every client command uses. The transport
// never interprets a body.
//
// The pipe name changes at every server start (a fresh lower-case UUID) and
// is published in the cache-directory file "ServiceCommsPipe" as UTF-16LE
// code units without terminator; the file is delete-on-close and held open
// while the server listens. The pipe admits administrators and the
// service's own account only (the protected access list).
//
// Frames, little-endian, one pipe message each:
//   request: version (1 byte, 1), body length (2), command id (1), body
//   reply:   version (1 byte, 1), body length (2), status (4, signed), body
//
// Thread-safety: one transport state per process under one re-entrant
// lock: StartServer, AcceptRequest and StopServer serialise on it, and
// AcceptRequest keeps it across its wait, so a stop signals the stop event
// (SignalStop, without the lock) first. SendReply runs on any thread with
// its own connection. SendCommand and ReadPipeName keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace ServiceCommsLib {

inline constexpr char16_t kPipeNamePrefix[] = u"\\\\.\\pipe\\TarnvikEndpointServiceComms-";
inline constexpr char16_t kPipeNameFileName[] = u"ServiceCommsPipe";
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kRequestHeaderSize = 4;
inline constexpr size_t kReplyHeaderSize = 7;
inline constexpr size_t kMaxBodySize = 65535;
inline constexpr int kMinCommandId = 1;
inline constexpr int kMaxCommandId = 13;

// One connected pipe instance, shared by the server thread that accepted it
// and the dispatch thread that answers; the last owner disconnects and
// closes it.
class PipeConnection {
 public:
  explicit PipeConnection(winemu::HANDLE pipe) : pipe_(pipe) {}
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  winemu::HANDLE handle() const { return pipe_; }

 private:
  winemu::HANDLE pipe_;
};

// The cache directory's "ServiceCommsPipe" (the directory is created with
// protected permissions when missing).
WString GetPipeNameFilePath();

// Creates the pipe under a fresh name and publishes the name in the file at
// `pipe_name_file`; a running server is stopped first. 0; -5 for a bad
// UUID or a pipe the system refuses; -15 when 10 fresh names were all taken;
// -151/-5 when the name file cannot be created, -75 without a usable
// handle, -52 when the write fails, -119 for a short write; the status of
// the security descriptor. On failure nothing stays allocated.
[[nodiscard]] NimboStatus StartServer(const WString& pipe_name_file);
// Releases every transport resource (the name file vanishes). Safe when
// nothing is started. Returns 0.
NimboStatus StopServer();
// Signals the stop event so that a waiting AcceptRequest returns -243.
// Does not take the transport lock.
void SignalStop();
// The current pipe name (empty when stopped), for logs and tests.
WString CurrentPipeName();

// Waits for the next client and reads its request. 0 with the id, body and
// the shared connection; -4 when no server runs; -243 after SignalStop;
// -197 when the client went away before the connect; -36 for a header or
// body that fails validation; -5 and -6 for system failures. On every
// failure after the connect the client's instance is closed unanswered.
[[nodiscard]] NimboStatus AcceptRequest(int& command_id, std::string& body,
                                        std::shared_ptr<PipeConnection>& connection);

// Writes one reply and waits until the client read it. -2 without a
// connection, -10 for a body of 65536 bytes or more (nothing written), -5
// for a failed or short write or a failed flush.
[[nodiscard]] NimboStatus SendReply(const std::shared_ptr<PipeConnection>& connection,
                                    NimboStatus status, const std::string& body);

// The client's one call: looks up the pipe name (waiting for it in 500 ms
// steps while the time-out lasts), sends the request and reads the reply.
// Returns the transport status: 0, -10 for a request body that is too big,
// -17 when the service did not appear or had no free instance in time, -7
// when it went away, -36 for a malformed reply, -5 for other failures.
// `command_status` and `reply` are written only when a valid reply came.
[[nodiscard]] NimboStatus SendCommand(const WString& pipe_name_file, uint32_t timeout_ms,
                                      int command_id, const std::string& body,
                                      NimboStatus& command_status, std::string& reply);

// Reads the pipe name from the name file, until two reads 50 ms apart
// agree (at most 50 reads). -7 when the file does not exist.
[[nodiscard]] NimboStatus ReadPipeName(const WString& pipe_name_file, WString& pipe_name);

}  // namespace ServiceCommsLib

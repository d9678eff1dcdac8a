// ServiceCommsLib: the transport of the local command channel, one request
// and one reply per connection between a command-line client and the
// running service over the pipe "\\.\pipe\TarnvikEndpointServiceComms-<uuid>".
// The service side (StartServer, AcceptConnection, ReadRequest, SendReply,
// StopServer) serves the command server of service_comms.h; the client side
// is the single call SendCommand that every client command uses. The
// transport never interprets a body.
//
// No read or write of the channel waits without end. The server accepts a
// client and reads its request apart, so a client that connects and stays
// silent holds up no other: it gets the connection wait limit to send its
// request (and to take its reply), then it is dropped; the stop ends every
// such wait at once. The client's time-out covers all of its call, from the
// name lookup to the reply.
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
// lock: StartServer, AcceptConnection and StopServer serialise on it, and
// AcceptConnection keeps it across its wait, so a stop signals the stop
// event (SignalStop, without the lock) first. ReadRequest and SendReply run
// on any thread with their own connection and without the lock. SendCommand
// and ReadPipeName keep no state; the wait limit is an atomic.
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
// How long the server waits for a connected client's request, and for the
// client to take its reply, unless SetConnectionWaitLimit says otherwise.
inline constexpr uint32_t kDefaultConnectionWaitLimitMs = 5000;

// One connected pipe instance, shared by the server thread that accepted it
// and the dispatch thread that reads and answers; it holds its own handle of
// the server's stop event, which ends its waits. The last owner disconnects
// and closes both.
class PipeConnection {
 public:
  PipeConnection(winemu::HANDLE pipe, winemu::HANDLE stop_event)
      : pipe_(pipe), stop_event_(stop_event) {}
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  winemu::HANDLE handle() const { return pipe_; }
  winemu::HANDLE stop_event() const { return stop_event_; }

 private:
  winemu::HANDLE pipe_;
  winemu::HANDLE stop_event_;
};

// The cache directory's "ServiceCommsPipe" (the directory is created with
// protected permissions when missing); empty when the install layout names
// no cache directory.
WString GetPipeNameFilePath();

// True when a server of this host listens: its pipe-name file (which
// exists exactly while a server listens) holds a name. A command-line
// client asks first, so that it can say at once that the service is not
// running instead of waiting its time-out for one to start. Connects to
// nothing.
bool IsServerListening();

// Creates the pipe under a fresh name and publishes the name in the file at
// `pipe_name_file`; a running server is stopped first. 0;
// kStatusFailureInAnExternalSoftwareComponent for a bad UUID or a pipe the system refuses;
// kStatusNotPermitted when 10 fresh names were all taken;
// kStatusSharingViolationEncountered/kStatusFailureInAnExternalSoftwareComponent when the name file
// cannot be created, kStatusErrorCreatingFile without a usable handle, kStatusFileWriteFailed when
// the write fails, kStatusDataSizeIsIncorrect for a short write; the status of the security
// descriptor. On failure nothing stays allocated.
[[nodiscard]] NimboStatus StartServer(const WString& pipe_name_file);
// Releases every transport resource (the name file vanishes). Safe when
// nothing is started. Returns 0.
NimboStatus StopServer();
// Signals the stop event so that a waiting AcceptConnection, ReadRequest or
// SendReply returns kStatusShuttingDown. Does not take the transport lock.
void SignalStop();
// The current pipe name (empty when stopped). Seam only tests drive: they
// connect to the name the server published.
WString CurrentPipeName();

// How long the server waits for a connected client (its request, and its
// taking of the reply); 0 restores kDefaultConnectionWaitLimitMs. Applies
// to the waits that begin afterwards.
void SetConnectionWaitLimit(uint32_t milliseconds);
uint32_t ConnectionWaitLimit();

// Waits for the next client. 0 with the shared connection;
// kStatusInvalidOrUnpermittedStateEncountered when no server runs; kStatusShuttingDown after
// SignalStop; kStatusNotConnected when the client went away before the connect;
// kStatusFailureInAnExternalSoftwareComponent and kStatusOutOfMemory for system failures.
[[nodiscard]] NimboStatus AcceptConnection(std::shared_ptr<PipeConnection>& connection);

// Reads the request of an accepted connection, waiting up to the connection
// wait limit for it. 0 with the id and body; kStatusTimeoutOccurred when the client sent
// nothing in time; kStatusShuttingDown after SignalStop; kStatusInvalidFormat for a header or body
// that fails validation (a message that holds more or less than the header and the declared body,
// among them a body sent as a message of its own, or a client that went away);
// kStatusInvalidParameter without a connection.
// On failure the caller drops the connection unanswered.
[[nodiscard]] NimboStatus ReadRequest(const std::shared_ptr<PipeConnection>& connection,
                                      int& command_id, std::string& body);

// Writes one reply and waits, up to the connection wait limit, until the
// client read it. kStatusInvalidParameter without a connection, kStatusTooBig for a body of 65536
// bytes or more (nothing written), kStatusTimeoutOccurred when the client did not take it in time,
// kStatusShuttingDown when the stop came first (the written reply stays for the client),
// kStatusFailureInAnExternalSoftwareComponent for a failed or short write or a failed flush.
[[nodiscard]] NimboStatus SendReply(const std::shared_ptr<PipeConnection>& connection,
                                    NimboStatus status, const std::string& body);

// The client's one call: looks up the pipe name (waiting for it in 500 ms
// steps while the time-out lasts), sends the request and reads the reply,
// all of it within `timeout_ms`. A signalled `cancel_event` (an event
// handle, or null) ends it early. Returns the transport status: 0, kStatusTooBig for
// a request body that is too big, kStatusTimeoutOccurred when the service did not appear, took
// no request or gave no reply in time, kStatusShuttingDown when cancelled, kStatusNotFound when it
// went away, kStatusInvalidFormat for a malformed reply,
// kStatusFailureInAnExternalSoftwareComponent for other failures. `command_status` and `reply` are
// written only when a valid reply came.
[[nodiscard]] NimboStatus SendCommand(const WString& pipe_name_file, uint32_t timeout_ms,
                                      int command_id, const std::string& body,
                                      NimboStatus& command_status, std::string& reply,
                                      winemu::HANDLE cancel_event = nullptr);

// Reads the pipe name from the name file, until two reads 50 ms apart
// agree (at most 50 reads). kStatusNotFound when the file does not exist.
[[nodiscard]] NimboStatus ReadPipeName(const WString& pipe_name_file, WString& pipe_name);

}  // namespace ServiceCommsLib

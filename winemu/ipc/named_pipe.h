// Stands in for Windows named pipes in message mode: CreateNamedPipeW with
// the first-instance flag, ConnectNamedPipe (overlapped, with an event),
// reads and writes of one message, FlushFileBuffers and DisconnectNamedPipe
// on an instance, and the client's one-shot CallNamedPipeW. Also the two
// RPC runtime calls that make a random UUID and its text, whose only user
// is the pipe name of the local command channel.
//
// Backing: a pipe "\\.\pipe\<name>" is an AF_UNIX SOCK_SEQPACKET socket at
// <C:>/pipes/<name lower-cased>, mode 0600, so message boundaries hold and
// only local processes can reach it (remote clients are always rejected;
// a name with another server part is refused). Every instance of one name
// in the process shares one listening socket; a client connects to the
// listener and the next ConnectNamedPipe takes it. The instance that binds
// the name holds an advisory lock on "<socket>.lock", which is how the
// first-instance flag sees another process owning the name: it fails with
// ERROR_ACCESS_DENIED, as does a second first instance in the same
// process. The socket and its lock file disappear with the last instance.
// A process that dies leaves both behind; every new name bound sweeps the
// directory first and removes the files no live process holds: a name
// whose lock can be taken loses its socket and lock file, and a bind
// socket of a process that is gone goes too. A lock file is only ever
// removed by the one holding its lock, and a lock counts only while its
// file still stands at its path, so two processes never both own a name.
//
// Access: every instance admits only peers that the product's protected
// access list would (SYSTEM and Administrators, i.e. uid 0, and the
// account the pipe's creator runs as), checked with the peer credentials
// of each accepted connection; others are dropped before ConnectNamedPipe
// reports a client. CallNamedPipeW likewise refuses a server that runs as
// neither uid 0 nor the client's own account.
//
// Thread-safety: every call may come from any thread; one instance is
// meant to be used by one thread at a time (as on Windows).
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace winemu {

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED_PIPE = 0x40000000;  // FILE_FLAG_OVERLAPPED
inline constexpr DWORD PIPE_TYPE_BYTE = 0x0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x8;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// A new instance of the pipe `name` ("\\.\pipe\..."), or INVALID_HANDLE_VALUE
// with the last error: ERROR_INVALID_NAME for another form of name,
// ERROR_INVALID_PARAMETER for a byte-type pipe (only message pipes are
// emulated), ERROR_ACCESS_DENIED when the first-instance flag is given and
// the name exists (in this or another process) or when the name belongs to
// another process, ERROR_PIPE_BUSY past max_instances, and the translated
// system error when the socket cannot be made. Buffer sizes and the default
// time-out are accepted and not used; the security attributes are accepted
// and the access rule of the file comment applies.
HANDLE CreateNamedPipeW(const char16_t* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout_ms,
                        const void* security_attributes);

// Waits for a client on a listening instance. Without `overlapped` it
// blocks until one connects: true. With `overlapped` (its hEvent a
// manual-reset event) it returns false with ERROR_PIPE_CONNECTED when a
// client is already waiting (the instance is then connected and the event
// is not touched), else false with ERROR_IO_PENDING and the event is set
// once a client connected; closing the instance ends the pending connect.
// ERROR_INVALID_HANDLE for a handle that is no pipe instance,
// ERROR_PIPE_CONNECTED for an instance already connected (or with a
// connect pending: ERROR_INVALID_PARAMETER), ERROR_NO_DATA when the
// listening socket is gone.
bool ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);

// How long a pipe call may wait, and what ends its wait early (on Windows:
// the overlapped call, a wait for its event and the stop event with a
// time-out, and CancelIoEx). Past `timeout_ms` of the installed clock the
// call fails with ERROR_TIMEOUT; once `cancel_event` (a manual-reset event
// of winemu/base/event.h, or null) is signalled, with
// ERROR_OPERATION_ABORTED; with ERROR_INVALID_HANDLE when `cancel_event` is
// no event. Nothing is consumed or sent by a call that gave up. The default
// waits without end, as the plain calls do.
struct PipeWait {
  DWORD timeout_ms = INFINITE;
  HANDLE cancel_event = nullptr;
};

// Reads from the current message of a connected instance (or of a client
// end from OpenNamedPipeClient), synchronously:
// true with the whole rest of the message, or false with ERROR_MORE_DATA
// and the first `bytes_to_read` bytes (the rest stays for the next read).
// ERROR_BROKEN_PIPE when the client has closed its end,
// ERROR_PIPE_LISTENING for an instance without a client; `wait` bounds the
// wait for a message to arrive.
bool ReadPipe(HANDLE pipe, void* buffer, DWORD bytes_to_read, DWORD* bytes_read,
              const PipeWait& wait = PipeWait());
// Writes one message, synchronously. ERROR_NO_DATA when the client has
// closed its end, ERROR_PIPE_LISTENING without a client; `wait` bounds the
// wait for room in the client's queue.
bool WritePipe(HANDLE pipe, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
               const PipeWait& wait = PipeWait());
// Waits until the client has read everything written (or has gone: true as
// well; the data then is lost, as on Windows). ERROR_PIPE_LISTENING without
// a client; `wait` bounds the wait (what was written stays queued for the
// client).
bool FlushPipe(HANDLE pipe, const PipeWait& wait = PipeWait());
// Drops the client of an instance (unread data is lost), which can then
// connect another one; true also for an instance without a client.
// ERROR_INVALID_HANDLE for a handle that is no instance.
bool DisconnectNamedPipe(HANDLE pipe);

// The client's open of a pipe (CreateFileW of "\\.\pipe\..." with
// OPEN_EXISTING): a handle to the connected client end, which ReadPipe
// reads message by message (ERROR_BROKEN_PIPE once the server has closed
// its end and everything sent was read) and CloseHandle closes. The
// server is not checked here: the caller asks who it is with
// GetNamedPipeServerProcessId. INVALID_HANDLE_VALUE with ERROR_INVALID_NAME
// or ERROR_BAD_NETPATH for another form of name, ERROR_FILE_NOT_FOUND when
// no server has the name, ERROR_PIPE_BUSY when its queue of clients is
// full, ERROR_ACCESS_DENIED when the socket refuses this account.
HANDLE OpenNamedPipeClient(const char16_t* name);
// The process id of the server at the other end of a client handle (from
// the socket's peer credentials); ERROR_INVALID_HANDLE for a handle that is
// no client end.
bool GetNamedPipeServerProcessId(HANDLE pipe, DWORD* server_process_id);

// The client's transaction: connects to `name`, waiting up to `timeout_ms`
// of the installed clock for the server to accept (NMPWAIT_WAIT_FOREVER:
// no limit; 0 stands for 50 ms, the default), writes `input` as one
// message, reads one reply message into `output` and closes. false with:
// ERROR_INVALID_NAME for another form of name, ERROR_BAD_NETPATH for a
// remote one, ERROR_FILE_NOT_FOUND when no server has the name,
// ERROR_TIMEOUT when no instance took the client in time,
// ERROR_ACCESS_DENIED when the server's account is not trusted (or the
// socket refuses this account), ERROR_BROKEN_PIPE when the server closed
// the connection without a reply, ERROR_MORE_DATA when the reply is larger
// than the buffer (the first `output_size` bytes are in `output`).
// *bytes_read is the reply's length in the buffer.
bool CallNamedPipeW(const char16_t* name, const void* input, DWORD input_size, void* output,
                    DWORD output_size, DWORD* bytes_read, DWORD timeout_ms);
// The same transaction with all of it bounded by `wait`, as a client that
// opens the pipe and makes overlapped calls does: the connect, the write
// and the wait for the reply end together `wait.timeout_ms` after the call
// began (ERROR_TIMEOUT), or when `wait.cancel_event` is signalled
// (ERROR_OPERATION_ABORTED). The other results are those of CallNamedPipeW.
bool CallNamedPipeWithin(const char16_t* name, const void* input, DWORD input_size, void* output,
                         DWORD output_size, DWORD* bytes_read, const PipeWait& wait);

// The Linux socket path of a pipe name; false for a name that is not a
// local pipe name.
bool PipeNameToSocketPath(const char16_t* name, std::string* path);

// Test seam: the mode the socket file receives (default 0600). A test that
// must show the peer-credential check itself opens it wider.
void SetPipeSocketModeForTesting(uint32_t mode);

// The RPC runtime's UUID calls: a random (version 4) UUID, and its
// 36-character text in lower case. RPC_S_OK (0) on success.
struct UUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};
inline constexpr int32_t RPC_S_OK = 0;
inline constexpr int32_t RPC_S_UUID_NO_ADDRESS = 1739;
int32_t UuidCreate(UUID* uuid);
int32_t UuidToStringA(const UUID* uuid, std::string* text);

}  // namespace winemu

// Stands in for the filter-manager user library ("fltlib.dll"):
// FilterConnectCommunicationPort, FilterGetMessage, FilterReplyMessage and
// FilterSendMessage, over the driver host's port socket. The procedures are
// reached the Windows way: LoadLibraryW("fltlib.dll") and GetProcAddress
// (winemu/processes/modules/module_loading.h registers them on the first load; a
// fault "LoadLibrary" with the subject "fltlib.dll" makes the load fail).
//
// Backing: a port "\Name" is the AF_UNIX SOCK_SEQPACKET socket
// <kernel object directory>/Name that the driver host serves; the frames are
// the host's own (Kernel/WinDriver/wire/frames.h). The server must run as
// root or as this process's own account (SO_PEERCRED), else the connection
// is refused with E_ACCESSDENIED. The frames are sorted by whichever thread
// waits for one (a thread waiting on the bound completion port, a
// FilterSendMessage waiting for its result, a synchronous
// FilterGetMessage; one at a time): driver messages go to the oldest
// pending FilterGetMessage, into its buffer (or wait, in arrival order,
// for the next one), command results to the FilterSendMessage that waits
// for them. A frame is taken with one receive into the reading thread's
// own buffer while no command waits for its result (a result longer than
// 256 KiB then fails its command with STATUS_BUFFER_OVERFLOW), else its
// head is looked at first and a message received straight into the read's
// buffer. An overlapped read completes on the completion port the
// handle is bound to (winemu/ipc/completion_port.h), taken by the thread
// that read it, or sets the OVERLAPPED's event (the first such read starts
// a reader thread, since nobody else waits to read for it); CancelIoEx
// and closing the handle end pending reads with ERROR_OPERATION_ABORTED; a
// driver that goes away ends them with ERROR_INVALID_HANDLE, and every
// later call on the handle fails with that code.
// Thread-safety: every call from any thread; one lock per port.
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace winemu {

struct FILTER_MESSAGE_HEADER {
  uint32_t ReplyLength;
  uint32_t Padding;
  uint64_t MessageId;
};
static_assert(sizeof(FILTER_MESSAGE_HEADER) == 16);

struct FILTER_REPLY_HEADER {
  NTSTATUS Status;
  uint32_t Padding;
  uint64_t MessageId;
};
static_assert(sizeof(FILTER_REPLY_HEADER) == 16);

// The directory under which the driver host serves its port and control
// device (its --run-dir). Set by whoever starts the host; empty at first.
void SetKernelObjectDirectory(const std::string& directory);
std::string KernelObjectDirectory();

// Connects to the port `port_name` ("\NetTx64Port"), handing the driver the
// connection context. S_OK with the handle in *port; the driver's refusal as
// HRESULT_FROM_WIN32 of its status; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// when no driver serves the port; E_INVALIDARG for a bad name or pointer.
// The options and security attributes are not used.
HRESULT FilterConnectCommunicationPort(const char16_t* port_name, DWORD options,
                                       const void* context, uint16_t context_size,
                                       const void* security_attributes, HANDLE* port);
// Receives one message (header and body) into `buffer`. With `overlapped`
// the call returns HRESULT_FROM_WIN32(ERROR_IO_PENDING) unless a message is
// waiting already, and the completion carries the byte count; without, it
// waits. A message larger than `size` ends the read with
// ERROR_INSUFFICIENT_BUFFER (the message is lost).
HRESULT FilterGetMessage(HANDLE port, FILTER_MESSAGE_HEADER* buffer, DWORD size,
                         OVERLAPPED* overlapped);
// Answers the message `reply->MessageId` with the bytes after the header.
// E_INVALIDARG for a reply shorter than its header.
HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* reply, DWORD size);
// Sends a command and waits for the driver's answer. The driver writes its
// results over `in_buffer` (the bytes it sent back replace the input); the
// output buffer is not used and *bytes_returned is 0. A failing driver
// status comes back as HRESULT_FROM_WIN32 of its Win32 equivalent.
HRESULT FilterSendMessage(HANDLE port, void* in_buffer, DWORD in_size, void* out_buffer,
                          DWORD out_size, DWORD* bytes_returned);

// Function types of the procedures, for callers that load them by name.
using FilterConnectCommunicationPortFn = HRESULT (*)(const char16_t*, DWORD, const void*, uint16_t,
                                                     const void*, HANDLE*);
using FilterGetMessageFn = HRESULT (*)(HANDLE, FILTER_MESSAGE_HEADER*, DWORD, OVERLAPPED*);
using FilterReplyMessageFn = HRESULT (*)(HANDLE, FILTER_REPLY_HEADER*, DWORD);
using FilterSendMessageFn = HRESULT (*)(HANDLE, void*, DWORD, void*, DWORD, DWORD*);

// Registers the procedures under "fltlib.dll" (called by the module loader).
void RegisterFilterLibraryProcedures();

}  // namespace winemu

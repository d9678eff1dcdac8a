// The processes a driver message names, read from its body through the
// driver's wire layouts, for a check that looks at a message before the
// kernel-message queue takes it: the port reader's early trust test
// (events/queue/trusted_process_messages.h). No state: any thread.
#pragma once

#include <cstdint>

namespace Kernel {

// The process a message is about and its parent.
struct MessageProcesses {
  uint32_t pid = 0;
  // The parent process of `pid` as the message carries it; 0 for a kind
  // that carries none (volume, registry, image load, network).
  uint32_t parent = 0;
};

// Reads them from `body` (a whole received body, kBodySize bytes): for a
// file, pipe, thread, volume, registry, image-load, handle (credential),
// network or synchronous process message. For a thread the process is the
// creating one; for a handle, the target of the access. False, `out`
// zeroed, for any other type (the asynchronous process notification has
// ReadProcessNotice).
bool ReadMessageProcesses(const uint8_t* body, MessageProcesses& out);

// The type of a body (its head's).
uint32_t MessageType(const uint8_t* body);

// The fields of an asynchronous process notification (ASYNC_PROCESS) that
// the early trust test reads: ReadProcessNotice answers false, `out`
// zeroed, for a body of another type.
struct ProcessNotice {
  uint32_t pid = 0;
  uint32_t parentPid = 0;
  bool creation = false;
  uint64_t timeStamp = 0;   // the head's (100 ns since 1601)
  uint64_t createTime = 0;  // the process's creation time
  uint64_t exitTime = 0;    // a termination's
  uint64_t startKey = 0;    // 0: none
};
bool ReadProcessNotice(const uint8_t* body, ProcessNotice& out);

}  // namespace Kernel

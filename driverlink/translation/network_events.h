// The network and image-load event builders of the kernel-message
// translation: a `NetworkEvent` from the driver's network body (a flow
// opened or accepted, a TCP connection's end with its byte counts, a
// captured HTTP request head) and an `ImageLoadEvent` from the image-load
// body (also the image variant of a held driver load, which carries the
// proceed event the synchronous manager waits for).
//
// A captured HTTP head keeps its header names but never the values of the
// credential headers (wire/http_head.h): the driver masks them, and the
// builder masks them again, so a head that still holds one never reaches an
// event. The image-load body's call-stack record is read with its frame
// count where the layout has it (0xedb).
//
// Callers: the kernel-message thread (through SetBuilder, installed by the
// network and image-load sources), and the tests.
// Thread-safety: no state; every field goes through the record's setters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"

namespace Kernel {

// kStatusInvalidInput for a missing entry or payload; kStatusProcessIsTrusted for a message of the
// service's own process; kStatusNotImplemented for an event kind other than 1, 2 and 4, or a flow
// of a protocol outside 1..4.
[[nodiscard]] NimboStatus BuildNetworkEvent(const KernelQueueEntry* entry,
                                            std::shared_ptr<NetworkEvent>& out);
// kStatusInvalidInput for a missing entry or payload; kStatusProcessIsTrusted for the service's own
// process.
[[nodiscard]] NimboStatus BuildImageLoadEvent(const KernelQueueEntry* entry,
                                              std::shared_ptr<ImageLoadEvent>& out);

// The forms the kernel-message thread calls (SetBuilder).
NimboStatus BuildNetworkEntry(const KernelQueueEntry& entry, std::shared_ptr<Event>& out);
NimboStatus BuildImageLoadEntry(const KernelQueueEntry& entry, std::shared_ptr<Event>& out);

// The full text of a path field the driver may have shortened, in
// drive-letter form when it is a native path.
WString CompleteMessagePath(const char16_t* field, size_t chars, bool truncated,
                            uint32_t full_length, uint64_t key);

// "a.b.c.d" of an IPv4 address held as a 32-bit value (first part in the
// most significant byte); the standard text of a 16-byte IPv6 address.
WString Ipv4ValueText(uint32_t value);
WString Ipv6Text(const uint8_t* address);

}  // namespace Kernel

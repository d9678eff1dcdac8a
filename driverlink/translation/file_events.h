// The file, registry and pipe event builders of the kernel-message
// translation: a `FileEvent` from the driver's file bodies (0x80000001,
// 0x90000001) and its named-pipe and mailslot bodies (0x8000000c), a
// `RegistryEvent` from its registry bodies (0x80000007). For a file message
// the receiving thread also reads a small sample of the file before the
// message is queued (ReadFileContentSample): its first 16 bytes, or with
// entropy on the whole file up to 8192 bytes (larger files: the first and
// the last 4096 bytes), which give the event its header bytes and entropy.
//
// Offsets below are those of the 6072-byte body; an entry's payload starts
// 16 bytes in. The call-stack frame counts are read where the wire header
// pins them (file body 0x1753, registry body 0x170f).
//
// Callers: QueueKernelMessage (the content sample, on
// "KernelAsyncMessageQueueConsumerThread" or "KernelSyncMessageThread");
// the kernel-message thread (the builders, attached with SetBuilder by the
// sources that want them).
// Thread-safety: the builders keep no state; the entropy switch is an
// atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/file_event.h"
#include "eventlib/registry_event.h"

namespace Kernel {

// The events feature's file-entropy switch (off until configured).
void SetFileEntropyEnabled(bool enabled);
bool FileEntropyEnabled();

// The trust document of a file message: time stamps, the common skeleton of
// a file document, the process of `pid` (its image from the installed
// lookup, else from the system), category "file" and the path.
[[nodiscard]] NimboStatus BuildTrustDocument(Quorvel::QuorvelMap& document, uint32_t pid,
                                             const WString& path);
// Whether the user or global trust list covers the process and file of a
// file message; false without trust lists.
bool IsFileEventTrusted(const wire::FileBody& body);

// Fills entry.contentSample and may replace the size in the payload. kStatusUnexpectedFailure
// for an unknown operation (the entry is still queued); the open, size and
// read failures (kStatusSharingViolationEncountered/kStatusAnIoctlCallFailed retried for
// asynchronous messages, 5 attempts 20 ms apart; kStatusCanceled when the service stops meanwhile;
// kStatusFailureInAnExternalSoftwareComponent, kStatusFailureToOpenFile, kStatusFailedToReadFile).
// A name that names nothing (PlatformFile::NamesNothing) is not opened: kStatusNotFound, as its
// open would give.
NimboStatus ReadFileContentSample(KernelQueueEntry& entry, bool asynchronous);

// kStatusInvalidInput for a missing payload (no event).
[[nodiscard]] NimboStatus BuildFileEvent(const KernelQueueEntry& entry,
                                         std::shared_ptr<FileEvent>& out);
// kStatusInvalidInput for a missing payload, kStatusAnInvalidOrCorruptedEventWasFound for an empty
// key path (no event).
[[nodiscard]] NimboStatus BuildRegistryEvent(const KernelQueueEntry& entry,
                                             std::shared_ptr<RegistryEvent>& out);
// kStatusInvalidInput for a missing payload, kStatusAnInvalidOrCorruptedEventWasFound for an
// operation other than 1 (create) or a kind other than 1 (named pipe) and 2 (mailslot).
[[nodiscard]] NimboStatus BuildPipeEvent(const KernelQueueEntry& entry,
                                         std::shared_ptr<FileEvent>& out);

// What the admission check of a registry message reads of its body.
RegistryWrite RegistryWriteOf(const wire::RegistryBody& body);

// The three builders in the form SetBuilder takes.
NimboStatus FileEntryBuilder(const KernelQueueEntry& entry, std::shared_ptr<Event>& out);
NimboStatus RegistryEntryBuilder(const KernelQueueEntry& entry, std::shared_ptr<Event>& out);
NimboStatus PipeEntryBuilder(const KernelQueueEntry& entry, std::shared_ptr<Event>& out);

// The Shannon entropy of the bytes in bits per byte (0 to 8).
double ByteEntropy(const std::vector<uint8_t>& bytes);

}  // namespace Kernel

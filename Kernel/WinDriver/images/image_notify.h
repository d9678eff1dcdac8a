// The image-load notification: every image mapped into a process or the
// kernel is reported with its normalized name, file-object state, file
// times and identity, and a mark for doubtfully signed images in protected
// processes; a driver written within the last hour can be reported
// synchronously; images the service declared known (same name and
// last-write time) are not reported. Also the builders of the image-load
// body and of the image variant of the process body.
// Thread-safe: the callback runs on the thread that maps the image; the
// known-image list is read under its push lock shared and changed
// exclusive by the port command.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

// File-object flag of an image with no signature type or a signature
// level below 7 loaded into a protected-light process of signer 3 to 7.
inline constexpr uint32_t kImageDoubtfulInProtected = wire::kFileObjectCodeIntegrity;
// File-object flags that make an image unknown whatever the list says.
inline constexpr uint32_t kImageChangedMask =
    wire::kFileObjectWriteAccess | wire::kFileObjectSharedWrite | wire::kFileObjectDeletePending |
    wire::kFileObjectSizeChanged | wire::kFileObjectDeleted | wire::kFileObjectModified |
    wire::kFileObjectOffsetAboveZero | wire::kFileObjectCodeIntegrity |
    wire::kFileObjectDepNotMandatory;
// A driver whose file was written at most this long ago (100 ns) is
// reported synchronously.
inline constexpr uint64_t kRecentDriverWindow = 36000000000ull;
inline constexpr uint32_t kMaxKnownImages = 1024;
// Subkinds of the image variant of the process body.
using wire::kImageSubkindDriver;
using wire::kImageSubkindImage;

// What the body builders are handed.
struct ImageReport {
  uint64_t process_id = 0;  // 4 for the kernel
  uint64_t thread_id = 0;   // the synchronous form
  uint32_t session_id = 0;
  std::u16string file_name;
  bool kernel_image = false;
  uint32_t file_object_flags = 0;
  bool file_identity_present = false;
  wire::FileIdentityRecord file_identity{};
  bool network_open_present = false;
  kernelemu::NetworkOpenInformation network_open;
};

// Whether the callback reports image loads now (registered, and the
// service asked for them): a host that reads a load's facts first asks.
bool ImageLoadsReported();
// Queues ASYNC_IMAGE_LOAD: 0 while image-load events are off; without a
// client the body is built and the send fails.
NTSTATUS QueueImageLoad(const ImageReport& report);
// Sends the image variant (SYNC_DRIVER, SYNC_IMAGE) and waits for the
// 12-byte reply: STATUS_SERVER_DISABLED while its setting is off,
// STATUS_PORT_NOT_SET without a client.
NTSTATUS SendImageVariant(const ImageReport& report, uint32_t subkind, wire::VerdictReply* reply,
                          uint32_t* reply_length);

// The notification routine registered by the driver entry.
void OnImageNotify(const char16_t* full_name, uint64_t process_id,
                   const kernelemu::ImageInfo* info);
// Makes the known-image list ready and the callback live (entry, after
// registration), and ends both (unload: after the routine was removed).
void StartImageNotification();
void StopImageNotification();

// The known-image list of the port command: STATUS_NOT_READY_YET before the
// driver started, 0xC0E70026 when full.
NTSTATUS AddKnownImage(uint64_t last_write_time, std::u16string_view name);
void ClearKnownImages();
std::vector<std::pair<uint64_t, std::u16string>> KnownImages();

}  // namespace windriver

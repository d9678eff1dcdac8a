// MbrEvents: the guard of the boot disk's first sector. The driver holds
// each write that reaches the first 512 bytes of the boot disk and asks for
// a verdict (synchronous message 0x900000a4). The pre-callback chooses the
// configuration (production first, then diagnostic, each only with its MBR
// switch on), builds the "mbr-overwrite" alert, lets the exception and
// trust lists suppress it and, in "prevent" mode, blocks the write; the
// post-callback, after the driver has its answer, ends the writer and asks
// for the pop-up (production "prevent"), runs the reputation lookup and
// sends the alert.
// Thread-safety: both callbacks run on the driver link's synchronous-message
// thread; the pre-callback takes the configuration lock shared only to
// choose. Register and Unregister are called by the task's main routine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "driverlink/sync_message_manager.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/wstring.h"

namespace MbrEvents {

inline constexpr uint32_t kMbrMessageType = 0x900000A4;
inline constexpr uint32_t kCommandMbrOn = 0x26;
inline constexpr uint32_t kCommandMbrOff = 0x27;

// One held write, from the pre-callback to the end of the post-callback.
struct MbrWriteRecord {
  uint32_t pid = 0;
  uint64_t arrival_tick = 0;
  uint32_t session = 0;
  uint64_t byte_offset = 0;
  uint32_t length = 0;
  uint32_t capacity = 0;
  uint8_t data[512] = {};
  WString device_path;
  WString device_path_lower;
  std::shared_ptr<Quorvel::QuorvelMap> alert_document;
  std::shared_ptr<Ransomware::RansomwareAlertRecord> alert;
  WString image_path;
};

// 0 (allowed flag set, `out` the record for the post-callback when there is
// work), kStatusInvalidInput without a message, kStatusInvalidParameter for another type.
[[nodiscard]] NimboStatus PreCallback(void* context, KernelComms::SyncMessageArgs* args,
                                      void** out);
void PostCallback(void* context, KernelComms::SyncMessageArgs* args, void* out);

// Registers the guard ("ransomware") and turns the driver's boot-sector
// reports on; kStatusInvalidOrUnpermittedStateEncountered without a message manager.
[[nodiscard]] NimboStatus Register();
// Turns the reports off and removes the guard.
void Unregister();

}  // namespace MbrEvents

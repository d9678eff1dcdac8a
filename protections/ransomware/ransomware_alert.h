// RansomwareAlert: the one builder of ransomware alert documents (a process
// that encrypts files, a process that touched a canary, a write to the boot
// sector) and the request for the end-user pop-up. Build lays the base of a
// production or diagnostic alert, the endpoint copy, the process and its
// parent, the user and the event fields; with a record it adds
// event.action, the prevention or detection fields and the "Ransomware" map
// with the script's findings or the boot sector's bytes. Without a record
// (the exception probe of the process records) it stops after the event
// fields.
// The pop-up itself is the containment feature's, reached through
// ransomware protection's ActionHost (verdict_actions.h); without it each
// request is counted and answered as not launched.
// Thread-safety: Build runs on the caller's thread, takes the configuration
// lock shared only to copy the endpoint document; ShowPopup takes the host
// in use once.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "protections/ransomware/ransomware_state.h"
#include "winemu/base/wstring.h"

namespace RansomwareAlert {

inline constexpr uint32_t kOriginBehavior = 1;
inline constexpr uint32_t kOriginMbr = 2;
inline constexpr uint32_t kKindProduction = 2;
inline constexpr uint32_t kKindDiagnostic = 3;
inline constexpr const char* kBootDiskPath = "\\Device\\Harddisk0\\DR0";
inline constexpr size_t kBootSectorBytes = 512;
inline constexpr double kMbrScore = 32.0;

// Fills `document` (made when null) for `pid`. 0; kStatusInvalidParameter
// for an origin or kind outside the constants; kStatusUnexpectedFailure for
// a record with an invalid mode or subtype, or a behaviour or canary
// record without its script result; kStatusAnExpectedGoodPointerWasInvalid
// for a boot-sector record without its bytes; or the status of a failed
// document write. On failure the caller drops the document.
// The boot-sector guard's writer waits while the guard builds, so it may
// pass what is already known of the process: `with_modules` false leaves
// out the loaded-module list (a walk of the process's mappings), which
// AddModuleFields adds later, and `known_fields` (a document with "process"
// and "user", as the process record's probe gathered them for the same pid
// and the same options) stands in for gathering the process, its parent
// and the user again.
[[nodiscard]] NimboStatus Build(std::shared_ptr<Quorvel::QuorvelMap>& document, uint32_t pid,
                                uint32_t origin, uint32_t kind,
                                const std::shared_ptr<Ransomware::RansomwareAlertRecord>& record,
                                bool with_modules = true,
                                const Quorvel::QuorvelMap* known_fields = nullptr);
// The loaded-module fields of the document's process.
void AddModuleFields(const std::shared_ptr<Quorvel::QuorvelMap>& document);

// What the end-user pop-up shows: kind 0 (ransomware), action 2 prevented
// or 1 detected.
struct PopupRequest {
  uint32_t kind = 0;
  uint32_t action = 1;
  uint32_t pid = 0;
  uint32_t session = 0;
  WString process_path;
};
// Requests that found no end-user notification in the host. Seam only tests
// read.
uint64_t UnshownPopups();

// Asks the host in use for the pop-up of a production record.
// kStatusUnexpectedFailure without a record, kStatusInvalidParameter for a
// diagnostic one (no pop-up), kStatusFailureInAnExternalSoftwareComponent when it
// could not be launched (no end-user notification, or its start failed).
[[nodiscard]] NimboStatus ShowPopup(
    const std::shared_ptr<Ransomware::RansomwareAlertRecord>& record, const WString& process_path,
    uint32_t pid, uint32_t session);

}  // namespace RansomwareAlert

/*
 * Handles the kernel driver's synchronous messages about boot sector writes in two steps.
 * PreCallback reads the message, picks the production or diagnostic mode, builds the alert and
 * sets the verdict; it then hands a record to PostCallback through the out pointer. PostCallback
 * owns that record and does the follow-up work: ending the process, the popup, the reputation
 * lookup and sending the alert. Register installs the pair before it switches the messages on, and
 * Unregister switches them off before it removes the pair.
 */
#include "protections/ransomware/mbr_guard.h"

#include <cstring>
#include <mutex>

#include "core/logging/unit_trace.h"
#include "driverlink/kernel_commands.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_alert.h"
#include "protections/ransomware/verdict_actions.h"
#include "winemu/base/clock.h"

namespace MbrEvents {
namespace {

constexpr const char* kUnit = "MbrEvents";
// Where the fields lie in the message body.
constexpr size_t kPidAt = 16;
constexpr size_t kSessionAt = 24;
// A 64-bit field: it fills bytes 32 to 39, so the length starts at 40.
constexpr size_t kOffsetAt = 32;
constexpr size_t kLengthAt = 40;
constexpr size_t kCapacityAt = 44;
// The capacity takes bytes 44 to 47, and the sector data follows directly.
constexpr size_t kDataAt = 48;

// Guards the handler id and the flag together and is held across the driver commands, so Register
// and Unregister cannot interleave.
std::mutex g_handler_lock;
KernelComms::HandlerId g_handler_id{};
bool g_registered = false;

uint32_t ReadU32(const uint8_t* body, size_t at) {
  uint32_t value = 0;
  // memcpy reads the field without requiring the body to be aligned for its type.
  std::memcpy(&value, body + at, sizeof value);
  return value;
}
uint64_t ReadU64(const uint8_t* body, size_t at) {
  uint64_t value = 0;
  std::memcpy(&value, body + at, sizeof value);
  return value;
}

}  // namespace

NimboStatus PreCallback(void* /*context*/, KernelComms::SyncMessageArgs* args, void** out) {
  // Cleared first, so on each early return PostCallback receives null and does nothing.
  if (out != nullptr) *out = nullptr;
  if (args == nullptr || args->message == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  // The verdict stays 1 unless prevent mode sets it to 0 at the very end. A failed step, a
  // suppressed alert or a mode other than prevent therefore leaves it at 1.
  args->verdict = 1;
  const uint8_t* body = args->message;
  if (ReadU32(body, 0) != kMbrMessageType) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  auto record = std::make_unique<MbrWriteRecord>();
  record->pid = ReadU32(body, kPidAt);
  record->arrival_tick = winemu::GetTickCount64();
  record->session = ReadU32(body, kSessionAt);
  record->byte_offset = ReadU64(body, kOffsetAt);
  record->length = ReadU32(body, kLengthAt);
  record->capacity = ReadU32(body, kCapacityAt);
  std::memcpy(record->data, body + kDataAt, sizeof record->data);
  // The path is fixed, not read from the message: these records are about the first disk.
  record->device_path = u"\\Device\\Harddisk0\\DR0";
  record->device_path_lower = u"\\device\\harddisk0\\dr0";
  auto alert = std::make_shared<Ransomware::RansomwareAlertRecord>();
  alert->subtype = Ransomware::AlertSubtype::kMbr;
  alert->pid = record->pid;
  alert->protection_mode = "invalid";
  uint32_t kind = 0;
  {
    Ransomware::RansomwareState& state = Ransomware::State();
    // Held only while the settings are copied, and released before the process lookup. Production
    // wins when both modes have the feature on, so one write gives one alert. With neither on, the
    // function returns success and no record.
    Mutex::SrwSharedGuard hold(state.config_lock);
    if (state.production_mode != Ransomware::kModeOff && state.production_mbr) {
      alert->protection_mode = state.production_mode;
      alert->diagnostic = false;
      kind = RansomwareAlert::kKindProduction;
    } else if (state.diagnostic_mode != Ransomware::kModeOff && state.diagnostic_mbr) {
      alert->protection_mode = state.diagnostic_mode;
      alert->diagnostic = true;
      kind = RansomwareAlert::kKindDiagnostic;
    } else {
      return kStatusSuccess;
    }
    alert->mbr_feature_mode = "default";
  }
  Ransomware::ProcessPtr process;
  TK_UNIT_RETURN_IF_ERROR(kUnit, ProcessFunctions::GetOrCreateProcess(process, record->pid));
  std::shared_ptr<const Quorvel::QuorvelMap> known;
  {
    std::shared_lock<std::shared_mutex> hold(process->lock);
    // The path is copied and the map's shared pointer taken under the lock, so building the alert
    // below does not hold up others using the process.
    record->image_path = process->image_path;
    known = process->probe_fields;
  }
  alert->boot_sector = record->data;
  record->alert = alert;
  std::shared_ptr<Quorvel::QuorvelMap> document;
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, RansomwareAlert::Build(document, record->pid, RansomwareAlert::kOriginMbr, kind, alert,
                                    false, known.get()));
  // Exceptions are checked before the verdict is set, so a suppressed alert neither changes the
  // verdict nor reaches PostCallback.
  TK_UNIT_RETURN_IF_ERROR(kUnit, ProcessFunctions::CheckAlertException(alert, document, process));
  if (alert->suppressed) return kStatusSuccess;
  if (alert->protection_mode == Ransomware::kModePrevent) args->verdict = 0;
  record->alert_document = std::move(document);
  // Ownership passes to PostCallback here. If the caller gave no out pointer, the unique_ptr still
  // frees the record.
  if (out != nullptr) *out = record.release();
  return kStatusSuccess;
}

void PostCallback(void* /*context*/, KernelComms::SyncMessageArgs* /*args*/, void* out) {
  // Takes ownership at once, so the record is freed on each way out.
  std::unique_ptr<MbrWriteRecord> record(static_cast<MbrWriteRecord*>(out));
  if (record == nullptr) return;
  const std::shared_ptr<RansomwareActions::ActionHost> host = RansomwareActions::Host();
  const auto& alert = record->alert;
  RansomwareAlert::AddModuleFields(record->alert_document);
  if (alert->diagnostic) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Emitting diagnostic mbr ransomware alert for %u",
                static_cast<unsigned>(record->pid));
  } else {
    uint32_t session = 0;
    // The session is asked for before prevent mode ends the process, while there is still a
    // process to ask about. If this fails only the popup is dropped; termination and the alert go
    // ahead.
    const NimboStatus session_status = host->Session(record->pid, session);
    if (session_status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
    if (alert->protection_mode == Ransomware::kModePrevent) {
      (void)RansomwareActions::TerminateAndRecord(record->pid, record->alert_document, "mbr");
    }
    if (session_status == kStatusSuccess) {
      (void)RansomwareAlert::ShowPopup(alert, record->image_path, record->pid, session);
    }
    TK_UNIT_LOG(kUnit, kLogDebug, "Emitting production mbr ransomware alert for %u",
                static_cast<unsigned>(record->pid));
  }
  (void)RansomwareActions::LookUpReputation(record->alert_document, alert->diagnostic,
                                            {record->image_path});
  // Sent last, after the termination and reputation steps have had the document to add to.
  host->Send(record->alert_document);
}

NimboStatus Register() {
  std::lock_guard<std::mutex> hold(g_handler_lock);
  if (!KernelComms::SyncKernelMessageManager::Exists()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  // A repeated call skips the registration and only sends the on command again.
  if (!g_registered) {
    KernelComms::SyncHandlerDescription description;
    description.type = kMbrMessageType;
    description.preCallback = &PreCallback;
    description.postCallback = &PostCallback;
    description.enabled = true;
    description.name = "ransomware";
    const NimboStatus status = KernelComms::SyncKernelMessageManager::RegisterHandler(
        kMbrMessageType, &description, &g_handler_id);
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, status);
      // A failed registration is traced but reported as success, and the on command is not sent.
      // The flag stays false, so the next call tries again.
      return kStatusSuccess;
    }
    g_registered = true;
  }
  const NimboStatus sent = KernelComms::SendCommand(kCommandMbrOn);
  if (sent != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, sent);
  return kStatusSuccess;
}

void Unregister() {
  std::lock_guard<std::mutex> hold(g_handler_lock);
  // Sent even if no handler is registered, and before the removal, so the driver is told to stop
  // while the handler is still in place.
  const NimboStatus sent = KernelComms::SendCommand(kCommandMbrOff);
  if (sent != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, sent);
  if (!g_registered) return;
  const NimboStatus removed =
      KernelComms::SyncKernelMessageManager::UnregisterHandler(kMbrMessageType, g_handler_id);
  if (removed != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, removed);
  // Reset even when the removal failed, so a later Register installs the handler anew.
  g_registered = false;
  g_handler_id = {};
}

}  // namespace MbrEvents

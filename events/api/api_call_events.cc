// The small provider builders of "api" records: network calls (TCPIP),
// device I/O control requests (AttackSurfaceMonitor), AMSI buffer scans and
// LDAP searches. Each gives the record its event type, its summaries and
// whether it is sent only when verbose API events are asked for.

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/api/api_module_facts.h"
#include "events/etw/system/etw_asm_event.h"
#include "winemu/base/utf_codec.h"

namespace {

// The unit name that every TK_UNIT_FAIL here reports under.
constexpr char kUnit[] = "ApiEvent";
// Ports above this one are the system's ephemeral range: connections to
// them share one identity.
constexpr uint16_t kHighestDistinctPort = 32768;
// The AMSI result from which content counts as detected.
constexpr uint32_t kAmsiDetected = 0x8000;
// The one provider event id that BuildLdapEvent accepts.
constexpr int32_t kLdapSearchId = 30;

}  // namespace

// Needs network type, transport, destination address and port; the API name and calling module are
// optional. Both summaries are formatted before either is stored, so a record gets both or
// neither.
NimboStatus ApiEventBuilder::BuildNetworkApiEvent(ApiEvent* event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  // Checked before anything is written, so a refused record is left as it came.
  if (!event->HasNetworkType() || !event->HasNetworkTransport() ||
      !event->HasDestinationIpAddress() || !event->HasDestinationPort()) {
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  // Goes in front of the types the record already has: {"connection"} becomes {"start",
  // "connection"}.
  event->InsertEventTypeOrxAt(std::string("start"), 0);
  // A verbosity already set on the record, even false, wins over this default.
  if (!event->HasIsVerboseOnly()) event->SetIsVerboseOnly(true);

  const std::string name = event->HasApiName() ? event->GetApiName() : std::string();
  const std::string type = event->GetNetworkType();
  const std::string transport = event->GetNetworkTransport();
  const uint16_t port = event->GetDestinationPort();
  std::string summary;
  TK_RETURN_IF_ERROR(StringLib::Format(summary, "%s( %s, %s, %ws, %hu )", name.c_str(),
                                       type.c_str(), transport.c_str(),
                                       event->GetDestinationIpAddress().c_str(), port));
  // The module stands in the unique summary only, where it separates equal calls made from
  // different modules.
  const WString module = event->HasCallStackFinalUserModuleName()
                             ? event->GetCallStackFinalUserModuleName()
                             : WString(u"Undetermined");
  std::string unique;
  // The address is left out and the port capped, so calls that differ only in the remote host
  // share one identity. Port 443 stays 443, while 32769 and 65535 both become 32768.
  TK_RETURN_IF_ERROR(StringLib::Format(unique, "%ws %s( %s, %s, %hu )", module.c_str(),
                                       name.c_str(), type.c_str(), transport.c_str(),
                                       std::min(port, kHighestDistinctPort)));
  if (summary.empty() || unique.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidFormat);
  event->SetApiSummaryMove(std::move(summary));
  event->SetApiSummaryUniqueMove(std::move(unique));
  return kStatusSuccess;
}

// Needs the device object and the control code. Everything the device cache adds is optional, so a
// device it does not know still gives a complete record.
NimboStatus ApiEventBuilder::BuildDeviceIoControlEvent(ApiEvent* event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!event->HasDeviceObject() || !event->HasIoctl()) {
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  event->InsertEventTypeOrxAt(std::string("start"), 0);
  // With behaviours present the flag is left unset, not set to false.
  if (!event->HasApiBehaviors()) event->SetIsVerboseOnly(true);

  ETW::AttackSurfaceDeviceEntry device;
  // The record holds the address as a signed number; the cast restores the unsigned key, which
  // matters for kernel addresses with the top bit set. A miss is no error.
  if (ETW::AttackSurfaceDeviceCache().Get(static_cast<uint64_t>(event->GetDeviceObject()),
                                          device) == kStatusSuccess) {
    // Empty cache values are not copied, so that the record's Has methods keep meaning that a
    // value is known.
    if (!device.DeviceName.empty()) event->SetDeviceName(device.DeviceName);
    if (!device.SecurityDescriptor.empty()) event->SetSecurityDescriptor(device.SecurityDescriptor);
    if (!device.DriverPath.empty()) {
      event->SetDriverPath(device.DriverPath);
      std::string sha256;
      std::vector<SignatureNested> signatures;
      // When the driver file cannot be read, the path stays on the record without hash or
      // signatures.
      if (ApiModuleFacts::Read(device.DriverPath, sha256, signatures)) {
        if (!sha256.empty()) event->SetDriverSha256Move(std::move(sha256));
        event->SetDriverSignaturesMove(std::move(signatures));
      }
    }
  }
  // Covers both a cache miss and an entry without a name; the summary below needs a name in either
  // case.
  if (!event->HasDeviceName()) event->SetDeviceName(u"Unknown");

  std::string summary;
  TK_RETURN_IF_ERROR(StringLib::Format(summary, "DeviceIoControl( %ws, 0x%x )",
                                       event->GetDeviceName().c_str(), event->GetIoctl()));
  if (summary.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidFormat);
  event->SetApiSummaryMove(std::move(summary));
  return kStatusSuccess;
}

// The content name is optional, while application, result and hash are required. The record is
// verbose-only whatever the scan result.
NimboStatus ApiEventBuilder::BuildAmsiEvent(ApiEvent* event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!event->HasAppName() || !event->HasReturnValue() || !event->HasHash()) {
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  // The limit itself counts as detected: 0x7FFF gives "allowed", 0x8000 gives "denied".
  event->InsertEventTypeOrxAt(
      std::string(event->GetReturnValue() >= kAmsiDetected ? "denied" : "allowed"), 0);
  event->SetIsVerboseOnly(true);
  const WString content = event->HasContentName() ? event->GetContentName() : WString(u"NULL");
  std::string summary;
  TK_RETURN_IF_ERROR(StringLib::Format(summary, "AmsiScanBuffer( %ws, %ws, %ws )",
                                       event->GetAppName().c_str(), content.c_str(),
                                       event->GetHash().c_str()));
  if (summary.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidFormat);
  event->SetApiSummaryMove(std::move(summary));
  return kStatusSuccess;
}

// Sets no plain summary, only the unique one, and that only when the record has a search filter.
NimboStatus ApiEventBuilder::BuildLdapEvent(ApiEvent* event) {
  if (event == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (!event->HasApiName()) return kStatusAnInvalidOrCorruptedEventWasFound;
  // The id is taken off the record before it is tested, so a named record loses it even when
  // refused. A missing id reads as 0 and fails the same test.
  const bool has_id = event->HasEventId();
  const int32_t id = has_id ? event->GetEventId() : 0;
  if (has_id) event->ClearEventId();
  if (id != kLdapSearchId) return kStatusAnInvalidOrCorruptedEventWasFound;
  event->InsertEventTypeOrxAt(std::string("access"), 0);
  event->SetIsVerboseOnly(true);
  if (event->HasSearchFilter()) {
    WString filter = event->GetSearchFilter();
    // Lowers a copy, one UTF-16 unit at a time, so searches that differ only in case share an
    // identity, while the record keeps the filter as it was written.
    for (char16_t& c : filter) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
    event->SetApiSummaryUniqueMove(winemu::Utf16ToUtf8(filter));
  }
  return kStatusSuccess;
}

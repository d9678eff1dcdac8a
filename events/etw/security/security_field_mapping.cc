// The Security-Auditing field mappings.
#include "events/etw/security/security_field_mapping.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/logging/unit_trace.h"
#include "document/text/string_lib.h"
#include "eventlib/security_event.h"
#include "events/etw/security/security_message_codes.h"
#include "events/process_view/number_texts.h"
#include "events/sources/process/logon_sessions.h"
#include "platform/generic_utils.h"

namespace ETW {
namespace {

// Copies the decoded properties of Security-Auditing records into a SecurityEvent. A Parse
// function first passes Check, then compares the list size with the smallest layout it accepts,
// wraps the list in Rows and calls the event's setters inside Run. Rows looks a property up and
// converts it; a lookup that throws unwinds to Run, which ends the mapping with success and leaves
// the earlier setters' work in place. The order of the setter calls therefore decides which fields
// survive a bad property. Message codes go through the translation table shared by the process,
// while the rest works only on the caller's event, record and list.
constexpr char kUnit[] = "EtwSecurityAuditingEvent";
// The property family whose hint lines these lookups share.
constexpr char kLookupUnit[] = "EtwTcpIpEvent";

// Three tabs after the line end. SetList uses this one for the privilege lists of 4672, 4703 and
// 4720.
constexpr std::u16string_view kPrivilegeSeparator = u"\r\n\t\t\t";
// Two tabs, which is also the start of the other two separators. Splitting a three-tab list with
// it would leave a tab in front of the later pieces, and a piece such as "\t%%1842" no longer
// counts as a message code.
constexpr std::u16string_view kAccountControlSeparator = u"\r\n\t\t";
// Four tabs, for the access lists of 5145. A separator with more tabs than the text has is not
// found at all, and the whole text then stays one piece.
constexpr std::u16string_view kAccessSeparator = u"\r\n\t\t\t\t";

// Traces the status and hands it back unchanged, so a caller can refuse an event in a single
// return expression.
NimboStatus Refused(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

// An id outside a mapping's set gets a debug line and an error status, unlike a failed lookup,
// which Run reports as success.
NimboStatus Unhandled(uint16_t id) {
  TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled event id: %hu", id);
  return kStatusUnexpectedFailure;
}

// The typed reads of one list, by name and expected index.
class Rows {
 public:
  // Holds a reference, so the list must outlive this object. The mappings keep to that by running
  // their lambda before they return.
  explicit Rows(EtwPropertyList& list) : list_(list) {}
  WString Text(std::u16string_view name, uint16_t hint) {
    return GetEtwProperty<WString>(list_, name, hint, kLookupUnit);
  }
  // The string is passed on as it comes from the list; Guid below reads the same type but expects
  // raw bytes in it.
  std::string Sid(std::u16string_view name, uint16_t hint) {
    return GetEtwProperty<std::string>(list_, name, hint, kLookupUnit);
  }
  // A value that is not 16 bytes long becomes an empty text and does not stop the mapping, whereas
  // a failed lookup does.
  std::string Guid(std::u16string_view name, uint16_t hint) {
    return SecurityGuidText(GetEtwProperty<std::string>(list_, name, hint, kLookupUnit));
  }
  uint32_t U32(std::u16string_view name, uint16_t hint) {
    return GetEtwProperty<uint32_t>(list_, name, hint, kLookupUnit);
  }
  uint64_t U64(std::u16string_view name, uint16_t hint) {
    return GetEtwProperty<uint64_t>(list_, name, hint, kLookupUnit);
  }
  // Reads 64 bits, as logon ids need: 0x3e7 becomes "0x3e7", and a value above 32 bits keeps its
  // upper half.
  WString Hex64(std::u16string_view name, uint16_t hint) {
    return SecurityHexText(U64(name, hint));
  }
  // Reads a 32-bit property and widens it without sign, so a status such as 0xc000006d prints as
  // "0xc000006d" and gains no leading f digits.
  WString Hex32(std::u16string_view name, uint16_t hint) {
    return SecurityHexText(U32(name, hint));
  }
  // The digits are plain ASCII, so copying them char by char into the wide string is exact: 128
  // becomes "128".
  WString Decimal(std::u16string_view name, uint16_t hint) {
    const std::string digits = std::to_string(U32(name, hint));
    return WString(digits.begin(), digits.end());
  }
  // Drops whitespace anywhere in the text, not only at its ends: "User32 " becomes "User32" and "A
  // b" becomes "Ab".
  WString Squeezed(std::u16string_view name, uint16_t hint) {
    WString text = Text(name, hint);
    RemoveWhitespace(text);
    return text;
  }
  std::string LogonType(std::u16string_view name, uint16_t hint) {
    return EventsUtils::LogonTypeToString(static_cast<int>(U32(name, hint)));
  }
  // A text that does not start with "%%" comes back unchanged, so this also suits properties that
  // hold either a code or a plain value: "%%1833" gives "Impersonation", "abc" stays "abc".
  WString Translated(std::u16string_view name, uint16_t hint) {
    return TranslateSecurityMessageCode(Text(name, hint));
  }

 private:
  EtwPropertyList& list_;
};

// The port arrives as text. When ParseUInt32 refuses it, the event's port is left as it was and
// the mapping goes on.
void SetPort(SecurityEvent* event, const WString& text) {
  uint32_t port = 0;
  if (EventsUtils::ParseUInt32(text, port) == kStatusSuccess) event->SetIpPort(port);
}

// The setter is passed as a member pointer so that the three privilege fields share one split. It
// takes its vector by rvalue, which lets the temporary result be moved in.
void SetList(SecurityEvent* event, const WString& text,
             void (SecurityEvent::*setter)(std::vector<WString>&&)) {
  // An empty property leaves the field untouched; the setter is not called with an empty vector.
  if (text.empty()) return;
  (event->*setter)(StringLib::SplitAtSeparator(text, kPrivilegeSeparator));
}

// Covers the layouts that begin with the subject at indexes 0 to 3. Events that place the subject
// elsewhere, such as 4720, must not use it, because the hints here are fixed.
void SubjectRows(SecurityEvent* event, Rows& rows) {
  event->SetUserSidMove(rows.Sid(u"SubjectUserSid", 0));
  event->SetUserNameMove(rows.Text(u"SubjectUserName", 1));
  event->SetUserDomainMove(rows.Text(u"SubjectDomainName", 2));
  event->SetUserLogonIdMove(rows.Hex64(u"SubjectLogonId", 3));
}

// Reads the 4624 layout in three stages, 20 properties, then 21, then 27 or more, because the tail
// is optional. A shorter list is still a success; the later fields simply stay unset.
void LogonSuccess(SecurityEvent* event, const winemu::EVENT_RECORD* record, Rows& rows,
                  size_t count) {
  SubjectRows(event, rows);
  event->SetEffectiveUserSidMove(rows.Sid(u"TargetUserSid", 4));
  event->SetEffectiveUserNameMove(rows.Text(u"TargetUserName", 5));
  event->SetEffectiveDomainNameMove(rows.Text(u"TargetDomainName", 6));
  event->SetEffectiveLogonIdMove(rows.Hex64(u"TargetLogonId", 7));
  event->SetLogonTypeMove(rows.LogonType(u"LogonType", 8));
  event->SetLogonProcessNameMove(rows.Squeezed(u"LogonProcessName", 9));
  event->SetAuthenticationPackageNameMove(rows.Text(u"AuthenticationPackageName", 10));
  event->SetWorkstationNameMove(rows.Text(u"WorkstationName", 11));
  event->SetLogonGuidMove(rows.Guid(u"LogonGuid", 12));
  event->SetTransmittedServicesMove(rows.Text(u"TransmittedServices", 13));
  event->SetLmPackageNameMove(rows.Text(u"LmPackageName", 14));
  event->SetKeyLengthMove(rows.Decimal(u"KeyLength", 15));
  // The process id is read as a 64-bit property and narrowed to the 32 bits the event stores.
  // Asking for U32 here would request another type from the lookup.
  event->SetPid(static_cast<uint32_t>(rows.U64(u"ProcessId", 16)));
  event->SetProcessPathMove(rows.Text(u"ProcessName", 17));
  event->SetIpAddressMove(rows.Text(u"IpAddress", 18));
  SetPort(event, rows.Text(u"IpPort", 19));
  // Indexes 0 to 19 are covered by the caller's minimum of 20; index 20 needs a 21st property.
  if (count < 21) return;
  event->SetImpersonationLevelMove(rows.Translated(u"ImpersonationLevel", 20));
  // Without the extra property the tail ends at index 26, hence 27 properties.
  if (count < 27) return;
  // Version 3 of the event carries RemoteCredentialGuard at 22, which
  // moves the five properties after it one place on.
  const bool v3 = record->EventHeader.EventDescriptor.Version == 3;
  // The index of the first property after the optional one. TargetLinkedLogonId, for example, is
  // expected at 22 + 3 = 25 normally and at 23 + 3 = 26 in version 3.
  const uint16_t n = v3 ? 23 : 22;
  event->SetRestrictedAdminModeMove(rows.Text(u"RestrictedAdminMode", 21));
  if (v3) event->SetRemoteCredentialGuardMove(rows.Text(u"RemoteCredentialGuard", 22));
  event->SetTargetOutboundUserNameMove(rows.Text(u"TargetOutboundUserName", n));
  event->SetTargetOutboundDomainNameMove(rows.Text(u"TargetOutboundDomainName", n + 1));
  event->SetVirtualAccountMove(rows.Translated(u"VirtualAccount", n + 2));
  event->SetTargetLinkedLogonIdMove(rows.Hex64(u"TargetLinkedLogonId", n + 3));
  // Compares the translated text, so it relies on the code table giving exactly "Yes" for
  // "%%1842". Changing that entry would turn the flag off; "%%1843" and an unknown code both give
  // false.
  event->SetElevatedToken(rows.Translated(u"ElevatedToken", n + 4) == u"Yes");
}

// Has the fields of 4624 at shifted places. Status, FailureReason and SubStatus come in and
// TargetLogonId drops out, so LogonType moves from 8 to 10; LogonGuid is absent too, so from
// TransmittedServices on the shift is only one, 13 to 14. Hints must not be copied between the two
// functions.
void LogonFailure(SecurityEvent* event, Rows& rows) {
  SubjectRows(event, rows);
  event->SetEffectiveUserSidMove(rows.Sid(u"TargetUserSid", 4));
  event->SetEffectiveUserNameMove(rows.Text(u"TargetUserName", 5));
  event->SetEffectiveDomainNameMove(rows.Text(u"TargetDomainName", 6));
  event->SetStatusMove(rows.Hex32(u"Status", 7));
  event->SetFailureReasonMove(rows.Translated(u"FailureReason", 8));
  event->SetSubStatusMove(rows.Hex32(u"SubStatus", 9));
  event->SetLogonTypeMove(rows.LogonType(u"LogonType", 10));
  event->SetLogonProcessNameMove(rows.Squeezed(u"LogonProcessName", 11));
  event->SetAuthenticationPackageNameMove(rows.Text(u"AuthenticationPackageName", 12));
  event->SetWorkstationNameMove(rows.Text(u"WorkstationName", 13));
  event->SetTransmittedServicesMove(rows.Text(u"TransmittedServices", 14));
  event->SetLmPackageNameMove(rows.Text(u"LmPackageName", 15));
  event->SetKeyLengthMove(rows.Decimal(u"KeyLength", 16));
  event->SetPid(static_cast<uint32_t>(rows.U64(u"ProcessId", 17)));
  event->SetProcessPathMove(rows.Text(u"ProcessName", 18));
  event->SetIpAddressMove(rows.Text(u"IpAddress", 19));
  SetPort(event, rows.Text(u"IpPort", 20));
}

// This layout has no subject: the account that logged off starts at index 0 and goes into the
// effective user fields, so the user fields stay unset.
void Logoff(SecurityEvent* event, Rows& rows) {
  event->SetEffectiveUserSidMove(rows.Sid(u"TargetUserSid", 0));
  event->SetEffectiveUserNameMove(rows.Text(u"TargetUserName", 1));
  event->SetEffectiveDomainNameMove(rows.Text(u"TargetDomainName", 2));
  event->SetEffectiveLogonIdMove(rows.Hex64(u"TargetLogonId", 3));
  event->SetLogonTypeMove(rows.LogonType(u"LogonType", 4));
}

// Carries two GUIDs: the subject's own logon at 4, and the logon made with the other credentials
// at 7. They go to separate fields.
void ExplicitLogon(SecurityEvent* event, Rows& rows) {
  SubjectRows(event, rows);
  event->SetLogonGuidMove(rows.Guid(u"LogonGuid", 4));
  event->SetEffectiveUserNameMove(rows.Text(u"TargetUserName", 5));
  event->SetEffectiveDomainNameMove(rows.Text(u"TargetDomainName", 6));
  event->SetTargetLogonGuidMove(rows.Guid(u"TargetLogonGuid", 7));
  event->SetTargetServerNameMove(rows.Text(u"TargetServerName", 8));
  event->SetTargetInfoMove(rows.Text(u"TargetInfo", 9));
  event->SetPid(static_cast<uint32_t>(rows.U64(u"ProcessId", 10)));
  event->SetProcessPathMove(rows.Text(u"ProcessName", 11));
  event->SetIpAddressMove(rows.Text(u"IpAddress", 12));
  SetPort(event, rows.Text(u"IpPort", 13));
}

// The privileges belong to the subject, so no effective user is set here.
void SpecialPrivileges(SecurityEvent* event, Rows& rows) {
  SubjectRows(event, rows);
  SetList(event, rows.Text(u"PrivilegeList", 4), &SecurityEvent::SetPrivilegeListMove);
}

// Names the service start types of the Windows service manager, 0 to 4. A value outside that range
// gives "Unknown" and does not fail the mapping.
const char* StartTypeName(uint32_t value) {
  switch (value) {
    case 0:
      return "Boot";
    case 1:
      return "System";
    case 2:
      return "Automatic";
    case 3:
      return "Manual";
    case 4:
      return "Disabled";
    default:
      return "Unknown";
  }
}

// A comma list of the log: empty pieces dropped, a text without a comma one
// piece, an empty text none. A text that cannot be split is kept whole.
std::vector<WString> SplitCommas(const WString& text) {
  std::vector<WString> out;
  // Assigning replaces whatever pieces a failed split may already have written to the vector.
  if (StringLib::SplitWideOrWhole(text, ',', out) != kStatusSuccess) out = {text};
  return out;
}

// The common entry checks of every mapping.
NimboStatus Check(SecurityEvent* event, const winemu::EVENT_RECORD* record,
                  const EtwPropertyList& list) {
  // Must come before the mapping touches the record, since the callers read the event id from it
  // right after. An empty list is refused here with a different status than a list that is merely
  // too short.
  if (event == nullptr || record == nullptr || list.empty()) {
    return Refused(kStatusUnexpectedFailure);
  }
  return kStatusSuccess;
}

// Runs the rows of one mapping: a failed lookup ends it with 0.
template <typename Fill>
NimboStatus Run(Fill fill) {
  // Only the lookup error is absorbed. Another exception, such as one from a failed allocation,
  // passes through to the caller of the mapping.
  try {
    return fill();
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    // Success here means "keep what was set". If the third of five lookups throws, the first two
    // fields remain, the last three are never read, and the caller sees no error.
    return kStatusSuccess;
  }
}

}  // namespace

// The longest result is "0x" plus 16 digits plus the terminator, 19 chars, so the 24-byte buffer
// cannot truncate and n is the exact length. Zero gives "0x0".
WString SecurityHexText(uint64_t value) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return WString(text, text + n);
}

std::string SecurityGuidText(const std::string& bytes) {
  // Guards the copy below, which reads sizeof guid bytes from the string whatever its length.
  if (bytes.size() != 16) return std::string();
  winemu::GUID guid;
  // Copied, not cast, because the string's bytes need not be aligned for a GUID.
  std::memcpy(&guid, bytes.data(), sizeof guid);
  return GenericUtils::GuidToString(guid).value_or(std::string());
}

// Walks the text with start at the first unread char. With the six-char access separator, "%%1842"
// + separator + "%%1843" is found at 6, gives the piece 0 to 5, moves start to 12 and takes the
// rest as the last piece. The separator must not be empty, or start would not advance.
std::vector<WString> SplitSecurityCodeList(const WString& text, std::u16string_view separator) {
  std::vector<WString> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t at = text.find(separator, start);
    if (at == WString::npos) {
      out.push_back(text.substr(start));
      break;
    }
    // Two separators in a row, or one at the very start, put the match at start itself; such an
    // empty piece is skipped.
    if (at > start) out.push_back(text.substr(start, at - start));
    // A trailing separator brings start to the end of the text, so the loop ends without an empty
    // last piece.
    start = at + separator.size();
  }
  return out;
}

NimboStatus ParseSecurityLogonEvent(SecurityEvent* event, const winemu::EVENT_RECORD* record,
                                    EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  // The first switch settles both whether the id is handled and how many properties it needs, so
  // nothing has been set on the event when either test fails. A new id needs a case in both
  // switches.
  size_t minimum = 0;
  switch (id) {
    case 4624:
      minimum = 20;
      break;
    case 4625:
      minimum = 21;
      break;
    case 4634:
    case 4672:
      minimum = 5;
      break;
    case 4648:
      minimum = 14;
      break;
    default:
      return Unhandled(id);
  }
  if (list.size() < minimum) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  return Run([&]() {
    switch (id) {
      case 4624:
        LogonSuccess(event, record, rows, list.size());
        break;
      case 4625:
        LogonFailure(event, rows);
        break;
      case 4634:
        Logoff(event, rows);
        break;
      case 4648:
        ExplicitLogon(event, rows);
        break;
      // Only 4672 can get here, since the first switch has already turned away the ids it does not
      // list.
      default:
        SpecialPrivileges(event, rows);
        break;
    }
    return kStatusSuccess;
  });
}

NimboStatus ParseSecurityServiceInstalledEvent(SecurityEvent* event,
                                               const winemu::EVENT_RECORD* record,
                                               EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (id != 4697) return Unhandled(id);
  // Nine properties cover indexes 0 to 8; the two client fields at 9 and 10 are optional and
  // tested for below.
  if (list.size() < 9) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  return Run([&]() {
    SubjectRows(event, rows);
    event->SetServiceNameMove(rows.Text(u"ServiceName", 4));
    event->SetServiceFileNameMove(rows.Text(u"ServiceFileName", 5));
    event->SetServiceTypeMove(
        std::string(EventsUtils::ServiceTypeToString(rows.U32(u"ServiceType", 6))));
    // StartTypeName returns string literals, so the pointer stays valid for as long as the setter
    // needs it.
    event->SetServiceStartTypeMove(StartTypeName(rows.U32(u"ServiceStartType", 7)));
    event->SetServiceAccountMove(rows.Text(u"ServiceAccount", 8));
    if (list.size() < 11) return kStatusSuccess;
    event->SetClientProcessStartKey(rows.U64(u"ClientProcessStartKey", 9));
    event->SetPid(rows.U32(u"ClientProcessId", 10));
    return kStatusSuccess;
  });
}

NimboStatus ParseSecurityScheduledTaskEvent(SecurityEvent* event,
                                            const winemu::EVENT_RECORD* record,
                                            EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  // Six properties reach index 5, the task content, which both ids have under different names.
  if (list.size() < 6) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  return Run([&]() {
    SubjectRows(event, rows);
    event->SetSchTaskNameMove(rows.Text(u"TaskName", 4));
    // The id is looked at only after the subject and the task name are set, so an id that is not
    // handled returns its error with those fields already filled.
    if (id == 4698) {
      event->SetTaskContentMove(rows.Text(u"TaskContent", 5));
    } else if (id == 4702) {
      event->SetTaskContentNewMove(rows.Text(u"TaskContentNew", 5));
    } else {
      return Unhandled(id);
    }
    // The client block is optional as a whole: it is read only when index 10, the machine name, is
    // present too.
    if (list.size() < 11) return kStatusSuccess;
    // Read ahead of index 6 because it decides which fields apply. A non-zero id fills the start
    // key, pid and parent pid; zero leaves all three unset.
    const uint32_t client = rows.U32(u"ClientProcessId", 7);
    if (client != 0) {
      event->SetClientProcessStartKey(rows.U64(u"ClientProcessStartKey", 6));
      event->SetPid(client);
      event->SetParentPid(rows.U32(u"ParentProcessId", 8));
    } else {
      // A task registered from another machine: there is no local client.
      event->SetIsLocal(false);
      event->SetClientMachineFQDNMove(rows.Text(u"FQDN", 10));
    }
    return kStatusSuccess;
  });
}

NimboStatus ParseSecurityTokenRightAdjustedEvent(SecurityEvent* event,
                                                 const winemu::EVENT_RECORD* record,
                                                 EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (id != 4703) return Unhandled(id);
  // Twelve properties are needed because both privilege lists, at 10 and 11, are read. Either may
  // be empty, and SetList then leaves its field alone.
  if (list.size() < 12) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  return Run([&]() {
    SubjectRows(event, rows);
    event->SetEffectiveUserSidMove(rows.Sid(u"TargetUserSid", 4));
    event->SetEffectiveUserNameMove(rows.Text(u"TargetUserName", 5));
    event->SetEffectiveDomainNameMove(rows.Text(u"TargetDomainName", 6));
    event->SetEffectiveLogonIdMove(rows.Hex64(u"TargetLogonId", 7));
    event->SetProcessPathMove(rows.Text(u"ProcessName", 8));
    event->SetPid(static_cast<uint32_t>(rows.U64(u"ProcessId", 9)));
    SetList(event, rows.Text(u"EnabledPrivilegeList", 10),
            &SecurityEvent::SetEnabledPrivilegeListMove);
    SetList(event, rows.Text(u"DisabledPrivilegeList", 11),
            &SecurityEvent::SetDisabledPrivilegeListMove);
    return kStatusSuccess;
  });
}

NimboStatus ParseSecurityUserAccountEvent(SecurityEvent* event, const winemu::EVENT_RECORD* record,
                                          EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (list.size() < 7) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  // Carries "list too short for this id" out of the lambda. It is set only after the seven shared
  // fields are filled, so those remain on the event although the call returns an error.
  bool too_few = false;
  const NimboStatus status = Run([&]() {
    // In these events the target comes first and the subject sits at 3 to 6, so SubjectRows with
    // its 0 to 3 does not fit and the rows are spelled out.
    event->SetEffectiveUserNameMove(rows.Text(u"TargetUserName", 0));
    event->SetEffectiveDomainNameMove(rows.Text(u"TargetDomainName", 1));
    event->SetEffectiveUserSidMove(rows.Sid(u"TargetSid", 2));
    event->SetUserSidMove(rows.Sid(u"SubjectUserSid", 3));
    event->SetUserNameMove(rows.Text(u"SubjectUserName", 4));
    event->SetUserDomainMove(rows.Text(u"SubjectDomainName", 5));
    event->SetUserLogonIdMove(rows.Hex64(u"SubjectLogonId", 6));
    // The two membership queries add only the calling process, at 7 and 8, and finish here; what
    // follows belongs to 4720.
    if (id == 4798 || id == 4799) {
      if (list.size() < 9) {
        too_few = true;
        return kStatusSuccess;
      }
      event->SetPid(static_cast<uint32_t>(rows.U64(u"CallerProcessId", 7)));
      event->SetProcessPathMove(rows.Text(u"CallerProcessName", 8));
      return kStatusSuccess;
    }
    if (id != 4720) return Unhandled(id);
    // The last index read is 25, so the whole account block is present or none of it is read.
    if (list.size() < 26) {
      too_few = true;
      return kStatusSuccess;
    }
    SetList(event, rows.Text(u"PrivilegeList", 7), &SecurityEvent::SetPrivilegeListMove);
    event->SetSamAccountNameMove(rows.Text(u"SamAccountName", 8));
    event->SetDisplayNameMove(rows.Translated(u"DisplayName", 9));
    event->SetUserPrincipalNameMove(rows.Text(u"UserPrincipalName", 10));
    event->SetHomeDirectoryMove(rows.Translated(u"HomeDirectory", 11));
    event->SetHomePathMove(rows.Translated(u"HomePath", 12));
    event->SetScriptPathMove(rows.Translated(u"ScriptPath", 13));
    event->SetProfilePathMove(rows.Translated(u"ProfilePath", 14));
    // Split first and translate afterwards: a single code has no comma, stays one piece and is
    // then replaced by its text, while plain workstation names pass through unchanged.
    event->SetUserWorkstationsMove(
        TranslateSecurityMessageCodes(SplitCommas(rows.Text(u"UserWorkstations", 15))));
    event->SetPasswordLastSetMove(rows.Translated(u"PasswordLastSet", 16));
    event->SetAccountExpiresMove(rows.Translated(u"AccountExpires", 17));
    event->SetPrimaryGroupIdMove(rows.Text(u"PrimaryGroupId", 18));
    event->SetAllowedToDelegateToMove(rows.Text(u"AllowedToDelegateTo", 19));
    event->SetOldUacValueMove(rows.Text(u"OldUacValue", 20));
    event->SetNewUacValueMove(rows.Text(u"NewUacValue", 21));
    // The property holds several codes in one text. Translating it unsplit would look the whole
    // text up as one code.
    event->SetUserAccountControlMove(TranslateSecurityMessageCodes(
        SplitSecurityCodeList(rows.Text(u"UserAccountControl", 22), kAccountControlSeparator)));
    event->SetUserParametersMove(rows.Translated(u"UserParameters", 23));
    event->SetSidHistoryMove(rows.Text(u"SidHistory", 24));
    event->SetLogonHoursMove(rows.Translated(u"LogonHours", 25));
    return kStatusSuccess;
  });
  if (too_few) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  return status;
}

NimboStatus ParseSecurityWorkstationLockEvent(SecurityEvent* event,
                                              const winemu::EVENT_RECORD* record,
                                              EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  // Both ids share one layout, so the id is not tested here and the caller must pass only the
  // events meant for this mapping.
  if (list.size() < 5) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  return Run([&]() {
    event->SetEffectiveUserSidMove(rows.Sid(u"TargetUserSid", 0));
    event->SetEffectiveUserNameMove(rows.Text(u"TargetUserName", 1));
    event->SetEffectiveDomainNameMove(rows.Text(u"TargetDomainName", 2));
    event->SetEffectiveLogonIdMove(rows.Hex64(u"TargetLogonId", 3));
    event->SetWindowsSessionId(rows.U32(u"SessionId", 4));
    return kStatusSuccess;
  });
}

NimboStatus ParseSecurityNetworkShareEvent(SecurityEvent* event, const winemu::EVENT_RECORD* record,
                                           EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (list.size() < 6) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  // Same scheme as in the user account mapping: six properties are enough for 5142, and 5145 asks
  // for 13 once the subject is set.
  bool too_few = false;
  const NimboStatus status = Run([&]() {
    SubjectRows(event, rows);
    // From index 4 on the two layouts differ: ShareName is at 4 here but at 7 in 5145, so the id
    // has to be known before reading on.
    if (id == 5142) {
      event->SetShareNameMove(rows.Text(u"ShareName", 4));
      event->SetShareLocalPathMove(rows.Text(u"ShareLocalPath", 5));
      return kStatusSuccess;
    }
    if (id != 5145) return Unhandled(id);
    if (list.size() < 13) {
      too_few = true;
      return kStatusSuccess;
    }
    event->SetObjectTypeMove(rows.Text(u"ObjectType", 4));
    event->SetIpAddressMove(rows.Text(u"IpAddress", 5));
    SetPort(event, rows.Text(u"IpPort", 6));
    event->SetShareNameMove(rows.Text(u"ShareName", 7));
    event->SetShareLocalPathMove(rows.Text(u"ShareLocalPath", 8));
    event->SetRelativeTargetNameMove(rows.Text(u"RelativeTargetName", 9));
    event->SetAccessMask(rows.U32(u"AccessMask", 10));
    event->SetAccessListMove(TranslateSecurityMessageCodes(
        SplitSecurityCodeList(rows.Text(u"AccessList", 11), kAccessSeparator)));
    // The reasons are split like the access list but not translated, so codes inside a piece stay
    // as they are in the log.
    event->SetAccessReasonMove(
        SplitSecurityCodeList(rows.Text(u"AccessReason", 12), kAccessSeparator));
    return kStatusSuccess;
  });
  if (too_few) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  return status;
}

NimboStatus ParseSecurityVaultCredentialReadEvent(SecurityEvent* event,
                                                  const winemu::EVENT_RECORD* record,
                                                  EtwPropertyList& list) {
  TK_RETURN_IF_ERROR(Check(event, record, list));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  // Eight properties reach index 7, the client process id of 5381. 5382 has that id at index 12
  // and therefore needs 13.
  if (list.size() < 8) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  Rows rows(list);
  bool too_few = false;
  const NimboStatus status = Run([&]() {
    SubjectRows(event, rows);
    if (id == 5381) {
      event->SetFlagsMove(rows.Decimal(u"Flags", 4));
      event->SetCountOfCredentialsReturnedMove(rows.Decimal(u"CountOfCredentialsReturned", 5));
      event->SetPid(rows.U32(u"ClientProcessId", 7));
      return kStatusSuccess;
    }
    if (id != 5382) return Unhandled(id);
    if (list.size() < 13) {
      too_few = true;
      return kStatusSuccess;
    }
    event->SetSchemaFriendlyNameMove(rows.Text(u"SchemaFriendlyName", 4));
    event->SetSchemaMove(rows.Guid(u"Schema", 5));
    event->SetResourceMove(rows.Text(u"Resource", 6));
    event->SetIdentityMove(rows.Text(u"Identity", 7));
    event->SetPackageSidMove(rows.Text(u"PackageSid", 8));
    event->SetFlagsMove(rows.Decimal(u"Flags", 9));
    event->SetReturnCode(rows.U32(u"ReturnCode", 10));
    event->SetPid(rows.U32(u"ClientProcessId", 12));
    return kStatusSuccess;
  });
  // Tested after Run because the lambda reports success in this case; without this line a short
  // 5382 would pass as complete.
  if (too_few) return Refused(kStatusAnInvalidOrCorruptedEventWasFound);
  return status;
}

}  // namespace ETW

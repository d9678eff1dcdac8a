// The field mappings of the Security-Auditing events: each copies the
// event data of its event ids from the decoded property list into the
// SecurityEvent the handler created, by property name with the index
// where the property is expected, converting as the field needs (logon
// ids as "0x..." text, GUIDs as text, message codes translated, privilege
// and access lists split). A property that is missing or of another type
// stops the mapping there: the fields set so far stay and the status is
// 0, so the record is still queued; too few properties give
// kStatusAnInvalidOrCorruptedEventWasFound and set nothing of that step.
//
// Callers: HandleSecurityAuditingEvent on the "EventLog-Security" consumer
// thread; the conversions are shared with the tests and the benchmark.
// Thread-safety: no state of their own; the record and the list belong to
// the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "events/etw/decoding/etw_properties.h"
#include "winemu/base/wstring.h"
#include "winemu/etw/etw.h"

class SecurityEvent;

namespace ETW {

// 4624, 4625, 4634, 4648, 4672.
NimboStatus ParseSecurityLogonEvent(SecurityEvent* event, const winemu::EVENT_RECORD* record,
                                    EtwPropertyList& list);
// 4697.
NimboStatus ParseSecurityServiceInstalledEvent(SecurityEvent* event,
                                               const winemu::EVENT_RECORD* record,
                                               EtwPropertyList& list);
// 4698, 4702.
NimboStatus ParseSecurityScheduledTaskEvent(SecurityEvent* event,
                                            const winemu::EVENT_RECORD* record,
                                            EtwPropertyList& list);
// 4703.
NimboStatus ParseSecurityTokenRightAdjustedEvent(SecurityEvent* event,
                                                 const winemu::EVENT_RECORD* record,
                                                 EtwPropertyList& list);
// 4720, 4798, 4799.
NimboStatus ParseSecurityUserAccountEvent(SecurityEvent* event, const winemu::EVENT_RECORD* record,
                                          EtwPropertyList& list);
// 4800, 4801.
NimboStatus ParseSecurityWorkstationLockEvent(SecurityEvent* event,
                                              const winemu::EVENT_RECORD* record,
                                              EtwPropertyList& list);
// 5142, 5145.
NimboStatus ParseSecurityNetworkShareEvent(SecurityEvent* event, const winemu::EVENT_RECORD* record,
                                           EtwPropertyList& list);
// 5381, 5382.
NimboStatus ParseSecurityVaultCredentialReadEvent(SecurityEvent* event,
                                                  const winemu::EVENT_RECORD* record,
                                                  EtwPropertyList& list);

// The conversions.
// "0x" and lower-case hex digits without leading zeros (999: "0x3e7").
WString SecurityHexText(uint64_t value);
// 8-4-4-16 hex digits of 16 raw GUID bytes; empty for any other length.
std::string SecurityGuidText(const std::string& bytes);
// The pieces between occurrences of `separator`, empty pieces dropped.
std::vector<WString> SplitSecurityCodeList(const WString& text, std::u16string_view separator);

}  // namespace ETW

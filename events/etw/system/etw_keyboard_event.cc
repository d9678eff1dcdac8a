// The Microsoft-Windows-Win32k keyboard and input handler.
#include "events/etw/system/etw_keyboard_event.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "core/logging/unit_trace.h"
#include "eventlib/api_event.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_event_fields.h"
#include "events/etw/decoding/etw_properties.h"
#include "events/etw/etw_context.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/sources/call_stack_fields.h"
#include "events/state/events_plugin_state.h"
#include "platform/process/process_image_paths.h"

namespace ETW {
namespace {

// Turns three Win32k input events into API records and builds the event-id filter that selects
// them. HandleKeyboardEvent decodes the properties and picks one of the Fill functions by event
// id; each sets its own fields and reports a status. A failure or a mistyped property drops the
// record, otherwise the common fields are added and it is queued. The tables translate numeric
// codes into the names that records carry. The diagnostic and exclusion settings decide what is
// let through.
constexpr char kUnit[] = "EtwKeyboardEvent";
constexpr int32_t kKeyboardPerformanceSource = 11;

// One row of a code-to-name table. The value is signed because hook types include -1.
struct Named {
  int32_t value;
  const char* text;
};

// Codes in the gaps, such as 17 to 19, are reported as "Unknown" with their hex value by
// UsagePageToString.
constexpr Named kPages[] = {
    {0, "UNDEFINED"},
    {1, "GENERIC"},
    {2, "SIMULATION"},
    {3, "VR"},
    {4, "SPORT"},
    {5, "GAME"},
    {6, "GENERIC_DEVICE"},
    {7, "KEYBOARD"},
    {8, "LED"},
    {9, "BUTTON"},
    {10, "ORDINAL"},
    {11, "TELEPHONY"},
    {12, "CONSUMER"},
    {13, "DIGITIZER"},
    {14, "HAPTICS"},
    {15, "PID"},
    {16, "UNICODE"},
    {20, "ALPHANUMERIC"},
    {32, "SENSOR"},
    {89, "LIGHTING_ILLUMINATION"},
    {140, "BARCODE_SCANNER"},
    {141, "WEIGHING_DEVICE"},
    {142, "MAGNETIC_STRIPE_READER"},
    {144, "CAMERA_CONTROL"},
    {145, "ARCADE"},
};

// These names hold for usage page 1 only; the same number on another page means something else.
constexpr Named kGenericUsages[] = {{1, "POINTER"},
                                    {2, "MOUSE"},
                                    {4, "JOYSTICK"},
                                    {5, "GAMEPAD"},
                                    {6, "KEYBOARD"},
                                    {7, "KEYPAD"},
                                    {8, "MULTI_AXIS_CONTROLLER"}};

// The first four rows are the input hooks that FillSetWindowsHookEx reports at any time. The
// HIDDEN_ rows are reached from there only with diagnostic fields on, so a change to one list
// needs the same change in the other.
constexpr Named kHooks[] = {
    {2, "WH_KEYBOARD"},
    {7, "WH_MOUSE"},
    {13, "WH_KEYBOARD_LL"},
    {14, "WH_MOUSE_LL"},
    {-1, "HIDDEN_WH_MSGFILTER"},
    {0, "HIDDEN_WH_JOURNALRECORD"},
    {1, "HIDDEN_WH_JOURNALPLAYBACK"},
    {3, "HIDDEN_WH_GETMESSAGE"},
    {4, "HIDDEN_WH_CALLWNDPROC"},
    {5, "HIDDEN_WH_CBT"},
    {6, "HIDDEN_WH_SYSMSGFILTER"},
    {9, "HIDDEN_WH_DEBUG"},
    {10, "HIDDEN_WH_SHELL"},
    {11, "HIDDEN_WH_FOREGROUNDIDLE"},
    {12, "HIDDEN_WH_CALLWNDPROCRET"},
};

// The three tables must keep the same length, because RawInputFlagsToString binds one of them to a
// reference to an array of 7. The same bit can differ in name: 0x200 is NOHOTKEYS here and
// CAPTUREMOUSE for a mouse.
constexpr EtwFlagName kGenericFlags[7] = {
    {0x1, "REMOVE"},      {0x10, "EXCLUDE"},       {0x20, "PAGEONLY"},   {0x100, "INPUTSINK"},
    {0x200, "NOHOTKEYS"}, {0x1000, "EXINPUTSINK"}, {0x2000, "DEVNOTIFY"}};
constexpr EtwFlagName kMouseFlags[7] = {
    {0x1, "REMOVE"},    {0x30, "NOLEGACY"},      {0x100, "INPUTSINK"}, {0x200, "CAPTUREMOUSE"},
    {0x400, "APPKEYS"}, {0x1000, "EXINPUTSINK"}, {0x2000, "DEVNOTIFY"}};
constexpr EtwFlagName kKeyboardFlags[7] = {
    {0x1, "REMOVE"},    {0x30, "NOLEGACY"},      {0x100, "INPUTSINK"}, {0x200, "NOHOTKEYS"},
    {0x400, "APPKEYS"}, {0x1000, "EXINPUTSINK"}, {0x2000, "DEVNOTIFY"}};

// Gives, for example, "Unknown(0x11)" for 17. The longest prefix in use has 14 characters and a
// 32-bit value adds at most 12, so 32 bytes are enough.
std::string Hex(const char* prefix, uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%s(0x%x)", prefix, value);
  return text;
}

// Exit for events that yield no record: traces the status and closes the measurement, which has
// not started yet when the record is null.
NimboStatus Dropped(const std::shared_ptr<ApiEvent>& record, NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  if (record) Events::Internal::FinishEventMeasurement(record);
  return status;
}

// The template argument fixes the type the property must have. The lookup error is not caught in
// the Fill functions; it travels up to HandleKeyboardEvent.
uint16_t U16(EtwPropertyList& list, const char16_t* name, uint16_t hint) {
  return GetEtwProperty<uint16_t>(list, name, hint, kUnit);
}
uint32_t U32(EtwPropertyList& list, const char16_t* name, uint16_t hint) {
  return GetEtwProperty<uint32_t>(list, name, hint, kUnit);
}
uint64_t U64(EtwPropertyList& list, const char16_t* name, uint16_t hint) {
  return GetEtwProperty<uint64_t>(list, name, hint, kUnit);
}

NimboStatus FillRegisterRawInputDevices(ApiEvent& api, EtwPropertyList& list) {
  if (list.size() < 21) return kStatusAnInvalidOrCorruptedEventWasFound;
  api.SetReturnValue(U32(list, u"ReturnValue", 0));
  const uint16_t page = U16(list, u"UsagePage", 1);
  api.SetUsagePage(UsagePageToString(page));
  const uint16_t usage = U16(list, u"Usage", 2);
  // The usage needs its page to be named: 6 is KEYBOARD on page 1 and "Unknown(0x6)" on page 7.
  api.SetUsage(UsageToString(page, usage));
  api.SetFlags(RawInputFlagsToString(page, usage, U32(list, u"Flags", 3)));
  api.SetTargetAddress(U64(list, u"ThreadStartAddress", 5));
  api.SetTid(U32(list, u"ThreadId", 7));
  api.SetCWindows(U32(list, u"cWindows", 8));
  api.SetCVisWindows(U32(list, u"cVisWindows", 9));
  api.SetThreadInfoFlags(U64(list, u"ThreadInfoFlags", 10));
  api.SetPid(U32(list, u"ProcessId", 11));
  api.SetProcessStartKey(static_cast<int64_t>(U64(list, u"ProcessStartKey", 13)));
  WString native = GetEtwProperty<WString>(list, u"ThreadStartAddressMappedModuleName", 14, kUnit);
  WString dos;
  // A path that cannot be translated is kept in its native form, so the module name is not lost.
  if (PlatformProcesses::NativePathToDosPath(native, dos) != kStatusSuccess) dos = native;
  api.SetThreadStartAddressModuleNameMove(std::move(dos));
  api.SetThreadStartAddressAllocationProtection(EventsUtils::PageProtectionToLetters(
      U32(list, u"ThreadStartAddressVadAllocationProtect", 17)));
  return kStatusSuccess;
}

NimboStatus FillSetWindowsHookEx(ApiEvent& api, EtwPropertyList& list) {
  if (list.size() < 5) return kStatusAnInvalidOrCorruptedEventWasFound;
  // The property is unsigned, so type -1 arrives as 0xFFFFFFFF; the cast turns it back into the -1
  // of its row in kHooks.
  const int32_t type = static_cast<int32_t>(U32(list, u"FilterType", 0));
  const bool input_hook = type == 2 || type == 7 || type == 13 || type == 14;
  // Hooks other than keyboard and mouse ones are left out unless diagnostic fields are on. The
  // status is not success, so the caller drops the record and returns this status.
  if (!input_hook && !EventsState().settings.emitDiagnosticFields.load(std::memory_order_relaxed)) {
    return kStatusTheMessageIsIgnored;
  }
  api.SetHookType(HookTypeToString(type));
  WString module = GetEtwProperty<WString>(list, u"pstrLib", 1, kUnit);
  // Lowers ASCII letters only; other characters stay as they are.
  for (char16_t& c : module) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  api.SetHookModuleMove(std::move(module));
  api.SetProcedure(U64(list, u"pfnFilterProc", 3));
  return kStatusSuccess;
}

NimboStatus FillGetAsyncKeyState(ApiEvent& api, EtwPropertyList& list) {
  if (list.size() < 3) return kStatusAnInvalidOrCorruptedEventWasFound;
  api.SetPid(U32(list, u"PID", 0));
  // Kept in a local, like the count below, because the log line uses it as well.
  const uint32_t since = U32(list, u"MsSinceLastKeyEvent", 1);
  api.SetMsSinceLastKeyEvent(since);
  const uint32_t calls = U32(list, u"BackgroundCallCount", 2);
  api.SetBackgroundCallCount(calls);
  TK_UNIT_LOG(kUnit, kLogDebug,
              "pid:%u GetAsyncKeyState() MsSinceLastKeyEvent=%u BackgroundCallCount=%u",
              api.GetPid(), since, calls);
  return kStatusSuccess;
}

}  // namespace

uint64_t GetKeyboardKeywords() { return 0x400; }

// The result points to a static object that the next call rewrites, so it must not be freed or
// kept across calls. The exclusion mask is read anew each time.
const winemu::EVENT_FILTER_DESCRIPTOR* GetKeyboardEventFilter() {
  static EtwEventIdFilter<3> filter;
  const uint32_t excluded = EventsState().settings.keyboardExclusionMask.load();
  filter.block.filterIn = 1;
  filter.block.reserved = 0;
  uint16_t count = 0;
  // Each mask bit leaves out one id and the rest are packed from the front. A mask of 0x2 gives
  // 1001 and 1003 with a count of 2.
  if ((excluded & 0x1) == 0) filter.block.ids[count++] = 1001;
  if ((excluded & 0x2) == 0) filter.block.ids[count++] = 1002;
  if ((excluded & 0x4) == 0) filter.block.ids[count++] = 1003;
  filter.block.count = count;
  // With the three bits set no id is left, and the caller gets null instead of a filter with an
  // empty list.
  if (count == 0) return nullptr;
  filter.descriptor.Ptr = reinterpret_cast<uintptr_t>(&filter.block);
  // Covers the 4 bytes before the ids plus 2 for each id in use, not the whole array: two ids make
  // 8 bytes.
  filter.descriptor.Size = static_cast<uint32_t>(4 + 2 * count);
  filter.descriptor.Type = winemu::EVENT_FILTER_TYPE_EVENT_ID;
  return &filter.descriptor;
}

std::string UsagePageToString(uint16_t page) {
  for (const Named& row : kPages) {
    if (row.value == page) return row.text;
  }
  // Pages from 0xFF00 up are the vendor range, so 0xFF01 gives "VENDOR_DEFINED(0xff01)".
  return page >= 0xFF00 ? Hex("VENDOR_DEFINED", page) : Hex("Unknown", page);
}

std::string UsageToString(uint16_t page, uint16_t usage) {
  if (page == 1) {
    for (const Named& row : kGenericUsages) {
      if (row.value == usage) return row.text;
    }
  }
  return Hex("Unknown", usage);
}

std::string RawInputFlagsToString(uint16_t page, uint16_t usage, uint32_t flags) {
  // Page and usage together choose the table: page 1 with usage 6 is a keyboard and with usage 2 a
  // mouse. Other pairs, including usage 2 or 6 on another page, take the generic names.
  const EtwFlagName(&table)[7] = page == 1 && usage == 6   ? kKeyboardFlags
                                 : page == 1 && usage == 2 ? kMouseFlags
                                                           : kGenericFlags;
  std::string text;
  JoinFlagNames(text, flags, table);
  return text;
}

std::string HookTypeToString(int32_t type) {
  for (const Named& row : kHooks) {
    if (row.value == type) return row.text;
  }
  // Taken by types without a row, such as 8. Unlike the usage names, the number itself is not
  // shown.
  return "HIDDEN_Unknown";
}

NimboStatus HandleKeyboardEvent(const winemu::EVENT_RECORD* record,
                                const winemu::TRACE_EVENT_INFO* info) {
  if (record == nullptr || info == nullptr) return Dropped(nullptr, kStatusUnexpectedFailure);
  auto api = std::make_shared<ApiEvent>();
  api->SetPerformanceEntryMove(
      EventPerformanceMonitor::StartMeasurement(kKeyboardPerformanceSource, std::string()));
  const uint16_t id = record->EventHeader.EventDescriptor.Id;
  TK_UNIT_LOG(kUnit, kLogTrace, "Microsoft-Windows-Win32k event id=%hu", id);
  EtwPropertyList list;
  const NimboStatus decoded = DecodeEtwProperties(record, info, list);
  if (decoded != kStatusSuccess) return Dropped(api, decoded);
  NimboStatus status = kStatusSuccess;
  // The Fill functions read properties that may have another type than expected. Catching the
  // error here turns it into a status, so it takes the same exit as their own failures.
  try {
    if (id == 1001) {
      api->SetApiName("RegisterRawInputDevices");
      status = FillRegisterRawInputDevices(*api, list);
    } else if (id == 1002) {
      api->SetApiName("SetWindowsHookEx");
      status = FillSetWindowsHookEx(*api, list);
    } else if (id == 1003) {
      api->SetApiName("GetAsyncKeyState");
      status = FillGetAsyncKeyState(*api, list);
    } else {
      TK_UNIT_LOG(kUnit, kLogDebug, "Unexpected Microsoft-Windows-Win32k event id=%hu", id);
      status = kStatusUnexpectedFailure;
    }
  } catch (const EtwPropertyLookupError&) {
    TK_UNIT_LOG(kUnit, kLogDebug, "variant type mismatch");
    status = kStatusUnexpectedFailure;
  }
  // One check covers a short property list, an ignored hook, an unknown id and a mistyped
  // property, so a partly filled record is not queued.
  if (status != kStatusSuccess) return Dropped(api, status);
  status = FillEtwEventFields(api.get(), record, false, false);
  if (status != kStatusSuccess) return Dropped(api, status);
  (void)Events::Internal::EnqueueEvent(EventsState(), std::move(api));
  // Success is returned whatever the queue answered. The record was moved into that call and must
  // not be touched after it.
  return kStatusSuccess;
}

}  // namespace ETW

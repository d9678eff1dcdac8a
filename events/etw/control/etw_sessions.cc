// The trace sessions of the ETW collection and their consumer threads.
#include "events/etw/control/etw_sessions.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/logging/logging.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/kernel/etw_threat_intel_event.h"
#include "events/etw/system/etw_wmi_event.h"
#include "winemu/base/utf_codec.h"
#include "winemu/system/info/job_limits.h"

namespace ETW {
namespace {

constexpr uint32_t kLoggerNameOffset = offsetof(EtwSessionSlot::Properties, name);
static_assert(kLoggerNameOffset == 120);
// How long a start waits for a new consumer's OpenTrace (real time: the
// open does not wait on anything).
constexpr auto kOpenWait = std::chrono::seconds(10);

std::string Narrow(const char16_t* text) { return winemu::Utf16ToUtf8(std::u16string_view(text)); }

uint32_t ProcessorCount() {
  // All processor groups.
  const winemu::DWORD count = winemu::GetActiveProcessorCount(0xFFFF);
  return count != 0 ? count : 1;
}

std::array<EtwSessionSlot, kSessionCount>& BuildTable() {
  static std::array<EtwSessionSlot, kSessionCount> table;
  InitSessionSlot(table[0], u"Tarnvik-TI", 0x10000, kSessionNormal, 0x18000180);
  InitSessionSlot(table[1], u"Tarnvik-Kernel", 0x11420800, kSessionDeferred, 0x1A000180);
  InitSessionSlot(table[2], u"Tarnvik-User", 0x8EA00001, kSessionNormal, 0x18000100);
  InitSessionSlot(table[3], u"EventLog-Security", 0x40, kSessionUseExisting, 0x18000100);
  return table;
}

// Opens the slots' traces, tells the starter, then consumes the opened
// ones in one ProcessTrace.
void ConsumerMain(EtwConsumer* consumer, std::vector<EtwSessionSlot*> slots) {
  // Named, not left with the name of the thread that started the session.
  (void)pthread_setname_np(pthread_self(), "EtwConsumer");
  std::vector<winemu::TRACEHANDLE> handles;
  std::vector<EtwSessionSlot*> opened;
  std::vector<uint32_t> errors(slots.size(), 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    EtwSessionSlot* slot = slots[i];
    const winemu::TRACEHANDLE handle = winemu::OpenTraceW(&slot->logFile);
    if (handle == winemu::INVALID_PROCESSTRACE_HANDLE) {
      errors[i] = winemu::GetLastError();
      TK_LOG(kLogError, "OpenTrace(%s) failed with %u", Narrow(slot->loggerName).c_str(),
             errors[i]);
      continue;
    }
    slot->traceHandle.store(handle);
    handles.push_back(handle);
    opened.push_back(slot);
  }
  {
    std::lock_guard<std::mutex> hold(consumer->lock);
    consumer->tried = true;
    consumer->errors = errors;
    consumer->opened.notify_all();
  }
  if (handles.empty()) return;
  (void)winemu::ProcessTrace(handles.data(), static_cast<uint32_t>(handles.size()), nullptr,
                             nullptr);
  for (size_t i = 0; i < handles.size(); ++i) {
    (void)winemu::CloseTrace(handles[i]);
    opened[i]->traceHandle.store(winemu::INVALID_PROCESSTRACE_HANDLE);
  }
}

// Joins the slot's consumer thread (once, for the first of its sessions
// asked) and lets go of it.
void JoinConsumer(EtwSessionSlot& slot) {
  if (!slot.consumer) return;
  if (slot.consumer->thread.joinable()) slot.consumer->thread.join();
  slot.consumer.reset();
}

}  // namespace

std::array<EtwSessionSlot, kSessionCount>& SessionTable() {
  static std::array<EtwSessionSlot, kSessionCount>& table = BuildTable();
  return table;
}

void InitSessionSlot(EtwSessionSlot& slot, std::u16string_view name, uint64_t mask,
                     uint32_t start_state, uint32_t log_file_mode) {
  slot.mask = mask;
  slot.startState = start_state;
  slot.traceHandle.store(winemu::INVALID_PROCESSTRACE_HANDLE);
  slot.properties = {};
  winemu::EVENT_TRACE_PROPERTIES& p = slot.properties.header;
  p.Wnode.BufferSize = sizeof(EtwSessionSlot::Properties);
  p.Wnode.ClientContext = 2;
  p.Wnode.Flags = winemu::WNODE_FLAG_TRACED_GUID;
  p.BufferSize = 64;
  p.MinimumBuffers = 0;
  p.MaximumBuffers = 2 * ProcessorCount() + 2;
  p.LogFileMode = log_file_mode;
  p.LoggerNameOffset = kLoggerNameOffset;
  const size_t chars = std::min(name.size(), kSessionNameChars - 1);
  std::memset(slot.loggerName, 0, sizeof slot.loggerName);
  std::memcpy(slot.loggerName, name.data(), chars * sizeof(char16_t));
  std::memcpy(slot.properties.name, slot.loggerName, sizeof slot.loggerName);
  slot.logFile = {};
  slot.logFile.LoggerName = slot.loggerName;
  slot.logFile.ProcessTraceMode = winemu::PROCESS_TRACE_MODE_EVENT_RECORD |
                                  winemu::PROCESS_TRACE_MODE_RAW_TIMESTAMP |
                                  winemu::PROCESS_TRACE_MODE_REAL_TIME;
  slot.logFile.EventRecordCallback = EtwEventRecordCallback;
}

void ReportEtwFailure(Events::SourceStateReport& report, uint64_t flags,
                      const std::string& message) {
  report.message += message + ". ";
  for (uint32_t bit = 0; bit < Events::kSourceBitCount; ++bit) {
    if ((flags & (uint64_t{1} << bit)) == 0) continue;
    std::string& text = report.entries[bit].text;
    if (!text.empty()) text += ", ";
    text += message;
  }
}

void StopEtwSession(EtwSessionSlot& slot) {
  if (slot.startState == kSessionUseExisting) return;
  const winemu::DWORD result = winemu::ControlTraceW(0, slot.loggerName, &slot.properties.header,
                                                     winemu::EVENT_TRACE_CONTROL_STOP);
  if (result != 0 && result != winemu::ERROR_WMI_INSTANCE_NOT_FOUND) {
    TK_LOG(kLogDebug, "ControlTrace(%s, STOP) failed with %lu", Narrow(slot.loggerName).c_str(),
           static_cast<unsigned long>(result));
  }
  slot.traceHandle.store(winemu::INVALID_PROCESSTRACE_HANDLE);
}

uint64_t CreateEtwSessions(uint64_t requested, Events::SourceStateReport& report) {
  if (requested == 0) {
    (void)StopEtwSessions();
    return 0;
  }
  uint64_t result = 0;
  bool ti_enabled = false;
  for (EtwSessionSlot& slot : SessionTable()) {
    const uint64_t b = slot.mask & requested;
    if (b == 0) continue;
    const std::string name = Narrow(slot.loggerName);
    if (slot.startState == kSessionUseExisting) {
      TK_LOG(kLogDebug, "Using existing session - %s", name.c_str());
      for (const EtwProviderEntry& entry : ProviderTable()) {
        const EtwProviderDescriptor& d = *entry.descriptor;
        if ((d.flag & b) == 0 || !IsProviderSupported(d)) continue;
        TK_LOG(kLogDebug, "Provider %s", d.name);
        result |= d.flag;
      }
      continue;
    }
    winemu::TRACEHANDLE handle = winemu::INVALID_PROCESSTRACE_HANDLE;
    winemu::DWORD started = winemu::StartTraceW(&handle, slot.loggerName, &slot.properties.header);
    if (started == winemu::ERROR_ALREADY_EXISTS) {
      // A session of a previous run (or a crashed one) keeps the name.
      (void)winemu::ControlTraceW(0, slot.loggerName, &slot.properties.header,
                                  winemu::EVENT_TRACE_CONTROL_STOP);
      started = winemu::StartTraceW(&handle, slot.loggerName, &slot.properties.header);
    }
    if (started != 0) {
      slot.traceHandle.store(winemu::INVALID_PROCESSTRACE_HANDLE);
      const std::string message = "StartTrace(" + name + ") failed with " + std::to_string(started);
      TK_LOG(kLogError, "%s", message.c_str());
      ReportEtwFailure(report, b, message);
      continue;
    }
    slot.traceHandle.store(handle);
    TK_LOG(kLogDebug, "StartTrace(%s) succeeded", name.c_str());
    const bool ti_before = ti_enabled;
    uint64_t enabled = 0;
    uint64_t failed = 0;
    for (const EtwProviderEntry& entry : ProviderTable()) {
      const EtwProviderDescriptor& d = *entry.descriptor;
      if ((d.flag & b) == 0 || !IsProviderSupported(d)) continue;
      if (d.flag == kFlagThreadPool && !ti_before) {
        ReportEtwFailure(report, d.flag, "Thread Pool events require Threat-Intelligence events");
        continue;
      }
      if (d.preEnable != nullptr) d.preEnable(handle);
      const winemu::EVENT_FILTER_DESCRIPTOR* filter = d.filter != nullptr ? d.filter() : nullptr;
      const uint64_t keywords = d.keywords != nullptr ? d.keywords() : 0;
      const winemu::DWORD on = winemu::EnableTraceEx(&entry.guid, nullptr, handle, 1, d.level,
                                                     keywords, 0, d.enableProperty, filter);
      if (on != 0) {
        const std::string message =
            std::string("EnableTraceEx(") + d.name + ") failed with " + std::to_string(on);
        TK_LOG(kLogError, "%s", message.c_str());
        ReportEtwFailure(report, d.flag, message);
        failed |= d.flag;
      } else {
        TK_LOG(kLogDebug, "EnableTraceEx(%s) succeeded", d.name);
        enabled |= d.flag;
      }
    }
    const uint64_t contribution = enabled & ~failed;
    if ((contribution & kFlagThreatIntelligence) != 0) ti_enabled = true;
    if (contribution == 0) {
      const winemu::DWORD stopped = winemu::ControlTraceW(handle, nullptr, &slot.properties.header,
                                                          winemu::EVENT_TRACE_CONTROL_STOP);
      if (stopped != 0) {
        TK_LOG(kLogDebug, "ControlTrace(%s, STOP) failed with %lu", name.c_str(),
               static_cast<unsigned long>(stopped));
      }
      slot.traceHandle.store(winemu::INVALID_PROCESSTRACE_HANDLE);
    }
    result |= contribution;
  }
  return result;
}

NimboStatus StartEtwConsumers(EtwSessionSlot* const* slots, size_t count, uint32_t* errors) {
  for (size_t i = 0; i < count; ++i) errors[i] = 0;
  if (count == 0) return kStatusSuccess;
  auto consumer = std::make_shared<EtwConsumer>();
  const std::vector<EtwSessionSlot*> list(slots, slots + count);
  try {
    consumer->thread = std::thread(ConsumerMain, consumer.get(), list);
  } catch (const std::system_error&) {
    return kStatusFailedToCreateAThread;
  }
  for (EtwSessionSlot* slot : list) slot->consumer = consumer;
  std::unique_lock<std::mutex> hold(consumer->lock);
  consumer->opened.wait_for(hold, kOpenWait, [&] { return consumer->tried; });
  if (!consumer->tried) {
    // Still opening after the wait: close whatever it opens from here on.
    hold.unlock();
    for (EtwSessionSlot* slot : list) StopEtwSession(*slot);
    for (EtwSessionSlot* slot : list) JoinConsumer(*slot);
    for (size_t i = 0; i < count; ++i) errors[i] = winemu::ERROR_TIMEOUT;
    return kStatusFailedToCreateAThread;
  }
  const std::vector<uint32_t> opened = consumer->errors;
  hold.unlock();
  bool all = true;
  bool none = true;
  for (size_t i = 0; i < count; ++i) {
    errors[i] = opened[i];
    if (opened[i] != 0) {
      all = false;
    } else {
      none = false;
    }
  }
  if (none) {
    for (EtwSessionSlot* slot : list) JoinConsumer(*slot);  // it has ended
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (opened[i] != 0) list[i]->consumer.reset();
    }
  }
  return all ? kStatusSuccess : kStatusFailedToCreateAThread;
}

NimboStatus StartEtwConsumer(EtwSessionSlot& slot, uint32_t* error) {
  EtwSessionSlot* const one[] = {&slot};
  uint32_t open_error = 0;
  const NimboStatus status = StartEtwConsumers(one, 1, &open_error);
  if (error != nullptr) *error = open_error;
  return status;
}

NimboStatus StopEtwSessions() {
  NimboStatus result = kStatusSuccess;
  for (EtwSessionSlot& slot : SessionTable()) {
    if (slot.startState == kSessionUseExisting) {
      const winemu::TRACEHANDLE handle =
          slot.traceHandle.exchange(winemu::INVALID_PROCESSTRACE_HANDLE);
      if (handle != winemu::INVALID_PROCESSTRACE_HANDLE) (void)winemu::CloseTrace(handle);
    } else {
      const winemu::DWORD stopped = winemu::ControlTraceW(
          0, slot.loggerName, &slot.properties.header, winemu::EVENT_TRACE_CONTROL_STOP);
      if (stopped != 0 && stopped != winemu::ERROR_WMI_INSTANCE_NOT_FOUND) {
        TK_LOG(kLogDebug, "ControlTrace(%s, STOP) failed with %lu", Narrow(slot.loggerName).c_str(),
               static_cast<unsigned long>(stopped));
        result = kStatusExternalFailure;
      }
    }
  }
  // A thread consuming several sessions ends once all of them are stopped.
  for (EtwSessionSlot& slot : SessionTable()) JoinConsumer(slot);
  // No consumer runs now: the SetThreadContext and subscription reports
  // still waiting for their partner go as they are rather than being lost.
  (void)EmitDelayedSetThreadContextEvents(true);
  (void)EmitDelayedWmiSubscriptionEvents(true);
  return result;
}

void StopExistingEtwSessions() {
  for (EtwSessionSlot& slot : SessionTable()) {
    if (slot.startState == kSessionUseExisting) continue;
    EtwSessionSlot::Properties fresh{};
    fresh.header.Wnode.BufferSize = sizeof fresh;
    fresh.header.LoggerNameOffset = kLoggerNameOffset;
    const winemu::DWORD stopped =
        winemu::ControlTraceW(0, slot.loggerName, &fresh.header, winemu::EVENT_TRACE_CONTROL_STOP);
    if (stopped != 0 && stopped != winemu::ERROR_WMI_INSTANCE_NOT_FOUND) {
      TK_LOG(kLogDebug, "ControlTrace(%s, STOP) failed with %lu", Narrow(slot.loggerName).c_str(),
             static_cast<unsigned long>(stopped));
    }
  }
}

void CloseEtwSessions() {
  (void)StopEtwSessions();
  for (EtwSessionSlot& slot : SessionTable()) {
    const winemu::TRACEHANDLE handle =
        slot.traceHandle.exchange(winemu::INVALID_PROCESSTRACE_HANDLE);
    if (handle != winemu::INVALID_PROCESSTRACE_HANDLE && slot.startState == kSessionUseExisting) {
      (void)winemu::CloseTrace(handle);
    }
  }
}

}  // namespace ETW

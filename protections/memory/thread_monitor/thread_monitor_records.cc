/*
 * Turns a policy section into the monitor's settings, holds the process-wide state and start
 * facts, and undoes the hold on a new thread. Settings are taken as a copy, so the section may
 * change afterwards without touching a held thread. Release ends a hold, and the destructor runs
 * it too, so a record dropped early still lets its thread run.
 */
#include "protections/memory/thread_monitor/thread_monitor_records.h"

#include "events/cache/process_cache.h"
#include "policy/sections/config_sections.h"
#include "rules/alerts/internal/alert_host.h"
#include "winemu/processes/launch/process_launch.h"

ThreadMonitorSettings ThreadMonitorSettings::FromSection(
    const PolicyConfig::MemoryProtectionSection& section) {
  ThreadMonitorSettings settings;
  settings.shellcode = section.shellcode;
  settings.shellcodePrevent = section.shellcodePrevent;
  settings.shellcodeCollectSample = section.shellcodeCollectSample;
  settings.trampolineMonitoring = section.trampolineDetection;
  settings.contextManipulation = section.contextManipulationDetection;
  settings.diagnosticShellcode = section.diagnosticShellcode;
  settings.diagnosticTrampolineMonitoring = section.diagnosticTrampolineDetection;
  settings.diagnosticContextManipulation = section.diagnosticContextManipulationDetection;
  settings.enhancedPeParsing = section.enhancedPeParsing;
  settings.checkDebugRegisters = section.checkDebugRegisters;
  if (section.appliedPolicy != nullptr) {
    auto copy = std::make_shared<Quorvel::QuorvelMap>();
    // The map is published only after a full copy; if CopyFrom fails, endpoint stays null while
    // the switches still apply.
    if (copy->CopyFrom(*section.appliedPolicy) == kStatusSuccess) {
      settings.endpoint = std::move(copy);
    }
  }
  return settings;
}

ThreadMonitorState& GetThreadMonitorState() {
  // Allocated once and not deleted, so callers running during static destruction can still take
  // its lock.
  static ThreadMonitorState* state = new ThreadMonitorState();
  return *state;
}

ThreadMonitorStartFacts& GetThreadMonitorStartFacts() {
  static ThreadMonitorStartFacts facts;
  return facts;
}

bool IsUsableHandle(winemu::HANDLE handle) {
  return handle != nullptr && handle != winemu::INVALID_HANDLE_VALUE;
}

PendingThread::~PendingThread() { Release(); }

void PendingThread::Release() {
  // Resuming needs the handle, so it comes before the close below. Clearing the flag and handles
  // makes a second Release harmless to the thread.
  if (suspended && IsUsableHandle(m_hThread)) {
    (void)winemu::ResumeThread(m_hThread);
  }
  suspended = false;
  if (measurement != nullptr) {
    measurement->Finish();
    measurement.reset();
  }
  if (IsUsableHandle(m_hThread)) winemu::CloseHandle(m_hThread);
  if (IsUsableHandle(m_hProcess)) winemu::CloseHandle(m_hProcess);
  m_hThread = nullptr;
  m_hProcess = nullptr;
  callerStack.reset();
  callerFrames.clear();
  settings.endpoint.reset();
}

Events::Cache::ProcessCache& MonitorProcessCache() { return Alerts::Host()->Cache(); }

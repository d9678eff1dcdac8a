// The records the thread monitor shares: its state (the handler id of the
// SYNC_THREAD registration and the settings snapshot), the PendingThread
// that carries one held new thread from the pre-callback to the
// post-callback, and the facts the feature start looks up once
// (ThreadMonitorStartFacts). The driver's thread report reaches it as the
// translation's typed record (ThreadNotification).
//
// Callers: every unit of protections/memory/thread_monitor/.
// Thread-safety: the state's lock guards the id and the snapshot; a
// PendingThread belongs to one thread at a time (the synchronous-message
// thread); the start facts are written once before the handler is
// registered and only read afterwards.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "document/values/quorvel_map.h"
#include "driverlink/translation/thread_requests.h"
#include "events/arm64/stealth_call_stack.h"
#include "events/queue/event_performance_monitor.h"
#include "policy/sections/config_sections.h"
#include "winemu/base/handles.h"
#include "winemu/processes/emulated_threads.h"

class CachedThreadStack;

// How the driver judged a new thread's start.
enum ThreadStartKind : uint32_t {
  kStartShellcodeThread = 1,
  kStartImageHooked = 2,
  kStartImageGadget = 3,
  kStartContextManipulation = 4,
};

// The phases a SYNC_THREAD report carries.
enum ThreadNotificationPhase : uint32_t {
  kPhaseCapture = 1,
  kPhaseVerify = 2,
  kPhaseEvaluate = 3,
};

// The driver's thread report, as the translation reads it.
using Kernel::ParseThreadNotification;
using Kernel::ThreadNotification;

// The message handle the callbacks receive: the body and its handled flag.
struct ThreadMessage {
  const ThreadNotification* body = nullptr;
  uint32_t handled = 0;
};

// The switches the monitor and its evaluation read, with the endpoint map
// the alerts carry (a copy of the policy section's).
struct ThreadMonitorSettings {
  bool shellcode = false;
  bool shellcodePrevent = false;
  bool shellcodeCollectSample = false;
  bool trampolineMonitoring = false;
  bool contextManipulation = false;
  bool diagnosticShellcode = false;
  bool diagnosticTrampolineMonitoring = false;
  bool diagnosticContextManipulation = false;
  bool enhancedPeParsing = false;
  bool checkDebugRegisters = true;
  std::shared_ptr<Quorvel::QuorvelMap> endpoint;

  // Shellcode or diagnostic shellcode.
  bool ShellcodeActive() const { return shellcode || diagnosticShellcode; }
  bool ContextManipulationActive() const {
    return contextManipulation || diagnosticContextManipulation;
  }
  static ThreadMonitorSettings FromSection(const PolicyConfig::MemoryProtectionSection& section);
};

using ThreadHandlerId = std::array<uint8_t, 16>;

struct ThreadMonitorState {
  Mutex::SrwLock lock;
  ThreadHandlerId handlerId TK_GUARDED_BY(lock){};
  ThreadMonitorSettings snapshot TK_GUARDED_BY(lock);
};
ThreadMonitorState& GetThreadMonitorState();

// Access of the held thread and its process.
inline constexpr uint32_t kPendingThreadAccess =
    0x00100000 | 0x0040 | 0x0008 | 0x0002 | 0x0001;  // synchronize, query, get context,
                                                     // suspend-resume, terminate
inline constexpr uint32_t kPendingProcessAccess = 0x0400 | 0x0010;  // query, VM read

struct PendingThread {
  PendingThread() = default;
  ~PendingThread();
  PendingThread(const PendingThread&) = delete;
  PendingThread& operator=(const PendingThread&) = delete;

  // Resumes a thread the monitor suspended (once), finishes the
  // measurement, closes both handles and drops the shared members.
  void Release();

  winemu::HANDLE m_hProcess = nullptr;
  winemu::HANDLE m_hThread = nullptr;
  bool isWow64 = false;
  bool suspended = false;
  ThreadMonitorSettings settings;
  // The creating thread's captured stack, in the stack walker's layout.
  std::shared_ptr<const void> callerStack;
  // The creating thread's frames taken from the live thread where no
  // captured stack was had (this host's threads).
  std::vector<StackFrame> callerFrames;
  EventPerformanceMonitor::MeasurementRef measurement;
  winemu::ARM64_NT_CONTEXT capturedContext;
  winemu::ARM64_NT_CONTEXT emulationContext;
  uint32_t creatorPid = 0;
  uint32_t pid = 0;
  uint32_t tid = 0;
  uint64_t startAddress = 0;
  uint64_t finalAddress = 0;
};
static_assert(sizeof(winemu::ARM64_NT_CONTEXT) == 912);

bool IsUsableHandle(winemu::HANDLE handle);

struct ThreadMonitorStartFacts {
  std::atomic<uint64_t> rtlUserThreadStart{0};
  std::atomic<uint64_t> ntTestAlert{0};
  // The address of the process's pointer to its Control Flow Guard bitmap.
  std::atomic<uint64_t> cfgBitmapPointer{0};
};
ThreadMonitorStartFacts& GetThreadMonitorStartFacts();

namespace Events::Cache {
class ProcessCache;
}
// The process cache the monitor remembers starts in: the alert builders'
// (the process-wide one unless a test installed its own).
Events::Cache::ProcessCache& MonitorProcessCache();

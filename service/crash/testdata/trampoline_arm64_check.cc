// An Arm64 program that hooks five routines of known code with the hook
// engine and calls them: the moved instructions (ADR, CBZ, BL, LDR literal
// and a RET with NOPs) must still do their work from the trampolines, and
// the replacements must reach the originals through them. Then it hooks
// the runtime's abort as the process entry does under a kernel debugger
// and aborts: the break must be hit first (a SIGTRAP handler plays the
// debugger that continues) and the runtime's abort must still run to its
// end (SIGABRT). Built with the Arm64 cross compiler and run under qemu by
// the hook engine's tests; it prints one line per check and exits 0 when
// all hold.
//
// The Windows layer is not built for Arm64 here; the few calls the engine
// makes beyond winemu/processes/memory/virtual_memory.cc are given below over the same
// Linux mechanisms.
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/logging/logging.h"
#include "service/crash/abort_hook.h"
#include "service/crash/trampoline_engine.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace winemu {

thread_local DWORD t_last_error = 0;
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
bool LinuxPathToDos(std::string_view, WString*) { return false; }

size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t{0xFFF};
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    *info = MEMORY_BASIC_INFORMATION{};
    info->BaseAddress = reinterpret_cast<void*>(page);
    if (page < start) {
      info->RegionSize = start - page;
      info->State = MEM_FREE;
      info->Protect = PAGE_NOACCESS;
      return sizeof(*info);
    }
    if (page >= end) continue;
    info->AllocationBase = reinterpret_cast<void*>(start);
    info->RegionSize = end - page;
    info->State = MEM_COMMIT;
    info->Type = MEM_PRIVATE;
    const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    info->Protect = x ? (w   ? PAGE_EXECUTE_READWRITE
                         : r ? PAGE_EXECUTE_READ
                             : PAGE_EXECUTE)
                      : (w   ? PAGE_READWRITE
                         : r ? PAGE_READONLY
                             : PAGE_NOACCESS);
    return sizeof(*info);
  }
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<void*>(page);
  info->RegionSize = 0x10000;
  info->State = MEM_FREE;
  return sizeof(*info);
}

bool ReadMemoryGuarded(const void* address, void* out, size_t size, NTSTATUS*) {
  std::memcpy(out, address, size);
  return true;
}

bool IsKernelDebuggerPresent() { return true; }

}  // namespace winemu

namespace Logging {
void LogMessage(unsigned, const char*, unsigned, const char*, ...) {}
}  // namespace Logging
const char* NimboStatusToString(NimboStatus) { return ""; }

extern "C" {
int64_t adr_target(int64_t);
int64_t cbz_target(int64_t);
int64_t bl_target(int64_t);
int64_t ldr_target(int64_t);
int64_t ret_target(int64_t);
int64_t bl_helper(int64_t x) { return x * 3; }
}

asm(R"(
  .text
  .global adr_target
  .p2align 4
adr_target:             // the quad at 1f, plus one
  adr x1, 1f
  ldr x0, [x1]
  add x0, x0, #1
  ret
  .p2align 3
1: .quad 41

  .global cbz_target
  .p2align 4
cbz_target:             // 7 for zero, else 5
  cbz x0, 2f
  mov x0, #5
  ret
  nop
2: mov x0, #7
  ret

  .global bl_target
  .p2align 4
bl_target:              // bl_helper(x) + 100
  stp x29, x30, [sp, #-16]!
  bl bl_helper
  add x0, x0, #100
  ldp x29, x30, [sp], #16
  ret

  .global ldr_target
  .p2align 4
ldr_target:             // the quad at 3f
  ldr x0, 3f
  ret
  nop
  nop
  .p2align 3
3: .quad 0x1122334455667788

  .global ret_target
  .p2align 4
ret_target:             // its argument
  ret
  nop
  nop
  nop
)");

namespace {

using Routine = int64_t (*)(int64_t);
void* g_adr = reinterpret_cast<void*>(&adr_target);
void* g_cbz = reinterpret_cast<void*>(&cbz_target);
void* g_bl = reinterpret_cast<void*>(&bl_target);
void* g_ldr = reinterpret_cast<void*>(&ldr_target);
void* g_ret = reinterpret_cast<void*>(&ret_target);

int64_t AdrReplacement(int64_t x) { return reinterpret_cast<Routine>(g_adr)(x) * 2; }
int64_t CbzReplacement(int64_t x) { return reinterpret_cast<Routine>(g_cbz)(x) + 1000; }
int64_t BlReplacement(int64_t x) { return reinterpret_cast<Routine>(g_bl)(x) + 1; }
int64_t LdrReplacement(int64_t x) { return reinterpret_cast<Routine>(g_ldr)(x) ^ 1; }
int64_t RetReplacement(int64_t x) { return reinterpret_cast<Routine>(g_ret)(x) - 1; }

int g_failures = 0;
volatile sig_atomic_t g_breaks = 0;

// The debugger: notes the break and continues after it.
void OnBreak(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  uint32_t word = 0;
  std::memcpy(&word, reinterpret_cast<const void*>(uc->uc_mcontext.pc), 4);
  if (word == HookEngine::kBrk0xF000) g_breaks = g_breaks + 1;
  uc->uc_mcontext.pc += 4;
}

void OnAbort(int) {
  const bool passed = g_breaks == 1 && g_failures == 0;
  const char* line = passed ? "ok abort broke into the debugger, then aborted\n"
                            : "FAILED abort without the break\n";
  (void)!write(1, line, std::strlen(line));
  _exit(passed ? 0 : 1);
}
void Check(const char* what, int64_t got, int64_t expected) {
  std::printf("%s %s: %" PRId64 " (expected %" PRId64 ")\n", got == expected ? "ok" : "FAILED",
              what, got, expected);
  if (got != expected) ++g_failures;
}

}  // namespace

int main() {
  using namespace HookEngine;
  DWORD error = TransactionBegin();
  if (error == 0) error = UpdateThread(winemu::GetCurrentThread());
  const struct {
    void** pointer;
    void* replacement;
  } hooks[] = {{&g_adr, reinterpret_cast<void*>(&AdrReplacement)},
               {&g_cbz, reinterpret_cast<void*>(&CbzReplacement)},
               {&g_bl, reinterpret_cast<void*>(&BlReplacement)},
               {&g_ldr, reinterpret_cast<void*>(&LdrReplacement)},
               {&g_ret, reinterpret_cast<void*>(&RetReplacement)}};
  for (const auto& hook : hooks) {
    if (error == 0) error = Attach(hook.pointer, hook.replacement);
  }
  if (error == 0) error = TransactionCommit();
  Check("transaction", error, 0);
  if (error != 0) return 1;
  Check("ADR moved", adr_target(0), 84);
  Check("CBZ moved, taken", cbz_target(0), 1007);
  Check("CBZ moved, not taken", cbz_target(1), 1005);
  Check("BL moved", bl_target(2), 107);
  Check("LDR literal moved", ldr_target(0), 0x1122334455667789);
  Check("RET with NOPs", ret_target(50), 49);

  struct sigaction on_break {};
  on_break.sa_sigaction = &OnBreak;
  on_break.sa_flags = SA_SIGINFO;
  sigaction(SIGTRAP, &on_break, nullptr);
  signal(SIGABRT, &OnAbort);
  Check("abort hook", Mitigations::HookAbortIfKernelDebuggerAttached() ? 0 : 1, 0);
  Check("abort pointer moved",
        *Mitigations::AbortPointer() != reinterpret_cast<void*>(&std::abort) ? 1 : 0, 1);
  std::fflush(stdout);
  std::abort();
}

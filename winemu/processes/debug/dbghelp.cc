#include "winemu/processes/debug/dbghelp.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/modules/modules.h"

namespace winemu {
namespace {

constexpr DWORD kMachineX86 = 0x014C;
constexpr DWORD kMachineArm64 = 0xAA64;

struct HandlerState {
  std::mutex lock;
  DWORD options = 0;
  std::map<uintptr_t, bool> open;  // initialised handles
  SymbolHandlerCounts counts;
  SymbolSource source;
};

HandlerState& State() {
  static HandlerState* state = new HandlerState();
  return *state;
}

bool Fault(const char* call, const std::string& subject) {
  if (!AnyApiFaults()) return false;
  int64_t code = 0;
  if (!TakeApiFault(call, subject, &code)) return false;
  SetLastError(static_cast<DWORD>(code));
  return true;
}

}  // namespace

DWORD SymSetOptions(DWORD options) {
  HandlerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.options = options;
  return options;
}

bool SymInitialize(HANDLE process, const char* /*search_path*/, bool /*invade_process*/) {
  if (process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (Fault("SymInitialize", "")) return false;
  HandlerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  const uintptr_t key = reinterpret_cast<uintptr_t>(process);
  if (state.open.count(key) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  state.open[key] = true;
  ++state.counts.initializes;
  ++state.counts.open;
  return true;
}

bool SymCleanup(HANDLE process) {
  HandlerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.open.find(reinterpret_cast<uintptr_t>(process));
  if (it == state.open.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  state.open.erase(it);
  ++state.counts.cleanups;
  --state.counts.open;
  return true;
}

bool SymFromAddrW(HANDLE process, uint64_t address, uint64_t* displacement, SYMBOL_INFOW* symbol) {
  if (symbol == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (Fault("SymFromAddr", "")) return false;
  SymbolSource source;
  {
    HandlerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (state.open.count(reinterpret_cast<uintptr_t>(process)) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    source = state.source;
  }
  WString name;
  uint64_t offset = 0;
  if (!source || !source(process, address, &name, &offset)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  const size_t count = name.size() < symbol->MaxNameLen ? name.size() : symbol->MaxNameLen - 1;
  std::memcpy(symbol->Name, name.data(), count * sizeof(char16_t));
  symbol->Name[count] = 0;
  symbol->NameLen = static_cast<DWORD>(count);
  symbol->Address = address - offset;
  if (displacement != nullptr) *displacement = offset;
  return true;
}

bool StackWalk64(DWORD machine, HANDLE process, HANDLE /*thread*/, STACKFRAME64* frame,
                 void* context, ReadProcessMemoryRoutine64 read_memory,
                 void* /*function_table_access*/, void* /*get_module_base*/,
                 void* /*translate_address*/) {
  if (frame == nullptr || context == nullptr ||
      (machine != kMachineArm64 && machine != kMachineX86)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const uint64_t index = frame->Reserved[1]++;
  {
    HandlerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    ++state.counts.walks;
  }
  if (Fault("StackWalk64", std::to_string(index))) return false;
  if (frame->Reserved[0] == 0) {
    // The first call reports the frame the walk starts in.
    frame->Reserved[0] = 1;
    return frame->AddrPC.Offset != 0;
  }
  const bool arm64 = machine == kMachineArm64;
  const uint64_t width = arm64 ? 8 : 4;
  const uint64_t fp = frame->AddrFrame.Offset;
  if (fp == 0 || fp % width != 0 || fp < frame->AddrStack.Offset) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  uint64_t record[2] = {};
  uint32_t got = 0;
  const uint32_t size = static_cast<uint32_t>(2 * width);
  uint8_t raw[16] = {};
  if (read_memory == nullptr || !read_memory(process, fp, raw, size, &got) || got != size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return false;
  }
  if (arm64) {
    std::memcpy(record, raw, 16);
  } else {
    uint32_t narrow[2];
    std::memcpy(narrow, raw, 8);
    record[0] = narrow[0];
    record[1] = narrow[1];
  }
  if (record[0] != 0 && record[0] <= fp) record[0] = 0;  // a chain must climb
  frame->AddrReturn.Offset = record[1];
  frame->AddrPC.Offset = record[1];
  frame->AddrStack.Offset = fp + 2 * width;
  frame->AddrFrame.Offset = record[0];
  if (arm64) {
    auto* arm = static_cast<ARM64_NT_CONTEXT*>(context);
    arm->Pc = record[1];
    arm->Sp = fp + 16;
    arm->Fp = record[0];
  } else {
    auto* x86 = static_cast<WOW64_CONTEXT*>(context);
    x86->Eip = static_cast<DWORD>(record[1]);
    x86->Esp = static_cast<DWORD>(fp + 8);
    x86->Ebp = static_cast<DWORD>(record[0]);
  }
  return true;
}

void SetSymbolSource(SymbolSource source) {
  HandlerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.source = std::move(source);
}

SymbolHandlerCounts SymbolHandlerCountsForTesting() {
  HandlerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.counts;
}

void ResetSymbolHandlerForTesting() {
  HandlerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.open.clear();
  state.counts = SymbolHandlerCounts{};
}

}  // namespace winemu

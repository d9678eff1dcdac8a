// Fuzz target of the 64-bit Arm decoder and the code-scanning unwinder,
// which read other processes' code and stacks: the input is a short header
// and then the bytes of a code region and of the top of a thread's stack.
// Every word of the input is decoded and formatted; then the code and the
// stack are laid over a live child process (one for the whole run, as the
// call-stack tests lay them), and one frame is unwound from the header's
// program counter and stack pointer, with the prolog search and the return
// address check on their own. Nothing may read outside what was laid, and
// the caller's stack pointer lies in the stack.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "events/arm64/arm64_format.h"
#include "events/arm64/arm64_instruction.h"
#include "events/arm64/arm64_unwind.h"
#include "events/arm64/process_memory_utils.h"
#include "fuzz/fuzz_support.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace {

using tkfuzz::Check;

constexpr uint64_t kCode = 0x10000000;
constexpr uint64_t kCodeSize = 2 * 4096;
constexpr uint64_t kStackLimit = 0x20000000;
constexpr uint64_t kStackBase = 0x20010000;
constexpr uint64_t kStackTop = 4096;  // the input's stack bytes, below kStackBase

// The child the regions are laid over, and a handle of it, for the whole run.
struct Target {
  Target() : child({"arm64-fuzz"}, "/") {
    pid = child.pid();
    process = winemu::OpenProcess(0x410, false, pid);
    winemu::GetSystemInfo(&info);
  }
  tktest::ChildProcess child;
  uint32_t pid = 0;
  winemu::HANDLE process = nullptr;
  winemu::SYSTEM_INFO info{};
};

Target& TheTarget() {
  static Target* target = new Target;  // never destroyed: the child ends with the run
  return *target;
}

void DecodeEveryWord(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + 4 <= size; at += 4) {
    Arm64Instruction instruction;
    const bool known = Arm64Decode(data + at, size - at, instruction);
    uint32_t word = 0;
    std::memcpy(&word, data + at, 4);
    Check(instruction.raw == word);
    Check(instruction.operandCount <= 4);
    if (!known) continue;
    std::string text;
    (void)Arm64Format::FormatInstruction(instruction, kCode + at, text);
  }
  Arm64Instruction instruction;
  Check(!Arm64Decode(data, size < 4 ? size : 3, instruction));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DecodeEveryWord(data, size);
  Target& target = TheTarget();
  if (target.process == nullptr) return 0;
  tkfuzz::Input in(data, size);
  const uint64_t pc = kCode + (in.U16() % kCodeSize & ~uint64_t{3});
  const uint64_t sp = kStackBase - kStackTop + (in.U16() % kStackTop & ~uint64_t{15});
  const uint64_t lr = kCode + (in.U16() % kCodeSize & ~uint64_t{3});
  const uint64_t candidate = kCode + in.U16() % (kCodeSize + 8);
  const std::string code = in.Bytes(kCodeSize);
  const std::string stack = in.Rest();

  winemu::ClearEmulatedProcessForTesting(target.pid);
  winemu::EmulatedRegion code_region;
  code_region.base = kCode;
  code_region.bytes.assign(kCodeSize, 0);
  std::memcpy(code_region.bytes.data(), code.data(), code.size());
  code_region.protect = 0x20;  // PAGE_EXECUTE_READ
  winemu::AddEmulatedRegionForTesting(target.pid, std::move(code_region));
  winemu::EmulatedRegion stack_region;
  stack_region.base = kStackLimit;
  stack_region.bytes.assign(kStackBase - kStackLimit, 0);
  std::memcpy(stack_region.bytes.data() + (kStackBase - kStackLimit - kStackTop), stack.data(),
              stack.size() < kStackTop ? stack.size() : kStackTop);
  winemu::AddEmulatedRegionForTesting(target.pid, std::move(stack_region));

  CommittedRegionList regions;
  if (StealthDetection::BuildCommittedRegionList(target.process, regions) != kStatusSuccess) {
    return 0;
  }
  ThreadStackBounds bounds;
  bounds.stackBase = kStackBase;
  bounds.stackLimit = kStackLimit;

  uint64_t frame_size = 0, prolog = 0, lr_offset = 0;
  if (StealthCallStack::FindArm64Prolog(target.process, pc, kCode, nullptr, frame_size, prolog,
                                        &lr_offset) == kStatusSuccess) {
    Check(prolog >= kCode && prolog <= pc);
  }
  (void)StealthCallStack::IsValidReturnAddress(target.process, &target.info, &bounds, regions,
                                               nullptr, sp, candidate, pc);

  winemu::ARM64_NT_CONTEXT context{};
  context.Pc = pc;
  context.Sp = sp;
  context.Lr = lr;
  winemu::STACKFRAME64 frame{};
  frame.AddrPC.Offset = pc;
  frame.AddrStack.Offset = sp;
  if (StealthCallStack::UnwindArm64Frame(target.process, &target.info, &bounds, regions, nullptr,
                                         &context, &frame) == kStatusSuccess) {
    Check(frame.AddrPC.Offset == context.Pc && frame.AddrStack.Offset == context.Sp);
    Check(context.Sp >= kStackLimit && context.Sp <= kStackBase);
  }
  return 0;
}

// The abort hook's trigger and its transaction. Patching the runtime's
// abort happens only in an Arm64 process; elsewhere the attempt must fail
// cleanly and leave the engine free for the next transaction.
#include "service/crash/abort_hook.h"

#include <gtest/gtest.h>

#include "service/crash/trampoline_engine.h"
#include "winemu/base/debug_output.h"

namespace {

class AbortHookTest : public ::testing::Test {
 protected:
  void TearDown() override { winemu::SetKernelDebuggerPresent(false); }
};

TEST_F(AbortHookTest, NothingIsHookedWithoutAKernelDebugger) {
  void* const before = *Mitigations::AbortPointer();
  winemu::SetKernelDebuggerPresent(false);
  EXPECT_FALSE(Mitigations::HookAbortIfKernelDebuggerAttached());
  EXPECT_EQ(*Mitigations::AbortPointer(), before);
}

#if !defined(__aarch64__)
TEST_F(AbortHookTest, WithADebuggerTheFailedHookIsUndoneAndAbortStaysAsItWas) {
  winemu::SetKernelDebuggerPresent(true);
  EXPECT_TRUE(Mitigations::HookAbortIfKernelDebuggerAttached());
  EXPECT_EQ(*Mitigations::AbortPointer(), nullptr);
  EXPECT_EQ(Mitigations::HookAbortForKernelDebugger(), kStatusFailureInAnExternalSoftwareComponent);
  ASSERT_EQ(HookEngine::TransactionBegin(), 0u) << "the failed transaction was closed";
  EXPECT_EQ(HookEngine::TransactionCommit(), 0u);
}
#endif

TEST_F(AbortHookTest, AnOpenTransactionMakesTheHookFail) {
  ASSERT_EQ(HookEngine::TransactionBegin(), 0u);
  EXPECT_EQ(Mitigations::HookAbortForKernelDebugger(), kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(HookEngine::TransactionAbort(), 0u);
}

}  // namespace

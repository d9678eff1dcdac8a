// Tier-1: the user-mode context of the calling thread as the driver
// reports it (call stacks, system call, token ids, unbacked callers) and
// the process-creation facts it gives.
#include "Kernel/WinDriver/process/user_context.h"

#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/long_path_cache.h"
#include "Kernel/WinDriver/process/process_table.h"

namespace {

using namespace kernelemu;
using tktest::DriverFixture;

constexpr uint64_t kPid = 700;
// The three bases have zero low 16 bits, as real allocations do, so the shortened base in a frame
// can be turned back into the full address.
constexpr uint64_t kImageBase = 0x7ff600000000ull;
constexpr uint64_t kLibraryBase = 0x7ffa00000000ull;
constexpr uint64_t kHeapBase = 0x000002a000000000ull;
constexpr char16_t kImagePath[] = u"\\Device\\HarddiskVolume3\\Apps\\tool.exe";
constexpr char16_t kLibraryPath[] = u"\\Device\\HarddiskVolume3\\Windows\\System32\\lib.dll";

// Makes a region that is an allocation of its own, so no two regions built here share module keys
// or page counts. Protection is left at its default, which the flag checks below expect to be
// 0x20, execute-read.
MemoryRegion Region(uint64_t base, uint64_t size, uint32_t type, const char16_t* file) {
  MemoryRegion r;
  r.base = base;
  r.size = size;
  r.allocation_base = base;
  r.type = type;
  if (file != nullptr) r.mapped_file = file;
  return r;
}

class UserContextTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The level 0x2000 is the lowest that CaptureCallStack accepts. The creation time is what
    // send-time resolution later compares with the one in the record.
    ProcessFacts self;
    self.process_id = kPid;
    self.image_path = kImagePath;
    self.integrity_level = 0x2000;
    self.create_time = 5555;
    InjectProcess(self);
  }
  // Sets the four words through the driver's own command path. A zero threshold or budget turns
  // that feature off, so Config(0, 0, 0, 0) gives a plain capture with no counting, no deadline
  // and keys looked up at once.
  void Config(uint32_t modified, uint32_t code, uint32_t budget_us, uint32_t flags) {
    wire::CallStackConfigCommand config{};
    config.words[wire::kCallStackModifiedThresholdWord] = modified;
    config.words[wire::kCallStackCodeThresholdWord] = code;
    config.words[wire::kCallStackBudgetWord] = budget_us;
    config.words[wire::kCallStackFlagsWord] = flags;
    auto command = tktest::CommandBuffer(0x38, tktest::PayloadOf(config));
    ASSERT_EQ(Command(command), STATUS_SUCCESS);
  }
  // A thread of kPid two frames deep in the image, one in a library and
  // one in private executable memory.
  std::shared_ptr<UserThreadContext> Thread() {
    auto t = std::make_shared<UserThreadContext>();
    // The first two frames lie on the same page, 0x1000 of the image, which exercises the reuse of
    // region and page facts. The private frame comes last so that a test can remove it with
    // pop_back.
    t->frames = {kImageBase + 0x1010, kImageBase + 0x1020, kLibraryBase + 0x2000,
                 kHeapBase + 0x100};
    t->regions.push_back(Region(kImageBase, 0x10000, MEM_IMAGE, kImagePath));
    t->regions.push_back(Region(kLibraryBase, 0x10000, MEM_IMAGE, kLibraryPath));
    MemoryRegion heap = Region(kHeapBase, 0x1000, MEM_PRIVATE, nullptr);
    heap.protection = 0x40;  // execute-read-write
    heap.bytes.assign(0x1000, 0);
    // Each byte holds the low eight bits of its own offset, so a captured byte shows where it was
    // read from.
    for (int i = 0; i < 0x1000; ++i) heap.bytes[i] = static_cast<uint8_t>(i);
    t->regions.push_back(heap);
    return t;
  }
};

TEST_F(UserContextTest, StackOfFramesWithRegionFactsKeysAndCode) {
  Config(0, 0, 0, 0);
  auto thread = Thread();
  int queries = 0;
  // Counts region queries to show that frames in the same region do not cause another one.
  thread->on_region_query = [&] { ++queries; };
  ScopedCallerProcess caller(kPid);
  ScopedUserContext context(thread);
  wire::CallStackRecord record{};
  ASSERT_EQ(windriver::CaptureCallStack(&record), STATUS_SUCCESS);
  ASSERT_EQ(record.frame_count, 4);
  EXPECT_EQ(queries, 3) << "two frames in one region share one query";
  EXPECT_EQ(record.capture_flags, windriver::kCaptureRan);
  // The record is packed: its fields are copied out before they are compared.
  const wire::StackFrameEntry* f = record.frames;
  const uint64_t keys[4] = {f[0].module_key, f[1].module_key, f[2].module_key, f[3].module_key};
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], 0u);
  EXPECT_NE(keys[2], keys[0]);
  EXPECT_EQ(keys[3], 0u) << "private memory has no module";
  const uint32_t base_high = f[0].allocation_base_high;
  // 0x7ff600000000 shifted right by 16 is 0x7ff60000, which fits the 32-bit field.
  EXPECT_EQ(base_high, kImageBase >> 16);
  const uint32_t offset = f[1].offset;
  EXPECT_EQ(offset, 0x1020u);
  const uint32_t image_flags = f[0].frame_flags;
  const uint32_t private_flags = f[3].frame_flags;
  // The protection sits above bit 18 next to the type bit: 0x20 for the image and 0x40 for the
  // private region. No modified bits appear because the threshold is 0.
  EXPECT_EQ(image_flags, wire::kFrameImage | (0x20u << 18));
  EXPECT_EQ(private_flags, wire::kFramePrivate | (0x40u << 18));
  // The module key resolves to the library path.
  char16_t name[64] = {};
  uint16_t length = 0;
  ASSERT_EQ(windriver::g_long_paths.Lookup(keys[2], name, sizeof name, &length, nullptr),
            STATUS_SUCCESS);
  // The cache reports the length in bytes, so it is halved to get UTF-16 units.
  EXPECT_EQ(std::u16string(name, length / 2), kLibraryPath);
  // One code block, around the private frame, 64 bytes either side.
  ASSERT_EQ(record.code_blocks_used, 1);
  EXPECT_EQ(record.code_blocks[0].frame_index, 3);
  EXPECT_EQ(record.code_blocks[0].code[0], 0xc0);  // byte 0x100 - 64
  // The last byte comes from offset 0x100 + 63 = 0x13F, whose low eight bits are 0x3F.
  EXPECT_EQ(record.code_blocks[0].code[127], 0x3f);
}

TEST_F(UserContextTest, ModifiedPagesAreCountedOnlyPastTheThreshold) {
  auto thread = Thread();
  // Two modified pages, of which only the one at 0x1000 holds frames. The expected count is still
  // 2, because it covers the whole allocation once a frame's own page is found modified.
  thread->regions[0].modified_pages = {kImageBase + 0x1000, kImageBase + 0x3000};
  ScopedCallerProcess caller(kPid);
  ScopedUserContext context(thread);
  // Two pages make 8192 bytes. That reaches the first threshold of 4096, so count and marker stay,
  // but not the second of 12288, so only the page bit is left.
  struct Case {
    uint32_t threshold;
    uint32_t expected_flags;
  } cases[] = {
      {4096, wire::kFramePageModified | wire::kFrameCountComputed | 2},
      {3 * 4096, wire::kFramePageModified},  // counted, then cleared below the threshold
  };
  for (const Case& c : cases) {
    Config(c.threshold, 0, 0, 0);
    wire::CallStackRecord record{};
    ASSERT_EQ(windriver::CaptureCallStack(&record), STATUS_SUCCESS);
    // Hides the image bit and the nine protection bits, leaving the page bit, the count and its
    // marker to compare.
    const uint32_t mask = ~(wire::kFrameImage | (0x1FFu << 18));
    EXPECT_EQ(record.frames[0].frame_flags & mask, c.expected_flags) << c.threshold;
    EXPECT_EQ(record.frames[1].frame_flags & mask, c.expected_flags) << "same page";
    // The library has no modified pages, so the image's result must not carry over to a frame of
    // another allocation.
    EXPECT_EQ(record.frames[2].frame_flags & wire::kFramePageModified, 0u);
  }
}

TEST_F(UserContextTest, NoStackForLowIntegritySystemThreadsOrAnExpiredBudget) {
  Config(0, 0, 0, 0);
  {
    // No user context is set up here, so the calling thread counts as a system thread.
    ScopedCallerProcess caller(kPid);
    wire::CallStackRecord record{};
    EXPECT_EQ(windriver::CaptureCallStack(&record), STATUS_NOT_SUPPORTED) << "system thread";
    // The refused capture has already set kCaptureRan. Without this reset the next call would fail
    // because of the flags and not because of the frame count under test.
    record = {};
    record.frame_count = 1;
    EXPECT_EQ(windriver::CaptureCallStack(&record), STATUS_INVALID_PARAMETER) << "used record";
  }
  ProcessFacts low;
  low.process_id = kPid + 1;
  // One level below the 0x2000 that the capture requires.
  low.integrity_level = 0x1000;
  InjectProcess(low);
  {
    ScopedCallerProcess caller(kPid + 1);
    ScopedUserContext context(Thread());
    wire::CallStackRecord record{};
    EXPECT_EQ(windriver::CaptureCallStack(&record), STATUS_SUCCESS);
    EXPECT_EQ(record.frame_count, 0);
    EXPECT_EQ(record.capture_flags, windriver::kCaptureRan) << "empty but valid";
  }
  Config(0, 0, 10, 0);  // 10 microseconds
  auto thread = Thread();
  // Each region query takes 50 microseconds of test time. The first frame is not checked against
  // the budget, so its query goes through, and the check before the second frame finds 50
  // microseconds used out of 10.
  thread->on_region_query = [&] { clock_->AdvanceMicroseconds(50); };
  ScopedCallerProcess caller(kPid);
  ScopedUserContext context(thread);
  wire::CallStackRecord record{};
  EXPECT_EQ(windriver::CaptureCallStack(&record), STATUS_TIMEOUT);
  // The first frame was already written when time ran out, but a count of zero keeps it from being
  // reported.
  EXPECT_EQ(record.frame_count, 0);
}

TEST_F(UserContextTest, SendTimeResolutionLeavesKeysAndNamesTheProcess) {
  Config(0, 0, 0, wire::kResolvePathsAtSend);
  ScopedCallerProcess caller(kPid);
  ScopedUserContext context(Thread());
  wire::CallStackRecord record{};
  ASSERT_EQ(windriver::CaptureCallStack(&record), STATUS_SUCCESS);
  // The fields are copied out first because the record is packed and the comparison macros would
  // bind references to them.
  const uint64_t key = record.frames[0].module_key;
  const uint32_t process_id = record.process_id;
  const uint64_t create_time = record.process_create_time;
  // The key stays empty even though the image has a file name, since the lookup is left to the
  // send path. The process id and creation time are stored in its place.
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(process_id, kPid);
  EXPECT_EQ(create_time, 5555u);
}

TEST_F(UserContextTest, ShortStackNamesModulesAndUnbackedFrames) {
  auto thread = Thread();
  // Makes the region query itself fail, which is one way to become "Unbacked". The private frame
  // before it takes the other way: its region is found but has no mapped file.
  thread->frames.push_back(0x1234);  // in no region
  ScopedCallerProcess caller(kPid);
  ScopedUserContext context(thread);
  wire::ShortCallStackRecord record{};
  ASSERT_EQ(windriver::CaptureShortCallStack(&record), STATUS_SUCCESS);
  ASSERT_EQ(record.frame_count, 5u);
  EXPECT_EQ(std::u16string(record.frames[2].module_path), kLibraryPath);
  // The offset counts from the allocation base, so the library frame at base + 0x2000 gives
  // 0x2000.
  EXPECT_EQ(record.frames[2].offset, 0x2000u);
  EXPECT_EQ(std::u16string(record.frames[3].module_path), u"Unbacked");
  EXPECT_EQ(std::u16string(record.frames[4].module_path), u"Unbacked");
  uint64_t sum = 0;
  // The sum takes in the unbacked frames too, including the address that lies in no region.
  for (uint64_t a : thread->frames) sum += a;
  EXPECT_EQ(record.address_sum, sum);
  // Without a user context the walk finds no frames. The short capture reports that as a failure
  // and does not return an empty success.
  ScopedUserContext none(nullptr);
  wire::ShortCallStackRecord empty{};
  EXPECT_EQ(windriver::CaptureShortCallStack(&empty), STATUS_UNSUCCESSFUL);
}

TEST_F(UserContextTest, SyscallNumbersResolveOnceFromTheSystemLibrary) {
  // Under the mask 0xFFE0001F this instruction gives 0xAA000000 and not 0xD4000001, so the stub is
  // refused although a return follows it.
  SetSystemLibraryExport("NtCreateUserProcess", 0xAA1F03E0u, kReturnInstruction);  // not a call
  EXPECT_FALSE(
      windriver::ResolveSyscallNumber("NtCreateUserProcess", windriver::kProcessCreationSlot));
  // The export is now a proper stub, yet the answer stays false because the failed try above has
  // used up the slot.
  SetSystemLibraryExport("NtCreateUserProcess", SupervisorCall(0xC8), kReturnInstruction);
  EXPECT_FALSE(
      windriver::ResolveSyscallNumber("NtCreateUserProcess", windriver::kProcessCreationSlot))
      << "a slot is tried once per run";
  uint32_t number = 0;
  EXPECT_FALSE(windriver::ResolvedSyscallNumber(windriver::kProcessCreationSlot, &number));
  // The slots are independent, so the failure in the process-creation slot does not affect this
  // one.
  EXPECT_TRUE(windriver::ResolveSyscallNumber("NtCreateThreadEx", windriver::kThreadCreationSlot));
  ASSERT_TRUE(windriver::ResolvedSyscallNumber(windriver::kThreadCreationSlot, &number));
  EXPECT_EQ(number, 0xC1u);
}

TEST_F(UserContextTest, SyscallCaptureNeedsASupervisorCallBeforeThePc) {
  auto thread = Thread();
  thread->syscall.in_syscall = true;
  thread->syscall.instruction = SupervisorCall(0x55);
  // Gives each register its own value, so x[6] must read 106 and a shifted copy would show. Slot 3
  // below is the last stack argument and checks that the copy reaches the end.
  for (int i = 0; i < 8; ++i) thread->syscall.x[i] = 100 + i;
  thread->syscall.stack[3] = 77;
  ScopedCallerProcess caller(kPid);
  {
    ScopedUserContext context(thread);
    windriver::SyscallCapture capture{};
    ASSERT_EQ(windriver::CaptureSyscall(&capture), STATUS_SUCCESS);
    EXPECT_EQ(capture.number, 0x55u);
    EXPECT_EQ(capture.x[6], 106u);
    EXPECT_EQ(capture.stack_arguments[3], 77u);
  }
  // in_syscall stays true, so this refusal can only come from the instruction check.
  thread->syscall.instruction = kReturnInstruction;
  ScopedUserContext context(thread);
  windriver::SyscallCapture capture{};
  EXPECT_EQ(windriver::CaptureSyscall(&capture), STATUS_NOT_IMPLEMENTED);
}

// The creation message carries the facts the kernel gives of the new
// process and of its creator.
class CreationFactsTest : public UserContextTest {
 protected:
  void SetUp() override {
    // Starts the driver first; the sink can connect only to a running one. Setting ProcessEvents
    // asks for the process messages that CreateChild waits for.
    UserContextTest::SetUp();
    wire::PortConnectContext context{};
    context.ProcessEvents = 1;
    ASSERT_EQ(Connect(&sink_, context), STATUS_SUCCESS);
  }
  // Runs the notify routine as if kPid were creating process 900 and returns the body that reached
  // the sink. The notice is taken by value, so the fields filled in here do not show up in the
  // caller's copy.
  wire::ProcessBody CreateChild(std::shared_ptr<UserThreadContext> creator, CreateNotice notice) {
    ProcessFacts child;
    child.process_id = 900;
    child.image_path = u"\\Device\\HarddiskVolume3\\Apps\\child.exe";
    child.has_unique_id = true;
    child.unique_id_low = 0x1111;
    child.unique_id_high = 0x2222;
    child.start_key = 0x0003000000000042ull;
    child.peb_address = 0xF000001000ull;
    child.process_parameters = 0xF000010000ull;
    // The child has to be known before the routine runs, as its token id, start key and block
    // addresses come from these facts and not from the notice.
    InjectProcess(child);
    notice.parent_process_id = kPid;
    notice.creating_process_id = kPid;
    notice.creating_thread_id = 11;
    notice.image_file_name = child.image_path;
    {
      // The creator's process and thread context last only for the callback, which is when the
      // driver inspects the calling thread.
      ScopedCallerProcess caller(kPid);
      ScopedUserContext context(std::move(creator));
      CurrentProcessNotifyRoutine()(900, &notice);
    }
    auto messages = sink_.WaitForMessages(1);
    wire::ProcessBody body;
    // Copied bytewise, because the message is a plain buffer with no promise of alignment for the
    // body type.
    std::memcpy(&body, messages.back().data(), sizeof body);
    return body;
  }
  tktest::ScriptedSink sink_;
};

TEST_F(CreationFactsTest, TokensEnvironmentStartKeyAndUnbackedCreator) {
  auto creator = Thread();
  creator->impersonating = true;
  // Level 2 is Impersonation, the first level above Identification, so the token's id is reported.
  creator->impersonation_level = 2;
  creator->impersonation_unique_low = 0x3333;
  creator->impersonation_unique_high = 0x4444;
  CreateNotice notice;
  notice.file_object_present = true;
  notice.file_object_flags = 0x12;
  const wire::ProcessBody body = CreateChild(creator, notice);
  EXPECT_EQ(body.primary_token_id.low, 0x1111u);
  EXPECT_EQ(body.primary_token_id.high, 0x2222u);
  EXPECT_EQ(body.impersonation_token_id.low, 0x3333u);
  EXPECT_EQ(body.impersonation_token_id.high, 0x4444u);
  EXPECT_EQ(body.environment_block, 0xF000001000ull);
  EXPECT_EQ(body.process_parameters, 0xF000010000ull);
  EXPECT_EQ(body.process_start_key, 0x0003000000000042ull);
  EXPECT_EQ(body.unbacked_caller, 1) << "the creator runs from private executable memory";
  EXPECT_EQ(body.file_object_flags, 0x12u);
  // System-call logging has not been switched on in this test, so the body keeps the default
  // value.
  EXPECT_EQ(body.syscall_flags, wire::kDefaultSyscallFlags);
  EXPECT_EQ(body.call_stack.frame_count, 0) << "no stack unless asked";
  EXPECT_EQ(body.image_file_creation_time, 0u) << "file times only when switched on";
}

TEST_F(CreationFactsTest, IdentificationLevelImpersonationAndImageBackedCreatorGiveNothing) {
  auto creator = Thread();
  // Leaves only frames inside images, so no frame can make the creator count as unbacked.
  creator->frames.pop_back();  // no private frame
  creator->impersonating = true;
  // Level 1 is Identification. The id below is deliberately not zero, so the empty result must
  // come from the level check and not from a token without an id.
  creator->impersonation_level = 1;
  creator->impersonation_unique_low = 0x3333;
  const wire::ProcessBody body = CreateChild(creator, CreateNotice{});
  EXPECT_EQ(body.impersonation_token_id.low, 0u);
  EXPECT_EQ(body.unbacked_caller, 0);
}

TEST_F(CreationFactsTest, SyscallFlagsFileTimesAndStackWhenSwitchedOn) {
  auto logging = tktest::CommandBuffer(0x4a, {1});
  ASSERT_EQ(Command(logging), STATUS_SUCCESS);
  auto times = tktest::CommandBuffer(0x33);
  ASSERT_EQ(Command(times), STATUS_SUCCESS);
  Config(0, 0, 0, wire::kStackInProcessBodies);
  auto creator = Thread();
  creator->syscall.in_syscall = true;
  // The number has to match the one the driver resolved for process creation; the test with 0x12
  // below shows what happens when it does not.
  creator->syscall.instruction = SupervisorCall(0xC8);
  // Bit 32 is set on purpose: the flags are a 32-bit value, so 0x100000202 must arrive as 0x202.
  creator->syscall.x[6] = 0x100000202ull;
  CreateNotice notice;
  notice.file_object_present = true;
  notice.file_creation_time = 0x01d8000000000000ull;
  notice.file_identity_present = true;
  // Marks the first and last of the 32 identity bytes. Byte 0 must arrive as the start of file_id
  // and byte 31 as the top byte of the little-endian file_reference, which is why the check shifts
  // by 56.
  notice.file_identity[0] = 0xab;
  notice.file_identity[31] = 0xcd;
  const wire::ProcessBody body = CreateChild(creator, notice);
  EXPECT_EQ(body.syscall_flags, 0x202u) << "the low 32 bits of the process flags";
  EXPECT_EQ(body.image_file_creation_time, 0x01d8000000000000ull);
  EXPECT_EQ(body.file_identity.file_id[0], 0xab);
  EXPECT_EQ(body.file_identity.file_reference >> 56, 0xcdu);
  EXPECT_EQ(body.call_stack.frame_count, 4);
}

// The creator's map copied from its context's regions, or shared with the
// context (as the host lays it), gives the same keys.
TEST_F(CreationFactsTest, SendTimeResolutionFillsModuleKeysOnTheSendPath) {
  Config(0, 0, 0, wire::kStackInProcessBodies | wire::kResolvePathsAtSend);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the map shared with the context" : "the map copied");
    auto creator = Thread();
    if (shared) {
      // Send-time lookups attach to the process and read its own map, so kPid needs one besides
      // the context of the calling thread.
      SetProcessMemory(kPid, std::shared_ptr<const UserThreadContext>(creator));
    } else {
      SetProcessMemory(kPid, creator->regions);
    }
    const wire::ProcessBody body = CreateChild(creator, CreateNotice{});
    ASSERT_EQ(body.call_stack.frame_count, 4);
    // The body is packed: its fields are copied out before they are compared.
    const uint32_t process_id = body.call_stack.process_id;
    EXPECT_EQ(process_id, kPid);
    const wire::StackFrameEntry* f = body.call_stack.frames;
    const uint64_t keys[4] = {f[0].module_key, f[1].module_key, f[2].module_key, f[3].module_key};
    // The capture left this key at zero, so a value here shows that ResolveStackPaths ran before
    // the body was delivered.
    EXPECT_NE(keys[0], 0u) << "completed when sent";
    EXPECT_EQ(keys[1], keys[0]);
    EXPECT_NE(keys[2], keys[0]);
    // The private frame is skipped during resolution, so it must not pick up the library key of
    // the frame before it.
    EXPECT_EQ(keys[3], 0u) << "private memory has no module";
    char16_t name[64] = {};
    uint16_t length = 0;
    ASSERT_EQ(windriver::g_long_paths.Lookup(keys[2], name, sizeof name, &length, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name, length / 2), kLibraryPath);
  }
}

TEST_F(UserContextTest, SendTimeResolutionRefusesAnotherProcessOfTheSameId) {
  Config(0, 0, 0, wire::kResolvePathsAtSend);
  wire::ProcessBody body{};
  body.head.type = wire::SYNC_PROCESS;
  body.call_stack.frame_count = 1;
  // Only the shortened base is set. The frame flags stay zero, so the frame is not taken for
  // private memory and its key gets looked up.
  body.call_stack.frames[0].allocation_base_high = kLibraryBase >> 16;
  body.call_stack.process_id = kPid;
  body.call_stack.process_create_time = 1;  // not the process's own
  SetProcessMemory(kPid, Thread()->regions);
  EXPECT_EQ(windriver::ResolveStackPaths(&body), STATUS_NOT_FOUND);
  const uint64_t refused_key = body.call_stack.frames[0].module_key;  // packed: copied out
  EXPECT_EQ(refused_key, 0u);
  // The same body now names the right process. The earlier refusal changed nothing in it, so this
  // second call can complete the key.
  body.call_stack.process_create_time = 5555;
  EXPECT_EQ(windriver::ResolveStackPaths(&body), STATUS_SUCCESS);
  const uint64_t resolved_key = body.call_stack.frames[0].module_key;
  EXPECT_NE(resolved_key, 0u);
  // A body type without a call stack is turned away by its head alone, before any process is
  // looked up.
  body.head.type = wire::ASYNC_PIPE;
  EXPECT_EQ(windriver::ResolveStackPaths(&body), STATUS_NOT_SUPPORTED);
}

TEST_F(CreationFactsTest, AnotherSystemCallLeavesTheDefaultFlags) {
  auto logging = tktest::CommandBuffer(0x4a, {1});
  ASSERT_EQ(Command(logging), STATUS_SUCCESS);
  auto creator = Thread();
  creator->syscall.in_syscall = true;
  // Logging is on and x[6] holds a believable flags value, so only the number tells this call from
  // process creation. If the number were ignored, 0x202 would appear in the body.
  creator->syscall.instruction = SupervisorCall(0x12);
  creator->syscall.x[6] = 0x202;
  const wire::ProcessBody body = CreateChild(creator, CreateNotice{});
  EXPECT_EQ(body.syscall_flags, wire::kDefaultSyscallFlags);
}

}  // namespace

namespace {

using namespace kernelemu;

// Sends creations without a caller process or user context, as the path and option facts come from
// the notice and the new process alone.
class CreationPathTest : public tktest::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    wire::PortConnectContext context{};
    context.ProcessEvents = 1;
    ASSERT_EQ(Connect(&sink_, context), STATUS_SUCCESS);
  }
  // The image path and file-object flags the creation message carries.
  std::pair<std::u16string, uint32_t> Create(uint64_t pid, const ProcessFacts& base,
                                             const CreateNotice& notice) {
    ProcessFacts facts = base;
    facts.process_id = pid;
    InjectProcess(facts);
    // The routine takes a pointer it may write through, so it gets a copy and the caller's notice
    // stays const.
    CreateNotice copy = notice;
    CurrentProcessNotifyRoutine()(pid, &copy);
    // Messages pile up in the sink over the cases of one test. Waiting for one more each time
    // makes back() the message of this call and not that of an earlier one.
    auto messages = sink_.WaitForMessages(++sent_);
    wire::ProcessBody body;
    std::memcpy(&body, messages.back().data(), sizeof body);
    EXPECT_EQ(body.process_id, pid);
    return {std::u16string(body.image_path), body.file_object_flags};
  }
  tktest::ScriptedSink sink_;
  size_t sent_ = 0;
};

TEST_F(CreationPathTest, PathsFromTheFileObjectAndRedirectedDrives) {
  ProcessFacts facts;
  facts.image_path = u"\\Device\\Mup\\server\\share\\tool.exe";
  // With a file object, the path is its device name followed by its file name, and a stream suffix
  // such as ":alt" is taken from the notice's name. For a redirected drive, the component
  // "\;Z:0000000000012345" is dropped, so the result starts with the server and share. Without a
  // file object, the notice's name is used unchanged.
  struct Case {
    const char* name;
    std::u16string notice_name, device, file;
    bool file_object;
    std::u16string expected;
  } cases[] = {
      {"no file object", u"\\Device\\HarddiskVolume3\\a.exe", u"", u"", false,
       u"\\Device\\HarddiskVolume3\\a.exe"},
      {"device and file name", u"\\??\\C:\\a.exe", u"\\Device\\HarddiskVolume3", u"\\a.exe", true,
       u"\\Device\\HarddiskVolume3\\a.exe"},
      {"with its stream", u"\\??\\C:\\a.exe:alt", u"\\Device\\HarddiskVolume3", u"\\a.exe", true,
       u"\\Device\\HarddiskVolume3\\a.exe:alt"},
      {"redirected drive", u"\\??\\Z:\\tool.exe", u"\\Device\\Mup",
       u"\\;Z:0000000000012345\\server\\share\\tool.exe", true,
       u"\\Device\\Mup\\server\\share\\tool.exe"},
      {"plain share", u"\\??\\UNC\\server\\share\\x.exe", u"\\Device\\Mup",
       u"\\server\\share\\x.exe", true, u"\\Device\\Mup\\server\\share\\x.exe"},
  };
  uint64_t pid = 800;
  for (const Case& c : cases) {
    CreateNotice notice;
    notice.image_file_name = c.notice_name;
    notice.file_object_present = c.file_object;
    notice.file_device_name = c.device;
    notice.file_name = c.file;
    EXPECT_EQ(Create(pid, facts, notice).first, c.expected) << c.name;
    // Gives each case a process id of its own, so no case meets the facts of an earlier one.
    pid += 4;
  }
}

TEST_F(CreationPathTest, ExecuteOptionsOfNxCompatibleX86Images) {
  // 0x14C is the PE machine type of 32-bit x86 and 0x100 the NX-compatible characteristic; both
  // are needed, along with readable options, before a flag is set. The options are bits: 1
  // disables execution, 2 enables it and 8 makes the choice permanent, so 0x9 is disabled for good
  // and gives no flag.
  struct Case {
    uint16_t machine, characteristics;
    bool known;
    uint32_t options, flags;
  } cases[] = {
      {0x14C, 0x100, true, 0x2, 0x4000},  // execution enabled
      {0x14C, 0x100, true, 0x1, 0x4000},  // disabled, not permanent
      {0x14C, 0x100, true, 0x9, 0},       // disabled and permanent
      {0x14C, 0x100, true, 0x0, 0x8000},  // none set
      {0x14C, 0x000, true, 0x0, 0},       // not NX compatible
      {0xAA64, 0x100, true, 0x0, 0},      // not x86
      {0x14C, 0x100, false, 0x0, 0},      // options unreadable
  };
  uint64_t pid = 900;
  for (const Case& c : cases) {
    ProcessFacts facts;
    facts.image_machine = c.machine;
    facts.dll_characteristics = c.characteristics;
    facts.execute_options_known = c.known;
    facts.execute_options = c.options;
    // The notice sets no file-object flags, so the value checked below comes from the execute
    // options alone.
    CreateNotice notice;
    notice.image_file_name = u"\\Device\\HarddiskVolume3\\old.exe";
    EXPECT_EQ(Create(pid, facts, notice).second, c.flags) << pid;
    pid += 4;
  }
}

}  // namespace

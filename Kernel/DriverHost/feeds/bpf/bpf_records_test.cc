// The decoding of the eBPF programs' records: each kind's facts, the
// arguments split as run (a cut or unread set marked incomplete), the
// exit status, the addresses as the filter layers take them, and records
// whose sizes do not fit their bytes refused without a read past them; and
// the exec calls' map values, whole only where the program read them whole,
// and the stacks' slots, taken only whole and as the call's own.
#include "Kernel/DriverHost/feeds/bpf/bpf_records.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/bpf_feed.h"
#include "Kernel/DriverHost/feeds/bpf/live_event_records.h"
#include "testing/wait_for.h"
#include "winemu/processes/memory/map_query.h"

namespace {

using driverhost::DecodeLiveRecord;
using driverhost::LiveRecord;

// An exec record of the given path and argument bytes, sized as the
// program sizes it.
std::vector<uint8_t> ExecRecord(const std::string& path, const std::string& args,
                                uint32_t flags = 0) {
  tk_live_exec record{};
  const size_t fixed = offsetof(tk_live_exec, data);
  record.head.kind = TK_LIVE_EXEC;
  record.head.pid = 4242;
  record.head.tid = 4242;
  record.head.time_ns = 123456789;
  record.parent_pid = 17;
  record.uid = 1000;
  record.start_boottime_ns = 5'250'000'000;
  record.inode = 99;
  record.device = (8u << 20) | 3u;
  record.path_size = static_cast<uint16_t>(path.size() + 1);
  record.args_size = static_cast<uint16_t>(args.size());
  record.flags = flags;
  std::memcpy(record.data, path.c_str(), path.size() + 1);
  std::memcpy(record.data + path.size() + 1, args.data(), args.size());
  record.head.size = static_cast<uint32_t>(fixed + path.size() + 1 + args.size());
  std::vector<uint8_t> bytes(record.head.size);
  std::memcpy(bytes.data(), &record, bytes.size());
  return bytes;
}

TEST(LiveRecords, AnExecGivesItsImageItsParentAndItsArgumentsAsRun) {
  const std::string args("/usr/bin/env\0-i\0a b\0\0last\0", 26);
  LiveRecord record;
  const std::vector<uint8_t> bytes = ExecRecord("/usr/bin/env", args);
  ASSERT_TRUE(DecodeLiveRecord(bytes.data(), bytes.size(), &record));
  ASSERT_EQ(record.kind, LiveRecord::kExec);
  EXPECT_EQ(record.exec.pid, 4242u);
  EXPECT_EQ(record.exec.parent_pid, 17u);
  EXPECT_EQ(record.exec.uid, 1000u);
  EXPECT_EQ(record.exec.path, "/usr/bin/env");
  EXPECT_EQ(record.exec.arguments,
            (std::vector<std::string>{"/usr/bin/env", "-i", "a b", "", "last"}));
  EXPECT_TRUE(record.exec.arguments_complete);
  EXPECT_EQ(record.exec.inode, 99u);
  EXPECT_TRUE(driverhost::SameDevice(record.exec.device, makedev(8, 3)));
  EXPECT_FALSE(driverhost::SameDevice(record.exec.device, makedev(8, 4)));
}

TEST(LiveRecords, ArgumentsCutOrUnreadAreMarkedIncomplete) {
  struct Case {
    const char* name;
    std::string args;
    uint32_t flags;
    std::vector<std::string> expected;
    bool complete;
  } cases[] = {
      {"cut inside the last argument",
       std::string("tool\0long-argu", 14),
       TK_LIVE_ARGS_CUT,
       {"tool", "long-argu"},
       false},
      {"unread", "", TK_LIVE_ARGS_UNREAD, {}, false},
      {"none at all", "", 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRecord record;
    const std::vector<uint8_t> bytes = ExecRecord("/t/tool", c.args, c.flags);
    ASSERT_TRUE(DecodeLiveRecord(bytes.data(), bytes.size(), &record));
    EXPECT_EQ(record.exec.arguments, c.expected);
    EXPECT_EQ(record.exec.arguments_complete, c.complete);
  }
}

TEST(LiveRecords, RecordsWhoseSizesDoNotFitAreRefused) {
  const std::vector<uint8_t> good = ExecRecord("/t/tool", std::string("tool\0", 5));
  LiveRecord record;
  // Shorter than the head says.
  EXPECT_FALSE(DecodeLiveRecord(good.data(), good.size() - 1, &record));
  EXPECT_EQ(record.kind, LiveRecord::kNone);
  // Argument bytes named past the record.
  std::vector<uint8_t> long_args = good;
  tk_live_exec head;
  std::memcpy(&head, long_args.data(), offsetof(tk_live_exec, data));
  head.args_size = 200;
  std::memcpy(long_args.data(), &head, offsetof(tk_live_exec, data));
  EXPECT_FALSE(DecodeLiveRecord(long_args.data(), long_args.size(), &record));
  // A path longer than a record may hold.
  head.args_size = 5;
  head.path_size = TK_LIVE_PATH_MAX + 1;
  std::memcpy(long_args.data(), &head, offsetof(tk_live_exec, data));
  EXPECT_FALSE(DecodeLiveRecord(long_args.data(), long_args.size(), &record));
  // Unknown kinds, and fewer bytes than a head.
  tk_live_head unknown{99, sizeof(tk_live_head), 0, 1, 1};
  EXPECT_FALSE(DecodeLiveRecord(&unknown, sizeof unknown, &record));
  EXPECT_FALSE(DecodeLiveRecord(&unknown, sizeof unknown - 1, &record));
  // A fork record, whole: the parent with its start and the thread that
  // forked, the child, its start and its user.
  tk_live_fork whole{};
  whole.head = {TK_LIVE_FORK, sizeof whole, 0, 40, 43};
  whole.child_pid = 41;
  whole.uid = 1000;
  whole.start_boottime_ns = 77;
  whole.parent_start_boottime_ns = 66;
  ASSERT_TRUE(DecodeLiveRecord(&whole, sizeof whole, &record));
  EXPECT_EQ(record.kind, LiveRecord::kFork);
  EXPECT_EQ(record.fork.parent_pid, 40u);
  EXPECT_EQ(record.fork.child_pid, 41u);
  EXPECT_EQ(record.fork.start_boottime_ns, 77u);
  EXPECT_EQ(record.fork.uid, 1000);
  EXPECT_EQ(record.fork.parent_start_boottime_ns, 66u);
  EXPECT_EQ(record.fork.parent_tid, 43u);
  // An exit record: the task that exited, with its own time.
  tk_live_exit ended{};
  ended.head = {TK_LIVE_EXIT, sizeof ended, 9000, 50, 50};
  ended.exit_code = 3 << 8;
  ASSERT_TRUE(DecodeLiveRecord(&ended, sizeof ended, &record));
  EXPECT_EQ(record.kind, LiveRecord::kExit);
  EXPECT_EQ(record.exit.exit_code, 3);
  EXPECT_EQ(record.exit.time_ns, 9000u);
  EXPECT_EQ(record.exit.tid, 50u);
  // A fork record cut short.
  tk_live_fork fork{};
  fork.head = {TK_LIVE_FORK, sizeof fork - 8, 0, 1, 1};
  EXPECT_FALSE(DecodeLiveRecord(&fork, sizeof fork, &record));
}

// An exec call's map value as the program leaves it: the name at the
// start of its data, the argument strings after the name's room.
tk_live_exec_call ExecCall(const std::string& name, const std::string& args, uint32_t flags = 0) {
  tk_live_exec_call call{};
  call.tid = 4242;
  call.parent_pid = 17;
  call.uid = 1000;
  call.number = 59;
  call.start_boottime_ns = 5'250'000'000;
  call.args[0] = 0x1000;
  call.args[1] = 0x2000;
  call.args[2] = 0x3000;
  call.stack_pointer = 0x7ffc0000;
  call.program_counter = 0x401000;
  call.name_size = static_cast<uint16_t>(name.size() + 1);
  std::memcpy(call.data, name.c_str(), name.size() + 1);
  call.args_size = static_cast<uint16_t>(args.size());
  std::memcpy(call.data + TK_CALL_NAME_MAX, args.data(), args.size());
  call.flags = flags;
  return call;
}

TEST(LiveRecords, AnExecCallGivesItsTasksFactsItsRegistersAndWhatItHoldsWhole) {
  const std::string args("tool\0-x\0a b\0\0", 13);
  struct Case {
    const char* name;
    tk_live_exec_call call;
    bool has_name;
    bool arguments_complete;
  } cases[] = {
      {"whole", ExecCall("/usr/bin/tool", args), true, true},
      {"no arguments at all", ExecCall("/usr/bin/tool", ""), true, true},
      {"the name unread", ExecCall("", args, TK_CALL_NAME_UNREAD), false, true},
      {"the arguments cut", ExecCall("/usr/bin/tool", args, TK_LIVE_ARGS_CUT), true, false},
      {"the arguments unread", ExecCall("/usr/bin/tool", "", TK_LIVE_ARGS_UNREAD), true, false},
      {"the last string without its end", ExecCall("/usr/bin/tool", "tool\0-x"), true, false},
  };
  // A name whose size runs past its end is not whole either.
  tk_live_exec_call unended = ExecCall("/usr/bin/tool", args);
  unended.name_size = 4;
  // Each case decoded into a fresh call, and into one a longer call with
  // more arguments was decoded into before (its buffers kept): nothing of
  // the earlier call stays.
  const std::string longer_args = std::string(40, 'p') + '\0' + std::string(30, 'q') + '\0' +
                                  "tool" + '\0' + "-y" + '\0' + std::string(25, 'r') + '\0';
  const tk_live_exec_call longer =
      ExecCall("/opt/a/much/longer/path/of/another/tool/than/the/cases/name", longer_args);
  for (const Case& c : cases) {
    for (const bool reused : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reused ? ", into a call decoded before" : ""));
      driverhost::LiveExecCall call;
      if (reused) {
        ASSERT_TRUE(driverhost::DecodeLiveExecCall(&longer, sizeof longer, &call));
        ASSERT_EQ(call.arguments.size(), 5u);
      }
      ASSERT_TRUE(driverhost::DecodeLiveExecCall(&c.call, sizeof c.call, &call));
      EXPECT_EQ(call.tid, 4242u);
      EXPECT_EQ(call.parent_pid, 17u);
      EXPECT_EQ(call.uid, 1000u);
      EXPECT_EQ(call.number, 59);
      EXPECT_EQ(call.start_boottime_ns, 5'250'000'000u);
      EXPECT_EQ(call.args[1], 0x2000u);
      EXPECT_EQ(call.args[2], 0x3000u);
      EXPECT_EQ(call.stack_pointer, 0x7ffc0000u);
      EXPECT_EQ(call.program_counter, 0x401000u);
      EXPECT_EQ(call.has_name, c.has_name);
      if (c.has_name) {
        EXPECT_EQ(call.name, "/usr/bin/tool");
      }
      EXPECT_EQ(call.arguments_complete, c.arguments_complete);
      if (c.arguments_complete) {
        const std::vector<std::string> expected =
            c.call.args_size == 0 ? std::vector<std::string>{}
                                  : std::vector<std::string>{"tool", "-x", "a b", ""};
        EXPECT_EQ(call.arguments, expected);
      } else {
        EXPECT_TRUE(call.arguments.empty());
      }
      if (!c.has_name) {
        EXPECT_TRUE(call.name.empty());
      }
    }
  }
  driverhost::LiveExecCall call;
  ASSERT_TRUE(driverhost::DecodeLiveExecCall(&unended, sizeof unended, &call));
  EXPECT_FALSE(call.has_name);
}

TEST(LiveRecords, ExecCallsWhoseSizesDoNotFitAreRefused) {
  tk_live_exec_call call = ExecCall("/usr/bin/tool", "tool");
  driverhost::LiveExecCall out;
  EXPECT_FALSE(driverhost::DecodeLiveExecCall(&call, offsetof(tk_live_exec_call, data) - 1, &out));
  // Strings past the room they have, or past the bytes given.
  call.args_size = TK_CALL_ARGS_MAX + 1;
  EXPECT_FALSE(driverhost::DecodeLiveExecCall(&call, sizeof call, &out));
  call.args_size = 5;
  EXPECT_FALSE(driverhost::DecodeLiveExecCall(
      &call, offsetof(tk_live_exec_call, data) + TK_CALL_NAME_MAX + 4, &out));
  call.name_size = TK_CALL_NAME_MAX + 1;
  EXPECT_FALSE(driverhost::DecodeLiveExecCall(&call, sizeof call, &out));
}

// The stack's top comes with a call only where its bytes lie within the
// record's room and within the mapping the record names from the stack
// pointer, and only from the stacks' value copied at that same call.
TEST(LiveRecords, AnExecCallGivesItsStacksTopWhereItFitsItsMapping) {
  struct Case {
    const char* name;
    uint32_t size;
    uint64_t end;  // relative to the stack pointer
    bool given;
  } cases[] = {
      {"a few words below the mapping's end", 64, 4096, true},
      {"up to the mapping's end", 4096, 4096, true},
      {"the record's whole room", TK_CALL_STACK_MAX, 1 << 20, true},
      {"none copied", 0, 4096, false},
      {"past the record's room", TK_CALL_STACK_MAX + 8, 1 << 20, false},
      {"past the mapping's end", 4104, 4096, false},
      {"no mapping", 64, 0, false},
  };
  auto call = std::make_unique<tk_live_exec_call>(ExecCall("/usr/bin/tool", "tool"));
  auto stack = std::make_unique<tk_live_exec_stack>();
  for (uint32_t i = 0; i < TK_CALL_STACK_MAX; ++i) stack->bytes[i] = static_cast<uint8_t>(i * 7);
  stack->tid = call->tid;
  stack->start_boottime_ns = call->start_boottime_ns;
  stack->stack_pointer = call->stack_pointer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call->stack_size = c.size;
    stack->size = c.size;
    call->stack_end = c.end != 0 ? call->stack_pointer + c.end : 0;
    driverhost::LiveExecCall out;
    ASSERT_TRUE(driverhost::DecodeLiveExecCall(call.get(), sizeof *call, &out));
    EXPECT_TRUE(out.stack.empty()) << "the call's own value holds no bytes";
    const bool taken = driverhost::DecodeLiveExecStack(stack.get(), sizeof *stack, &out);
    if (!c.given) {
      EXPECT_FALSE(taken);
      EXPECT_TRUE(out.stack.empty());
      EXPECT_EQ(out.stack_end, 0u);
      continue;
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(out.stack_end, call->stack_end);
    ASSERT_EQ(out.stack.size(), c.size);
    EXPECT_TRUE(std::equal(out.stack.begin(), out.stack.end(), stack->bytes));
  }
  // A stacks' value of another call (an older exec of the same thread, a
  // thread's whose id came again) or one the value holds only in part is
  // not taken: its words would give another stack's frames.
  struct Other {
    const char* name;
    void (*change)(tk_live_exec_stack*);
    size_t size;  // of the value given; 0: whole
  } others[] = {
      {"the same call", [](tk_live_exec_stack*) {}, 0},
      {"another thread", [](tk_live_exec_stack* v) { ++v->tid; }, 0},
      {"an earlier start", [](tk_live_exec_stack* v) { --v->start_boottime_ns; }, 0},
      {"another stack pointer", [](tk_live_exec_stack* v) { v->stack_pointer -= 64; }, 0},
      {"another size", [](tk_live_exec_stack* v) { v->size += 8; }, 0},
      {"cut short", [](tk_live_exec_stack*) {}, offsetof(tk_live_exec_stack, bytes) + 32},
  };
  call->stack_size = 64;
  call->stack_end = call->stack_pointer + 4096;
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    tk_live_exec_stack* value = stack.get();
    value->tid = call->tid;
    value->start_boottime_ns = call->start_boottime_ns;
    value->stack_pointer = call->stack_pointer;
    value->size = 64;
    o.change(value);
    driverhost::LiveExecCall out;
    ASSERT_TRUE(driverhost::DecodeLiveExecCall(call.get(), sizeof *call, &out));
    const bool same = std::string(o.name) == "the same call";
    EXPECT_EQ(driverhost::DecodeLiveExecStack(value, o.size != 0 ? o.size : sizeof *value, &out),
              same);
    EXPECT_EQ(out.stack.size(), same ? 64u : 0u);
  }
}

// A stacks' slot, read in place while the programs may write it, is taken
// only where it holds the call's stack whole: not while a write is under
// way (its sequence odd), not once the slot holds another call's, and
// never past the slot's room; the call's record names the slot.
TEST(LiveRecords, AStacksSlotIsTakenOnlyWholeAndAsTheCallsOwn) {
  auto call = std::make_unique<tk_live_exec_call>(ExecCall("/usr/bin/tool", "tool"));
  call->stack_size = 256;
  call->stack_end = call->stack_pointer + 4096;
  call->stack_slot = 5;
  struct Case {
    const char* name;
    void (*change)(tk_live_stack_slot*);
    size_t room;  // the bytes given; 0: a whole slot
    bool taken;
  } cases[] = {
      {"whole", [](tk_live_stack_slot*) {}, 0, true},
      {"written again since, whole", [](tk_live_stack_slot* s) { s->sequence += 2; }, 0, true},
      {"being written", [](tk_live_stack_slot* s) { ++s->sequence; }, 0, false},
      {"another call's", [](tk_live_stack_slot* s) { ++s->stack.tid; }, 0, false},
      {"larger than its room", [](tk_live_stack_slot* s) { s->stack.size = TK_CALL_STACK_MAX + 8; },
       0, false},
      {"given short of a slot", [](tk_live_stack_slot*) {}, sizeof(tk_live_stack_slot) - 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_unique<tk_live_stack_slot>();
    slot->sequence = 12;
    slot->stack.tid = call->tid;
    slot->stack.size = 256;
    slot->stack.start_boottime_ns = call->start_boottime_ns;
    slot->stack.stack_pointer = call->stack_pointer;
    for (uint32_t i = 0; i < 256; ++i) slot->stack.bytes[i] = static_cast<uint8_t>(i * 3);
    c.change(slot.get());
    driverhost::LiveExecCall out;
    ASSERT_TRUE(driverhost::DecodeLiveExecCall(call.get(), sizeof *call, &out));
    EXPECT_EQ(out.stack_slot, 5u);
    out.stack.assign(8, 0xEE);  // a buffer kept from an earlier exec
    EXPECT_EQ(driverhost::ReadLiveStackSlot(slot.get(), c.room != 0 ? c.room : sizeof *slot, &out),
              c.taken);
    if (!c.taken) {
      EXPECT_TRUE(out.stack.empty());
      continue;
    }
    ASSERT_EQ(out.stack.size(), 256u);
    EXPECT_TRUE(std::equal(out.stack.begin(), out.stack.end(), slot->stack.bytes));
  }
}

// A call read in place goes only to the thread the index entry and the
// slot both name: an entry of another thread of the same low bits, or
// none, gives no slot; a slot whose owner or call is another thread's, one
// handed back at its exec's end, or one being written gives no call (the
// reader then looks it up), so no pid is handed another's arguments.
TEST(LiveRecords, ACallReadInPlaceIsOnlyTheThreadsOwn) {
  auto call = std::make_unique<tk_live_exec_call>(
      ExecCall("/usr/bin/tool", std::string("tool\0--mine\0", 12)));
  call->stack_size = 256;
  call->stack_end = call->stack_pointer + 4096;
  const uint32_t tid = call->tid;
  const uint32_t neighbour = tid + TK_CALL_INDEX_ENTRIES;  // shares tid's entry
  const uint64_t entry = (uint64_t{tid} << 32) | 7;
  EXPECT_EQ(driverhost::LiveCallSlotOf(entry, tid), 7u);
  EXPECT_EQ(driverhost::LiveCallSlotOf(entry, neighbour), 0u) << "the entry is tid's";
  EXPECT_EQ(driverhost::LiveCallSlotOf((uint64_t{neighbour} << 32) | 7, tid), 0u);
  EXPECT_EQ(driverhost::LiveCallSlotOf(uint64_t{tid} << 32, tid), 0u) << "no slot";
  EXPECT_EQ(driverhost::LiveCallSlotOf(0, 0), 0u) << "an entry never written";
  struct Case {
    const char* name;
    void (*change)(tk_live_stack_slot*);
    size_t room;  // the bytes given; 0: a whole slot
    bool read;
  } cases[] = {
      {"whole", [](tk_live_stack_slot*) {}, 0, true},
      {"written again since, whole", [](tk_live_stack_slot* s) { s->sequence += 2; }, 0, true},
      {"being written", [](tk_live_stack_slot* s) { ++s->sequence; }, 0, false},
      {"taken by another thread", [](tk_live_stack_slot* s) { s->owner += 1; }, 0, false},
      {"handed back", [](tk_live_stack_slot* s) { s->owner = 0; }, 0, false},
      {"another thread's call under this owner", [](tk_live_stack_slot* s) { ++s->call.tid; }, 0,
       false},
      {"sizes that do not fit", [](tk_live_stack_slot* s) { s->call.name_size = 0xFFFF; }, 0,
       false},
      {"given short of a slot", [](tk_live_stack_slot*) {}, sizeof(tk_live_stack_slot) - 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_unique<tk_live_stack_slot>();
    slot->sequence = 12;
    slot->owner = tid;
    slot->call = *call;
    slot->call.stack_slot = 7;
    c.change(slot.get());
    driverhost::LiveExecCall out;
    EXPECT_EQ(
        driverhost::ReadLiveCallSlot(slot.get(), c.room != 0 ? c.room : sizeof *slot, tid, &out),
        c.read);
    if (!c.read) continue;
    EXPECT_EQ(out.tid, tid);
    EXPECT_EQ(out.stack_slot, 7u) << "the slot's stack is read from there";
    ASSERT_TRUE(out.has_name && out.arguments_complete);
    EXPECT_EQ(out.name, "/usr/bin/tool");
    EXPECT_EQ(out.arguments, (std::vector<std::string>{"tool", "--mine"}));
  }
  // Nor is a thread id of 0 (an entry never written) anyone's.
  auto blank = std::make_unique<tk_live_stack_slot>();
  driverhost::LiveExecCall out;
  EXPECT_FALSE(driverhost::ReadLiveCallSlot(blank.get(), sizeof *blank, 0, &out));
}

// A slot that another exec takes while the host reads it (the same CPU, a
// thread id of the same slot) never gives a stack mixed of the two calls':
// each read is the call's whole or none, and the call's last write is read.
TEST(LiveRecords, AStacksSlotRewrittenDuringItsReadGivesNoMixedStack) {
#if defined(__SANITIZE_THREAD__)
  // The writer thread stands in for the kernel's program, whose writes the
  // sanitizer never sees; the slot's sequence read is a race with it by
  // design, which the sanitizer would report.
  GTEST_SKIP() << "the slot's writer stands in for the kernel, unseen by ThreadSanitizer";
#endif
  auto call = std::make_unique<tk_live_exec_call>(ExecCall("/usr/bin/tool", "tool"));
  call->stack_size = TK_CALL_STACK_MAX;
  call->stack_end = call->stack_pointer + (1 << 20);
  call->stack_slot = 1;
  auto ours = std::make_unique<tk_live_exec_stack>();
  ours->tid = call->tid;
  ours->size = TK_CALL_STACK_MAX;
  ours->start_boottime_ns = call->start_boottime_ns;
  ours->stack_pointer = call->stack_pointer;
  std::memset(ours->bytes, 0xA1, sizeof ours->bytes);
  auto theirs = std::make_unique<tk_live_exec_stack>(*ours);
  theirs->tid = call->tid + 8;
  std::memset(theirs->bytes, 0xB2, sizeof theirs->bytes);
  auto slot = std::make_unique<tk_live_stack_slot>();
  // As the program writes a slot: the sequence odd while it does.
  auto write = [&](const tk_live_exec_stack& stack) {
    __atomic_fetch_add(&slot->sequence, 1, __ATOMIC_SEQ_CST);
    std::memcpy(&slot->stack, &stack, sizeof stack);
    __atomic_fetch_add(&slot->sequence, 1, __ATOMIC_SEQ_CST);
  };
  write(*ours);
  constexpr int kWrites = 4000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      write(i % 2 == 0 ? *theirs : *ours);
      written.store(i + 1, std::memory_order_release);
    }
  });
  driverhost::LiveExecCall out;
  ASSERT_TRUE(driverhost::DecodeLiveExecCall(call.get(), sizeof *call, &out));
  int mixed = 0;
  while (written.load(std::memory_order_acquire) < kWrites) {
    if (!driverhost::ReadLiveStackSlot(slot.get(), sizeof *slot, &out)) {
      EXPECT_TRUE(out.stack.empty());
      continue;
    }
    if (out.stack.size() != TK_CALL_STACK_MAX ||
        std::any_of(out.stack.begin(), out.stack.end(), [](uint8_t b) { return b != 0xA1; })) {
      ++mixed;
    }
  }
  writer.join();
  EXPECT_EQ(mixed, 0) << "a read gave bytes of another call's stack";
  ASSERT_TRUE(driverhost::ReadLiveStackSlot(slot.get(), sizeof *slot, &out));
  EXPECT_EQ(out.stack.size(), static_cast<size_t>(TK_CALL_STACK_MAX));
}

// The mappings the call's entry found come with its stack: a file's
// device as stat(2) gives it, a page no mapping holds as unmapped, an
// entry that is no range left to the map; a table the program did not
// make, or whose count or bounds do not fit, is none.
TEST(LiveRecords, AStacksMappingsComeWithItWhereTheTableFits) {
  auto call = std::make_unique<tk_live_exec_call>(ExecCall("/usr/bin/tool", "tool"));
  call->stack_size = 64;
  call->stack_end = call->stack_pointer + 4096;
  auto stack = std::make_unique<tk_live_exec_stack>();
  const auto reset = [&] {
    *stack = tk_live_exec_stack{};
    stack->tid = call->tid;
    stack->start_boottime_ns = call->start_boottime_ns;
    stack->stack_pointer = call->stack_pointer;
    stack->size = 64;
    stack->mapping_flags = TK_MAPPINGS_MADE;
    stack->word_floor = 0x10000;
    stack->word_limit = uint64_t{1} << 47;
    stack->mapping_count = 3;
    stack->mappings[0] = {0x7f0000001000, 0x7f0000005000,
                          0x2000,         77,
                          0x7f0000000000, 99,
                          (8u << 20) | 3, 0x5 | TK_MAPPING_MAPPED | TK_MAPPING_FILE};
    stack->mappings[1] = {0x7ffc00000000, 0x7ffc00021000, 0, 0, 0, 0, 0, 0x3 | TK_MAPPING_MAPPED};
    stack->mappings[2] = {0x5000, 0x6000, 0, 0, 0, 0, 0, 0};
  };
  const auto decode = [&] {
    driverhost::LiveExecCall out;
    EXPECT_TRUE(driverhost::DecodeLiveExecCall(call.get(), sizeof *call, &out));
    EXPECT_TRUE(driverhost::DecodeLiveExecStack(stack.get(), sizeof *stack, &out));
    EXPECT_EQ(out.stack.size(), 64u) << "the stack is taken whatever its table";
    return out.mappings;
  };
  reset();
  const driverhost::EntryMappings table = decode();
  ASSERT_TRUE(table.made);
  EXPECT_EQ(table.word_floor, 0x10000u);
  EXPECT_EQ(table.word_limit, uint64_t{1} << 47);
  ASSERT_EQ(table.mappings.size(), 3u);
  const driverhost::EntryMapping& code = table.mappings[0];
  EXPECT_TRUE(code.mapped && code.file);
  EXPECT_EQ(code.rights, winemu::kMapReadable | winemu::kMapExecutable);
  EXPECT_EQ(code.device, makedev(8, 3));
  EXPECT_EQ(code.offset, 0x2000u);
  EXPECT_EQ(code.inode, 77u);
  EXPECT_EQ(code.first, 0x7f0000000000u);
  EXPECT_EQ(code.name_print, 99u);
  EXPECT_TRUE(table.mappings[1].mapped);
  EXPECT_FALSE(table.mappings[1].file);
  EXPECT_EQ(table.mappings[1].rights, winemu::kMapReadable | winemu::kMapWritable);
  EXPECT_FALSE(table.mappings[2].mapped) << "a page no mapping holds";
  EXPECT_EQ(table.mappings[2].start, 0x5000u);

  struct Case {
    const char* name;
    void (*change)(tk_live_exec_stack*);
    size_t mappings;  // SIZE_MAX: no table
  } cases[] = {
      {"not made", [](tk_live_exec_stack* v) { v->mapping_flags = 0; }, SIZE_MAX},
      {"cut: the rest is asked", [](tk_live_exec_stack* v) { v->mapping_flags |= TK_MAPPINGS_CUT; },
       3},
      {"more than the room", [](tk_live_exec_stack* v) { v->mapping_count = 33; }, SIZE_MAX},
      {"no floor", [](tk_live_exec_stack* v) { v->word_floor = 0; }, SIZE_MAX},
      {"a limit below the floor", [](tk_live_exec_stack* v) { v->word_limit = 0x1000; }, SIZE_MAX},
      {"an entry that is no range", [](tk_live_exec_stack* v) { v->mappings[1].end = 0; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change(stack.get());
    const driverhost::EntryMappings changed = decode();
    EXPECT_EQ(changed.made, c.mappings != SIZE_MAX);
    EXPECT_EQ(changed.mappings.size(), c.mappings == SIZE_MAX ? 0 : c.mappings);
  }
}

TEST(LiveRecords, AnExitGivesTheStatusOrTheSignal) {
  struct Case {
    uint32_t wait_status;
    int32_t code;
  } cases[] = {{0, 0}, {3 << 8, 3}, {255 << 8, 255}, {9, 128 + 9}, {15 | 0x80, 128 + 15}};
  for (const Case& c : cases) {
    tk_live_exit exit{};
    exit.head = {TK_LIVE_EXIT, sizeof exit, 0, 321, 321};
    exit.exit_code = c.wait_status;
    exit.start_boottime_ns = 77;
    LiveRecord record;
    ASSERT_TRUE(DecodeLiveRecord(&exit, sizeof exit, &record));
    ASSERT_EQ(record.kind, LiveRecord::kExit);
    EXPECT_EQ(record.exit.pid, 321u);
    EXPECT_EQ(record.exit.exit_code, c.code) << c.wait_status;
  }
}

// A truncating open as the program writes it: the head, the directory
// descriptor and the name with its NUL, nothing after it.
std::vector<uint8_t> TruncateRecord(int32_t directory_fd, const std::string& name) {
  tk_live_truncate record{};
  const size_t size = offsetof(tk_live_truncate, path) + name.size() + 1;
  record.head = {TK_LIVE_TRUNCATE, static_cast<uint32_t>(size), 0, 55, 56};
  record.directory_fd = directory_fd;
  record.path_size = static_cast<uint16_t>(name.size() + 1);
  std::memcpy(record.path, name.c_str(), name.size() + 1);
  std::vector<uint8_t> bytes(size);
  std::memcpy(bytes.data(), &record, size);
  return bytes;
}

TEST(LiveRecords, ATruncatingOpenGivesItsProcessDirectoryAndName) {
  LiveRecord record;
  const std::vector<uint8_t> good = TruncateRecord(-100, "ledger.csv");
  ASSERT_TRUE(DecodeLiveRecord(good.data(), good.size(), &record));
  EXPECT_EQ(record.kind, LiveRecord::kTruncate);
  EXPECT_EQ(record.truncate.pid, 55u);
  EXPECT_EQ(record.truncate.directory_fd, -100);
  EXPECT_EQ(record.truncate.path, "ledger.csv");
  struct Bad {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } bad[] = {
      {"cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }},
      {"no NUL at the name's end", [](std::vector<uint8_t>& b) { b.back() = 'x'; }},
      {"a name longer than the record",
       [](std::vector<uint8_t>& b) {
         tk_live_truncate head{};
         std::memcpy(&head, b.data(), offsetof(tk_live_truncate, path));
         head.path_size = static_cast<uint16_t>(head.path_size + 1);
         std::memcpy(b.data(), &head, offsetof(tk_live_truncate, path));
       }},
      {"an empty name",
       [](std::vector<uint8_t>& b) {
         tk_live_truncate head{};
         std::memcpy(&head, b.data(), offsetof(tk_live_truncate, path));
         head.path_size = 0;
         head.head.size = offsetof(tk_live_truncate, path);
         std::memcpy(b.data(), &head, offsetof(tk_live_truncate, path));
         b.resize(offsetof(tk_live_truncate, path));
       }},
  };
  for (const Bad& b : bad) {
    std::vector<uint8_t> bytes = good;
    b.spoil(bytes);
    EXPECT_FALSE(DecodeLiveRecord(bytes.data(), bytes.size(), &record)) << b.name;
  }
}

TEST(LiveRecords, FlowsGiveBothEndsAsTheFilterLayersTakeThem) {
  tk_live_flow flow{};
  flow.head = {TK_LIVE_CONNECT, sizeof flow, 0, 555, 556};
  flow.family = 2;
  flow.local_port = 40000;
  flow.remote_port = 8080;
  const uint8_t local[4] = {127, 0, 0, 1};
  const uint8_t remote[4] = {10, 1, 2, 3};
  std::memcpy(flow.local, local, 4);
  std::memcpy(flow.remote, remote, 4);
  LiveRecord record;
  ASSERT_TRUE(DecodeLiveRecord(&flow, sizeof flow, &record));
  ASSERT_EQ(record.kind, LiveRecord::kFlow);
  EXPECT_FALSE(record.flow.inbound);
  EXPECT_FALSE(record.flow.ipv6);
  EXPECT_EQ(record.flow.process_id, 555u);
  uint32_t value = 0;
  std::memcpy(&value, record.flow.local, 4);
  EXPECT_EQ(value, 0x7F000001u);
  std::memcpy(&value, record.flow.remote, 4);
  EXPECT_EQ(value, 0x0A010203u);
  EXPECT_EQ(record.flow.local_port, 40000);
  EXPECT_EQ(record.flow.remote_port, 8080);

  flow.head.kind = TK_LIVE_ACCEPT;
  flow.family = 10;
  for (int i = 0; i < 16; ++i) flow.local[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(DecodeLiveRecord(&flow, sizeof flow, &record));
  EXPECT_TRUE(record.flow.inbound);
  EXPECT_TRUE(record.flow.ipv6);
  EXPECT_EQ(std::memcmp(record.flow.local, flow.local, 16), 0);

  flow.family = 1;  // neither IPv4 nor IPv6
  EXPECT_FALSE(DecodeLiveRecord(&flow, sizeof flow, &record));
}

TEST(LiveRecords, BootTimesBecomeTheTicksOfTheStatLine) {
  EXPECT_EQ(driverhost::ClockTicksOfBootNs(0), 0u);
  const uint64_t tick_ns = 1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(driverhost::ClockTicksOfBootNs(5 * tick_ns + tick_ns - 1), 5u);
  EXPECT_EQ(driverhost::ClockTicksOfBootNs(6 * tick_ns), 6u);
}

// A drain's records go on in their order, but a fork whose child execs
// later in the same drain does not: the exec replaces the parent's copy at
// once. Forks of children that only run on, or exit, still go on.
TEST(LiveRecords, AForkWhoseChildExecsInTheSameDrainIsLeftOut) {
  // Each record handed on, as a line.
  struct Lines final : driverhost::LiveRecordSink {
    void OnExec(const driverhost::LiveExec& e) override { seen.push_back("exec " + Id(e.pid)); }
    void OnFork(const driverhost::LiveFork& f) override {
      seen.push_back("fork " + Id(f.child_pid));
    }
    void OnForkBeforeExec(const driverhost::LiveFork& f) override {
      seen.push_back("forker of " + Id(f.child_pid));
    }
    void OnExit(const driverhost::LiveExit& e) override { seen.push_back("exit " + Id(e.pid)); }
    void OnFlow(const driverhost::FlowEnd&) override { seen.push_back("flow"); }
    void OnLost() override { seen.push_back("lost"); }
    static std::string Id(uint32_t pid) { return std::to_string(pid); }
    std::vector<std::string> seen;
  } lines;
  std::vector<std::string>& seen = lines.seen;
  driverhost::BpfFeed feed;
  feed.SetSinkForTesting(&lines);
  auto fork = [](uint32_t child) {
    LiveRecord r;
    r.kind = LiveRecord::kFork;
    r.fork.child_pid = child;
    return r;
  };
  auto exec = [](uint32_t pid) {
    LiveRecord r;
    r.kind = LiveRecord::kExec;
    r.exec.pid = pid;
    return r;
  };
  auto exit = [](uint32_t pid) {
    LiveRecord r;
    r.kind = LiveRecord::kExit;
    r.exit.pid = pid;
    return r;
  };
  feed.DeliverBatch({fork(10), fork(11), exec(10), exit(11), exec(12), fork(12), exit(10)});
  EXPECT_EQ(seen, (std::vector<std::string>{"forker of 10", "fork 11", "exec 10", "exit 11",
                                            "exec 12", "fork 12", "exit 10"}));
  // A drain made as an exec of process 13 is raised: its exec follows.
  seen.clear();
  feed.DeliverBatch({fork(13), fork(14), exit(14)}, 13);
  EXPECT_EQ(seen, (std::vector<std::string>{"forker of 13", "fork 14", "exit 14"}));
}

// A held exec's drain hands on the records of its lineage only (its
// process, its parent, and the parents their execs and forks name, up the
// chain), in their order; the other processes' records go on at the next
// drain, before what came after them, each process's in its order.
TEST(LiveRecords, AHeldExecsDrainHandsOnItsLineageAndTheRestAtTheNextDrain) {
  struct Lines final : driverhost::LiveRecordSink {
    void OnExec(const driverhost::LiveExec& e) override {
      seen.push_back("exec " + std::to_string(e.pid));
    }
    void OnFork(const driverhost::LiveFork& f) override {
      seen.push_back("fork " + std::to_string(f.child_pid));
    }
    void OnForkBeforeExec(const driverhost::LiveFork&) override {}
    void OnExit(const driverhost::LiveExit& e) override {
      seen.push_back("exit " + std::to_string(e.pid));
    }
    void OnFlow(const driverhost::FlowEnd& f) override {
      seen.push_back("flow " + std::to_string(f.process_id));
    }
    void OnLost() override {}
    std::vector<std::string> seen;
  } lines;
  auto exec = [](uint32_t pid, uint32_t parent) {
    LiveRecord r;
    r.kind = LiveRecord::kExec;
    r.exec.pid = pid;
    r.exec.parent_pid = parent;
    return r;
  };
  auto fork = [](uint32_t parent, uint32_t child) {
    LiveRecord r;
    r.kind = LiveRecord::kFork;
    r.fork.parent_pid = parent;
    r.fork.child_pid = child;
    return r;
  };
  auto exit = [](uint32_t pid) {
    LiveRecord r;
    r.kind = LiveRecord::kExit;
    r.exit.pid = pid;
    return r;
  };
  auto flow = [](uint32_t pid) {
    LiveRecord r;
    r.kind = LiveRecord::kFlow;
    r.flow.process_id = pid;
    return r;
  };
  driverhost::BpfFeed feed;
  feed.StartForTesting(&lines);
  // The held exec is of 30, child of 20; 20 was forked by 10 and ran a
  // program (so 10 is of the lineage too); 40 and 50 are strangers.
  feed.WriteForTesting({exec(40, 1), fork(10, 20), exit(50), exec(20, 10), flow(30), fork(20, 30),
                        exec(10, 5), exec(40, 1), flow(40)});
  feed.DrainNow(30, 20);
  EXPECT_EQ(lines.seen, (std::vector<std::string>{"exec 20", "flow 30", "exec 10"}))
      << "the fork of 20 goes before its exec in the same drain, the fork of 30 with its "
         "held exec: both left out";
  lines.seen.clear();
  feed.WriteForTesting({exec(50, 1), exit(40)});
  feed.DrainNow();
  EXPECT_EQ(lines.seen, (std::vector<std::string>{"exec 40", "exit 50", "exec 40", "flow 40",
                                                  "exec 50", "exit 40"}));
  feed.Stop();
}

// The drain thread's drain stops for a held exec that waits for it: once
// the record in hand is handed on, the held exec's drain runs (its lineage
// only) and the drain's rest follows at the next drain, in its order.
TEST(LiveRecords, TheDrainThreadsDrainStopsForAHeldExecAfterItsRecordInHand) {
  struct Gate final : driverhost::LiveRecordSink {
    void OnExec(const driverhost::LiveExec& e) override {
      std::unique_lock guard(lock);
      seen.push_back("exec " + std::to_string(e.pid));
      if (e.pid == 40) {
        in_hand = true;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
      }
    }
    void OnFork(const driverhost::LiveFork&) override {}
    void OnForkBeforeExec(const driverhost::LiveFork&) override {}
    void OnExit(const driverhost::LiveExit&) override {}
    void OnFlow(const driverhost::FlowEnd&) override {}
    void OnLost() override {}
    std::vector<std::string> Seen() {
      std::lock_guard guard(lock);
      return seen;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool in_hand = false;
    bool open = false;
    std::vector<std::string> seen;
  } gate;
  auto exec = [](uint32_t pid, uint32_t parent) {
    LiveRecord r;
    r.kind = LiveRecord::kExec;
    r.exec.pid = pid;
    r.exec.parent_pid = parent;
    return r;
  };
  driverhost::BpfFeed feed;
  feed.StartForTesting(&gate);
  feed.WriteForTesting({exec(40, 1), exec(41, 1), exec(20, 10), exec(42, 1)});
  std::thread drain([&] { feed.DrainAsTheDrainThreadForTesting(); });
  {
    std::unique_lock guard(gate.lock);
    ASSERT_TRUE(
        gate.changed.wait_for(guard, std::chrono::seconds(30), [&] { return gate.in_hand; }));
  }
  std::thread held([&] { feed.DrainNow(30, 20); });
  ASSERT_TRUE(tktest::WaitFor([&] { return feed.held_waiting_for_testing() == 1; }));
  {
    std::lock_guard guard(gate.lock);
    gate.open = true;
    gate.changed.notify_all();
  }
  held.join();
  drain.join();
  EXPECT_EQ(gate.Seen(), (std::vector<std::string>{"exec 40", "exec 20"}))
      << "the held exec waited for the whole drain, or had other processes' records handed on";
  feed.DrainNow();
  EXPECT_EQ(gate.Seen(), (std::vector<std::string>{"exec 40", "exec 20", "exec 41", "exec 42"}));
  feed.Stop();
}

}  // namespace

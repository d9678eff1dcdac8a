/*
 * Turns the raw bytes the eBPF programs write into the plain structs the host works with.
 * Ring-buffer records go through one dispatcher that reads a common head, narrows the size to the
 * record's own and decodes by kind. Exec calls still under way take a second path: an index entry
 * names a slot, the slot gives the call, and the same or a later read of the slot gives the
 * stack's top and its mappings, matched to that call. So a call has to be decoded before its stack
 * is asked for. Slots can be rewritten during a read, so their readers check a sequence number on
 * both sides of the copy. The remaining functions convert exit statuses, clock ticks, image paths
 * and device numbers.
 */
#include "Kernel/DriverHost/feeds/bpf/bpf_records.h"

#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Kernel/DriverHost/feeds/bpf/live_event_records.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"

namespace driverhost {

// The decoders copy records byte for byte into these structs and find the variable data by offset,
// so a change of layout has to stop the build here rather than shift fields silently.
static_assert(sizeof(tk_live_head) == 24);
static_assert(offsetof(tk_live_exec, data) == 64);
static_assert(sizeof(tk_live_fork) == 48);
static_assert(sizeof(tk_live_exit) == 40);
static_assert(sizeof(tk_live_flow) == 64);
static_assert(offsetof(tk_live_exec_call, data) == 88);
static_assert(sizeof(tk_live_exec_call) % 8 == 0);
static_assert(offsetof(tk_live_exec_stack, mappings) == 48);
static_assert(sizeof(tk_live_mapping) == 64);
static_assert(offsetof(tk_live_exec_stack, bytes) ==
              48 + TK_CALL_MAPPINGS_MAX * sizeof(tk_live_mapping));
static_assert(offsetof(tk_live_stack_slot, call) == 16);
static_assert(offsetof(tk_live_stack_slot, stack) % 8 == 0);
// True for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
static_assert((TK_CALL_INDEX_ENTRIES & (TK_CALL_INDEX_ENTRIES - 1)) == 0);
static_assert(sizeof(tk_live_stack_slot) % 8 == 0);
static_assert((TK_STACK_SLOTS_PER_CPU & (TK_STACK_SLOTS_PER_CPU - 1)) == 0);

namespace {

// The IPv4 address of a record (network order) as the filter layers take
// it: the host-order value in the first four bytes.
void CopyAddress(const uint8_t in[16], bool ipv6, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (ipv6) {
    std::memcpy(out, in, 16);
    return;
  }
  const uint32_t host = static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
                        static_cast<uint32_t>(in[2]) << 8 | in[3];
  std::memcpy(out, &host, 4);
}

bool DecodeExec(const uint8_t* bytes, size_t size, LiveExec* out) {
  tk_live_exec record;
  const size_t fixed = offsetof(tk_live_exec, data);
  if (size < fixed) return false;
  std::memcpy(&record, bytes, fixed);
  const size_t path_size = record.path_size;
  const size_t args_size = record.args_size;
  // Each length is held to its maximum before the sum is compared with the size. Path and
  // arguments are packed one after the other, so the arguments begin at path_size, not at the
  // path's NUL.
  if (path_size > TK_LIVE_PATH_MAX || args_size > TK_LIVE_ARGS_MAX ||
      fixed + path_size + args_size > size) {
    return false;
  }
  const char* path = reinterpret_cast<const char*>(bytes + fixed);
  out->pid = record.head.pid;
  out->parent_pid = record.parent_pid;
  out->uid = record.uid;
  out->time_ns = record.head.time_ns;
  out->start_boottime_ns = record.start_boottime_ns;
  out->inode = record.inode;
  out->device = record.device;
  out->path.assign(path, strnlen(path, path_size));
  out->arguments = SplitNulList(std::string_view(path + path_size, args_size));
  // Either flag marks the list incomplete, but whatever strings did arrive are still handed on,
  // unlike in DecodeLiveExecCall.
  out->arguments_complete = (record.flags & (TK_LIVE_ARGS_CUT | TK_LIVE_ARGS_UNREAD)) == 0;
  return true;
}

}  // namespace

// Resets the call to its defaults, then fills it from one map value. The stack itself is not read
// here: its size, end and slot are noted for the later stack read to check against.
bool DecodeLiveExecCall(const void* data, size_t size, LiveExecCall* out) {
  // The stack's, the mappings', the name's and the arguments' buffers are
  // kept for the reader's next call (the stack's copy is 16 KB), emptied.
  std::vector<uint8_t> stack = std::move(out->stack);
  std::vector<EntryMapping> mappings = std::move(out->mappings.mappings);
  std::string call_name = std::move(out->name);
  std::vector<std::string> arguments = std::move(out->arguments);
  stack.clear();
  mappings.clear();
  call_name.clear();
  *out = LiveExecCall{};
  out->stack = std::move(stack);
  out->mappings.mappings = std::move(mappings);
  out->name = std::move(call_name);
  tk_live_exec_call record;
  const size_t fixed = offsetof(tk_live_exec_call, data);
  if (size < fixed) return false;
  std::memcpy(&record, data, fixed);
  const size_t name_size = record.name_size;
  const size_t args_size = record.args_size;
  // The name has a fixed room of TK_CALL_NAME_MAX bytes whatever its size, so the arguments start
  // after that room and the bound counts all of it.
  if (name_size > TK_CALL_NAME_MAX || args_size > TK_CALL_ARGS_MAX ||
      fixed + TK_CALL_NAME_MAX + args_size > size) {
    return false;
  }
  const char* name = static_cast<const char*>(data) + fixed;
  out->tid = record.tid;
  out->parent_pid = record.parent_pid;
  out->uid = record.uid;
  out->start_boottime_ns = record.start_boottime_ns;
  out->number = static_cast<long>(record.number);
  std::memcpy(out->args, record.args, sizeof out->args);
  out->stack_pointer = record.stack_pointer;
  out->program_counter = record.program_counter;
  // A name is whole where it ends within its size (its NUL counted).
  out->has_name = (record.flags & TK_CALL_NAME_UNREAD) == 0 && name_size > 0 &&
                  name[name_size - 1] == '\0' && strnlen(name, name_size) == name_size - 1;
  // "/bin/true" comes with a name_size of 10: nine characters and the NUL. A NUL any earlier, or
  // none at the end, leaves has_name false.
  if (out->has_name) out->name.assign(name, name_size - 1);
  const char* strings = name + TK_CALL_NAME_MAX;
  // A list whose last byte is not NUL was cut inside a string, so it counts as incomplete and is
  // dropped whole. An empty list without flags counts as complete.
  out->arguments_complete = (record.flags & (TK_LIVE_ARGS_CUT | TK_LIVE_ARGS_UNREAD)) == 0 &&
                            (args_size == 0 || strings[args_size - 1] == '\0');
  if (out->arguments_complete) {
    SplitNulListInto(std::string_view(strings, args_size), &arguments);
  } else {
    arguments.clear();
  }
  out->arguments = std::move(arguments);
  // How much of the stack's top was copied, up to its mapping's end or the
  // record's room (the bytes lie in the stacks' map).
  const size_t stack_size = record.stack_size;
  // The end is compared with the pointer first, since the unsigned subtraction would wrap
  // otherwise. When a check fails the call still decodes, but stack_size stays 0 and
  // DecodeLiveExecStack then refuses it.
  if (stack_size != 0 && stack_size <= TK_CALL_STACK_MAX &&
      record.stack_end > record.stack_pointer &&
      stack_size <= record.stack_end - record.stack_pointer) {
    out->stack_size = static_cast<uint32_t>(stack_size);
    out->stack_end = record.stack_end;
    out->stack_slot = record.stack_slot;
  }
  return true;
}

bool DecodeLiveExecStack(const void* data, size_t size, LiveExecCall* call) {
  call->stack.clear();
  tk_live_exec_stack head;
  const size_t fixed = offsetof(tk_live_exec_stack, bytes);
  if (call->stack_size == 0 || size < fixed) return false;
  std::memcpy(&head, data, fixed);
  // A value may belong to another exec call, so thread, start time, stack pointer and size must
  // all agree. The start time tells apart two tasks that had the same thread id.
  if (head.tid != call->tid || head.start_boottime_ns != call->start_boottime_ns ||
      head.stack_pointer != call->stack_pointer || head.size != call->stack_size ||
      fixed + head.size > size) {
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data) + fixed;
  call->stack.assign(bytes, bytes + head.size);
  EntryMappings& table = call->mappings;
  table.made = false;
  table.word_floor = table.word_limit = 0;
  table.mappings.clear();
  // The stack is good without its mappings, so this returns true with the table marked as not made
  // and empty.
  if ((head.mapping_flags & TK_MAPPINGS_MADE) == 0 || head.mapping_count > TK_CALL_MAPPINGS_MAX ||
      head.word_floor == 0 || head.word_limit <= head.word_floor) {
    return true;
  }
  table.made = true;
  table.word_floor = head.word_floor;
  table.word_limit = head.word_limit;
  table.mappings.reserve(head.mapping_count);
  for (uint32_t i = 0; i < head.mapping_count; ++i) {
    const tk_live_mapping& in = head.mappings[i];
    // Skipped entries make the table shorter than mapping_count, so positions in it need not match
    // those in the record.
    if (in.end <= in.start) continue;  // not a mapping: asked of the map
    EntryMapping mapping;
    mapping.start = in.start;
    mapping.end = in.end;
    mapping.mapped = (in.flags & TK_MAPPING_MAPPED) != 0;
    if (mapping.mapped) {
      mapping.rights = in.flags & 0xF;
      mapping.file = (in.flags & TK_MAPPING_FILE) != 0;
      mapping.offset = in.offset;
    }
    if (mapping.file) {
      mapping.inode = in.inode;
      // The kernel packs major << 20 | minor, while makedev builds the stat(2) form: 0x800001
      // becomes major 8, minor 1.
      mapping.device = makedev(in.device >> 20, in.device & 0xFFFFF);
      mapping.first = in.first;
      mapping.name_print = in.name_print;
      mapping.change_ns = in.change_ns;
      mapping.unwritten = (in.flags & TK_MAPPING_UNWRITTEN) != 0;
    }
    table.mappings.push_back(mapping);
  }
  return true;
}

bool ReadLiveStackSlot(const void* slot, size_t bytes, LiveExecCall* call) {
  call->stack.clear();
  if (bytes < sizeof(tk_live_stack_slot)) return false;
  const auto* in = static_cast<const tk_live_stack_slot*>(slot);
  // A seqlock's read: the program's writes on another CPU are ordered
  // (each sequence step is a locked add), the copy's loads between the
  // two of the sequence.
  const uint64_t before = __atomic_load_n(&in->sequence, __ATOMIC_ACQUIRE);
  // An odd sequence means a write is under way. With 6 before the copy, finding 7 or 8 after it
  // means the slot changed and the copy is thrown away.
  if ((before & 1) != 0) return false;
  bool whole = DecodeLiveExecStack(&in->stack, sizeof in->stack, call);
  // Keeps the copy's loads ahead of the second sequence load; without it a torn copy could pass as
  // whole.
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  whole = whole && __atomic_load_n(&in->sequence, __ATOMIC_RELAXED) == before;
  // The decode may already have filled the stack and the table from bytes that changed, so both
  // are emptied.
  if (!whole) {
    call->stack.clear();
    call->mappings.made = false;
    call->mappings.mappings.clear();
  }
  return whole;
}

// The high half holds the thread id and the low half the slot + 1: for thread 1234 (0x4D2),
// 0x000004D200000003 gives 3, the slot at index 2.
uint32_t LiveCallSlotOf(uint64_t entry, uint32_t tid) {
  return static_cast<uint32_t>(entry >> 32) == tid ? static_cast<uint32_t>(entry) : 0;
}

bool ReadLiveCallSlot(const void* slot, size_t bytes, uint32_t tid, LiveExecCall* out) {
  // Thread 0 is refused because an owner of 0 marks a slot whose call is done.
  if (bytes < sizeof(tk_live_stack_slot) || tid == 0) return false;
  const auto* in = static_cast<const tk_live_stack_slot*>(slot);
  // A seqlock's read, as ReadLiveStackSlot's; the owner goes back to 0
  // without a write of the slot once the call's exec is done.
  const uint64_t before = __atomic_load_n(&in->sequence, __ATOMIC_ACQUIRE);
  if ((before & 1) != 0 || __atomic_load_n(&in->owner, __ATOMIC_RELAXED) != tid) return false;
  // The call's strings make it 4.7 KB: one copy per reader thread.
  thread_local const std::unique_ptr<tk_live_exec_call> copy =
      std::make_unique<tk_live_exec_call>();
  // The call is copied out before it is decoded, so the lengths that get checked are the ones then
  // used, even if the slot is rewritten meanwhile.
  std::memcpy(copy.get(), &in->call, sizeof in->call);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  // The owner can be cleared without a sequence step, so an equal sequence alone does not show
  // that the call is still under way.
  if (__atomic_load_n(&in->sequence, __ATOMIC_RELAXED) != before ||
      __atomic_load_n(&in->owner, __ATOMIC_RELAXED) != tid || copy->tid != tid) {
    return false;
  }
  return DecodeLiveExecCall(copy.get(), sizeof *copy, out);
}

bool DecodeLiveRecord(const void* data, size_t size, LiveRecord* out) {
  *out = LiveRecord{};
  const auto* bytes = static_cast<const uint8_t*>(data);
  tk_live_head head;
  if (size < sizeof head) return false;
  std::memcpy(&head, bytes, sizeof head);
  // The buffer may be longer than the record, and bytes past head.size are ignored. A head.size
  // too small for its kind fails that kind's own check below.
  if (head.size > size) return false;
  size = head.size;
  switch (head.kind) {
    case TK_LIVE_EXEC:
      if (!DecodeExec(bytes, size, &out->exec)) return false;
      out->kind = LiveRecord::kExec;
      return true;
    case TK_LIVE_FORK: {
      tk_live_fork record;
      if (size < sizeof record) return false;
      std::memcpy(&record, bytes, sizeof record);
      // Filled by position, so the order here has to follow the field order of LiveFork; the same
      // goes for LiveExit below.
      out->fork = {record.head.pid,
                   record.child_pid,
                   record.start_boottime_ns,
                   record.uid,
                   record.parent_start_boottime_ns,
                   record.head.tid};
      out->kind = LiveRecord::kFork;
      return true;
    }
    case TK_LIVE_EXIT: {
      tk_live_exit record;
      if (size < sizeof record) return false;
      std::memcpy(&record, bytes, sizeof record);
      out->exit = {record.head.pid, ExitCodeOfWaitStatus(record.exit_code),
                   record.start_boottime_ns, record.head.time_ns, record.head.tid};
      out->kind = LiveRecord::kExit;
      return true;
    }
    case TK_LIVE_CONNECT:
    case TK_LIVE_ACCEPT: {
      tk_live_flow record;
      if (size < sizeof record) return false;
      std::memcpy(&record, bytes, sizeof record);
      // These are Linux's AF_INET (2) and AF_INET6 (10); a flow of another family is refused.
      if (record.family != 2 && record.family != 10) return false;
      FlowEnd& flow = out->flow;
      flow.ipv6 = record.family == 10;
      flow.protocol = 6;
      flow.inbound = head.kind == TK_LIVE_ACCEPT;
      flow.process_id = record.head.pid;
      CopyAddress(record.local, flow.ipv6, flow.local);
      CopyAddress(record.remote, flow.ipv6, flow.remote);
      // The ports are taken as they stand, already in host order, unlike the addresses.
      flow.local_port = record.local_port;
      flow.remote_port = record.remote_port;
      out->kind = LiveRecord::kFlow;
      return true;
    }
    case TK_LIVE_TRUNCATE: {
      // The record ends with its name, NUL included.
      constexpr size_t kFixed = offsetof(tk_live_truncate, path);
      tk_live_truncate record;
      // The size varies with the name, so just that many bytes are copied, and the upper bound
      // keeps the copy inside the local record.
      if (size < kFixed || size > sizeof record) return false;
      std::memcpy(&record, bytes, size);
      if (record.path_size == 0 || kFixed + record.path_size != size ||
          record.path[record.path_size - 1] != '\0') {
        return false;
      }
      out->truncate.pid = record.head.pid;
      out->truncate.directory_fd = record.directory_fd;
      out->truncate.path.assign(record.path, record.path_size - 1);
      out->kind = LiveRecord::kTruncate;
      return true;
    }
    default:
      return false;
  }
}

int32_t ExitCodeOfWaitStatus(uint32_t status) {
  const int value = static_cast<int>(status);
  // Status 0x0100 is an exit with 1 and gives 1; status 9 is a death by SIGKILL and gives 137.
  // WTERMSIG leaves out the core-dump bit, so 0x8B gives 128 + 11 = 139.
  if (WIFSIGNALED(value)) return 128 + WTERMSIG(value);
  return WEXITSTATUS(value);
}

uint64_t ClockTicksOfBootNs(uint64_t boottime_ns) {
  static const uint64_t ticks_per_second = [] {
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<uint64_t>(ticks) : 100u;
  }();
  // At 100 ticks a second a tick is 10,000,000 ns, so 1,234,567,890 ns gives 123; the part of a
  // tick is dropped. Dividing by the tick's length avoids a multiplication that could overflow.
  return boottime_ns / (1000000000u / ticks_per_second);
}

std::string LiveImagePath(const LiveExec& exec) {
  std::string path = exec.path;
  // Such a name, /proc/self for one, would resolve to this process's own descriptors or entries
  // here, so it is not passed to realpath.
  if (path.rfind("/dev/fd/", 0) == 0 || path.rfind("/proc/", 0) == 0) {
    // An exec of a descriptor: only the process's own link names the file.
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(exec.pid) + "/exe";
    // readlink writes no NUL, so the length it returns sets the string's end. If the process is
    // gone it fails and the path as run is returned.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : path;
  }
  if (path.empty() || path[0] != '/') {
    // Relative to the working directory of the process, while it lives.
    std::string cwd;
    const std::string link = "/proc/" + std::to_string(exec.pid) + "/cwd";
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    cwd.assign(target, static_cast<size_t>(n));
    // "bin/tool" run from /srv becomes "/srv/bin/tool". If realpath then fails, this joined path
    // is returned, not the relative one.
    path = cwd + "/" + path;
  }
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

bool SameDevice(uint32_t kernel_device, uint64_t stat_device) {
  // The two encodings differ as numbers, so the parts are compared: device 8:1 is 0x800001 to the
  // kernel but 0x801 in a glibc st_dev.
  return (kernel_device >> 20) == major(stat_device) &&
         (kernel_device & 0xFFFFF) == minor(stat_device);
}

}  // namespace driverhost

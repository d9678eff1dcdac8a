/* The host's handle-open programs: a process that reads or writes another's
 * memory (process_vm_readv, process_vm_writev, /proc/PID/mem), or attaches
 * to it (ptrace attach or seize), seen as the system call returns. One
 * program on the system calls' common exit serves them all: once any
 * system-call tracepoint is attached, every call of the machine takes the
 * traced path, and each program on it costs every call again, so one
 * program that first tests the call's number (a load from the saved
 * registers, no helper, no map) is the least the other calls pay. The
 * per-call tracepoints cost the same path and, for the watched calls, a
 * record of the arguments besides; the raw entry would need a second
 * program for the opens' descriptors. The arguments are still in the saved
 * registers at the exit (arm64 keeps the first in orig_x0, as x0 holds the
 * result by then).
 *
 * Only opens of the protected processes the host names in `targets` are
 * reported at once, with the caller's registers and the top of its stack.
 * Every other open costs a lookup: the program keeps the last few targets
 * of each source, and hands them on (flagged as earlier) only once that
 * source touches a protected process, then reports the source's opens of
 * any process for a while, so that the host still tells a program that
 * opens every process from one that opens only the protected one. With no
 * protected process the host keeps the program detached. Repeats of one
 * open within a second are not reported again. Records go to one ring
 * buffer; at idle each wakes the host, in a burst the host drains it on a
 * short timer and is woken only when it passes half full. Records that
 * find no room are counted in `lost_records`. */
// clang-format off
// The kernel's types first: libbpf's helpers are declared with them.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
// clang-format on

#include "handle_open_records.h"
#include "live_kernel_types.h"

char LICENSE[] SEC("license") = "GPL";

/* Reports are rare (opens of protected processes, and a watched source's
 * opens for a while): 512 KB hold a hundred records with whole stacks
 * between two drains; more are counted in `lost_records`. */
#define TK_OPEN_RING_BYTES (512 << 10)
#define TK_PROC_SUPER_MAGIC 0x9fa0
#define TK_PTRACE_ATTACH 16
#define TK_PTRACE_SEIZE 0x4206
#define TK_FMODE_WRITE 0x2
/* The targets kept per source, how long a source's other opens count
 * before its first protected one, how long they are reported after it,
 * and the span within which a repeat is not reported again. */
#define TK_RECENT 4
#define TK_EARLIER_NS (10ull * 1000000000ull)
#define TK_WATCH_NS (12ull * 1000000000ull)
#define TK_REPEAT_NS 1000000000ull

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, TK_OPEN_RING_BYTES);
} opens SEC(".maps");

/* The protected processes (thread-group ids), set by the host. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 64);
  __type(key, __u32);
  __type(value, __u8);
} targets SEC(".maps");

struct tk_recent_open {
  __u64 time_ns;
  __u32 target_pid;
  __u32 tid;
  __u32 way;
  __u32 reserved;
};

struct tk_source_state {
  __u64 watched_until; /* reports every open until then */
  __u64 protected_ns;  /* the last protected open reported */
  __u32 protected_tid;
  __u32 protected_target;
  __u32 protected_way;
  __u32 next;
  struct tk_recent_open recent[TK_RECENT];
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 8192);
  __type(key, __u32);
  __type(value, struct tk_source_state);
} sources SEC(".maps");

/* The record is built here (too large for the program's stack). */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tk_handle_open);
} open_scratch SEC(".maps");

__u64 lost_records = 0;
/* The host's own process, whose reads (of stacks, for instance) are not
 * reported. */
__u32 own_pid = 0;
/* The agent's process, set by the host: the driver does not judge the
 * agent's own opens, so they are not reported either. */
__u32 agent_pid = 0;
/* The number of protected processes, kept by the host: 0 turns every
 * program into a single test. */
__u32 target_count = 0;
/* The fill from which a record wakes the host, set by the host: 0 at idle
 * (every record wakes it), half the buffer while records come in bursts. */
__u64 wake_above = 0;

static __always_inline void emit_open(__u32 pid, __u32 tid, __u64 time_ns, __u32 target,
                                      __u32 way, __u32 flags) {
  __u32 zero = 0;
  struct tk_handle_open *record = bpf_map_lookup_elem(&open_scratch, &zero);
  if (record == 0) return;
  record->head.kind = TK_LIVE_HANDLE_OPEN;
  record->head.time_ns = time_ns;
  record->head.pid = pid;
  record->head.tid = tid;
  record->target_pid = target;
  record->way = way;
  record->flags = flags;
  record->stack_size = 0;
  record->stack_pointer = 0;
  record->program_counter = 0;
  __u64 size = __builtin_offsetof(struct tk_handle_open, stack);
  if ((flags & TK_OPEN_PROTECTED) != 0) {
    /* The caller's registers as it entered the call, and its stack from
     * the stack pointer up (only the rest of its page where the next one
     * cannot be read). */
    struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(bpf_get_current_task_btf());
    const __u64 sp = BPF_CORE_READ(regs, sp);
#if defined(__TARGET_ARCH_arm64)
    record->program_counter = BPF_CORE_READ(regs, pc);
#else
    record->program_counter = BPF_CORE_READ(regs, ip);
#endif
    record->stack_pointer = sp;
    __u64 bytes = TK_OPEN_STACK_MAX;
    if (bpf_probe_read_user(record->stack, TK_OPEN_STACK_MAX, (const void *)sp) != 0) {
      bytes = 4096 - (sp & 4095);
      if (bytes > TK_OPEN_STACK_MAX) bytes = TK_OPEN_STACK_MAX;
      if (bpf_probe_read_user(record->stack, bytes, (const void *)sp) != 0) bytes = 0;
    }
    record->stack_size = (__u32)bytes;
    size += bytes;
  }
  record->head.size = (__u32)size;
  const __u64 flag = bpf_ringbuf_query(&opens, BPF_RB_AVAIL_DATA) >= wake_above
                         ? BPF_RB_FORCE_WAKEUP
                         : BPF_RB_NO_WAKEUP;
  if (size <= sizeof *record && bpf_ringbuf_output(&opens, record, size, flag) != 0) {
    __sync_fetch_and_add(&lost_records, 1);
  }
}

/* Whether the source opened this target the same way lately (its time is
 * moved on), or remembers it in place of its oldest. */
static __always_inline int seen_lately(struct tk_source_state *state, __u64 now, __u32 target,
                                       __u32 tid, __u32 way) {
#pragma unroll
  for (int i = 0; i < TK_RECENT; ++i) {
    struct tk_recent_open *recent = &state->recent[i];
    if (recent->target_pid == target && recent->tid == tid && recent->way == way) {
      const int lately = now - recent->time_ns < TK_REPEAT_NS;
      recent->time_ns = now;
      return lately;
    }
  }
  const __u32 slot = state->next % TK_RECENT;
  state->next = slot + 1;
  struct tk_recent_open *recent = &state->recent[slot & (TK_RECENT - 1)];
  recent->time_ns = now;
  recent->target_pid = target;
  recent->tid = tid;
  recent->way = way;
  return 0;
}

static __always_inline void on_open(__u32 target, __u32 way) {
  if (target_count == 0 || target == 0) return;
  const __u64 id = bpf_get_current_pid_tgid();
  const __u32 pid = (__u32)(id >> 32);
  const __u32 tid = (__u32)id;
  if (pid == own_pid || pid == agent_pid || target == pid) return;
  const __u64 now = bpf_ktime_get_ns();
  struct tk_source_state *state = bpf_map_lookup_elem(&sources, &pid);
  if (state == 0) {
    struct tk_source_state fresh = {};
    bpf_map_update_elem(&sources, &pid, &fresh, BPF_NOEXIST);
    state = bpf_map_lookup_elem(&sources, &pid);
    if (state == 0) return;
  }
  if (bpf_map_lookup_elem(&targets, &target) == 0) {
    /* Kept for later, reported while the source is watched. */
    if (seen_lately(state, now, target, tid, way) || state->watched_until <= now) return;
    emit_open(pid, tid, now, target, way, 0);
    return;
  }
  if (state->protected_tid == tid && state->protected_target == target &&
      state->protected_way == way && now - state->protected_ns < TK_REPEAT_NS) {
    return;
  }
  if (state->watched_until <= now) {
    /* The source's first protected open for a while: what it opened
     * before goes first. */
#pragma unroll
    for (int i = 0; i < TK_RECENT; ++i) {
      struct tk_recent_open *recent = &state->recent[i];
      if (recent->target_pid != 0 && now - recent->time_ns <= TK_EARLIER_NS) {
        emit_open(pid, recent->tid, recent->time_ns, recent->target_pid, recent->way,
                  TK_OPEN_EARLIER);
      }
    }
  }
  emit_open(pid, tid, now, target, way, TK_OPEN_PROTECTED);
  state->protected_ns = now;
  state->protected_tid = tid;
  state->protected_target = target;
  state->protected_way = way;
  state->watched_until = now + TK_WATCH_NS;
}

/* The process id a /proc directory's name gives, 0 for any other name. */
static __always_inline __u32 pid_of(const struct dentry *dentry) {
  char text[12] = {};
  const unsigned char *name = BPF_CORE_READ(dentry, d_name.name);
  if (bpf_probe_read_kernel_str(text, sizeof text, name) <= 1) return 0;
  __u32 pid = 0;
#pragma unroll
  for (int i = 0; i < 11; ++i) {
    const char c = text[i];
    if (c == 0) break;
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (__u32)(c - '0');
  }
  return pid;
}

/* A descriptor just opened: /proc/PID/mem, or /proc/PID/task/TID/mem,
 * however it was named (through /proc/self, a directory descriptor). */
static __always_inline void on_opened(long fd) {
  if (target_count == 0 || fd < 0) return;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct fdtable *table = BPF_CORE_READ(task, files, fdt);
  if (table == 0 || (unsigned long)fd >= BPF_CORE_READ(table, max_fds)) return;
  struct file **files = BPF_CORE_READ(table, fd);
  struct file *file = 0;
  if (bpf_probe_read_kernel(&file, sizeof file, &files[fd]) != 0 || file == 0) return;
  if (BPF_CORE_READ(file, f_inode, i_sb, s_magic) != TK_PROC_SUPER_MAGIC) return;
  const struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
  char name[4] = {};
  if (bpf_probe_read_kernel_str(name, sizeof name, BPF_CORE_READ(dentry, d_name.name)) != 4 ||
      name[0] != 'm' || name[1] != 'e' || name[2] != 'm') {
    return;
  }
  const struct dentry *parent = BPF_CORE_READ(dentry, d_parent);
  __u32 target = pid_of(parent);
  const struct dentry *grand = BPF_CORE_READ(parent, d_parent);
  char task_name[5] = {};
  if (bpf_probe_read_kernel_str(task_name, sizeof task_name, BPF_CORE_READ(grand, d_name.name)) ==
          5 &&
      task_name[0] == 't' && task_name[1] == 'a' && task_name[2] == 's' && task_name[3] == 'k') {
    target = pid_of(BPF_CORE_READ(grand, d_parent));  // a thread's file: its process
  }
  const unsigned int mode = BPF_CORE_READ(file, f_mode);
  on_open(target, (mode & TK_FMODE_WRITE) != 0 ? TK_OPEN_MEM_WRITE : TK_OPEN_MEM_READ);
}

/* The watched calls' numbers, where their arguments lie in the saved
 * registers at the exit, and whether the call came from a 32-bit task
 * (whose numbers are another table's: not watched). */
#if defined(__TARGET_ARCH_arm64)
#define TK_NR_OPENAT 56
#define TK_NR_PTRACE 117
#define TK_NR_VM_READV 270
#define TK_NR_VM_WRITEV 271
#define TK_NR_OPENAT2 437
#define TK_NR(regs) ((long)(regs)->syscallno)
#define TK_ARG0(regs) ((regs)->orig_x0)
#define TK_ARG1(regs) ((regs)->regs[1])
#define TK_COMPAT(regs) (((regs)->pstate & 0x10) != 0) /* PSR_MODE32_BIT */
#else
#define TK_NR_OPEN 2
#define TK_NR_PTRACE 101
#define TK_NR_OPENAT 257
#define TK_NR_VM_READV 310
#define TK_NR_VM_WRITEV 311
#define TK_NR_OPENAT2 437
#define TK_NR(regs) ((long)(regs)->orig_ax)
#define TK_ARG0(regs) ((regs)->di)
#define TK_ARG1(regs) ((regs)->si)
#define TK_COMPAT(regs) \
  ((((struct task_struct *)bpf_get_current_task_btf())->thread_info.status & 0x2) != 0)
#endif

SEC("tp_btf/sys_exit")
int BPF_PROG(tk_sys_exit, struct pt_regs *regs, long ret) {
  /* Every system call of the machine passes here: the number first. */
  const long nr = TK_NR(regs);
  if (nr == TK_NR_VM_READV || nr == TK_NR_VM_WRITEV) {
    if (TK_COMPAT(regs)) return 0;
    on_open((__u32)TK_ARG0(regs), nr == TK_NR_VM_READV ? TK_OPEN_VM_READ : TK_OPEN_VM_WRITE);
  } else if (nr == TK_NR_PTRACE) {
    if (TK_COMPAT(regs)) return 0;
    const long request = (long)TK_ARG0(regs);
    if (request == TK_PTRACE_ATTACH || request == TK_PTRACE_SEIZE) {
      on_open((__u32)TK_ARG1(regs), TK_OPEN_PTRACE);
    }
  } else if (nr == TK_NR_OPENAT || nr == TK_NR_OPENAT2
#if defined(TK_NR_OPEN)
             || nr == TK_NR_OPEN
#endif
  ) {
    if (TK_COMPAT(regs)) return 0;
    on_opened(ret);
  }
  return 0;
}

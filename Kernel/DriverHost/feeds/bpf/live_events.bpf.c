/* The host's own eBPF programs: every process start (with its real
 * arguments and image), fork and exit of the machine from the scheduler's
 * tracepoints, every TCP connection this host makes or accepts with
 * the process that owns it at that moment, and (for the file feed) every
 * open that truncates a file that was there. Records go to one ring buffer;
 * at idle each one wakes the host, while they come in bursts (a wake-up per
 * event would cost more than the event) the host drains the buffer on a
 * short timer and is woken only when the buffer passes half full. Records
 * that find no room are counted in `lost_records`, which the host reads.
 * And, for the exec watch, the exec calls of processes' first threads, in a
 * stack slot the host reads in place while it holds an exec, found through
 * a thread-indexed array it maps, and in a map it looks up where the slot
 * was taken since (tk_live_exec_call): set as
 * the call enters, removed once the exec is done (a failed one's stays
 * until the thread's next exec, or until another thread of its process
 * execs). */
// clang-format off
// The kernel's types first: libbpf's helpers are declared with them.
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
// clang-format on

#include "live_event_records.h"
#include "live_kernel_types.h"

char LICENSE[] SEC("license") = "GPL";

/* The buffer holds what arrives between two drains (20 ms) with room for
 * a burst: an exec record is its path and arguments (a few hundred bytes
 * as a rule, 8.7 KB at most), a fork or exit some 50 bytes, so 2 MB take
 * some 5,000 process starts (fork, exec and exit) between two drains, the
 * drain being woken at half full; a burst past that is counted in
 * `lost_records`. The buffer's pages stay resident (mapped twice into
 * the host), so it is no larger. */
#define TK_RING_BYTES (2 << 20)
#define TK_AF_INET 2
#define TK_AF_INET6 10
#define TK_IPPROTO_TCP 6
#define TK_TCP_ESTABLISHED 1
#define TK_TCP_SYN_SENT 2
#define TK_TCP_CLOSE 7

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, TK_RING_BYTES);
} records SEC(".maps");

/* The exec record is built here (too large for the program's stack). */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tk_live_exec);
} exec_scratch SEC(".maps");

/* The process that connects a socket, from the connect until the
 * connection is established (or fails). */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, __u64);
} connecting SEC(".maps");

/* The exec calls under way (key: the calling thread's id, a process's
 * first thread only): few wait at once, and one the map had no room for
 * is read by the host from /proc instead. The host keeps it at one entry
 * where it has no exec watch. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 128);
  __type(key, __u32);
  __type(value, struct tk_live_exec_call);
} exec_calls SEC(".maps");

/* The top of each such call's caller's stack, in a slot of an array the
 * host maps and reads in place (a look-up would copy each 18 KB value out
 * through a kernel allocation): TK_STACK_SLOTS_PER_CPU slots for each CPU,
 * taken by the calls entered on it, so that a slot has one writer at a
 * time (the program never runs twice at once on one CPU); a call holds its
 * slot until its exec is done (or fails before another, or its process
 * ends), and a call that finds every slot of its CPU held takes the one at
 * its turn. The call
 * names its slot; a slot taken by a later call before the host read it
 * holds that call's, which the host tells by its head and reads the
 * waiting thread's stack itself. The host sizes the array to its CPUs. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tk_live_stack_slot);
} exec_stacks SEC(".maps");

/* The thread -> slot index the host reads (tk_live_stack_slot's notes);
 * one entry where the host keeps no exec calls. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, TK_CALL_INDEX_ENTRIES);
  __type(key, __u32);
  __type(value, __u64);
} exec_call_index SEC(".maps");

/* Each CPU's next stack slot (of its own). */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} stack_turns SEC(".maps");

/* Hands back the stack slot the exec call of `tid` holds (its exec is done,
 * failed before another, or its process ended), for the next call on its
 * CPU to take before the ones still held. */
static __always_inline void release_slot(__u32 tid, __u32 slot) {
  struct tk_live_stack_slot *held = bpf_map_lookup_elem(&exec_stacks, &slot);
  if (held != 0 && held->owner == tid) held->owner = 0;
}

static __always_inline void release_stack(__u32 tid) {
  /* Through the index too: the call's entry of exec_calls may have been
   * pushed out of that map while its slot still names it. */
  __u32 at = tid & (TK_CALL_INDEX_ENTRIES - 1);
  __u64 *entry = bpf_map_lookup_elem(&exec_call_index, &at);
  if (entry != 0) {
    const __u64 value = *entry;
    if ((__u32)(value >> 32) == tid && (__u32)value != 0) release_slot(tid, (__u32)value - 1);
  }
  struct tk_live_exec_call *call = bpf_map_lookup_elem(&exec_calls, &tid);
  if (call == 0 || call->stack_slot == 0) return;
  release_slot(tid, call->stack_slot - 1);
}

/* An exec call is built here (too large for the program's stack), with
 * the arguments' room again after it: each string is read into the room
 * left after the ones before it, whatever its length (what passes the
 * record's room is not kept, and never reaches the stack's bytes). Then
 * its stack's top, with a page's room after it for a page read past the
 * copy's end. */
#define TK_PAGE_SLOTS 256

struct tk_page_slot {
  __u64 page;
  __u64 generation;
};

struct tk_call_scratch {
  struct tk_live_exec_call call;
  char spill[TK_CALL_ARGS_MAX];
  struct tk_live_exec_stack stack;
  __u8 stack_spill[4096];
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tk_call_scratch);
} call_scratch SEC(".maps");

/* The pages the mappings' look-up has seen this call (a slot of an
 * earlier call's generation is empty); apart from the call's scratch,
 * whose value is as large as a per-CPU value may be. */
struct tk_page_slots {
  struct tk_page_slot slots[TK_PAGE_SLOTS];
  __u64 generation;
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tk_page_slots);
} page_slots SEC(".maps");

__u64 lost_records = 0;
/* The iteration over a task's mappings from an address up (where the
 * kernel has it: else the words below the lowest mapping are each looked
 * up too). */
extern int bpf_iter_task_vma_new(struct bpf_iter_task_vma *it, struct task_struct *task,
                                 __u64 addr) __weak __ksym;
extern struct vm_area_struct *bpf_iter_task_vma_next(struct bpf_iter_task_vma *it) __weak __ksym;
extern void bpf_iter_task_vma_destroy(struct bpf_iter_task_vma *it) __weak __ksym;
/* Set by the host where the exec calls are kept. */
__u32 watch_exec_calls = 0;
/* The host's own process, whose connections are not reported. */
__u32 own_pid = 0;
/* The fill from which a record wakes the host, set by the host: 0 at idle
 * (every record wakes it), half the buffer while records come in bursts. */
__u64 wake_above = 0;

static __always_inline __u64 wake_flags(void) {
  return bpf_ringbuf_query(&records, BPF_RB_AVAIL_DATA) >= wake_above ? BPF_RB_FORCE_WAKEUP
                                                                     : BPF_RB_NO_WAKEUP;
}

static __always_inline void emit(void *record, __u64 size) {
  if (bpf_ringbuf_output(&records, record, size, wake_flags()) != 0) {
    __sync_fetch_and_add(&lost_records, 1);
  }
}

static __always_inline void fill_head(struct tk_live_head *head, __u32 kind, __u32 size) {
  const __u64 id = bpf_get_current_pid_tgid();
  head->kind = kind;
  head->size = size;
  head->time_ns = bpf_ktime_get_ns();
  head->pid = (__u32)(id >> 32);
  head->tid = (__u32)id;
}

SEC("raw_tp/sched_process_exec")
int tk_exec(struct bpf_raw_tracepoint_args *ctx) {
  struct task_struct *task = (struct task_struct *)ctx->args[0];
  struct linux_binprm *bprm = (struct linux_binprm *)ctx->args[2];
  __u32 zero = 0;
  struct tk_live_exec *record = bpf_map_lookup_elem(&exec_scratch, &zero);
  if (record == 0) return 0;
  record->parent_pid = BPF_CORE_READ(task, real_parent, tgid);
  record->uid = BPF_CORE_READ(task, cred, euid.val);  // the user it acts as
  record->start_boottime_ns = BPF_CORE_READ(task, start_boottime);
  record->inode = BPF_CORE_READ(bprm, file, f_inode, i_ino);
  record->device = BPF_CORE_READ(bprm, file, f_inode, i_sb, s_dev);
  record->flags = 0;
  record->reserved = 0;
  const char *filename = BPF_CORE_READ(bprm, filename);
  long path = bpf_probe_read_kernel_str(record->data, TK_LIVE_PATH_MAX, filename);
  if (path < 0) {
    record->data[0] = 0;
    path = 1;
  }
  path &= (TK_LIVE_PATH_MAX - 1) | TK_LIVE_PATH_MAX;
  if (path > TK_LIVE_PATH_MAX) path = TK_LIVE_PATH_MAX;
  record->path_size = (__u16)path;
  /* The new image's arguments, as the exec laid them on its stack. */
  const unsigned long start = BPF_CORE_READ(task, mm, arg_start);
  const unsigned long end = BPF_CORE_READ(task, mm, arg_end);
  __u64 args = end > start ? end - start : 0;
  if (args > TK_LIVE_ARGS_MAX) {
    args = TK_LIVE_ARGS_MAX;
    record->flags |= TK_LIVE_ARGS_CUT;
  }
  if (args > 0 && bpf_probe_read_user(record->data + path, args & (TK_LIVE_ARGS_MAX * 2 - 1),
                                      (const void *)start) != 0) {
    record->flags |= TK_LIVE_ARGS_UNREAD;
    args = 0;
  }
  record->args_size = (__u16)args;
  const __u64 size = __builtin_offsetof(struct tk_live_exec, data) + path + args;
  fill_head(&record->head, TK_LIVE_EXEC, (__u32)size);
  if (size <= sizeof *record) emit(record, size);
  /* The exec call is done: its entry goes (from another thread the call's
   * task took its process's first thread's id). */
  if (watch_exec_calls) {
    __u32 old_tid = (__u32)ctx->args[1];
    release_stack(old_tid);
    bpf_map_delete_elem(&exec_calls, &old_tid);
    __u32 tid = record->head.pid;
    release_stack(tid);
    bpf_map_delete_elem(&exec_calls, &tid);
  }
  return 0;
}

/* The exec calls' numbers, and where their arguments and the caller's
 * program counter lie in the saved registers. */
#if defined(__TARGET_ARCH_arm64)
#define TK_NR_EXECVE 221
#define TK_NR_EXECVEAT 281
#define TK_CALL_ARG0(regs) BPF_CORE_READ(regs, orig_x0)
#define TK_CALL_ARG1(regs) BPF_CORE_READ(regs, regs[1])
#define TK_CALL_ARG2(regs) BPF_CORE_READ(regs, regs[2])
#define TK_USER_PC(regs) BPF_CORE_READ(regs, pc)
#define TK_COMPAT() (BPF_CORE_READ(regs, pstate) & 0x10) /* PSR_MODE32_BIT */
#else
#define TK_NR_EXECVE 59
#define TK_NR_EXECVEAT 322
#define TK_CALL_ARG0(regs) BPF_CORE_READ(regs, di)
#define TK_CALL_ARG1(regs) BPF_CORE_READ(regs, si)
#define TK_CALL_ARG2(regs) BPF_CORE_READ(regs, dx)
#define TK_USER_PC(regs) BPF_CORE_READ(regs, ip)
/* A 32-bit task's calls have another table's numbers. */
#define TK_COMPAT() \
  ((((struct task_struct *)bpf_get_current_task_btf())->thread_info.status & 0x2) != 0)
#endif

/* The end of the mapping a stack pointer lies in (bpf_find_vma's answer). */
static long stack_mapping_end(struct task_struct *task, struct vm_area_struct *vma, void *end) {
  *(__u64 *)end = vma->vm_end;
  return 0;
}

#define TK_PAGE 4096

/* Copies the caller's stack from its stack pointer up to its mapping's end,
 * at most TK_CALL_STACK_MAX bytes; none where the mapping cannot be found
 * (its lock is taken: then the host reads the stack) or the first page
 * cannot be read. A read stops at a page the process never touched (the
 * gap the randomised start of a stack may leave below the strings at its
 * top): the pages before it are kept, the host reads the rest from the
 * waiting thread. `call` lies in the scratch value, whose room after it
 * takes what a page's read writes past the copy's end. */
static __always_inline void copy_stack(struct tk_live_exec_call *call,
                                       struct tk_live_exec_stack *stack, __u64 sp) {
  call->stack_end = 0;
  call->stack_size = 0;
  __u64 end = 0;
  if (sp == 0 ||
      bpf_find_vma(bpf_get_current_task_btf(), sp, stack_mapping_end, &end, 0) != 0 ||
      end <= sp) {
    return;
  }
  __u64 size = end - sp;
  if (size > TK_CALL_STACK_MAX) size = TK_CALL_STACK_MAX;
  if (size == 0) return;
  __u64 copied = size;
  if (bpf_probe_read_user(stack->bytes, size, (const void *)sp) != 0) {
    copied = 0;
    for (int i = 0; i <= TK_CALL_STACK_MAX / TK_PAGE; ++i) {
      if (copied >= size) break;
      __u64 chunk = TK_PAGE - ((sp + copied) & (TK_PAGE - 1));
      if (chunk > size - copied) chunk = size - copied;
      if (chunk > TK_PAGE) break;
      if (bpf_probe_read_user(stack->bytes + (copied & (TK_CALL_STACK_MAX - 1)), chunk,
                              (const void *)(sp + copied)) != 0) {
        break;
      }
      copied += chunk;
    }
    if (copied == 0) return;
  }
  call->stack_end = end;
  call->stack_size = (__u32)copied;
  stack->tid = call->tid;
  stack->size = (__u32)copied;
  stack->start_boottime_ns = call->start_boottime_ns;
  stack->stack_pointer = sp;
}

/* The most mappings looked up for one call (each a walk of the address
 * space's tree under its lock, taken without waiting), and the most levels
 * of a file's path its print takes (a deeper path gets none: its name is
 * read each time). */
#define TK_MAPPING_LOOKUPS 48
#define TK_PRINT_LEVELS 24

static __always_inline __u64 mix(__u64 print, __u64 value) {
  print ^= value + 0x9E3779B97F4A7C15ull + (print << 6) + (print >> 2);
  return print * 0xFF51AFD7ED558CCDull;
}

/* The print of the path `file` was opened by, 0 where the walk is too long. */
static __always_inline __u64 name_print(struct file *file) {
  struct dentry *dentry = BPF_CORE_READ(file, f_path.dentry);
  struct vfsmount *vfsmount = BPF_CORE_READ(file, f_path.mnt);
  if (dentry == 0 || vfsmount == 0) return 0;
  struct mount *mount =
      (struct mount *)((char *)vfsmount - bpf_core_field_offset(struct mount, mnt));
  /* A removed file's path carries the kernel's suffix: its dentry is
   * unhashed. */
  __u64 print = mix(1, BPF_CORE_READ(dentry, d_hash.pprev) == 0);
  for (int i = 0; i < TK_PRINT_LEVELS; ++i) {
    struct dentry *root = BPF_CORE_READ(mount, mnt.mnt_root);
    if (dentry == root) {
      struct mount *parent = BPF_CORE_READ(mount, mnt_parent);
      if (parent == mount || parent == 0) return print | 1;
      print = mix(print, (__u64)mount);
      dentry = BPF_CORE_READ(mount, mnt_mountpoint);
      mount = parent;
      continue;
    }
    struct dentry *up = BPF_CORE_READ(dentry, d_parent);
    print = mix(mix(print, (__u64)dentry), BPF_CORE_READ(dentry, d_name.hash_len));
    if (up == dentry || up == 0) return print | 1;
    dentry = up;
  }
  return 0;
}

struct tk_resolve {
  struct tk_live_exec_stack *stack;
  struct tk_page_slot *slots;
  __u64 generation;
  __u64 floor;
  __u64 limit;
  __u32 lookups;
};

/* The file mapping of offset 0 file_origin_at looks for. */
struct tk_origin {
  __u64 inode;
  __u64 first; /* 0: none */
};

static long mapping_at(struct task_struct *task, struct vm_area_struct *vma, void *data) {
  struct tk_live_mapping *out = data;
  out->start = vma->vm_start;
  out->end = vma->vm_end;
  out->offset = (__u64)vma->vm_pgoff << 12;
  /* Shared as the maps file shows it: a shared mapping of a file opened
   * read-only has VM_MAYSHARE (0x80) without VM_SHARED. */
  const __u32 vm_flags = (__u32)vma->vm_flags;
  out->flags = (vm_flags & 0x7) | ((vm_flags & 0x80) != 0 ? 0x8 : 0) | TK_MAPPING_MAPPED;
  struct file *file = vma->vm_file;
  if (file != 0) {
    out->flags |= TK_MAPPING_FILE;
    out->inode = BPF_CORE_READ(file, f_inode, i_ino);
    out->device = BPF_CORE_READ(file, f_inode, i_sb, s_dev);
    out->name_print = name_print(file);
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    if (bpf_core_field_exists(inode->i_ctime_sec) && bpf_core_field_exists(inode->i_ctime_nsec)) {
      /* The nanoseconds' top bit tells whether the time was asked since
       * (the kernel then makes the next change's time finer): no change. */
      out->change_ns = (__u64)BPF_CORE_READ(inode, i_ctime_sec) * 1000000000ull +
                       (BPF_CORE_READ(inode, i_ctime_nsec) & 0x7FFFFFFFu);
    }
    if (vma->anon_vma == 0 && BPF_CORE_READ(inode, i_writecount.counter) <= 0) {
      out->flags |= TK_MAPPING_UNWRITTEN;
    }
  }
  return 0;
}

static long file_origin_at(struct task_struct *task, struct vm_area_struct *vma, void *data) {
  struct tk_origin *origin = data;
  struct file *file = vma->vm_file;
  if (file != 0 && vma->vm_pgoff == 0 && BPF_CORE_READ(file, f_inode, i_ino) == origin->inode) {
    origin->first = vma->vm_start;
  }
  return 0;
}

/* Lists the mapping `word` lies in unless the table has it. */
static __always_inline void resolve_word(struct tk_resolve *resolve, __u64 word) {
  if (word < resolve->floor || word >= resolve->limit) return;
  const __u64 page = word >> 12;
  struct tk_page_slot *slot =
      &resolve->slots[((page * 0x9E3779B97F4A7C15ull) >> 56) & (TK_PAGE_SLOTS - 1)];
  if (slot->page == page && slot->generation == resolve->generation) return;
  struct tk_live_exec_stack *stack = resolve->stack;
  __u32 count = stack->mapping_count;
  for (int i = 0; i < TK_CALL_MAPPINGS_MAX; ++i) {
    if (i >= count) break;
    if (word - stack->mappings[i].start < stack->mappings[i].end - stack->mappings[i].start) {
      slot->page = page;
      slot->generation = resolve->generation;
      return;
    }
  }
  if (count >= TK_CALL_MAPPINGS_MAX || resolve->lookups >= TK_MAPPING_LOOKUPS) {
    stack->mapping_flags |= TK_MAPPINGS_CUT;
    return;
  }
  ++resolve->lookups;
  /* Made on the program's stack (the helper's context lies there). */
  struct tk_live_mapping mapping = {};
  struct task_struct *task = bpf_get_current_task_btf();
  const long found = bpf_find_vma(task, word, mapping_at, &mapping, 0);
  if (found == -2 /* ENOENT */) {
    mapping.start = page << 12;
    mapping.end = mapping.start + 4096;
  } else if (found != 0) {
    /* The lock was taken: the reader looks the rest up. */
    stack->mapping_flags |= TK_MAPPINGS_CUT;
    resolve->lookups = TK_MAPPING_LOOKUPS;
    return;
  } else if ((mapping.flags & (TK_MAPPING_FILE | 4)) == (TK_MAPPING_FILE | 4)) {
    /* Code of a file: where the file's image begins. */
    mapping.first = mapping.offset == 0 ? mapping.start : 0;
    if (mapping.offset != 0 && mapping.offset <= mapping.start &&
        resolve->lookups < TK_MAPPING_LOOKUPS) {
      ++resolve->lookups;
      struct tk_origin origin = {.inode = mapping.inode};
      if (bpf_find_vma(task, mapping.start - mapping.offset, file_origin_at, &origin, 0) == 0) {
        mapping.first = origin.first;
      }
    }
  }
  stack->mappings[count & (TK_CALL_MAPPINGS_MAX - 1)] = mapping;
  stack->mapping_count = count + 1;
  slot->page = page;
  slot->generation = resolve->generation;
}

#define TK_WORDS_PER_STEP 1

static long resolve_step(__u64 index, void *data) {
  struct tk_resolve *resolve = data;
  struct tk_live_exec_stack *stack = resolve->stack;
  const __u32 words = stack->size / 8;
  for (int i = 0; i < TK_WORDS_PER_STEP; ++i) {
    const __u64 at = index * TK_WORDS_PER_STEP + i;
    if (at >= words) return 1;
    const __u64 word = *(__u64 *)&stack->bytes[(at * 8) & (TK_CALL_STACK_MAX - 8)];
    resolve_word(resolve, word);
  }
  return 0;
}

/* Lists the mappings of the copied stack's words and of the program
 * counter. */
static __always_inline void resolve_mappings(struct tk_call_scratch *scratch, __u64 pc) {
  struct tk_live_exec_stack *stack = &scratch->stack;
  stack->mapping_count = 0;
  stack->mapping_flags = 0;
  __u32 zero = 0;
  struct tk_page_slots *slots = bpf_map_lookup_elem(&page_slots, &zero);
  if (slots == 0) return;
  stack->mapping_flags = TK_MAPPINGS_MADE;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct tk_resolve resolve = {
      .stack = stack,
      .slots = slots->slots,
      .generation = ++slots->generation,
      .floor = 1,
      .limit = BPF_CORE_READ(task, mm, task_size),
  };
  /* No mapping lies below the lowest one: small numbers are no addresses. */
  if (bpf_iter_task_vma_new) {
    struct bpf_iter_task_vma it;
    if (bpf_iter_task_vma_new(&it, bpf_get_current_task_btf(), 0) == 0) {
      struct vm_area_struct *lowest = bpf_iter_task_vma_next(&it);
      if (lowest != 0) resolve.floor = lowest->vm_start;
    }
    bpf_iter_task_vma_destroy(&it);
  }
  stack->word_floor = resolve.floor;
  stack->word_limit = resolve.limit;
  resolve_word(&resolve, pc);
  bpf_loop((stack->size / 8 + TK_WORDS_PER_STEP - 1) / TK_WORDS_PER_STEP, resolve_step, &resolve,
           0);
}

/* Writes the call's stack into a slot of this CPU's (sequence odd while it
 * does): the first free one from its turn on, else (every one held) the
 * one at its turn. Gives the slot's number + 1, 0 where there is none. */
static __always_inline __u32 store_stack(__u32 tid, struct tk_live_exec_call *call,
                                         const struct tk_live_exec_stack *stack) {
  __u32 zero = 0;
  __u32 *turn = bpf_map_lookup_elem(&stack_turns, &zero);
  if (turn == 0) return 0;
  const __u32 first = bpf_get_smp_processor_id() * TK_STACK_SLOTS_PER_CPU;
  const __u32 at = *turn;
  __u32 slot = first + (at & (TK_STACK_SLOTS_PER_CPU - 1));
  for (__u32 i = 0; i < TK_STACK_SLOTS_PER_CPU; ++i) {
    __u32 candidate = first + ((at + i) & (TK_STACK_SLOTS_PER_CPU - 1));
    struct tk_live_stack_slot *free = bpf_map_lookup_elem(&exec_stacks, &candidate);
    if (free != 0 && free->owner == 0) {
      slot = candidate;
      break;
    }
  }
  *turn = slot - first + 1;
  struct tk_live_stack_slot *into = bpf_map_lookup_elem(&exec_stacks, &slot);
  if (into == 0) return 0;
  into->owner = tid;
  call->stack_slot = slot + 1;
  __sync_fetch_and_add(&into->sequence, 1);
  bpf_probe_read_kernel(&into->call, sizeof into->call, call);
  if (call->stack_size != 0) bpf_probe_read_kernel(&into->stack, sizeof into->stack, stack);
  __sync_fetch_and_add(&into->sequence, 1);
  /* The host finds it from the thread's id from here on. */
  __u32 index_at = tid & (TK_CALL_INDEX_ENTRIES - 1);
  __u64 *entry = bpf_map_lookup_elem(&exec_call_index, &index_at);
  /* One aligned store of eight bytes: the host never sees half of it. */
  if (entry != 0) *(volatile __u64 *)entry = ((__u64)tid << 32) | (slot + 1);
  return slot + 1;
}

/* Keeps the exec call a process's first thread enters: its task's facts,
 * its registers, and its name and argument strings as far as they fit and
 * can be read without faulting (the flags say where they do not). */
static __always_inline void enter_exec(struct pt_regs *regs, __u32 number, const char *name,
                                       const char *const *argv) {
  const __u64 id = bpf_get_current_pid_tgid();
  const __u32 tid = (__u32)id;
  __u32 pid = (__u32)(id >> 32);
  if (pid == own_pid) return;
  if (tid != pid) {
    /* Another thread's exec: the host reads it from /proc, and takes no
     * entry of its first thread's (an exec that failed) for it. */
    release_stack(pid);
    bpf_map_delete_elem(&exec_calls, &pid);
    return;
  }
  __u32 zero = 0;
  struct tk_call_scratch *scratch = bpf_map_lookup_elem(&call_scratch, &zero);
  if (scratch == 0) return;
  struct tk_live_exec_call *call = &scratch->call;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  call->tid = tid;
  call->parent_pid = BPF_CORE_READ(task, real_parent, tgid);
  call->uid = BPF_CORE_READ(task, cred, euid.val);
  call->number = number;
  call->start_boottime_ns = BPF_CORE_READ(task, start_boottime);
  call->args[0] = TK_CALL_ARG0(regs);
  call->args[1] = TK_CALL_ARG1(regs);
  call->args[2] = TK_CALL_ARG2(regs);
  call->stack_pointer = BPF_CORE_READ(regs, sp);
  call->program_counter = TK_USER_PC(regs);
  copy_stack(call, &scratch->stack, call->stack_pointer);
  __u32 flags = 0;
  long name_size = bpf_probe_read_user_str(call->data, TK_CALL_NAME_MAX, name);
  if (name_size <= 0 || name_size >= TK_CALL_NAME_MAX) {
    /* Unread, or perhaps cut: the host reads it. */
    flags |= TK_CALL_NAME_UNREAD;
    name_size = 0;
  }
  call->name_size = (__u16)name_size;
  __u32 used = 0;
  int ended = argv == 0;
  for (int i = 0; i < TK_CALL_ARGS_COUNT && !ended; ++i) {
    const char *arg = 0;
    if (bpf_probe_read_user(&arg, sizeof arg, &argv[i]) != 0) {
      flags |= TK_LIVE_ARGS_UNREAD;
      break;
    }
    if (arg == 0) {
      ended = 1;
      break;
    }
    if (used >= TK_CALL_ARGS_MAX) break;
    const long n = bpf_probe_read_user_str(
        call->data + TK_CALL_NAME_MAX + (used & (TK_CALL_ARGS_MAX - 1)), TK_CALL_ARGS_MAX, arg);
    if (n <= 0) {
      flags |= TK_LIVE_ARGS_UNREAD;
      break;
    }
    used += (__u32)n;
    if (n >= TK_CALL_ARGS_MAX) break; /* perhaps cut */
  }
  if (!ended || used > TK_CALL_ARGS_MAX) {
    if ((flags & TK_LIVE_ARGS_UNREAD) == 0) flags |= TK_LIVE_ARGS_CUT;
    used = 0;
  }
  call->args_size = (__u16)used;
  call->flags = flags;
  /* A failed call of the thread before this one held a slot till now. */
  release_stack(tid);
  call->stack_slot = 0;
  /* A slot holds the call even without a stack's copy: the host reads it
   * there, the look-up below only where the slot was taken since. */
  if (call->stack_size != 0) resolve_mappings(scratch, call->program_counter);
  call->stack_slot = store_stack(tid, call, &scratch->stack);
  bpf_map_update_elem(&exec_calls, &tid, call, BPF_ANY);
}

/* Every system call of the machine passes here once the program is attached:
 * the number first (a load from the saved registers, no helper, no map). */
SEC("tp_btf/sys_enter")
int BPF_PROG(tk_sys_enter, struct pt_regs *regs, long id) {
  if (id == TK_NR_EXECVE) {
    if (TK_COMPAT()) return 0;
    enter_exec(regs, TK_NR_EXECVE, (const char *)TK_CALL_ARG0(regs),
               (const char *const *)TK_CALL_ARG1(regs));
  } else if (id == TK_NR_EXECVEAT) {
    if (TK_COMPAT()) return 0;
    enter_exec(regs, TK_NR_EXECVEAT, (const char *)TK_CALL_ARG1(regs),
               (const char *const *)TK_CALL_ARG2(regs));
  }
  return 0;
}

/* Opens for writing with O_TRUNC, as they enter (before the truncation is
 * notified: the record comes ahead of the file feed's notice of it). Every
 * openat of the machine passes here while the program is attached; one
 * without O_TRUNC leaves at the test of its flags. */
#define TK_O_ACCMODE 3
#define TK_O_TRUNC 01000

struct tk_open_enter {
  __u64 common;
  int syscall_nr;
  long directory_fd;
  const char *filename;
  long flags;
  long mode;
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tk_live_truncate);
} truncate_scratch SEC(".maps");

SEC("tracepoint/syscalls/sys_enter_openat")
int tk_truncating_open(struct tk_open_enter *ctx) {
  const long flags = ctx->flags;
  if ((flags & TK_O_TRUNC) == 0 || (flags & TK_O_ACCMODE) == 0) return 0;
  const __u64 id = bpf_get_current_pid_tgid();
  if ((__u32)(id >> 32) == own_pid) return 0;
  __u32 zero = 0;
  struct tk_live_truncate *record = bpf_map_lookup_elem(&truncate_scratch, &zero);
  if (record == 0) return 0;
  record->directory_fd = (__s32)ctx->directory_fd;
  record->reserved = 0;
  long path = bpf_probe_read_user_str(record->path, TK_LIVE_PATH_MAX, ctx->filename);
  if (path <= 0 || path >= TK_LIVE_PATH_MAX) return 0; /* unread, or perhaps cut */
  record->path_size = (__u16)path;
  const __u64 size = __builtin_offsetof(struct tk_live_truncate, path) + (path & (TK_LIVE_PATH_MAX - 1));
  fill_head(&record->head, TK_LIVE_TRUNCATE, (__u32)size);
  if (size <= sizeof *record) emit(record, size);
  return 0;
}

SEC("raw_tp/sched_process_fork")
int tk_fork(struct bpf_raw_tracepoint_args *ctx) {
  struct task_struct *parent = (struct task_struct *)ctx->args[0];
  struct task_struct *child = (struct task_struct *)ctx->args[1];
  const int child_pid = BPF_CORE_READ(child, pid);
  if (child_pid != BPF_CORE_READ(child, tgid)) return 0; /* a thread */
  struct tk_live_fork record = {};
  fill_head(&record.head, TK_LIVE_FORK, sizeof record);
  record.child_pid = (__u32)child_pid;
  record.uid = BPF_CORE_READ(child, cred, euid.val);
  record.start_boottime_ns = BPF_CORE_READ(child, start_boottime);
  /* A thread's fork: the start its process shows is its first thread's. */
  record.parent_start_boottime_ns = BPF_CORE_READ(parent, group_leader, start_boottime);
  emit(&record, sizeof record);
  return 0;
}

SEC("raw_tp/sched_process_exit")
int tk_exit(struct bpf_raw_tracepoint_args *ctx) {
  struct task_struct *task = (struct task_struct *)ctx->args[0];
  if (BPF_CORE_READ(task, pid) != BPF_CORE_READ(task, tgid)) return 0; /* a thread */
  struct tk_live_exit record = {};
  fill_head(&record.head, TK_LIVE_EXIT, sizeof record);
  record.exit_code = (__u32)BPF_CORE_READ(task, exit_code);
  record.start_boottime_ns = BPF_CORE_READ(task, start_boottime);
  emit(&record, sizeof record);
  if (watch_exec_calls) {
    /* A call it never came back from (a failed exec) holds a slot no more. */
    __u32 pid = (__u32)BPF_CORE_READ(task, tgid);
    release_stack(pid);
    bpf_map_delete_elem(&exec_calls, &pid);
  }
  return 0;
}

static __always_inline void fill_flow(struct tk_live_flow *record, const struct sock *sk,
                                      __u16 family) {
  record->family = family;
  record->local_port = BPF_CORE_READ(sk, __sk_common.skc_num);
  const __u16 remote = BPF_CORE_READ(sk, __sk_common.skc_dport);
  record->remote_port = (__u16)((remote >> 8) | (remote << 8));
  if (family == TK_AF_INET6) {
    BPF_CORE_READ_INTO(&record->local, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr8);
    BPF_CORE_READ_INTO(&record->remote, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr8);
  } else {
    BPF_CORE_READ_INTO((__u32 *)record->local, sk, __sk_common.skc_rcv_saddr);
    BPF_CORE_READ_INTO((__u32 *)record->remote, sk, __sk_common.skc_daddr);
  }
}

SEC("raw_tp/inet_sock_set_state")
int tk_sock_state(struct bpf_raw_tracepoint_args *ctx) {
  const struct sock *sk = (const struct sock *)ctx->args[0];
  const int old_state = (int)ctx->args[1];
  const int new_state = (int)ctx->args[2];
  if (BPF_CORE_READ(sk, sk_protocol) != TK_IPPROTO_TCP) return 0;
  __u64 key = (__u64)sk;
  if (new_state == TK_TCP_SYN_SENT) {
    /* connect() runs in the connecting process: its owner now. */
    __u64 owner = bpf_get_current_pid_tgid();
    bpf_map_update_elem(&connecting, &key, &owner, BPF_ANY);
    return 0;
  }
  if (old_state != TK_TCP_SYN_SENT) return 0;
  __u64 *owner = bpf_map_lookup_elem(&connecting, &key);
  if (owner == 0) return 0;
  const __u64 id = *owner;
  bpf_map_delete_elem(&connecting, &key);
  if (new_state != TK_TCP_ESTABLISHED || (__u32)(id >> 32) == own_pid) return 0;
  const __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != TK_AF_INET && family != TK_AF_INET6) return 0;
  struct tk_live_flow record = {};
  fill_head(&record.head, TK_LIVE_CONNECT, sizeof record);
  /* Established in the kernel's packet path: the owner is the connect's. */
  record.head.pid = (__u32)(id >> 32);
  record.head.tid = (__u32)id;
  fill_flow(&record, sk, family);
  emit(&record, sizeof record);
  return 0;
}

struct tk_syscall_exit {
  __u64 common;
  int syscall_nr;
  long ret;
};

static __always_inline int on_accept(long fd) {
  if (fd < 0) return 0;
  const __u64 id = bpf_get_current_pid_tgid();
  if ((__u32)(id >> 32) == own_pid) return 0;
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct fdtable *table = BPF_CORE_READ(task, files, fdt);
  if (table == 0 || (unsigned long)fd >= BPF_CORE_READ(table, max_fds)) return 0;
  struct file **files = BPF_CORE_READ(table, fd);
  struct file *file = 0;
  if (bpf_probe_read_kernel(&file, sizeof file, &files[fd]) != 0 || file == 0) return 0;
  struct socket *socket = BPF_CORE_READ(file, private_data);
  if (socket == 0) return 0;
  struct sock *sk = BPF_CORE_READ(socket, sk);
  if (sk == 0 || BPF_CORE_READ(sk, sk_protocol) != TK_IPPROTO_TCP) return 0;
  const __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != TK_AF_INET && family != TK_AF_INET6) return 0;
  struct tk_live_flow record = {};
  fill_head(&record.head, TK_LIVE_ACCEPT, sizeof record);
  fill_flow(&record, sk, family);
  emit(&record, sizeof record);
  return 0;
}

SEC("tracepoint/syscalls/sys_exit_accept4")
int tk_accept4(struct tk_syscall_exit *ctx) { return on_accept(ctx->ret); }

SEC("tracepoint/syscalls/sys_exit_accept")
int tk_accept(struct tk_syscall_exit *ctx) { return on_accept(ctx->ret); }

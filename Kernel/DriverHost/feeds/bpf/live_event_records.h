/* The records the host's eBPF programs hand to the driver host through
 * their ring buffer: one head, then the kind's own fields. Shared by the
 * programs (compiled for the BPF target) and by the host's decoder
 * (bpf_records.cc), so it holds only fixed-width fields of the kernel's
 * own types and no C++; every size is checked by both compilers.
 * No state; any thread. */
#ifndef TK_KERNEL_DRIVERHOST_FEEDS_BPF_LIVE_EVENT_RECORDS_H_
#define TK_KERNEL_DRIVERHOST_FEEDS_BPF_LIVE_EVENT_RECORDS_H_

#include <linux/types.h>

enum tk_live_record_kind {
  TK_LIVE_EXEC = 1,
  TK_LIVE_FORK = 2,
  TK_LIVE_EXIT = 3,
  TK_LIVE_CONNECT = 4,
  TK_LIVE_ACCEPT = 5,
  TK_LIVE_TRUNCATE = 6,
};

/* The most bytes of a path and of the arguments an exec record carries
 * (the arguments as the new image's stack holds them: NUL-ended strings
 * one after another). */
#define TK_LIVE_PATH_MAX 512
#define TK_LIVE_ARGS_MAX 8192

/* Set in an exec record's flags when the arguments were cut at
 * TK_LIVE_ARGS_MAX, or could not be read at all. */
#define TK_LIVE_ARGS_CUT 1u
#define TK_LIVE_ARGS_UNREAD 2u

struct tk_live_head {
  __u32 kind;
  __u32 size;    /* of the whole record, head included */
  __u64 time_ns; /* CLOCK_MONOTONIC */
  __u32 pid;     /* process (thread-group) id */
  __u32 tid;
};

/* A process start as the kernel runs it: the task's start (boot-time ns,
 * as /proc/PID/stat counts it), the parent, and the new image. */
struct tk_live_exec {
  struct tk_live_head head;
  __u32 parent_pid;
  __u32 uid;
  __u64 start_boottime_ns;
  __u64 inode;
  __u32 device;    /* the kernel's dev_t of the image's file system */
  __u16 path_size; /* bytes of the path that follow, its NUL included */
  __u16 args_size; /* bytes of the arguments after it */
  __u32 flags;
  __u32 reserved;
  char data[TK_LIVE_PATH_MAX + TK_LIVE_ARGS_MAX];
};

struct tk_live_fork {
  struct tk_live_head head; /* the parent */
  __u32 child_pid;
  __u32 uid; /* the child's effective user */
  __u64 start_boottime_ns;
  __u64 parent_start_boottime_ns; /* the parent process's (its first thread's) */
};

struct tk_live_exit {
  struct tk_live_head head;
  __u32 exit_code; /* as wait(2) gives it */
  __u32 reserved;
  __u64 start_boottime_ns;
};

/* A TCP connection's end on this host, with the process that made it (the
 * connect's) or took it (the accept's). IPv4 addresses in the first four
 * bytes; all in network order, ports in host order. */
struct tk_live_flow {
  struct tk_live_head head;
  __u16 family;
  __u16 local_port;
  __u16 remote_port;
  __u16 reserved;
  __u8 local[16];
  __u8 remote[16];
};

/* An open for writing with O_TRUNC as the call enters, before it truncates
 * the file (where the file was there): the overwrite a Windows open makes of
 * an existing file (CREATE_ALWAYS, TRUNCATE_EXISTING). The call's directory
 * descriptor (AT_FDCWD for the working directory) and the name it was
 * given, as the caller passed them. */
struct tk_live_truncate {
  struct tk_live_head head;
  __s32 directory_fd;
  __u16 path_size; /* bytes of the name that follow, its NUL included */
  __u16 reserved;
  char path[TK_LIVE_PATH_MAX];
};

/* An exec call as the first thread of its process entered it, kept (in the
 * programs' `exec_calls` map, keyed by the thread's id, not in the ring
 * buffer) until the call returns: what the exec watch reads while it holds
 * the exec for its verdict, in one lookup, instead of the process's /proc
 * files and memory. The call's own arguments as the caller passed them
 * (execve: the file's name, argv; execveat: the directory descriptor, the
 * name, argv), the caller's registers at the call, the name and the
 * argument strings (NUL-ended, one after another) at most
 * TK_CALL_ARGS_COUNT of them and TK_CALL_ARGS_MAX bytes: beyond that, or
 * where a string could not be read, the flags say so and the reader reads
 * the call's memory itself. And how much of the caller's stack was copied
 * from its stack pointer up, as far as its mapping goes and at most
 * TK_CALL_STACK_MAX bytes (stack_end: the mapping's end; 0 with no bytes
 * where it was not read): the words the host scans for return addresses,
 * copied in the caller's own context instead of read across processes
 * while it waits. The bytes lie in a slot of the `exec_stacks` array that
 * the call names (struct tk_live_stack_slot), read in place only by a host
 * that scans them. */
#define TK_CALL_NAME_MAX 512
#define TK_CALL_ARGS_MAX 4096
#define TK_CALL_ARGS_COUNT 64
#define TK_CALL_STACK_MAX 16384
/* Flags of an exec call beside TK_LIVE_ARGS_CUT and TK_LIVE_ARGS_UNREAD. */
#define TK_CALL_NAME_UNREAD 4u

struct tk_live_exec_call {
  __u32 tid;
  __u32 parent_pid;
  __u32 uid; /* effective: the user the process acts as */
  __u32 number;
  __u64 start_boottime_ns;
  __u64 args[3];
  __u64 stack_pointer;
  __u64 program_counter;
  __u64 stack_end;
  __u32 stack_size; /* bytes at stack */
  __u16 name_size;  /* bytes of the name at data, its NUL included */
  __u16 args_size;  /* bytes of the strings at data + TK_CALL_NAME_MAX */
  __u32 flags;
  __u32 stack_slot; /* the slot of exec_stacks + 1 that holds the stack (0: none) */
  char data[TK_CALL_NAME_MAX + TK_CALL_ARGS_MAX];
};

/* The mappings the copied stack's words (and the program counter) point
 * into, as the caller's address space held them at the call's entry, each
 * looked up once: a mapping's range, rights (the low bits are the
 * kernel's VM_READ, VM_WRITE and VM_EXEC, then 0x8 for VM_MAYSHARE: shared
 * as the maps file shows it), file offset, and for
 * a file's: its inode and device (the kernel's dev_t), where the file's
 * mapping of offset 0 at the mapping's start less its offset begins
 * (`first`; 0: not found there), and a print of the path the file was
 * mapped by (its dentries and mounts up to the root, with their names'
 * hashes: a rename, a link's other name, a removal or a mount change
 * gives another); the file's last change (change_ns: its ctime in
 * nanoseconds, 0 where the kernel does not tell it), and
 * TK_MAPPING_UNWRITTEN where no page of the mapping was ever copied for a
 * write and the file was open for writing nowhere at the call (its bytes
 * there are the file's own as of that change). A page no mapping holds is listed with no
 * TK_MAPPING_MAPPED. Words below word_floor (the start of the task's
 * lowest mapping; 1 where the kernel cannot iterate them) or from
 * word_limit up (the task's address space's end) lie in
 * none; a word of neither sort the table does not hold (it had no room,
 * or the look-ups' budget was spent: TK_MAPPINGS_CUT) is for the reader to
 * look up. */
#define TK_CALL_MAPPINGS_MAX 32
#define TK_MAPPING_MAPPED 0x100u
#define TK_MAPPING_FILE 0x200u
#define TK_MAPPING_UNWRITTEN 0x400u
/* Set in a stack's mapping_flags once the table was made. */
#define TK_MAPPINGS_MADE 1u
#define TK_MAPPINGS_CUT 2u

struct tk_live_mapping {
  __u64 start;
  __u64 end;
  __u64 offset; /* bytes */
  __u64 inode;
  __u64 first;
  __u64 name_print;
  __u32 device;
  __u32 flags;
  __u64 change_ns;
};

/* The stack's top of an exec call (the call's stack_size bytes), beside
 * its call: the thread, start and stack pointer of the call it was copied
 * at, for a reader to tell it from an older call's; and the mappings its
 * words point into. */
struct tk_live_exec_stack {
  __u32 tid;
  __u32 size;
  __u64 start_boottime_ns;
  __u64 stack_pointer;
  __u32 mapping_count;
  __u32 mapping_flags;
  __u64 word_floor;
  __u64 word_limit;
  struct tk_live_mapping mappings[TK_CALL_MAPPINGS_MAX];
  __u8 bytes[TK_CALL_STACK_MAX];
};

/* A slot of the stacks' array (exec_stacks), mapped by the host and read
 * in place: `sequence` is odd while the program writes the slot, and moves
 * on with each write, so that a reader that finds it odd, or changed once
 * it has copied what it needs, knows its copy is not one call's. Each
 * CPU has TK_STACK_SLOTS_PER_CPU of them (a power of two), which the calls
 * entered on it take while their exec is under way. */
#define TK_STACK_SLOTS_PER_CPU 8

struct tk_live_stack_slot {
  __u64 sequence;
  __u32 owner; /* the thread whose call holds the slot (0: handed back) */
  __u32 reserved;
  struct tk_live_exec_call call; /* the call itself, its stack_slot this slot's */
  struct tk_live_exec_stack stack;
};

/* Where a thread's call lies, for the host to read it in place with no
 * look-up of exec_calls: an array the host maps, TK_CALL_INDEX_ENTRIES
 * entries (a power of two), the entry of thread `tid` at tid's low bits,
 * holding tid << 32 | its slot + 1 (written after the slot). Two threads
 * of the same low bits share an entry, the later call's: a reader takes
 * a slot only from the entry that names its thread, and only while the
 * slot's owner and call are that thread's (else it looks the call up). */
#define TK_CALL_INDEX_ENTRIES 4096

#endif

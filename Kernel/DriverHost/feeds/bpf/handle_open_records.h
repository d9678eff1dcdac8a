/* The records of the host's handle-open programs (handle_opens.bpf.c): one
 * process reaching into another's memory or taking control of it, as the
 * Windows side would open a handle for it. Shared by the programs (compiled
 * for the BPF target) and by the host's decoder (handle_open_feed.cc), so it
 * holds only fixed-width fields and no C++. No state; any thread. */
#ifndef TK_KERNEL_DRIVERHOST_FEEDS_BPF_HANDLE_OPEN_RECORDS_H_
#define TK_KERNEL_DRIVERHOST_FEEDS_BPF_HANDLE_OPEN_RECORDS_H_

#include <linux/types.h>

#include "live_event_records.h"

#define TK_LIVE_HANDLE_OPEN 16

/* How the source reached the target. */
enum tk_handle_open_way {
  TK_OPEN_VM_READ = 1,   /* process_vm_readv */
  TK_OPEN_VM_WRITE = 2,  /* process_vm_writev */
  TK_OPEN_PTRACE = 3,    /* ptrace attach or seize */
  TK_OPEN_MEM_READ = 4,  /* /proc/PID/mem opened for reading */
  TK_OPEN_MEM_WRITE = 5, /* ... for writing (or both) */
};

/* Set in a record's flags: the target is one of the protected processes
 * (the record carries the caller's stack); the open happened before the
 * source first touched a protected process and is handed on only now,
 * with the protected one. */
#define TK_OPEN_PROTECTED 1u
#define TK_OPEN_EARLIER 2u

/* The most stack bytes a record carries, from the stack pointer up. */
#define TK_OPEN_STACK_MAX 4096

struct tk_handle_open {
  struct tk_live_head head; /* the source: process and thread */
  __u32 target_pid;
  __u32 way;
  __u32 flags;
  __u32 stack_size; /* bytes of `stack` that follow */
  __u64 stack_pointer;
  __u64 program_counter;
  __u8 stack[TK_OPEN_STACK_MAX];
};

#endif

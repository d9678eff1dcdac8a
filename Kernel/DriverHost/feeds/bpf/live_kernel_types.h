/* The few kernel structures the host's eBPF programs read, declared with
 * only the fields they use. Every field access is relocated by libbpf at
 * load time against the running kernel's own type information (BTF), so
 * the offsets here do not matter and the build never needs the build
 * machine's kernel headers. Included by the host's eBPF programs only. */
#ifndef TK_KERNEL_DRIVERHOST_FEEDS_BPF_LIVE_KERNEL_TYPES_H_
#define TK_KERNEL_DRIVERHOST_FEEDS_BPF_LIVE_KERNEL_TYPES_H_

#include <linux/types.h>

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

typedef struct {
  unsigned int val;
} kuid_t;

struct cred {
  kuid_t uid;
  kuid_t euid;
};

struct mm_struct {
  unsigned long start_code;
  unsigned long arg_start;
  unsigned long arg_end;
  unsigned long task_size;
};

struct super_block {
  __u32 s_dev;
  unsigned long s_magic;
};

struct inode {
  unsigned long i_ino;
  struct super_block *i_sb;
  __s64 i_size;
  /* The last change of the inode (a write, a truncate, a chmod): seconds
   * and nanoseconds, where the kernel keeps them apart. */
  __s64 i_ctime_sec;
  __u32 i_ctime_nsec;
  /* Above 0 while the file is open for writing somewhere. */
  struct {
    int counter;
  } i_writecount;
};

struct qstr {
  __u64 hash_len;
  const unsigned char *name;
};

struct hlist_bl_node {
  struct hlist_bl_node *next, **pprev;
};

struct dentry {
  struct hlist_bl_node d_hash;
  struct dentry *d_parent;
  struct qstr d_name;
};

struct vfsmount {
  struct dentry *mnt_root;
};

/* A mount around its vfsmount (real_mount's container). */
struct mount {
  struct mount *mnt_parent;
  struct dentry *mnt_mountpoint;
  struct vfsmount mnt;
};

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};

struct file {
  struct inode *f_inode;
  void *private_data;
  struct path f_path;
  unsigned int f_mode;
};

/* The user registers a task entered the kernel with, and the system
 * call's number (and, on arm64, its first argument: x0 holds the result
 * once the call returns). */
struct pt_regs {
  unsigned long sp;
#if defined(__TARGET_ARCH_arm64)
  unsigned long regs[31];
  unsigned long pc;
  unsigned long pstate;
  unsigned long orig_x0;
  int syscallno;
#else
  unsigned long di;
  unsigned long si;
  unsigned long dx;
  unsigned long ip;
  unsigned long orig_ax;
#endif
};

#if !defined(__TARGET_ARCH_arm64)
/* The status word holds TS_COMPAT while a 32-bit system call runs. */
struct thread_info {
  __u32 status;
};
#endif

struct fdtable {
  unsigned int max_fds;
  struct file **fd;
};

struct files_struct {
  struct fdtable *fdt;
};

struct task_struct {
#if !defined(__TARGET_ARCH_arm64)
  struct thread_info thread_info;
#endif
  int pid;
  int tgid;
  int exit_code;
  __u64 start_boottime;
  struct task_struct *real_parent;
  struct task_struct *group_leader;
  struct mm_struct *mm;
  struct files_struct *files;
  const struct cred *cred;
};

struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;
  unsigned long vm_flags;
  unsigned long vm_pgoff;
  struct file *vm_file;
  /* Set once a page of the mapping was copied for a write (its private
   * pages differ from the file's). */
  void *anon_vma;
};

/* The state of an iteration over a task's mappings (the kernel's own
 * opaque type: the kfuncs take it by name and size). */
struct bpf_iter_task_vma {
  __u64 __opaque[1];
} __attribute__((aligned(8)));

struct linux_binprm {
  struct file *file;
  const char *filename;
};

struct in6_addr {
  union {
    __u8 u6_addr8[16];
  } in6_u;
};

struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
};

struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
};

struct socket {
  struct sock *sk;
};

#pragma clang attribute pop

#endif

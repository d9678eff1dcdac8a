#include "winemu/files/file_view_guard.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace winemu {
namespace {

// A slot's life: free, claimed by a registering thread while it fills the
// range in, live (the handler repairs faults inside it), closing (the
// unmapping thread waits until no handler looks at it, then unmaps it).
enum SlotState : int { kFree = 0, kClaimed, kLive, kClosing };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};  // the end of the view's last page
  std::atomic<bool> faulted{false};
  // Handlers looking at this slot now: the slot is not unmapped or reused
  // until they are done, so a repair never maps over a range that became
  // another mapping meanwhile.
  std::atomic<int> readers{0};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler reads the table without locks");

Slot g_slots[kMaxGuardedFileViews];
// Slots at and above this were never used: the scans stop here.
std::atomic<size_t> g_used{0};
uintptr_t g_page_size = 4096;
struct sigaction g_previous {};
std::once_flag g_install_once;

// Hands a SIGBUS that is none of ours on as it would have gone without
// this handler.
void PassOn(int signal_number, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal_number, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal_number);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // a sent signal ignored
  // The default action: the signal is raised again (taken once this
  // handler returns), and a fault recurs at once when its read runs again.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
}

void OnBusError(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (RepairFileViewFault(signal_number, info)) {
    errno = saved_errno;
    return;
  }
  errno = saved_errno;
  PassOn(signal_number, info, context);
}

void Install() {
  g_page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = &OnBusError;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

// The slot of the live view at `base` claimed for closing (closing set),
// or null.
Slot* ClaimForClosing(const void* base) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(base);
  const size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load() != kLive || slot.begin.load() != at) continue;
    int live = kLive;
    if (slot.state.compare_exchange_strong(live, kClosing)) return &slot;
  }
  return nullptr;
}

}  // namespace

void* MapGuardedFileView(int fd, size_t length, off_t offset, int share) {
  std::call_once(g_install_once, &Install);
  Slot* slot = nullptr;
  for (size_t i = 0; i < kMaxGuardedFileViews && slot == nullptr; ++i) {
    int free_state = kFree;
    if (g_slots[i].state.compare_exchange_strong(free_state, kClaimed)) {
      slot = &g_slots[i];
      size_t used = g_used.load();
      while (used < i + 1 && !g_used.compare_exchange_weak(used, i + 1)) {
      }
    }
  }
  if (slot == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  void* view = mmap(nullptr, length, PROT_READ, share, fd, offset);
  if (view == MAP_FAILED) {
    const int err = errno;
    slot->state.store(kFree);
    errno = err;
    return nullptr;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(view);
  slot->begin.store(begin);
  slot->end.store((begin + length + g_page_size - 1) & ~(g_page_size - 1));
  slot->faulted.store(false);
  slot->state.store(kLive);
  return view;
}

bool UnmapGuardedFileView(const void* base, bool* faulted) {
  Slot* slot = ClaimForClosing(base);
  if (slot == nullptr) return false;
  while (slot->readers.load() != 0) sched_yield();
  if (faulted != nullptr) *faulted = slot->faulted.load();
  const uintptr_t begin = slot->begin.load();
  munmap(reinterpret_cast<void*>(begin), slot->end.load() - begin);
  slot->state.store(kFree);
  return true;
}

bool GuardedFileViewFaulted(const void* base) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(base);
  const size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    const Slot& slot = g_slots[i];
    if (slot.state.load() == kLive && slot.begin.load() == at) return slot.faulted.load();
  }
  return false;
}

// Only async-signal-safe calls: atomics and one mmap.
bool RepairFileViewFault(int signal_number, const siginfo_t* info) {
  // A SIGBUS another process sent (si_code <= 0) is no fault of a read.
  if (signal_number != SIGBUS || info == nullptr || info->si_code <= 0) return false;
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const size_t used = g_used.load();
  for (size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    if (slot.state.load() != kLive) continue;
    slot.readers.fetch_add(1);
    bool repaired = false;
    if (slot.state.load() == kLive) {
      const uintptr_t begin = slot.begin.load();
      const uintptr_t end = slot.end.load();
      if (at >= begin && at < end) {
        // The file ends before the faulting page, so every later page of
        // the view is past its end too: one mapping of zeros serves the
        // rest of the read.
        const uintptr_t page = at & ~(g_page_size - 1);
        void* zeros = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
          slot.faulted.store(true);
          repaired = true;
        }
      }
    }
    slot.readers.fetch_sub(1);
    if (repaired) return true;
  }
  return false;
}

}  // namespace winemu

// Where the host keeps its fanotify groups whose events wait for its
// answer (the exec feed's and the volume feed's permission groups): at the
// top of its descriptor range, above every descriptor it opens otherwise.
// Called by those feeds' Start; thread-safe (one fcntl and one close).
//
// Why: a host that dies without stopping (SIGKILL, a crash) has its
// descriptors closed by the kernel, and the files behind them are released
// afterwards, one by one on its last thread, the highest descriptor's
// first. A group's release waits until no held event pins one of its
// marks, and an event held by one group pins the marks of the groups it has
// still to visit: an exec held by the exec group pins the file road's
// file-system mark (a notification group, visited after every permission
// group). Released before the exec group, the file road's group would wait
// for an answer that only the exec group's release gives, queued behind it
// on the same dying thread: the dying host and every held exec would hang
// until the execs were killed from outside, and every later exec of the
// watched directories with them. Released first, a permission group
// answers every event it holds (allow), and the releases after it find
// nothing held.
#pragma once

namespace driverhost {

// The places at the top of the range: the exec group's is the topmost.
enum class PermissionGroupPlace { kExec = 0, kVolume = 1 };

// The highest descriptor the host places a group at (the soft descriptor
// limit less one, at most kMaxPermissionGroupTop).
inline constexpr int kMaxPermissionGroupTop = 65535;
int PermissionGroupTop();

// Moves the group of `fd` to its place at the top (close-on-exec) and
// closes `fd`; gives the descriptor the group now has, which is `fd` itself
// when the place cannot be had (the group then stays where it was).
int RaisePermissionGroup(int fd, PermissionGroupPlace place);

}  // namespace driverhost

#include "winemu/ipc/socket_owners.h"

// clang-format off
// Before the kernel headers, so that they leave the C library's
// definitions alone.
#include <netinet/in.h>
// clang-format on

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winemu/ipc/netlink_message.h"

namespace winemu {

namespace {

// Calls `each` with the target of every descriptor link of a process;
// false when its descriptors cannot be listed.
bool ForEachDescriptorTarget(int pid, const std::function<void(std::string_view target)>& each) {
  char directory[64];
  std::snprintf(directory, sizeof directory, "/proc/%d/fd", pid);
  DIR* fds = opendir(directory);
  if (fds == nullptr) return false;
  while (dirent* fd = readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[4096];
    const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target);
    if (n > 0) each(std::string_view(target, static_cast<size_t>(n)));
  }
  closedir(fds);
  return true;
}

// The process (thread group) of a task id, 0 when the task is gone.
int ThreadGroupOf(int id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", id);
  FILE* status = std::fopen(path, "re");
  if (status == nullptr) return 0;
  char line[256];
  int group = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Tgid:", 5) == 0) {
      group = static_cast<int>(std::strtol(line + 5, nullptr, 10));
      break;
    }
  }
  std::fclose(status);
  return group;
}

// Calls `each` with the id of every process in /proc.
void ForEachProcessId(const std::function<void(int pid)>& each) {
  DIR* listing = opendir("/proc");
  if (listing == nullptr) return;
  while (dirent* entry = readdir(listing)) {
    int id = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto parsed = std::from_chars(entry->d_name, end, id);
    if (parsed.ec == std::errc() && parsed.ptr == end && id > 0) each(id);
  }
  closedir(listing);
}

// One address of a socket table line: IPv4 as 8 hex digits of the address
// in memory order, IPv6 as four such words.
bool ParseAddress(const char* text, bool ipv6, uint8_t out[16], uint16_t* port) {
  std::memset(out, 0, 16);
  const size_t digits = ipv6 ? 32 : 8;
  if (std::strlen(text) < digits + 5 || text[digits] != ':') return false;
  for (size_t word = 0; word < digits / 8; ++word) {
    char hex[9] = {};
    std::memcpy(hex, text + word * 8, 8);
    const uint32_t value = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
    if (ipv6) {
      std::memcpy(out + word * 4, &value, 4);  // memory order: network bytes
    } else {
      // Memory order of a network-order address: turn it to host order.
      const uint32_t host = __builtin_bswap32(value);
      std::memcpy(out, &host, 4);
    }
  }
  *port = static_cast<uint16_t>(std::strtoul(text + digits + 1, nullptr, 16));
  return true;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

SocketOwners::~SocketOwners() {
  if (diag_ >= 0) close(diag_);
}

int SocketOwners::DiagInode(bool ipv6, const uint8_t* local, uint16_t local_port,
                            const uint8_t* remote, uint16_t remote_port, uint64_t* inode) {
  if (diag_refused_) return -1;
  if (diag_ < 0) {
    // Opened by the thread that asks: the socket queries its namespace.
    diag_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    const timeval patience{1, 0};
    if (diag_ < 0 || setsockopt(diag_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) {
      diag_refused_ = true;
      return -1;
    }
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = ++diag_sequence_;
  query.request.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(local_port);
  query.request.id.idiag_dport = htons(remote_port);
  if (ipv6) {
    std::memcpy(query.request.id.idiag_src, local, 16);
    std::memcpy(query.request.id.idiag_dst, remote, 16);
  } else {
    uint32_t value = 0;
    std::memcpy(&value, local, 4);
    query.request.id.idiag_src[0] = htonl(value);
    std::memcpy(&value, remote, 4);
    query.request.id.idiag_dst[0] = htonl(value);
  }
  query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag_, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof query)) {
    diag_refused_ = true;
    return -1;
  }
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t n = recv(diag_, answer, sizeof answer, 0);
    if (n < 0) {
      diag_refused_ = true;  // no answer in time: the tables answer from now on
      return -1;
    }
    int left = static_cast<int>(n);  // signed: the last message may end unaligned
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); winemu::NetlinkMessageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != diag_sequence_) continue;  // a late answer to a query given up
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (error == ENOENT) return 0;
        diag_refused_ = error == EOPNOTSUPP || error == EPERM || error == EINVAL;
        return -1;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return -1;
      }
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (message->idiag_inode == 0) return 0;
      *inode = message->idiag_inode;
      return 1;
    }
  }
}

bool SocketOwners::FindInode(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                             const uint8_t* remote, uint16_t remote_port, bool listener,
                             uint64_t* inode) {
  if (protocol == 6) {
    static const uint8_t kNone[16] = {};
    const int found = DiagInode(ipv6, local, local_port, listener ? kNone : remote,
                                listener ? 0 : remote_port, inode);
    if (found >= 0) return found == 1;
  }
  if (TableInode(protocol, ipv6, local, local_port, remote, remote_port, listener, inode)) {
    return true;
  }
  if (ipv6) return false;
  // ::ffff:a.b.c.d in network order; the unspecified address stays ::.
  uint8_t mapped_local[16] = {}, mapped_remote[16] = {};
  for (auto [from, to] : {std::pair{local, mapped_local}, std::pair{remote, mapped_remote}}) {
    uint32_t value = 0;
    std::memcpy(&value, from, 4);
    if (value == 0) continue;
    to[10] = to[11] = 0xff;
    value = htonl(value);
    std::memcpy(to + 12, &value, 4);
  }
  return TableInode(protocol, true, mapped_local, local_port, mapped_remote, remote_port, listener,
                    inode);
}

bool SocketOwners::TableInode(uint8_t protocol, bool ipv6, const uint8_t* local,
                              uint16_t local_port, const uint8_t* remote, uint16_t remote_port,
                              bool listener, uint64_t* inode) {
  const char* name = protocol == 6 ? (ipv6 ? "tcp6" : "tcp") : (ipv6 ? "udp6" : "udp");
  const std::string path = std::string("/proc/thread-self/net/") + name;
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  const size_t bytes = ipv6 ? 16 : 4;
  char line[512];
  bool found = false;
  (void)!std::fgets(line, sizeof line, file);  // the heading
  while (!found && std::fgets(line, sizeof line, file) != nullptr) {
    char local_text[64], remote_text[64];
    unsigned state = 0;
    unsigned long long node = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %*s %*s %llu", local_text, remote_text,
                    &state, &node) != 4) {
      continue;
    }
    uint8_t l[16], r[16];
    uint16_t lp = 0, rp = 0;
    if (!ParseAddress(local_text, ipv6, l, &lp) || !ParseAddress(remote_text, ipv6, r, &rp)) {
      continue;
    }
    if (lp != local_port || node == 0) continue;
    const bool local_matches = std::memcmp(l, local, bytes) == 0 || AllZero(l, bytes);
    if (!local_matches) continue;
    if (listener) {
      // A listening TCP socket (state 10), or an unconnected UDP one.
      if (!AllZero(r, bytes) || rp != 0 || (protocol == 6 && state != 10)) continue;
    } else if (std::memcmp(r, remote, bytes) != 0 || rp != remote_port) {
      continue;
    }
    *inode = node;
    found = true;
  }
  std::fclose(file);
  return found;
}

bool SocketOwners::ScanProcess(uint32_t pid) {
  return ForEachDescriptorTarget(static_cast<int>(pid), [&](std::string_view target) {
    constexpr std::string_view kSocket = "socket:[";
    if (target.size() <= kSocket.size() + 1 || target.substr(0, kSocket.size()) != kSocket ||
        target.back() != ']') {
      return;
    }
    unsigned long long inode = 0;
    const char* begin = target.data() + kSocket.size();
    const char* end = target.data() + target.size() - 1;
    const auto parsed = std::from_chars(begin, end, inode);
    if (parsed.ec == std::errc() && parsed.ptr == end) inode_owner_.emplace(inode, pid);
  });
}

void SocketOwners::Rescan(uint64_t wanted) {
  inode_owner_.clear();
  std::vector<int> pids;
  ForEachProcessId([&pids](int pid) { pids.push_back(pid); });
  // Processes that were not there at the last scan first: the socket of a
  // short-lived process is then found while it still lives.
  std::stable_partition(pids.begin(), pids.end(),
                        [this](int pid) { return known_pids_.count(pid) == 0; });
  known_pids_.clear();
  known_pids_.insert(pids.begin(), pids.end());
  for (const int pid : pids) {
    (void)ScanProcess(static_cast<uint32_t>(pid));
    if (wanted != 0 && inode_owner_.count(wanted) != 0) return;
  }
}

void SocketOwners::Prime() { Rescan(0); }

bool SocketOwners::ScanNewestProcesses(uint64_t wanted) {
  // The id the kernel handed out last: a socket seen just now most likely
  // belongs to a process started just now.
  char text[32] = {};
  FILE* file = std::fopen("/proc/sys/kernel/ns_last_pid", "re");
  if (file == nullptr) return false;
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  const long last = std::strtol(text, nullptr, 10);
  std::unordered_set<int> scanned;
  for (long id = last; id > 0 && id > last - kNewestProcesses; --id) {
    // Threads take ids from the same counter and /proc answers for them
    // too, with their process's descriptors: the owner is the process.
    const int process = ThreadGroupOf(static_cast<int>(id));
    if (process <= 0 || !scanned.insert(process).second) continue;
    (void)ScanProcess(static_cast<uint32_t>(process));
    if (inode_owner_.count(wanted) != 0) return true;
  }
  return false;
}

bool SocketOwners::OwnerOf(uint64_t inode, uint32_t* pid) {
  if (inode_owner_.size() > 100000) inode_owner_.clear();  // sockets long gone
  auto it = inode_owner_.find(inode);
  if (it == inode_owner_.end()) {
    // A socket new since the last scan: the recent owners first, then
    // every process.
    for (uint32_t recent : recent_owners_) (void)ScanProcess(recent);
    it = inode_owner_.find(inode);
    if (it == inode_owner_.end() && ScanNewestProcesses(inode)) it = inode_owner_.find(inode);
    if (it == inode_owner_.end()) {
      Rescan(inode);
      it = inode_owner_.find(inode);
      if (it == inode_owner_.end()) return false;
    }
  }
  *pid = it->second;
  std::erase(recent_owners_, *pid);
  recent_owners_.insert(recent_owners_.begin(), *pid);
  if (recent_owners_.size() > 8) recent_owners_.pop_back();
  return true;
}

bool SocketOwners::Find(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                        const uint8_t* remote, uint16_t remote_port, uint32_t* pid) {
  uint64_t inode = 0;
  if (FindInode(protocol, ipv6, local, local_port, remote, remote_port, false, &inode) &&
      OwnerOf(inode, pid)) {
    return true;
  }
  return FindInode(protocol, ipv6, local, local_port, remote, remote_port, true, &inode) &&
         OwnerOf(inode, pid);
}

}  // namespace winemu

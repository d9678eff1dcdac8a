#include "Kernel/Host/socket_owners.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace driverhost {

namespace {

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

bool SocketOwners::FindInode(uint8_t protocol, bool ipv6, const uint8_t* local, uint16_t local_port,
                             const uint8_t* remote, uint16_t remote_port, bool listener,
                             uint64_t* inode) {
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

void SocketOwners::Rescan() {
  inode_owner_.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != 0) continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 8) continue;
      target[n] = 0;
      unsigned long long inode = 0;
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1) {
        inode_owner_.emplace(inode, static_cast<uint32_t>(pid));
      }
    }
    closedir(fds);
  }
  closedir(proc);
}

bool SocketOwners::OwnerOf(uint64_t inode, uint32_t* pid) {
  auto it = inode_owner_.find(inode);
  if (it == inode_owner_.end()) {
    Rescan();  // a socket new since the last scan
    it = inode_owner_.find(inode);
    if (it == inode_owner_.end()) return false;
  }
  *pid = it->second;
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

}  // namespace driverhost

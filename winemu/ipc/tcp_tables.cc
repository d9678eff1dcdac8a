/*
 * Builds a Windows TCP table from what Linux shows under /proc. GetExtendedTcpTable checks its
 * arguments, parses the socket listing twice into TcpSocket records, joins the two readings,
 * filters them by table class, sorts them if asked and turns them into rows, which CopyRows writes
 * behind a row count. For the owner classes the socket inode is the link to a process: the listing
 * gives it for a socket, and the descriptor links of a process name the same number.
 */
#include "winemu/ipc/tcp_tables.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace winemu {
namespace {

constexpr uint32_t kLinuxInet6 = 10;

// One socket of the kernel's table, addresses as the rows hold them.
struct TcpSocket {
  // In an IPv4 record the last 12 bytes stay zero. The join in GetExtendedTcpTable compares all
  // 16, so they must not hold leftovers.
  uint8_t local[16] = {};
  uint16_t localPort = 0;  // host order
  uint8_t remote[16] = {};
  uint16_t remotePort = 0;
  DWORD state = 0;
  uint64_t inode = 0;
};

// Takes the kernel's state numbers, which differ from the Windows ones: 10 is a listening socket
// here and becomes 2. 12 is a second kernel state for a handshake in progress, so it shares the
// result of 3. An unlisted number still gives a row, as DELETE_TCB.
DWORD StateOf(unsigned linux_state) {
  switch (linux_state) {
    case 1:
      return MIB_TCP_STATE_ESTAB;
    case 2:
      return MIB_TCP_STATE_SYN_SENT;
    case 3:
    case 12:
      return MIB_TCP_STATE_SYN_RCVD;
    case 4:
      return MIB_TCP_STATE_FIN_WAIT1;
    case 5:
      return MIB_TCP_STATE_FIN_WAIT2;
    case 6:
      return MIB_TCP_STATE_TIME_WAIT;
    case 7:
      return MIB_TCP_STATE_CLOSED;
    case 8:
      return MIB_TCP_STATE_CLOSE_WAIT;
    case 9:
      return MIB_TCP_STATE_LAST_ACK;
    case 10:
      return MIB_TCP_STATE_LISTEN;
    case 11:
      return MIB_TCP_STATE_CLOSING;
    default:
      return MIB_TCP_STATE_DELETE_TCB;
  }
}

// "0100007F:1F90": the address words as the kernel prints them (each the
// hexadecimal of the word in memory) and the port in host order.
bool ParseEndpoint(const std::string& text, bool ipv6, uint8_t* address, uint16_t* port) {
  const size_t colon = text.find(':');
  const size_t digits = ipv6 ? 32 : 8;
  // The colon must come right after the address digits. This rejects an address of the other
  // family and guarantees the 8 characters that each copy below takes.
  if (colon != digits) return false;
  for (size_t word = 0; word < digits / 8; ++word) {
    char chunk[9] = {};
    std::memcpy(chunk, text.data() + word * 8, 8);
    char* end = nullptr;
    const uint32_t value = static_cast<uint32_t>(std::strtoul(chunk, &end, 16));
    if (end != chunk + 8) return false;
    std::memcpy(address + word * 4, &value, 4);
  }
  char* end = nullptr;
  // The port is printed as a plain number and needs no swap: 1F90 is 8080. Missing digits,
  // trailing text or a value above 16 bits reject the endpoint.
  const unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 16);
  if (end == text.c_str() + colon + 1 || *end != '\0' || value > 0xFFFF) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Appends to `out` and fails only when the listing cannot be opened. A line that does not parse is
// skipped, so it does not cost the caller the rest of the table.
bool ReadSockets(bool ipv6, std::vector<TcpSocket>& out) {
  std::ifstream file(ipv6 ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/tcp");
  if (!file) return false;
  std::string line;
  std::getline(file, line);  // the column titles
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    // Fields are split at blanks, so values the kernel joins with a colon, such as the two queue
    // sizes, count as one field. That makes the inode the tenth.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    TcpSocket socket;
    if (!ParseEndpoint(local, ipv6, socket.local, &socket.localPort) ||
        !ParseEndpoint(remote, ipv6, socket.remote, &socket.remotePort)) {
      continue;
    }
    // The state is hexadecimal, unlike the inode: a listening socket shows 0A, which must be read
    // as 10.
    socket.state = StateOf(static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16)));
    socket.inode = std::strtoull(inode.c_str(), nullptr, 10);
    out.push_back(socket);
  }
  return true;
}

// Socket inode -> pid, from the descriptors of every process we can see.
std::map<uint64_t, DWORD> SocketOwners() {
  std::map<uint64_t, DWORD> owners;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return owners;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Only names that are numbers throughout are processes; /proc holds other entries too.
    if (end == entry->d_name || *end != '\0') continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // The process may have ended since the listing, or its descriptors may be closed to us; its
    // sockets then stay without an owner.
    if (fds == nullptr) continue;
    while (const dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64] = {};
      const std::string link = fd_dir + "/" + fd->d_name;
      // readlink adds no terminator. The zeroed buffer and the byte held back supply the one
      // sscanf needs.
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      unsigned long long inode = 0;
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1) {
        // emplace keeps the first entry, so a socket shared by several processes, as after a fork,
        // belongs to the one /proc lists first.
        owners.emplace(inode, static_cast<DWORD>(pid));
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

bool Selected(TCP_TABLE_CLASS table_class, DWORD state) {
  const bool listening = state == MIB_TCP_STATE_LISTEN;
  switch (table_class) {
    case TCP_TABLE_BASIC_LISTENER:
    case TCP_TABLE_OWNER_PID_LISTENER:
      return listening;
    case TCP_TABLE_BASIC_CONNECTIONS:
    case TCP_TABLE_OWNER_PID_CONNECTIONS:
      return !listening;
    default:
      // Reached for the two ALL classes; the caller has already refused the module classes and
      // unknown values.
      return true;
  }
}

// Addresses are in network order, so comparing bytes sorts them by value. Ports are compared in
// host order, before NetworkPort swaps them: 80 comes before 256, though their swapped values are
// 20480 and 1.
bool SocketBefore(const TcpSocket& a, const TcpSocket& b, bool ipv6) {
  const size_t bytes = ipv6 ? 16 : 4;
  if (const int c = std::memcmp(a.local, b.local, bytes); c != 0) return c < 0;
  if (a.localPort != b.localPort) return a.localPort < b.localPort;
  if (const int c = std::memcmp(a.remote, b.remote, bytes); c != 0) return c < 0;
  return a.remotePort < b.remotePort;
}

// Swaps the two bytes: 8080 is 0x1F90 and gives 0x901F. The inner cast drops what the left shift
// pushes above 16 bits, so the upper half of the DWORD is zero.
DWORD NetworkPort(uint16_t port) {
  return static_cast<DWORD>(static_cast<uint16_t>((port >> 8) | (port << 8)));
}

// The fields both IPv4 row layouts share.
template <typename Row>
Row Ipv4Row(const TcpSocket& s) {
  Row row{};
  row.dwState = s.state;
  std::memcpy(&row.dwLocalAddr, s.local, 4);
  row.dwLocalPort = NetworkPort(s.localPort);
  std::memcpy(&row.dwRemoteAddr, s.remote, 4);
  row.dwRemotePort = NetworkPort(s.remotePort);
  return row;
}

// Rows of room beyond the rows listed that a too-small buffer is told to
// have, so that a table that grows between the two calls of a caller
// still fits.
constexpr size_t kSpareRows = 64;

// Writes the row count and then the rows without a gap. Three 20-byte rows need 4 + 60 = 64 bytes;
// a smaller buffer is told 64 + 64 * 20 = 1344, yet one of exactly 64 is accepted. `*size` is not
// read when `table` is null, and on success it becomes the bytes used.
template <typename Row>
DWORD CopyRows(const std::vector<Row>& rows, void* table, DWORD* size) {
  const size_t needed = sizeof(DWORD) + rows.size() * sizeof(Row);
  if (table == nullptr || *size < needed) {
    *size = static_cast<DWORD>(needed + kSpareRows * sizeof(Row));
    return ERROR_INSUFFICIENT_BUFFER;
  }
  const auto count = static_cast<DWORD>(rows.size());
  auto* bytes = static_cast<uint8_t*>(table);
  std::memcpy(bytes, &count, sizeof count);
  if (!rows.empty()) std::memcpy(bytes + sizeof count, rows.data(), rows.size() * sizeof(Row));
  *size = static_cast<DWORD>(needed);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD GetExtendedTcpTable(void* table, DWORD* size, bool order, uint32_t family,
                          TCP_TABLE_CLASS table_class, uint32_t reserved) {
  if (size == nullptr || reserved != 0) return ERROR_INVALID_PARAMETER;
  const bool ipv6 = family == kTcpFamilyInet6 || family == kLinuxInet6;
  if (!ipv6 && family != kTcpFamilyInet) return ERROR_INVALID_PARAMETER;
  // Must come before the range check below, which lets these classes pass.
  if (table_class >= TCP_TABLE_OWNER_MODULE_LISTENER && table_class <= TCP_TABLE_OWNER_MODULE_ALL) {
    return ERROR_NOT_SUPPORTED;
  }
  if (table_class > TCP_TABLE_OWNER_MODULE_ALL) return ERROR_INVALID_PARAMETER;
  const bool basic = table_class <= TCP_TABLE_BASIC_ALL;
  if (basic && ipv6) return ERROR_INVALID_PARAMETER;

  // The kernel lists its table bucket by bucket without holding it still,
  // so a socket can be missed while others come and go: two readings are
  // joined, the later one's state winning, into one view.
  std::vector<TcpSocket> earlier;
  std::vector<TcpSocket> sockets;
  if (!ReadSockets(ipv6, earlier) || !ReadSockets(ipv6, sockets)) return ERROR_GEN_FAILURE;
  const auto key = [](const TcpSocket& s) {
    return std::make_tuple(std::string(reinterpret_cast<const char*>(s.local), 16), s.localPort,
                           std::string(reinterpret_cast<const char*>(s.remote), 16), s.remotePort);
  };
  // A socket is identified by its two endpoints, not its state: one seen as SYN_SENT and then as
  // ESTAB is listed once, as ESTAB. Sockets with equal endpoints within the later reading all
  // stay, since only rows of the earlier one are tested.
  std::set<decltype(key(TcpSocket{}))> later;
  for (const TcpSocket& s : sockets) later.insert(key(s));
  for (const TcpSocket& s : earlier) {
    if (later.count(key(s)) == 0) sockets.push_back(s);
  }
  // Filtering waits until after the join, so that an outdated state from the earlier reading
  // cannot bring back a socket whose later state is not selected.
  sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                               [&](const TcpSocket& s) { return !Selected(table_class, s.state); }),
                sockets.end());
  if (order) {
    std::stable_sort(
        sockets.begin(), sockets.end(),
        [ipv6](const TcpSocket& a, const TcpSocket& b) { return SocketBefore(a, b, ipv6); });
  }
  std::map<uint64_t, DWORD> owners;
  // Walking every process's descriptors is costly, and the basic rows have no field for a pid.
  if (!basic) owners = SocketOwners();
  auto owner_of = [&](const TcpSocket& s) -> DWORD {
    // Inode 0 marks a socket no descriptor refers to, such as one in TIME_WAIT.
    if (s.inode == 0) return 0;
    const auto found = owners.find(s.inode);
    return found == owners.end() ? 0 : found->second;
  };

  if (basic) {
    std::vector<MIB_TCPROW> rows;
    for (const TcpSocket& s : sockets) rows.push_back(Ipv4Row<MIB_TCPROW>(s));
    return CopyRows(rows, table, size);
  }
  if (!ipv6) {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    for (const TcpSocket& s : sockets) {
      rows.push_back(Ipv4Row<MIB_TCPROW_OWNER_PID>(s));
      rows.back().dwOwningPid = owner_of(s);
    }
    return CopyRows(rows, table, size);
  }
  std::vector<MIB_TCP6ROW_OWNER_PID> rows;
  for (const TcpSocket& s : sockets) {
    // The zeroed row leaves both scope ids 0, as the listing is not read for them.
    MIB_TCP6ROW_OWNER_PID row{};
    std::memcpy(row.ucLocalAddr, s.local, 16);
    row.dwLocalPort = NetworkPort(s.localPort);
    std::memcpy(row.ucRemoteAddr, s.remote, 16);
    row.dwRemotePort = NetworkPort(s.remotePort);
    row.dwState = s.state;
    row.dwOwningPid = owner_of(s);
    rows.push_back(row);
  }
  return CopyRows(rows, table, size);
}

}  // namespace winemu

#include "driverlink/tcp_watcher.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <tuple>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/completion_port.h"
#include "driverlink/driver_state.h"
#include "driverlink/entry_kinds.h"
#include "driverlink/kernel_commands.h"
#include "winemu/ipc/tcp_tables.h"

namespace TCPWatcher {
namespace {

std::atomic<AnswerSender> g_sender{nullptr};

uint16_t HostPort(winemu::DWORD network_port) {
  const auto port = static_cast<uint16_t>(network_port);
  return static_cast<uint16_t>((port >> 8) | (port << 8));
}

uint32_t HostValue(winemu::DWORD network_address) { return __builtin_bswap32(network_address); }

uint32_t Word(const uint8_t* bytes, size_t index) {
  return wire::Load<uint32_t>(bytes + sizeof(uint32_t) * index);
}

auto OrderKey(const EstablishedConnection& c) {
  return std::make_tuple(c.ipv6, static_cast<uint32_t>(c.localPort) * 65536u + c.remotePort);
}

// One table into `buffer`: the first call with `first_size` bytes, one
// more at the size the system reports. -5 (traced with the system code) or
// -6.
NimboStatus ReadTable(uint32_t family, winemu::TCP_TABLE_CLASS table_class, size_t first_size,
                      std::vector<uint8_t>& buffer) {
  buffer.assign(first_size, 0);
  auto size = static_cast<winemu::DWORD>(buffer.size());
  winemu::DWORD result =
      winemu::GetExtendedTcpTable(buffer.data(), &size, true, family, table_class, 0);
  if (result == winemu::ERROR_INSUFFICIENT_BUFFER) {
    try {
      buffer.assign(size, 0);
    } catch (const std::bad_alloc&) {
      TK_TRACE_CLEANUP(kStatusOutOfMemory);
      return kStatusOutOfMemory;
    }
    result = winemu::GetExtendedTcpTable(buffer.data(), &size, true, family, table_class, 0);
  }
  if (result != winemu::ERROR_SUCCESS) {
    TK_LOG(kLogError, "Function returned error status (%s) because of system status (%d/%s)",
           NimboStatusToString(kStatusExternalFailure), static_cast<int>(result),
           Logging::SystemStatusText(result));
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

}  // namespace

bool operator<(const EstablishedConnection& a, const EstablishedConnection& b) {
  if (OrderKey(a) != OrderKey(b)) return OrderKey(a) < OrderKey(b);
  if (!a.ipv6) {
    const uint64_t left = (uint64_t{Word(a.localAddress, 0)} << 32) | Word(a.remoteAddress, 0);
    const uint64_t right = (uint64_t{Word(b.localAddress, 0)} << 32) | Word(b.remoteAddress, 0);
    return left < right;
  }
  for (size_t i = 0; i < 8; ++i) {
    const uint32_t left = i < 4 ? Word(a.localAddress, i) : Word(a.remoteAddress, i - 4);
    const uint32_t right = i < 4 ? Word(b.localAddress, i) : Word(b.remoteAddress, i - 4);
    if (left != right) return left < right;
  }
  return false;
}

bool operator==(const EstablishedConnection& a, const EstablishedConnection& b) {
  return !(a < b) && !(b < a);
}

NimboStatus ReadEstablishedConnections(std::vector<EstablishedConnection>& out) {
  out.clear();
  std::vector<uint8_t> buffer;
  TK_RETURN_IF_ERROR(
      ReadTable(winemu::kTcpFamilyInet, winemu::TCP_TABLE_BASIC_CONNECTIONS, 24, buffer));
  winemu::DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  for (winemu::DWORD i = 0; i < count; ++i) {
    winemu::MIB_TCPROW row;
    std::memcpy(&row, buffer.data() + 4 + i * sizeof row, sizeof row);
    if (row.dwState != winemu::MIB_TCP_STATE_ESTAB) continue;
    EstablishedConnection c;
    c.localPort = HostPort(row.dwLocalPort);
    c.remotePort = HostPort(row.dwRemotePort);
    const uint32_t local = HostValue(row.dwLocalAddr);
    const uint32_t remote = HostValue(row.dwRemoteAddr);
    std::memcpy(c.localAddress, &local, 4);
    std::memcpy(c.remoteAddress, &remote, 4);
    out.push_back(c);
  }
  TK_RETURN_IF_ERROR(
      ReadTable(winemu::kTcpFamilyInet6, winemu::TCP_TABLE_OWNER_PID_CONNECTIONS, 60, buffer));
  std::memcpy(&count, buffer.data(), sizeof count);
  for (winemu::DWORD i = 0; i < count; ++i) {
    winemu::MIB_TCP6ROW_OWNER_PID row;
    std::memcpy(&row, buffer.data() + 4 + i * sizeof row, sizeof row);
    if (row.dwState != winemu::MIB_TCP_STATE_ESTAB) continue;
    EstablishedConnection c;
    c.ipv6 = true;
    c.localPort = HostPort(row.dwLocalPort);
    c.remotePort = HostPort(row.dwRemotePort);
    std::memcpy(c.localAddress, row.ucLocalAddr, 16);
    std::memcpy(c.remoteAddress, row.ucRemoteAddr, 16);
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return kStatusSuccess;
}

void OnTcpQuery(const uint8_t* body, uint64_t /*context*/) {
  if (body == nullptr || Highreed::State().stopping.load()) return;
  const auto* query = wire::BodyAs<wire::TcpConnectionsQueryBody>(body, wire::kBodySize);
  if (query->head.type != wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST) return;
  std::vector<EstablishedConnection> established;
  if (ReadEstablishedConnections(established) != kStatusSuccess) return;
  const uint32_t count = query->count;
  if (count < 1 || count > wire::kMaxTcpQueryRecords) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  std::vector<wire::TcpConnectionRecord> closed;
  for (uint32_t i = 0; i < count; ++i) {
    const wire::TcpConnectionRecord& record = query->records[i];
    EstablishedConnection c;
    c.ipv6 = record.is_ipv6 != 0;
    c.localPort = record.local_port;
    c.remotePort = record.remote_port;
    std::memcpy(c.localAddress, record.local_address, c.ipv6 ? 16 : 4);
    std::memcpy(c.remoteAddress, record.remote_address, c.ipv6 ? 16 : 4);
    const auto found = std::lower_bound(established.begin(), established.end(), c);
    if (found == established.end() || !(*found == c)) closed.push_back(record);
  }
  if (closed.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return;
  }
  const size_t records_bytes = closed.size() * sizeof closed[0];
  std::vector<uint8_t> answer(
      wire::kMinCommandSize + sizeof(wire::ClosedConnectionsHead) + records_bytes, 0);
  wire::Store(answer.data(), wire::KernelCommandHeader{wire::kCommandHeaderWord,
                                                       KernelComms::ReportClosedConnections,
                                                       wire::kClosedConnectionsPayloadSize});
  const std::span<uint8_t> payload =
      wire::TailOf<wire::KernelCommandHeader>(answer.data(), answer.size());
  wire::Store(payload.data(), wire::ClosedConnectionsHead{static_cast<uint32_t>(closed.size())});
  std::memcpy(wire::TailOf<wire::ClosedConnectionsHead>(payload.data(), payload.size()).data(),
              closed.data(), records_bytes);
  const AnswerSender sender = g_sender.load();
  // The driver's answer changes nothing here: it asks again next period.
  (void)(sender != nullptr ? sender(answer.data(), static_cast<uint32_t>(answer.size()))
                           : KernelComms::SendKernelCommandEx(
                                 answer.data(), static_cast<uint32_t>(answer.size())));
}

void EnsureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (Kernel::SubscribeKind(Kernel::kEntryConnectionQuery, &OnTcpQuery, 0) != kStatusSuccess) {
      TK_TRACE_CLEANUP(kStatusInvalidInput);
    }
  });
}

// A seam for tests only; the program answers through the driver command.
void SetAnswerSender(AnswerSender sender) { g_sender.store(sender); }

}  // namespace TCPWatcher

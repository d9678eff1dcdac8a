#include "driverlink/translation/network_events.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Kernel/WinDriver/wire/http_head.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "core/caches/block_pool.h"
#include "core/logging/logging.h"
#include "document/addresses/address_text.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/translation/call_stacks.h"
#include "driverlink/translation/entry_body.h"
#include "driverlink/translation/process_events.h"
#include "platform/process/process_image_paths.h"
#include "winemu/base/clock.h"

namespace Kernel {
namespace {

constexpr int32_t kTransportTcp = 1;
constexpr int32_t kTransportUdp = 2;
constexpr int32_t kTransportIcmp = 3;
constexpr int32_t kTransportIcmpv6 = 4;

constexpr uint32_t kProtocolIcmp = 1;
constexpr uint32_t kProtocolIcmpv6 = 2;
[[maybe_unused]] constexpr uint32_t kProtocolUdp = 3;  // the range check names it only
constexpr uint32_t kProtocolTcp = 4;

constexpr uint32_t kKindEstablished = 1;
constexpr uint32_t kKindEnded = 2;
constexpr uint32_t kKindHttp = 4;

constexpr uint32_t kInbound = 1;
constexpr uint32_t kOutbound = 2;

WString WideAscii(std::string_view text) { return WString(text.begin(), text.end()); }

// The opcode (IPv4, IPv6) and transport code of an established flow.
struct FlowCodes {
  int32_t v4;
  int32_t v6;
  int32_t transport;
};

bool EstablishedCodes(uint32_t direction, uint32_t protocol, FlowCodes& out) {
  static constexpr FlowCodes kOutboundCodes[] = {{21, 21, kTransportIcmp},
                                                 {63, 63, kTransportIcmpv6},
                                                 {20, 62, kTransportUdp},
                                                 {12, 55, kTransportTcp}};
  static constexpr FlowCodes kInboundCodes[] = {{19, 19, kTransportIcmp},
                                                {61, 61, kTransportIcmpv6},
                                                {18, 60, kTransportUdp},
                                                {15, 57, kTransportTcp}};
  if (protocol < kProtocolIcmp || protocol > kProtocolTcp) return false;
  if (direction == kOutbound) {
    out = kOutboundCodes[protocol - 1];
  } else if (direction == kInbound) {
    out = kInboundCodes[protocol - 1];
  } else {
    out = {0, 0, 0};
  }
  return true;
}

}  // namespace

WString Ipv4ValueText(uint32_t value) {
  // The four numbers written straight into the text's one allocation.
  char16_t text[16];
  size_t used = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (value >> shift) & 0xFF;
    if (part >= 100) text[used++] = static_cast<char16_t>(u'0' + part / 100);
    if (part >= 10) text[used++] = static_cast<char16_t>(u'0' + part / 10 % 10);
    text[used++] = static_cast<char16_t>(u'0' + part % 10);
    if (shift != 0) text[used++] = u'.';
  }
  return WString(text, used);
}

WString Ipv6Text(const uint8_t* address) {
  char text[StringLib::kIpv6TextBufferSize] = {};
  if (StringLib::Ipv6ToText(address, text, sizeof text) != kStatusSuccess) return WString();
  return WideAscii(text);
}

WString CompleteMessagePath(const char16_t* field, size_t chars, bool truncated,
                            uint32_t full_length, uint64_t key) {
  WString path(field, std::find(field, field + chars, u'\0'));
  std::u16string full;
  if (KernelComms::CompletePath(path.c_str(), truncated, full_length, key, full) ==
      kStatusSuccess) {
    path = std::move(full);
  }
  WString dos;
  if (!path.empty() && path[0] == u'\\' &&
      PlatformProcesses::NativePathToDosPath(path, dos) == kStatusSuccess) {
    return dos;
  }
  return path;
}

NimboStatus BuildNetworkEvent(const KernelQueueEntry* entry, std::shared_ptr<NetworkEvent>& out) {
  out.reset();
  if (entry == nullptr || entry->payload.size() < PayloadSize(kEntryNetwork)) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  const auto body = EntryBody<wire::NetworkBody>(entry->payload);
  auto event = BlockPool::MakeShared<NetworkEvent>(true);
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  event->SetTimestamp(entry->kernelTime);
  if (body.process_id == OwnProcessId()) {
    TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
    return kStatusProcessIsTrusted;
  }
  const bool ipv6 = body.is_ipv6 != 0;
  const bool icmp = body.protocol == kProtocolIcmp || body.protocol == kProtocolIcmpv6;
  switch (body.event_kind) {
    case kKindEstablished: {
      FlowCodes codes{};
      if (!EstablishedCodes(body.direction, body.protocol, codes)) {
        TK_TRACE_CLEANUP(kStatusNotImplemented);
        return kStatusNotImplemented;
      }
      if (codes.transport != 0) {
        event->SetOpcode(ipv6 ? codes.v6 : codes.v4);
        event->TransportProtocol = codes.transport;
      }
      break;
    }
    case kKindEnded:
      if (body.protocol == kProtocolTcp) {
        event->SetOpcode(ipv6 ? 56 : 13);
        event->TransportProtocol = kTransportTcp;
        event->SetTotalInBytes64(static_cast<int64_t>(body.bytes_received));
        event->SetTotalOutBytes64(static_cast<int64_t>(body.bytes_sent));
      }
      break;
    case kKindHttp: {
      event->SetOpcode(ipv6 ? 59 : 17);
      event->TransportProtocol = kTransportTcp;
      const auto* head = reinterpret_cast<const char*>(body.http_head);
      const size_t length =
          std::find(head, head + wire::kHttpHeadBytes, '\0') - head;  // up to its terminator
      // The driver masks credential values; a head that still holds one
      // is masked here, so no value reaches the event.
      event->SetHttpRequest(wire::MaskHttpCredentials(std::string_view(head, length)));
      event->SetHttpRequestSize(body.http_copied_length);
      break;
    }
    default:
      return kStatusNotImplemented;
  }

  event->SetProcessPath(CompleteMessagePath(body.image_path, wire::kShortPathFieldChars,
                                            body.image_path_truncated_copy != 0,
                                            body.image_path_full_length, body.image_path_key));
  event->SetPid(body.process_id);
  event->SetConnectionId32(static_cast<int32_t>(static_cast<uint32_t>(body.reserved)));

  WString local;
  WString remote;
  if (ipv6) {
    local = Ipv6Text(body.local_address);
    remote = Ipv6Text(body.remote_address);
  } else {
    local = Ipv4ValueText(wire::Load<uint32_t>(body.local_address));
    remote = Ipv4ValueText(wire::Load<uint32_t>(body.remote_address));
  }
  const bool outbound = body.direction == kOutbound;
  WString& source = outbound ? local : remote;
  WString& destination = outbound ? remote : local;
  // Each text goes in twice: copied once, then moved.
  event->SetSourceAddress(source);
  event->SetSourceIpAddress(std::move(source));
  event->SetDestinationAddress(destination);
  event->SetDestinationIpAddress(std::move(destination));
  if (!icmp) {
    event->SetSourcePort32(outbound ? body.local_port : body.remote_port);
    event->SetDestinationPort32(outbound ? body.remote_port : body.local_port);
  }
  event->SetNetworkDirection(outbound ? "egress" : "ingress");
  const bool has_in = event->HasTotalInBytes64();
  const bool has_out = event->HasTotalOutBytes64();
  if (outbound) {
    if (has_in) event->SetDestinationBytes(event->GetTotalInBytes64());
    if (has_out) event->SetSourceBytes(event->GetTotalOutBytes64());
  } else {
    if (has_in) event->SetSourceBytes(event->GetTotalInBytes64());
    if (has_out) event->SetDestinationBytes(event->GetTotalOutBytes64());
  }
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus BuildImageLoadEvent(const KernelQueueEntry* entry,
                                std::shared_ptr<ImageLoadEvent>& out) {
  out.reset();
  if (entry == nullptr || entry->payload.size() < PayloadSize(kEntryImageLoad)) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  const auto body = EntryBody<wire::ImageLoadBody>(entry->payload);
  auto event = BlockPool::MakeShared<ImageLoadEvent>();
  event->SetEventCreated(winemu::GetSystemTimeAsFileTime());
  event->SetTimestamp(entry->kernelTime);
  if (body.process_id == OwnProcessId()) {
    TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
    return kStatusProcessIsTrusted;
  }
  // The kernel's form as it came, then the drive-letter form and its name.
  WString native(body.image_path,
                 std::find(body.image_path, body.image_path + wire::kPathFieldChars, u'\0'));
  std::u16string full;
  if (KernelComms::CompletePath(native.c_str(), body.image_path_truncated != 0,
                                body.image_path_full_length, body.image_path_key,
                                full) == kStatusSuccess) {
    native = full;
  }
  event->SetNativeImagePathFromKernel(native);
  WString path = native;
  WString dos;
  if (!path.empty() && path[0] == u'\\' &&
      PlatformProcesses::NativePathToDosPath(path, dos) == kStatusSuccess) {
    path = dos;
  }
  event->SetImagePath(path);
  const size_t slash = path.find_last_of(u"\\/");
  const WString name = slash == WString::npos ? path : path.substr(slash + 1);
  if (!name.empty()) {
    event->SetImageName(name);
  } else {
    TK_TRACE_SET(kStatusInvalidParameter);
  }
  event->SetPid(body.process_id);
  const bool driver = body.kernel_image != 0;
  event->SetIsDriver(driver);
  event->SetOpcode(driver ? 1 : 0);
  std::vector<std::string> evasions;
  DescribeTamperFlags(evasions, body.file_object_flags);
  if (!evasions.empty()) event->SetDefenseEvasions(evasions);
  if (body.file_creation_time != 0) {
    event->SetRelativeFileCreationTime(
        static_cast<double>(static_cast<int64_t>(entry->kernelTime - body.file_creation_time)) /
        1e7);
  }
  if (body.file_last_write_time != 0) {
    event->SetLastWriteTime(static_cast<int64_t>(body.file_last_write_time));
  }
  if (body.file_end_of_file != 0) event->SetDllSize(body.file_end_of_file);
  if (entry->proceedEvent) {
    // A further reference to the same wait object as the entry's and the
    // synchronous manager's.
    event->SetProceedEvent(entry->proceedEvent);
  }
  double renamed = 0;
  if (event->HasImagePath() && RelativeNameModifyTime(event->GetImagePath(), body.file_identity,
                                                      entry->kernelTime, renamed)) {
    event->SetRelativeFileNameModifyTime(renamed);
  }
  if (body.call_stack.frame_count != 0) {
    (void)SetStackCapture(*event, reinterpret_cast<const uint8_t*>(&body.call_stack),
                          sizeof body.call_stack);
  }
  out = std::move(event);
  return kStatusSuccess;
}

NimboStatus BuildNetworkEntry(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  std::shared_ptr<NetworkEvent> event;
  const NimboStatus status = BuildNetworkEvent(&entry, event);
  out = std::move(event);
  return status;
}

NimboStatus BuildImageLoadEntry(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  std::shared_ptr<ImageLoadEvent> event;
  const NimboStatus status = BuildImageLoadEvent(&entry, event);
  out = std::move(event);
  return status;
}

}  // namespace Kernel

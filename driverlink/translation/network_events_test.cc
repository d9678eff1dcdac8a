// The network and image-load builders on bodies laid out by the wire
// header: opcodes, transport codes and the source/destination sides of
// every flow kind, byte counts of a connection's end, the credential rule of
// captured HTTP heads, and the fields of image and driver loads (the
// proceed event shared with the queue entry, the call stack read where the
// layout puts its frame count).
#include "driverlink/translation/network_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Kernel/WinDriver/wire/http_head.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/events_intake_test_util.h"

namespace {

// All times in these tests are offsets from this value, in units of 100 nanoseconds, so 50000000
// less is 5 seconds earlier.
constexpr uint64_t kKernelTime = 133000000000000000ull;

// Gives the builders what the queue would give them, without the driver. The kind must belong to
// the type of the body: PayloadSize(kind) alone decides how many bytes are copied, so a kind with
// a larger body would read past the end of the one passed in.
template <typename Body>
Kernel::KernelQueueEntry EntryOf(const Body& body, uint32_t kind) {
  Kernel::KernelQueueEntry entry;
  entry.kind = kind;
  entry.kernelTime = body.head.time_stamp;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&body);
  // An entry holds the body from the end of its head.
  entry.payload.assign(bytes + sizeof(wire::BodyHead),
                       bytes + sizeof(wire::BodyHead) + Kernel::PayloadSize(kind));
  return entry;
}

// The local and remote endpoints are the same whatever the direction, so a test can tell from the
// event alone whether the builder swapped the sides. Direction 2 is outbound and 1 inbound;
// protocol 1 is ICMP, 2 ICMPv6, 3 UDP and 4 TCP. The body starts zeroed, so any field not set here
// reads as absent.
wire::NetworkBody Flow(uint32_t kind, uint32_t direction, uint32_t protocol, bool ipv6) {
  wire::NetworkBody body{};
  body.head.type = wire::ASYNC_NETWORK;
  body.head.time_stamp = kKernelTime;
  body.is_ipv6 = ipv6 ? 1 : 0;
  body.event_kind = kind;
  body.process_id = 4242;
  body.protocol = protocol;
  body.direction = direction;
  body.local_port = 50000;
  body.remote_port = 443;
  // The two families are stored differently: IPv6 as 16 bytes in written order, IPv4 as one native
  // 32-bit number in the first four bytes of the same field.
  if (ipv6) {
    const uint8_t local[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    std::memcpy(body.local_address, local, 16);
    std::memcpy(body.remote_address, remote, 16);
  } else {
    const uint32_t local = 0x0A000001;   // 10.0.0.1
    const uint32_t remote = 0xC0A80105;  // 192.168.1.5
    std::memcpy(body.local_address, &local, 4);
    std::memcpy(body.remote_address, &remote, 4);
  }
  // Filled for every kind, not just for a connection's end, so that an event without byte counts
  // shows the builder went by the kind and not by a zero count.
  body.bytes_sent = 1200;
  body.bytes_received = 34000;
  const std::u16string image = u"C:\\Tools\\client.exe";
  // Two bytes for each of the 19 characters; the zeroed rest of the field ends the string.
  std::memcpy(body.image_path, image.data(), image.size() * 2);
  return body;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed build is only
// recorded here and the test goes on. The loops over cases therefore check the pointer before they
// use it.
std::shared_ptr<NetworkEvent> BuildFlow(const wire::NetworkBody& body) {
  std::shared_ptr<NetworkEvent> event;
  const Kernel::KernelQueueEntry entry = EntryOf(body, Kernel::kEntryNetwork);
  EXPECT_EQ(Kernel::BuildNetworkEvent(&entry, event), kStatusSuccess);
  return event;
}

// The transport code follows the protocol alone (TCP 1, UDP 2, ICMP 3, ICMPv6 4), while the opcode
// also depends on the kind, the direction and the address family. Outbound TCP is 12 over IPv4 and
// 55 over IPv6, for example, and the end of a TCP connection is 13 or 56.
TEST(NetworkEventBuilder, EveryFlowKindGetsItsOpcodeTransportAndSides) {
  struct Case {
    const char* name;
    uint32_t kind, direction, protocol;
    bool ipv6;
    int32_t opcode, transport;
    // False for the two ICMP protocols: the body still holds port numbers, and the event must
    // leave them out.
    bool ports;
  };
  const Case cases[] = {
      {"outbound tcp v6", 1, 2, 4, true, 55, 1, true},
      {"outbound tcp v4", 1, 2, 4, false, 12, 1, true},
      {"inbound udp v4", 1, 1, 3, false, 18, 2, true},
      {"inbound udp v6", 1, 1, 3, true, 60, 2, true},
      {"outbound udp v6", 1, 2, 3, true, 62, 2, true},
      {"outbound icmp", 1, 2, 1, false, 21, 3, false},
      {"inbound icmpv6", 1, 1, 2, true, 61, 4, false},
      {"outbound icmpv6", 1, 2, 2, true, 63, 4, false},
      {"inbound tcp v4", 1, 1, 4, false, 15, 1, true},
      {"inbound tcp v6", 1, 1, 4, true, 57, 1, true},
      {"tcp end v4", 2, 2, 4, false, 13, 1, true},
      {"tcp end v6", 2, 1, 4, true, 56, 1, true},
      {"http v4", 4, 2, 4, false, 17, 1, true},
      {"http v6", 4, 2, 4, true, 59, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = BuildFlow(Flow(c.kind, c.direction, c.protocol, c.ipv6));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->GetOpcode(), c.opcode);
    EXPECT_EQ(event->TransportProtocol, c.transport);
    EXPECT_EQ(event->GetPid(), 4242u);
    EXPECT_EQ(event->GetProcessPath(), u"C:\\Tools\\client.exe");
    EXPECT_EQ(event->GetTimestamp(), kKernelTime);
    EXPECT_TRUE(event->HasConnectionId32());
    const bool outbound = c.direction == 2;
    const std::u16string local = c.ipv6 ? u"fd00::1" : u"10.0.0.1";
    const std::u16string remote = c.ipv6 ? u"2001:db8::9" : u"192.168.1.5";
    EXPECT_EQ(event->GetSourceAddress(), outbound ? local : remote);
    EXPECT_EQ(event->GetSourceIpAddress(), outbound ? local : remote);
    EXPECT_EQ(event->GetDestinationAddress(), outbound ? remote : local);
    EXPECT_EQ(event->GetDestinationIpAddress(), outbound ? remote : local);
    EXPECT_EQ(event->GetNetworkDirection(), outbound ? "egress" : "ingress");
    // Presence is checked apart from the value, since an ICMP event must have no port at all
    // rather than port 0.
    EXPECT_EQ(event->HasSourcePort32(), c.ports);
    EXPECT_EQ(event->HasDestinationPort32(), c.ports);
    if (c.ports) {
      EXPECT_EQ(event->GetSourcePort32(), outbound ? 50000u : 443u);
      EXPECT_EQ(event->GetDestinationPort32(), outbound ? 443u : 50000u);
    }
    // Only a connection's end carries byte counts.
    EXPECT_EQ(event->HasSourceBytes(), c.kind == 2);
  }
}

// Two pairs of counts with different viewpoints: the totals are in and out as this host sees them,
// while the source and destination counts follow the sides of the flow.
TEST(NetworkEventBuilder, AConnectionsEndCountsBytesFromTheSideThatSentThem) {
  const auto outbound = BuildFlow(Flow(2, 2, 4, false));
  EXPECT_EQ(outbound->GetTotalOutBytes64(), 1200);
  EXPECT_EQ(outbound->GetTotalInBytes64(), 34000);
  EXPECT_EQ(outbound->GetSourceBytes(), 1200);
  EXPECT_EQ(outbound->GetDestinationBytes(), 34000);
  // Inbound, the remote side is the source, so what this host received (34000) becomes the source
  // count and what it sent (1200) the destination count.
  const auto inbound = BuildFlow(Flow(2, 1, 4, false));
  EXPECT_EQ(inbound->GetSourceBytes(), 34000);
  EXPECT_EQ(inbound->GetDestinationBytes(), 1200);
}

// Each row breaks one condition of a flow that would otherwise build, so the status can be traced
// to that condition.
TEST(NetworkEventBuilder, UnsupportedKindsAndTheServicesOwnTrafficGiveNoEvent) {
  struct Case {
    const char* name;
    uint32_t kind, direction, protocol, pid;
    NimboStatus status;
  };
  const Case cases[] = {
      {"protocol 5", 1, 2, 5, 4242, kStatusNotImplemented},
      {"protocol 0", 1, 1, 0, 4242, kStatusNotImplemented},
      {"kind 3", 3, 2, 4, 4242, kStatusNotImplemented},
      {"kind 0", 0, 2, 4, 4242, kStatusNotImplemented},
      {"own process", 1, 2, 4, static_cast<uint32_t>(getpid()), kStatusProcessIsTrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::NetworkBody body = Flow(c.kind, c.direction, c.protocol, false);
    body.process_id = c.pid;
    const Kernel::KernelQueueEntry entry = EntryOf(body, Kernel::kEntryNetwork);
    std::shared_ptr<NetworkEvent> event;
    EXPECT_EQ(Kernel::BuildNetworkEvent(&entry, event), c.status);
    // The pointer starts out null, so this shows that a refused message publishes no event, not
    // even a partly filled one.
    EXPECT_FALSE(event);
  }
  std::shared_ptr<NetworkEvent> event;
  EXPECT_EQ(Kernel::BuildNetworkEvent(nullptr, event), kStatusInvalidInput);
  // A flow of an unknown direction still gives an event, without an opcode.
  const auto odd = BuildFlow(Flow(1, 3, 4, false));
  ASSERT_TRUE(odd);
  // The direction takes part in choosing the opcode, so 3 leaves it unset; the direction text has
  // no third form, and anything but 2 reads as ingress here.
  EXPECT_FALSE(odd->HasOpcode());
  EXPECT_EQ(odd->GetNetworkDirection(), "ingress");
}

TEST(NetworkEventBuilder, AnAddressValueIsWrittenFromItsMostSignificantByte) {
  EXPECT_EQ(Kernel::Ipv4ValueText(0x0A000001), u"10.0.0.1");
  EXPECT_EQ(Kernel::Ipv4ValueText(0x7F000001), u"127.0.0.1");
  EXPECT_EQ(Kernel::Ipv4ValueText(0xFFFFFFFF), u"255.255.255.255");
  // Every width of number, a zero digit inside one among them.
  EXPECT_EQ(Kernel::Ipv4ValueText(0x00000000), u"0.0.0.0");
  // Byte by byte: 0x64 is 100, 0x09 is 9, 0x63 is 99 and 0x0A is 10, which covers parts of one,
  // two and three digits.
  EXPECT_EQ(Kernel::Ipv4ValueText(0x6409630A), u"100.9.99.10");
  EXPECT_EQ(Kernel::Ipv4ValueText(0x69C80501), u"105.200.5.1");
}

// Heads as a capture could hand them over, and what the event keeps.
TEST(NetworkEventBuilder, HttpHeadsKeepHeaderNamesButNeverCredentialValues) {
  // `head` is the captured text and `kept` the exact text expected in the event, line ends and the
  // case of header names included.
  struct Case {
    const char* name;
    const char* head;
    const char* kept;
  };
  // A credential header matches by its whole name in any case, so X-Cookie and Cookies keep their
  // values. A folded value is masked line by line, each continuation becoming one space and the
  // mark, so that no part of it survives on the next line. The first line is skipped even when it
  // looks like a header.
  const Case cases[] = {
      {"authorization", "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: [redacted]\r\n\r\n"},
      {"every credential header, any case",
       "POST /x HTTP/1.1\nproxy-AUTHORIZATION: Bearer t0k\nCOOKIE: sid=1; a=2\n"
       "Set-Cookie: s=3\nAccept: */*\n\n",
       "POST /x HTTP/1.1\nproxy-AUTHORIZATION: [redacted]\nCOOKIE: [redacted]\n"
       "Set-Cookie: [redacted]\nAccept: */*\n\n"},
      {"folded value", "GET / HTTP/1.1\r\nCookie: a=1;\r\n  b=2\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nCookie: [redacted]\r\n [redacted]\r\nHost: h\r\n\r\n"},
      {"masked by the driver already", "GET / HTTP/1.1\r\nAuthorization: [redacted]\r\n\r\n",
       "GET / HTTP/1.1\r\nAuthorization: [redacted]\r\n\r\n"},
      {"cut off inside the value", "GET / HTTP/1.1\r\nAuthorization: Bearer abc",
       "GET / HTTP/1.1\r\nAuthorization: [redacted]"},
      {"look-alike names kept", "GET / HTTP/1.1\r\nX-Cookie: k\r\nCookies: c\r\n\r\n",
       "GET / HTTP/1.1\r\nX-Cookie: k\r\nCookies: c\r\n\r\n"},
      {"a request line is never a header", "Cookie: x HTTP/1.1\r\n\r\n",
       "Cookie: x HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::NetworkBody body = Flow(4, 2, 4, false);
    const size_t length = std::strlen(c.head);
    std::memcpy(body.http_head, c.head, length);
    // The head is copied without its terminator; this length tells the builder how much of the
    // field was captured.
    body.http_copied_length = static_cast<uint32_t>(length);
    const auto event = BuildFlow(body);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->GetHttpRequest(), c.kept);
    // The size stays that of the captured head even when masking changes the text. In the first
    // row an 18-character value becomes the 10-character mark, so the size is 8 more than the
    // length of the text kept.
    EXPECT_EQ(event->GetHttpRequestSize(), length);
    // The rule gives the same text when applied again.
    EXPECT_EQ(wire::MaskHttpCredentials(c.kept), c.kept);
  }
}

// Leaves the call stack, the file reference and the proceed event out, so that a test adds only
// the one it is about. The path is copied without a bound and must be shorter than the field,
// whose zeroed rest ends it.
wire::ImageLoadBody ImageLoad(const std::u16string& path, bool driver) {
  wire::ImageLoadBody body{};
  body.head.type = wire::ASYNC_IMAGE_LOAD;
  body.head.time_stamp = kKernelTime;
  body.process_id = 3100;
  std::memcpy(body.image_path, path.data(), path.size() * 2);
  body.kernel_image = driver ? 1 : 0;
  body.file_creation_time = kKernelTime - 50000000;  // 5 s before
  body.file_last_write_time = kKernelTime - 10;
  body.file_end_of_file = 81920;
  return body;
}

// A drive-letter path passes through unconverted, so the native and the final path are equal here.
// The opcode follows the driver flag: 0 for a library, 1 for a driver.
TEST(ImageLoadEventBuilder, ALoadCarriesItsPathsSizeTimesAndKind) {
  struct Case {
    const char* name;
    bool driver;
    int32_t opcode;
  };
  for (const Case& c : {Case{"library", false, 0}, Case{"driver", true, 1}}) {
    SCOPED_TRACE(c.name);
    const auto entry =
        EntryOf(ImageLoad(u"C:\\App\\plugin.dll", c.driver), Kernel::kEntryImageLoad);
    std::shared_ptr<ImageLoadEvent> event;
    ASSERT_EQ(Kernel::BuildImageLoadEvent(&entry, event), kStatusSuccess);
    EXPECT_EQ(event->GetNativeImagePathFromKernel(), u"C:\\App\\plugin.dll");
    EXPECT_EQ(event->GetImagePath(), u"C:\\App\\plugin.dll");
    EXPECT_EQ(event->GetImageName(), u"plugin.dll");
    EXPECT_EQ(event->GetPid(), 3100u);
    EXPECT_EQ(event->GetIsDriver(), c.driver);
    EXPECT_EQ(event->GetOpcode(), c.opcode);
    // The creation time becomes an age at load, 50000000 / 1e7 = 5.0 seconds, while the last write
    // time on the next line stays an absolute time.
    EXPECT_DOUBLE_EQ(event->GetRelativeFileCreationTime(), 5.0);
    EXPECT_EQ(event->GetLastWriteTime(), static_cast<int64_t>(kKernelTime - 10));
    EXPECT_EQ(event->GetDllSize(), 81920u);
    // The helper leaves the frame count at zero and the entry holds no wait, and both must show as
    // unset fields, not as empty values.
    EXPECT_FALSE(event->HasStackCapture());
    EXPECT_FALSE(event->HasProceedEvent());
  }
}

// The loaded file's last name change (as the events feature reads it)
// gives the seconds from it to the load; a file without a reference none.
TEST(ImageLoadEventBuilder, TheFilesNameChangeIsTimedFromTheLoad) {
  tktest::RecordingIntake intake;
  // 20000000 units before the load, hence the 2.0 seconds expected below.
  intake.AnswerNameChange(u"C:\\App\\plugin.dll", 0x700000000042ull, kKernelTime - 20000000);
  // Both passes use the same path, for which the intake has an answer, so only the zero reference
  // can explain the missing time in the second.
  for (const uint64_t reference : {0x700000000042ull, 0ull}) {
    SCOPED_TRACE(reference);
    wire::ImageLoadBody body = ImageLoad(u"C:\\App\\plugin.dll", false);
    body.file_identity.file_reference = reference;
    const auto entry = EntryOf(body, Kernel::kEntryImageLoad);
    std::shared_ptr<ImageLoadEvent> event;
    ASSERT_EQ(Kernel::BuildImageLoadEvent(&entry, event), kStatusSuccess);
    ASSERT_EQ(event->HasRelativeFileNameModifyTime(), reference != 0);
    if (reference != 0) EXPECT_DOUBLE_EQ(event->GetRelativeFileNameModifyTime(), 2.0);
  }
}

// A payload starts after the body's head, so an offset taken from the wrong start misses by
// sizeof(BodyHead). The test plants a 3 exactly where such a read would land, with the true count
// at 0, and expects no stack.
TEST(ImageLoadEventBuilder, TheCallStackIsReadWithTheFrameCountWhereTheLayoutHasIt) {
  wire::ImageLoadBody body = ImageLoad(u"C:\\App\\a.dll", false);
  // A byte a head's length before the frame count lies in the code
  // blocks; it names no frames.
  reinterpret_cast<uint8_t*>(
      &body)[offsetof(wire::ImageLoadBody, call_stack) +
             offsetof(wire::CallStackRecord, frame_count) - sizeof(wire::BodyHead)] = 3;
  auto entry = EntryOf(body, Kernel::kEntryImageLoad);
  std::shared_ptr<ImageLoadEvent> event;
  ASSERT_EQ(Kernel::BuildImageLoadEvent(&entry, event), kStatusSuccess);
  EXPECT_FALSE(event->HasStackCapture());
  // The planted 3 is still in place, so getting 2 frames shows which of the two bytes was read.
  body.call_stack.frame_count = 2;
  // The entry holds a copy of the bytes, so a change to the body needs a new one.
  entry = EntryOf(body, Kernel::kEntryImageLoad);
  ASSERT_EQ(Kernel::BuildImageLoadEvent(&entry, event), kStatusSuccess);
  ASSERT_TRUE(event->HasStackCapture());
  EXPECT_EQ(event->GetStackCapture().frames.size(), 2u);
}

TEST(ImageLoadEventBuilder, ADriverLoadSharesTheProceedEventOfItsEntry) {
  auto entry = EntryOf(ImageLoad(u"C:\\Drivers\\x.sys", true), Kernel::kEntryImageLoad);
  // Set does nothing because this test looks only at which object is shared and who holds it.
  struct Wait final : ProceedEventHandle {
    void Set() override {}
  };
  auto wait = std::make_shared<Wait>();
  entry.proceedEvent = wait;
  std::shared_ptr<ImageLoadEvent> event;
  ASSERT_EQ(Kernel::BuildImageLoadEvent(&entry, event), kStatusSuccess);
  ASSERT_TRUE(event->HasProceedEvent());
  EXPECT_EQ(event->GetProceedEvent().get(), wait.get());
  EXPECT_EQ(wait.use_count(), 3);  // the test, the entry and the record
  // Dropping the record must give its reference back, leaving the test and the entry.
  event.reset();
  EXPECT_EQ(wait.use_count(), 2);
}

TEST(ImageLoadEventBuilder, TheServicesOwnLoadsAndMissingEntriesGiveNoEvent) {
  wire::ImageLoadBody body = ImageLoad(u"C:\\App\\a.dll", false);
  body.process_id = static_cast<uint32_t>(getpid());
  const auto entry = EntryOf(body, Kernel::kEntryImageLoad);
  std::shared_ptr<ImageLoadEvent> event;
  EXPECT_EQ(Kernel::BuildImageLoadEvent(&entry, event), kStatusProcessIsTrusted);
  EXPECT_FALSE(event);
  EXPECT_EQ(Kernel::BuildImageLoadEvent(nullptr, event), kStatusInvalidInput);
  // A default entry has no payload, which is refused with the same status as no entry at all.
  Kernel::KernelQueueEntry empty;
  EXPECT_EQ(Kernel::BuildImageLoadEvent(&empty, event), kStatusInvalidInput);
}

}  // namespace

namespace {

// A held driver load through the translation: the record built from the
// queued entry holds the same wait as the synchronous manager, and holding
// it does not set it.
TEST(ImageLoadEventBuilder, AHeldDriverLoadsWaitIsSetWhenItsLastHolderGoes) {
  // QueueKernelMessage takes a bare pointer with no length, so the buffer has the full size of a
  // message body.
  std::vector<uint8_t> body(wire::kBodySize, 0);
  auto* process = wire::BodyAs<wire::ProcessBody>(body.data(), body.size());
  process->head.type = wire::SYNC_PROCESS;
  process->head.time_stamp = kKernelTime;
  // A held driver load arrives as a process message; this flag is what marks it as an image load.
  process->image_variant = 1;
  process->image_subkind = 1;  // a driver load
  const std::u16string name = u"C:\\Drivers\\held.sys";
  std::copy(name.begin(), name.end(), process->image_path);
  Kernel::KernelMessageContext context;
  // Receives the manager's share of the wait through an untyped pointer, so a reader has to cast
  // it back to the exact type.
  std::shared_ptr<void> manager_holds;
  ASSERT_TRUE(Kernel::QueueKernelMessage(body.data(), &context, &manager_holds));
  std::shared_ptr<Kernel::KernelQueueEntry> entry;
  ASSERT_TRUE(context.queue.TryPop(entry));
  std::shared_ptr<ImageLoadEvent> event;
  ASSERT_EQ(Kernel::BuildImageLoadEvent(entry.get(), event), kStatusSuccess);
  EXPECT_EQ(event->GetImageName(), u"held.sys");
  EXPECT_TRUE(event->GetIsDriver());
  // Borrowed from manager_holds, so it is valid only while that reference is kept.
  auto* wait = static_cast<KernelComms::ProceedWait*>(manager_holds.get());
  ASSERT_TRUE(event->HasProceedEvent());
  EXPECT_EQ(manager_holds.use_count(), 3);  // the manager, the entry and the record
  entry.reset();
  // A timeout of 0 asks for the state without blocking; releasing the entry must not end the wait
  // while the record remains.
  EXPECT_FALSE(wait->Wait(0)) << "the record still holds it";
  event.reset();
  EXPECT_EQ(manager_holds.use_count(), 1);  // the manager's is the last reference
}

// The rules engine sets the record's proceed event once it has evaluated the
// load: the manager's wait ends while the record lives on.
TEST(ImageLoadEventBuilder, SettingTheRecordsProceedEventEndsTheManagersWait) {
  // No path is set this time: the load still builds, and the wait does not depend on one.
  std::vector<uint8_t> body(wire::kBodySize, 0);
  auto* process = wire::BodyAs<wire::ProcessBody>(body.data(), body.size());
  process->head.type = wire::SYNC_PROCESS;
  process->head.time_stamp = kKernelTime;
  process->image_variant = 1;
  process->image_subkind = 1;  // a driver load
  Kernel::KernelMessageContext context;
  std::shared_ptr<void> manager_holds;
  ASSERT_TRUE(Kernel::QueueKernelMessage(body.data(), &context, &manager_holds));
  std::shared_ptr<Kernel::KernelQueueEntry> entry;
  ASSERT_TRUE(context.queue.TryPop(entry));
  std::shared_ptr<ImageLoadEvent> event;
  ASSERT_EQ(Kernel::BuildImageLoadEvent(entry.get(), event), kStatusSuccess);
  auto* wait = static_cast<KernelComms::ProceedWait*>(manager_holds.get());
  // Still unset after queuing and building, so the change seen below comes from Set alone.
  EXPECT_FALSE(wait->Wait(0));
  event->GetProceedEvent()->Set();
  // The record is still alive here, so the wait ended through the call and not through the release
  // of a reference.
  EXPECT_TRUE(wait->Wait(0));
}

}  // namespace

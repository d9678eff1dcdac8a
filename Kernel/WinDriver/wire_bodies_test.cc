// Golden bytes of the message bodies besides the process bodies, of the
// records they embed and of the verdict replies: each test fills every
// field through the struct and compares the whole byte image with one
// written by offset, so that a moved field shows as a changed byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "Kernel/WinDriver/wire_golden_test_util.h"

namespace {

using tktest::Golden;
using tktest::Image;

template <size_t N>
void SetText(char16_t (&field)[N], std::u16string_view text) {
  std::memcpy(field, text.data(), text.size() * 2);
}

// The head every body shares.
template <typename Body>
void FillHead(Body* body, uint32_t type, Golden* g) {
  body->head.type = type;
  body->head.time_stamp = 0x01d9000000000001ull;
  g->Put<uint32_t>(0, type).Put<uint64_t>(8, 0x01d9000000000001ull);
}

TEST(WireBodies, FileBody) {
  wire::FileBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::SYNC_LOCAL_FILE, &g);
  b.process_id = 0x10;
  b.parent_process_id = 0x14;
  b.thread_id = 0xFFFFFFFF;
  b.session_id = 0xFFFFFFFE;
  b.operation = wire::kFileRenamed;
  b.extension_class = 0x24;
  b.flags = 0x40;
  b.desired_access = 0x2c;
  b.share_access = 0x30;
  b.create_options = 0x34;
  b.create_disposition = 0x38;
  b.file_attributes = 0x3c;
  b.create_result = 0x40;
  b.file_name_truncated = 1;
  b.file_name_full_length = 3000;
  b.second_name_truncated = 1;
  b.second_name_full_length = 0x50;
  SetText(b.second_name, u"old");
  SetText(b.file_name, u"C:\\new");
  b.sequence_number = 0x1058;
  b.file_size = 0x1060;
  b.user_sid[0] = 1;
  b.user_sid[67] = 0x67;
  b.token_id = {0x10b0, 0x10b8};
  b.pattern[0] = 0x10c0;
  b.pattern[1] = 0x10c8;
  b.call_stack.frames[0].module_key = 0x10d0;
  b.call_stack.frame_count = 1;
  b.second_name_key = 0x1768;
  b.file_name_key = 0x1770;
  g.Put<uint32_t>(0x10, 0x10).Put<uint32_t>(0x14, 0x14).Put<uint32_t>(0x18, 0xFFFFFFFF);
  g.Put<uint32_t>(0x1c, 0xFFFFFFFE).Put<uint32_t>(0x20, 3).Put<uint32_t>(0x24, 0x24);
  g.Put<uint32_t>(0x28, 0x40).Put<uint32_t>(0x2c, 0x2c).Put<uint32_t>(0x30, 0x30);
  g.Put<uint32_t>(0x34, 0x34).Put<uint32_t>(0x38, 0x38).Put<uint32_t>(0x3c, 0x3c);
  g.Put<uint32_t>(0x40, 0x40).Put<uint32_t>(0x44, 1).Put<uint32_t>(0x48, 3000);
  g.Put<uint32_t>(0x4c, 1).Put<uint32_t>(0x50, 0x50).Text(0x54, u"old").Text(0x854, u"C:\\new");
  g.Put<uint64_t>(0x1058, 0x1058).Put<uint64_t>(0x1060, 0x1060);
  g.Put<uint8_t>(0x1068, 1).Put<uint8_t>(0x1068 + 67, 0x67);
  g.Put<uint64_t>(0x10b0, 0x10b0).Put<uint64_t>(0x10b8, 0x10b8);
  g.Put<uint64_t>(0x10c0, 0x10c0).Put<uint64_t>(0x10c8, 0x10c8);
  g.Put<uint64_t>(0x10d0, 0x10d0);
  // The stack's frame count sits at 0x1753, not at 0x1763.
  g.Put<uint8_t>(0x1753, 1);
  g.Put<uint64_t>(0x1768, 0x1768).Put<uint64_t>(0x1770, 0x1770);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, ThreadBody) {
  wire::ThreadBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::SYNC_THREAD, &g);
  b.thread_id = 0x10;
  b.process_id = 0x14;
  b.parent_process_id = 0x18;
  b.session_id = 0x1c;
  b.creating_thread_id = 0x20;
  b.creating_process_id = 0x24;
  b.creating_parent_id = 0x28;
  b.creating_session_id = 0x2c;
  b.synchronous = 1;
  b.first_thread = 1;
  b.report_kind = 2;
  b.start_address = 0x7ff612340000ull;
  b.phase = wire::kThreadReportPhase;
  b.tick_ms = 0x58;
  for (uint32_t off = 0x10; off <= 0x2c; off += 4) g.Put<uint32_t>(off, off);
  g.Put<uint32_t>(0x30, 1).Put<uint32_t>(0x40, 1).Put<uint32_t>(0x44, 2);
  g.Put<uint64_t>(0x48, 0x7ff612340000ull).Put<uint32_t>(0x50, 3).Put<uint64_t>(0x58, 0x58);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, VolumeBody) {
  wire::VolumeBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_VOLUME_CHANGE, &g);
  b.process_id = 4;
  b.detached = 1;
  SetText(b.dos_name, u"E:");
  SetText(b.real_device_name, u"\\Device\\HarddiskVolume7");
  SetText(b.vendor_id, u"V");
  SetText(b.product_id, u"P");
  SetText(b.serial_number, u"S");
  b.device_information_present = 1;
  b.volume_writable = 2;
  b.external_bus = 3;
  b.file_system_type = 4;
  b.storage_bus_type = 7;
  b.volume_device_type = 6;
  g.Put<uint32_t>(0x10, 4).Put<uint32_t>(0x14, 1).Text(0x18, u"E:");
  g.Text(0x220, u"\\Device\\HarddiskVolume7").Text(0x428, u"V").Text(0x630, u"P");
  g.Text(0x838, u"S").Put<uint32_t>(0xa40, 1).Put<uint32_t>(0xa44, 2).Put<uint32_t>(0xa48, 3);
  g.Put<uint32_t>(0xa4c, 4).Put<uint32_t>(0xa50, 7).Put<uint32_t>(0xa54, 6);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, HandleBody) {
  wire::HandleBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_PROCESS_HANDLE, &g);
  b.requested_access = 0x1fffff;
  b.is_process = 1;
  b.requester_process_id = 0x18;
  b.requester_thread_id = 0x1c;
  b.requester_parent_id = 0x20;
  b.requester_session_id = 0x24;
  b.target_process_id = 0x28;
  b.target_parent_id = 0x2c;
  b.target_session_id = 0x30;
  SetText(b.requester_image, u"\\Device\\X\\a.exe");
  SetText(b.target_image, u"\\Device\\X\\lsass.exe");
  b.call_stack.address_sum = 0x3000;
  b.call_stack.frame_count = 2;
  b.call_stack.frames[0].address = 0x1000;
  SetText(b.call_stack.frames[0].module_path, u"Unbacked");
  b.call_stack.frames[0].offset = 0x10;
  b.call_stack.frames[8].address = 0x2000;
  b.reason_bits = 0x5;
  b.requester_image_truncated = 1;
  b.requester_image_full_length = 600;
  b.requester_image_key = 0x1740;
  b.target_image_truncated = 1;
  b.target_image_full_length = 700;
  b.target_image_key = 0x1750;
  g.Put<uint32_t>(0x10, 0x1fffff).Put<uint32_t>(0x14, 1);
  for (uint32_t off = 0x18; off <= 0x30; off += 4) g.Put<uint32_t>(off, off);
  g.Text(0x34, u"\\Device\\X\\a.exe").Text(0x23c, u"\\Device\\X\\lsass.exe");
  g.Put<uint64_t>(0x448, 0x3000).Put<uint32_t>(0x450, 2);
  g.Put<uint64_t>(0x458, 0x1000).Text(0x460, u"Unbacked").Put<uint64_t>(0x458 + 528, 0x10);
  g.Put<uint64_t>(0x458 + 8 * 536, 0x2000);
  g.Put<uint32_t>(0x1730, 5).Put<uint32_t>(0x1734, 1).Put<uint32_t>(0x1738, 600);
  g.Put<uint64_t>(0x1740, 0x1740).Put<uint32_t>(0x1748, 1).Put<uint32_t>(0x174c, 700);
  g.Put<uint64_t>(0x1750, 0x1750);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, RegistryBody) {
  wire::RegistryBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_REGISTRY, &g);
  b.process_id = 0x10;
  b.kind = wire::kRegistryValueQuery;
  SetText(b.key_path, u"\\REGISTRY\\MACHINE\\SAM");
  b.key_path_length_copy = 4000;
  b.value_type = 4;
  b.data_length = 2048;
  b.data[0] = 0xaa;
  b.data[2047] = 0xbb;
  b.user_sid[0] = 1;
  b.token_id = {0x1068, 0x1070};
  b.pattern[0] = 0x1078;
  b.pattern[1] = 0x1080;
  b.operation_status = static_cast<int32_t>(0xC0000034);
  b.call_stack.frame_count = 4;
  b.key_path_truncated = 1;
  b.key_path_full_length = 4000;
  b.key_path_key = 0x1728;
  g.Put<uint32_t>(0x10, 0x10).Put<uint32_t>(0x14, 3).Text(0x18, u"\\REGISTRY\\MACHINE\\SAM");
  g.Put<uint32_t>(0x818, 4000).Put<uint32_t>(0x81c, 4).Put<uint32_t>(0x820, 2048);
  g.Put<uint8_t>(0x824, 0xaa).Put<uint8_t>(0x824 + 2047, 0xbb).Put<uint8_t>(0x1024, 1);
  g.Put<uint64_t>(0x1068, 0x1068).Put<uint64_t>(0x1070, 0x1070);
  g.Put<uint64_t>(0x1078, 0x1078).Put<uint64_t>(0x1080, 0x1080).Put<uint32_t>(0x1088, 0xC0000034);
  g.Put<uint8_t>(0x170f, 4);
  g.Put<uint32_t>(0x1720, 1).Put<uint32_t>(0x1724, 4000).Put<uint64_t>(0x1728, 0x1728);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, ImageLoadBody) {
  wire::ImageLoadBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_IMAGE_LOAD, &g);
  b.process_id = 4;
  SetText(b.image_path, u"\\SystemRoot\\x.sys");
  b.session_id = 0x814;
  b.kernel_image = 1;
  b.file_object_flags = 0x1000;
  b.file_creation_time = 0x820;
  b.file_last_write_time = 0x828;
  b.file_end_of_file = 0x830;
  b.file_identity.file_id[0] = 0x38;
  b.file_identity.usn = 0x848;
  b.file_identity.file_reference = 0x850;
  b.call_stack.frame_count = 7;
  b.image_path_truncated = 1;
  b.image_path_full_length = 0xef0;
  b.image_path_key = 0xef8;
  g.Put<uint32_t>(0x10, 4).Text(0x14, u"\\SystemRoot\\x.sys").Put<uint32_t>(0x814, 0x814);
  g.Put<uint32_t>(0x818, 1).Put<uint32_t>(0x81c, 0x1000).Put<uint64_t>(0x820, 0x820);
  g.Put<uint64_t>(0x828, 0x828).Put<uint64_t>(0x830, 0x830).Put<uint8_t>(0x838, 0x38);
  g.Put<uint64_t>(0x848, 0x848).Put<uint64_t>(0x850, 0x850);
  // The stack's frame count sits at 0xedb, not at 0xecb.
  g.Put<uint8_t>(0xedb, 7);
  g.Put<uint32_t>(0xeec, 1).Put<uint32_t>(0xef0, 0xef0).Put<uint64_t>(0xef8, 0xef8);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, PipeBody) {
  wire::PipeBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_PIPE, &g);
  b.process_id = 0x10;
  b.parent_process_id = 0x14;
  b.thread_id = 0x18;
  b.session_id = 0x1c;
  b.kind = 1;
  b.desired_access = 0x24;
  b.share_access = 0x28;
  b.create_status = 0x2c;
  b.operation = 1;
  b.pipe_type = 1;
  b.remote_clients = 1;
  b.read_mode = 1;
  SetText(b.name, u"\\Device\\NamedPipe\\x");
  for (uint32_t off = 0x10; off <= 0x1c; off += 4) g.Put<uint32_t>(off, off);
  g.Put<uint32_t>(0x20, 1).Put<uint32_t>(0x24, 0x24).Put<uint32_t>(0x28, 0x28);
  g.Put<uint32_t>(0x2c, 0x2c).Put<uint32_t>(0x30, 1).Put<uint32_t>(0x38, 1);
  g.Put<uint8_t>(0x3c, 1).Put<uint32_t>(0x40, 1).Text(0x48, u"\\Device\\NamedPipe\\x");
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, DeviceControlBlockedBody) {
  wire::DeviceControlBlockedBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_DEVICE_CONTROL_BLOCKED, &g);
  b.code = 13;
  b.subcode = 2;
  SetText(b.file_name, u"\\Device\\HarddiskVolume9");
  g.Put<uint32_t>(0x10, 13).Put<uint32_t>(0x14, 2).Text(0x18, u"\\Device\\HarddiskVolume9");
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, MbrChangeBody) {
  wire::MbrChangeBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::SYNC_MBR_CHANGE, &g);
  b.process_id = 0x10;
  b.thread_id = 0x14;
  b.session_id = 0x18;
  b.byte_offset = 0x7e00;
  b.length = 4096;
  b.sample_size = wire::kMbrSampleBytes;
  b.sample[0] = 0xeb;
  b.sample[511] = 0xaa;
  g.Put<uint32_t>(0x10, 0x10).Put<uint32_t>(0x14, 0x14).Put<uint32_t>(0x18, 0x18);
  g.Put<uint64_t>(0x20, 0x7e00).Put<uint32_t>(0x28, 4096).Put<uint32_t>(0x2c, 512);
  g.Put<uint8_t>(0x30, 0xeb).Put<uint8_t>(0x30 + 511, 0xaa);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, DumpCompletionBodies) {
  wire::RawMemoryDumpCompletedBody raw{};
  raw.head.type = wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED;
  raw.request_cookie = 0x10;
  raw.status = static_cast<int32_t>(0xC0000120);
  raw.total_bytes = 0x20;
  raw.bytes_written = 0x28;
  Golden g(wire::kBodySize);
  g.Put<uint32_t>(0, 0x8800000e).Put<uint64_t>(0x10, 0x10).Put<uint32_t>(0x18, 0xC0000120);
  g.Put<uint64_t>(0x20, 0x20).Put<uint64_t>(0x28, 0x28);
  EXPECT_EQ(Image(raw), g.bytes()) << "raw memory dump";

  wire::KernelLiveDumpCompletedBody live{};
  live.head.type = wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED;
  live.request_cookie = 0x10;
  live.status = 0;
  live.included_user_pages = 1;
  Golden h(wire::kBodySize);
  h.Put<uint32_t>(0, 0x8800000f).Put<uint64_t>(0x10, 0x10).Put<uint32_t>(0x1c, 1);
  EXPECT_EQ(Image(live), h.bytes()) << "kernel live dump";
}

TEST(WireBodies, NetworkBody) {
  wire::NetworkBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_NETWORK, &g);
  b.is_ipv6 = 1;
  b.event_kind = 4;
  b.process_id = 0x18;
  b.protocol = 4;
  b.direction = 2;
  b.local_port = 49152;
  b.remote_port = 443;
  b.local_address[0] = 0xfe;
  b.remote_address[15] = 0x01;
  b.bytes_sent = 0x48;
  b.bytes_received = 0x50;
  SetText(b.image_path, u"\\Device\\X\\curl.exe");
  b.image_path_truncated = 1;
  b.http_header_length = 3000;
  b.http_copied_length = 2399;
  b.http_head[0] = 'G';
  b.http_head[2398] = '\n';
  b.image_path_truncated_copy = 1;
  b.image_path_full_length = 900;
  b.image_path_key = 0xbe0;
  g.Put<uint32_t>(0x10, 1).Put<uint32_t>(0x14, 4).Put<uint32_t>(0x18, 0x18);
  g.Put<uint32_t>(0x1c, 4).Put<uint32_t>(0x20, 2).Put<uint16_t>(0x24, 49152);
  g.Put<uint16_t>(0x26, 443).Put<uint8_t>(0x28, 0xfe).Put<uint8_t>(0x38 + 15, 1);
  g.Put<uint64_t>(0x48, 0x48).Put<uint64_t>(0x50, 0x50).Text(0x60, u"\\Device\\X\\curl.exe");
  g.Put<uint32_t>(0x268, 1).Put<uint32_t>(0x26c, 3000).Put<uint32_t>(0x270, 2399);
  g.Put<uint8_t>(0x274, 'G').Put<uint8_t>(0x274 + 2398, '\n');
  g.Put<uint32_t>(0xbd4, 1).Put<uint32_t>(0xbd8, 900).Put<uint64_t>(0xbe0, 0xbe0);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, TcpConnectionsQueryBody) {
  wire::TcpConnectionsQueryBody b{};
  Golden g(wire::kBodySize);
  FillHead(&b, wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST, &g);
  b.count = 150;
  b.records[0].is_ipv6 = 0;
  b.records[0].local_port = 80;
  b.records[0].remote_port = 50000;
  b.records[0].local_address[0] = 0x01;
  b.records[149].is_ipv6 = 1;
  b.records[149].remote_address[15] = 0x02;
  g.Put<uint32_t>(0x10, 150).Put<uint16_t>(20 + 2, 80).Put<uint16_t>(20 + 4, 50000);
  g.Put<uint8_t>(20 + 8, 1).Put<uint8_t>(20 + 149 * 40, 1).Put<uint8_t>(20 + 149 * 40 + 39, 2);
  EXPECT_EQ(Image(b), g.bytes());
}

TEST(WireBodies, VerdictRepliesAndReplyHeader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> actual;
    std::vector<uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"filter reply header", Image(wire::FilterReplyHeader{0, 0, 0x1122}),
       Golden(16).Put<uint64_t>(8, 0x1122).bytes()},
      {"file verdict", Image(wire::FileVerdictReply{1, 0x10000, 1, 0, 0}),
       Golden(20).Put<uint32_t>(0, 1).Put<uint32_t>(4, 0x10000).Put<uint32_t>(8, 1).bytes()},
      {"thread verdict", Image(wire::ThreadVerdictReply{0}), Golden(1).bytes()},
      {"mbr verdict", Image(wire::MbrVerdictReply{1}), Golden(4).Put<uint32_t>(0, 1).bytes()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(WireBodies, InjectionFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> actual;
    std::vector<uint8_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"frame head", Image(wire::InjectFrameHeader{wire::kInjectResult, -2, 9}),
       Golden(16).Put<uint32_t>(0, 0x100).Put<int32_t>(4, -2).Put<uint64_t>(8, 9).bytes()});
  cases.push_back({"region",
                   Image(wire::InjectRegion{0x10, 0x20, 0x30, 0x40, 0x1000000, 0x1000, 3, 4, 5}),
                   Golden(48)
                       .Put<uint64_t>(0, 0x10)
                       .Put<uint64_t>(8, 0x20)
                       .Put<uint64_t>(16, 0x30)
                       .Put<uint32_t>(24, 0x40)
                       .Put<uint32_t>(28, 0x1000000)
                       .Put<uint32_t>(32, 0x1000)
                       .Put<uint32_t>(36, 3)
                       .Put<uint32_t>(40, 4)
                       .Put<uint32_t>(44, 5)
                       .bytes()});
  {
    wire::InjectUserContext c{};
    c.attached = 1;
    c.impersonating = 1;
    c.impersonation_level = 2;
    c.impersonation_unique_high = 0x77;
    c.syscall_instruction = 0xD4001901;
    c.frame_count = 3;
    c.x[6] = 0x202;
    c.stack[3] = 0x99;
    c.region_count = 2;
    cases.push_back({"thread context", Image(c),
                     Golden(136)
                         .Put<uint8_t>(1, 1)
                         .Put<uint8_t>(3, 1)
                         .Put<uint32_t>(4, 2)
                         .Put<uint64_t>(16, 0x77)
                         .Put<uint32_t>(24, 0xD4001901)
                         .Put<uint32_t>(28, 3)
                         .Put<uint64_t>(32 + 48, 0x202)
                         .Put<uint64_t>(96 + 24, 0x99)
                         .Put<uint32_t>(128, 2)
                         .bytes()});
  }
  {
    wire::InjectNetworkLayer n{};
    n.layer = 9;
    n.direction = 1;
    n.ip_protocol = 6;
    n.has_process_id = 1;
    n.contiguous = 1;
    n.condition_flags = 8;
    n.local_address[0] = 0xAA;
    n.remote_address[15] = 0xBB;
    n.local_port = 0x1234;
    n.remote_port = 80;
    n.ether_type = 0x0800;
    n.process_id = 4321;
    n.ip_header_size = 20;
    n.transport_header_size = 20;
    n.stream_flags = 4;
    n.data_bytes = 54;
    cases.push_back({"network layer", Image(n),
                     Golden(80)
                         .Put<uint32_t>(0, 9)
                         .Put<uint32_t>(4, 1)
                         .Put<uint8_t>(8, 6)
                         .Put<uint8_t>(9, 1)
                         .Put<uint8_t>(10, 1)
                         .Put<uint32_t>(12, 8)
                         .Put<uint8_t>(16, 0xAA)
                         .Put<uint8_t>(47, 0xBB)
                         .Put<uint16_t>(48, 0x1234)
                         .Put<uint16_t>(50, 80)
                         .Put<uint16_t>(52, 0x0800)
                         .Put<uint64_t>(56, 4321)
                         .Put<uint32_t>(64, 20)
                         .Put<uint32_t>(68, 20)
                         .Put<uint32_t>(72, 4)
                         .Put<uint32_t>(76, 54)
                         .bytes()});
  }
  {
    wire::InjectProcessCreate p{};
    p.process_id = 1;
    p.parent_process_id = 2;
    p.creating_process_id = 3;
    p.creating_thread_id = 4;
    p.create_time = 5;
    p.authentication_id = 6;
    p.session_id = 7;
    p.integrity_level = 8;
    p.token_elevated = 9;
    p.elevation_type = 10;
    p.protection = 0x31;
    p.has_unique_id = 1;
    p.file_object_present = 1;
    p.file_identity_present = 1;
    p.file_object_flags = 11;
    p.unique_id_low = 12;
    p.unique_id_high = 13;
    p.start_key = 14;
    p.peb_address = 15;
    p.process_parameters = 16;
    p.file_creation_time = 17;
    p.file_identity[31] = 18;
    p.image_path_chars = 19;
    p.command_line_chars = 20;
    p.context_bytes = 21;
    p.image_machine = 0x14c;
    p.dll_characteristics = 0x100;
    p.execute_options = 0xa;
    p.execute_options_known = 1;
    p.file_device_chars = 22;
    p.file_name_chars = 23;
    Golden g(184);
    for (uint32_t i = 0; i < 6; ++i) g.Put<uint64_t>(8 * i, i + 1);
    for (uint32_t i = 0; i < 4; ++i) g.Put<uint32_t>(48 + 4 * i, i + 7);
    g.Put<uint8_t>(64, 0x31).Put<uint8_t>(65, 1).Put<uint8_t>(66, 1).Put<uint8_t>(67, 1);
    g.Put<uint32_t>(68, 11);
    for (uint32_t i = 0; i < 6; ++i) g.Put<uint64_t>(72 + 8 * i, i + 12);
    g.Put<uint8_t>(151, 18).Put<uint32_t>(152, 19).Put<uint32_t>(156, 20).Put<uint32_t>(160, 21);
    g.Put<uint16_t>(164, 0x14c).Put<uint16_t>(166, 0x100).Put<uint32_t>(168, 0xa);
    g.Put<uint8_t>(172, 1).Put<uint32_t>(176, 22).Put<uint32_t>(180, 23);
    cases.push_back({"process create", Image(p), g.bytes()});
  }
  cases.push_back({"process exit", Image(wire::InjectProcessExit{0x55, -1, 0}),
                   Golden(16).Put<uint64_t>(0, 0x55).Put<int32_t>(8, -1).bytes()});
  {
    wire::InjectHandleOpen h{};
    h.object_type = 2;
    h.operation = 2;
    h.requester_process_id = 0x10;
    h.target_process_id = 0x18;
    h.target_thread_id = 0x20;
    h.desired_access = 0x1fffff;
    h.kernel_handle = 1;
    h.context_bytes = 136;
    cases.push_back({"handle open", Image(h),
                     Golden(48)
                         .Put<uint32_t>(0, 2)
                         .Put<uint32_t>(4, 2)
                         .Put<uint64_t>(8, 0x10)
                         .Put<uint64_t>(16, 0x18)
                         .Put<uint64_t>(24, 0x20)
                         .Put<uint32_t>(32, 0x1fffff)
                         .Put<uint8_t>(36, 1)
                         .Put<uint32_t>(40, 136)
                         .bytes()});
  }
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(WireBodies, ThreadImageAndDumpInjectionFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> actual;
    std::vector<uint8_t> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"thread create", Image(wire::InjectThreadCreate{1, 2, 3, 4, 5, 6, 0}),
                   Golden(48)
                       .Put<uint64_t>(0, 1)
                       .Put<uint64_t>(8, 2)
                       .Put<uint64_t>(16, 3)
                       .Put<uint64_t>(24, 4)
                       .Put<uint64_t>(32, 5)
                       .Put<uint32_t>(40, 6)
                       .bytes()});
  {
    wire::InjectImageLoad m{};
    m.process_id = 1;
    m.image_base = 2;
    m.image_size = 3;
    m.properties = 0x400;
    m.file_object_flags = 5;
    m.file_object_present = 1;
    m.network_open_present = 1;
    m.file_identity_present = 1;
    m.full_name_chars = 6;
    m.file_device_chars = 7;
    m.file_name_chars = 8;
    m.creation_time = 9;
    m.last_access_time = 10;
    m.last_write_time = 11;
    m.change_time = 12;
    m.allocation_size = 13;
    m.end_of_file = 14;
    m.attributes = 15;
    m.context_bytes = 16;
    m.file_identity[31] = 17;
    Golden g(136);
    g.Put<uint64_t>(0, 1).Put<uint64_t>(8, 2).Put<uint64_t>(16, 3);
    g.Put<uint32_t>(24, 0x400).Put<uint32_t>(28, 5);
    g.Put<uint8_t>(32, 1).Put<uint8_t>(33, 1).Put<uint8_t>(34, 1);
    g.Put<uint32_t>(36, 6).Put<uint32_t>(40, 7).Put<uint32_t>(44, 8);
    for (uint32_t i = 0; i < 6; ++i) g.Put<uint64_t>(48 + 8 * i, i + 9);
    g.Put<uint32_t>(96, 15).Put<uint32_t>(100, 16).Put<uint8_t>(135, 17);
    cases.push_back({"image load", Image(m), g.bytes()});
  }
  cases.push_back({"physical memory", Image(wire::InjectPhysicalMemory{1, 2, 3, 0}),
                   Golden(16).Put<uint32_t>(0, 1).Put<uint32_t>(4, 2).Put<uint32_t>(8, 3).bytes()});
  cases.push_back({"open handle", Image(wire::InjectOpenHandle{1, 2, 3, 4, 5}),
                   Golden(24)
                       .Put<uint64_t>(0, 1)
                       .Put<uint32_t>(8, 2)
                       .Put<uint32_t>(12, 3)
                       .Put<uint32_t>(16, 4)
                       .Put<uint32_t>(20, 5)
                       .bytes()});
  cases.push_back({"handle reference", Image(wire::InjectHandleRef{1, 2}),
                   Golden(16).Put<uint64_t>(0, 1).Put<uint64_t>(8, 2).bytes()});
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

}  // namespace

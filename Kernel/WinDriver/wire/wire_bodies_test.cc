// Golden bytes of the message bodies besides the process bodies, of the
// records they embed, of the verdict replies and of the injection frames:
// each test fills the fields through the struct and compares the whole
// byte image with the golden one (golden_test_util.h), so that a moved
// field shows as a changed byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/golden_test_util.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace {

using tktest::Image;

template <size_t N>
void SetText(char16_t (&field)[N], std::u16string_view text) {
  std::memcpy(field, text.data(), text.size() * 2);
}

// The head every body shares.
template <typename Body>
void FillHead(Body* body, uint32_t type) {
  body->head.type = type;
  body->head.time_stamp = 0x01d9000000000001ull;
}

TEST(WireBodies, FileBody) {
  wire::FileBody b{};
  FillHead(&b, wire::SYNC_LOCAL_FILE);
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
  tktest::ExpectGolden("FileBody", Image(b));
}

TEST(WireBodies, ThreadBody) {
  wire::ThreadBody b{};
  FillHead(&b, wire::SYNC_THREAD);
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
  b.hardware_breakpoint = 1;
  b.tick_ms = 0x58;
  tktest::ExpectGolden("ThreadBody", Image(b));
}

TEST(WireBodies, VolumeBody) {
  wire::VolumeBody b{};
  FillHead(&b, wire::ASYNC_VOLUME_CHANGE);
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
  tktest::ExpectGolden("VolumeBody", Image(b));
}

TEST(WireBodies, HandleBody) {
  wire::HandleBody b{};
  FillHead(&b, wire::ASYNC_PROCESS_HANDLE);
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
  tktest::ExpectGolden("HandleBody", Image(b));
}

TEST(WireBodies, RegistryBody) {
  wire::RegistryBody b{};
  FillHead(&b, wire::ASYNC_REGISTRY);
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
  tktest::ExpectGolden("RegistryBody", Image(b));
}

TEST(WireBodies, ImageLoadBody) {
  wire::ImageLoadBody b{};
  FillHead(&b, wire::ASYNC_IMAGE_LOAD);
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
  tktest::ExpectGolden("ImageLoadBody", Image(b));
}

TEST(WireBodies, PipeBody) {
  wire::PipeBody b{};
  FillHead(&b, wire::ASYNC_PIPE);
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
  tktest::ExpectGolden("PipeBody", Image(b));
}

TEST(WireBodies, DeviceControlBlockedBody) {
  wire::DeviceControlBlockedBody b{};
  FillHead(&b, wire::ASYNC_DEVICE_CONTROL_BLOCKED);
  b.code = 13;
  b.subcode = 2;
  SetText(b.file_name, u"\\Device\\HarddiskVolume9");
  tktest::ExpectGolden("DeviceControlBlockedBody", Image(b));
}

TEST(WireBodies, MbrChangeBody) {
  wire::MbrChangeBody b{};
  FillHead(&b, wire::SYNC_MBR_CHANGE);
  b.process_id = 0x10;
  b.thread_id = 0x14;
  b.session_id = 0x18;
  b.byte_offset = 0x7e00;
  b.length = 4096;
  b.sample_size = wire::kMbrSampleBytes;
  b.sample[0] = 0xeb;
  b.sample[511] = 0xaa;
  tktest::ExpectGolden("MbrChangeBody", Image(b));
}

TEST(WireBodies, DumpCompletionBodies) {
  wire::RawMemoryDumpCompletedBody raw{};
  raw.head.type = wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED;
  raw.request_cookie = 0x10;
  raw.status = static_cast<int32_t>(0xC0000120);
  raw.total_bytes = 0x20;
  raw.bytes_written = 0x28;
  tktest::ExpectGolden("raw memory dump", Image(raw));

  wire::KernelLiveDumpCompletedBody live{};
  live.head.type = wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED;
  live.request_cookie = 0x10;
  live.status = 0;
  live.included_user_pages = 1;
  tktest::ExpectGolden("kernel live dump", Image(live));
}

TEST(WireBodies, NetworkBody) {
  wire::NetworkBody b{};
  FillHead(&b, wire::ASYNC_NETWORK);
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
  tktest::ExpectGolden("NetworkBody", Image(b));
}

TEST(WireBodies, TcpConnectionsQueryBody) {
  wire::TcpConnectionsQueryBody b{};
  FillHead(&b, wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST);
  b.count = 150;
  b.records[0].is_ipv6 = 0;
  b.records[0].local_port = 80;
  b.records[0].remote_port = 50000;
  b.records[0].local_address[0] = 0x01;
  b.records[149].is_ipv6 = 1;
  b.records[149].remote_address[15] = 0x02;
  tktest::ExpectGolden("TcpConnectionsQueryBody", Image(b));
}

TEST(WireBodies, VerdictRepliesAndReplyHeader) {
  tktest::ExpectGolden("filter reply header", Image(wire::FilterReplyHeader{0, 0, 0x1122}));
  tktest::ExpectGolden("file verdict", Image(wire::FileVerdictReply{1, 0x10000, 1, 0, 0}));
  tktest::ExpectGolden("thread verdict", Image(wire::ThreadVerdictReply{0}));
  tktest::ExpectGolden("mbr verdict", Image(wire::MbrVerdictReply{1}));
}

TEST(WireBodies, InjectionFrames) {
  tktest::ExpectGolden("frame head", Image(wire::InjectFrameHeader{wire::kInjectResult, -2, 9}));
  tktest::ExpectGolden(
      "region", Image(wire::InjectRegion{0x10, 0x20, 0x30, 0x40, 0x1000000, 0x1000, 3, 4, 5}));
  {
    wire::InjectUserContext c{};
    c.system_thread = 1;
    c.attached = 1;
    c.in_syscall = 1;
    c.impersonation_unique_low = 0x66;
    c.impersonating = 1;
    c.impersonation_level = 2;
    c.impersonation_unique_high = 0x77;
    c.syscall_instruction = 0xD4001901;
    c.frame_count = 3;
    c.x[6] = 0x202;
    c.stack[3] = 0x99;
    c.region_count = 2;
    tktest::ExpectGolden("thread context", Image(c));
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
    tktest::ExpectGolden("network layer", Image(n));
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
    tktest::ExpectGolden("process create", Image(p));
  }
  tktest::ExpectGolden("process exit", Image(wire::InjectProcessExit{0x55, -1, 0}));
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
    tktest::ExpectGolden("handle open", Image(h));
  }
}

TEST(WireBodies, ThreadImageAndDumpInjectionFrames) {
  tktest::ExpectGolden("thread create", Image(wire::InjectThreadCreate{1, 2, 3, 4, 5, 6, 0}));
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
    tktest::ExpectGolden("image load", Image(m));
  }
  tktest::ExpectGolden("physical memory", Image(wire::InjectPhysicalMemory{1, 2, 3, 0}));
  tktest::ExpectGolden("open handle", Image(wire::InjectOpenHandle{1, 2, 3, 4, 5}));
  tktest::ExpectGolden("handle reference", Image(wire::InjectHandleRef{1, 2}));
}

TEST(WireBodies, RegistryVolumeAndFileInjectionFrames) {
  wire::InjectRegistryOperation r{};
  r.notify_class = 0x01020304;
  r.status = -3;
  r.process_id = 0x1112131415161718ull;
  r.value_type = 0x21222324;
  r.key_chars = 0x31323334;
  r.value_chars = 0x41424344;
  r.data_bytes = 0x51525354;
  r.has_value_name = 1;
  r.context_bytes = 0x61626364;
  tktest::ExpectGolden("InjectRegistryOperation", Image(r));

  wire::InjectVolume v{};
  v.device_chars = 0x01020304;
  v.dos_chars = 0x11121314;
  v.vendor_bytes = 0x21222324;
  v.product_bytes = 0x31323334;
  v.serial_bytes = 0x41424344;
  v.bus_type = 0x51525354;
  v.filesystem_type = 0x61626364;
  v.device_type = 0x71727374;
  v.has_disk_device = 1;
  v.snapshot = 2;
  v.writable = 3;
  v.descriptor_available = 4;
  tktest::ExpectGolden("InjectVolume", Image(v));

  wire::InjectRawVolumeWrite w{};
  w.process_id = 0x0102030405060708ull;
  w.thread_id = 0x1112131415161718ull;
  w.byte_offset = -2;
  w.device_chars = 0x21222324;
  w.data_bytes = 0x31323334;
  w.unmappable = 1;
  tktest::ExpectGolden("InjectRawVolumeWrite", Image(w));

  wire::InjectFileOperation f{};
  f.operation = wire::kFileOpSetInformation;
  f.handle_id = 0x01020304;
  f.process_id = 0x1112131415161718ull;
  f.thread_id = 0x2122232425262728ull;
  f.desired_access = 0x31323334;
  f.share_access = 0x41424344;
  f.create_options = 0x00515253;
  f.create_disposition = 0x61626364;
  f.file_attributes = 0x71727374;
  f.information_class = 0x81828384;
  f.flags = wire::kFileOpKernelMode | wire::kFileOpDeletePending;
  f.fs_status = -5;
  f.fs_information = 0x9192939495969798ull;
  f.write_length = 0xa1a2a3a4;
  f.name_chars = 0xb1b2b3b4;
  f.target_chars = 0xc1c2c3c4;
  f.pipe_type = 0xd1d2d3d4;
  f.read_mode = 0xe1e2e3e4;
  tktest::ExpectGolden("InjectFileOperation", Image(f));
}

}  // namespace

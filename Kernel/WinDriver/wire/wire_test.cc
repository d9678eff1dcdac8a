// Golden bytes of the process bodies, the records they embed, the connect
// context, the command and control-device buffers and the socket frames:
// each test fills a layout through its fields and compares the whole byte
// image with the golden one (golden_test_util.h).
#include "Kernel/WinDriver/wire/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/golden_test_util.h"

namespace {

using tktest::Image;

TEST(WireGolden, ProcessCreationBody) {
  wire::ProcessBody body{};
  body.head.type = wire::SYNC_PROCESS;
  body.head.time_stamp = 0x0102030405060708ull;
  body.process_start_key = 0x1111;
  body.process_id = 0x2222;
  body.parent_process_id = 0x3333;
  body.creating_process_id = 0x4444;
  body.creating_thread_id = 0x5555;
  body.session_id = 1;
  body.is_creation = 1;
  body.create_time = 0x6666;
  body.performance_counter = 0x7777;
  body.image_file_creation_time = 0x8888;
  body.file_identity.usn = 0x9999;
  body.image_path[0] = u'C';
  body.image_path_truncated = 1;
  body.command_line[0] = u'x';
  body.command_line_truncated = 1;
  body.command_line_full_length = 4096;
  body.authentication_id = 0x3e7;
  body.integrity_level = 0x3000;
  body.token_elevated = 1;
  body.elevation_type = 2;
  body.file_object_flags = 0x4001;
  body.protection_type = 1;
  body.protection_signer = 3;
  body.protection_present = 1;
  body.unbacked_caller = 1;
  body.primary_token_id = {0xaa, 0xbb};
  body.impersonation_token_id = {0xcc, 0xdd};
  body.environment_block = 0x7ff000;
  body.process_parameters = 0x7ff100;
  body.syscall_flags = wire::kDefaultSyscallFlags;
  body.call_stack.frame_count = 3;
  body.image_path_full_length = 5000;
  body.image_path_key = 0xfeedfacecafebeefull;

  tktest::ExpectGolden("ProcessCreationBody", Image(body));
}

TEST(WireGolden, ProcessExitBody) {
  wire::ProcessBody body{};
  body.head.type = wire::ASYNC_PROCESS;
  body.head.time_stamp = 77;
  body.process_id = 10;
  body.parent_process_id = 9;
  body.creating_thread_id = 8;
  body.create_time = 5;
  body.exit_time = 77;
  body.exit_status = 0xC0000005;
  tktest::ExpectGolden("ProcessExitBody", Image(body));
}

TEST(WireGolden, ImageVariantBody) {
  wire::ProcessBody body{};
  body.head.type = wire::SYNC_PROCESS;
  body.image_variant = 1;
  body.image_last_write_time = 0x50;
  body.image_end_of_file = 0x58;
  body.image_file_object_flags = 0x60;
  body.image_subkind = 2;
  body.creator_known = 1;
  body.creator_process_id = 44;
  body.creator_create_time = 0x1790;
  body.creator_token_id = {1, 2};
  tktest::ExpectGolden("ImageVariantBody", Image(body));
}

TEST(WireGolden, CallStackRecord) {
  wire::CallStackRecord record{};
  record.frames[1] = {0x1122334455667788ull, 0x7ff6, 0x1234, 0x80000001};
  record.code_blocks[2].code[0] = 0xd4;
  record.code_blocks[2].frame_index = 5;
  record.frame_count = 2;
  record.code_blocks_used = 1;
  record.capture_flags = 2;
  record.process_id = 99;
  record.process_create_time = 0xabcdef;
  tktest::ExpectGolden("CallStackRecord", Image(record));
}

TEST(WireGolden, ConnectContext) {
  wire::PortConnectContext c{};
  c.ProcessEvents = 1;
  c.SyncImageLoadEvents = 2;
  c.FileEventsMode = 3;
  c.FileAccessEvents = 4;
  c.RegistryEvents = 5;
  c.RegistryAccessEvents = 6;
  c.VolumeDeviceEvents = 7;
  c.ProcessHandleEvents = 8;
  c.NetworkEvents = 9;
  c.IsolationEnabled = 10;
  c.FileOpenEvents = 11;
  c.FileSizeLimit = 12;
  c.MbrChangeEvents = 13;
  c.NetworkOptions = 14;
  c.DeviceControlMode = 15;
  tktest::ExpectGolden("ConnectContext", Image(c));
}

TEST(WireGolden, SmallRecords) {
  {
    wire::VerdictReply v{0x108, 4, 2};
    tktest::ExpectGolden("verdict", Image(v));
  }
  {
    wire::KernelMessageHeader h{12, 0, 0x55};
    tktest::ExpectGolden("message header", Image(h));
  }
  {
    wire::KernelCommandHeader h{1, 0x15, 4};
    tktest::ExpectGolden("command", Image(h));
  }
  {
    wire::AuthBuffer a{};
    a.nonce[0] = 0x11;
    a.proof[31] = 0x22;
    a.flag = 1;
    tktest::ExpectGolden("auth", Image(a));
  }
  {
    wire::ProcessFlagsRequest r{2, 3, 0};
    tktest::ExpectGolden("process flags", Image(r));
  }
  {
    wire::SendStatistics s{7, 8, 9, 0};
    tktest::ExpectGolden("statistics", Image(s));
  }
  {
    wire::VolumeRecord v{};
    v.dos_name[0] = u'E';
    v.serial_number[0] = u'S';
    v.storage_bus_type = 7;
    v.external_bus = 1;
    tktest::ExpectGolden("volume", Image(v));
  }
  {
    wire::NameByHashAnswer a{0x99, 1, 6};
    tktest::ExpectGolden("name by hash", Image(a));
  }
  {
    wire::PortFrameHeader f{wire::kPortReply, -5, 42};
    tktest::ExpectGolden("port frame", Image(f));
  }
  {
    wire::DeviceFrameHeader f{wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_SEND_STATISTICS, 24, 0};
    tktest::ExpectGolden("device frame", Image(f));
  }
}

TEST(WireGolden, EmbeddedRecords) {
  wire::StackFrameEntry frame{0x0102030405060708ull, 0x11121314, 0x21222324, 0x31323334};
  tktest::ExpectGolden("StackFrameEntry", Image(frame));
  wire::FileIdentityRecord identity{};
  for (uint8_t i = 0; i < 16; ++i) identity.file_id[i] = static_cast<uint8_t>(0xa0 + i);
  identity.usn = 0x4142434445464748ull;
  identity.file_reference = 0x5152535455565758ull;
  tktest::ExpectGolden("FileIdentityRecord", Image(identity));
  tktest::ExpectGolden("TokenUniqueId", Image(wire::TokenUniqueId{0x61, 0x7172}));
  wire::TcpConnectionRecord tcp{};
  tcp.is_ipv6 = 1;
  tcp.local_port = 0x1234;
  tcp.remote_port = 0x5678;
  for (uint8_t i = 0; i < 16; ++i) {
    tcp.local_address[i] = static_cast<uint8_t>(0x80 + i);
    tcp.remote_address[i] = static_cast<uint8_t>(0x90 + i);
  }
  tktest::ExpectGolden("TcpConnectionRecord", Image(tcp));
}

TEST(WireGolden, CommandPayloads) {
  tktest::ExpectGolden("VolumeListHead", Image(wire::VolumeListHead{0x01020304}));
  tktest::ExpectGolden("ClosedConnectionsHead", Image(wire::ClosedConnectionsHead{0x11121314}));
  tktest::ExpectGolden("KnownImageCommand",
                       Image(wire::KnownImageCommand{wire::kKnownImageClear, 0x21222324,
                                                     0x3132333435363738ull, 0x4142}));
  tktest::ExpectGolden("PatternRecord", Image(wire::PatternRecord{0x01020304, 0x1112131415161718ull,
                                                                  0x2122232425262728ull, 0x3132}));
  tktest::ExpectGolden("IsolationAllowEntry", Image(wire::IsolationAllowEntry{
                                                  0x01020304, 0x11121314, 0x2122232425262728ull}));
  wire::CallStackConfigCommand stacks{};
  stacks.words[wire::kCallStackModifiedThresholdWord] = 0x01020304;
  stacks.words[wire::kCallStackCodeThresholdWord] = 0x11121314;
  stacks.words[wire::kCallStackBudgetWord] = 0x21222324;
  stacks.words[wire::kCallStackFlagsWord] = 0x31323334;
  tktest::ExpectGolden("CallStackConfigCommand", Image(stacks));
  // Each bit of the flags word, in the order of its value.
  const uint32_t stack_bits[] = {wire::kStackInProcessBodies,      wire::kStackInImageBodies,
                                 wire::kStackInFileBodies,         wire::kStackInRegistryBodies,
                                 wire::kProbeDebugContext,         wire::kProbeControlContext,
                                 wire::kStackExcludeHotpatchPages, wire::kResolvePathsAtSend};
  tktest::ExpectGolden("CallStackConfigCommand flags", Image(stack_bits));
  tktest::ExpectGolden("ProcessTrustPayload",
                       Image(wire::ProcessTrustPayload{0x0102030405060708ull, 0x11121314, 0}));
  tktest::ExpectGolden("RawMemoryDumpRequest",
                       Image(wire::RawMemoryDumpRequest{
                           0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull}));
  wire::KernelLiveDumpRequest live{};
  live.cookie = 0x0102030405060708ull;
  live.file_handle = 0x1112131415161718ull;
  live.cancel_event_handle = 0x2122232425262728ull;
  live.compress_pages = 0x31;
  live.include_user_pages = 0x41;
  live.fall_back = 0x51;
  live.previous_attempt = -2;
  live.wait_ms = 0x61626364;
  live.unused44 = 0;
  tktest::ExpectGolden("KernelLiveDumpRequest", Image(live));
}

TEST(WireGolden, FileCacheAttribute) {
  wire::FileCacheSigner signer{};
  signer.status = 0x800b0109;
  signer.name[0] = u'T';
  signer.name[wire::kFileCacheSignerNameChars - 1] = u'z';
  for (uint8_t i = 0; i < 32; ++i) signer.thumbprint[i] = static_cast<uint8_t>(0xc0 + i);
  tktest::ExpectGolden("FileCacheSigner", Image(signer));
  wire::FileCacheRequest request{};
  request.file_handle = 0x0102030405060708ull;
  wire::FileCacheValue& v = request.value;
  v.version = wire::kFileCacheVersion;
  v.flags = wire::kFileCacheProtectedWriter | wire::kFileCacheMembers;
  for (uint8_t i = 0; i < 16; ++i) v.md5[i] = static_cast<uint8_t>(0x10 + i);
  for (uint8_t i = 0; i < 20; ++i) v.sha1[i] = static_cast<uint8_t>(0x30 + i);
  for (uint8_t i = 0; i < 32; ++i) v.sha256[i] = static_cast<uint8_t>(0x50 + i);
  for (uint8_t i = 0; i < 20; ++i) v.catalog_sha1[i] = static_cast<uint8_t>(0x80 + i);
  for (uint8_t i = 0; i < 32; ++i) v.catalog_sha256[i] = static_cast<uint8_t>(0xa0 + i);
  v.signer_count = 0x0102;
  tktest::ExpectGolden("FileCacheValue", Image(v));
  tktest::ExpectGolden("FileCacheRequest", Image(request));
  // Each presence bit of the value, in the order of its value.
  const uint32_t value_bits[] = {
      wire::kFileCacheProtectedWriter, wire::kFileCacheMd5,         wire::kFileCacheSha1,
      wire::kFileCacheSha256,          wire::kFileCacheCatalogSha1, wire::kFileCacheCatalogSha256,
      wire::kFileCacheSigners,         wire::kFileCacheMembers};
  tktest::ExpectGolden("FileCacheValue flags", Image(value_bits));
}

}  // namespace

// Golden bytes of every wire layout: each test fills a layout through its
// struct and compares the whole byte image with one written by offset;
// and the bounds of the field reader of received bytes.
#include "Kernel/WinDriver/wire/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire_golden_test_util.h"

namespace {

using tktest::Golden;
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

  Golden g(wire::kBodySize);
  g.Put<uint32_t>(0x00, 0x90000002).Put<uint64_t>(0x08, 0x0102030405060708ull);
  g.Put<uint64_t>(0x10, 0x1111).Put<uint32_t>(0x18, 0x2222).Put<uint32_t>(0x1c, 0x3333);
  g.Put<uint32_t>(0x20, 0x4444).Put<uint32_t>(0x24, 0x5555).Put<uint32_t>(0x28, 1);
  g.Put<uint8_t>(0x2d, 1).Put<uint64_t>(0x30, 0x6666).Put<uint64_t>(0x38, 0x7777);
  g.Put<uint64_t>(0x48, 0x8888).Put<uint64_t>(0x68 + 16, 0x9999);
  g.Put<uint16_t>(0x8c, u'C').Put<uint32_t>(0x88c, 1).Put<uint16_t>(0x890, u'x');
  g.Put<uint32_t>(0x1090, 1).Put<uint32_t>(0x1094, 4096).Put<uint64_t>(0x1098, 0x3e7);
  g.Put<uint32_t>(0x10a4, 0x3000).Put<uint32_t>(0x10a8, 1).Put<uint32_t>(0x10ac, 2);
  g.Put<uint32_t>(0x10b0, 0x4001).Put<uint8_t>(0x10b4, 1).Put<uint8_t>(0x10b5, 3);
  g.Put<uint8_t>(0x10b6, 1).Put<uint8_t>(0x10b7, 1);
  g.Put<uint64_t>(0x10b8, 0xaa).Put<uint64_t>(0x10c0, 0xbb);
  g.Put<uint64_t>(0x10c8, 0xcc).Put<uint64_t>(0x10d0, 0xdd);
  g.Put<uint64_t>(0x10d8, 0x7ff000).Put<uint64_t>(0x10e0, 0x7ff100);
  g.Put<uint32_t>(0x10e8, 0x10000000);
  // The stack's frame count sits at 0x176f, not at 0x177f.
  g.Put<uint8_t>(0x176f, 3);
  g.Put<uint32_t>(0x17a8, 5000).Put<uint64_t>(0x17b0, 0xfeedfacecafebeefull);
  EXPECT_EQ(Image(body), g.bytes());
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
  Golden g(wire::kBodySize);
  g.Put<uint32_t>(0, 0x80000002).Put<uint64_t>(8, 77).Put<uint32_t>(0x18, 10);
  g.Put<uint32_t>(0x1c, 9).Put<uint32_t>(0x24, 8).Put<uint64_t>(0x30, 5);
  g.Put<uint64_t>(0x40, 77).Put<uint32_t>(0x88, 0xC0000005);
  EXPECT_EQ(Image(body), g.bytes());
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
  Golden g(wire::kBodySize);
  g.Put<uint32_t>(0, 0x90000002).Put<uint8_t>(0x2c, 1).Put<uint64_t>(0x50, 0x50);
  g.Put<uint64_t>(0x58, 0x58).Put<uint32_t>(0x60, 0x60).Put<uint32_t>(0x1780, 2);
  g.Put<uint32_t>(0x1784, 1).Put<uint32_t>(0x1788, 44).Put<uint64_t>(0x1790, 0x1790);
  g.Put<uint64_t>(0x1798, 1).Put<uint64_t>(0x17a0, 2);
  EXPECT_EQ(Image(body), g.bytes());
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
  Golden g(1682);
  g.Put<uint64_t>(20, 0x1122334455667788ull).Put<uint32_t>(28, 0x7ff6);
  g.Put<uint32_t>(32, 0x1234).Put<uint32_t>(36, 0x80000001);
  g.Put<uint8_t>(1280 + 2 * 129, 0xd4).Put<uint8_t>(1280 + 2 * 129 + 128, 5);
  g.Put<uint8_t>(1667, 2).Put<uint8_t>(1668, 1).Put<uint8_t>(1669, 2);
  g.Put<uint32_t>(1670, 99).Put<uint64_t>(1674, 0xabcdef);
  EXPECT_EQ(Image(record), g.bytes());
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
  Golden g(84);
  g.Put<uint32_t>(0, 1).Put<uint32_t>(4, 2).Put<uint32_t>(12, 3).Put<uint32_t>(16, 4);
  g.Put<uint32_t>(20, 5).Put<uint32_t>(24, 6).Put<uint32_t>(28, 7).Put<uint32_t>(32, 8);
  g.Put<uint8_t>(40, 9).Put<uint32_t>(60, 10).Put<uint32_t>(64, 11).Put<uint32_t>(68, 12);
  g.Put<uint32_t>(72, 13).Put<uint32_t>(76, 14).Put<uint32_t>(80, 15);
  EXPECT_EQ(Image(c), g.bytes());
}

TEST(WireGolden, SmallRecords) {
  struct Case {
    const char* name;
    std::vector<uint8_t> actual;
    std::vector<uint8_t> expected;
  };
  std::vector<Case> cases;
  {
    wire::VerdictReply v{0x108, 4, 2};
    cases.push_back(
        {"verdict", Image(v),
         Golden(12).Put<uint32_t>(0, 0x108).Put<uint32_t>(4, 4).Put<uint32_t>(8, 2).bytes()});
  }
  {
    wire::KernelMessageHeader h{12, 0, 0x55};
    cases.push_back({"message header", Image(h),
                     Golden(16).Put<uint32_t>(0, 12).Put<uint64_t>(8, 0x55).bytes()});
  }
  {
    wire::KernelCommandHeader h{1, 0x15, 4};
    cases.push_back(
        {"command", Image(h),
         Golden(12).Put<uint32_t>(0, 1).Put<uint32_t>(4, 0x15).Put<uint32_t>(8, 4).bytes()});
  }
  {
    wire::AuthBuffer a{};
    a.nonce[0] = 0x11;
    a.proof[31] = 0x22;
    a.flag = 1;
    cases.push_back(
        {"auth", Image(a),
         Golden(65).Put<uint8_t>(0, 0x11).Put<uint8_t>(63, 0x22).Put<uint8_t>(64, 1).bytes()});
  }
  {
    wire::ProcessFlagsRequest r{2, 3, 0};
    cases.push_back(
        {"process flags", Image(r), Golden(8).Put<uint32_t>(0, 2).Put<uint16_t>(4, 3).bytes()});
  }
  {
    wire::SendStatistics s{7, 8, 9, 0};
    cases.push_back(
        {"statistics", Image(s),
         Golden(24).Put<uint64_t>(0, 7).Put<uint64_t>(8, 8).Put<uint32_t>(16, 9).bytes()});
  }
  {
    wire::VolumeRecord v{};
    v.dos_name[0] = u'E';
    v.serial_number[0] = u'S';
    v.storage_bus_type = 7;
    v.external_bus = 1;
    cases.push_back({"volume", Image(v),
                     Golden(2624)
                         .Put<uint16_t>(0, u'E')
                         .Put<uint16_t>(2080, u'S')
                         .Put<uint32_t>(2600, 7)
                         .Put<uint32_t>(2620, 1)
                         .bytes()});
  }
  {
    wire::NameByHashAnswer a{0x99, 1, 6};
    cases.push_back(
        {"name by hash", Image(a),
         Golden(12).Put<uint64_t>(0, 0x99).Put<uint16_t>(8, 1).Put<uint16_t>(10, 6).bytes()});
  }
  {
    wire::ProcessTrustPayload t{0x1234, 0x48, 0};
    cases.push_back({"process trust", Image(t),
                     Golden(16).Put<uint64_t>(0, 0x1234).Put<uint32_t>(8, 0x48).bytes()});
  }
  {
    wire::CallStackConfigPayload c{1, 2, 3, wire::kStackModulePathsAsync};
    cases.push_back({"call stacks", Image(c),
                     Golden(16)
                         .Put<uint32_t>(0, 1)
                         .Put<uint32_t>(4, 2)
                         .Put<uint32_t>(8, 3)
                         .Put<uint32_t>(12, 0x100)
                         .bytes()});
  }
  {
    wire::KnownImagePayload k{wire::kKnownImagesClear, 0, 0x77, 10};
    cases.push_back(
        {"known image", Image(k),
         Golden(18).Put<uint32_t>(0, 1).Put<uint64_t>(8, 0x77).Put<uint16_t>(16, 10).bytes()});
  }
  {
    wire::NamePatternRecord r{};
    r.next_offset = 30;
    r.key[0] = 0xaa;
    r.key[15] = 0xbb;
    r.pattern_bytes = 6;
    cases.push_back({"name pattern", Image(r),
                     Golden(22)
                         .Put<uint32_t>(0, 30)
                         .Put<uint8_t>(4, 0xaa)
                         .Put<uint8_t>(19, 0xbb)
                         .Put<uint16_t>(20, 6)
                         .bytes()});
  }
  {
    wire::FileCacheRecord f{};
    f.file_handle = 0x42;
    f.version = wire::kFileCacheRecordVersion;
    f.flags = wire::kFileCacheMd5 | wire::kFileCacheSigners;
    f.md5[0] = 0x11;
    f.sha1[0] = 0x12;
    f.sha256[0] = 0x13;
    f.catalog_sha1[0] = 0x14;
    f.catalog_sha256[31] = 0x15;
    f.signer_count = 2;
    cases.push_back({"file cache record", Image(f),
                     Golden(140)
                         .Put<uint64_t>(0, 0x42)
                         .Put<uint32_t>(8, 3)
                         .Put<uint32_t>(12, 0x42)
                         .Put<uint8_t>(16, 0x11)
                         .Put<uint8_t>(32, 0x12)
                         .Put<uint8_t>(52, 0x13)
                         .Put<uint8_t>(84, 0x14)
                         .Put<uint8_t>(135, 0x15)
                         .Put<uint16_t>(136, 2)
                         .bytes()});
    wire::FileCacheSigner g{};
    g.status = 9;
    g.name[0] = u'A';
    g.name[127] = u'Z';
    g.thumbprint[31] = 0x16;
    cases.push_back({"file cache signer", Image(g),
                     Golden(292)
                         .Put<uint32_t>(0, 9)
                         .Put<uint16_t>(4, u'A')
                         .Put<uint16_t>(258, u'Z')
                         .Put<uint8_t>(291, 0x16)
                         .bytes()});
  }
  {
    const wire::VolumeListHead v{26};
    const wire::ClosedConnectionsHead c{3};
    cases.push_back({"volume list", Image(v), Golden(4).Put<uint32_t>(0, 26).bytes()});
    cases.push_back({"closed connections", Image(c), Golden(4).Put<uint32_t>(0, 3).bytes()});
  }
  {
    wire::PortFrameHeader f{wire::kPortReply, -5, 42};
    cases.push_back(
        {"port frame", Image(f),
         Golden(16).Put<uint32_t>(0, 4).Put<int32_t>(4, -5).Put<uint64_t>(8, 42).bytes()});
  }
  {
    wire::DeviceFrameHeader f{wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_SEND_STATISTICS, 24, 0};
    cases.push_back(
        {"device frame", Image(f),
         Golden(16).Put<uint32_t>(0, 3).Put<uint32_t>(4, 0x222018).Put<uint32_t>(8, 24).bytes()});
  }
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(WireBytes, AFieldIsLoadedOnlyWhenTheBytesHoldAllOfIt) {
  const std::vector<uint8_t> bytes = Golden(8).Put<uint32_t>(4, 0xA1B2C3D4).bytes();
  struct Case {
    size_t offset;
    bool loaded;
    uint32_t value;
  };
  const Case cases[] = {
      {4, true, 0xA1B2C3D4},  // the last four bytes
      {2, true, 0xC3D40000},  // unaligned
      {5, false, 7},          // ends one byte past the bytes
      {8, false, 7},          // starts at their end
      {SIZE_MAX - 1, false, 7},
  };
  for (const Case& c : cases) {
    uint32_t value = 7;
    EXPECT_EQ(wire::LoadFieldAt(std::span<const uint8_t>(bytes), c.offset, &value), c.loaded)
        << c.offset;
    EXPECT_EQ(value, c.value) << c.offset;
  }
  uint32_t value = 7;
  EXPECT_FALSE(wire::LoadFieldAt(std::span<const uint8_t>(), 0, &value));
  EXPECT_EQ(value, 7u);
}

}  // namespace

// The records malware protection and the thread monitor read instead of
// driver bytes: every field comes from its own slot of the layout (each
// slot is given a value no other slot has, so a field read from its
// neighbour shows), a path stops at its NUL or the field's end, a process
// request of another type is refused, and the replay slot the driver
// leaves zero reads as not replayed.
#include "driverlink/translation/scan_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/translation/thread_requests.h"

namespace {

template <typename Body>
std::vector<uint8_t> Bytes(const Body& body) {
  std::vector<uint8_t> bytes(wire::kBodySize, 0);
  std::memcpy(bytes.data(), &body, sizeof body);
  return bytes;
}

template <size_t N>
void Fill(char16_t (&field)[N], const WString& text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), N) * sizeof(char16_t));
}

TEST(ScanRequests, AFileChangeReadsEachFieldFromItsOwnSlot) {
  wire::FileBody body;
  std::memset(&body, 0xa5, sizeof body);  // every slot not set below is noise
  body.head.type = wire::SYNC_LOCAL_FILE;
  body.head.time_stamp = 0x01dc000000000011ull;
  body.process_id = 21;
  body.parent_process_id = 22;
  body.thread_id = 23;
  body.session_id = 24;
  body.operation = wire::kFileOverwritten;
  body.extension_class = 0x2;
  body.flags = 1;
  body.zero1054 = 0;
  Fill(body.second_name, u"\\Device\\HarddiskVolume3\\old.exe");
  Fill(body.file_name, u"\\Device\\HarddiskVolume3\\new.exe");

  Kernel::FileChangeReport change;
  ASSERT_TRUE(Kernel::ReadFileChangeReport(Bytes(body).data(), change));
  EXPECT_EQ(change.type, Kernel::kSyncLocalFileMessageType);
  EXPECT_TRUE(Kernel::IsFileChangeType(change.type));
  EXPECT_EQ(change.time, 0x01dc000000000011ull);
  EXPECT_EQ(change.processId, 21u);
  EXPECT_EQ(change.threadId, 23u);
  EXPECT_EQ(change.sessionId, 24u);
  EXPECT_EQ(change.operation, Kernel::FileChange::kOverwritten);
  EXPECT_EQ(change.extensionClass, Kernel::kExecutableExtensionMark);
  EXPECT_EQ(change.reportFlags, 1u);
  EXPECT_FALSE(change.replayed);
  EXPECT_EQ(change.fileName, u"\\Device\\HarddiskVolume3\\new.exe");

  // A path that fills its field has no NUL: it ends with the field.
  const WString full(wire::kPathFieldChars, u'x');
  Fill(body.file_name, full);
  body.zero1054 = 1;
  ASSERT_TRUE(Kernel::ReadFileChangeReport(Bytes(body).data(), change));
  EXPECT_EQ(change.fileName, full);
  EXPECT_TRUE(change.replayed);
  EXPECT_FALSE(Kernel::ReadFileChangeReport(nullptr, change));
}

TEST(ScanRequests, AProcessImageRequestReadsEachFieldAndRefusesAnotherType) {
  wire::ProcessBody body;
  std::memset(&body, 0x5a, sizeof body);
  body.head.type = wire::SYNC_PROCESS;
  body.process_id = 31;
  body.parent_process_id = 32;
  body.creating_process_id = 33;
  body.creating_thread_id = 34;
  body.session_id = 35;
  body.image_variant = 1;
  body.is_creation = 0;
  body.image_subkind = wire::kImageSubkindDriver;
  body.creator_known = 1;
  body.creator_process_id = 36;
  body.creator_create_time = 0x01dc000000000037ull;
  body.zero10a0 = 1;
  body.image_path_truncated = 1;
  Fill(body.image_path, u"\\Device\\HarddiskVolume3\\drv.sys");
  Fill(body.command_line, u"not the image");

  Kernel::ProcessImageRequest request;
  ASSERT_TRUE(Kernel::ReadProcessImageRequest(Bytes(body).data(), request));
  EXPECT_EQ(request.processId, 31u);
  EXPECT_EQ(request.creatingThreadId, 34u);
  EXPECT_EQ(request.sessionId, 35u);
  EXPECT_TRUE(request.imageLoad);
  EXPECT_FALSE(request.creation);
  EXPECT_EQ(request.imageKind, Kernel::kImageKindDriver);
  EXPECT_TRUE(request.creatorKnown);
  EXPECT_EQ(request.creatorProcessId, 36u);
  EXPECT_EQ(request.creatorCreateTime, 0x01dc000000000037ull);
  EXPECT_TRUE(request.trustedRequester);
  EXPECT_TRUE(request.imagePathTruncated);
  EXPECT_EQ(request.imagePath, u"\\Device\\HarddiskVolume3\\drv.sys");

  // A creation of an untrusted requester with a whole path.
  body.image_variant = 0;
  body.is_creation = 1;
  body.creator_known = 0;
  body.zero10a0 = 0;
  body.image_path_truncated = 0;
  ASSERT_TRUE(Kernel::ReadProcessImageRequest(Bytes(body).data(), request));
  EXPECT_FALSE(request.imageLoad);
  EXPECT_TRUE(request.creation);
  EXPECT_FALSE(request.creatorKnown);
  EXPECT_FALSE(request.trustedRequester);
  EXPECT_FALSE(request.imagePathTruncated);

  body.head.type = wire::ASYNC_PROCESS;  // an exit shares the layout
  EXPECT_FALSE(Kernel::ReadProcessImageRequest(Bytes(body).data(), request));
  EXPECT_FALSE(Kernel::ReadProcessImageRequest(nullptr, request));
}

TEST(ScanRequests, AThreadReportReadsEachFieldFromItsOwnSlot) {
  wire::ThreadBody body;
  std::memset(&body, 0x3c, sizeof body);
  body.head.type = wire::SYNC_THREAD;
  body.thread_id = 41;
  body.process_id = 42;
  body.parent_process_id = 43;
  body.session_id = 44;
  body.creating_thread_id = 45;
  body.creating_process_id = 46;
  body.creating_parent_id = 47;
  body.creating_session_id = 48;
  body.synchronous = 0x100;   // widened: any bit set asks for the answer
  body.first_thread = 0x201;  // widened: the low byte counts
  body.report_kind = 4;
  body.start_address = 0x00007ff612340000ull;
  body.phase = wire::kThreadReportPhase;
  body.hardware_breakpoint = 1;

  Kernel::ThreadNotification report;
  ASSERT_TRUE(Kernel::ParseThreadNotification(Bytes(body).data(), report));
  EXPECT_EQ(report.targetTid, 41u);
  EXPECT_EQ(report.targetPid, 42u);
  EXPECT_EQ(report.targetParentPid, 43u);
  EXPECT_EQ(report.targetSession, 44u);
  EXPECT_EQ(report.creatorTid, 45u);
  EXPECT_EQ(report.creatorPid, 46u);
  EXPECT_EQ(report.creatorParentPid, 47u);
  EXPECT_EQ(report.creatorSession, 48u);
  EXPECT_EQ(report.preventionRequested, 1u);
  EXPECT_EQ(report.firstThread, 1u);
  EXPECT_EQ(report.kind, 4u);
  EXPECT_EQ(report.startAddress, 0x00007ff612340000ull);
  EXPECT_EQ(report.phase, wire::kThreadReportPhase);
  EXPECT_EQ(report.hardwareBreakpoint, 1u);
  EXPECT_EQ(Kernel::kSyncThreadMessageType, wire::SYNC_THREAD);
  EXPECT_FALSE(Kernel::ParseThreadNotification(nullptr, report));
}

}  // namespace

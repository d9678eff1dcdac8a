#include "platform/process/system_handles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/system/os_utils.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/processes.h"

namespace {

class SystemHandlesTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    for (winemu::HANDLE handle : opened_) winemu::CloseHandle(handle);
    opened_.clear();
    tktest::SandboxFixture::TearDown();
  }

  // Opens `count` files of the sandbox and keeps them open.
  void OpenFiles(int count) {
    for (int i = 0; i < count; ++i) {
      const WString path = u"C:\\file" + winemu::Utf8ToUtf16(std::to_string(i));
      winemu::HANDLE file = winemu::CreateFileW(path.c_str(), winemu::GENERIC_WRITE, 0, nullptr,
                                                winemu::CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(file, winemu::INVALID_HANDLE_VALUE);
      opened_.push_back(file);
    }
  }

  static std::shared_ptr<OsUtils::TokenInformationCache> PreparedContext() {
    auto context = std::make_shared<OsUtils::TokenInformationCache>();
    EXPECT_EQ(Handle::PrepareHandleSection(*context), kStatusSuccess);
    EXPECT_TRUE(context->handle_table_prepared);
    return context;
  }

  static OsUtils::SystemHandleEntry Entry(uint64_t pid, uint64_t value) {
    OsUtils::SystemHandleEntry entry{};
    entry.UniqueProcessId = pid;
    entry.HandleValue = value;
    return entry;
  }

  std::vector<winemu::HANDLE> opened_;
};

TEST_F(SystemHandlesTest, OwnHandlesCarryTheirTypes) {
  // Far more handles than one 4096-byte buffer holds.
  OpenFiles(150);
  auto child = std::make_unique<tktest::ChildProcess>(std::vector<std::string>{"/bin/sh"}, root_);
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, child->pid());
  ASSERT_NE(process, nullptr);
  opened_.push_back(process);

  tktest::LogCapture capture(kLogDebug);
  auto context = PreparedContext();
  size_t stored = 0;
  for (const auto& [pid, entries] : context->handle_table) stored += entries.size();
  EXPECT_EQ(capture.Count(kLogDebug, "Found [" + std::to_string(stored) + "] handles"), 1u);
  const auto own = context->handle_table.find(winemu::GetCurrentProcessId());
  ASSERT_NE(own, context->handle_table.end());
  EXPECT_GE(own->second.size(), 150u);

  ProcessHandleSet handles = {{"stale", "", 1}};
  ASSERT_EQ(Handle::AttachHandleTypes(winemu::GetCurrentProcessId(), handles, context),
            kStatusSuccess);
  size_t files = 0;
  size_t processes = 0;
  for (const ProcessHandleRecord& record : handles) {
    EXPECT_TRUE(record.object_name.empty());
    files += record.type_name == "File";
    processes += record.type_name == "Process";
  }
  EXPECT_EQ(handles.count({"", "", 1}), 0u);  // the old contents are gone
  EXPECT_GE(files, 150u);
  EXPECT_GE(processes, 1u);  // the process handle's pidfd
  // Attaching duplicates handles and closes the duplicates again.
  EXPECT_EQ(winemu::OpenHandleCount(), opened_.size());

  // The child's handles are its descriptors.
  ProcessHandleSet child_handles;
  ASSERT_EQ(Handle::AttachHandleTypes(child->pid(), child_handles, context), kStatusSuccess);
  ASSERT_GE(child_handles.size(), 3u);
  EXPECT_EQ(child_handles.begin()->handle_value, winemu::DescriptorHandleValue(0));
  EXPECT_EQ(child_handles.begin()->type_name, "File");
}

TEST_F(SystemHandlesTest, ContextMustBePrepared) {
  ProcessHandleSet handles = {{"kept", "", 8}};
  EXPECT_EQ(Handle::AttachHandleTypes(winemu::GetCurrentProcessId(), handles, nullptr),
            kStatusUnexpectedFailure);
  auto context = std::make_shared<OsUtils::TokenInformationCache>();
  EXPECT_EQ(Handle::AttachHandleTypes(winemu::GetCurrentProcessId(), handles, context),
            kStatusUnexpectedFailure);
  EXPECT_EQ(handles.size(), 1u);
}

TEST_F(SystemHandlesTest, ProcessWithoutEntriesIsNotFound) {
  auto context = std::make_shared<OsUtils::TokenInformationCache>();
  context->handle_table_prepared = true;
  const uint32_t pid = winemu::GetCurrentProcessId();
  // Entries of a process whose id differs only above the low 16 bits are
  // not ours: lookups use the whole id.
  context->handle_table[uint64_t{pid} + 0x10000].push_back(Entry(uint64_t{pid} + 0x10000, 0x44));
  ProcessHandleSet handles = {{"kept", "", 8}};
  EXPECT_EQ(Handle::AttachHandleTypes(pid, handles, context), kStatusNotFound);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles.begin()->type_name, "kept");
  // A process that cannot be opened comes first.
  EXPECT_EQ(Handle::AttachHandleTypes(0, handles, context),
            kStatusFailureInAnExternalSoftwareComponent);
}

TEST_F(SystemHandlesTest, OneRecordPerHandleValue) {
  OpenFiles(1);
  auto context = PreparedContext();
  const uint32_t pid = winemu::GetCurrentProcessId();
  auto& entries = context->handle_table[pid];
  entries.clear();
  // Two entries with one value, and one that names no handle at all.
  entries.push_back(Entry(pid, winemu::DescriptorHandleValue(1)));
  entries.push_back(Entry(pid, winemu::DescriptorHandleValue(1)));
  entries.push_back(Entry(pid, 0x7FFC));
  ProcessHandleSet handles;
  ASSERT_EQ(Handle::AttachHandleTypes(pid, handles, context), kStatusSuccess);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles.begin()->handle_value, 0x7FFCu);
  EXPECT_EQ(handles.begin()->type_name, "");  // could not be duplicated: still listed
  EXPECT_EQ(handles.rbegin()->handle_value, winemu::DescriptorHandleValue(1));
  EXPECT_EQ(handles.rbegin()->type_name, "File");
}

TEST_F(SystemHandlesTest, PreparedSectionIsReused) {
  auto context = PreparedContext();
  context->handle_table.clear();
  EXPECT_EQ(Handle::PrepareHandleSection(*context), kStatusSuccess);
  EXPECT_TRUE(context->handle_table.empty());  // not refreshed within one context
}

}  // namespace

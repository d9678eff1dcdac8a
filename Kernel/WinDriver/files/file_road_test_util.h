// Test helpers of the file road: a started and connected driver with one
// attached volume over the test's sandbox directory, handles opened,
// written, renamed and closed through the filter manager as the I/O
// manager would, and the file reports the service received.
// Confined to the test's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace tktest {

inline constexpr char16_t kTestVolume[] = u"\\Device\\HarddiskVolume7";

struct TestHandle {
  std::unique_ptr<kernelemu::FileObject> file;
  uint64_t opener = 0;
};

struct OpenFacts {
  uint32_t access = kernelemu::FILE_WRITE_DATA;
  uint32_t share = kernelemu::FILE_SHARE_READ | kernelemu::FILE_SHARE_WRITE;
  uint32_t options = 0;
  uint32_t disposition = kernelemu::FILE_OPEN;
  uint64_t result = kernelemu::FILE_OPENED;
  kernelemu::NTSTATUS status = kernelemu::STATUS_SUCCESS;
};

class FileRoadFixture : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), kernelemu::STATUS_SUCCESS);
    context_.FileEventsMode = 1;
    ASSERT_EQ(Connect(&sink_, context_), kernelemu::STATUS_SUCCESS);
    volume_.device_name = kTestVolume;
    volume_.dos_name = u"T:";
    volume_.linux_root = root_;
    ASSERT_EQ(kernelemu::AttachVolume(volume_), kernelemu::STATUS_SUCCESS);
    for (uint64_t pid : {100u, 200u}) {
      kernelemu::ProcessFacts facts;
      facts.process_id = pid;
      facts.parent_process_id = 4;
      facts.create_time = 5000 + pid;
      facts.session_id = 1;
      facts.linux_uid = 1000;
      kernelemu::InjectProcess(facts);
      windriver::ProcessEntry* entry = windriver::g_process_table.CreateFromProcessId(pid);
      ASSERT_NE(entry, nullptr);
      ASSERT_EQ(windriver::g_process_table.Insert(entry), kernelemu::STATUS_SUCCESS);
    }
  }

  static std::u16string Nt(const std::string& relative) {
    std::u16string out = kTestVolume;
    out += u'\\';
    for (char c : relative) out += c == '/' ? u'\\' : static_cast<char16_t>(c);
    return out;
  }

  kernelemu::NTSTATUS Open(TestHandle& handle, const std::string& relative, uint64_t pid,
                           const OpenFacts& facts = {}) {
    handle.file = kernelemu::MakeFileObject(Nt(relative));
    handle.opener = pid;
    kernelemu::CallbackData data;
    data.major = kernelemu::IRP_MJ_CREATE;
    data.requestor_process_id = pid;
    data.requestor_thread_id = pid + 1;
    data.file_object = handle.file.get();
    data.create.desired_access = facts.access;
    data.create.share_access = facts.share;
    data.create.options = (facts.options & 0xFFFFFF) | (facts.disposition << 24);
    return kernelemu::RaiseOperation(data, facts.status, facts.result);
  }
  void Write(TestHandle& handle, uint64_t pid, uint32_t length = 10) {
    kernelemu::CallbackData data;
    data.major = kernelemu::IRP_MJ_WRITE;
    data.requestor_process_id = pid;
    data.file_object = handle.file.get();
    data.write.length = length;
    (void)kernelemu::RaiseOperation(data, kernelemu::STATUS_SUCCESS, length);
  }
  void Rename(TestHandle& handle, uint64_t pid, const std::string& to) {
    kernelemu::CallbackData data;
    data.major = kernelemu::IRP_MJ_SET_INFORMATION;
    data.requestor_process_id = pid;
    data.file_object = handle.file.get();
    data.set_information.information_class = kernelemu::FileRenameInformation;
    data.set_information.target_name = Nt(to);
    (void)kernelemu::RaiseOperation(data, kernelemu::STATUS_SUCCESS, 0);
  }
  void Close(TestHandle& handle, uint64_t pid) {
    kernelemu::CallbackData data;
    data.major = kernelemu::IRP_MJ_CLEANUP;
    data.requestor_process_id = pid;
    data.file_object = handle.file.get();
    (void)kernelemu::RaiseOperation(data, kernelemu::STATUS_SUCCESS, 0);
    kernelemu::CloseFileObject(handle.file.get());
    handle.file.reset();
  }

  // The file reports received since the last call.
  std::vector<wire::FileBody> Reports() {
    kernelemu::ExFlushWorkQueue();
    std::vector<wire::FileBody> out;
    const auto messages = sink_.WaitForMessages(0);
    for (size_t i = seen_; i < messages.size(); ++i) {
      uint32_t type = 0;
      std::memcpy(&type, messages[i].data(), 4);
      if (type != wire::ASYNC_LOCAL_FILE && type != wire::SYNC_LOCAL_FILE) continue;
      auto body = std::make_unique<wire::FileBody>();
      std::memcpy(body.get(), messages[i].data(), sizeof(wire::FileBody));
      out.push_back(*body);
    }
    seen_ = messages.size();
    return out;
  }
  static std::vector<uint32_t> Kinds(const std::vector<wire::FileBody>& reports) {
    std::vector<uint32_t> kinds;
    for (const auto& r : reports) kinds.push_back(r.operation);
    return kinds;
  }
  static std::u16string Field(const char16_t* field) { return std::u16string(field); }

  ScriptedSink sink_;
  wire::PortConnectContext context_{};
  kernelemu::VolumeFacts volume_;
  size_t seen_ = 0;
};

}  // namespace tktest

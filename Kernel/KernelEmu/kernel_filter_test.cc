// The filter manager of the kernel layer with a small filter of the
// test's own: instance setup deciding attachment, reference-counted
// contexts with their cleanup, streams cached after their last close
// until the file is deleted, and the order of pre- and post-operations.
#include "Kernel/KernelEmu/kernel_filter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Kernel/KernelEmu/kernel_services.h"

namespace kernelemu {
namespace {

constexpr uint32_t kTag = PoolTag("QZT9");
std::vector<std::string> g_calls;
int g_cleanups = 0;

void Cleanup(void*, ContextType) { ++g_cleanups; }
NTSTATUS Setup(const RelatedObjects* objects, uint32_t, uint32_t, uint32_t filesystem_type) {
  g_calls.push_back("setup");
  if (filesystem_type == FLT_FSTYPE_RAW) return STATUS_FLT_DO_NOT_ATTACH;
  void* context = nullptr;
  if (!NT_SUCCESS(FltAllocateContext(nullptr, ContextType::kInstance, 16, &context))) {
    return STATUS_FLT_DO_NOT_ATTACH;
  }
  (void)FltSetInstanceContext(objects->instance, context, nullptr);
  FltReleaseContext(context);
  return STATUS_SUCCESS;
}
void TeardownStart(const RelatedObjects*, uint32_t) { g_calls.push_back("teardown"); }
PreopStatus Pre(CallbackData* data, const RelatedObjects* objects, void** context) {
  g_calls.push_back("pre " + std::to_string(data->major));
  if (data->major == IRP_MJ_CREATE && data->create.desired_access == 0xdead) {
    data->status = STATUS_ACCESS_DENIED;
    return FLT_PREOP_COMPLETE;
  }
  void* stream = nullptr;
  if (data->major == IRP_MJ_CREATE &&
      !NT_SUCCESS(FltGetStreamContext(objects->instance, objects->file_object, &stream)) &&
      NT_SUCCESS(FltAllocateContext(nullptr, ContextType::kStream, 8, &stream))) {
    void* old = nullptr;
    EXPECT_EQ(FltSetStreamContext(objects->instance, objects->file_object, stream, &old),
              STATUS_SUCCESS);
  }
  FltReleaseContext(stream);
  *context = nullptr;
  return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}
PostopStatus Post(CallbackData* data, const RelatedObjects*, void*, uint32_t) {
  g_calls.push_back("post " + std::to_string(data->major) + " " + std::to_string(data->status));
  return FLT_POSTOP_FINISHED_PROCESSING;
}

const ContextRegistration kContexts[] = {
    {ContextType::kInstance, 16, kTag, Cleanup},
    {ContextType::kStream, 8, kTag, Cleanup},
    {ContextType::kInstance, 0, 0, nullptr},
};
const OperationCallbacks kOperations[] = {
    {IRP_MJ_CREATE, 0, Pre, Post},
    {IRP_MJ_CLEANUP, 0, Pre, Post},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr},
};
const FilterRegistration kRegistration = {FLT_REGISTRATION_VERSION_0203,
                                          0,
                                          kContexts,
                                          kOperations,
                                          nullptr,
                                          Setup,
                                          TeardownStart,
                                          nullptr};

class KernelFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetKernelState();
    g_calls.clear();
    g_cleanups = 0;
    ASSERT_EQ(FltRegisterFilter(&driver_, &filter_, &kRegistration), STATUS_SUCCESS);
    VolumeFacts early;
    early.device_name = u"\\Device\\HarddiskVolume40";
    EXPECT_EQ(AttachVolume(early), STATUS_INVALID_DEVICE_STATE) << "not filtering yet";
    ASSERT_EQ(FltStartFiltering(filter_), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (filter_ != nullptr) FltUnregisterFilter(filter_);
    EXPECT_EQ(PoolBlocksInUse(kTag), 0u) << "every context was freed";
  }
  NTSTATUS Raise(FileObject* file, uint32_t major, uint32_t access, NTSTATUS fs_status) {
    CallbackData data;
    data.major = major;
    data.file_object = file;
    data.create.desired_access = access;
    return RaiseOperation(data, fs_status, 0);
  }

  DriverObject driver_;
  Filter* filter_ = nullptr;
};

TEST_F(KernelFilterTest, InstancesAreMadeAndTornDownThroughTheFilter) {
  VolumeFacts disk;
  disk.device_name = u"\\Device\\HarddiskVolume41";
  VolumeFacts raw;
  raw.device_name = u"\\Device\\Harddisk9\\DR9";
  raw.filesystem_type = FLT_FSTYPE_RAW;
  EXPECT_EQ(AttachVolume(disk), STATUS_SUCCESS);
  EXPECT_EQ(AttachVolume(disk), STATUS_INVALID_DEVICE_STATE) << "attached once";
  EXPECT_EQ(AttachVolume(raw), STATUS_FLT_DO_NOT_ATTACH);
  EXPECT_EQ(AttachedVolumes(), std::vector<std::u16string>{disk.device_name});
  EXPECT_EQ(FindInstanceForPath(u"\\Device\\HarddiskVolume41\\x"),
            FindInstanceForPath(u"\\Device\\HarddiskVolume41"));
  EXPECT_EQ(FindInstanceForPath(u"\\Device\\HarddiskVolume410\\x"), nullptr)
      << "a device name is matched up to a separator";
  EXPECT_EQ(LiveContexts(ContextType::kInstance), 1u);
  EXPECT_TRUE(DetachVolume(disk.device_name));
  EXPECT_FALSE(DetachVolume(disk.device_name));
  EXPECT_EQ(LiveContexts(ContextType::kInstance), 0u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"setup", "setup", "teardown"}));
}

TEST_F(KernelFilterTest, StreamsOutliveTheirOpensUntilTheFileIsDeleted) {
  VolumeFacts disk;
  disk.device_name = u"\\Device\\HarddiskVolume42";
  ASSERT_EQ(AttachVolume(disk), STATUS_SUCCESS);
  const std::u16string path = u"\\Device\\HarddiskVolume42\\kept.txt";
  auto first = MakeFileObject(path);
  ASSERT_EQ(Raise(first.get(), IRP_MJ_CREATE, 1, STATUS_SUCCESS), STATUS_SUCCESS);
  EXPECT_TRUE(first->handle_created);
  CloseFileObject(first.get());
  EXPECT_EQ(LiveContexts(ContextType::kStream), 1u) << "cached after the last close";
  auto second = MakeFileObject(path);
  void* stream = nullptr;
  EXPECT_EQ(FltGetStreamContext(second->instance, second.get(), &stream), STATUS_SUCCESS);
  FltReleaseContext(stream);
  second->delete_pending = true;
  CloseFileObject(second.get());
  EXPECT_EQ(LiveContexts(ContextType::kStream), 0u) << "a deleted file takes its stream";
  EXPECT_EQ(g_cleanups, 1);
}

TEST_F(KernelFilterTest, PreOperationsMayCompleteAndPostOperationsSeeTheResult) {
  VolumeFacts disk;
  disk.device_name = u"\\Device\\HarddiskVolume43";
  ASSERT_EQ(AttachVolume(disk), STATUS_SUCCESS);
  auto refused = MakeFileObject(u"\\Device\\HarddiskVolume43\\no");
  EXPECT_EQ(Raise(refused.get(), IRP_MJ_CREATE, 0xdead, STATUS_SUCCESS), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(refused->handle_created);
  auto failed = MakeFileObject(u"\\Device\\HarddiskVolume43\\gone");
  EXPECT_EQ(Raise(failed.get(), IRP_MJ_CREATE, 1, STATUS_OBJECT_NAME_NOT_FOUND),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"setup", "pre 0", "pre 0",
                                      "post 0 " + std::to_string(STATUS_OBJECT_NAME_NOT_FOUND)}));
  CloseFileObject(refused.get());
  CloseFileObject(failed.get());
  EXPECT_EQ(MakeFileObject(u"\\Device\\Elsewhere\\x"), nullptr);
}

// A port whose disconnect waits until the test lets it end.
struct HeldDisconnect {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool let_go = false;
};
HeldDisconnect* g_held = nullptr;
NTSTATUS AcceptEveryone(ClientPort*, const void*, uint32_t) { return STATUS_SUCCESS; }
void DisconnectWhenLetGo(ClientPort*) {
  std::unique_lock guard(g_held->lock);
  g_held->entered = true;
  g_held->changed.notify_all();
  g_held->changed.wait(guard, [] { return g_held->let_go; });
}
class SilentSink : public ClientSink {
 public:
  NTSTATUS Send(const void*, uint32_t, void*, uint32_t* reply_length, uint64_t) override {
    if (reply_length != nullptr) *reply_length = 0;
    return STATUS_SUCCESS;
  }
};

// A connection counts until its disconnect has run: the next client is
// refused meanwhile, so that what it sets cannot be undone by the end of
// the one that leaves, and is let in once that end is over.
TEST_F(KernelFilterTest, AConnectionCountsUntilItsDisconnectHasRun) {
  HeldDisconnect held;
  g_held = &held;
  ServerPort* port = nullptr;
  ASSERT_EQ(FltCreateCommunicationPort(filter_, &port, u"\\HeldPort", AcceptEveryone,
                                       DisconnectWhenLetGo, nullptr, 1),
            STATUS_SUCCESS);
  SilentSink sink;
  ClientPort* first = nullptr;
  ASSERT_EQ(PortConnect(u"\\HeldPort", 1, &sink, nullptr, 0, &first), STATUS_SUCCESS);
  std::thread leaving([&] { PortDisconnect(u"\\HeldPort", first); });
  {
    std::unique_lock guard(held.lock);
    held.changed.wait(guard, [&] { return held.entered; });
  }
  ClientPort* second = nullptr;
  EXPECT_EQ(PortConnect(u"\\HeldPort", 1, &sink, nullptr, 0, &second),
            STATUS_CONNECTION_COUNT_LIMIT);
  {
    std::lock_guard guard(held.lock);
    held.let_go = true;
    held.changed.notify_all();
  }
  leaving.join();
  ASSERT_EQ(PortConnect(u"\\HeldPort", 1, &sink, nullptr, 0, &second), STATUS_SUCCESS);
  PortDisconnect(u"\\HeldPort", second);
  FltCloseCommunicationPort(port);
  g_held = nullptr;
}

}  // namespace
}  // namespace kernelemu

// The port reader's early trust test on driver message bodies laid out as
// the driver sends them: with a User Ancestor Trust List, the messages of a
// trusted ancestor's descendants are skipped, a new child of the ancestor is
// marked trusted from its notification, and a skipped termination retires
// its process; without the list nothing is skipped.
#include "events/queue/trusted_process_messages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "Kernel/WinDriver/wire/bytes.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/log_capture_test_util.h"
#include "events/cache/process_cache_test_util.h"
#include "events/cache/process_table_test_util.h"
#include "events/etw/decoding/etw_callback.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"

namespace {

using Events::Cache::kIncludeRetired;
using Events::Cache::ProcessCachePtr;

constexpr size_t kBodyBytes = wire::kBodySize;

class TrustedMessageTest : public ::testing::Test {
 protected:
  TrustedMessageTest() : cache_(table_, 64) {
    PolicyLists::TEST_ResetAll();
    cache_.SetEventsTrustedAncestors(true);
  }
  ~TrustedMessageTest() override {
    PolicyLists::TEST_ResetAll();
    for (uint32_t pid : {10u, 11u, 12u}) ETW::RemoveTrustedPid(pid);
  }

  // The process of unique pid "ancestor" (pid 10) and its descendants are
  // trusted; "stranger" (pid 11) is not.
  void TrustAncestor() {
    ASSERT_EQ(Trust::LoadTrustLists(
                  tktest::ListFromJson(R"({"entries":[{"id":"a","field":"process.entity_id",)"
                                       R"("value":"ancestor","trust_descendants":true}]})"),
                  nullptr),
              kStatusSuccess);
    ASSERT_EQ(cache_.AddProcess(10, tktest::MakeEntry({10, "ancestor", "", 1000, 100})),
              kStatusSuccess);
    ASSERT_EQ(cache_.AddProcess(11, tktest::MakeEntry({11, "stranger", "", 1100, 100})),
              kStatusSuccess);
    cache_.UpdateTrustStatus();
  }

  template <typename T>
  static void Put(std::vector<uint8_t>& body, size_t offset, T value) {
    std::memcpy(body.data() + offset, &value, sizeof(T));
  }
  static std::vector<uint8_t> Body(uint32_t type) {
    std::vector<uint8_t> body(kBodyBytes, 0);
    Put(body, 0, type);
    return body;
  }
  // A process notification: a creation at `time` or an exit.
  static std::vector<uint8_t> ProcessNotification(uint32_t pid, uint32_t ppid, bool creation,
                                                  uint64_t time) {
    std::vector<uint8_t> body = Body(wire::ASYNC_PROCESS);
    auto& process = *wire::BodyAs<wire::ProcessBody>(body.data(), body.size());
    process.head.time_stamp = time;
    process.process_id = pid;
    process.parent_process_id = ppid;
    process.is_creation = creation ? 1 : 0;
    process.create_time = creation ? time : 200;
    if (!creation) process.exit_time = time;
    return body;
  }
  bool Skipped(const std::vector<uint8_t>& body) {
    return EventsCache::IsMessageFromTrustedProcess(cache_, body.data());
  }

  tktest::TestProcessTable table_;
  Events::Cache::ProcessCache cache_;
};

TEST_F(TrustedMessageTest, WithoutAnAncestorTrustListNothingIsSkipped) {
  ASSERT_EQ(cache_.AddProcess(10, tktest::MakeEntry({10, "ancestor", "", 1000, 100})),
            kStatusSuccess);
  EXPECT_FALSE(Skipped(ProcessNotification(12, 10, true, 200)));
  ProcessCachePtr child;
  EXPECT_NE(cache_.GetProcess(12, child, kIncludeRetired), kStatusSuccess);
}

TEST_F(TrustedMessageTest, TheDescendantsOfATrustedAncestorAreSkippedByTheirMessages) {
  TrustAncestor();
  // The ancestor's new child: skipped, and cached as a trusted descendant.
  EXPECT_TRUE(Skipped(ProcessNotification(12, 10, true, 200)));
  ProcessCachePtr child;
  ASSERT_EQ(cache_.GetProcess(12, child), kStatusSuccess);
  EXPECT_TRUE(child->DescendantTrusted.load());
  EXPECT_FALSE(Skipped(ProcessNotification(13, 11, true, 200))) << "the stranger's child";

  struct Case {
    const char* name;
    uint32_t type;
    size_t pid_at;
    uint32_t pid;
    size_t second_at;  // 0: none
    uint32_t second;
    bool skipped;
  } cases[] = {
      {"file of the child", wire::ASYNC_LOCAL_FILE, offsetof(wire::FileBody, process_id), 12, 0, 0,
       true},
      {"synchronous local file of the child", wire::SYNC_LOCAL_FILE,
       offsetof(wire::FileBody, process_id), 12, 0, 0, true},
      {"registry of the stranger", wire::ASYNC_REGISTRY, offsetof(wire::RegistryBody, process_id),
       11, 0, 0, false},
      {"network of the child", wire::ASYNC_NETWORK, offsetof(wire::NetworkBody, process_id), 12, 0,
       0, true},
      {"image load of an unknown process", wire::ASYNC_IMAGE_LOAD,
       offsetof(wire::ImageLoadBody, process_id), 99, 0, 0, false},
      {"thread made by an unknown child of the child", wire::ASYNC_THREAD,
       offsetof(wire::ThreadBody, creating_process_id), 99,
       offsetof(wire::ThreadBody, creating_parent_id), 12, true},
      {"synchronous thread made by the stranger", wire::SYNC_THREAD,
       offsetof(wire::ThreadBody, creating_process_id), 11,
       offsetof(wire::ThreadBody, creating_parent_id), 10, false},
      {"access to an unknown child of the ancestor", wire::ASYNC_PROCESS_HANDLE,
       offsetof(wire::HandleBody, target_process_id), 98,
       offsetof(wire::HandleBody, target_parent_id), 10, true},
      {"synchronous creation by an unknown parent", wire::SYNC_PROCESS,
       offsetof(wire::ProcessBody, process_id), 97, offsetof(wire::ProcessBody, parent_process_id),
       11, false},
      {"pipe of nobody", wire::ASYNC_PIPE, offsetof(wire::PipeBody, process_id), 0,
       offsetof(wire::PipeBody, parent_process_id), 0, false},
      {"volume of an unknown child of the child", wire::ASYNC_VOLUME_CHANGE,
       offsetof(wire::VolumeBody, process_id), 96, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body = Body(c.type);
    Put(body, c.pid_at, c.pid);
    if (c.second_at != 0) Put(body, c.second_at, c.second);
    EXPECT_EQ(Skipped(body), c.skipped);
  }

  tktest::LogCapture log(kLogInfo);
  EXPECT_FALSE(Skipped(Body(wire::ASYNC_FILE_CONTENT_READY)));
  EXPECT_EQ(log.Count(kLogInfo, "Unsupported event 2147483658 while checking PID"), 1u);
}

TEST_F(TrustedMessageTest, ASkippedTerminationRetiresItsProcess) {
  TrustAncestor();
  ASSERT_TRUE(Skipped(ProcessNotification(12, 10, true, 200)));
  EXPECT_TRUE(Skipped(ProcessNotification(12, 10, false, 300)));
  ProcessCachePtr child;
  EXPECT_NE(cache_.GetProcess(12, child), kStatusSuccess) << "no longer live";
  ASSERT_EQ(cache_.GetProcess(12, child, kIncludeRetired), kStatusSuccess);
  // The stranger's termination is not skipped and leaves it live.
  EXPECT_FALSE(Skipped(ProcessNotification(11, 1, false, 300)));
  ProcessCachePtr stranger;
  EXPECT_EQ(cache_.GetProcess(11, stranger), kStatusSuccess);
}

// While trust checks are switched off (the QA switch), the port reader
// skips nothing, not even the messages of processes marked trusted before.
TEST_F(TrustedMessageTest, WhileTrustChecksAreOffNothingIsSkipped) {
  TrustAncestor();
  ASSERT_TRUE(Skipped(ProcessNotification(12, 10, true, 200)));
  std::vector<uint8_t> file = Body(wire::ASYNC_LOCAL_FILE);
  Put<uint32_t>(file, offsetof(wire::FileBody, process_id), 12);
  ASSERT_TRUE(Skipped(file));

  Trust::SetUserTrustChecksDisabled(true);
  EXPECT_FALSE(Skipped(file));
  EXPECT_FALSE(Skipped(ProcessNotification(14, 10, true, 400))) << "a new child of the ancestor";
  ProcessCachePtr child;
  EXPECT_NE(cache_.GetProcess(14, child, kIncludeRetired), kStatusSuccess);
  EXPECT_FALSE(Skipped(ProcessNotification(12, 10, false, 500))) << "its termination is read";
  EXPECT_EQ(cache_.GetProcess(12, child), kStatusSuccess) << "and not retired early";

  Trust::SetUserTrustChecksDisabled(false);
  EXPECT_TRUE(Skipped(file));
}

}  // namespace

// Tier-2: the road of a process creation from the driver host over the real
// sockets through the synchronous manager, the "events" handler and a
// decision handler to the driver's verdict, and on to the `ProcessEvent`
// the kernel-message thread hands to the events intake after the creation
// was entered into the process cache.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "driverlink/driver_link_test_util.h"
#include "driverlink/translation/events_intake_test_util.h"
#include "driverlink/translation/kernel_messages.h"

namespace {

using kernelemu::STATUS_SUCCESS;
using kernelemu::STATUS_VIRUS_INFECTED;

class ProcessRoadTest : public tktest::DriverLinkFixture {
 protected:
  void TearDown() override {
    decider_.Open();
    if (registered_) Kernel::UnregisterProcessMessages(&events_);
    Kernel::StopKernelMessageThread(&events_);
    DriverLinkFixture::TearDown();
  }

  // The events feature's process messages and a decision handler, as the
  // features register them.
  void RegisterHandlers() {
    intake_.enqueue = [this](std::shared_ptr<Event> event) {
      std::lock_guard guard(lock_);
      queued_.push_back(std::move(event));
      cv_.notify_all();
    };
    intake_.cacheNewProcess = [this](const std::shared_ptr<ProcessEvent>& event) {
      cached_.push_back(event->GetPid());
      return kStatusSuccess;
    };
    Kernel::StartKernelMessageThread(&events_);
    ASSERT_EQ(Kernel::RegisterProcessMessages(&events_), kStatusSuccess);
    registered_ = true;
    RegisterCreationDecider(&decider_, &decider_id_);
  }

  std::shared_ptr<ProcessEvent> WaitForProcessEvent(uint32_t pid) {
    std::unique_lock guard(lock_);
    std::shared_ptr<ProcessEvent> found;
    cv_.wait_for(guard, std::chrono::seconds(30), [&] {
      for (const auto& event : queued_) {
        auto process = std::dynamic_pointer_cast<ProcessEvent>(event);
        if (process && process->GetPid() == pid) found = process;
      }
      return found != nullptr;
    });
    return found;
  }

  Kernel::KernelMessageContext events_;
  tktest::FunctionIntake intake_;
  bool registered_ = false;
  tktest::CreationDecider decider_;
  KernelComms::HandlerId decider_id_{};
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Event>> queued_;
  std::vector<uint32_t> cached_;
};

TEST_F(ProcessRoadTest, ProcessCreationsAreDecidedByThePreCallbacks) {
  (void)Configure(Connected());
  RegisterHandlers();
  struct Case {
    const char16_t* image;
    kernelemu::NTSTATUS expected;
  } cases[] = {{u"tool.exe", STATUS_SUCCESS}, {u"blocked-tool.exe", STATUS_VIRUS_INFECTED}};
  uint32_t pid = 1000;
  for (const Case& c : cases) {
    EXPECT_EQ(CreateAsync(pid, c.image).get(), c.expected) << std::string(c.image, c.image + 3);
    pid += 4;
  }
  // The allowed creation became a ProcessEvent: the record built for the
  // verdict, entered into the cache first and handed on by the
  // kernel-message thread.
  auto event = WaitForProcessEvent(1000);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetOpcode(), 1);
  EXPECT_EQ(event->GetProcessName(), u"tool.exe");
  EXPECT_EQ(event->GetCommandLine(), u"tool.exe -x");
  EXPECT_EQ(event->GetPpid(), 4u);
  EXPECT_EQ(cached_.front(), 1000u);
}

// What a pre-callback leaves for after the answer runs once the driver has
// its verdict (work run while the exec is held would wait here for an
// answer that cannot come), and the record the "events" handler placed in
// the queue quietly still reaches the intake: its thread is woken after
// the answer.
struct AfterAnswerProbe {
  std::mutex lock;
  std::condition_variable cv;
  bool answered = false;
  bool ran = false;
  bool sawAnswer = false;

  static NimboStatus Pre(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
    auto* self = static_cast<AfterAnswerProbe*>(context);
    args->verdict = 1;
    if (args->afterAnswer == nullptr) return kStatusSuccess;
    args->afterAnswer->push_back([self] {
      std::unique_lock guard(self->lock);
      self->sawAnswer =
          self->cv.wait_for(guard, std::chrono::seconds(30), [self] { return self->answered; });
      self->ran = true;
      self->cv.notify_all();
    });
    return kStatusSuccess;
  }
};

TEST_F(ProcessRoadTest, WorkForAfterTheAnswerRunsOnceTheExecIsAnswered) {
  (void)Configure(Connected());
  RegisterHandlers();
  AfterAnswerProbe probe;
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_PROCESS;
  description.context = &probe;
  description.preCallback = &AfterAnswerProbe::Pre;
  description.enabled = true;
  description.quick = true;
  description.name = "probe";
  KernelComms::HandlerId probe_id{};
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS, &description,
                                                                   &probe_id),
            kStatusSuccess);
  EXPECT_EQ(CreateAsync(2000, u"tool.exe").get(), STATUS_SUCCESS);
  {
    std::unique_lock guard(probe.lock);
    probe.answered = true;
    probe.cv.notify_all();
    ASSERT_TRUE(probe.cv.wait_for(guard, std::chrono::seconds(30), [&] { return probe.ran; }));
  }
  EXPECT_TRUE(probe.sawAnswer);
  auto event = WaitForProcessEvent(2000);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetProcessName(), u"tool.exe");
  EXPECT_EQ(KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, probe_id),
            kStatusSuccess);
}

}  // namespace

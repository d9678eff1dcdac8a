// Tier-2: the road of a process creation from the driver host over the real
// sockets through the synchronous manager, the "events" handler and a
// decision handler to the driver's verdict, and on to the `ProcessEvent`
// the kernel-message thread hands to the events intake after the creation
// was entered into the process cache.
#include <gtest/gtest.h>

#include <memory>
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
    intake_.AnswerCacheWith(kStatusSuccess);
    Kernel::StartKernelMessageThread(&events_);
    ASSERT_EQ(Kernel::RegisterProcessMessages(&events_), kStatusSuccess);
    registered_ = true;
    RegisterCreationDecider(&decider_, &decider_id_);
  }

  std::shared_ptr<ProcessEvent> WaitForProcessEvent(uint32_t pid) {
    std::shared_ptr<ProcessEvent> found;
    (void)intake_.WaitFor([&](const std::vector<tktest::RecordingIntake::Delivery>& delivered) {
      for (const auto& delivery : delivered) {
        auto process = std::dynamic_pointer_cast<ProcessEvent>(delivery.event);
        if (process && process->GetPid() == pid) found = process;
      }
      return found != nullptr;
    });
    return found;
  }

  Kernel::KernelMessageContext events_;
  tktest::RecordingIntake intake_;
  bool registered_ = false;
  tktest::CreationDecider decider_;
  KernelComms::HandlerId decider_id_{};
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
  const std::vector<std::shared_ptr<ProcessEvent>> cached = intake_.Cached();
  ASSERT_FALSE(cached.empty());
  EXPECT_EQ(cached.front()->GetPid(), 1000u);
}

}  // namespace

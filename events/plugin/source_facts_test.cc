// The events figures of the status document carry the driver's own queue
// statistics, asked of the real control device of a driver host in this
// process: what the driver discarded, the reports its host's live feeds
// lost before the driver saw them among them; and the modified-file
// reports the translation dropped as repeats and the path sets it refilled.
#include "events/plugin/source_facts.h"

#include <gtest/gtest.h>

#include "Kernel/WinDriver/port/port.h"
#include "driverlink/driver_link_test_util.h"
#include "events/sources/process/process_event_source.h"
#include "events/state/events_plugin_state.h"

namespace {

class SourceFactsTest : public tktest::DriverLinkFixture {
 protected:
  Quorvel::QuorvelMap Facts() {
    Quorvel::QuorvelMap facts;
    EXPECT_EQ(Events::WriteSourceFacts(state_, facts), kStatusSuccess);
    return facts;
  }
  Events::EventsPluginState state_;
};

TEST_F(SourceFactsTest, TheDriversDropsAndTheFeedsLossesReachTheDocument) {
  uint64_t value = 0;
  EXPECT_NE(Facts().GetU64ByPath("driver.dropped", value), kStatusSuccess)
      << "no figures of a driver the service is not connected to";

  (void)Configure(Connected());
  Quorvel::QuorvelMap facts = Facts();
  ASSERT_EQ(facts.GetU64ByPath("driver.dropped", value), kStatusSuccess);
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(facts.GetU64ByPath("driver.last_drop_time", value), kStatusSuccess);
  EXPECT_EQ(value, 0u) << "nothing dropped yet";

  // The host hands on what its feeds lost (a ring buffer that overflowed);
  // a host whose feeds lost nothing adds none.
  host_.ReportFeedLosses();
  windriver::CountLostReports(3);
  windriver::CountLostReports(0);
  facts = Facts();
  ASSERT_EQ(facts.GetU64ByPath("driver.dropped", value), kStatusSuccess);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(facts.GetU64ByPath("driver.last_drop_time", value), kStatusSuccess);
  EXPECT_NE(value, 0u);
}

TEST_F(SourceFactsTest, RepeatedModificationsAndRefilledPathSetsAreCounted) {
  Kernel::KernelMessageContext& kernel = Events::Sources::ProcessRuntime().kernel;
  const auto figure = [this](const char* path) {
    uint64_t value = 0;
    EXPECT_EQ(Facts().GetU64ByPath(path, value), kStatusSuccess) << path;
    return value;
  };
  const uint64_t repeated = figure("driver_link.file_modifications_repeated");
  const uint64_t refilled = figure("driver_link.modified_path_sets_refilled");
  // A pid of this test's own, forgotten again: the record outlives a test.
  constexpr uint32_t kWriter = 4243;
  kernel.modifiedPaths.SetLimit(2);
  for (const char16_t* path :
       {u"C:\\a.txt", u"C:\\a.txt", u"C:\\b.txt", u"C:\\c.txt", u"C:\\d.txt", u"C:\\d.txt"}) {
    (void)kernel.modifiedPaths.Enter(kWriter, path);
  }
  kernel.modifiedPaths.SetLimit(Kernel::ModifiedPathSet::kLimit);
  kernel.modifiedPaths.Forget(kWriter);
  EXPECT_EQ(figure("driver_link.file_modifications_repeated") - repeated, 2u);
  EXPECT_EQ(figure("driver_link.modified_path_sets_refilled") - refilled, 1u);
}

}  // namespace

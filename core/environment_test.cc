/*
 * Tests the version texts through the public calls, with both process-wide buffers emptied around
 * each test so that the order of the tests does not matter. The banner is matched by form and not
 * by value, since it carries the time of the build.
 */
#include "core/environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "core/logging/log_capture_test_util.h"

namespace {

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { Environment::internal::ResetForTesting(); }
  void TearDown() override { Environment::internal::ResetForTesting(); }
};

TEST_F(EnvironmentTest, BuildBannerHasTheFixedForm) {
  const std::string banner = Environment::BuildBanner();
  // The day may begin with a space, as a day below 10 does; stoi below skips it.
  const std::regex form(
      "version: 9\\.5\\.8, compiled: (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ 123][0-9]) "
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ([0-9]{4}), branch: [^,]+, commit: [0-9a-f]{40}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(banner, m, form)) << banner;
  // The weekday belongs to the date.
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  using namespace std::chrono;
  const year_month_day date{year{std::stoi(m[4].str())},
                            month{static_cast<unsigned>(kMonths.find(m[2].str()) / 3 + 1)},
                            day{static_cast<unsigned>(std::stoi(m[3].str()))}};
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // c_encoding counts from 0 for Sunday, the order of kDays.
  EXPECT_EQ(m[1].str(), kDays[weekday{sys_days{date}}.c_encoding()]);
}

TEST_F(EnvironmentTest, WithoutADerivedVersionTheDescriptionIsTheBanner) {
  EXPECT_STREQ(Environment::GetVersion(), "9.5.8");
  EXPECT_STREQ(Environment::GetVersionDescription(), Environment::BuildBanner());
}

TEST_F(EnvironmentTest, ADerivedVersionNamesBoth) {
  Environment::SetVersion("9.5.9");
  EXPECT_STREQ(Environment::GetVersion(), "9.5.9");
  EXPECT_EQ(std::string(Environment::GetVersionDescription()),
            std::string("derived version: 9.5.9, binary ") + Environment::BuildBanner());
}

TEST_F(EnvironmentTest, TheDescriptionIsBuiltOnce) {
  // A copy, because the call returns the same buffer each time and two pointers to it would
  // compare equal whatever it held.
  const std::string first = Environment::GetVersionDescription();
  Environment::SetVersion("10.0.0");
  EXPECT_STREQ(Environment::GetVersion(), "10.0.0");
  EXPECT_EQ(Environment::GetVersionDescription(), first);
}

TEST_F(EnvironmentTest, LongVersionsAreCutAndADescriptionThatDoesNotFitIsRetried) {
  const std::string long_version(5000, '7');
  Environment::SetVersion(long_version.c_str());
  EXPECT_EQ(std::string(Environment::GetVersion()), long_version.substr(0, 4095));
  {
    tktest::LogCapture capture;
    // The version alone fills 4095 characters, so with the words around it and the banner the
    // description cannot fit. The shorter version set below lets the next call succeed.
    EXPECT_STREQ(Environment::GetVersionDescription(), "");
    EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
  }
  Environment::SetVersion("9.5.9");
  // rfind from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(std::string(Environment::GetVersionDescription()).rfind("derived version: 9.5.9", 0),
            0u);
  Environment::SetVersion(nullptr);
  EXPECT_STREQ(Environment::GetVersion(), "9.5.8");  // empty again: the product version
}

TEST_F(EnvironmentTest, TheLockIsReentrantAndExcludesOtherThreads) {
  Mutex::LockGuard hold(Environment::GetLock());
  // The owning thread may call every operation while it holds the lock.
  Environment::SetVersion("9.6.0");
  EXPECT_STREQ(Environment::GetVersion(), "9.6.0");
  EXPECT_NE(Environment::GetVersionDescription()[0], '\0');
  bool other_got_it = true;
  // The attempt needs a thread of its own, since the re-entrant lock would let its owner in again.
  // The join comes before the result is read.
  std::thread([&] { other_got_it = Environment::GetLock().TryLock(); }).join();
  EXPECT_FALSE(other_got_it);
}

}  // namespace

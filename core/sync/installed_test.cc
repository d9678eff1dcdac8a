#include "core/sync/installed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Held {
  explicit Held(int v) : value(v) {}
  int value;
};

std::shared_ptr<Held> MakeHeld(int value) { return std::make_shared<Held>(value); }

int HeldValue(const std::shared_ptr<Held>& object) { return object ? object->value : -1; }

// Each row: the installer with or without a fallback (value 0), what it
// hands out before anything is installed, and after Use(null).
TEST(InstalledTest, UseGivesBackThePreviousObjectAndNullMeansTheFallbackOrNone) {
  const struct {
    const char* name;
    bool with_fallback;
    int none;  // value handed out when nothing is installed (-1: null)
  } cases[] = {{"without fallback", false, -1}, {"with fallback", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex::Installed<Held> installed_plain;
    Mutex::Installed<Held> installed_fallback(MakeHeld(0));
    Mutex::Installed<Held>& installed = c.with_fallback ? installed_fallback : installed_plain;

    EXPECT_EQ(HeldValue(installed.Get()), c.none);
    EXPECT_EQ(HeldValue(installed.Use(MakeHeld(1))), c.none);
    EXPECT_EQ(HeldValue(installed.Get()), 1);
    EXPECT_EQ(HeldValue(installed.Use(MakeHeld(2))), 1);
    EXPECT_EQ(HeldValue(installed.Use(nullptr)), 2);
    EXPECT_EQ(HeldValue(installed.Get()), c.none);
    EXPECT_EQ(HeldValue(installed.Use(nullptr)), c.none);

    // What a scope put aside goes back whole.
    const std::shared_ptr<Held> previous = installed.Use(MakeHeld(3));
    EXPECT_EQ(HeldValue(installed.Use(previous)), 3);
    EXPECT_EQ(HeldValue(installed.Get()), c.none);
  }
}

TEST(InstalledTest, AnObjectTakenStaysAliveAcrossAUseAndGoesWithItsLastHolder) {
  Mutex::Installed<Held> installed;
  std::weak_ptr<Held> watch;
  {
    std::shared_ptr<Held> first = MakeHeld(1);
    watch = first;
    (void)installed.Use(std::move(first));
  }
  std::shared_ptr<Held> taken = installed.Get();
  (void)installed.Use(MakeHeld(2));
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(taken->value, 1);
  taken.reset();
  EXPECT_TRUE(watch.expired());
}

// Readers on several threads while one thread replaces the object: every
// read sees a whole object that was installed (run under the sanitizers in
// CI, where a torn or freed object shows).
TEST(InstalledTest, ReadersAndAReplacerAtOnceSeeOnlyInstalledObjects) {
  Mutex::Installed<Held> installed(MakeHeld(0));
  constexpr int kReplacements = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::shared_ptr<Held> object = installed.Get();
        if (object == nullptr || object->value < 0 || object->value > kReplacements) ++bad;
      }
    });
  }
  for (int i = 1; i <= kReplacements; ++i) {
    const std::shared_ptr<Held> previous = installed.Use(i % 7 == 0 ? nullptr : MakeHeld(i));
    if (previous == nullptr) ++bad;
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

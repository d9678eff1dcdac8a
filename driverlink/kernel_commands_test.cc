// The path of the image at an address of a process, read from that
// process's own memory map: addresses in and out of images of this test
// program, pids that name no process, and the cache in front that is keyed
// by process, stamp and address.
#include "driverlink/kernel_commands.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/status.h"

namespace {

int CodeOfThisProgram() { return 42; }

// The pid of a child that has ended and been reaped.
uint32_t EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

TEST(GetImagePathForAddress, AnswersFromTheMemoryMapOfTheProcess) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  int on_the_stack = 0;
  const uint64_t code = reinterpret_cast<uint64_t>(&CodeOfThisProgram);
  const struct {
    const char* name;
    uint32_t pid;
    uint64_t address;
    NimboStatus status;
  } cases[] = {
      {"code of this program", self, code, kStatusSuccess},
      {"address 0", self, 0, kStatusNotFound},
      {"pid 0", 0, code, kStatusNotFound},
      {"the stack, which no image backs", self, reinterpret_cast<uint64_t>(&on_the_stack),
       kStatusNotFound},
      {"an unmapped page", self, 0x1000, kStatusNotFound},
      {"a process that has ended", EndedPid(), code, kStatusNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string path = u"untouched";
    ASSERT_EQ(KernelComms::GetImagePathForAddress(c.pid, 1, c.address, path), c.status);
    if (c.status != kStatusSuccess) {
      EXPECT_EQ(path, u"untouched");
      continue;
    }
    // Device form, ending in this program's file name.
    EXPECT_EQ(path.rfind(u"\\Device\\", 0), 0u) << std::string(path.begin(), path.end());
    const std::u16string tail = u"\\driverlink_test";
    ASSERT_GE(path.size(), tail.size());
    EXPECT_EQ(path.compare(path.size() - tail.size(), tail.size(), tail), 0);
  }
}

TEST(GetImagePathForAddress, TheCacheIsKeyedByProcessStampAndAddress) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint64_t code = reinterpret_cast<uint64_t>(&CodeOfThisProgram);
  // A stamp no other run of this test used, so the first look-up is a miss.
  static uint64_t runs = 0;
  const uint64_t stamp = 0x5eed000000000000ull + 16 * ++runs;
  std::u16string first;
  const uint64_t before = KernelComms::ImagePathQueriesMade();
  ASSERT_EQ(KernelComms::GetImagePathForAddress(self, stamp, code, first), kStatusSuccess);
  EXPECT_EQ(KernelComms::ImagePathQueriesMade(), before + 1);

  std::u16string again;
  ASSERT_EQ(KernelComms::GetImagePathForAddress(self, stamp, code, again), kStatusSuccess);
  EXPECT_EQ(again, first);
  EXPECT_EQ(KernelComms::ImagePathQueriesMade(), before + 1);

  // Another stamp of the same pid, or another address: asked anew.
  std::u16string other;
  ASSERT_EQ(KernelComms::GetImagePathForAddress(self, stamp + 1, code, other), kStatusSuccess);
  EXPECT_EQ(KernelComms::ImagePathQueriesMade(), before + 2);
  ASSERT_EQ(KernelComms::GetImagePathForAddress(self, stamp, code + 1, other), kStatusSuccess);
  EXPECT_EQ(KernelComms::ImagePathQueriesMade(), before + 3);
  EXPECT_EQ(other, first);
}

}  // namespace

/*
 * Runs the fileCache reader on one-key Windows policies and checks the stored size, the two log
 * lines and the response.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/section_test_util.h"

namespace {

TEST(FileCacheSection, ReadsAndClampsTheCacheSize) {
  struct Case {
    const char* value;  // JSON value of the key; null: absent
    uint32_t expected;
  };
  // 4294967295 still fits 32 bits, so it is read and then clamped to 10000. 4294967296 does not
  // fit, so it counts as unusable, like text or a list, and the default stays.
  const std::vector<Case> cases = {
      {nullptr, 5000},
      {"1", 1},
      {"0", 1},
      {"10000", 10000},
      {"10001", 10000},
      {"250", 250},
      {"4294967295", 10000},
      {"4294967296", 5000},
      {"-1", 5000},
      {"\"many\"", 5000},
      {"[300]", 5000},
      {"true", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    const std::string windows =
        c.value ? std::string(R"({"advanced":{"file_cache":{"file_object_cache_size":)") + c.value +
                      "}}}"
                : "{}";
    const auto out =
        tktest::ReadWith<PolicyConfig::FileCacheSection>(tktest::WindowsPolicy(windows));
    EXPECT_EQ(out.section.maxFileObjects, c.expected);
    EXPECT_TRUE(out.Logged("File Cache config:"));
    EXPECT_TRUE(out.Logged("    Maximum File Objects: " + std::to_string(c.expected)));
    // This reader records no action result, so the response must hold no "actions" list.
    uint64_t actions = 0;
    EXPECT_NE(out.response.GetVectorSize("actions", actions), kStatusSuccess);
  }
}

}  // namespace

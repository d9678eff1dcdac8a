#include "core/status.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

TEST(NimboStatusTest, MessagesOfAssignedAndUnassignedValues) {
  struct Case {
    int32_t value;
    const char* message;
  };
  const Case cases[] = {
      {0, "Success"},
      {-1, "Undefined error"},
      {-2, "Invalid parameter"},
      {-5, "Failure in an external software component"},
      {-7, "Not found"},
      {-28, "Invalid uninstall token"},
      {-73, "Failed to creating or finding temporary file path"},
      {-111, "Event store does not exist or is not in a valid state, events are not being saved"},
      {-135, "Process is running in emulation on non-native CPU architecture"},
      {-136, "Unknown error"},  // the one gap inside the dense range
      {-137, "Failed to register a sync kernel message registration"},
      {-255, "SQLite database call returned SQLITE_NOTADB / corrupted database"},
      {-283, "Invalid uninstall token hash"},
      {-284, "Invalid uninstall token"},
      {-285, "cURL error"},
      {-333, "Incomplete result"},
      {-334, "Unknown error"},
      {-335, "Unknown error"},
      {-336, "Unknown error"},
      {-337, "Unknown error"},
      {-338, "Unknown error"},
      {-339, "File data is only in the cloud"},
      {-340, "Unknown error"},
      {-9999, "Unknown error"},
      {-10000, "Warning"},
      {-10001, "Partial eventing failure"},
      {-10002, "Warning not found"},
      {-10003, "Process still active after termination"},
      {-10004, "Unknown error"},
      {1, "Unknown error"},
      {333, "Unknown error"},
      {INT32_MAX, "Unknown error"},
      {INT32_MIN, "Unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const char* text = NimboStatusToString(c.value);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.message);
    EXPECT_EQ(NimboStatusToString(static_cast<NimboStatus>(c.value)), text);
  }
}

TEST(NimboStatusTest, EveryValueHasANonEmptyMessage) {
  // Sweeps the whole assigned range and its borders: no value may give a
  // null or empty text (a hole in the table would).
  for (int32_t v = 5; v >= -10010; --v) {
    const char* text = NimboStatusToString(v);
    ASSERT_NE(text, nullptr) << v;
    ASSERT_NE(std::string(text), "") << v;
    if (v < -339 && v > -10000) {
      ASSERT_STREQ(text, "Unknown error") << v;
    }
  }
}

TEST(NimboStatusTest, NamedValuesKeepTheirNumbers) {
  EXPECT_EQ(kStatusSuccess, 0);
  EXPECT_EQ(kStatusInvalidParameter, -2);
  EXPECT_EQ(kStatusExternalFailure, -5);
  EXPECT_EQ(kStatusOutOfMemory, -6);
  EXPECT_EQ(kStatusNotFound, -7);
  EXPECT_EQ(kStatusInvalidType, -9);
  EXPECT_EQ(kStatusIncompleteResult, -333);
  EXPECT_EQ(kStatusFileDataIsOnlyInTheCloud, -339);
  EXPECT_EQ(kStatusProcessStillActiveAfterTermination, -10003);
}

TEST(NimboStatusTest, ClassifiesWarningsAndFailures) {
  struct Case {
    int32_t value;
    bool success;
    bool warning;
    bool failure;
  };
  const Case cases[] =
      {
          {0, true, false, false},
          {-1, false, false, true},
          {-333, false, false, true},
          {-339, false, false, true},
          {-9999, false, false, true},
          {-10000, false, true, false},
          {-10003, false, true, false},
          {-10004, false, true, false},  // below -9999 classifies as a warning
          {INT32_MIN, false, true, false},
          {1, false, false, true},  // never a status, but not a success either
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(NimboIsSuccess(c.value), c.success);
    EXPECT_EQ(NimboIsWarning(c.value), c.warning);
    EXPECT_EQ(NimboIsFailure(c.value), c.failure);
  }
}

// A step of a chain of fallible steps: counts its calls, gives `result`.
NimboStatus Step(NimboStatus result, int& calls) {
  ++calls;
  return result;
}

NimboStatus Chain(NimboStatus first, NimboStatus second, int& calls) {
  TK_RETURN_IF_ERROR(Step(first, calls));
  TK_UNIT_RETURN_IF_ERROR("Chain", Step(second, calls));
  return kStatusSuccess;
}

TEST(NimboStatusTest, FailureExitsTraceUnderTheCallersUnitAndLine) {
  tktest::LogCapture log;
  const unsigned line = __LINE__ + 1;
  EXPECT_EQ(TK_FAIL(kStatusNotFound), kStatusNotFound);
  EXPECT_EQ(TK_UNIT_FAIL("StringLib", kStatusTooBig), kStatusTooBig);
  const std::vector<tktest::LogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogTrace);
  EXPECT_EQ(lines[0].text,
            "status_test.cc:" + std::to_string(line) + " Cleanup status (Not found)");
  EXPECT_EQ(lines[1].text, "StringLib:" + std::to_string(line + 1) + " Cleanup status (Too big)");
}

TEST(NimboStatusTest, ReturnIfErrorStopsAtTheFirstStatusThatIsNotSuccess) {
  struct Case {
    NimboStatus first;
    NimboStatus second;
    NimboStatus result;
    int calls;
    size_t traces;
  };
  const Case cases[] = {
      {kStatusSuccess, kStatusSuccess, kStatusSuccess, 2, 0},
      {kStatusInvalidInput, kStatusSuccess, kStatusInvalidInput, 1, 1},
      {kStatusSuccess, kStatusNotFound, kStatusNotFound, 2, 1},
      {kStatusPartialEventingFailure, kStatusSuccess, kStatusPartialEventingFailure, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    tktest::LogCapture log;
    int calls = 0;
    EXPECT_EQ(Chain(c.first, c.second, calls), c.result);
    EXPECT_EQ(calls, c.calls);  // each step is evaluated once
    EXPECT_EQ(log.Count(kLogTrace, "Cleanup status"), c.traces);
  }
}

}  // namespace

#include "foundation/http/message_helpers.h"

#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"

namespace {

TEST(MessageHelpersTest, HttpStatusTextCoversTableAndBothUnknownForms) {
  struct Case {
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {100, "HTTP code 100: Continue"},
      {200, "HTTP code 200: OK"},
      {226, "HTTP code 226: IM Used"},
      {404, "HTTP code 404: Not Found"},
      {420, "HTTP code 420: Enhance Your Calm (twitter)"},
      {429, "HTTP code 429: Too Many Requests"},
      {509, "HTTP code 509: Badwitdth Limit Exceeded"},
      {599, "HTTP code 599: Network Connect Timeout Error"},
      // Gaps of the table inside the error range and outside it.
      {425, "HTTP unknown error: 425"},
      {400 + 27, "HTTP unknown error: 427"},
      {597, "HTTP unknown error: 597"},
      {99, "HTTP unknown code: 99"},
      {299, "HTTP unknown code: 299"},
      {399, "HTTP unknown code: 399"},
      {600, "HTTP unknown code: 600"},
      {-1, "HTTP unknown code: -1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageHelpers::HttpStatusText(c.status), c.text) << c.status;
  }
}

TEST(MessageHelpersTest, LogTransferResultLevelsAndTexts) {
  {
    tktest::LogCapture capture;
    MessageHelpers::LogTransferResult(200, 0, "");
    EXPECT_EQ(capture.Count(kLogDebug, "CURL error: No error "), 1u);
    EXPECT_EQ(capture.Count(kLogDebug, "HTTP code 200: OK"), 1u);
    EXPECT_EQ(capture.Count(kLogError, "CURL error"), 0u);
  }
  {
    tktest::LogCapture capture;
    // A failed transfer without any HTTP status logs no status line.
    MessageHelpers::LogTransferResult(0, 28, "Operation timed out after 10 ms");
    EXPECT_EQ(capture.Count(kLogError,
                            "CURL error: Timeout was reached [Operation timed out "
                            "after 10 ms]"),
              1u);
    EXPECT_EQ(capture.Count(kLogDebug, "HTTP"), 0u);
  }
}

}  // namespace

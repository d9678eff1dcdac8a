#include "winemu/base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace winemu {
namespace {

TEST(ErrorsTest, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ErrorsTest, ErrnoAndNtStatusTranslateToTheWindowsCodes) {
  struct {
    int err;
    DWORD code;
  } errno_cases[] = {{ENOENT, 2},  {ENOTDIR, 3},  {EACCES, 5},      {EEXIST, 183},
                     {EINVAL, 87}, {ENOSPC, 112}, {ENOTEMPTY, 145}, {12345, ERROR_GEN_FAILURE}};
  for (const auto& c : errno_cases) EXPECT_EQ(Win32ErrorFromErrno(c.err), c.code) << c.err;
  EXPECT_EQ(SetLastErrorFromErrno(ENOENT), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Win32ErrorFromNtStatus(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_FALSE(NT_SUCCESS(STATUS_VIRUS_INFECTED));
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
}

TEST(ErrorsTest, MessageTableAnswersKnownCodesOnly) {
  std::string text;
  ASSERT_TRUE(SystemMessageText(ERROR_ACCESS_DENIED, &text));
  EXPECT_EQ(text, "Access is denied.\r\n");
  EXPECT_FALSE(SystemMessageText(0xDEADBEEF, &text));
}

}  // namespace
}  // namespace winemu

#include "document/text/path_join.h"

#include <gtest/gtest.h>

#include "winemu/base/wstring.h"

namespace StringLib {
namespace {

TEST(NormalizePathTest, RejoinTable) {
  struct Case {
    const char16_t* path;
    const char16_t* expected;
  };
  const Case cases[] = {
      {u"", u""},
      {u"C:/Windows//System32/", u"C:/Windows\\System32\\"},
      {u"a//b", u"a\\b"},
      {u"C:x", u"C:x"},
      {u"C:", u"C:"},
      {u"C:\\", u"C:\\"},
      {u"C:\\\\/Windows", u"C:\\\\/Windows"},  // the run after the root name stays as written
      {u"C:\\a\\.\\..\\b", u"C:\\a\\.\\..\\b"},
      {u"a/b/c", u"a\\b\\c"},
      {u"a\\\\b///", u"a\\b\\"},
      {u"/a//b", u"/a\\b"},
      {u"//", u"//"},
      {u"\\\\server\\share//dir", u"\\\\server\\share\\dir"},
      {u"\\\\server", u"\\\\server"},
      {u"\\\\?\\C:\\x", u"C:x"},  // the drive element replaces the '\\?' root
      {u"a/C:b", u"C:b"},         // an element with its own root name replaces the result
      {u"a/D:/b", u"D:b"},
      {u"name", u"name"},
      {u"name/", u"name\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    EXPECT_EQ(NormalizePathCopy(c.path), c.expected);
    WString out = u"old content";
    NormalizePath(c.path, out);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(NormalizePathTest, OutMayHoldThePathItself) {
  WString path = u"x//y//";
  NormalizePath(path, path);
  EXPECT_EQ(path, u"x\\y\\");
}

}  // namespace
}  // namespace StringLib

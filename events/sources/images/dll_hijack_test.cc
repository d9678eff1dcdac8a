// The DLL hijacking detector over a system directory laid out in the
// test's own sandbox: which load paths masquerade as system DLLs, the one
// active instance, and a build that fails when a system directory cannot
// be listed.
#include "events/sources/images/dll_hijack.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/sandbox_fixture.h"

namespace {

class DllHijackTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    for (const char* dir : {"Windows/SysWOW64", "Windows/system32/drivers", "Windows/system",
                            "Windows/WinSxS/amd64_x", "Program Files/WindowsApps/pkg",
                            "Users/u/app", "Windows/system32/folder.dll"}) {
      std::filesystem::create_directories(root_ + "/" + dir);
    }
    for (const char* file :
         {"Windows/system32/version.dll", "Windows/system32/COMCTL32.DLL",
          "Windows/system32/dbghelp.dll", "Windows/system32/notes.txt", "Windows/system32/.dll",
          "Windows/SysWOW64/kernel32.dll", "Windows/system/legacy.dll", "Windows/root.dll"}) {
      WriteLinuxFile(file, "MZ");
    }
  }
  void TearDown() override {
    for (auto& instance : instances_) instance->Release();
    instances_.clear();
    SandboxFixture::TearDown();
  }
  std::shared_ptr<DllHijack> Create() {
    std::shared_ptr<DllHijack> instance;
    EXPECT_EQ(DllHijack::Create(instance), kStatusSuccess);
    if (instance) instances_.push_back(instance);
    return instance;
  }
  std::vector<std::shared_ptr<DllHijack>> instances_;
};

TEST_F(DllHijackTest, SystemDllNamesLoadedElsewhereMasquerade) {
  const auto detector = Create();
  ASSERT_TRUE(detector);
  struct Case {
    const char16_t* path;
    bool masquerading;
  };
  const Case cases[] = {
      {u"C:\\Users\\u\\app\\version.dll", true},
      {u"C:\\USERS\\U\\APP\\VERSION.DLL", true},
      {u"C:\\Users\\u\\app\\comctl32.dll", true},
      {u"C:\\Users\\u\\app\\kernel32.dll", true},
      {u"C:\\Users\\u\\app\\legacy.dll", true},
      {u"C:\\Users\\u\\app\\root.dll", true},
      {u"C:\\Windows\\System32\\drivers\\version.dll", true},
      {u"C:/Users/u/app/version.dll", true},
      {u"C:\\Windows\\System32\\version.dll", false},
      {u"C:\\Windows\\SysWOW64\\version.dll", false},
      {u"C:\\Windows\\version.dll", false},
      {u"C:\\Windows\\WinSxS\\amd64_x\\comctl32.dll", false},
      {u"C:\\Program Files\\WindowsApps\\pkg\\dbghelp.dll", false},
      {u"C:\\Users\\u\\app\\unknown.dll", false},
      {u"C:\\Users\\u\\app\\notes.txt", false},
      {u"C:\\Users\\u\\app\\folder.dll", false},
      {u"version.dll", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    std::string narrow(std::u16string_view(c.path).begin(), std::u16string_view(c.path).end());
    SCOPED_TRACE(narrow);
    EXPECT_EQ(detector->IsMasquerading(c.path), c.masquerading);
  }
  // Only regular files named *.dll are cached, each once whatever its case.
  EXPECT_EQ(detector->CachedNames().size(), 6u);
}

TEST_F(DllHijackTest, OnlyOneInstanceIsActiveAtATime) {
  const auto first = Create();
  ASSERT_TRUE(first);
  std::shared_ptr<DllHijack> second;
  EXPECT_EQ(DllHijack::Create(second), kStatusAlreadyExists);
  EXPECT_FALSE(second);
  EXPECT_TRUE(first->IsMasquerading(u"C:\\Users\\u\\app\\version.dll"));
  // Released, it keeps answering for whoever still holds it, and a new
  // instance may be built at once.
  first->Release();
  first->Release();
  EXPECT_EQ(g_dllHijackInstanceActive.load(), 0);
  EXPECT_TRUE(first->IsMasquerading(u"C:\\Users\\u\\app\\version.dll"));
  EXPECT_TRUE(Create());
}

TEST_F(DllHijackTest, ASystemDirectoryThatCannotBeListedFailsTheBuild) {
  std::filesystem::remove_all(root_ + "/Windows/SysWOW64");
  std::shared_ptr<DllHijack> instance;
  EXPECT_EQ(DllHijack::Create(instance), kStatusFailedToInitialize);
  EXPECT_FALSE(instance);
  EXPECT_EQ(g_dllHijackInstanceActive.load(), 0);
  // No DLL anywhere fails it too.
  std::filesystem::create_directories(root_ + "/Windows/SysWOW64");
  for (const char* file :
       {"Windows/system32/version.dll", "Windows/system32/COMCTL32.DLL",
        "Windows/system32/dbghelp.dll", "Windows/system/legacy.dll", "Windows/root.dll"}) {
    std::filesystem::remove(root_ + "/" + file);
  }
  EXPECT_EQ(DllHijack::Create(instance), kStatusFailedToInitialize);
  WriteLinuxFile("Windows/SysWOW64/kernel32.dll", "MZ");
  EXPECT_TRUE(Create());
}

}  // namespace

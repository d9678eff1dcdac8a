// Helpers for the installer tests: a fresh sandbox drive that stands for the
// target machine (its drivers directories exist, no service is registered),
// a resources zip made from the host's rows of the install-file table, and
// Linux views of the install tree. Header-only; confined to the test's
// thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "platform/install_layout.h"
#include "platform/security/service_protection.h"
#include "testing/artifact_server.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/services/service_manager.h"

namespace tktest {

class InstallSandbox : public SandboxFixture {
 public:
  void SetUp() override {
    SandboxFixture::SetUp();
    InstallLib::InitializeInstallConfiguration();
    winemu::ResetServiceManager();
    winemu::ClearApiFaults();
    Service::TEST_ResetProcessProtected();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
      if (file.targetPath.empty()) continue;
      const std::string dir = Linux(file.targetDirectory);
      if (dir.find("/Drivers") != std::string::npos) std::filesystem::create_directories(dir);
    }
  }
  void TearDown() override {
    winemu::ClearApiFaults();
    winemu::ResetServiceManager();
    Service::TEST_ResetProcessProtected();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    SandboxFixture::TearDown();
  }
  using SandboxFixture::WriteLinuxFile;

  static std::string Linux(const WString& dos) {
    std::string out;
    EXPECT_TRUE(winemu::DosPathToLinux(dos, &out)) << winemu::Utf16ToUtf8(dos);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  static bool LinuxExists(const WString& dos) {
    std::error_code ec;
    return std::filesystem::exists(Linux(dos), ec);
  }
  static std::string ReadDos(const WString& dos) {
    std::ifstream in(Linux(dos), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteDos(const WString& dos, const std::string& text) {
    const std::string path = Linux(dos);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The host's rows, in table order.
  static std::vector<const InstallLib::InstallFile*> HostRows() {
    std::vector<const InstallLib::InstallFile*> rows;
    for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
      if ((file.architectures & InstallLib::HostArchitecture) != 0) rows.push_back(&file);
    }
    return rows;
  }
  static std::string DefaultContent(const WString& member) {
    return "contents of " + winemu::Utf16ToUtf8(member) + "\n";
  }

  // A resources zip at C:\<name>: every host row's member (in the folder
  // "pkg/" for every other one) with DefaultContent, except `skip`; `extra`
  // adds members (path in the zip -> contents); `contents` replaces some.
  WString MakeZip(const std::string& name, const std::set<std::string>& skip = {},
                  const std::map<std::string, std::string>& extra = {},
                  const std::map<std::string, std::string>& contents = {}) {
    const WString archive = u"C:\\" + winemu::Utf8ToUtf16(name);
    std::map<std::string, std::string> members;
    int index = 0;
    for (const InstallLib::InstallFile* row : HostRows()) {
      const std::string member = winemu::Utf16ToUtf8(row->sourceName);
      if (skip.count(member) != 0) continue;
      const auto replaced = contents.find(member);
      members[(index++ % 2 == 0 ? "" : "pkg/") + member] =
          replaced != contents.end() ? replaced->second : DefaultContent(row->sourceName);
    }
    for (const auto& [path, text] : extra) members[path] = text;
    std::vector<std::pair<std::string, std::string>> entries(members.begin(), members.end());
    WriteDos(archive, StoredZip(entries));
    return archive;
  }

  // Every host row's target that exists on disk.
  static std::vector<std::string> PresentTargets() {
    std::vector<std::string> present;
    for (const InstallLib::InstallFile* row : HostRows()) {
      if (LinuxExists(row->targetPath)) present.push_back(winemu::Utf16ToUtf8(row->targetPath));
    }
    return present;
  }
};

}  // namespace tktest

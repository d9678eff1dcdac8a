// Helpers for the archive tests: a sandbox fixture with Windows and Linux
// names of its files, the real Info-ZIP tools run on an archive, and a
// listing of an archive's central directory through the zip library.
// Header-only, for foundation's test program. Confined to the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/compression/compress_lib.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/wstring.h"

namespace tktest {

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// Runs a shell command, collecting its standard output and error.
inline CommandResult RunShell(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) != 0) result.output.append(chunk, got);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// One central-directory record of an archive.
struct ListedEntry {
  std::string name;
  unz_file_info64 info{};
  std::string raw_data;  // the stored bytes (compressed and encrypted as written)
};

// Lists the archive at a Linux path, with each entry's raw bytes. Empty
// when it cannot be opened.
inline std::vector<ListedEntry> ListArchive(const std::string& linux_path) {
  std::vector<ListedEntry> entries;
  unzFile reader = unzOpen64(linux_path.c_str());
  if (reader == nullptr) return entries;
  for (int rc = unzGoToFirstFile(reader); rc == UNZ_OK; rc = unzGoToNextFile(reader)) {
    ListedEntry entry;
    char name[4096] = {};
    unzGetCurrentFileInfo64(reader, &entry.info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0);
    entry.name = name;
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(reader, &method, &level, 1) == UNZ_OK) {
      char chunk[65536];
      int got = 0;
      while ((got = unzReadCurrentFile(reader, chunk, sizeof(chunk))) > 0) {
        entry.raw_data.append(chunk, static_cast<size_t>(got));
      }
      unzCloseCurrentFile(reader);
    }
    entries.push_back(std::move(entry));
  }
  unzClose(reader);
  return entries;
}

class ZipSandbox : public tktest::SandboxFixture {
 protected:
  // "C:\<relative with backslashes>".
  static WString Win(const std::string& relative) {
    WString path = u"C:\\";
    for (char c : relative) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    return path;
  }
  std::string Linux(const std::string& relative) const { return root_ + "/" + relative; }

  // Opens a sandbox file for reading into `file`.
  void OpenForRead(Vantrell::File& file, const std::string& relative) {
    ASSERT_EQ(PlatformFile::Open(file, false, Win(relative), FileAccessKind::ReadNoOplock, false,
                                 PlatformFile::DefaultShareMode, true),
              kStatusSuccess);
  }

  // unzip -t on a sandbox archive, with a password when one is given.
  CommandResult UnzipTest(const std::string& relative, const char* password) const {
    std::string command = "unzip -t ";
    if (password != nullptr) command += "-P '" + std::string(password) + "' ";
    return RunShell(command + "'" + Linux(relative) + "'");
  }
  // The contents of one entry as unzip extracts them.
  std::string UnzipEntry(const std::string& relative, const std::string& entry,
                         const char* password) const {
    std::string command = "unzip -p ";
    if (password != nullptr) command += "-P '" + std::string(password) + "' ";
    return RunShell(command + "'" + Linux(relative) + "' '" + entry + "'").output;
  }
};

// The observer of the calls that take one and watch nothing.
inline const CompressLib::ChunkObserver kNoObserver;

// Text of `length` bytes that compresses, with some variety.
inline std::string Pattern(size_t length, unsigned seed = 1) {
  std::string text;
  text.reserve(length);
  uint32_t state = seed;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    text.push_back((i % 64) < 48 ? static_cast<char>('a' + (i % 26))
                                 : static_cast<char>(state >> 24));
  }
  return text;
}

}  // namespace tktest

// tktest::PeFixture: where a test or benchmark finds a PE image the build
// made (fileinfo/pe_fixtures). A program that reads them is built with
// TK_PE_FIXTURE_DIR, the folder they are made in; one built without it gets
// an empty path, which no file answers, and skips what needs the image.
#pragma once

#include <filesystem>

namespace tktest {

// `name` in the fixtures' folder ("fixture_x64.dll"), or an empty path.
inline std::filesystem::path PeFixture(const char* name) {
#ifdef TK_PE_FIXTURE_DIR
  return std::filesystem::path(TK_PE_FIXTURE_DIR) / name;
#else
  (void)name;
  return {};
#endif
}

}  // namespace tktest

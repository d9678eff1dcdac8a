// The golden images of the wire tests: a layout filled through its fields
// is compared, as a whole, with the byte image kept for it in
// testdata/layouts.golden, so that a moved, resized or reordered field
// shows as changed bytes. The file holds, per image, a line "= SIZE NAME"
// and the image's rows of 16 bytes that are not all zero, each as its row
// address and its bytes in hex. With TK_UPDATE_WIRE_GOLDEN=1 in the
// environment the images are written instead of compared (run the test
// program alone then, and review the difference before keeping it).
// Test code only; one test process reads the file at a time or many do,
// none writes it unless asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tktest {

template <typename T>
std::vector<uint8_t> Image(const T& value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

inline std::string GoldenRows(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t row = 0; row < bytes.size(); row += 16) {
    const size_t end = std::min(bytes.size(), row + 16);
    bool zero = true;
    for (size_t i = row; i < end; ++i) zero = zero && bytes[i] == 0;
    if (zero) continue;
    char line[8 + 3 * 16 + 2];
    int n = std::snprintf(line, sizeof line, "%04zx:", row);
    for (size_t i = row; i < end; ++i) {
      n += std::snprintf(line + n, sizeof line - n, " %02x", bytes[i]);
    }
    out.append(line, n).push_back('\n');
  }
  return out;
}

inline std::string GoldenPath() {
  return std::string(TK_SOURCE_ROOT) + "/Kernel/WinDriver/wire/testdata/layouts.golden";
}

// name -> "SIZE\nrows"
inline std::map<std::string, std::string> ReadGoldenFile() {
  std::map<std::string, std::string> images;
  std::ifstream in(GoldenPath());
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '=') {
      std::istringstream head(line.substr(1));
      std::string size;
      head >> size >> std::ws;
      std::getline(head, name);
      images[name] = size + "\n";
    } else if (!name.empty()) {
      images[name] += line + "\n";
    }
  }
  return images;
}

inline void WriteGoldenFile(const std::map<std::string, std::string>& images) {
  std::ofstream out(GoldenPath(), std::ios::trunc);
  out << "# Golden byte images of the wire layouts, as the tests beside wire.h fill\n"
         "# them through their fields: \"= SIZE NAME\", then the rows of 16 bytes\n"
         "# that are not all zero (row address, bytes). Written by the tests with\n"
         "# TK_UPDATE_WIRE_GOLDEN=1; never edited by hand.\n";
  for (const auto& [name, image] : images) {
    const size_t cut = image.find('\n');
    out << "= " << image.substr(0, cut) << " " << name << "\n" << image.substr(cut + 1);
  }
}

// Compares `image` with the golden image `name` (or records it).
inline void ExpectGolden(const std::string& name, const std::vector<uint8_t>& image) {
  const std::string actual = std::to_string(image.size()) + "\n" + GoldenRows(image);
  std::map<std::string, std::string> images = ReadGoldenFile();
  const char* update = std::getenv("TK_UPDATE_WIRE_GOLDEN");
  if (update != nullptr && std::strcmp(update, "1") == 0) {
    images[name] = actual;
    WriteGoldenFile(images);
    return;
  }
  const auto it = images.find(name);
  ASSERT_NE(it, images.end()) << "no golden image " << name << " in " << GoldenPath();
  EXPECT_EQ(actual, it->second) << "the bytes of " << name;
}

}  // namespace tktest

// The golden-bytes helpers of the wire tests: a byte image written field
// by field at fixed offsets, and the byte image of a filled struct, so
// that a test compares the two whole.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

namespace tktest {

class Golden {
 public:
  explicit Golden(size_t size) : bytes_(size, 0) {}
  template <typename T>
  Golden& Put(size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
    return *this;
  }
  Golden& Text(size_t offset, std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) Put<uint16_t>(offset + 2 * i, text[i]);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

template <typename T>
std::vector<uint8_t> Image(const T& value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

}  // namespace tktest

// The TarnvikElam driver file: a 64-bit Arm PE image of the native subsystem
// whose only section, ".rsrc", holds the signer-certificate information
// (certificate_info.h) and the version resource (language 0x0409, code page
// 0x04B0: a driver file, subtype 1, for Windows NT; "ProductName",
// "FileDescription", "OriginalFileName"). The build writes it with
// tarnvik-elam-image and embeds it in tarnvik-endpoint as RCDATA 102; the
// installer's zip carries it as the early-launch driver rows' member.
// FindImageResource reads one resource of such an image (any PE image) back:
// a seam only tests drive, to check what the build wrote.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace elam {

struct ElamImageVersion {
  uint16_t major = 0, minor = 0, build = 0, revision = 0;
};

std::vector<uint8_t> BuildElamImage(const std::vector<uint8_t>& certificate_info,
                                    const ElamImageVersion& version);

// A resource's level: a name (not empty) or else a numeric id.
struct ResourceKey {
  std::u16string name;
  uint32_t id = 0;
};
// The data of the first resource of `type` and `name` in `language` (any
// language when 0): its offset and size in the file. false for an image
// that is no PE, has no such resource or whose directory leaves the file.
bool FindImageResource(const uint8_t* image, size_t size, const ResourceKey& type,
                       const ResourceKey& name, uint16_t language, size_t* offset, size_t* length);

inline constexpr uint32_t kRtVersion = 16;
inline constexpr uint32_t kRtRcdata = 10;

}  // namespace elam

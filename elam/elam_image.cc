#include "elam/elam_image.h"

#include <cstring>

namespace elam {
namespace {

constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;
constexpr uint32_t kResourceRva = 0x1000;

void U16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void U32(std::vector<uint8_t>& out, uint32_t v) {
  U16(out, static_cast<uint16_t>(v));
  U16(out, static_cast<uint16_t>(v >> 16));
}
void U64(std::vector<uint8_t>& out, uint64_t v) {
  U32(out, static_cast<uint32_t>(v));
  U32(out, static_cast<uint32_t>(v >> 32));
}
void Put32At(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Align(std::vector<uint8_t>& out, size_t to) {
  while (out.size() % to != 0) out.push_back(0);
}
uint32_t RoundUp(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }
void Text(std::vector<uint8_t>& out, const std::u16string& text) {
  for (char16_t c : text) U16(out, static_cast<uint16_t>(c));
  U16(out, 0);
}

// One node of a version resource: header, key, value, children.
struct VersionNode {
  std::u16string key;
  std::vector<uint8_t> value;
  uint16_t valueLength = 0;  // in words for texts, in bytes for binary values
  uint16_t type = 0;         // 1 text, 0 binary
  std::vector<VersionNode> children;
};

void WriteNode(const VersionNode& node, std::vector<uint8_t>& out) {
  Align(out, 4);
  const size_t start = out.size();
  U16(out, 0);
  U16(out, node.valueLength);
  U16(out, node.type);
  Text(out, node.key);
  Align(out, 4);
  out.insert(out.end(), node.value.begin(), node.value.end());
  for (const VersionNode& child : node.children) WriteNode(child, out);
  const size_t length = out.size() - start;
  out[start] = static_cast<uint8_t>(length);
  out[start + 1] = static_cast<uint8_t>(length >> 8);
}

VersionNode TextNode(const std::u16string& key, const std::u16string& value) {
  VersionNode node;
  node.key = key;
  node.type = 1;
  Text(node.value, value);
  node.valueLength = static_cast<uint16_t>(value.size() + 1);
  return node;
}

std::vector<uint8_t> VersionResource(const ElamImageVersion& v) {
  VersionNode root;
  root.key = u"VS_VERSION_INFO";
  const uint32_t ms = (static_cast<uint32_t>(v.major) << 16) | v.minor;
  const uint32_t ls = (static_cast<uint32_t>(v.build) << 16) | v.revision;
  for (uint32_t field :
       {0xFEEF04BDu, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x00040000u, 3u, 1u, 0u, 0u}) {
    U32(root.value, field);
  }
  root.valueLength = static_cast<uint16_t>(root.value.size());
  const std::u16string number = [&] {
    std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                       std::to_string(v.build) + "." + std::to_string(v.revision);
    return std::u16string(text.begin(), text.end());
  }();
  VersionNode table;
  table.key = u"040904B0";
  table.type = 1;
  table.children = {
      TextNode(u"ProductName", u"Tarnvik Kovagard"),
      TextNode(u"FileDescription", u"Tarnvik Kovagard Early Launch AntiMalware Driver"),
      TextNode(u"FileVersion", number), TextNode(u"ProductVersion", number),
      TextNode(u"OriginalFileName", u"TarnvikElam.sys")};
  VersionNode strings;
  strings.key = u"StringFileInfo";
  strings.type = 1;
  strings.children = {table};
  VersionNode translation;
  translation.key = u"Translation";
  U16(translation.value, 0x0409);
  U16(translation.value, 0x04B0);
  translation.valueLength = 4;
  VersionNode vars;
  vars.key = u"VarFileInfo";
  vars.type = 1;
  vars.children = {translation};
  root.children = {strings, vars};
  std::vector<uint8_t> out;
  WriteNode(root, out);
  return out;
}

// The resource section: two types (the named certificate type, then
// RT_VERSION), one name and one language each.
std::vector<uint8_t> ResourceSection(const std::vector<uint8_t>& info,
                                     const std::vector<uint8_t>& version) {
  constexpr uint32_t kSubdirectory = 0x80000000u;
  constexpr uint32_t kNamed = 0x80000000u;
  std::vector<uint8_t> out;
  const auto directory = [&](uint16_t named, uint16_t ids) {
    U32(out, 0);
    U32(out, 0);
    U16(out, 0);
    U16(out, 0);
    U16(out, named);
    U16(out, ids);
  };
  // Offsets: root 0, type dirs 32 and 56, language dirs 80 and 104, data
  // entries 128 and 144, strings from 160.
  const uint32_t type_string = 160;
  const uint32_t name_string = type_string + 2 + 2 * 16;
  uint32_t data_at = RoundUp(name_string + 2 + 2 * 28, 8);
  const uint32_t version_at = RoundUp(data_at + static_cast<uint32_t>(info.size()), 8);
  directory(1, 1);
  U32(out, kNamed | type_string);
  U32(out, kSubdirectory | 32);
  U32(out, kRtVersion);
  U32(out, kSubdirectory | 56);
  directory(1, 0);
  U32(out, kNamed | name_string);
  U32(out, kSubdirectory | 80);
  directory(0, 1);
  U32(out, 1);
  U32(out, kSubdirectory | 104);
  directory(0, 1);
  U32(out, 1033);
  U32(out, 128);
  directory(0, 1);
  U32(out, 0x0409);
  U32(out, 144);
  U32(out, kResourceRva + data_at);
  U32(out, static_cast<uint32_t>(info.size()));
  U32(out, 0);
  U32(out, 0);
  U32(out, kResourceRva + version_at);
  U32(out, static_cast<uint32_t>(version.size()));
  U32(out, 0);
  U32(out, 0);
  for (const char16_t* text : {u"MSELAMCERTINFOID", u"MICROSOFTELAMCERTIFICATEINFO"}) {
    const std::u16string value(text);
    U16(out, static_cast<uint16_t>(value.size()));
    for (char16_t c : value) U16(out, static_cast<uint16_t>(c));
  }
  Align(out, 8);
  out.insert(out.end(), info.begin(), info.end());
  Align(out, 8);
  out.insert(out.end(), version.begin(), version.end());
  return out;
}

// Little-endian reads that stay inside the image.
bool Read16(const uint8_t* image, size_t size, size_t at, uint16_t* value) {
  if (at > size || size - at < 2) return false;
  *value = static_cast<uint16_t>(image[at] | (image[at + 1] << 8));
  return true;
}
bool Read32(const uint8_t* image, size_t size, size_t at, uint32_t* value) {
  uint16_t low = 0, high = 0;
  if (!Read16(image, size, at, &low) || !Read16(image, size, at + 2, &high)) return false;
  *value = low | (static_cast<uint32_t>(high) << 16);
  return true;
}

}  // namespace

std::vector<uint8_t> BuildElamImage(const std::vector<uint8_t>& certificate_info,
                                    const ElamImageVersion& version) {
  const std::vector<uint8_t> section = ResourceSection(certificate_info, VersionResource(version));
  const uint32_t raw_size = RoundUp(static_cast<uint32_t>(section.size()), kFileAlignment);
  std::vector<uint8_t> out(0x40, 0);
  out[0] = 'M';
  out[1] = 'Z';
  Put32At(out, 0x3C, 0x40);
  out.insert(out.end(), {'P', 'E', 0, 0});
  U16(out, 0xAA64);  // ARM64
  U16(out, 1);
  U32(out, 0);
  U32(out, 0);
  U32(out, 0);
  U16(out, 240);
  U16(out, 0x0022);  // executable, large-address aware
  U16(out, 0x20B);
  out.push_back(14);
  out.push_back(0);
  U32(out, 0);
  U32(out, raw_size);
  U32(out, 0);
  U32(out, 0);
  U32(out, kResourceRva);
  U64(out, 0x140000000ull);
  U32(out, kSectionAlignment);
  U32(out, kFileAlignment);
  for (uint16_t field : {10, 0, 0, 0, 10, 0}) U16(out, field);
  U32(out, 0);
  U32(out, kResourceRva + RoundUp(static_cast<uint32_t>(section.size()), kSectionAlignment));
  U32(out, kFileAlignment);
  U32(out, 0);
  U16(out, 1);       // native
  U16(out, 0x0160);  // high-entropy, dynamic base, NX
  for (uint64_t field : {0x40000ull, 0x1000ull, 0x100000ull, 0x1000ull}) U64(out, field);
  U32(out, 0);
  U32(out, 16);
  for (int index = 0; index < 16; ++index) {
    U32(out, index == 2 ? kResourceRva : 0);
    U32(out, index == 2 ? static_cast<uint32_t>(section.size()) : 0);
  }
  out.insert(out.end(), {'.', 'r', 's', 'r', 'c', 0, 0, 0});
  U32(out, static_cast<uint32_t>(section.size()));
  U32(out, kResourceRva);
  U32(out, raw_size);
  U32(out, kFileAlignment);
  U32(out, 0);
  U32(out, 0);
  U16(out, 0);
  U16(out, 0);
  U32(out, 0x40000040);  // initialised data, readable
  out.resize(kFileAlignment, 0);
  out.insert(out.end(), section.begin(), section.end());
  out.resize(kFileAlignment + raw_size, 0);
  return out;
}

bool FindImageResource(const uint8_t* image, size_t size, const ResourceKey& type,
                       const ResourceKey& name, uint16_t language, size_t* offset, size_t* length) {
  uint32_t pe = 0;
  if (image == nullptr || size < 0x40 || image[0] != 'M' || image[1] != 'Z' ||
      !Read32(image, size, 0x3C, &pe) || pe > size || size - pe < 24 ||
      std::memcmp(image + pe, "PE\0\0", 4) != 0) {
    return false;
  }
  uint16_t sections = 0, optional_size = 0, magic = 0;
  if (!Read16(image, size, pe + 6, &sections) || !Read16(image, size, pe + 20, &optional_size) ||
      !Read16(image, size, pe + 24, &magic)) {
    return false;
  }
  const size_t directories = pe + 24 + (magic == 0x20B ? 112 : 96);
  uint32_t resource_rva = 0;
  if (!Read32(image, size, directories + 2 * 8, &resource_rva) || resource_rva == 0) return false;
  // RVA to file offset through the section table.
  const size_t table = pe + 24 + optional_size;
  const auto file_offset = [&](uint32_t rva, size_t* at) {
    for (uint16_t index = 0; index < sections; ++index) {
      const size_t header = table + 40 * static_cast<size_t>(index);
      uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_at = 0;
      if (!Read32(image, size, header + 8, &virtual_size) ||
          !Read32(image, size, header + 12, &virtual_address) ||
          !Read32(image, size, header + 16, &raw_size) ||
          !Read32(image, size, header + 20, &raw_at)) {
        return false;
      }
      const uint32_t span = virtual_size > raw_size ? virtual_size : raw_size;
      if (rva >= virtual_address && rva - virtual_address < span) {
        *at = static_cast<size_t>(raw_at) + (rva - virtual_address);
        return *at < size;
      }
    }
    return false;
  };
  size_t root = 0;
  if (!file_offset(resource_rva, &root)) return false;
  // One level: the entry matching `key` (any entry for a zero key); its
  // offset field in *target.
  const auto find = [&](size_t directory, const ResourceKey& key, uint32_t* target) {
    uint16_t named = 0, ids = 0;
    if (!Read16(image, size, directory + 12, &named) ||
        !Read16(image, size, directory + 14, &ids)) {
      return false;
    }
    for (uint32_t index = 0; index < static_cast<uint32_t>(named) + ids; ++index) {
      const size_t entry = directory + 16 + 8 * static_cast<size_t>(index);
      uint32_t label = 0, data = 0;
      if (!Read32(image, size, entry, &label) || !Read32(image, size, entry + 4, &data)) {
        return false;
      }
      bool match = key.name.empty() && key.id == 0;
      if ((label & 0x80000000u) != 0 && !key.name.empty()) {
        const size_t text = root + (label & 0x7FFFFFFFu);
        uint16_t count = 0;
        if (!Read16(image, size, text, &count) || text + 2 + 2 * size_t{count} > size) {
          return false;
        }
        std::u16string value;
        for (uint16_t i = 0; i < count; ++i) {
          value.push_back(
              static_cast<char16_t>(image[text + 2 + 2 * i] | (image[text + 3 + 2 * i] << 8)));
        }
        match = value == key.name;
      } else if ((label & 0x80000000u) == 0 && key.name.empty() && key.id != 0) {
        match = label == key.id;
      }
      if (match) {
        *target = data;
        return true;
      }
    }
    return false;
  };
  uint32_t names = 0, languages = 0, data = 0;
  if (!find(root, type, &names) || (names & 0x80000000u) == 0) return false;
  if (!find(root + (names & 0x7FFFFFFFu), name, &languages) || (languages & 0x80000000u) == 0) {
    return false;
  }
  ResourceKey wanted;
  wanted.id = language;
  if (!find(root + (languages & 0x7FFFFFFFu), wanted, &data) || (data & 0x80000000u) != 0) {
    return false;
  }
  uint32_t data_rva = 0, data_size = 0;
  size_t data_at = 0;
  if (!Read32(image, size, root + data, &data_rva) ||
      !Read32(image, size, root + data + 4, &data_size) || !file_offset(data_rva, &data_at) ||
      data_size > size - data_at) {
    return false;
  }
  *offset = data_at;
  *length = data_size;
  return true;
}

}  // namespace elam

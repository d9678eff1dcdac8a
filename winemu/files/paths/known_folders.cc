#include "winemu/files/paths/known_folders.h"

#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

enum class Base { kProfile, kPublic };

struct KnownFolder {
  GUID id;
  Base base;
  const char16_t* relative;  // below the profile or the public folder
};

constexpr KnownFolder kTable[] = {
    {{0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}},
     Base::kProfile,
     u""},  // Profile
    {kFolderIdDocuments, Base::kProfile, u"\\Documents"},
    {kFolderIdDesktop, Base::kProfile, u"\\Desktop"},
    {{0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}},
     Base::kProfile,
     u"\\Downloads"},
    {{0x33E28130, 0x4E1E, 0x4676, {0x83, 0x5A, 0x98, 0x39, 0x5C, 0x3B, 0xC3, 0xBB}},
     Base::kProfile,
     u"\\Pictures"},
    {{0x4BD8D571, 0x6D19, 0x48D3, {0xBE, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0E, 0x43}},
     Base::kProfile,
     u"\\Music"},
    {{0x18989B1D, 0x99B5, 0x455B, {0x84, 0x1C, 0xAB, 0x7C, 0x74, 0xE4, 0xDD, 0xFC}},
     Base::kProfile,
     u"\\Videos"},
    {{0xDFDF76A2, 0xC82A, 0x4D63, {0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85}},
     Base::kPublic,
     u""},  // Public
    {{0xED4824AF, 0xDCE4, 0x45A8, {0x81, 0xE2, 0xFC, 0x79, 0x65, 0x08, 0x36, 0x34}},
     Base::kPublic,
     u"\\Documents"},
};

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

HRESULT CLSIDFromString(const char16_t* text, GUID* guid) {
  if (text == nullptr || guid == nullptr) return CO_E_CLASSSTRING;
  // {8-4-4-4-12}: 38 characters.
  static constexpr int kDashes[] = {9, 14, 19, 24};
  uint8_t nibbles[32];
  int n = 0;
  for (int i = 0; i < 38; ++i) {
    const char16_t c = text[i];
    if (c == 0) return CO_E_CLASSSTRING;
    if (i == 0) {
      if (c != u'{') return CO_E_CLASSSTRING;
    } else if (i == 37) {
      if (c != u'}') return CO_E_CLASSSTRING;
    } else if (i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3]) {
      if (c != u'-') return CO_E_CLASSSTRING;
    } else {
      const int v = HexValue(c);
      if (v < 0) return CO_E_CLASSSTRING;
      nibbles[n++] = static_cast<uint8_t>(v);
    }
  }
  if (text[38] != 0) return CO_E_CLASSSTRING;
  auto take = [&](int from, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nibbles[from + i];
    return v;
  };
  guid->Data1 = static_cast<uint32_t>(take(0, 8));
  guid->Data2 = static_cast<uint16_t>(take(8, 4));
  guid->Data3 = static_cast<uint16_t>(take(12, 4));
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
  return S_OK;
}

HRESULT SHGetKnownFolderPath(const GUID& id, DWORD /*flags*/, const void* token, WString* path) {
  if (path == nullptr) return E_INVALIDARG;
  path->clear();
  for (const KnownFolder& folder : kTable) {
    if (!(folder.id == id)) continue;
    WString base;
    if (folder.base == Base::kPublic) {
      if (!GetEnvironmentVariableW(u"PUBLIC", &base)) base = u"C:\\Users\\Public";
    } else if (token == kDefaultUserToken) {
      base = u"C:\\Users\\Default";
    } else if (!GetEnvironmentVariableW(u"USERPROFILE", &base)) {
      base = u"C:\\Users\\Default";
    }
    *path = base + folder.relative;
    return S_OK;
  }
  return E_INVALIDARG;
}

}  // namespace winemu

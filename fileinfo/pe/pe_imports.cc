// The import directory and export name table readers, in their 32-bit and
// 64-bit variants. Each variant keeps its own answer to a hostile name (see
// the table in the readers' comments): the 32-bit reader ends the walk at
// a bad library name, the 64-bit one skips that descriptor.
#include <cctype>
#include <cstdint>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"

// A malformed image is the content of a file of the host (any program may
// write one), not a fault of this program: what its analysis finds wrong is
// logged at debug level, so a host full of broken images does not fill the
// log with errors.
namespace {

constexpr size_t kNameCut = 64;
constexpr size_t kHashNameCut = 4096;

struct Mapper {
  const uint8_t* image;
  uint64_t size;
  const uint8_t* nt;
  bool is64;
  bool mapped;

  uint64_t operator()(uint64_t rva) const {
    if (mapped) return rva;
    return is64 ? PeInfoWin32::RvaToFileOffset64(image, size, nt, rva)
                : PeInfoWin32::RvaToFileOffset32(image, size, nt, static_cast<uint32_t>(rva));
  }
};

// The library name without a last extension of ".dll", ".sys" or ".ocx".
std::string BaseName(const std::string& library) {
  const size_t dot = library.rfind('.');
  if (dot == std::string::npos) return library;
  std::string ext = library.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".dll" || ext == ".sys" || ext == ".ocx") return library.substr(0, dot);
  return library;
}

std::string HashText(const std::string& base, const std::string& function) {
  std::string text = base + "." + function;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first up to 64 characters of the string at `offset` lie inside and
// are printable, and the first is not zero.
bool PrintablePrefix(const PeImage::View& view, uint64_t offset) {
  for (size_t i = 0; i < kNameCut; ++i) {
    if (!view.Fits(offset + i, 1) || offset + i < offset) return false;
    const uint8_t c = view.U8(offset + i);
    if (c == 0) return i != 0;
    if (!std::isprint(c)) return false;
  }
  return true;
}

NimboStatus ReadImportTable(PeInfoWin32& info, const uint8_t* nt_headers, const uint8_t* image,
                            uint64_t size, uint32_t flags, bool is64) {
  if (nt_headers == nullptr || image == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (size > UINTPTR_MAX - reinterpret_cast<uintptr_t>(image)) return TK_FAIL(kStatusInvalidValue);
  const PeImage::View view{image, size};
  const bool mapped = (flags & 1) != 0;
  const Mapper map{image, size, nt_headers, is64, mapped};
  info.ImportHashEntries.clear();
  info.Imports.clear();
  const uint64_t nt = static_cast<uint64_t>(nt_headers - image);
  const uint64_t entry = nt + (is64 ? 144 : 128);
  if (!view.Fits(entry, 8) || (is64 && !view.Fits(nt, PeImage::kNtHeaders64))) {
    return TK_FAIL(kStatusInvalidValue);
  }
  if (view.U32(entry + 4) == 0) return kStatusSuccess;
  uint64_t descriptor = map(view.U32(entry));
  if (!view.Fits(descriptor, 20)) {
    return (is64 || mapped) ? TK_FAIL(kStatusInvalidValue) : kStatusSuccess;
  }
  const uint64_t thunk_size = is64 ? 8 : 4;
  for (;; descriptor += 20) {
    if (!view.Fits(descriptor, 20)) return kStatusSuccess;
    const uint32_t name_rva = view.U32(descriptor + 12);
    if (name_rva == 0) return kStatusSuccess;
    const uint64_t name_at = map(name_rva);
    std::string library;
    if (!is64) {
      const int64_t length = view.TerminatedLength(name_at);
      if (length <= 0) {
        TK_LOG(kLogDebug, "invalid import dll name (outside the bounds of the program)");
        return kStatusSuccess;
      }
      if (!PrintablePrefix(view, name_at)) {
        TK_LOG(kLogDebug, "invalid import dll name (invalid ascii)");
        return kStatusSuccess;
      }
      library.assign(reinterpret_cast<const char*>(image + name_at),
                     std::min<size_t>(static_cast<size_t>(length), kNameCut));
    } else {
      // The name ends with its zero byte inside the image and within 1024
      // bytes; a short name near the end of a small image is still read.
      const int64_t length = view.TerminatedLength(name_at, 1024);
      if (length < 0 && !view.Fits(name_at, 1024)) return TK_FAIL(kStatusInvalidValue);
      if (!PrintablePrefix(view, name_at)) {
        TK_LOG(kLogDebug, "invalid import dll name (invalid ascii)");
        continue;
      }
      library.assign(reinterpret_cast<const char*>(image + name_at),
                     length < 0 ? 1024 : static_cast<size_t>(length));
    }
    const std::string base = BaseName(library);
    uint32_t thunk_rva = view.U32(descriptor);
    if (thunk_rva == 0) {
      if (mapped) return TK_FAIL(kStatusInvalidFormat);
      thunk_rva = view.U32(descriptor + 16);
    }
    uint64_t thunk = map(thunk_rva);
    if (!view.Fits(thunk, thunk_size)) return TK_FAIL(kStatusInvalidValue);
    std::vector<std::string> functions;
    for (;;) {
      const uint64_t value = is64 ? view.U64(thunk) : view.U32(thunk);
      if (value == 0) break;
      const bool by_ordinal = is64 ? (value >> 63) != 0 : (value >> 31) != 0;
      if (by_ordinal) {
        std::string name;
        if (PeInfoWin32::OrdinalImportName(library.substr(0, kNameCut),
                                           static_cast<uint16_t>(value & 0xFFFF),
                                           name) == kStatusSuccess) {
          info.ImportHashEntries.push_back(HashText(base, name));
          functions.push_back(std::move(name));
        }
      } else {
        const uint64_t hint = map(static_cast<uint32_t>(value & 0x7FFFFFFFu));
        if (!view.Fits(hint, 4)) {
          if (!is64) return TK_FAIL(kStatusInvalidValue);
          break;
        }
        const int64_t length = view.TerminatedLength(hint + 2);
        if (length <= 0) {
          if (is64) {
            TK_LOG(kLogDebug, "invalid import function name (outside the bounds of the program)");
          } else {
            TK_LOG(kLogDebug, "invalid import function name(outside the bounds of the program)");
          }
          break;
        }
        if (!PeInfoWin32::IsPrintableName(image, size, image + hint + 2)) {
          TK_LOG(kLogDebug, "invalid import function name (invalid ascii)");
          break;
        }
        const char* name = reinterpret_cast<const char*>(image + hint + 2);
        const size_t n = static_cast<size_t>(length);
        info.ImportHashEntries.push_back(
            HashText(base, std::string(name, std::min(n, kHashNameCut))));
        functions.emplace_back(name, std::min(n, kNameCut));
      }
      thunk += thunk_size;
      if (!view.Fits(thunk, thunk_size)) break;
    }
    info.Imports[library] = std::move(functions);
  }
}

NimboStatus ReadExportTable(PeInfoWin32& info, const uint8_t* nt_headers, const uint8_t* image,
                            uint64_t size, bool is64) {
  if (nt_headers == nullptr || image == nullptr) return TK_FAIL(kStatusInvalidParameter);
  info.Exports.clear();
  const PeImage::View view{image, size};
  const Mapper map{image, size, nt_headers, is64, false};
  const uint64_t nt = static_cast<uint64_t>(nt_headers - image);
  const uint64_t entry = nt + (is64 ? PeImage::kDirectories64 : PeImage::kDirectories32);
  if (!view.Fits(entry, 8)) return TK_FAIL(kStatusInvalidValue);
  if (view.U32(entry + 4) == 0) return kStatusSuccess;
  const uint64_t directory = map(view.U32(entry));
  if (!view.Fits(directory, 40)) return TK_FAIL(kStatusInvalidValue);
  const uint32_t count = view.U32(directory + 24);
  if (count == 0) return kStatusSuccess;
  const uint64_t names = map(view.U32(directory + 32));
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t slot = names + 4 * k;
    if (slot < names || !view.Fits(slot, 4)) return kStatusSuccess;
    const uint32_t rva = view.U32(slot);
    if (rva == 0) return kStatusSuccess;
    const uint64_t at = map(rva);
    const int64_t length = view.TerminatedLength(at);
    if (length < 0) {
      TK_LOG(kLogDebug, "invalid export function (outside the bounds of the program)");
      return kStatusSuccess;
    }
    if (length == 0) return kStatusSuccess;
    if (!PrintablePrefix(view, at)) {
      if (is64) {
        TK_LOG(kLogDebug, "invalid export function (invalid ascii)");
      } else {
        TK_LOG(kLogDebug, "invalid export function name (invalid ascii)");
      }
      return kStatusSuccess;
    }
    PeExport e;
    e.Name.assign(reinterpret_cast<const char*>(image + at),
                  std::min<size_t>(static_cast<size_t>(length), kNameCut));
    info.Exports.push_back(std::move(e));
  }
  return kStatusSuccess;
}

}  // namespace

bool PeInfoWin32::IsPrintableName(const uint8_t* image, uint64_t image_size, const uint8_t* name) {
  if (image == nullptr || name == nullptr || name < image) return false;
  return PrintablePrefix(PeImage::View{image, image_size}, static_cast<uint64_t>(name - image));
}

NimboStatus PeInfoWin32::ParseImports32(PeInfoWin32& info, const uint8_t* nt_headers,
                                        const uint8_t* image, uint64_t image_size, uint32_t flags) {
  return ReadImportTable(info, nt_headers, image, image_size, flags, false);
}

NimboStatus PeInfoWin32::ParseImports64(PeInfoWin32& info, const uint8_t* nt_headers,
                                        const uint8_t* image, uint64_t image_size, uint32_t flags) {
  return ReadImportTable(info, nt_headers, image, image_size, flags, true);
}

NimboStatus PeInfoWin32::ParseExports32(PeInfoWin32& info, const uint8_t* nt_headers,
                                        const uint8_t* image, uint64_t image_size) {
  return ReadExportTable(info, nt_headers, image, image_size, false);
}

NimboStatus PeInfoWin32::ParseExports64(PeInfoWin32& info, const uint8_t* nt_headers,
                                        const uint8_t* image, uint64_t image_size) {
  return ReadExportTable(info, nt_headers, image, image_size, true);
}

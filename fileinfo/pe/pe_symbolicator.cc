#include "fileinfo/pe/pe_symbolicator.h"

#include <algorithm>
#include <cstring>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "winemu/images/nt_headers.h"

namespace {

constexpr size_t kNameCut = 64;

// Appends the named exports of the directory at file offset `directory`;
// `map` turns an RVA into a file offset.
template <typename Map>
NimboStatus AppendExports(const PeImage::View& view, uint64_t directory, bool is64, Map map,
                          std::vector<PeSymbolicator::ExportSymbol>& symbols) {
  if (!view.Fits(directory, 40)) return TK_FAIL(kStatusInvalidValue);
  const uint32_t functions_count = view.U32(directory + 20);
  const uint32_t names_count = view.U32(directory + 24);
  if (names_count == 0) return kStatusSuccess;
  const uint64_t functions = map(view.U32(directory + 28));
  const uint64_t names = map(view.U32(directory + 32));
  const uint64_t ordinals = map(view.U32(directory + 36));
  if (!view.Fits(ordinals, 2ull * names_count) || !view.Fits(functions, 4ull * functions_count)) {
    return TK_FAIL(kStatusInvalidValue);
  }
  symbols.reserve(symbols.size() + names_count);
  for (uint64_t k = 0; k < names_count; ++k) {
    const uint64_t slot = names + 4 * k;
    if (slot < names || !view.Fits(slot, 4)) break;
    const uint32_t name_rva = view.U32(slot);
    if (name_rva == 0) break;
    const uint16_t index = view.U16(ordinals + 2 * k);
    const uint64_t at = map(name_rva);
    const int64_t length = view.TerminatedLength(at);
    if (length <= 0) {
      TK_LOG(kLogDebug, "invalid export function (outside the bounds of the program)");
      continue;
    }
    const size_t kept = std::min<size_t>(static_cast<size_t>(length), kNameCut);
    const char* name = reinterpret_cast<const char*>(view.data + at);
    bool printable = true;
    for (size_t i = 0; i < kept && printable; ++i) {
      printable = name[i] >= 0x20 && name[i] <= 0x7E;
    }
    if (!printable) {
      if (is64) {
        TK_LOG(kLogDebug, "invalid export function (invalid ascii)");
      } else {
        TK_LOG(kLogDebug, "invalid export function name (invalid ascii)");
      }
      continue;
    }
    if (index >= functions_count) continue;
    symbols.push_back({std::string(name, kept), view.U32(functions + 4ull * index)});
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus PeSymbolicator::LoadExports32(const uint8_t* header, const uint8_t* view,
                                          uint64_t size) {
  if (header == nullptr || view == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const PeImage::View v{view, size};
  const uint64_t nt = static_cast<uint64_t>(header - view);
  if (!v.Fits(nt + PeImage::kDirectories32, 8)) return TK_FAIL(kStatusInvalidValue);
  if (v.U32(nt + PeImage::kDirectories32 + 4) == 0) return kStatusSuccess;
  const auto map = [&](uint32_t rva) -> uint64_t {
    return RvaToFileOffset32(view, size, header, rva);
  };
  return AppendExports(v, map(v.U32(nt + PeImage::kDirectories32)), false, map, Symbols);
}

NimboStatus PeSymbolicator::LoadExports64(const uint8_t* header, const uint8_t* view, uint64_t size,
                                          uint32_t export_directory_rva) {
  if (header == nullptr || view == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (export_directory_rva == 0) return kStatusSuccess;
  const PeImage::View v{view, size};
  const auto map = [&](uint32_t rva) -> uint64_t {
    return RvaToFileOffset64(view, size, header, rva);
  };
  return AppendExports(v, map(export_directory_rva), true, map, Symbols);
}

NimboStatus PeSymbolicator::FindArm64xAmd64ExportRva(const uint8_t* header, const uint8_t* view,
                                                     uint64_t size, uint32_t& rva) {
  rva = 0;
  if (header == nullptr || view == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (size < PeImage::kNtHeaders64) return TK_FAIL(kStatusDataSizeIsIncorrect);
  const PeImage::View v{view, size};
  const uint64_t nt = static_cast<uint64_t>(header - view);
  if (!v.Fits(nt, 26)) return TK_FAIL(kStatusInvalidValue);
  if (v.U16(nt + PeImage::kFileHeaderMachine) != PeImage::kMachineArm64 ||
      v.U16(nt + PeImage::kOptionalHeader) != 0x20B) {
    return TK_FAIL(kStatusInvalidType);
  }
  if (!v.Fits(nt + 216, 8)) return TK_FAIL(kStatusInvalidValue);
  if (v.U32(nt + 220) == 0) return TK_FAIL(kStatusNotFound);
  const uint64_t config = RvaToFileOffset64(view, size, header, v.U32(nt + 216));
  if (!v.Fits(config, 4)) return TK_FAIL(kStatusInvalidValue);
  const uint32_t config_size = v.U32(config);
  if (config_size < 328) return TK_FAIL(kStatusNotFound);
  if (!v.Fits(config, config_size)) return TK_FAIL(kStatusInvalidValue);
  const uint32_t table_offset = v.U32(config + 224);
  const uint16_t table_section = v.U16(config + 228);
  if (table_offset == 0 || table_section == 0) return TK_FAIL(kStatusNotFound);
  if (table_section > v.U16(nt + PeImage::kFileHeaderSections)) {
    return TK_FAIL(kStatusInvalidFile);
  }
  const uint64_t section = nt + PeImage::kOptionalHeader +
                           v.U16(nt + PeImage::kFileHeaderOptionalSize) +
                           40ull * (table_section - 1);
  if (!v.Fits(section, 40)) return TK_FAIL(kStatusInvalidValue);
  const uint64_t t = static_cast<uint64_t>(v.U32(section + 20)) + table_offset;
  if (t >= size) return TK_FAIL(kStatusInvalidFile);
  if (!v.Fits(t, 8)) return TK_FAIL(kStatusInvalidValue);
  if (v.U32(t) != 1) return TK_FAIL(kStatusInvalidVersion);
  const uint32_t table_size = v.U32(t + 4);
  if (table_size == 0) return TK_FAIL(kStatusNotFound);
  if (!v.Fits(t + 8, table_size)) return TK_FAIL(kStatusInvalidValue);
  const uint64_t target = nt + 136;
  const uint64_t table_end = t + table_size;
  uint64_t entry = t + 8;
  while (entry < table_end) {
    if (!v.Fits(entry, 12)) return TK_FAIL(kStatusInvalidValue);
    const uint64_t symbol = v.U64(entry);
    const uint32_t relocs = v.U32(entry + 8);
    if (relocs < 12) return TK_FAIL(kStatusInvalidFile);
    const uint64_t entry_end = entry + 12 + relocs;
    if (symbol == 6) {
      uint64_t block = entry + 12;
      while (block < entry_end) {
        if (!v.Fits(block, 8)) return TK_FAIL(kStatusInvalidValue);
        const uint32_t block_va = v.U32(block);
        const uint32_t block_size = v.U32(block + 4);
        uint64_t record = block + 8;
        for (;;) {
          if (!v.Fits(record, 2)) return TK_FAIL(kStatusInvalidValue);
          const uint16_t fixup = v.U16(record);
          if (fixup == 0) {
            if (block_size < 8) return TK_FAIL(kStatusInvalidFile);
            break;
          }
          const uint32_t offset = fixup & 0x0FFF;
          const uint32_t type = (fixup >> 12) & 3;
          const uint32_t size_code = (fixup >> 14) & 3;
          uint64_t length = 0;
          if (type == 0) {
            length = 2;
          } else if (type == 1) {
            if (size_code == 0) return TK_FAIL(kStatusInvalidFile);
            length = size_code == 1 ? 4 : size_code == 2 ? 6 : 10;
            if (!v.Fits(record, length)) return TK_FAIL(kStatusInvalidValue);
            if (size_code == 2 && static_cast<uint64_t>(block_va) + offset == target) {
              rva = v.U32(record + 2);
              return rva != 0 ? kStatusSuccess : TK_FAIL(kStatusNotFound);
            }
          } else if (type == 2) {
            length = 4;
          } else {
            return TK_FAIL(kStatusInvalidFile);
          }
          if (!v.Fits(record, length)) return TK_FAIL(kStatusInvalidValue);
          record += length;
        }
        block += block_size;
      }
    }
    entry = entry_end;
  }
  return entry == table_end ? TK_FAIL(kStatusNotFound) : TK_FAIL(kStatusInvalidFile);
}

NimboStatus PeSymbolicator::Load(const uint8_t* view, uint64_t size) {
  Size = size;
  if (view == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const uint8_t* header = winemu::RtlImageNtHeader(view, size);
  if (header == nullptr) return TK_FAIL(kStatusInvalidState);
  const PeImage::View v{view, size};
  const uint64_t nt = static_cast<uint64_t>(header - view);
  if (!v.Fits(nt, PeImage::kNtHeaders64)) return TK_FAIL(kStatusInvalidValue);
  if (std::memcmp(view + nt, "PE\0\0", 4) != 0) return TK_FAIL(kStatusInvalidFile);
  const uint16_t machine = v.U16(nt + PeImage::kFileHeaderMachine);
  if (machine == PeImage::kMachineI386) {
    Architecture = PeArchitectureI386;
    TK_RETURN_IF_ERROR(LoadExports32(header, view, size));
  } else if (machine == PeImage::kMachineAmd64 || machine == PeImage::kMachineArm64) {
    Architecture = machine == PeImage::kMachineAmd64 ? PeArchitectureAmd64 : PeArchitectureArm64;
    if (!v.Fits(nt + PeImage::kDirectories64, 8)) return TK_FAIL(kStatusInvalidValue);
    if (v.U32(nt + PeImage::kDirectories64 + 4) != 0) {
      TK_RETURN_IF_ERROR(LoadExports64(header, view, size, v.U32(nt + PeImage::kDirectories64)));
    }
    uint32_t x64 = 0;
    if (machine == PeImage::kMachineArm64 &&
        FindArm64xAmd64ExportRva(header, view, size, x64) == kStatusSuccess &&
        LoadExports64(header, view, size, x64) != kStatusSuccess) {
      TK_LOG(kLogWarning, "ARM64X export load failed (amd64 table)");
    }
  } else {
    return kStatusSuccess;
  }
  std::stable_sort(Symbols.begin(), Symbols.end(),
                   [](const ExportSymbol& a, const ExportSymbol& b) { return a.rva < b.rva; });
  ImageSize = v.U32(nt + PeImage::kOptionalHeader + 56);
  return kStatusSuccess;
}

NimboStatus PeSymbolicator::Lookup(uint32_t rva, ExportSymbol& out) const {
  if (rva >= ImageSize) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  if (Symbols.empty()) return kStatusNotFound;
  const auto above =
      std::upper_bound(Symbols.begin(), Symbols.end(), rva,
                       [](uint32_t value, const ExportSymbol& s) { return value < s.rva; });
  if (above == Symbols.begin()) return kStatusNotFound;
  out = *(above - 1);
  return kStatusSuccess;
}

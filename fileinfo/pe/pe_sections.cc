// The section table reader and the RVA-to-file-offset mapping.
#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"

namespace {

// The first section header that holds `rva` (VirtualAddress <= rva <
// VirtualAddress + SizeOfRawData), walking while whole headers lie in the
// image; else rva - BaseOfCode. `Word` is the arithmetic width.
template <typename Word>
Word MapRva(const uint8_t* image, uint64_t image_size, const uint8_t* nt_headers, Word rva) {
  const PeImage::View view{image, image_size};
  if (image == nullptr || nt_headers == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return 0;
  }
  const uint64_t nt = static_cast<uint64_t>(nt_headers - image);
  if (!view.Fits(nt, 48)) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
    return 0;
  }
  if (view.U16(nt + PeImage::kFileHeaderSections) != 0) {
    for (uint64_t header =
             nt + PeImage::kOptionalHeader + view.U16(nt + PeImage::kFileHeaderOptionalSize);
         view.Fits(header, 40); header += 40) {
      const Word va = view.U32(header + 12);
      const Word raw_size = view.U32(header + 16);
      if (va <= rva && rva < static_cast<Word>(va + raw_size)) {
        return static_cast<Word>(static_cast<Word>(view.U32(header + 20)) + rva - va);
      }
    }
  }
  return static_cast<Word>(rva - static_cast<Word>(view.U32(nt + 44)));
}

}  // namespace

NimboStatus PeInfoWin32::ParseSections(const uint8_t* image, const uint8_t* first_header,
                                       uint64_t image_size, int32_t count, bool with_entropy,
                                       std::vector<PeSection>* sections) {
  if (image == nullptr || first_header == nullptr || count < 0 || sections == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  const PeImage::View view{image, image_size};
  if (first_header < image) return TK_FAIL(kStatusInvalidFile);
  const uint64_t first = static_cast<uint64_t>(first_header - image);
  if (!view.Fits(first, 40)) return TK_FAIL(kStatusInvalidFile);
  sections->clear();
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t header = first + 40ull * static_cast<uint64_t>(i);
    if (!view.Fits(header, 40)) return TK_FAIL(kStatusInvalidValue);
    PeSection s;
    const char* name = reinterpret_cast<const char*>(image + header);
    size_t length = 0;
    while (length < 8 && name[length] != 0) ++length;
    s.Name.assign(name, length);
    s.VirtualSize = view.U32(header + 8);
    s.VirtualAddress = view.U32(header + 12);
    s.SizeOfRawData = view.U32(header + 16);
    s.PointerToRawData = view.U32(header + 20);
    s.Characteristics = view.U32(header + 36);
    if (with_entropy && view.Fits(s.PointerToRawData, 1)) {
      const uint64_t end = view.Fits(s.PointerToRawData, s.SizeOfRawData)
                               ? s.PointerToRawData + s.SizeOfRawData
                               : image_size;
      double entropy = 0;
      if (SlidingEntropy::ComputeEntropy(image, s.PointerToRawData, end, &entropy) ==
          kStatusSuccess) {
        s.Entropy = static_cast<float>(entropy);
      }
    }
    sections->push_back(std::move(s));
  }
  return kStatusSuccess;
}

uint32_t PeInfoWin32::RvaToFileOffset32(const uint8_t* image, uint64_t image_size,
                                        const uint8_t* nt_headers, uint32_t rva) {
  return MapRva<uint32_t>(image, image_size, nt_headers, rva);
}

uint64_t PeInfoWin32::RvaToFileOffset64(const uint8_t* image, uint64_t image_size,
                                        const uint8_t* nt_headers, uint64_t rva) {
  return MapRva<uint64_t>(image, image_size, nt_headers, rva);
}

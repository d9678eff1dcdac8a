// The resource directory reader: a tree of PeResourceNode records from the
// root directory down, with cycle detection (one visited set per tree), a
// depth limit of 8 and a limit on the nodes of one tree, so a crafted image
// can neither loop nor make the reader allocate without bound.
#include <set>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"

// A malformed image is the content of a file of the host (any program may
// write one), not a fault of this program: what its analysis finds wrong is
// logged at debug level, so a host full of broken images does not fill the
// log with errors.
namespace {

constexpr uint32_t kMaxDepth = 8;
// Far more entries than any real image has (system DLLs with many icons and
// strings have a few thousand); directories that reuse each other's entry
// bytes could otherwise multiply the nodes of a small file into millions.
constexpr uint64_t kMaxNodes = 65536;

struct Walk {
  PeImage::View view;
  const std::vector<PeSection>* sections;
  uint64_t base;  // offset of the root directory in the image
  bool with_entropy;
  bool is64;
  std::set<uint64_t> visited;
  uint64_t nodes = 0;
};

// The file offset of an RVA through the first section with VirtualAddress
// <= rva <= VirtualAddress + SizeOfRawData, in the reader's width.
NimboStatus SectionOffset(const std::vector<PeSection>& sections, uint64_t rva, bool is64,
                          uint64_t* offset) {
  if (sections.empty()) return kStatusInvalidParameter;
  for (const PeSection& s : sections) {
    if (s.VirtualAddress <= rva && rva <= s.VirtualAddress + s.SizeOfRawData) {
      const uint64_t value = s.PointerToRawData + rva - s.VirtualAddress;
      *offset = is64 ? value : static_cast<uint32_t>(value);
      return kStatusSuccess;
    }
  }
  return kStatusInvalidState;
}

NimboStatus WalkDirectory(Walk& walk, uint64_t directory,
                          std::vector<std::shared_ptr<PeResourceNode>>& out, uint32_t depth) {
  const PeImage::View& view = walk.view;
  if (!view.Fits(walk.base, 1) || !view.Fits(directory, 16)) return TK_FAIL(kStatusInvalidValue);
  const uint32_t count = static_cast<uint32_t>(view.U16(directory + 12)) + view.U16(directory + 14);
  out.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t entry = directory + 16 + 8ull * i;
    if (!view.Fits(entry, 8)) return TK_FAIL(kStatusInvalidValue);
    if (++walk.nodes > kMaxNodes) return TK_FAIL(kStatusInvalidValue);
    const uint32_t name = view.U32(entry);
    const uint32_t to_data = view.U32(entry + 4);
    auto node = std::make_shared<PeResourceNode>();
    if ((name & 0x80000000u) == 0) {
      node->Id = name & 0xFFFF;
    } else {
      const uint64_t text = walk.base + (name & 0x7FFFFFFFu);
      if (!view.Fits(text, 2) || !view.Fits(text + 2, 2ull * view.U16(text))) {
        TK_LOG(kLogDebug, "invalid resource directory name (outside the bounds of the program)");
        continue;
      }
      const uint16_t units = view.U16(text);
      node->HasName = true;
      node->Name.resize(units);
      for (uint16_t u = 0; u < units; ++u) node->Name[u] = view.U16(text + 2 + 2ull * u);
    }
    if ((to_data & 0x80000000u) == 0) {
      const uint64_t data_entry = walk.base + to_data;
      if (!view.Fits(data_entry, 16)) return TK_FAIL(kStatusInvalidValue);
      node->Kind = PeResourceData;
      const uint32_t data_size = view.U32(data_entry + 4);
      node->DataSize = data_size;
      uint64_t at = 0;
      const NimboStatus located =
          SectionOffset(*walk.sections, view.U32(data_entry), walk.is64, &at);
      if (located != kStatusSuccess) return TK_FAIL(located);
      if (!view.Fits(at, data_size)) return TK_FAIL(kStatusInvalidValue);
      if (walk.with_entropy) {
        double entropy = 0;
        if (SlidingEntropy::ComputeEntropy(view.data, at, at + data_size, &entropy) ==
            kStatusSuccess) {
          node->Entropy = static_cast<float>(entropy);
        }
      }
    } else {
      const uint64_t child = walk.base + (to_data & 0x7FFFFFFFu);
      if (depth >= kMaxDepth) {
        TK_LOG(kLogDebug,
               "Reached maximum depth when enumerating resource directory! not recursing");
      } else if (!walk.visited.insert(child).second) {
        if (walk.is64) {
          TK_LOG(kLogDebug, "found a resource directory recursion! bailing");
        } else {
          TK_LOG(kLogDebug, "found recursion in the resource directory! not recursing");
        }
      } else {
        node->Kind = PeResourceDirectory;
        const NimboStatus status = WalkDirectory(walk, child, node->Children, depth + 1);
        if (status != kStatusSuccess) return TK_FAIL(status);
      }
    }
    out.push_back(std::move(node));
  }
  return kStatusSuccess;
}

NimboStatus ParseResources(PeInfoWin32& info, const uint8_t* nt_headers, const uint8_t* image,
                           uint64_t size, bool is64) {
  if (nt_headers == nullptr || image == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (info.Sections.empty()) return TK_FAIL(kStatusInvalidState);
  const PeImage::View view{image, size};
  const uint64_t nt = static_cast<uint64_t>(nt_headers - image);
  if (!view.Fits(nt, is64 ? PeImage::kNtHeaders64 : PeImage::kNtHeaders32)) {
    return TK_FAIL(kStatusInvalidValue);
  }
  const uint32_t rva = view.U32(nt + (is64 ? 152 : 136));
  if (rva == 0) return kStatusSuccess;
  uint64_t base = 0;
  const NimboStatus located = SectionOffset(info.Sections, rva, is64, &base);
  if (located != kStatusSuccess) return TK_FAIL(kStatusInvalidState);
  if (is64 && !view.Fits(base, 1)) return TK_FAIL(kStatusInvalidState);
  Walk walk{
      view, &info.Sections, base, (info.Flags & kPeParseAllFlags) == kPeParseAllFlags, is64, {}, 0};
  walk.visited.insert(base);
  return WalkDirectory(walk, base, info.Resources, 0);
}

void CopyNodes(std::vector<std::shared_ptr<PeResourceNode>>& target,
               const std::vector<std::shared_ptr<PeResourceNode>>& source) {
  target.clear();
  target.reserve(source.size());
  for (const auto& node : source) {
    if (!node) continue;
    auto copy = std::make_shared<PeResourceNode>();
    copy->HasName = node->HasName;
    copy->Name = node->Name;
    copy->Id = node->Id;
    copy->Kind = node->Kind;
    copy->DataSize = node->DataSize;
    copy->Entropy = node->Entropy;
    CopyNodes(copy->Children, node->Children);
    target.push_back(std::move(copy));
  }
}

}  // namespace

void PeResourceNode::CopyTree(std::vector<std::shared_ptr<PeResourceNode>>& target,
                              const std::vector<std::shared_ptr<PeResourceNode>>& source) {
  if (&target == &source) return;
  CopyNodes(target, source);
}

NimboStatus PeInfoWin32::ParseResources32(PeInfoWin32& info, const uint8_t* nt_headers,
                                          const uint8_t* image, uint64_t image_size) {
  return ParseResources(info, nt_headers, image, image_size, false);
}

NimboStatus PeInfoWin32::ParseResources64(PeInfoWin32& info, const uint8_t* nt_headers,
                                          const uint8_t* image, uint64_t image_size) {
  return ParseResources(info, nt_headers, image, image_size, true);
}

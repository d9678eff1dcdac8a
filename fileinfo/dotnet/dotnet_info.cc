/*
 * Reads the .NET metadata of a PE image held in memory in its file layout. Parse goes from the DOS
 * header through the section table, CLI header and metadata root to the stream headers, then
 * ParseTables decodes the "#~" stream. The order matters: addresses are translated through the
 * recorded sections, index widths need all row counts, row sizes need the widths, and finding a
 * table's rows needs the row sizes. Facts are stored in members as they are found, so a failure
 * leaves the earlier ones in place. Recorded streams point into the image, which must outlive
 * their use.
 */
#include "fileinfo/dotnet/dotnet_info.h"

#include <cstring>
#include <iterator>

#include "core/logging/unit_trace.h"
#include "platform/hashing/hash.h"

// A malformed image is the content of a file of the host (any program may
// write one), not a fault of this program: what its analysis finds wrong is
// logged at debug level, so a host full of broken images does not fill the
// log with errors.
namespace {

constexpr const char* kUnit = "DotNetInfo";

#define DN_FAIL(status) TK_UNIT_FAIL(kUnit, (status))
#define DN_RETURN_IF_ERROR(expr) TK_UNIT_RETURN_IF_ERROR(kUnit, (expr))

// Every read is tested to lie inside [image, image + size) first, with
// comparisons on integers that cannot overflow.
bool Inside(const uint8_t* image, uint64_t size, const uint8_t* p, uint64_t length) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(image);
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  // A pointer below the image would make the subtraction wrap to a huge offset.
  if (at < base) return false;
  const uint64_t offset = at - base;
  // The first test keeps size - offset from wrapping. With size 100 and offset 90, a length of 20
  // fails because 10 bytes remain; a length of 0 passes even at offset 100.
  return offset <= size && length <= size - offset;
}

// Copied byte by byte because fields of an image may lie at unaligned addresses. The value is in
// host order, which on Windows is the little-endian order of the PE format. U32 and U64 work the
// same way.
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t U64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Valid bit number -> table name; an empty name for the numbers that are
// read past without being recorded.
constexpr const char* kTableNames[64] = {
    "Module",
    "TypeRef",
    "TypeDef",
    nullptr,
    "Field",
    nullptr,
    "Method",
    nullptr,
    "Param",
    "InterfaceImpl",
    "MemberRef",
    "Constant",
    "CustomAttribute",
    "FieldMarshal",
    "DeclSecurity",
    "ClassLayout",
    "FieldLayout",
    "StandAloneSig",
    "EventMap",
    nullptr,
    "Event",
    "PropertyMap",
    nullptr,
    "Property",
    "MethodSemantics",
    "MethodImpl",
    "ModuleRef",
    "TypeSpec",
    "ImplMap",
    "FieldRVA",
    nullptr,
    nullptr,
    "Assembly",
    "AssemblyProcessor",
    "AssemblyOS",
    "AssemblyRef",
    "AssemblyRefProcessor",
    "AssemblyRefOS",
    "File",
    "ExportedType",
    "ManifestResource",
    "NestedClass",
    "GenericParam",
    "MethodSpec",
};

}  // namespace

// The search ends at the array's size, so a name without a terminator is still bounded, and
// padding bytes after the first zero are ignored.
std::string_view DotNetStream::NameText() const {
  return std::string_view(Name.data(), strnlen(Name.data(), Name.size()));
}

// Gives the first stream of that name, or null. The pointer refers to an element of Streams, so it
// must not be kept across a change of that list.
const DotNetStream* DotNetInfo::FindStream(std::string_view name) const {
  for (const DotNetStream& stream : Streams) {
    if (stream.NameText() == name) return &stream;
  }
  return nullptr;
}

NimboStatus DotNetInfo::TableNameFromBit(uint64_t bit, std::string& name) {
  // Exactly one bit may be set: 6 & 5 leaves 4 and is refused. Zero is refused as well, since the
  // count of trailing zeros below is undefined for it.
  if (bit == 0 || (bit & (bit - 1)) != 0) return DN_FAIL(kStatusNotSupported);
  // Bit 0x4 has two trailing zeros, so it names entry 2, "TypeDef".
  const int index = __builtin_ctzll(bit);
  if (kTableNames[index] == nullptr) return DN_FAIL(kStatusNotSupported);
  name = kTableNames[index];
  return kStatusSuccess;
}

// The first section whose raw data covers the address decides. With VirtualAddress 0x2000,
// SizeOfRawData 0x1000 and PointerToRawData 0x200, address 0x2008 gives offset 0x208. The offset
// is not compared with the image size here, so callers must test it with Inside before reading.
NimboStatus DotNetInfo::RvaToFileOffset(uint32_t rva, uint32_t& offset) const {
  if (Sections.empty()) {
    TK_UNIT_LOG(kUnit, kLogDebug, "No .NET RVA sections found");
    return DN_FAIL(kStatusInvalidFile);
  }
  for (const DotNetSectionHeader& s : Sections) {
    // 32-bit arithmetic, as the model's reader did.
    if (s.VirtualAddress <= rva &&
        rva < static_cast<uint32_t>(s.VirtualAddress + s.SizeOfRawData)) {
      offset = s.PointerToRawData + rva - s.VirtualAddress;
      return kStatusSuccess;
    }
  }
  return DN_FAIL(kStatusNotFound);
}

NimboStatus DotNetInfo::Parse(const uint8_t* image, uint64_t size) {
  if (image == nullptr || size == 0) return DN_FAIL(kStatusInvalidParameter);
  // The DOS header takes 64 bytes, and its last four, at 60, are the offset read below.
  if (size < 64) return DN_FAIL(kStatusInvalidValue);
  if (image[0] != 'M' || image[1] != 'Z') {
    TK_UNIT_LOG(kUnit, kLogDebug, "No MZ header found");
    return DN_FAIL(kStatusInvalidFile);
  }
  const int32_t lfanew = static_cast<int32_t>(U32(image + 60));
  // 264 bytes are the signature, the file header and the 64-bit optional header with all 16
  // directories. That covers the furthest fixed read below, four bytes at 252, but it also refuses
  // a 32-bit image that ends sooner.
  if (lfanew < 0 || !Inside(image, size, image + lfanew, 264)) return DN_FAIL(kStatusInvalidValue);
  const uint8_t* nt = image + lfanew;
  const uint16_t machine = U16(nt + 4);
  uint32_t clr_rva = 0, clr_size = 0;
  if (machine == 0x14C) {
    // Directory 14, the CLI header, starts 208 bytes into a 32-bit optional header: 24 + 96 + 14 *
    // 8 = 232. The 64-bit header has 16 more bytes before its directories, hence 248 below. The
    // machine type chooses between the two layouts.
    clr_rva = U32(nt + 232);
    clr_size = U32(nt + 236);
  } else if (machine == 0x8664 || machine == 0xAA64) {
    clr_rva = U32(nt + 248);
    clr_size = U32(nt + 252);
  } else {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unknown machine type: %hx", machine);
    return DN_FAIL(kStatusInvalidFile);
  }

  const uint16_t count = U16(nt + 6);
  // The section table follows the 4-byte signature, the 20-byte file header and an optional header
  // of the size stored at 20. A size of 224 puts the table at nt + 248.
  const uint8_t* header = nt + 24 + U16(nt + 20);
  if (!Inside(image, size, header, uint64_t{40} * count)) return DN_FAIL(kStatusInvalidValue);
  for (uint16_t i = 0; i < count; ++i, header += 40) {
    DotNetSectionHeader copy;
    std::memcpy(&copy, header, 40);
    Sections.push_back(copy);
    // The reader this matches always looked at the header after each one,
    // so the image must reach 40 bytes past the section table.
    if (!Inside(image, size, header + 40, 40)) return DN_FAIL(kStatusInvalidValue);
  }

  // An image without a CLI header, such as a native program, ends here with its sections already
  // recorded.
  if (clr_rva == 0 || clr_size == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "No COM header found");
    return DN_FAIL(kStatusInvalidFile);
  }
  uint32_t offset = 0;
  // Needs the Sections filled by the loop above.
  DN_RETURN_IF_ERROR(RvaToFileOffset(clr_rva, offset));
  // 40 bytes reach to the end of the strong-name directory, the last field copied below.
  if (!Inside(image, size, image + offset, 40)) return DN_FAIL(kStatusInvalidValue);
  const uint8_t* cor = image + offset;
  CorHeader.cb = U32(cor);
  CorHeader.MajorRuntimeVersion = U16(cor + 4);
  CorHeader.MinorRuntimeVersion = U16(cor + 6);
  CorHeader.MetaDataRva = U32(cor + 8);
  CorHeader.MetaDataSize = U32(cor + 12);
  CorHeader.Flags = U32(cor + 16);
  CorHeader.EntryPointToken = U32(cor + 20);
  CorHeader.ResourcesRva = U32(cor + 24);
  CorHeader.ResourcesSize = U32(cor + 28);
  CorHeader.StrongNameSignatureRva = U32(cor + 32);
  CorHeader.StrongNameSignatureSize = U32(cor + 36);
  // The size comes from the PE data directory, not from the header's own cb field.
  ComDescriptorSize = clr_size;

  // The signature is looked up only when the header's strong-name flag is set. Its address must
  // then translate and its bytes lie inside the image, or the whole parse fails.
  if ((CorHeader.Flags & 0x8) != 0) {
    DN_RETURN_IF_ERROR(RvaToFileOffset(CorHeader.StrongNameSignatureRva, offset));
    const uint32_t length = CorHeader.StrongNameSignatureSize;
    if (!Inside(image, size, image + offset, length)) return DN_FAIL(kStatusInvalidValue);
    // A longer signature is left uncopied without an error; CorHeader still holds its stated size.
    if (length <= 4096) StrongNameSignatureBytes.Assign(image + offset, length);
  }

  DN_RETURN_IF_ERROR(RvaToFileOffset(CorHeader.MetaDataRva, offset));
  const uint8_t* root = image + offset;
  // The fixed part of the metadata root: signature, two version numbers, a reserved word and, at
  // 12, the length of the version text.
  if (!Inside(image, size, root, 16)) return DN_FAIL(kStatusInvalidValue);
  MetadataMajorVersion = U16(root + 4);
  MetadataMinorVersion = U16(root + 6);
  const uint32_t length = U32(root + 12);
  if (!Inside(image, size, root + 16, length)) return DN_FAIL(kStatusInvalidValue);
  const char* version = reinterpret_cast<const char*>(root + 16);
  // The stored length includes zero padding. "v4.0.30319" in a 12-byte field gives a string of 10
  // characters; a field without a zero is taken whole.
  VersionString.assign(version, strnlen(version, length));
  TK_UNIT_LOG(kUnit, kLogDebug, ".NET version string: %s", VersionString.c_str());

  // Flags and Streams (16 bits each) follow the version bytes.
  if (!Inside(image, size, root + 16, uint64_t{length} + 4)) return DN_FAIL(kStatusInvalidValue);
  const uint16_t streams = U16(root + 18 + length);
  // With a 12-byte version field the stream count is at root + 30 and the first stream header at
  // root + 32.
  const uint8_t* position = root + 20 + length;
  for (uint16_t i = 0; i < streams; ++i) {
    // The smallest stream header: offset, size and a name padded to four bytes.
    if (!Inside(image, size, position, 12)) return DN_FAIL(kStatusInvalidValue);
    const uint8_t* name = position + 8;
    // The search for the terminator may run to the end of the image but not past it.
    const uint64_t room = size - static_cast<uint64_t>(name - image);
    const void* zero = std::memchr(name, 0, room);
    if (zero == nullptr || zero == name) {
      // The position would stay, so every remaining count would examine
      // this same header again with the same outcome: the name is not
      // recorded and nothing else changes. One look is enough; scanning the
      // rest of the image once per remaining count would let a crafted
      // file keep the reader busy for minutes.
      TK_UNIT_LOG(kUnit, kLogDebug, "Invalid .NET stream name");
      break;
    }
    const uint64_t name_length = static_cast<const uint8_t*>(zero) - name;
    // Name and terminator are rounded up to a multiple of four: "#~" takes 4 bytes and "#Strings"
    // takes 12. The next header starts after that padding.
    const uint64_t padded = (name_length + 1 + 3) & ~uint64_t{3};
    if (padded > 64) {
      TK_UNIT_LOG(kUnit, kLogDebug, ".NET stream name too long");
      return DN_FAIL(kStatusInvalidFile);
    }
    DotNetStream stream;
    stream.Offset = U32(position);
    stream.Size = U32(position + 4);
    // Stream offsets count from the metadata root, not from the start of the file.
    if (!Inside(image, size, root + stream.Offset, stream.Size)) {
      return DN_FAIL(kStatusInvalidValue);
    }
    stream.Data = root + stream.Offset;
    // The terminator can be among the image's last bytes with its padding cut off, so the copy
    // stops at the end of the image.
    std::memcpy(stream.Name.data(), name, std::min<uint64_t>(padded, room));
    Streams.push_back(stream);
    // This may step past the end of the image; the test at the top of the loop catches it before
    // the next read.
    position += 8 + padded;
  }
  // Comes last because it looks up its streams by name. Its failure becomes the result of Parse,
  // while the headers and streams stay recorded.
  DN_RETURN_IF_ERROR(ParseTables(image, size));
  return kStatusSuccess;
}

// Widens an index to four bytes when a table it can refer to has too many rows for 16 bits. Widths
// that need no widening keep the value they had. The row counts of all tables must be recorded
// first, since one large table changes the row size of others.
void DotNetInfo::ComputeIndexSizes() {
  auto any = [this](std::initializer_list<const char*> tables, uint64_t rows) {
    for (const char* table : tables) {
      for (const DotNetTable& t : Tables) {
        // The limit itself already needs the wide form because rows count from 1: with two tag
        // bits, row 16384 is stored as 16384 * 4 = 65536, one more than 16 bits hold.
        if (t.Name == table && t.Rows >= rows) return true;
      }
    }
    return false;
  };
  auto raise = [&](uint64_t& width, std::initializer_list<const char*> tables, uint64_t rows) {
    if (any(tables, rows)) width = 4;
  };
  // Each limit is 65536 divided by the number of tag values: two tag bits leave 16384 rows, one
  // bit 32768, five bits 2048, and a plain index without a tag 65536.
  raise(ResolutionScopeSize, {"Module", "ModuleRef", "AssemblyRef", "TypeRef"}, 16384);
  raise(TypeDefOrRefSize, {"TypeRef", "TypeDef", "TypeSpec"}, 16384);
  raise(HasConstantSize, {"Field", "Param", "Property"}, 16384);
  raise(HasCustomAttributeSize, {"Method", "Field", "TypeRef", "TypeDef", "Param"}, 2048);
  raise(HasFieldMarshalSize, {"Field", "Param"}, 32768);
  raise(HasDeclSecuritySize, {"Method", "TypeDef", "Assembly"}, 16384);
  raise(HasSemanticsSize, {"Property", "Event"}, 32768);
  raise(MethodDefOrRefSize, {"Method", "MemberRef"}, 32768);
  raise(FieldIndexSize, {"Field"}, 65536);
  raise(ParamIndexSize, {"Param"}, 65536);
  raise(MethodIndexSize, {"Method"}, 65536);
}

// Adds up the column widths of one row from the current index sizes, so the answer is right only
// after ParseTables has read the heap widths and run ComputeIndexSizes. A table the image does not
// have gives kStatusNotFound.
NimboStatus DotNetInfo::GetRowSize(const char* table, uint64_t& row_size) const {
  if (table == nullptr) return DN_FAIL(kStatusInvalidParameter);
  bool recorded = false;
  for (const DotNetTable& t : Tables) recorded = recorded || t.Name == table;
  if (!recorded) return DN_FAIL(kStatusNotFound);
  // With all indexes two bytes wide, a Module row is 2 + 2 + 3 * 2 = 10 bytes, a TypeRef row 2 + 2
  // * 2 = 6 and a TypeDef row 4 + 2 * 2 + 2 + 2 + 2 = 14.
  const uint64_t s = StringIndexSize, g = GuidIndexSize, b = BlobIndexSize;
  const std::string_view name(table);
  // The rules the model was trained on. InterfaceImpl, MemberRef,
  // CustomAttribute, ClassLayout, EventMap, PropertyMap, MethodImpl,
  // ImplMap, AssemblyRefProcessor, AssemblyRefOS, ExportedType,
  // ManifestResource, NestedClass and GenericParam differ from the
  // published row layouts; they are kept so that the table sizes the
  // model scores stay the ones it learnt.
  const struct {
    const char* name;
    uint64_t size;
  } rules[] = {
      {"Module", 2 + s + 3 * g},
      {"TypeRef", ResolutionScopeSize + 2 * s},
      {"TypeDef", 4 + 2 * s + TypeDefOrRefSize + FieldIndexSize + MethodIndexSize},
      {"Field", 2 + s + b},
      {"Method", 8 + s + b + ParamIndexSize},
      {"Param", 4 + s},
      {"InterfaceImpl", 2 * TypeDefOrRefSize},
      {"MemberRef", TypeDefOrRefSize + s + b},
      {"Constant", 2 + HasConstantSize + b},
      {"CustomAttribute", 2 * HasCustomAttributeSize + b},
      {"FieldMarshal", HasFieldMarshalSize + b},
      {"DeclSecurity", 2 + HasDeclSecuritySize + b},
      {"ClassLayout", 6 + TypeDefOrRefSize},
      {"FieldLayout", 4 + FieldIndexSize},
      {"StandAloneSig", b},
      {"EventMap", HasCustomAttributeSize + TypeDefOrRefSize},
      {"Event", 2 + s + TypeDefOrRefSize},
      {"PropertyMap", HasCustomAttributeSize + TypeDefOrRefSize},
      {"Property", 2 + s + b},
      {"MethodSemantics", 2 + MethodIndexSize + HasSemanticsSize},
      {"MethodImpl", TypeDefOrRefSize + 2 * MethodIndexSize},
      {"ModuleRef", s},
      {"TypeSpec", b},
      {"ImplMap", 2 + MethodIndexSize + s + ResolutionScopeSize},
      {"FieldRVA", 4 + FieldIndexSize},
      {"Assembly", 16 + 2 * s + b},
      {"AssemblyProcessor", 4},
      {"AssemblyOS", 12},
      {"AssemblyRef", 12 + 2 * s + 2 * b},
      {"AssemblyRefProcessor", 4 + HasCustomAttributeSize},
      {"AssemblyRefOS", 12 + HasCustomAttributeSize},
      {"File", 4 + s + b},
      {"ExportedType", 8 + 2 * s + HasCustomAttributeSize},
      {"ManifestResource", 8 + s + HasCustomAttributeSize},
      {"NestedClass", 2 * TypeDefOrRefSize},
      {"GenericParam", 4 + s + TypeDefOrRefSize},
      {"MethodSpec", MethodDefOrRefSize + b},
  };
  // Each name in kTableNames needs a rule here: ParseTables asks for the row size of all recorded
  // tables, and one without a rule would fail the whole image.
  for (const auto& rule : rules) {
    if (name == rule.name) {
      row_size = rule.size;
      return kStatusSuccess;
    }
  }
  return DN_FAIL(kStatusNotSupported);
}

// Copies the entry out, so the result does not depend on Tables staying unchanged. An absent table
// is an ordinary answer, which ParseTables and GetFeatures both expect, and out is then left
// alone.
NimboStatus DotNetInfo::FindTable(const char* table, DotNetTable& out) const {
  if (table == nullptr) return DN_FAIL(kStatusInvalidParameter);
  for (const DotNetTable& t : Tables) {
    if (t.Name == table) {
      out = t;
      return kStatusSuccess;
    }
  }
  TK_UNIT_TRACE_SET(kUnit, kStatusNotFound);
  return kStatusNotFound;
}

// Strictly more rows than the threshold; a null name or an absent table answers false.
bool DotNetInfo::IsTableLargerThan(const char* table, uint64_t threshold) const {
  DotNetTable found;
  return table != nullptr && FindTable(table, found) == kStatusSuccess && found.Rows > threshold;
}

// The tables lie one after another in the order of their bits, so a table starts after the sizes
// of all recorded ones before it. With one Module row of 10 bytes, TypeRef starts at firstRow_ +
// 10. The rows of the table found are not tested here; the callers do that as they read.
NimboStatus DotNetInfo::LocateTable(const uint8_t* image, uint64_t size, const char* table,
                                    const uint8_t*& row) const {
  if (firstRow_ == nullptr || Tables.empty()) return DN_FAIL(kStatusInvalidState);
  const uint8_t* position = firstRow_;
  for (const DotNetTable& t : Tables) {
    if (t.Name == table) {
      row = position;
      return kStatusSuccess;
    }
    // Concerns the tables ahead of the wanted one. It also keeps the division below from dividing
    // by zero.
    if (t.RowSize == 0 || t.Rows == 0) return DN_FAIL(kStatusInvalidState);
    // The division shows that the product fits in 64 bits before it is computed.
    if (t.Rows > UINT64_MAX / t.RowSize || !Inside(image, size, position, t.RowSize * t.Rows)) {
      return DN_FAIL(kStatusInvalidValue);
    }
    position += t.RowSize * t.Rows;
  }
  TK_UNIT_TRACE_SET(kUnit, kStatusNotFound);
  return kStatusNotFound;
}

// Reads one string index and finds its text in the "#Strings" stream. The text returned points
// into the image and ends with a zero byte. An empty text counts as a failure, and callers turn a
// failure into an empty name.
NimboStatus DotNetInfo::ReadStringIndex(const uint8_t* image, uint64_t size,
                                        const uint8_t*& position, const char*& text) const {
  if (Streams.empty()) return DN_FAIL(kStatusInvalidState);
  const DotNetStream* strings = FindStream("#Strings");
  if (strings == nullptr) return DN_FAIL(kStatusNotFound);
  const uint64_t width = StringIndexSize == 2 ? 2 : 4;
  if (!Inside(image, size, position, width)) return DN_FAIL(kStatusInvalidValue);
  const uint64_t index = width == 2 ? U16(position) : U32(position);
  // Moved before the text is examined, so after a bad index the caller still stands at the next
  // column.
  position += width;
  // Tested against the end of the image, not of the stream.
  const uintptr_t base = reinterpret_cast<uintptr_t>(image);
  const uintptr_t data = reinterpret_cast<uintptr_t>(strings->Data);
  // Leaves data - base + index below size, which NextZero needs for its scan.
  if (data < base || data - base > size || index >= size - (data - base)) {
    return DN_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  }
  const uint64_t start = (data - base) + index;
  const uint64_t zero = NextZero(image, size, start);
  // A result equal to size means no zero byte follows in the image.
  if (zero == size || zero == start) return DN_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  text = reinterpret_cast<const char*>(image + start);
  return kStatusSuccess;
}

// Finds the first zero byte at or after offset, or size if there is none; offset must not exceed
// size. Scanned stretches are remembered, so many indexes into one long text do not scan it again
// each time. The method is const yet changes this memory, so threads must not read strings through
// one object at the same time.
uint64_t DotNetInfo::NextZero(const uint8_t* image, uint64_t size, uint64_t offset) const {
  // Remembered offsets hold for one image only, so another address or size discards them.
  if (zeroImage_ != image || zeroSize_ != size) {
    zeroRuns_.clear();
    zeroImage_ = image;
    zeroSize_ = size;
  }
  // A remembered run [start, zero] holds no zero byte before `zero`.
  auto next = zeroRuns_.upper_bound(offset);
  // The run before `next` is the last one starting at or before offset. With a run from 100 to
  // 150, a request for 120 is answered with 150 without a scan.
  if (next != zeroRuns_.begin()) {
    auto run = std::prev(next);
    if (offset <= run->second) return run->second;
  }
  // Scan up to the next remembered run at most; reaching it joins it.
  const uint64_t limit = next != zeroRuns_.end() ? next->first : size;
  const void* hit = std::memchr(image + offset, 0, limit - offset);
  uint64_t zero;
  if (hit != nullptr) {
    zero = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - image);
  } else if (next != zeroRuns_.end()) {
    // With that run remembered, a request for 80 scans 80 to 99; finding no zero, it takes over
    // 150 and the two become one run from 80 to 150.
    zero = next->second;
    zeroRuns_.erase(next);
  } else {
    zero = size;
  }
  zeroRuns_[offset] = zero;
  return zero;
}

// Each row holds the resolution scope, the name and the namespace, in that order. An unreadable
// text becomes an empty part and does not stop the reading, so entries keep the positions of their
// rows.
NimboStatus DotNetInfo::ReadTypeRefNames(const uint8_t* image, uint64_t size, const uint8_t* row,
                                         uint64_t count) {
  TypeRefNames.clear();
  const uint8_t* position = row;
  for (uint64_t i = 0; i < count; ++i) {
    position += ResolutionScopeSize;
    // Ends the loop when the row count claims more rows than the image can hold.
    if (!Inside(image, size, position, 0)) return DN_FAIL(kStatusInvalidValue);
    const char* name = nullptr;
    const char* space = nullptr;
    if (ReadStringIndex(image, size, position, name) != kStatusSuccess) name = nullptr;
    if (ReadStringIndex(image, size, position, space) != kStatusSuccess) space = nullptr;
    // The namespace goes first although it is stored second: "System::Object", or "::Name" without
    // a namespace.
    TypeRefNames.push_back(std::string(space ? space : "") + "::" + (name ? name : ""));
  }
  return kStatusSuccess;
}

NimboStatus DotNetInfo::ReadTypeDefNames(const uint8_t* image, uint64_t size, const uint8_t* row,
                                         uint64_t count) {
  TypeDefNames.clear();
  uint64_t row_size = 0;
  const uint8_t* position = row;
  for (uint64_t i = 0; i < count; ++i) {
    DN_RETURN_IF_ERROR(GetRowSize("TypeDef", row_size));
    if (!Inside(image, size, position, row_size)) return DN_FAIL(kStatusInvalidValue);
    // Skips the four bytes of type flags.
    position += 4;
    const char* name = nullptr;
    const char* space = nullptr;
    if (ReadStringIndex(image, size, position, name) != kStatusSuccess) name = nullptr;
    if (ReadStringIndex(image, size, position, space) != kStatusSuccess) space = nullptr;
    TypeDefNames.push_back(std::string(space ? space : "") + "::" + (name ? name : ""));
    // Steps over the base type, first field and first method. Together with the columns read above
    // this must equal the TypeDef rule in GetRowSize, or the next row would be read from the wrong
    // place.
    position += TypeDefOrRefSize + FieldIndexSize + MethodIndexSize;
  }
  return kStatusSuccess;
}

NimboStatus DotNetInfo::ReadAssembly(const uint8_t* image, uint64_t size, const uint8_t* row,
                                     uint64_t count) {
  if (row == nullptr || image == nullptr) return DN_FAIL(kStatusInvalidParameter);
  // An assembly manifest is a single row; any other count is refused.
  if (count != 1) return DN_FAIL(kStatusInvalidFile);
  uint64_t row_size = 0;
  DN_RETURN_IF_ERROR(GetRowSize("Assembly", row_size));
  if (!Inside(image, size, row, row_size)) return DN_FAIL(kStatusInvalidValue);
  // The flags follow the 4-byte hash algorithm and four 2-byte version numbers; bit 0 says that a
  // full public key is stored. The key's blob index comes next, at 16.
  HasPublicKey = (U32(row + 12) & 1) != 0;
  const uint32_t index = BlobIndexSize == 4 ? U32(row + 16) : U16(row + 16);
  // An assembly without a public key is valid, so this is a success.
  if (!HasPublicKey || index == 0) return kStatusSuccess;
  const DotNetStream* blob = FindStream("#Blob");
  if (blob == nullptr || blob->Size == 0) {
    HasPublicKey = false;
    return DN_FAIL(kStatusInvalidFile);
  }
  const uintptr_t base = reinterpret_cast<uintptr_t>(image);
  const uintptr_t data = reinterpret_cast<uintptr_t>(blob->Data);
  if (data < base || data - base > size || index >= size - (data - base)) {
    return DN_FAIL(kStatusInvalidValue);
  }
  const uint8_t* key = blob->Data + index;
  PublicKeyLengthByte = *key;
  // A blob starts with its compressed length. A first byte of 0x80 opens the two-byte form for
  // lengths below 256, as in 80 A0 for a 160-byte key. Other first bytes are refused and both key
  // fields reset.
  if (PublicKeyLengthByte == 0x80 && Inside(image, size, key, 128)) return kStatusSuccess;
  HasPublicKey = false;
  PublicKeyLengthByte = 0;
  return DN_FAIL(kStatusInvalidFile);
}

NimboStatus DotNetInfo::ParseTables(const uint8_t* image, uint64_t size) {
  if (image == nullptr || size == 0) return DN_FAIL(kStatusInvalidParameter);
  zeroRuns_.clear();  // the bytes at this address may be new
  zeroImage_ = nullptr;
  if (Streams.empty()) return DN_FAIL(kStatusInvalidState);
  const DotNetStream* tables = FindStream("#~");
  if (tables == nullptr) return DN_FAIL(kStatusNotFound);
  const uint8_t* header = tables->Data;
  // The fixed table header: heap-size flags at 6, the mask of present tables at 8 and the mask of
  // sorted tables at 16. The row counts start at 24.
  if (!Inside(image, size, header, 24)) return DN_FAIL(kStatusInvalidValue);
  // One bit per heap: a value of 5 gives four-byte string and blob indexes and two-byte GUID
  // indexes.
  const uint8_t heap_sizes = header[6];
  StringIndexSize = (heap_sizes & 1) ? 4 : 2;
  GuidIndexSize = (heap_sizes & 2) ? 4 : 2;
  BlobIndexSize = (heap_sizes & 4) ? 4 : 2;
  const uint64_t valid = U64(header + 8);
  const uint8_t* position = header + 24;
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    // Absent tables have no row count, so position stays where it is.
    if ((valid & bit) == 0) continue;
    if (!Inside(image, size, position, 4)) return DN_FAIL(kStatusInvalidValue);
    std::string name;
    if (kTableNames[i] != nullptr && TableNameFromBit(bit, name) == kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Parsing .NET table: %s", name.c_str());
      // The row size stays 0 until the loops have seen all row counts, because the index widths
      // depend on them.
      Tables.push_back({name, 0, U32(position)});
    } else {
      TK_UNIT_LOG(kUnit, kLogDebug, "Unknown .NET table: %d - %llx\n", i,
                  static_cast<unsigned long long>(bit));
    }
    // Unnamed tables have a count too; without this step the counts after them would be read from
    // the wrong place.
    position += 4;
  }
  ComputeIndexSizes();
  for (DotNetTable& t : Tables) DN_RETURN_IF_ERROR(GetRowSize(t.Name.c_str(), t.RowSize));
  // The first table's rows follow directly after the last row count. LocateTable measures from
  // here.
  firstRow_ = position;

  DotNetTable module;
  if (FindTable("Module", module) == kStatusSuccess) {
    const uint8_t* row = nullptr;
    DN_RETURN_IF_ERROR(LocateTable(image, size, "Module", row));
    for (uint64_t r = 0; r < module.Rows; ++r) {
      if (!Inside(image, size, row, 2)) return DN_FAIL(kStatusInvalidValue);
      // Skips the 2-byte generation number in front of the name.
      const uint8_t* at = row + 2;
      const char* name = nullptr;
      const bool read = ReadStringIndex(image, size, at, name) == kStatusSuccess;
      // The first row names the module; further rows are walked just to test that they lie in the
      // image.
      if (r == 0) ModuleName = read ? name : "";
      // ReadStringIndex has moved `at` past the name, which leaves the three GUID indexes.
      row = at + 3 * GuidIndexSize;
    }
  }
  DotNetTable type_ref;
  if (FindTable("TypeRef", type_ref) == kStatusSuccess) {
    const uint8_t* row = nullptr;
    DN_RETURN_IF_ERROR(LocateTable(image, size, "TypeRef", row));
    DN_RETURN_IF_ERROR(ReadTypeRefNames(image, size, row, type_ref.Rows));
  }
  DotNetTable type_def;
  if (FindTable("TypeDef", type_def) == kStatusSuccess) {
    const uint8_t* row = nullptr;
    DN_RETURN_IF_ERROR(LocateTable(image, size, "TypeDef", row));
    DN_RETURN_IF_ERROR(ReadTypeDefNames(image, size, row, type_def.Rows));
  }
  DotNetTable assembly;
  if (FindTable("Assembly", assembly) == kStatusSuccess) {
    const uint8_t* row = nullptr;
    DN_RETURN_IF_ERROR(LocateTable(image, size, "Assembly", row));
    // Read last, so a refused public key fails the parse with the module and type names already
    // stored.
    return ReadAssembly(image, size, row, assembly.Rows);
  }
  return kStatusSuccess;
}

// Hashes the bytes of the first stream with this name. The caller must pass the same image that
// was parsed, because the stream's data pointer refers to it.
NimboStatus DotNetInfo::HashStream(const uint8_t* image, uint64_t size,
                                   const std::string& stream_name, FileHashes& out) const {
  const DotNetStream* stream = nullptr;
  for (const DotNetStream& s : Streams) {
    if (s.NameText() == stream_name) {
      stream = &s;
      break;
    }
  }
  if (stream == nullptr) return DN_FAIL(kStatusNotFound);
  // HashBuffer takes a signed 32-bit length, so a larger stream is refused before the cast could
  // turn it negative.
  if (!Inside(image, size, stream->Data, stream->Size) || stream->Size > INT32_MAX) {
    return DN_FAIL(kStatusInvalidValue);
  }
  DN_RETURN_IF_ERROR(
      Hash::HashBuffer(stream->Data, static_cast<int32_t>(stream->Size), &out, true, false, true));
  return kStatusSuccess;
}

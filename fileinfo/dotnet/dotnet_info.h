// DotNetInfo: the .NET (CLI) metadata of a PE file as it lies on disk: the
// CLI header, the metadata root with its version text, the stream headers
// and the tables stream "#~", from which it keeps the row count and row
// size of every table, the module name, the names of the referenced and
// defined types and whether the assembly carries a public key. The PE
// analysis parses it for images with a CLR runtime header and hashes
// three of its streams; GetFeatures gives the 53 model inputs of the
// feature block.
// The row sizes deliberately follow the rules the malware model was
// trained on, which differ from the published metadata format for some
// tables (see RowSizeOf in dotnet_info.cc): the table byte sizes are model
// inputs, and the Module, TypeRef, TypeDef and Assembly rows are located
// with them.
// Thread-safety: a plain value without a lock, used by the thread that
// analyses its PE object.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "platform/hashing/file_hashes.h"

struct DotNetStream {
  uint32_t Offset = 0;  // from the metadata root
  uint32_t Size = 0;
  const uint8_t* Data = nullptr;   // inside the parsed image; valid while it lives
  std::array<char, 64> Name = {};  // the name as stored, then zero bytes

  // The name up to its first zero byte.
  std::string_view NameText() const;
};

struct DotNetTable {
  std::string Name;
  uint64_t RowSize = 0;  // 0 until the row sizes are computed
  uint64_t Rows = 0;
};

// The first 40 bytes of the CLI header.
struct DotNetCorHeader {
  uint32_t cb = 0;
  uint16_t MajorRuntimeVersion = 0;
  uint16_t MinorRuntimeVersion = 0;
  uint32_t MetaDataRva = 0;
  uint32_t MetaDataSize = 0;
  uint32_t Flags = 0;
  uint32_t EntryPointToken = 0;
  uint32_t ResourcesRva = 0;
  uint32_t ResourcesSize = 0;
  uint32_t StrongNameSignatureRva = 0;
  uint32_t StrongNameSignatureSize = 0;
};

// A raw copy of one 40-byte section header.
struct DotNetSectionHeader {
  uint8_t Name[8] = {};
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t PointerToRelocations = 0;
  uint32_t PointerToLinenumbers = 0;
  uint16_t NumberOfRelocations = 0;
  uint16_t NumberOfLinenumbers = 0;
  uint32_t Characteristics = 0;
};
static_assert(sizeof(DotNetSectionHeader) == 40);

using DotNetFeatures = std::array<float, 53>;

class DotNetInfo {
 public:
  // The whole read of a file image. Appends to Sections, Streams and
  // Tables without clearing them. kStatusInvalidParameter (null, empty),
  // kStatusInvalidValue (a read outside the image), kStatusInvalidFile (no
  // "MZ", unknown machine, no CLR directory, no sections, stream name too
  // long, rejected public key), or the failure of a table step.
  NimboStatus Parse(const uint8_t* image, uint64_t size);
  // MD5 and SHA-256 of the first stream named exactly stream_name; the
  // image must be the one that was parsed. kStatusNotFound, or
  // kStatusInvalidValue for a stream outside the image.
  NimboStatus HashStream(const uint8_t* image, uint64_t size, const std::string& stream_name,
                         FileHashes& out) const;
  // The file offset of an RVA through Sections (first section whose raw
  // size covers it). kStatusInvalidFile without sections, kStatusNotFound.
  NimboStatus RvaToFileOffset(uint32_t rva, uint32_t& offset) const;
  NimboStatus ParseTables(const uint8_t* image, uint64_t size);
  void ComputeIndexSizes();
  NimboStatus GetRowSize(const char* table, uint64_t& row_size) const;
  NimboStatus FindTable(const char* table, DotNetTable& out) const;
  bool IsTableLargerThan(const char* table, uint64_t threshold) const;
  // The table name of a single Valid bit value; kStatusNotSupported (name
  // unchanged) for a table that is not recorded or not a single bit.
  static NimboStatus TableNameFromBit(uint64_t bit, std::string& name);
  // Reads one #Strings index at position and advances it past the index.
  NimboStatus ReadStringIndex(const uint8_t* image, uint64_t size, const uint8_t*& position,
                              const char*& text) const;
  NimboStatus ReadTypeRefNames(const uint8_t* image, uint64_t size, const uint8_t* row,
                               uint64_t count);
  NimboStatus ReadTypeDefNames(const uint8_t* image, uint64_t size, const uint8_t* row,
                               uint64_t count);
  NimboStatus ReadAssembly(const uint8_t* image, uint64_t size, const uint8_t* row, uint64_t count);
  // The 53 model inputs (dotnet_features.cc). kStatusInvalidParameter for
  // a null output, kStatusInvalidState (output untouched) for a record
  // without streams or tables.
  NimboStatus GetFeatures(DotNetFeatures* out) const;

  std::vector<DotNetSectionHeader> Sections;
  DotNetCorHeader CorHeader;
  uint64_t ComDescriptorSize = 0;
  std::vector<DotNetStream> Streams;
  std::string VersionString;
  uint32_t MetadataMajorVersion = 0;
  uint32_t MetadataMinorVersion = 0;
  Buffer StrongNameSignatureBytes;
  bool HasPublicKey = false;
  uint64_t PublicKeyLengthByte = 0;
  uint64_t TypeDefOrRefSize = 2;
  uint64_t HasConstantSize = 2;
  uint64_t HasCustomAttributeSize = 2;
  uint64_t HasFieldMarshalSize = 2;
  uint64_t HasDeclSecuritySize = 2;
  uint64_t HasSemanticsSize = 2;
  uint64_t MethodDefOrRefSize = 2;
  uint64_t ResolutionScopeSize = 2;
  uint64_t FieldIndexSize = 2;
  uint64_t ParamIndexSize = 2;
  uint64_t MethodIndexSize = 2;
  uint32_t StringIndexSize = 0;
  uint32_t GuidIndexSize = 0;
  uint32_t BlobIndexSize = 0;
  std::string ModuleName;
  std::vector<std::string> TypeRefNames;
  std::vector<std::string> TypeDefNames;
  std::vector<DotNetTable> Tables;

 private:
  const DotNetStream* FindStream(std::string_view name) const;
  // The first row of the named table, walking the tables before it from
  // the first row of the first table.
  NimboStatus LocateTable(const uint8_t* image, uint64_t size, const char* table,
                          const uint8_t*& row) const;

  // The offset of the first zero byte at or after `offset`, or `size` when
  // there is none. Runs already scanned are remembered (start -> zero), so
  // that many names pointing into one long run without a zero byte cost
  // one scan of it in total, not one per name.
  uint64_t NextZero(const uint8_t* image, uint64_t size, uint64_t offset) const;

  const uint8_t* firstRow_ = nullptr;
  mutable const uint8_t* zeroImage_ = nullptr;
  mutable uint64_t zeroSize_ = 0;
  mutable std::map<uint64_t, uint64_t> zeroRuns_;
};

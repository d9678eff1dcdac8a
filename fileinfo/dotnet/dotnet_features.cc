// The 53 .NET inputs of the malware model's feature block: table byte
// sizes, CLI header facts, the runtime minor version and stream sizes.
#include <string>
#include <vector>

#include "core/logging/unit_trace.h"
#include "document/text/number_parsing.h"
#include "document/text/string_lib.h"
#include "fileinfo/dotnet/dotnet_info.h"

namespace {

constexpr const char* kUnit = "DotNetInfo";

// Positions 0-35. "Property" stands twice, as in the model's training
// features; GenericParam and MethodSpec have no position.
constexpr const char* kFeatureTables[36] = {
    "Module",
    "Property",
    "TypeRef",
    "TypeDef",
    "Field",
    "Method",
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
    "Event",
    "PropertyMap",
    "Property",
    "MethodSemantics",
    "MethodImpl",
    "ModuleRef",
    "TypeSpec",
    "ImplMap",
    "FieldRVA",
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
};

// Takes the second dotted part after dropping the first character: "v1.1.4322" becomes "1", "1",
// "4322" and gives 1. A text without a second part, or with one that does not parse, gives 0, the
// same value as a real minor version of 0.
uint64_t RuntimeMinorVersion(const std::string& version) {
  // substr(1) on an empty view would throw.
  if (version.empty()) return 0;
  std::vector<std::string> parts;
  if (StringLib::Split(std::string_view(version).substr(1), '.', parts) != kStatusSuccess ||
      parts.size() < 2) {
    return 0;
  }
  uint64_t minor = 0;
  if (String::ParseU64(parts[1].data(), parts[1].size(), &minor) != kStatusSuccess) return 0;
  return minor;
}

}  // namespace

// Works from what Parse recorded and does not look at the image again. Without a stream or a table
// it fails before out is touched.
NimboStatus DotNetInfo::GetFeatures(DotNetFeatures* out) const {
  if (out == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (Streams.empty() || Tables.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidState);
  DotNetFeatures& f = *out;
  // Position 36 is counted up from this zero, and a stream that is absent leaves its position at
  // 0.
  f.fill(0.0f);
  for (size_t i = 0; i < 36; ++i) {
    DotNetTable table;
    if (FindTable(kFeatureTables[i], table) == kStatusSuccess) {
      // A recorded table without rows also gives 0 here but is not counted as missing.
      f[i] = static_cast<float>(table.RowSize * table.Rows);
    } else {
      // Counts the names not found. "Property" is looked up at positions 1 and 19, so its absence
      // adds 2.
      f[36] += 1.0f;
    }
  }
  f[37] = static_cast<float>(ComDescriptorSize);
  f[38] = static_cast<float>(CorHeader.MajorRuntimeVersion);
  f[39] = static_cast<float>(CorHeader.MinorRuntimeVersion);
  // The masked bits themselves, not 0 or 1.
  f[40] = static_cast<float>(CorHeader.Flags & 0x1);
  // A set bit gives 65536 here, against 1, 2 or 8 at the neighbouring positions.
  f[41] = static_cast<float>(CorHeader.Flags & 0x2);
  f[42] = static_cast<float>(CorHeader.Flags & 0x10000);
  f[43] = static_cast<float>(CorHeader.Flags & 0x8);
  f[44] = static_cast<float>(StrongNameSignatureBytes.Size());
  f[45] = static_cast<float>(PublicKeyLengthByte);
  f[46] = static_cast<float>(MetadataMajorVersion);
  f[47] = static_cast<float>(MetadataMinorVersion);
  f[48] = static_cast<float>(RuntimeMinorVersion(VersionString));
  for (const DotNetStream& stream : Streams) {
    const std::string_view name = stream.NameText();
    // With two streams of one name the later size stays, whereas FindStream returns the first.
    if (name == "#~") f[49] = static_cast<float>(stream.Size);
    if (name == "#Strings") f[50] = static_cast<float>(stream.Size);
    if (name == "#Blob") f[51] = static_cast<float>(stream.Size);
    if (name == "#US") f[52] = static_cast<float>(stream.Size);
  }
  return kStatusSuccess;
}

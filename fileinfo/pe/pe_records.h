// The value records of the PE analysis: the section, export, resource,
// version and debug records that a PeInfoWin32 holds, the named hashes of
// its .NET streams and sections, the parse flags and the architecture
// values. The readers in this folder fill them; file objects, alerts,
// malware scoring and module listings read them.
// Thread-safety: plain values; a resource tree is shared only through its
// owner, which serialises access (copies are deep, see CopyTree).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hashing/file_hashes.h"
#include "winemu/base/wstring.h"

// What an analysis does (PeInfoWin32::Flags). Imports and version strings
// each have their own bit; the three low bits together add the data
// directories, exports, resources, debug records, .NET facts and the
// overlay; all four add the entropies, the entry-point histogram, the Rich
// header and the string scan.
enum PeParseFlags : uint32_t {
  ParseImports = 1,
  ParseVersionInfo = 2,
  ParseDirectories = 4,
  ParseExtended = 8,
};
inline constexpr uint32_t kPeParseDirectoryFlags = 7;
inline constexpr uint32_t kPeParseAllFlags = 15;

enum PeArchitecture : uint32_t {
  PeArchitectureNone = 0,
  PeArchitectureI386 = 1,
  PeArchitectureIa64 = 2,
  PeArchitectureAmd64 = 3,
  PeArchitectureArm64 = 4,
  // An Amd64 image with a hybrid metadata pointer in its load configuration.
  PeArchitectureArm64Ec = 5,
  // An Arm64 image with that pointer.
  PeArchitectureArm64X = 6,
  // An I386 image with that pointer.
  PeArchitectureChpeI386 = 7,
};

// One entry of the section table, built only from its 40-byte header.
struct PeSection {
  std::string Name;  // up to the first zero byte, at most 8 characters
  uint64_t VirtualAddress = 0;
  uint64_t VirtualSize = 0;
  uint64_t PointerToRawData = 0;
  uint64_t SizeOfRawData = 0;
  float Entropy = 0;  // of the raw data, 0 when not computed
  uint32_t Characteristics = 0;

  friend bool operator==(const PeSection&, const PeSection&) = default;
};

struct PeExport {
  std::string Name;  // at most 64 characters
  uint16_t Reserved = 0;

  friend bool operator==(const PeExport&, const PeExport&) = default;
};

struct PeDataDirectory {
  uint64_t VirtualAddress = 0;
  uint64_t Size = 0;

  friend bool operator==(const PeDataDirectory&, const PeDataDirectory&) = default;
};

enum PeResourceKind : uint32_t {
  PeResourceNotWalked = 0,  // a subdirectory that was not entered
  PeResourceDirectory = 1,
  PeResourceData = 2,
};

// One entry of a resource directory; depth 0 are types, 1 names, 2
// languages.
struct PeResourceNode {
  bool HasName = false;
  WString Name;
  uint32_t Id = 0;
  uint32_t Kind = PeResourceNotWalked;
  std::vector<std::shared_ptr<PeResourceNode>> Children;
  uint64_t DataSize = 0;
  float Entropy = 0;

  // Releases the target's nodes, then copies every source node (and its
  // children) into new nodes, in order: the copy shares nothing.
  static void CopyTree(std::vector<std::shared_ptr<PeResourceNode>>& target,
                       const std::vector<std::shared_ptr<PeResourceNode>>& source);
};

struct PeVersionEntry {
  uint16_t Language = 0;
  uint16_t CodePage = 0;
  WString Key;
  WString Value;

  friend bool operator==(const PeVersionEntry&, const PeVersionEntry&) = default;
};

struct PeDebugEntry {
  uint32_t Age = 0;
  std::string PdbPath;

  friend bool operator==(const PeDebugEntry&, const PeDebugEntry&) = default;
};

// MD5 and SHA-256 (sha1 stays empty) of a named .NET stream or section.
struct NamedHashes {
  std::string name;
  FileHashes hashes;
};

// The eleven version-string keys, in the order they are read.
inline constexpr const char16_t* kVersionInfoKeys[] = {
    u"CompanyName",    u"InternalName",     u"ProductName",     u"LegalCopyright",
    u"ProductVersion", u"FileDescription",  u"LegalTrademarks", u"PrivateBuild",
    u"FileVersion",    u"OriginalFilename", u"SpecialBuild",
};

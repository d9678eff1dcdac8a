// PeInfoWin32: everything the agent learns from one Portable Executable
// image (header facts, sections, data directories, imports, exports, the
// resource tree, CodeView records, version strings, the overlay,
// entropies, the Rich header and the .NET stream hashes), with the
// analysis driver Analyze that runs the readers of this folder in a fixed
// order under a flag word. PeInfo is the base that names the file; the
// type tests (HasPeExtension, IsPeImage, IsPeFile) are its static members.
// File objects, malware protection, alerts, module listings and cloud
// reputation create one object per file or memory image and read its
// members.
// Thread-safety: an object has no lock; one thread analyses it at a time
// and owners serialise access to shared objects. The static functions are
// reentrant.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "fileinfo/dotnet/dotnet_info.h"
#include "fileinfo/features/string_hunter.h"
#include "fileinfo/pe/pe_records.h"
#include "platform/security/signature_info.h"
#include "winemu/base/wstring.h"

class PeInfo {
 public:
  virtual ~PeInfo() = default;

  virtual void SetPath(const WString& path) { Path = path; }
  virtual uint64_t GetFileSize() const { return Size; }
  virtual int32_t Reserved() const = 0;

  // The file name extension (after the last dot of the last component,
  // compared lower-cased) is one of ".exe", ".dll", ".ocx", ".drv", ".scr",
  // ".mui", ".com", ".sys".
  static bool HasPeExtension(const WString& path);
  // The buffer holds at least 328 bytes, starts with "MZ" and has the
  // signature "PE\0\0" at e_lfanew with 264 bytes of room. `flag`, when
  // given, is cleared.
  static bool IsPeImage(const uint8_t* data, uint64_t size, bool* flag = nullptr);
  // The file is a PE file by its extension, by an "X5" start (the test
  // file of anti-virus products) or by its headers. kStatusIOError for a
  // file shorter than the bytes the test reads, kStatusInvalidFile for
  // another file, the open status when it cannot be opened.
  static NimboStatus IsPeFile(const WString& path, bool& flag);

  uint64_t Size = 0;
  WString Path;
};

class PeInfoWin32 : public PeInfo {
 public:
  PeInfoWin32();
  PeInfoWin32(const PeInfoWin32& other);
  PeInfoWin32& operator=(const PeInfoWin32& other);
  ~PeInfoWin32() override = default;

  // Stores the path and binds the signature record to it.
  void SetPath(const WString& path) override;
  int32_t Reserved() const override { return 0; }

  // Analyses data[0, size) with the current Flags. `mapped_image`: the
  // bytes are laid out as in memory, so the import, debug and load
  // configuration directories are addressed by RVA directly (exports and
  // resources always go through the section table). Returns
  // kStatusInvalidParameter (null data), kStatusInvalidState (no NT
  // headers), kStatusInvalidValue (headers outside the buffer),
  // kStatusInvalidFile (bad signature, no sections) or the status of a
  // failed string scan; the readers' own failures are traced and the
  // analysis goes on.
  NimboStatus Analyze(const uint8_t* data, uint64_t size, bool mapped_image);

  // The readers, each usable on its own (the analysis calls them).
  static NimboStatus ParseSections(const uint8_t* image, const uint8_t* first_header,
                                   uint64_t image_size, int32_t count, bool with_entropy,
                                   std::vector<PeSection>* sections);
  static uint32_t RvaToFileOffset32(const uint8_t* image, uint64_t image_size,
                                    const uint8_t* nt_headers, uint32_t rva);
  static uint64_t RvaToFileOffset64(const uint8_t* image, uint64_t image_size,
                                    const uint8_t* nt_headers, uint64_t rva);
  static NimboStatus ParseImports32(PeInfoWin32& info, const uint8_t* nt_headers,
                                    const uint8_t* image, uint64_t image_size, uint32_t flags);
  static NimboStatus ParseImports64(PeInfoWin32& info, const uint8_t* nt_headers,
                                    const uint8_t* image, uint64_t image_size, uint32_t flags);
  static NimboStatus ParseExports32(PeInfoWin32& info, const uint8_t* nt_headers,
                                    const uint8_t* image, uint64_t image_size);
  static NimboStatus ParseExports64(PeInfoWin32& info, const uint8_t* nt_headers,
                                    const uint8_t* image, uint64_t image_size);
  static bool IsPrintableName(const uint8_t* image, uint64_t image_size, const uint8_t* name);
  static NimboStatus ParseResources32(PeInfoWin32& info, const uint8_t* nt_headers,
                                      const uint8_t* image, uint64_t image_size);
  static NimboStatus ParseResources64(PeInfoWin32& info, const uint8_t* nt_headers,
                                      const uint8_t* image, uint64_t image_size);
  static NimboStatus ParseDebugDirectory(PeInfoWin32& info, const uint8_t* image,
                                         uint64_t image_size, const uint8_t* directory,
                                         uint64_t directory_size);
  static NimboStatus ReadVersionInfo(const WString& path, std::vector<PeVersionEntry>* entries);
  NimboStatus ComputeEntryPointHistogram(const uint8_t* buffer, uint64_t size);
  NimboStatus ParseRichHeader(const uint8_t* buffer, uint64_t size);
  NimboStatus HashDotNetStreamsAndSections(const uint8_t* buffer, uint64_t size);
  static NimboStatus ComputeImportHash(const std::vector<std::string>& entries, std::string& hash);
  static NimboStatus OrdinalImportName(const std::string& dll_name, uint16_t ordinal,
                                       std::string& name);

  // The string scan of the full analysis (ComputeStringFeatures) fills
  // PatternFeatures and KeywordFeatures; until the string hunter has its
  // patterns the full analysis fails with kStatusInvalidState.

  // The string features (fileinfo/features/string_features.cc). The model
  // loader hands its pattern text (256 base64 lines) to
  // ConfigureStringHunter, which joins them with the built-in keywords and
  // makes the result the process-wide hunter; a text that fails to load is
  // refused and the hunter in force stays. ComputeStringFeatures is the
  // string scan of the full analysis.
  static NimboStatus ConfigureStringHunter(const std::string& model_pattern_text);
  // Whether ConfigureStringHunter would take the text, without installing
  // anything: the check of a trial load (a validator's), which must leave
  // the hunter in force as it is.
  static NimboStatus CheckStringHunterPatterns(const std::string& model_pattern_text);
  static NimboStatus AddModelPatterns(const std::string& text,
                                      std::vector<StringHunter::Pattern>& patterns);
  static NimboStatus AddBuiltInPatterns(std::vector<StringHunter::Pattern>& patterns);
  NimboStatus ComputeStringFeatures(const uint8_t* buffer, uint64_t size);
  // Drops the process-wide hunter, so that a test can see the analysis
  // without one.
  static void ClearStringHunterForTesting();

  // The model feature block (fileinfo/features/pe_feature_block.cc): fills
  // block[0, 3177) from this analysed object (status logged, not returned).
  void FillFeatureBlock(float* block);
  NimboStatus AddSectionFeatures(float* block);
  NimboStatus AddImportFeatures(float* block);
  NimboStatus AddResourceFeatures(float* block, const PeResourceNode* node, uint32_t depth);
  NimboStatus GetDebugPathFeatures(float* block);

  // The ways into the analysis and the model feature vector
  // (fileinfo/features/pe_feature_vector.cc). ParseFile analyses the file
  // named by Path with the current Flags; ParseBuffer sets Flags and
  // analyses the bytes. The feature operations hand out a block of 3433
  // floats from Memory::Allocate that the caller releases with
  // Memory::Free, or nothing; ComputeFeatures needs Path to be set, the
  // other two set it.
  NimboStatus ParseFile();
  NimboStatus ParseBuffer(const uint8_t* data, uint64_t size, uint32_t flags, bool mapped_image);
  NimboStatus ComputeFeatures(const uint8_t* data, uint64_t size, float** features, size_t* count);
  virtual NimboStatus FeaturesFromBuffer(const std::shared_ptr<Buffer>& buffer, float** features,
                                         size_t* count);
  virtual NimboStatus FeaturesFromFile(const WString& path, float** features, size_t* count);

  uint64_t EntryPointHistogram[256];
  uint32_t RichEntries[32];
  uint32_t RichEntryCount = 0;
  bool MeasureTimings = false;
  uint64_t RichTimeUs = 0;
  uint64_t EntryPointHistogramTimeUs = 0;
  uint64_t StringScanTimeUs = 0;
  uint64_t VersionFeaturesTimeUs = 0;
  uint64_t SectionFeaturesTimeUs = 0;
  uint64_t ImportFeaturesTimeUs = 0;
  uint64_t ExportFeaturesTimeUs = 0;
  uint64_t ResourceFeaturesTimeUs = 0;
  uint64_t ByteHistogramTimeUs = 0;
  bool Parsed = false;
  uint32_t Architecture = PeArchitectureNone;
  uint32_t Flags = kPeParseDirectoryFlags;
  bool IsDll = false;
  bool IsDotNet = false;
  DotNetInfo DotNet;
  bool IsUpxPacked = false;
  uint32_t TimeDateStamp = 0;
  uint32_t EntryPointRva = 0;
  uint32_t SizeOfImage = 0;
  std::map<std::string, std::vector<std::string>> Imports;
  std::vector<std::string> ImportHashEntries;
  std::vector<PeExport> Exports;
  std::vector<PeSection> Sections;
  std::vector<PeDataDirectory> DataDirectories;
  std::vector<std::shared_ptr<PeResourceNode>> Resources;
  std::vector<PeVersionEntry> VersionInfo;
  uint16_t MajorOperatingSystemVersion = 0;
  uint16_t MinorOperatingSystemVersion = 0;
  uint16_t MajorImageVersion = 0;
  uint16_t MinorImageVersion = 0;
  uint16_t MajorSubsystemVersion = 0;
  uint16_t MinorSubsystemVersion = 0;
  uint16_t MajorLinkerVersion = 0;
  uint16_t MinorLinkerVersion = 0;
  uint16_t Subsystem = 0;
  uint32_t Machine = 0;
  std::vector<PeDebugEntry> DebugEntries;
  std::string ImportHash;
  uint64_t LastSectionEnd = 0;
  std::vector<NamedHashes> SectionHashes;
  std::vector<NamedHashes> StreamHashes;
  SignatureInfo Signature;
  bool HasOverlay = false;
  int32_t OverlayTextClass = 0;
  uint64_t OverlaySize = 0;
  float OverlayEntropy = 0;
  float KeywordFeatures[30];
  float PatternFeatures[256];

 private:
  // The hunter of the text joined with the built-in keywords, not installed.
  static NimboStatus BuildStringHunter(const std::string& model_pattern_text,
                                       std::shared_ptr<StringHunter>& hunter);
  void CopyFrom(const PeInfoWin32& other);
  void ReadLoadConfiguration(const uint8_t* data, uint64_t size, uint64_t nt, bool is64,
                             bool mapped_image);
};

// The Shannon entropy, in bits per byte, of data[start, end): 0 for an
// empty range; kStatusInvalidParameter (nothing written) for null
// pointers or end below start.
namespace SlidingEntropy {
NimboStatus ComputeEntropy(const uint8_t* data, uint64_t start, uint64_t end, double* entropy);
// The mean of the entropies of the 1024-byte blocks of bytes (a shorter
// final block counts at its own length); -1.0 for no bytes.
double MeanBlockEntropy(const std::vector<uint8_t>& bytes);
}  // namespace SlidingEntropy

// Adds the count of each byte value of data[0, length) to counts (which
// the caller zeroes); kStatusInvalidParameter for null data or length 0.
namespace ByteHistogram {
NimboStatus Count(const uint8_t* data, uint64_t length, uint64_t counts[256]);
}

enum PeFileType : uint32_t {
  PeFileTypeOther = 0,
  PeFileTypePe = 1,
};

namespace PlatformFileType {
// The file's type by its extension (when `use_extension`) or by its first
// 4096 bytes.
NimboStatus GetFileType(const WString& path, uint32_t& type, bool use_extension);
}  // namespace PlatformFileType

namespace FileInfo {
// A PeInfoWin32 for a path that is a PE file by extension or content, or
// an empty pointer.
std::shared_ptr<PeInfo> CreatePeInfo(const WString& path);
}  // namespace FileInfo

// Writes the local-time text "MM/DD/YYYY hh:mm" of a FILETIME (100-ns units
// since 1601) into the entry's signingTime and its counter-signer's
// timeText. Always 0.
NimboStatus FormatSigningTime(const uint64_t* file_time, SignatureEntry& entry);

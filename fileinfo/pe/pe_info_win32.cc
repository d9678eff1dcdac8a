// The PE information object and its analysis driver.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"
#include "winemu/images/nt_headers.h"

namespace {

// Times a step into `field` when the object measures timings.
class StepTimer {
 public:
  StepTimer(bool on, uint64_t& field) : on_(on), field_(field) {
    if (on_) watch_.Start();
  }
  ~StepTimer() {
    if (on_) {
      (void)watch_.Stop();
      field_ = watch_.ElapsedMicroseconds();
    }
  }

 private:
  bool on_;
  uint64_t& field_;
  TimeLib::Stopwatch watch_;
};

}  // namespace

PeInfoWin32::PeInfoWin32() {
  std::memset(EntryPointHistogram, 0, sizeof EntryPointHistogram);
  std::memset(RichEntries, 0, sizeof RichEntries);
  std::memset(KeywordFeatures, 0, sizeof KeywordFeatures);
  std::memset(PatternFeatures, 0, sizeof PatternFeatures);
}

PeInfoWin32::PeInfoWin32(const PeInfoWin32& other) : PeInfo(other) { CopyFrom(other); }

PeInfoWin32& PeInfoWin32::operator=(const PeInfoWin32& other) {
  if (this != &other) {
    PeInfo::operator=(other);
    CopyFrom(other);
  }
  return *this;
}

void PeInfoWin32::CopyFrom(const PeInfoWin32& o) {
  std::memcpy(EntryPointHistogram, o.EntryPointHistogram, sizeof EntryPointHistogram);
  std::memcpy(RichEntries, o.RichEntries, sizeof RichEntries);
  RichEntryCount = o.RichEntryCount;
  MeasureTimings = o.MeasureTimings;
  RichTimeUs = o.RichTimeUs;
  EntryPointHistogramTimeUs = o.EntryPointHistogramTimeUs;
  StringScanTimeUs = o.StringScanTimeUs;
  VersionFeaturesTimeUs = o.VersionFeaturesTimeUs;
  SectionFeaturesTimeUs = o.SectionFeaturesTimeUs;
  ImportFeaturesTimeUs = o.ImportFeaturesTimeUs;
  ExportFeaturesTimeUs = o.ExportFeaturesTimeUs;
  ResourceFeaturesTimeUs = o.ResourceFeaturesTimeUs;
  ByteHistogramTimeUs = o.ByteHistogramTimeUs;
  Parsed = o.Parsed;
  Architecture = o.Architecture;
  Flags = o.Flags;
  IsDll = o.IsDll;
  IsDotNet = o.IsDotNet;
  DotNet = o.DotNet;
  IsUpxPacked = o.IsUpxPacked;
  TimeDateStamp = o.TimeDateStamp;
  EntryPointRva = o.EntryPointRva;
  SizeOfImage = o.SizeOfImage;
  Imports = o.Imports;
  ImportHashEntries = o.ImportHashEntries;
  Exports = o.Exports;
  Sections = o.Sections;
  DataDirectories = o.DataDirectories;
  // Nodes are never shared between objects.
  PeResourceNode::CopyTree(Resources, o.Resources);
  VersionInfo = o.VersionInfo;
  MajorOperatingSystemVersion = o.MajorOperatingSystemVersion;
  MinorOperatingSystemVersion = o.MinorOperatingSystemVersion;
  MajorImageVersion = o.MajorImageVersion;
  MinorImageVersion = o.MinorImageVersion;
  MajorSubsystemVersion = o.MajorSubsystemVersion;
  MinorSubsystemVersion = o.MinorSubsystemVersion;
  MajorLinkerVersion = o.MajorLinkerVersion;
  MinorLinkerVersion = o.MinorLinkerVersion;
  Subsystem = o.Subsystem;
  Machine = o.Machine;
  DebugEntries = o.DebugEntries;
  ImportHash = o.ImportHash;
  LastSectionEnd = o.LastSectionEnd;
  SectionHashes = o.SectionHashes;
  StreamHashes = o.StreamHashes;
  Signature = o.Signature;
  HasOverlay = o.HasOverlay;
  OverlayTextClass = o.OverlayTextClass;
  OverlaySize = o.OverlaySize;
  OverlayEntropy = o.OverlayEntropy;
  std::memcpy(KeywordFeatures, o.KeywordFeatures, sizeof KeywordFeatures);
  std::memcpy(PatternFeatures, o.PatternFeatures, sizeof PatternFeatures);
}

void PeInfoWin32::SetPath(const WString& path) {
  if (&path == &Path) return;
  Path = path;
  SignatureInfo::ResetForPath(Signature, path);
}

void PeInfoWin32::ReadLoadConfiguration(const uint8_t* data, uint64_t size, uint64_t nt, bool is64,
                                        bool mapped_image) {
  const PeImage::View view{data, size};
  // Inside the 264 header bytes the analysis has bound-tested.
  const uint64_t entry = nt + (is64 ? PeImage::kDirectories64 : PeImage::kDirectories32) + 80;
  const uint32_t rva = view.U32(entry);
  const uint32_t length = view.U32(entry + 4);
  const bool wanted =
      (Architecture == PeArchitectureI386 && length >= 128) ||
      ((Architecture == PeArchitectureAmd64 || Architecture == PeArchitectureArm64) &&
       length >= 208);
  if (!wanted) return;
  const uint64_t at = mapped_image ? rva
                      : is64       ? RvaToFileOffset64(data, size, data + nt, rva)
                                   : RvaToFileOffset32(data, size, data + nt, rva);
  if (!view.Fits(at, is64 ? 328 : 196)) {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
    return;
  }
  const uint64_t hybrid = is64 ? view.U64(at + 200) : view.U32(at + 124);
  if (hybrid == 0) return;
  if (Architecture == PeArchitectureI386) Architecture = PeArchitectureChpeI386;
  if (Architecture == PeArchitectureAmd64) Architecture = PeArchitectureArm64Ec;
  if (Architecture == PeArchitectureArm64) Architecture = PeArchitectureArm64X;
}

NimboStatus PeInfoWin32::Analyze(const uint8_t* data, uint64_t size, bool mapped_image) {
  Size = size;
  if (data == nullptr) return TK_FAIL(kStatusInvalidParameter);
  const PeImage::View view{data, size};
  const uint8_t* headers = winemu::RtlImageNtHeader(data, size);
  if (headers == nullptr) return TK_FAIL(kStatusInvalidState);
  const uint64_t nt = static_cast<uint64_t>(headers - data);
  if (!view.Fits(nt, PeImage::kNtHeaders64)) return TK_FAIL(kStatusInvalidValue);
  if (std::memcmp(data + nt, "PE\0\0", 4) != 0) return TK_FAIL(kStatusInvalidFile);

  TimeDateStamp = view.U32(nt + PeImage::kFileHeaderTimeDateStamp);
  IsDll = (view.U16(nt + PeImage::kFileHeaderCharacteristics) & 0x2000) != 0;
  const uint16_t machine = view.U16(nt + PeImage::kFileHeaderMachine);
  Machine = machine;
  bool is64 = false;
  switch (machine) {
    case PeImage::kMachineI386:
      Architecture = PeArchitectureI386;
      break;
    case PeImage::kMachineIa64:
      Architecture = PeArchitectureIa64;
      is64 = true;
      break;
    case PeImage::kMachineAmd64:
      Architecture = PeArchitectureAmd64;
      is64 = true;
      break;
    case PeImage::kMachineArm64:
      Architecture = PeArchitectureArm64;
      is64 = true;
      break;
    default:
      return kStatusSuccess;
  }

  // Header fields: the offsets below are the same in both layouts.
  const uint64_t optional = nt + PeImage::kOptionalHeader;
  if (view.Fits(nt, is64 ? PeImage::kNtHeaders64 : PeImage::kNtHeaders32)) {
    MajorLinkerVersion = view.U8(optional + 2);
    MinorLinkerVersion = view.U8(optional + 3);
    EntryPointRva = view.U32(optional + 16);
    MajorOperatingSystemVersion = view.U16(optional + 40);
    MinorOperatingSystemVersion = view.U16(optional + 42);
    MajorImageVersion = view.U16(optional + 44);
    MinorImageVersion = view.U16(optional + 46);
    MajorSubsystemVersion = view.U16(optional + 48);
    MinorSubsystemVersion = view.U16(optional + 50);
    SizeOfImage = view.U32(optional + 56);
    Subsystem = view.U16(optional + 68);
  } else {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
  }

  const bool extended = (Flags & kPeParseAllFlags) == kPeParseAllFlags;
  const uint64_t table = optional + view.U16(nt + PeImage::kFileHeaderOptionalSize);
  if (view.Fits(table, 40)) {
    const NimboStatus sections = ParseSections(
        data, data + table, size, view.U16(nt + PeImage::kFileHeaderSections), extended, &Sections);
    if (sections != kStatusSuccess) TK_TRACE_CLEANUP(sections);
  } else {
    TK_TRACE_CLEANUP(kStatusInvalidValue);
  }

  if ((Flags & kPeParseDirectoryFlags) == kPeParseDirectoryFlags) {
    DataDirectories.clear();
    const uint64_t directories = nt + (is64 ? PeImage::kDirectories64 : PeImage::kDirectories32);
    if (view.Fits(directories, 16 * 8)) {
      for (uint64_t i = 0; i < 16; ++i) {
        DataDirectories.push_back(
            {view.U32(directories + 8 * i), view.U32(directories + 8 * i + 4)});
      }
    } else {
      TK_TRACE_CLEANUP(kStatusInvalidValue);
    }
    NimboStatus status = is64 ? ParseExports64(*this, data + nt, data, size)
                              : ParseExports32(*this, data + nt, data, size);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    status = is64 ? ParseResources64(*this, data + nt, data, size)
                  : ParseResources32(*this, data + nt, data, size);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    if (DataDirectories.size() > 6 && DataDirectories[6].Size != 0) {
      const uint32_t rva = static_cast<uint32_t>(DataDirectories[6].VirtualAddress);
      const uint64_t at = mapped_image ? rva
                          : is64       ? RvaToFileOffset64(data, size, data + nt, rva)
                                       : RvaToFileOffset32(data, size, data + nt, rva);
      status = at <= size
                   ? ParseDebugDirectory(*this, data, size, data + at, DataDirectories[6].Size)
                   : kStatusInvalidValue;
      if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    }
    IsDotNet = DataDirectories.size() > 14 && DataDirectories[14].VirtualAddress != 0 &&
               DataDirectories[14].Size != 0;
    if (IsDotNet) {
      status = HashDotNetStreamsAndSections(data, size);
      if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    }
  }

  if ((Flags & ParseImports) != 0) {
    (void)(is64 ? ParseImports64(*this, data + nt, data, size, mapped_image ? 1 : 0)
                : ParseImports32(*this, data + nt, data, size, mapped_image ? 1 : 0));
  }

  ReadLoadConfiguration(data, size, nt, is64, mapped_image);

  SignatureInfo::ResetForPath(Signature, WString(Path));

  if (Sections.empty()) return TK_FAIL(kStatusInvalidFile);
  LastSectionEnd = Sections.back().PointerToRawData + Sections.back().SizeOfRawData;

  if ((Flags & ParseVersionInfo) != 0) (void)ReadVersionInfo(Path, &VersionInfo);

  if ((Flags & kPeParseDirectoryFlags) == kPeParseDirectoryFlags) {
    // The overlay starts after the raw data of every section. Directory
    // ends are RVAs (the certificate table's a file offset, whose bytes are
    // overlay themselves), so they do not move it; nor is a section that
    // ends exactly at the end of the file left out.
    uint64_t start = 0;
    for (const PeSection& s : Sections) {
      start = std::max(start, s.PointerToRawData + s.SizeOfRawData);
    }
    if (start < Size) {
      HasOverlay = true;
      OverlaySize = Size - start;
      if (extended) {
        double entropy = 0;
        if (SlidingEntropy::ComputeEntropy(data, start, Size, &entropy) == kStatusSuccess) {
          OverlayEntropy = static_cast<float>(entropy);
        }
        // The range is inside: start and Size are both within the buffer.
        bool high = false;
        for (uint64_t i = start; i < Size && !high; ++i) high = (data[i] & 0x80) != 0;
        OverlayTextClass = high ? 2 : 1;
      }
    }
  }

  if ((Flags & kPeParseAllFlags) != kPeParseAllFlags) {
    Parsed = true;
    return kStatusSuccess;
  }

  {
    StepTimer timer(MeasureTimings, EntryPointHistogramTimeUs);
    const NimboStatus status = ComputeEntryPointHistogram(data, size);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  {
    StepTimer timer(MeasureTimings, RichTimeUs);
    const NimboStatus status = ParseRichHeader(data, size);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  {
    StepTimer timer(MeasureTimings, StringScanTimeUs);
    // kStatusInvalidState until the string hunter has its patterns.
    const NimboStatus status = ComputeStringFeatures(data, size);
    if (status != kStatusSuccess) return TK_FAIL(status);
  }
  Parsed = true;
  return kStatusSuccess;
}

// PeInfoWin32::FillFeatureBlock and its region fillers: the 3177 floats of
// the model input that follow the byte counts, derived from an object
// analysed with all four parse flags. The layout, the hashed texts and the
// hashing scheme are the model's (pe_feature_block.h).
#include "fileinfo/features/pe_feature_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "core/logging/unit_trace.h"
#include "core/time/time_lib.h"
#include "document/text/string_lib.h"
#include "document/text/text_conversion.h"
#include "fileinfo/pe/pe_info.h"

namespace {

// Turns an analysed PE object into the 3177-float block by filling fixed regions in turn.
// FillFeatureBlock drives the work: the section, import, resource and debug-path methods each
// write at their own offsets, and it writes the remaining regions itself. Names and other texts of
// open-ended variety go through FeatureHash, which maps each to a bucket and a sign, while known
// section and library names have fixed slots. Many slots are accumulated with += and others are
// written only when there is data, so the block must arrive zero-filled and the object already
// parsed.
constexpr const char* kUnit = "PeInfoWin32.cpp";

// Scope-bound timer: the elapsed time is stored by the destructor, so the braces around a step
// decide what is measured, and leaving early still records it. The referenced field must outlive
// the timer and stays untouched when timing is off.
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
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  bool on_;
  uint64_t& field_;
  TimeLib::Stopwatch watch_;
};

// Maps ASCII A to Z only, independent of the locale; other bytes, including those of multi-byte
// characters, pass through unchanged. The lookup table and the hashed import texts depend on this
// exact folding.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A failed conversion yields an empty string instead of an error, so the caller still hashes one
// text for that value.
std::string Utf8(const WString& text) {
  std::string out;
  if (StringLib::WideToUtf8(text, out) != kStatusSuccess) out.clear();
  return out;
}

// Writes five consecutive floats. Both callers pass a 1-based position, so a zero there means that
// no section filled the record.
void WriteSectionRecord(float* at, size_t position, const PeSection& s) {
  at[0] = static_cast<float>(position);
  at[1] = static_cast<float>(s.VirtualSize);
  at[2] = static_cast<float>(s.SizeOfRawData);
  // Subtracting after the conversion to float lets the result go negative: a virtual size of
  // 0x1000 with 0x1200 raw bytes gives -512, where unsigned arithmetic would wrap.
  at[3] = at[1] - at[2];
  at[4] = s.Entropy;
}

}  // namespace

// The index picks the record: name k owns the five floats from kKnownSections + 5 * k, so ".rsrc"
// at index 1 fills block positions 20 to 24. The 38 records take 190 floats and end exactly where
// kOtherSections begins; reordering or adding names would shift data into the wrong slots.
const std::array<const char*, 38> KnownSectionNames = {
    ".text",   ".rsrc", ".reloc", ".data",       ".rdata", ".idata",        ".tls",   ".brdata",
    ".bss",    "MUI",   ".pdata", ".xdata",      ".ndata", "DATA",          "UPX0",   "UPX1",
    "CODE",    ".tc",   "BSS",    "TYPELIB",     "rdata",  "REGISTRY",      ".edata", ".CRT",
    ".extrel", "",      ".rmnet", "55561.itext", ".vmp0",  ".code",         ".sdata", "/4",
    "UPX2",    ".vmp1", ".gfids", "PNG",         "BIN",    "WEVT_TEMPLATE",
};

// Entries must stay lower-case and sorted by byte value, because the lookup is a binary search.
// The position is also the library's slot in the imports region, so even a correctly sorted
// insertion would move every later library to another input.
const std::array<const char*, 256> KnownImportLibraries = {
    "activeds.dll",
    "adsldpc.dll",
    "advapi32.dll",
    "advpack.dll",
    "api-ms-win-core-apiquery-l1-1-0.dll",
    "api-ms-win-core-com-l1-1-0.dll",
    "api-ms-win-core-com-l1-1-1.dll",
    "api-ms-win-core-crt-l1-1-0.dll",
    "api-ms-win-core-crt-l2-1-0.dll",
    "api-ms-win-core-datetime-l1-1-1.dll",
    "api-ms-win-core-debug-l1-1-0.dll",
    "api-ms-win-core-debug-l1-1-1.dll",
    "api-ms-win-core-delayload-l1-1-1.dll",
    "api-ms-win-core-errorhandling-l1-1-0.dll",
    "api-ms-win-core-errorhandling-l1-1-1.dll",
    "api-ms-win-core-file-l1-2-0.dll",
    "api-ms-win-core-file-l1-2-1.dll",
    "api-ms-win-core-file-l2-1-1.dll",
    "api-ms-win-core-handle-l1-1-0.dll",
    "api-ms-win-core-heap-l1-1-0.dll",
    "api-ms-win-core-heap-l1-2-0.dll",
    "api-ms-win-core-heap-l2-1-0.dll",
    "api-ms-win-core-heap-obsolete-l1-1-0.dll",
    "api-ms-win-core-interlocked-l1-1-0.dll",
    "api-ms-win-core-interlocked-l1-2-0.dll",
    "api-ms-win-core-io-l1-1-1.dll",
    "api-ms-win-core-kernel32-legacy-l1-1-1.dll",
    "api-ms-win-core-libraryloader-l1-1-0.dll",
    "api-ms-win-core-libraryloader-l1-1-1.dll",
    "api-ms-win-core-libraryloader-l1-2-0.dll",
    "api-ms-win-core-libraryloader-l1-2-1.dll",
    "api-ms-win-core-localization-l1-1-0.dll",
    "api-ms-win-core-localization-l1-2-0.dll",
    "api-ms-win-core-localization-l1-2-1.dll",
    "api-ms-win-core-localregistry-l1-1-0.dll",
    "api-ms-win-core-memory-l1-1-2.dll",
    "api-ms-win-core-misc-l1-1-0.dll",
    "api-ms-win-core-path-l1-1-0.dll",
    "api-ms-win-core-processenvironment-l1-1-0.dll",
    "api-ms-win-core-processenvironment-l1-2-0.dll",
    "api-ms-win-core-processthreads-l1-1-0.dll",
    "api-ms-win-core-processthreads-l1-1-1.dll",
    "api-ms-win-core-processthreads-l1-1-2.dll",
    "api-ms-win-core-profile-l1-1-0.dll",
    "api-ms-win-core-psapi-l1-1-0.dll",
    "api-ms-win-core-registry-l1-1-0.dll",
    "api-ms-win-core-rtlsupport-l1-2-0.dll",
    "api-ms-win-core-shlwapi-legacy-l1-1-0.dll",
    "api-ms-win-core-string-l1-1-0.dll",
    "api-ms-win-core-string-l2-1-0.dll",
    "api-ms-win-core-string-obsolete-l1-1-0.dll",
    "api-ms-win-core-synch-l1-1-0.dll",
    "api-ms-win-core-synch-l1-2-0.dll",
    "api-ms-win-core-synch-l1-2-1.dll",
    "api-ms-win-core-sysinfo-l1-1-0.dll",
    "api-ms-win-core-sysinfo-l1-2-0.dll",
    "api-ms-win-core-sysinfo-l1-2-1.dll",
    "api-ms-win-core-threadpool-l1-1-0.dll",
    "api-ms-win-core-threadpool-l1-2-0.dll",
    "api-ms-win-core-threadpool-legacy-l1-1-0.dll",
    "api-ms-win-core-timezone-l1-1-0.dll",
    "api-ms-win-core-util-l1-1-0.dll",
    "api-ms-win-core-version-l1-1-0.dll",
    "api-ms-win-core-winrt-error-l1-1-1.dll",
    "api-ms-win-core-winrt-l1-1-0.dll",
    "api-ms-win-core-winrt-string-l1-1-0.dll",
    "api-ms-win-crt-convert-l1-1-0.dll",
    "api-ms-win-crt-heap-l1-1-0.dll",
    "api-ms-win-crt-locale-l1-1-0.dll",
    "api-ms-win-crt-math-l1-1-0.dll",
    "api-ms-win-crt-runtime-l1-1-0.dll",
    "api-ms-win-crt-stdio-l1-1-0.dll",
    "api-ms-win-crt-string-l1-1-0.dll",
    "api-ms-win-eventing-classicprovider-l1-1-0.dll",
    "api-ms-win-eventing-provider-l1-1-0.dll",
    "api-ms-win-security-base-l1-1-0.dll",
    "api-ms-win-security-base-l1-2-0.dll",
    "api-ms-win-security-sddl-l1-1-0.dll",
    "api-ms-win-service-management-l1-1-0.dll",
    "api-ms-win-service-management-l2-1-0.dll",
    "api-ms-win-service-winsvc-l1-1-0.dll",
    "atl.dll",
    "authz.dll",
    "avicap32.dll",
    "avifil32.dll",
    "bcrypt.dll",
    "cabinet.dll",
    "cfgmgr32.dll",
    "clusapi.dll",
    "comctl32.dll",
    "comdlg32.dll",
    "comphelp4msc.dll",
    "comphelpmsc.dll",
    "cppu3.dll",
    "cppuhelper3msc.dll",
    "credui.dll",
    "crtdll.dll",
    "crypt32.dll",
    "cryptsp.dll",
    "cryptui.dll",
    "cygwin1.dll",
    "d3d9.dll",
    "dbghelp.dll",
    "ddraw.dll",
    "devrtl.dll",
    "dinput8.dll",
    "dnsapi.dll",
    "dsound.dll",
    "duser.dll",
    "dwmapi.dll",
    "esent.dll",
    "fltmgr.sys",
    "framedyn.dll",
    "fwpkclnt.sys",
    "gdi32.dll",
    "gdiplus.dll",
    "glu32.dll",
    "hal.dll",
    "i18nisolang1msc.dll",
    "icudt34.dll",
    "iertutil.dll",
    "ifsutil.dll",
    "imagehlp.dll",
    "imm32.dll",
    "iphlpapi.dll",
    "jli.dll",
    "js0group.dll",
    "kernel32.dll",
    "kernelbase.dll",
    "libapriconv-1.dll",
    "libeay32.dll",
    "libgcc_s_dw2-1.dll",
    "libglib-2.0-0.dll",
    "libgobject-2.0-0.dll",
    "libstdc++-6.dll",
    "libvlccore.dll",
    "lz32.dll",
    "mfc100u.dll",
    "mfc42.dll",
    "mfc42u.dll",
    "mfc90.dll",
    "mfc90u.dll",
    "mfplat.dll",
    "mpr.dll",
    "msacm32.dll",
    "mscoree.dll",
    "msdtcprx.dll",
    "msi.dll",
    "msimg32.dll",
    "msrating.dll",
    "msvbvm60.dll",
    "msvcirt.dll",
    "msvcp100.dll",
    "msvcp110.dll",
    "msvcp120.dll",
    "msvcp120d.dll",
    "msvcp140.dll",
    "msvcp60.dll",
    "msvcp71.dll",
    "msvcp80.dll",
    "msvcp90.dll",
    "msvcr100.dll",
    "msvcr110.dll",
    "msvcr120.dll",
    "msvcr120d.dll",
    "msvcr71.dll",
    "msvcr80.dll",
    "msvcr90.dll",
    "msvcrt.dll",
    "msvcrt20.dll",
    "msvcrt40.dll",
    "msvfw32.dll",
    "mswsock.dll",
    "msys-2.0.dll",
    "msys-gcc_s-1.dll",
    "mtxclu.dll",
    "nddeapi.dll",
    "ndis.sys",
    "netapi32.dll",
    "nnotes.dll",
    "nsi.dll",
    "ntdll",
    "ntdll.dll",
    "ntdsapi.dll",
    "ntoskrnl.exe",
    "odbc32.dll",
    "ole32.dll",
    "oleacc.dll",
    "oleaut32.dll",
    "oledlg.dll",
    "olepro32.dll",
    "opengl32.dll",
    "pcwum.dll",
    "pdh.dll",
    "powrprof.dll",
    "propsys.dll",
    "psapi.dll",
    "python27.dll",
    "qt5core.dll",
    "qt5gui.dll",
    "qtcore4.dll",
    "qtgui4.dll",
    "rasapi32.dll",
    "riched20.dll",
    "rpcrt4.dll",
    "sal3.dll",
    "samlib.dll",
    "secur32.dll",
    "sensapi.dll",
    "setupapi.dll",
    "sfc.dll",
    "shdocvw.dll",
    "shell32.dll",
    "shfolder.dll",
    "shlwapi.dll",
    "shunimpl.dll",
    "slc.dll",
    "snmpapi.dll",
    "sspicli.dll",
    "stlport_vc7145.dll",
    "svlmi.dll",
    "svtmi.dll",
    "tapi32.dll",
    "tkmi.dll",
    "tl.dll",
    "tlmi.dll",
    "ucbhelper4msc.dll",
    "ucrtbased.dll",
    "ulib.dll",
    "urlmon.dll",
    "user32.dll",
    "userenv.dll",
    "utlmi.dll",
    "uwinapi.dll",
    "uxtheme.dll",
    "vclmi.dll",
    "vcruntime140.dll",
    "vcruntime140d.dll",
    "version.dll",
    "vos3msc.dll",
    "vssapi.dll",
    "winhttp.dll",
    "wininet.dll",
    "winmm.dll",
    "winscard.dll",
    "winspool.drv",
    "winsta.dll",
    "wintrust.dll",
    "wldap32.dll",
    "wow64.dll",
    "wow64cpu.dll",
    "wow64win.dll",
    "ws2_32.dll",
    "wsock32.dll",
    "wtsapi32.dll",
    "xmllite.dll",
};

// lower_bound returns the first entry not less than the name, which may be a different library, so
// equality is checked before the index is used. The match is exact: "ntdll" and "ntdll.dll" are
// separate entries, and a name still holding capitals is not found.
int KnownImportLibraryIndex(std::string_view lower_name) {
  const auto it = std::lower_bound(
      KnownImportLibraries.begin(), KnownImportLibraries.end(), lower_name,
      [](const char* entry, std::string_view name) { return std::string_view(entry) < name; });
  if (it == KnownImportLibraries.end() || std::string_view(*it) != lower_name) return -1;
  return static_cast<int>(it - KnownImportLibraries.begin());
}

namespace PeFeatureLayout {
// Takes a position in the whole vector, byte counts included, and subtracts those 256 before
// comparing. Position 300 becomes block position 44, which lies in "known sections". The tests
// must stay in ascending order, since each one relies on the earlier ones having failed.
const char* RegionName(size_t p) {
  if (p < kHistogramFloats) return "byte histogram";
  p -= kHistogramFloats;
  if (p < kEntryPointSection) return "header fields";
  if (p < kKnownSections) return "entry-point section";
  if (p < kOtherSections) return "known sections";
  if (p < kOtherSectionNames) return "other sections";
  if (p < kSectionCounts) return "other section names";
  if (p < kVersionStrings) return "section counts";
  if (p < kExports) return "version strings";
  if (p < kImports) return "exports";
  if (p < kFileAndOverlay) return "imports";
  if (p < kResources) return "file size and overlay";
  if (p < kEntryPointHistogram) return "resources";
  if (p < kRichWords) return "entry-point histogram";
  if (p < kDebugPath) return "Rich words";
  if (p < kDotNet) return "debug path";
  if (p < kPatterns) return ".NET";
  if (p < kKeywords) return "patterns";
  if (p < kBlockFloats) return "keywords";
  return "beyond the vector";
}
}  // namespace PeFeatureLayout

namespace FeatureHash {

// Each byte is XORed in before the multiplication, with uint32_t arithmetic wrapping modulo 2^32.
// A view with a null data pointer is traced and gives 0, whereas an empty view with a valid
// pointer gives the offset basis.
uint32_t Fnv1a32(std::string_view text) {
  if (text.data() == nullptr) {
    (void)TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    return 0;
  }
  constexpr uint32_t kPrime = 16777619u;
  uint32_t h = 2166136261u;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  // Four bytes per round are still mixed one after another, so the result equals that of the plain
  // loop below, which takes the remaining zero to three bytes.
  for (; n >= 4; n -= 4, p += 4) {
    h = (h ^ p[0]) * kPrime;
    h = (h ^ p[1]) * kPrime;
    h = (h ^ p[2]) * kPrime;
    h = (h ^ p[3]) * kPrime;
  }
  for (; n > 0; --n, ++p) h = (h ^ *p) * kPrime;
  return h;
}

// The prefix makes the sign come from a separate hash. Taken from the bucket hash itself, the
// lowest bit would fix one sign per bucket, and texts sharing a bucket could never cancel each
// other out.
float Sign(std::string_view text) {
  if (text.data() == nullptr) {
    (void)TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    return -1.0f;
  }
  std::string salted = "sign_";
  salted.append(text);
  return (Fnv1a32(salted) & 1u) != 0 ? 1.0f : -1.0f;
}

void Add(float* region, size_t buckets, std::string_view text) {
  // The mask equals a modulo only for a power of two. "a" hashes to 0xE40C292C, so it lands in
  // bucket 44 of 256 or bucket 12 of 32. Repeated texts accumulate.
  region[Fnv1a32(text) & (buckets - 1)] += Sign(text);
}

}  // namespace FeatureHash

using namespace PeFeatureLayout;

// Makes two passes: the first finds the section holding the entry point, the second files every
// section under a known or other record and updates the counts. An object without sections is
// traced but counts as success, leaving these regions as they were.
NimboStatus PeInfoWin32::AddSectionFeatures(float* block) {
  if (block == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (Sections.empty()) {
    TK_UNIT_TRACE_SET(kUnit, kStatusInvalidParameter);
    return kStatusSuccess;
  }
  bool entry_found = false;
  for (size_t i = 0; i < Sections.size() && !entry_found; ++i) {
    const PeSection& s = Sections[i];
    // The first match in table order wins, and the range uses the raw size with both ends
    // included: for address 0x1000 and raw size 0x200, entry points 0x1000 to 0x1200 match.
    if (s.VirtualAddress <= EntryPointRva && EntryPointRva <= s.VirtualAddress + s.SizeOfRawData) {
      WriteSectionRecord(block + kEntryPointSection, i + 1, s);
      entry_found = true;
    }
  }
  // Finding no such section is only traced; the record keeps its zeros and the second pass still
  // runs.
  if (!entry_found) TK_UNIT_TRACE_SET(kUnit, kStatusInvalidState);

  bool seen[KnownSectionNames.size()] = {};
  size_t others = 0;
  bool upx0 = false, upx1 = false;
  float* counts = block + kSectionCounts;
  for (size_t i = 0; i < Sections.size(); ++i) {
    const PeSection& s = Sections[i];
    size_t known = KnownSectionNames.size();
    for (size_t k = 0; k < KnownSectionNames.size(); ++k) {
      if (s.Name == KnownSectionNames[k]) {
        known = k;
        break;
      }
    }
    // Only the first section with a known name gets the fixed record. A second ".text" is treated
    // like an unknown name, so it cannot overwrite the first.
    if (known < KnownSectionNames.size() && !seen[known]) {
      seen[known] = true;
      WriteSectionRecord(block + kKnownSections + 5 * known, i + 1, s);
    } else {
      // There is room for ten records of five floats. The counter advances only when a record is
      // written, so an eleventh section cannot run into the next region; its name is still hashed
      // below.
      if (others < 10) WriteSectionRecord(block + kOtherSections + 5 * others++, i + 1, s);
      FeatureHash::Add(block + kOtherSectionNames, 32, s.Name);
    }
    upx0 = upx0 || s.Name == "UPX0";
    upx1 = upx1 || s.Name == "UPX1";
    counts[0] += 1;
    if (s.SizeOfRawData == 0) counts[1] += 1;
    if (s.Name.empty()) counts[2] += 1;
    if ((s.Characteristics & 0x08000000u) != 0) counts[3] += 1;
    // All three top bits must be set, not just one of them: 0xE0000020 counts, 0xC0000040 does
    // not.
    if (s.SizeOfRawData == 0 && (s.Characteristics & 0xE0000000u) == 0xE0000000u) counts[4] += 1;
  }
  // Besides filling floats, this pass changes the object: the flag is raised when both names
  // occur, in whatever order, and is not cleared here otherwise.
  if (upx0 && upx1) IsUpxPacked = true;
  return kStatusSuccess;
}

// Within the region, slots 0 to 255 hold function counts per known library, 256 to 287 hashed
// unknown libraries, 288 to 1311 functions of known libraries, 1312 to 1439 functions of unknown
// ones, and the totals start at 1440.
NimboStatus PeInfoWin32::AddImportFeatures(float* block) {
  if (block == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  float* region = block + kImports;
  std::set<std::string> known_texts, other_texts;
  uint64_t upper = 0, letters = 0;
  size_t known_libraries = 0, other_libraries = 0;
  for (const auto& [library, functions] : Imports) {
    const std::string lower = Lower(library);
    const int index = KnownImportLibraryIndex(lower);
    if (index >= 0) {
      ++known_libraries;
      // Adding rather than assigning lets entries that differ only in case share a slot: 10
      // functions under "KERNEL32.dll" and 5 under "kernel32.dll" would give 15.
      region[index] += static_cast<float>(functions.size());
      // Counts letters up to the first dot, ignoring digits, then weights them by the number of
      // functions. "Kernel32.dll" has 1 capital among 6 letters; with 10 functions it adds 10 and
      // 60.
      uint64_t u = 0, l = 0;
      for (char c : library) {
        if (c == '.') break;
        if (c >= 'A' && c <= 'Z')
          ++u, ++l;
        else if (c >= 'a' && c <= 'z')
          ++l;
      }
      upper += u * functions.size();
      letters += l * functions.size();
      for (const std::string& function : functions) {
        // Known libraries hash the whole text in lower case, so "KERNEL32.dll!CreateFileW" becomes
        // "kernel32.dll!createfilew". Unknown libraries further down keep their original case in
        // both hashes.
        const std::string text = Lower(library + "!" + function);
        FeatureHash::Add(region + 288, 1024, text);
        // The sets serve only the distinct totals below; a text that occurs twice is hashed twice
        // but counted once.
        known_texts.insert(text);
      }
    } else {
      ++other_libraries;
      FeatureHash::Add(region + 256, 32, library);
      for (const std::string& function : functions) {
        const std::string text = library + "!" + function;
        FeatureHash::Add(region + 1312, 128, text);
        other_texts.insert(text);
      }
    }
  }
  region[1440] = static_cast<float>(Imports.size());
  region[1441] = static_cast<float>(known_texts.size() + other_texts.size());
  region[1442] = static_cast<float>(known_libraries);
  region[1443] = static_cast<float>(known_texts.size());
  region[1444] = static_cast<float>(other_libraries);
  region[1445] = static_cast<float>(other_texts.size());
  // Binary entropy of the share of capitals. Shares of 0 and 1 are left out because log2(0) would
  // turn the result into NaN; the slot then stays 0. A share of 1/6 gives about 0.65.
  if (upper != 0 && letters != 0 && upper != letters) {
    const double c = static_cast<double>(upper) / static_cast<double>(letters);
    region[1446] = static_cast<float>(-c * std::log2(c) - (1 - c) * std::log2(1 - c));
  }
  return kStatusSuccess;
}

// Walks the tree depth first, starting from depth 0 at a root. A null node counts as success, and
// an error from a child ends the walk at once.
NimboStatus PeInfoWin32::AddResourceFeatures(float* block, const PeResourceNode* node,
                                             uint32_t depth) {
  if (block == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (node == nullptr) return kStatusSuccess;
  float* region = block + kResources;
  std::string text;
  // Ids are hashed at depths 0 and 2 only; those at depth 1 add nothing. An id of 0x10 at depth 0
  // becomes "type_0x10".
  if (depth == 0 || depth == 2) {
    (void)StringLib::Format(text, depth == 0 ? "type_0x%x" : "lang_0x%x", node->Id);
    FeatureHash::Add(region, 256, text);
  }
  if (node->Kind == PeResourceDirectory) {
    for (const auto& child : node->Children) {
      TK_UNIT_RETURN_IF_ERROR(kUnit, AddResourceFeatures(block, child.get(), depth + 1));
    }
  } else if (node->Kind == PeResourceData) {
    (void)StringLib::Format(text, "size_0x%x", static_cast<uint32_t>(node->DataSize));
    // The formatted text is the feature, so changing the format changes the bucket. A size of 4096
    // enters as "size_0x1000", and 4097 is an unrelated text.
    FeatureHash::Add(region, 256, text);
    (void)StringLib::Format(text, "entropy_%6.6f", static_cast<double>(node->Entropy));
    // Six decimals are fixed: 7.25 is hashed as "entropy_7.250000", and values that agree when
    // rounded that far share a text.
    FeatureHash::Add(region, 256, text);
  }
  return kStatusSuccess;
}

// Uses only the first debug entry; with none, the four floats stay as they were.
NimboStatus PeInfoWin32::GetDebugPathFeatures(float* block) {
  if (block == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (DebugEntries.empty()) return kStatusSuccess;
  const PeDebugEntry& entry = DebugEntries.front();
  float* region = block + kDebugPath;
  region[0] = static_cast<float>(entry.Age);
  std::string path = entry.PdbPath;
  // Separators are unified on a copy so that both kinds count, while the drive letter and length
  // come from the original path. "c:/a\b.pdb" gives 2 separators, drive 3 and length 10.
  if (StringLib::ReplaceAll(path, "/", "\\") == kStatusSuccess) {
    region[1] = static_cast<float>(std::count(path.begin(), path.end(), '\\'));
  }
  const std::string& pdb = entry.PdbPath;
  if (pdb.size() > 2 && pdb[1] == ':' && pdb[0] >= 'a' && pdb[0] <= 'z') {
    region[2] = static_cast<float>(pdb[0] - 'a' + 1);
  }
  region[3] = static_cast<float>(pdb.size());
  return kStatusSuccess;
}

// Expects room for kBlockFloats zeroed floats. It returns no status, so a failing step shows only
// in the trace and in the regions left unfilled after it.
void PeInfoWin32::FillFeatureBlock(float* block) {
  if (block == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return;
  }
  float* header = block + kHeader;
  header[0] = MajorOperatingSystemVersion;
  header[1] = MinorOperatingSystemVersion;
  header[2] = MajorLinkerVersion;
  header[3] = MinorLinkerVersion;
  header[4] = MajorSubsystemVersion;
  header[5] = MinorSubsystemVersion;
  header[6] = MajorImageVersion;
  header[7] = MinorImageVersion;
  header[8] = static_cast<float>(Machine);
  header[9] = static_cast<float>(TimeDateStamp);

  NimboStatus status;
  {
    StepTimer timer(MeasureTimings, SectionFeaturesTimeUs);
    status = AddSectionFeatures(block);
  }
  // Tested after the timer's scope has closed, so the time is stored before a possible return.
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return;
  }
  {
    StepTimer timer(MeasureTimings, VersionFeaturesTimeUs);
    for (const PeVersionEntry& v : VersionInfo) {
      // The low byte comes first, so language 0x0409 is hashed as the bytes 09 04. The view is
      // given its length explicitly because the array has no terminator and either byte may be
      // zero.
      const char language[2] = {static_cast<char>(v.Language & 0xFF),
                                static_cast<char>(v.Language >> 8)};
      const char code_page[2] = {static_cast<char>(v.CodePage & 0xFF),
                                 static_cast<char>(v.CodePage >> 8)};
      FeatureHash::Add(block + kVersionStrings, 256, std::string_view(language, 2));
      FeatureHash::Add(block + kVersionStrings, 256, std::string_view(code_page, 2));
      FeatureHash::Add(block + kVersionStrings, 256, Utf8(v.Key));
      FeatureHash::Add(block + kVersionStrings, 256, Utf8(v.Value));
    }
  }
  {
    StepTimer timer(MeasureTimings, ExportFeaturesTimeUs);
    for (const PeExport& e : Exports) FeatureHash::Add(block + kExports, 256, e.Name);
  }
  {
    StepTimer timer(MeasureTimings, ImportFeaturesTimeUs);
    status = AddImportFeatures(block);
  }
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return;
  }
  float* file = block + kFileAndOverlay;
  const uint32_t file_size = static_cast<uint32_t>(GetFileSize());
  file[0] = static_cast<float>(file_size);
  if (HasOverlay) {
    file[1] = 1.0f;
    file[2] = static_cast<float>(OverlayTextClass);
    file[3] = static_cast<float>(OverlaySize);
    file[4] = OverlayEntropy;
    // The test avoids a division by zero; an overlay of 1000 bytes in a file of 4000 gives 0.25.
    file[5] = file_size != 0 ? static_cast<float>(OverlaySize) / static_cast<float>(file_size) : 0;
  }
  {
    StepTimer timer(MeasureTimings, ResourceFeaturesTimeUs);
    for (const auto& root : Resources) {
      const NimboStatus resource = AddResourceFeatures(block, root.get(), 0);
      // Unlike a failure in sections or imports, a failing resource tree is only traced, and the
      // next root and later regions are still filled.
      if (resource != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, resource);
    }
  }
  for (size_t v = 0; v < 256; ++v) {
    block[kEntryPointHistogram + v] =
        static_cast<float>(static_cast<uint32_t>(EntryPointHistogram[v]));
  }
  // The stored count is also capped by the array's size, so a larger count cannot read past the
  // end.
  for (uint32_t i = 0; i < RichEntryCount && i < std::size(RichEntries); ++i) {
    const uint32_t w = RichEntries[i];
    // Here the word serves as its own hash, and its lowest bit sets both the sign and the bucket's
    // parity: 131 adds 1 to bucket 3, while 130 subtracts 1 from bucket 2.
    block[kRichWords + (w % 64)] += (w & 1u) != 0 ? 1.0f : -1.0f;
  }
  status = GetDebugPathFeatures(block);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return;
  }
  DotNetFeatures dot_net;
  // A failure here is not an error for the block; the region simply keeps its zeros.
  if (DotNet.GetFeatures(&dot_net) == kStatusSuccess) {
    std::memcpy(block + kDotNet, dot_net.data(), sizeof(dot_net));
  }
  // The copy lengths come from the members, so these must stay within the 256 floats reserved for
  // patterns and the 30 for keywords.
  std::memcpy(block + kPatterns, PatternFeatures, sizeof(PatternFeatures));
  std::memcpy(block + kKeywords, KeywordFeatures, sizeof(KeywordFeatures));
}

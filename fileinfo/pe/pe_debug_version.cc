// The debug-directory reader (CodeView NB10 and RSDS records) and the
// version-string reader (through the version-information API).
#include <cstring>

#include "core/logging/logging.h"
#include "fileinfo/pe/image_view.h"
#include "fileinfo/pe/pe_info.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/generic_utils.h"
#include "winemu/images/version_info.h"

// The directory must point into the image buffer, because its position is worked out as a pointer
// difference. Entries collected before a failure stay in info.
NimboStatus PeInfoWin32::ParseDebugDirectory(PeInfoWin32& info, const uint8_t* image,
                                             uint64_t image_size, const uint8_t* directory,
                                             uint64_t directory_size) {
  if (directory == nullptr || directory_size == 0 || image == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  const PeImage::View view{image, image_size};
  info.DebugEntries.clear();
  // A directory in front of the image would make the difference negative and wrap to a huge
  // offset.
  if (directory < image) return TK_FAIL(kStatusInvalidValue);
  const uint64_t first = static_cast<uint64_t>(directory - image);
  // Each debug directory entry has 28 bytes and a partial one at the end is ignored: 60 bytes hold
  // two.
  const uint64_t count = directory_size / 28;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = first + 28 * i;
    if (entry < first || !view.Fits(entry, 28)) return TK_FAIL(kStatusInvalidValue);
    // Type 2 is CodeView, the kind that names a PDB file; other kinds are passed over.
    if (view.U32(entry + 12) != 2) continue;
    // This field is the record's file offset, not its RVA, so the image must be in file layout.
    const uint64_t record = view.U32(entry + 24);
    if (!view.Fits(record, 4)) return TK_FAIL(kStatusInvalidValue);
    uint64_t path_at = 0;
    uint64_t age_at = 0;
    bool lower = false;
    if (std::memcmp(image + record, "NB10", 4) == 0) {
      // An NB10 record has 16 bytes before its path, the last four being the age; 17 asks for at
      // least one byte of path.
      if (!view.Fits(record, 17)) return TK_FAIL(kStatusInvalidValue);
      path_at = record + 16;
      age_at = record + 12;
      lower = true;
    } else if (std::memcmp(image + record, "RSDS", 4) == 0) {
      // RSDS holds a 16-byte GUID after the signature, which puts the age at 20 and the path at
      // 24.
      if (!view.Fits(record, 25)) return TK_FAIL(kStatusInvalidValue);
      path_at = record + 24;
      age_at = record + 20;
    } else {
      continue;
    }
    const int64_t length = view.TerminatedLength(path_at);
    // A path without a closing zero gives -1 and an empty one 0; either drops this entry without
    // failing the directory.
    if (length <= 0) continue;
    PeDebugEntry e;
    e.Age = view.U32(age_at);
    const std::string path(reinterpret_cast<const char*>(image + path_at),
                           static_cast<size_t>(length));
    // Only NB10 paths are lowered; an RSDS path keeps its case.
    if (lower) {
      GenericUtils::ToLower(path, e.PdbPath);
    } else {
      e.PdbPath = path;
    }
    info.DebugEntries.push_back(std::move(e));
  }
  return kStatusSuccess;
}

NimboStatus PeInfoWin32::ReadVersionInfo(const WString& path,
                                         std::vector<PeVersionEntry>* entries) {
  if (path.empty() || entries == nullptr) return TK_FAIL(kStatusInvalidParameter);
  // A missing or locked file fails here, with the open's own status.
  Vantrell::File file;
  TK_RETURN_IF_ERROR(PlatformFile::OpenForScan(file, path, false));
  winemu::DWORD handle = 0;
  const winemu::DWORD size = winemu::GetFileVersionInfoSizeExW(0, path.c_str(), &handle);
  // Fetched straight after the size query, before another call can replace the thread's last
  // error.
  const winemu::DWORD error = winemu::GetLastError();
  // A file without a version resource is no failure; the caller's entries are then left untouched.
  if (error == winemu::ERROR_RESOURCE_TYPE_NOT_FOUND) return kStatusSuccess;
  if (size == 0) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, error);
    return kStatusExternalFailure;
  }
  std::vector<uint8_t> block(size, 0);
  if (!winemu::GetFileVersionInfoExW(0, path.c_str(), handle, size, block.data())) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  void* value = nullptr;
  uint32_t length = 0;
  if (!winemu::VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return kStatusExternalFailure;
  }
  const auto* translations = static_cast<const uint8_t*>(value);
  // The value is an array of language and code page pairs, two 16-bit numbers each, and its length
  // is in bytes.
  const uint32_t count = length / 4;
  // Cleared only once the translations are at hand, so the earlier returns keep what the caller
  // had.
  entries->clear();
  for (uint32_t t = 0; t < count; ++t) {
    uint16_t language = 0;
    uint16_t code_page = 0;
    std::memcpy(&language, translations + 4 * t, 2);
    std::memcpy(&code_page, translations + 4 * t + 2, 2);
    for (const char16_t* key : kVersionInfoKeys) {
      char query[1024];
      // Language 0x0409 with code page 0x04b0 gives the table name 040904b0; the hexadecimal
      // digits must be padded to four for the lookup to match.
      std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", language, code_page,
                    winemu::Utf16ToUtf8(key).c_str());
      const WString wide_query = winemu::Utf8ToUtf16(query);
      void* text = nullptr;
      uint32_t units = 0;
      // A key that this translation lacks adds no entry, so the list holds just the strings found,
      // grouped by translation.
      if (!winemu::VerQueryValueW(block.data(), wide_query.c_str(), &text, &units)) continue;
      const auto* chars = static_cast<const uint8_t*>(text);
      WString found;
      // For strings the length counts 16-bit units; stopping at the first zero keeps the
      // terminator out of the entry.
      for (uint32_t u = 0; u < units; ++u) {
        char16_t c;
        std::memcpy(&c, chars + 2 * u, 2);
        if (c == 0) break;
        found.push_back(c);
      }
      entries->push_back({language, code_page, key, std::move(found)});
    }
  }
  return kStatusSuccess;
}

#include "events/process_view/module_exports.h"

#include <memory>

#include "core/caches/lru_cache.h"
#include "fileinfo/pe/pe_symbolicator.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/file_mapping.h"
#include "winemu/system/info/system_info.h"

namespace EventsUtils {
namespace {

constexpr uint64_t kParsedLifetimeMs = 60000;
constexpr uint64_t kFailureLifetimeMs = 500;

struct ExportEntry {
  uint64_t expiry = 0;
  uint64_t writeTime = 0;
  std::shared_ptr<const PeSymbolicator> symbolizer;
  NimboStatus status = kStatusSuccess;
};

using ExportSymbolCache = LruCache<WString, ExportEntry>;

ExportSymbolCache& Cache() {
  static auto* cache = new ExportSymbolCache(1024);
  return *cache;
}

NimboStatus Remember(const WString& path, NimboStatus failure, uint64_t& held_until) {
  held_until = winemu::GetTickCount64() + kFailureLifetimeMs;
  (void)Cache().Put(path, {held_until, 0, nullptr, failure});
  return TK_FAIL(failure);
}

NimboStatus Use(const ExportEntry& entry, uint32_t offset, ExportSymbol& out) {
  if (!entry.symbolizer) return TK_FAIL(entry.status);
  PeSymbolicator::ExportSymbol found;
  const NimboStatus status = entry.symbolizer->Lookup(offset, found);
  if (status != kStatusSuccess) return status;
  out.name = std::move(found.name);
  out.offset = found.rva;
  return kStatusSuccess;
}

// Parses the module file's export table from a read-only view of it, of
// the size of the open file (which may differ from an earlier look at it).
NimboStatus Parse(const WString& path, uint64_t& write_time,
                  std::shared_ptr<const PeSymbolicator>& parsed) {
  Vantrell::File file;
  NimboStatus status = PlatformFile::OpenForScan(file, path, false);
  if (status != kStatusSuccess) return status;
  winemu::FILE_BASIC_INFO basic;
  int64_t size = 0;
  if (!winemu::GetFileInformationByHandleEx(file.handle, winemu::FileBasicInfo, &basic,
                                            sizeof(basic)) ||
      !winemu::GetFileSizeEx(file.handle, &size)) {
    return kStatusExternalFailure;
  }
  if (size == 0) return kStatusDataSizeIsIncorrect;
  // The mapping is of that size: a file cut shorter since is refused here,
  // one cut while it is read is told by the view.
  const auto mapped = static_cast<uint64_t>(size);
  winemu::HANDLE section = winemu::CreateFileMappingW(file.handle, nullptr, winemu::PAGE_READONLY,
                                                      static_cast<winemu::DWORD>(mapped >> 32),
                                                      static_cast<winemu::DWORD>(mapped), nullptr);
  if (section == nullptr) return kStatusExternalFailure;
  void* view =
      winemu::MapViewOfFile(section, winemu::FILE_MAP_READ, 0, 0, static_cast<size_t>(mapped));
  winemu::CloseHandle(section);
  if (view == nullptr) return kStatusExternalFailure;
  auto symbolizer = std::make_shared<PeSymbolicator>();
  status = symbolizer->Load(static_cast<const uint8_t*>(view), mapped);
  // Whatever the parse made of them, zeros read where the file was cut
  // are not its export table; a cut inside the last page reads zeros there
  // without a fault, and shows in the size of the still open file.
  NimboStatus read = Vantrell::File::MappedViewStatus(view);
  winemu::UnmapViewOfFile(view);
  int64_t after = 0;
  if (read == kStatusSuccess && (!winemu::GetFileSizeEx(file.handle, &after) || after < size)) {
    read = kStatusIOError;
  }
  if (read != kStatusSuccess) return read;
  if (status != kStatusSuccess) return status;
  write_time = static_cast<uint64_t>(basic.LastWriteTime);
  parsed = std::move(symbolizer);
  return kStatusSuccess;
}

}  // namespace

NimboStatus QueryFileSizeAndWriteTime(const WString& path, uint64_t& size, uint64_t& write_time) {
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
    return TK_FAIL(kStatusExternalFailure);
  }
  size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  write_time =
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  return kStatusSuccess;
}

NimboStatus LookupExportSymbol(const WString& path, uint32_t offset, ExportSymbol& out) {
  uint64_t held_until = 0;
  return LookupExportSymbol(path, offset, out, held_until);
}

NimboStatus LookupExportSymbol(const WString& path, uint32_t offset, ExportSymbol& out,
                               uint64_t& held_until) {
  // An answer that no entry holds is given again only by a new look.
  held_until = 0;
  if (path.empty()) {
    held_until = UINT64_MAX;  // the same answer always
    return TK_FAIL(kStatusNotFound);
  }
  const uint64_t now = winemu::GetTickCount64();
  ExportEntry entry;
  const bool hit = Cache().Get(path, entry) == kStatusSuccess;
  if (hit && entry.expiry >= now) {
    held_until = entry.expiry;
    return Use(entry, offset, out);
  }
  uint64_t size = 0;
  uint64_t write_time = 0;
  NimboStatus status = QueryFileSizeAndWriteTime(path, size, write_time);
  if (status != kStatusSuccess) return Remember(path, status, held_until);
  if (hit && entry.writeTime == write_time) {
    entry.expiry = now + kParsedLifetimeMs;
    (void)Cache().Put(path, entry);
    held_until = entry.expiry;
    return Use(entry, offset, out);
  }
  if (size == 0) {
    if (hit) return Use(entry, offset, out);
    return Remember(path, kStatusDataSizeIsIncorrect, held_until);
  }
  std::shared_ptr<const PeSymbolicator> parsed;
  uint64_t parsed_write_time = 0;
  status = Parse(path, parsed_write_time, parsed);
  if (status != kStatusSuccess) return Remember(path, status, held_until);
  entry = {now + kParsedLifetimeMs, parsed_write_time, std::move(parsed), kStatusSuccess};
  (void)Cache().Put(path, entry);
  held_until = entry.expiry;
  return Use(entry, offset, out);
}

void ClearExportSymbolCacheForTesting() { Cache().Clear(); }

}  // namespace EventsUtils

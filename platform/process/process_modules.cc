#include "platform/process/process_modules.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/hashing/file_hashes.h"
#include "platform/hashing/hash.h"
#include "platform/process/process_image_paths.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_snapshot.h"
#include "winemu/processes/processes.h"

bool ProcessModuleImage::Load() {
  winemu::HANDLE file = winemu::CreateFileW(
      path_.c_str(), winemu::GENERIC_READ,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
      winemu::OPEN_EXISTING, winemu::FILE_ATTRIBUTE_NORMAL, nullptr);
  loaded_ = file != winemu::INVALID_HANDLE_VALUE;
  if (loaded_) winemu::CloseHandle(file);
  return loaded_;
}

namespace PlatformProcesses {

namespace {

constexpr int kSnapshotAttempts = 10;
constexpr uint32_t kModuleImageParts = 7;

// "\SystemRoot\" inside a path becomes the expanded %SYSTEMROOT%.
bool ExpandSystemRoot(const WString& path, WString& out) {
  static constexpr WStringView kSystemRoot = u"\\SystemRoot\\";
  if (path.size() <= 11) return false;
  const size_t at = path.find(kSystemRoot);
  if (at == WString::npos) return false;
  WString text = path;
  text.replace(at, 11, u"%SYSTEMROOT%");
  return StringLib::ExpandEnvironmentStrings(text, out) == kStatusSuccess;
}

}  // namespace

NimboStatus AttachModuleInfo(
    ProcessInfo& info,
    std::unordered_map<WString, std::shared_ptr<ProcessModuleImage>>* module_cache, bool no_cache,
    bool md5, bool sha1, bool sha256) {
  const auto pid = static_cast<winemu::DWORD>(info.pid);
  winemu::HANDLE process = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION, false, pid);
  if (process == nullptr) {
    const winemu::DWORD error = winemu::GetLastError();
    if (pid == 0) return TK_FAIL(kStatusRequestedInformationIsNotAvailableInThe);
    if (error == winemu::ERROR_ACCESS_DENIED) return kStatusNotPermitted;
    // A process that ended since it was listed is no fault of anyone's: a
    // busy host ends processes between the two all the time.
    TK_LOG(error == winemu::ERROR_INVALID_PARAMETER ? kLogDebug : kLogError,
           "Invalid handle for pid=%d name=%S", static_cast<int>(pid), info.name.c_str());
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, error);
    return TK_FAIL(kStatusExternalFailure);
  }
  winemu::HANDLE snapshot = winemu::INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    if (attempt > 0) ::usleep(1000);
    snapshot = winemu::CreateToolhelp32Snapshot(
        winemu::TH32CS_SNAPMODULE | winemu::TH32CS_SNAPMODULE32, pid);
    if (snapshot != nullptr && snapshot != winemu::INVALID_HANDLE_VALUE) break;
  }
  if (snapshot == nullptr || snapshot == winemu::INVALID_HANDLE_VALUE) {
    TK_LOG(kLogDebug, "Unable to list modules for pid=%d name=%S", static_cast<int>(pid),
           info.name.c_str());
    winemu::CloseHandle(process);
    return TK_FAIL(kStatusExternalFailure);
  }
  winemu::MODULEENTRY32W entry{};
  entry.dwSize = 1080;
  if (!winemu::Module32FirstW(snapshot, &entry)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    winemu::CloseHandle(snapshot);
    winemu::CloseHandle(process);
    return TK_FAIL(kStatusExternalFailure);
  }
  info.modules.clear();
  do {
    auto image = std::make_shared<ProcessModuleImage>();
    auto module = std::make_shared<ProcessModuleInfo>();
    WString path(entry.szExePath);
    if (path.find(u'?') != WString::npos) {
      WString mapped;
      if (GetMappedFileName(process, entry.modBaseAddr, mapped) == kStatusSuccess) {
        path = std::move(mapped);
      }
    }
    image->SetPath(path);
    WString expanded;
    if (ExpandSystemRoot(image->Path(), expanded)) image->SetPath(expanded);
    if (md5 || sha1 || sha256) {
      FileHashes hashes;
      const NimboStatus status =
          Hash::HashFileWithEaCache(image->Path(), hashes, md5, sha1, sha256);
      if (status == kStatusSuccess) {
        image->md5 = hashes.md5;
        image->sha1 = hashes.sha1;
        image->sha256 = hashes.sha256;
      } else {
        TK_TRACE_CLEANUP(status);
        TK_LOG(kLogTrace, "Failed to hash %ws", image->Path().c_str());
      }
    }
    if (!no_cache && module_cache != nullptr) {
      auto hit = module_cache->find(image->Path());
      if (hit != module_cache->end()) {
        image = hit->second;
      } else {
        image->SetParts(kModuleImageParts);
        if (image->Load()) module_cache->emplace(image->Path(), image);
      }
    }
    module->baseAddress = entry.modBaseAddr;
    module->size = entry.modBaseSize;
    module->image = image;
    module->path = image->Path();
    if (md5) module->md5 = image->md5;
    if (sha1) module->sha1 = image->sha1;
    if (sha256) module->sha256 = image->sha256;
    info.modules.push_back(std::move(module));
  } while (winemu::Module32NextW(snapshot, &entry));
  winemu::CloseHandle(snapshot);
  winemu::CloseHandle(process);
  return kStatusSuccess;
}

NimboStatus ReadRemoteMemory(winemu::HANDLE process, uint64_t address, std::vector<uint8_t>& out,
                             size_t size, bool zero_fill, bool strict) {
  if (out.size() < size) out.resize(size);
  size_t gathered = 0;
  NimboStatus result = kStatusSuccess;
  if (process == nullptr || process == winemu::INVALID_HANDLE_VALUE) {
    result = TK_FAIL(kStatusInvalidParameter);
  } else {
    size_t remaining = size;
    while (remaining > 0) {
      winemu::MEMORY_BASIC_INFORMATION region{};
      if (winemu::VirtualQueryEx(process, address, &region, sizeof(region)) == 0) {
        if (strict) result = TK_FAIL(kStatusExternalFailure);
        break;
      }
      const uint64_t base = reinterpret_cast<uintptr_t>(region.BaseAddress);
      // A region that does not contain the address is a fault of the query,
      // in both modes.
      if (address < base || address >= base + region.RegionSize) {
        result = TK_FAIL(kStatusExternalFailure);
        break;
      }
      size_t chunk =
          static_cast<size_t>(std::min<uint64_t>(base + region.RegionSize - address, remaining));
      const bool readable = region.State == winemu::MEM_COMMIT &&
                            (region.Protect & (winemu::PAGE_GUARD | winemu::PAGE_NOACCESS)) == 0;
      if (!readable) {
        if (!zero_fill) break;
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(gathered),
                  out.begin() + static_cast<std::ptrdiff_t>(gathered + chunk), 0);
      } else {
        // A partial copy reports the bytes it read: the read goes on from
        // there and meets the unreadable bytes on its next round.
        size_t got = 0;
        (void)winemu::ReadProcessMemory(process, address, out.data() + gathered, chunk, &got);
        if (got == 0) {
          if (strict) result = TK_FAIL(kStatusExternalFailure);
          break;
        }
        chunk = got;  // a short read goes on from where it stopped
      }
      gathered += chunk;
      remaining -= chunk;
      address += chunk;
    }
  }
  out.resize(gathered);
  return result;
}

}  // namespace PlatformProcesses

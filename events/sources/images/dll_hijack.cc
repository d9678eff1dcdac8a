#include "events/sources/images/dll_hijack.h"

#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "events/state/events_context.h"
#include "platform/files/platform_dir.h"

std::atomic<uint8_t> g_dllHijackInstanceActive{0};

namespace {

std::vector<WString> SplitList(const WString& text) {
  std::vector<WString> parts;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find(u';', at), text.size());
    if (end > at) parts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool Expand(const WString& text, WString& out) {
  return StringLib::ExpandEnvironmentStrings(text, out) == kStatusSuccess;
}

// The directory part: everything before the last separator; false without one.
bool DirectoryPart(WStringView path, WStringView& out) {
  const size_t at = path.find_last_of(u"\\/");
  if (at == WStringView::npos) return false;
  out = path.substr(0, at);
  return true;
}

WStringView FileNamePart(WStringView path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == WStringView::npos ? path : path.substr(at + 1);
}

// The name's extension as paths define it: from its last '.', without an
// alternate-stream suffix; none for "." and ".." and for names whose only
// '.' is their first character.
WStringView Extension(WStringView name) {
  const size_t stream = name.find(u':');
  if (stream != WStringView::npos) name = name.substr(0, stream);
  if (name == u"." || name == u"..") return {};
  const size_t dot = name.find_last_of(u'.');
  if (dot == WStringView::npos || dot == 0) return {};
  return name.substr(dot);
}

}  // namespace

NimboStatus DllHijack::Create(std::shared_ptr<DllHijack>& out) {
  if (g_dllHijackInstanceActive.exchange(1) != 0) {
    TK_LOG(kLogDebug,
           "An instance of DllHijack already exists tracked by g_dllHijackInstanceActive");
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusAlreadyExists));
    return kStatusAlreadyExists;
  }
  auto instance = std::make_shared<DllHijack>();
  const NimboStatus status = instance->Initialise();
  if (status != kStatusSuccess) {
    g_dllHijackInstanceActive.store(0);
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(status));
    return status;
  }
  out = std::move(instance);
  return kStatusSuccess;
}

NimboStatus DllHijack::Initialise() {
  auto fail = [](const char* line) {
    if (line != nullptr) TK_LOG(kLogError, "%s", line);
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusFailedToInitialize));
    return kStatusFailedToInitialize;
  };
  WString targeted;
  if (!Expand(kTargetedDirectories, targeted)) {
    return fail("DLL Hijacking failed to initialise: Could not expand targeted directories");
  }
  for (const WString& directory : SplitList(targeted)) {
    if (CacheDirectoryDlls(directory) != kStatusSuccess) {
      return fail(
          "DLL Hijacking failed to initialise: Error encountered during initial DLL cache "
          "population in the DllHijacking constructor. See the Error log stream for verbose "
          "output.");
    }
  }
  if (dlls_.empty()) {
    return fail(
        "DLL Hijacking failed to initialise: Failed to discover any DLLs in the search "
        "enumerated paths");
  }
  searchOrder_ = BuildDirectorySet(kSearchOrderDirectories);
  excluded_ = BuildDirectorySet(kExcludedDirectories);
  if (searchOrder_.empty() || excluded_.empty()) return fail(nullptr);
  WString extra;
  if (Expand(kExcludedWhenPresent, extra) && extra.find(u'%') == WString::npos) {
    excluded_.insert(extra);
  }
  return kStatusSuccess;
}

DllHijack::NameSet DllHijack::BuildDirectorySet(const WString& list) {
  NameSet set;
  WString expanded;
  if (!Expand(list, expanded)) {
    TK_LOG(kLogError, "DLL Hijacking failed to initialise: Could not expand directories");
    return set;
  }
  for (WString& directory : SplitList(expanded)) set.insert(std::move(directory));
  return set;
}

NimboStatus DllHijack::CacheDirectoryDlls(const WString& directory) {
  PlatformDir::Walker walker;
  const NimboStatus opened = PlatformDir::Open(walker, directory);
  if (opened != kStatusSuccess) {
    TK_LOG(kLogError, "Could not enumerate %ls for DLLs. Failed with message: %s",
           directory.c_str(), NimboStatusToString(opened));
    TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusFailedToResolveFilePath));
    return kStatusFailedToResolveFilePath;
  }
  for (;;) {
    PlatformDir::Entry entry;
    const NimboStatus next = PlatformDir::Next(walker, entry);
    if (next == kStatusCompleted) return kStatusSuccess;
    if (next != kStatusSuccess) {
      TK_LOG(kLogError, "Stopped enumerating %ls for DLLs: %s", directory.c_str(),
             NimboStatusToString(next));
      TK_LOG(kLogTrace, "Return status (%s)", NimboStatusToString(kStatusFailedToResolveFilePath));
      return kStatusFailedToResolveFilePath;
    }
    if (entry.type != PlatformDir::EntryType::File) continue;
    if (winemu::CompareStringOrdinal(Extension(entry.name), u".dll", true) == winemu::CSTR_EQUAL) {
      dlls_.insert(entry.name);
    }
  }
}

bool DllHijack::IsExcludedDirectory(WStringView directory) const {
  if (searchOrder_.find(WString(directory)) != searchOrder_.end()) return true;
  while (!directory.empty()) {
    if (excluded_.find(WString(directory)) != excluded_.end()) return true;
    WStringView parent;
    if (!DirectoryPart(directory, parent)) break;
    directory = parent;
  }
  return false;
}

bool DllHijack::IsMasquerading(WStringView path) const {
  if (dlls_.empty()) return false;
  if (path.empty()) {
    TK_LOG(kLogWarning, "DllHijack::IsMasquerading received an empty path.");
    return false;
  }
  WStringView directory;
  if (!DirectoryPart(path, directory)) {
    TK_LOG(kLogDebug,
           "Unexpected imgDir=Null, paths should be fully qualified at this point in time.");
    return false;
  }
  if (IsExcludedDirectory(directory)) return false;
  return dlls_.find(WString(FileNamePart(path))) != dlls_.end();
}

uint32_t DllHijack::InitThreadMain(void* context) {
  auto* events = static_cast<Events::EventsContext*>(context);
  if (events == nullptr) {
    TK_LOG(kLogError, "DllHijack init thread called with null context");
    return 0;
  }
  std::shared_ptr<DllHijack> instance;
  if (Create(instance) != kStatusSuccess) return 0;
  Mutex::SrwExclusiveGuard hold(events->dllHijackLock);
  events->dllHijack = std::move(instance);
  return 0;
}

void DllHijack::Release() {
  if (released_.exchange(1) == 0) g_dllHijackInstanceActive.store(0);
}

#include "events/process_view/module_paths.h"

#include <cwctype>
#include <memory>

#include "platform/process/process_image_paths.h"
#include "platform/volume/volume_device_info_cache.h"

namespace EventsUtils {
namespace {

constexpr char16_t kDefaultWindowsDirectory[] = u"c:\\windows\\";

void LowerInPlace(WString& text) {
  for (char16_t& c : text) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

bool StartsWith(const WString& text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

}  // namespace

namespace Internal {
WString WindowsDirectoryFromConversion(NimboStatus status, const WString& converted) {
  if (status != kStatusSuccess) return kDefaultWindowsDirectory;
  WString text = converted;
  LowerInPlace(text);
  if (text.empty() || text.back() != u'\\') text.push_back(u'\\');
  if (text.size() > 3 && text[1] == u':') return text;
  return kDefaultWindowsDirectory;
}
}  // namespace Internal

const WString& GetWindowsDirectory() {
  static const WString directory = [] {
    WString converted;
    const NimboStatus status = PlatformProcesses::NativePathToDosPath(u"\\SystemRoot\\", converted);
    return Internal::WindowsDirectoryFromConversion(status, converted);
  }();
  return directory;
}

void NormalizeModulePath(WString& path) {
  if (!path.empty() && path.front() == u'\\') {
    // The cache is asked for at every conversion: the driver link may set it
    // up after the first module path was seen, and a pointer kept from then
    // would miss it for the life of the process.
    const std::shared_ptr<VolumeDeviceInfoCache> cache = VolumeDeviceInfoCache::Instance();
    WString converted;
    bool done = cache && cache->DevicePathToDosPath(path, converted) == kStatusSuccess;
    if (!done) done = PlatformProcesses::NativePathToDosPath(path, converted) == kStatusSuccess;
    if (done) path = std::move(converted);
  }
  LowerInPlace(path);
  if ((path.size() >= 9 && StartsWith(path, u"\\windows\\")) ||
      (path.size() >= 14 && StartsWith(path, u"\\program files"))) {
    path.insert(0, GetWindowsDirectory().substr(0, 2));
  }
}

}  // namespace EventsUtils

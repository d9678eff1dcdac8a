#include "platform/system/platform_network.h"

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"

namespace PlatformNetwork {
namespace {
constexpr char kUnit[] = "PlatformNetwork";
}  // namespace

NimboStatus GetComputerName(winemu::COMPUTER_NAME_FORMAT format, std::string& out) {
  // The first call only asks for the length (with its terminator).
  winemu::DWORD size = 0;
  (void)winemu::GetComputerNameExW(format, nullptr, &size);
  WString name(size, u'\0');
  if (!winemu::GetComputerNameExW(format, name.data(), &size)) {
    const winemu::DWORD error = winemu::GetLastError();
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  name.resize(size);
  const NimboStatus status = StringLib::WideToUtf8(name, out);
  if (status != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

}  // namespace PlatformNetwork

/*
 * Answers computer name queries from the node name that uname reports, or from names a test has
 * set. Each query takes a fresh set of names, picks or joins the part its format asks for, and
 * converts it to UTF-16 for the caller's buffer. The test override is the only state kept here,
 * and it is read and replaced under one lock.
 */
#include "winemu/system/computer_name.h"

#include <sys/utsname.h>

#include <cstring>
#include <mutex>

#include "winemu/base/api_faults.h"

namespace winemu {
namespace {

std::mutex g_lock;
std::optional<ComputerNames> g_override;

ComputerNames CurrentNames() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Returns a copy, so the caller works on its names without the lock.
    if (g_override) return *g_override;
  }
  ComputerNames names;
  utsname system{};
  if (::uname(&system) == 0) {
    const std::string node = system.nodename;
    const size_t point = node.find('.');
    // Splits at the first point: "pc.lab.example" gives host "pc" and domain "lab.example".
    // Without a point the host is the whole name and the domain stays as it was.
    names.host = node.substr(0, point);
    if (point != std::string::npos) names.domain = node.substr(point + 1);
  }
  return names;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    // Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character pass through
    // intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

}  // namespace

bool GetComputerNameExW(COMPUTER_NAME_FORMAT format, char16_t* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t fault = 0;
  if (AnyApiFaults() && TakeApiFault("GetComputerNameEx", "", &fault)) {
    SetLastError(static_cast<DWORD>(fault));
    return false;
  }
  const ComputerNames names = CurrentNames();
  std::string name;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      // A NetBIOS name has at most 15 characters; the cut here counts bytes.
      name = Upper(names.host.substr(0, 15));
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      name = names.host;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      name = names.domain;
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      name = names.domain.empty() ? names.host : names.host + "." + names.domain;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  const WString wide = Utf8ToUtf16(name);
  // Sizes count char16_t units. For "pc" a short or null buffer reports 3, with the terminating
  // null, while success reports 2, without it.
  if (buffer == nullptr || *size < wide.size() + 1) {
    *size = static_cast<DWORD>(wide.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(wide.size());
  return true;
}

void SetComputerNamesForTesting(std::optional<ComputerNames> names) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_override = std::move(names);
}

}  // namespace winemu

#include "winemu/system/info/os_release.h"

#include <sys/utsname.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace winemu {
namespace {

std::mutex g_lock;
std::optional<HostOsRelease> g_test_release;

std::string Unquote(const std::string& value) {
  if (value.size() < 2) return value;
  const char quote = value.front();
  if ((quote != '"' && quote != '\'') || value.back() != quote) return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

bool ReadFile(const char* path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

}  // namespace

void ParseOsRelease(const std::string& text, HostOsRelease& out) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = Unquote(line.substr(equals + 1));
    if (key == "NAME") {
      out.name = value;
    } else if (key == "VERSION") {
      out.version = value;
    } else if (key == "VERSION_ID") {
      out.versionId = value;
    } else if (key == "PRETTY_NAME") {
      out.prettyName = value;
    }
  }
}

bool GetHostOsRelease(HostOsRelease& out) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_test_release.has_value()) {
      out = *g_test_release;
      return true;
    }
  }
  out = HostOsRelease{};
  utsname names{};
  if (uname(&names) == 0) out.kernelRelease = names.release;
  std::string text;
  if (!ReadFile("/etc/os-release", text) && !ReadFile("/usr/lib/os-release", text)) return false;
  ParseOsRelease(text, out);
  return true;
}

void SetHostOsReleaseForTesting(std::optional<HostOsRelease> release) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_test_release = std::move(release);
}

}  // namespace winemu

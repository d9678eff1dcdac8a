// The host operating system's own description, for the OS texts of the
// host facts: the product name and version from the os-release file
// ("/etc/os-release", else "/usr/lib/os-release": NAME, VERSION,
// VERSION_ID, PRETTY_NAME) and the kernel's release from uname. The version
// record the agent checks Windows versions against stays the one of the
// layer's registry (system_info.h); this only names what really runs.
// Tests replace the description.
// Thread-safety: any thread may call; the test setting is for set-up.
#pragma once

#include <optional>
#include <string>

namespace winemu {

struct HostOsRelease {
  std::string name;           // "Debian GNU/Linux"
  std::string version;        // "12 (bookworm)"
  std::string versionId;      // "12"
  std::string prettyName;     // "Debian GNU/Linux 12 (bookworm)"
  std::string kernelRelease;  // uname release, "6.1.0-18-arm64"
};

// Fills `out`; false when neither os-release file could be read (the
// kernel release is still filled when uname answers).
bool GetHostOsRelease(HostOsRelease& out);

// Parses the text of an os-release file into `out` (quotes and backslash
// escapes removed); keys the record does not hold are ignored.
void ParseOsRelease(const std::string& text, HostOsRelease& out);

void SetHostOsReleaseForTesting(std::optional<HostOsRelease> release);

}  // namespace winemu

#include "winemu/processes/process_telemetry.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "winemu/base/hex_digit.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Field 22 of /proc/<pid>/stat (after the parenthesised name).
bool StartTicks(uint32_t pid, uint64_t* ticks) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Fields 3 .. 21 come first.
  for (int i = 3; i <= 21; ++i) {
    if (!(fields >> field)) return false;
  }
  return static_cast<bool>(fields >> *ticks);
}

void AppendText(std::vector<uint8_t>& out, const WString& text) {
  const size_t at = out.size();
  out.resize(at + (text.size() + 1) * 2, 0);
  std::memcpy(out.data() + at, text.data(), text.size() * 2);
}

}  // namespace

NTSTATUS QueryProcessTelemetryIdInformation(HANDLE process, void* info, DWORD length,
                                            DWORD* returned) {
  const DWORD pid = GetProcessId(process);
  if (pid == 0) return STATUS_INVALID_HANDLE;
  uint64_t ticks = 0;
  if (!StartTicks(pid, &ticks)) return STATUS_INVALID_HANDLE;
  const uint64_t create_time = internal::CreateTimeFromStartTicks(ticks);
  if (create_time == 0) return STATUS_INVALID_HANDLE;

  PROCESS_TELEMETRY_ID_INFORMATION record{};
  record.HeaderSize = sizeof(record);
  record.ProcessId = pid;
  record.ProcessStartKey = (ticks << 22) | (pid & 0x3FFFFF);
  record.CreateTime = create_time;
  record.ProcessSequenceNumber = record.ProcessStartKey;
  uint32_t boot_id = 0;
  if (SharedUserDataBootId(&boot_id)) record.BootId = boot_id;

  char exe[4096];
  const ssize_t n =
      readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
  WString image;
  if (n > 0) LinuxPathToDos(std::string(exe, static_cast<size_t>(n)), &image);
  std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }

  std::vector<uint8_t> out(sizeof(record), 0);
  record.ImagePathOffset = static_cast<uint32_t>(out.size());
  AppendText(out, image);
  record.PackageNameOffset = static_cast<uint32_t>(out.size());
  AppendText(out, u"");
  record.RelativeAppNameOffset = static_cast<uint32_t>(out.size());
  AppendText(out, u"");
  record.CommandLineOffset = static_cast<uint32_t>(out.size());
  AppendText(out, Utf8ToUtf16(cmdline));
  std::memcpy(out.data(), &record, sizeof(record));

  if (returned) *returned = static_cast<DWORD>(out.size());
  if (info == nullptr || length < out.size()) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(info, out.data(), out.size());
  return STATUS_SUCCESS;
}

bool SharedUserDataBootId(uint32_t* boot_id) {
  const std::string text = ReadText("/proc/sys/kernel/random/boot_id");
  if (text.size() < 8) return false;
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = HexDigitValue(text[static_cast<size_t>(i)]);
    if (d < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  *boot_id = value;
  return true;
}

}  // namespace winemu

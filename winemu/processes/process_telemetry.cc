#include "winemu/processes/process_telemetry.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "winemu/base/hex_digit.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

void AppendText(std::vector<uint8_t>& out, const WString& text) {
  const size_t at = out.size();
  out.resize(at + (text.size() + 1) * 2, 0);
  std::memcpy(out.data() + at, text.data(), text.size() * 2);
}

bool ReadBootId(uint32_t* boot_id) {
  std::string text;
  if (internal::ReadProcPath("/proc/sys/kernel/random/boot_id", &text) !=
          internal::ProcRead::kRead ||
      text.size() < 8) {
    return false;
  }
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    const int d = HexDigitValue(text[static_cast<size_t>(i)]);
    if (d < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  *boot_id = value;
  return true;
}

}  // namespace

namespace {

// The fixed part of the record: the pid, its start key and creation time,
// read without the process's image and command line. False for a handle
// that names no process or a process that has exited.
bool ReadTelemetryHead(HANDLE process, PROCESS_TELEMETRY_ID_INFORMATION* record) {
  DWORD error = 0;
  const auto object = internal::ResolveProcess(process, 0, 0, &error);
  if (!object || object->pid() == 0) return false;
  const DWORD pid = object->pid();
  // A process that ended meanwhile (its files vanish, or a read of them
  // fails) is a process that has exited. A handle with a pidfd knows its
  // start already and whether it still runs.
  uint64_t ticks = object->start_time();
  if (ticks != 0 && object->pidfd() >= 0) {
    if (!object->IsAlive()) return false;
  } else {
    internal::ProcStat stat;
    if (!internal::ReadProcStat(pid, 0, &stat)) return false;
    ticks = stat.start_time_ticks;
  }
  const uint64_t create_time = internal::CreateTimeFromStartTicks(ticks);
  if (create_time == 0) return false;
  *record = PROCESS_TELEMETRY_ID_INFORMATION{};
  record->HeaderSize = sizeof(*record);
  record->ProcessId = pid;
  record->ProcessStartKey = ProcessStartKeyOf(pid, ticks);
  record->CreateTime = create_time;
  record->ProcessSequenceNumber = record->ProcessStartKey;
  return true;
}

}  // namespace

NTSTATUS QueryProcessStartKeyInformation(HANDLE process, ProcessStartKeyInformation* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  PROCESS_TELEMETRY_ID_INFORMATION record;
  if (!ReadTelemetryHead(process, &record)) return STATUS_INVALID_HANDLE;
  info->ProcessId = record.ProcessId;
  info->ProcessStartKey = record.ProcessStartKey;
  info->CreateTime = record.CreateTime;
  return STATUS_SUCCESS;
}

NTSTATUS QueryProcessTelemetryIdInformation(HANDLE process, void* info, DWORD length,
                                            DWORD* returned) {
  PROCESS_TELEMETRY_ID_INFORMATION record;
  if (!ReadTelemetryHead(process, &record)) return STATUS_INVALID_HANDLE;
  const DWORD pid = record.ProcessId;
  uint32_t boot_id = 0;
  if (SharedUserDataBootId(&boot_id)) record.BootId = boot_id;

  std::string exe;
  WString image;
  if (internal::ReadProcLink(pid, "exe", &exe) && !exe.empty()) LinuxPathToDos(exe, &image);
  std::string cmdline;
  if (internal::ReadProcFileOf(pid, "cmdline", &cmdline) == internal::ProcRead::kGone) {
    return STATUS_INVALID_HANDLE;
  }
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
  // The boot id stays what it is until the host reboots, which ends this
  // process: it is read once.
  static const std::pair<bool, uint32_t> once = [] {
    uint32_t value = 0;
    const bool read = ReadBootId(&value);
    return std::make_pair(read, value);
  }();
  if (!once.first) return false;
  *boot_id = once.second;
  return true;
}

}  // namespace winemu

// Fuzz target of the host's readers of kernel records: the input's first
// byte chooses what the rest is. An eBPF ring-buffer record (exec, fork,
// exit, connection end) decoded as the eBPF feed's drain decodes it; a
// /proc/<pid>/stat line, a /proc/<pid>/syscall line and a command line's
// NUL list as the /proc reader parses them. Every length in a record is
// checked against its size: nothing may read outside the input, and a
// decoded record keeps within what the record carries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/bpf_records.h"
#include "Kernel/DriverHost/feeds/bpf/live_event_records.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "fuzz/fuzz_support.h"

namespace {

using tkfuzz::Check;

void DecodeRecord(const uint8_t* data, size_t size) {
  driverhost::LiveRecord record;
  if (!driverhost::DecodeLiveRecord(data, size, &record)) {
    Check(record.kind == driverhost::LiveRecord::kNone);
    return;
  }
  if (record.kind == driverhost::LiveRecord::kExec) {
    size_t carried = record.exec.path.size();
    for (const std::string& argument : record.exec.arguments) carried += argument.size();
    Check(carried <= size);
    Check(record.exec.path.size() <= TK_LIVE_PATH_MAX);
  } else if (record.kind == driverhost::LiveRecord::kExit) {
    Check(record.exit.exit_code >= 0);
  }
}

void ParseProcTexts(std::string_view text) {
  driverhost::ProcStat stat;
  if (driverhost::ParseProcStat(text, &stat)) Check(stat.name.size() <= text.size());
  driverhost::ProcSyscall call;
  (void)driverhost::ParseProcSyscall(text, &call);
  size_t total = 0;
  for (const std::string& part : driverhost::SplitNulList(text)) total += part.size();
  Check(total <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;
  // An exact-size copy, so a read past the record is seen.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(exact.get(), rest, length);
  if (data[0] % 2 == 0) {
    DecodeRecord(exact.get(), length);
  } else {
    ParseProcTexts(std::string_view(reinterpret_cast<const char*>(exact.get()), length));
  }
  (void)driverhost::ExitCodeOfWaitStatus(size > 4 ? static_cast<uint32_t>(data[1]) << 8 | data[2]
                                                  : data[0]);
  return 0;
}

#include "events/cache/process_table.h"

#include "platform/process/process_info.h"
#include "winemu/processes/processes.h"

namespace Events::Cache {
namespace {

class SystemTable final : public ProcessTable {
 public:
  winemu::HANDLE Open(uint32_t access, uint32_t pid) override {
    return winemu::OpenProcess(access, false, pid);
  }
  winemu::HANDLE OpenStarted(uint32_t access, uint32_t pid, uint64_t start_key,
                             uint64_t creation_time) override {
    return winemu::OpenStartedProcess(access, pid, start_key, creation_time);
  }
  NimboStatus ListRunning(std::unordered_set<uint64_t>& out) override {
    return PlatformProcesses::EnumerateProcessIds(out);
  }
};

}  // namespace

ProcessTable& SystemProcessTable() {
  static SystemTable* const table = new SystemTable();
  return *table;
}

}  // namespace Events::Cache

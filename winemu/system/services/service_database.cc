// The emulated service list and its enumeration.
#include "winemu/system/services/service_database.h"

#include <cstring>
#include <map>
#include <mutex>

#include "winemu/base/api_faults.h"
#include "winemu/base/string_compare.h"

namespace winemu {
namespace {

// The comparator ignores case, so one map gives both rules of the list: a name occurs once
// whatever its spelling, and iteration yields name order.
struct Database {
  std::mutex lock;
  std::map<WString, EmulatedService, OrdinalIgnoreCaseLess> services;
};

Database& TheDatabase() {
  // Never deleted, so calls made while the process exits still find a live lock and map.
  static Database* const database = new Database();
  return *database;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

// One shared type bit is enough: SERVICE_WIN32 (0x30) matches own-process (0x10) and share-process
// (0x20) services. Every state but stopped counts as active, the pending ones included.
bool Matches(const EmulatedService& service, DWORD type, DWORD state) {
  if ((service.type & type) == 0) return false;
  const bool stopped = service.state == SERVICE_STOPPED;
  return stopped ? (state & SERVICE_INACTIVE) != 0 : (state & SERVICE_ACTIVE) != 0;
}

// The bytes one record and its two NUL-terminated texts take.
size_t RecordBytes(const EmulatedService& service) {
  const size_t display =
      service.displayName.empty() ? service.name.size() : service.displayName.size();
  // Sizes count UTF-16 units and both terminators: "zeta" shown as "Zeta Service" takes 56 + (4 +
  // 1 + 12 + 1) * 2 = 92 bytes. The fit test and the reported size both rest on this figure
  // matching what is written.
  return sizeof(ENUM_SERVICE_STATUS_PROCESSW) + (service.name.size() + 1 + display + 1) * 2;
}

}  // namespace

bool EnumServicesStatusExW(HANDLE manager, SC_ENUM_TYPE level, DWORD service_type,
                           DWORD service_state, uint8_t* buffer, DWORD buffer_size,
                           DWORD* bytes_needed, DWORD* services_returned, DWORD* resume_handle,
                           const char16_t* group_name) {
  if (!ReferenceHandleObject(manager)) return Fail(ERROR_INVALID_HANDLE);
  if (level != SC_ENUM_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (bytes_needed == nullptr || services_returned == nullptr ||
      (service_type & (SERVICE_WIN32 | SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) == 0 ||
      (service_state & SERVICE_STATE_ALL) == 0 || (buffer == nullptr && buffer_size != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  int64_t fault = 0;
  // Taken after the argument checks, so a refused call does not use up an armed fault.
  if (AnyApiFaults() && TakeApiFault("EnumServicesStatusEx", {}, &fault)) {
    return Fail(static_cast<DWORD>(fault));
  }
  *bytes_needed = 0;
  *services_returned = 0;
  // The handle is an index into the filtered list, so a resumed call must pass the same type and
  // state filter.
  const DWORD start = resume_handle != nullptr ? *resume_handle : 0;

  // Entries are copied, so the lock is free again before the caller's buffer is filled.
  std::vector<EmulatedService> listed;
  if (group_name == nullptr || group_name[0] == 0) {
    Database& database = TheDatabase();
    std::lock_guard<std::mutex> hold(database.lock);
    for (const auto& [name, service] : database.services) {
      if (Matches(service, service_type, service_state)) listed.push_back(service);
    }
  }

  // Records from the front, texts from the back.
  size_t front = 0;
  size_t back = buffer_size & ~size_t{1};  // texts stay aligned for their units
  size_t index = start;
  for (; index < listed.size(); ++index) {
    const EmulatedService& service = listed[index];
    const size_t need = RecordBytes(service);
    // The sizes are unsigned, so `back < front` is tested before the subtraction. The first record
    // that does not fit ends the call, even if a later one would fit; otherwise one index could
    // not describe what is left.
    if (back < front || back - front < need) break;
    const WString& display = service.displayName.empty() ? service.name : service.displayName;
    auto place = [&](const WString& text) {
      back -= (text.size() + 1) * 2;
      const char16_t terminator = 0;
      std::memcpy(buffer + back, text.data(), text.size() * 2);
      std::memcpy(buffer + back + text.size() * 2, &terminator, 2);
      return reinterpret_cast<char16_t*>(buffer + back);
    };
    // Built aside and copied in whole; the fields not set here stay zero.
    ENUM_SERVICE_STATUS_PROCESSW record{};
    record.lpServiceName = place(service.name);
    record.lpDisplayName = place(display);
    record.ServiceStatusProcess.dwServiceType = service.type;
    record.ServiceStatusProcess.dwCurrentState = service.state;
    record.ServiceStatusProcess.dwProcessId =
        service.state == SERVICE_STOPPED ? 0 : service.processId;
    std::memcpy(buffer + front, &record, sizeof(record));
    front += sizeof(record);
    ++*services_returned;
  }
  if (index < listed.size()) {
    // With a resume handle the caller goes on where this call stopped and
    // needs room for the rest; without one it asks again from the start.
    size_t rest = 0;
    for (size_t i = resume_handle != nullptr ? index : 0; i < listed.size(); ++i) {
      rest += RecordBytes(listed[i]);
    }
    *bytes_needed = static_cast<DWORD>(rest);
    if (resume_handle != nullptr) *resume_handle = static_cast<DWORD>(index);
    return Fail(ERROR_MORE_DATA);
  }
  if (resume_handle != nullptr) *resume_handle = 0;
  SetLastError(ERROR_SUCCESS);
  return true;
}

void SetEmulatedService(const EmulatedService& service) {
  Database& database = TheDatabase();
  std::lock_guard<std::mutex> hold(database.lock);
  // emplace alone would leave an entry with an equal key unchanged.
  database.services.erase(service.name);  // the new spelling of the name is kept
  database.services.emplace(service.name, service);
}

bool RemoveEmulatedService(std::u16string_view name) {
  Database& database = TheDatabase();
  std::lock_guard<std::mutex> hold(database.lock);
  // Keys are unique, so erase gives 0 or 1.
  return database.services.erase(WString(name)) != 0;
}

std::vector<EmulatedService> EmulatedServices() {
  Database& database = TheDatabase();
  std::lock_guard<std::mutex> hold(database.lock);
  std::vector<EmulatedService> out;
  out.reserve(database.services.size());
  for (const auto& [name, service] : database.services) out.push_back(service);
  return out;
}

void ResetServiceDatabase() {
  Database& database = TheDatabase();
  std::lock_guard<std::mutex> hold(database.lock);
  database.services.clear();
}

}  // namespace winemu

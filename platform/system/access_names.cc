// The access-mask name tables of OsUtils (declared in platform/system/os_utils.h). The
// rows are tried in the order given; a row matches when all its bits are
// set in the mask.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/os_utils.h"

namespace OsUtils {
namespace {

struct AccessRight {
  std::string_view name;
  std::string_view short_name;
  uint32_t bits;
};

constexpr AccessRight kProcessRights[] = {
    {"PROCESS_VM_OPERATION", "VM_OPERATION", 0x0008},
    {"PROCESS_VM_READ", "VM_READ", 0x0010},
    {"PROCESS_VM_WRITE", "VM_WRITE", 0x0020},
    {"PROCESS_DUP_HANDLE", "DUP_HANDLE", 0x0040},
    {"PROCESS_CREATE_PROCESS", "CREATE_PROCESS", 0x0080},
    {"PROCESS_CREATE_THREAD", "CREATE_THREAD", 0x0002},
    {"PROCESS_SUSPEND_RESUME", "SUSPEND_RESUME", 0x0800},
    {"PROCESS_TERMINATE", "TERMINATE", 0x0001},
    {"PROCESS_SET_SESSIONID", "SET_SESSIONID", 0x0004},
    {"PROCESS_SET_QUOTA", "SET_QUOTA", 0x0100},
    {"PROCESS_SET_INFORMATION", "SET_INFORMATION", 0x0200},
    {"PROCESS_SET_LIMITED_INFORMATION", "SET_LIMITED_INFORMATION", 0x2000},
    {"PROCESS_QUERY_INFORMATION", "QUERY_INFORMATION", 0x0400},
    {"PROCESS_QUERY_LIMITED_INFORMATION", "QUERY_LIMITED_INFORMATION", 0x1000},
};

constexpr AccessRight kThreadRights[] = {
    {"THREAD_TERMINATE", "TERMINATE", 0x0001},
    {"THREAD_SUSPEND_RESUME", "SUSPEND_RESUME", 0x0002},
    {"THREAD_RESUME", "RESUME", 0x1000},
    {"THREAD_GET_CONTEXT", "GET_CONTEXT", 0x0008},
    {"THREAD_SET_CONTEXT", "SET_CONTEXT", 0x0010},
    {"THREAD_SET_THREAD_TOKEN", "SET_THREAD_TOKEN", 0x0080},
    {"THREAD_IMPERSONATE", "IMPERSONATE", 0x0100},
    {"THREAD_DIRECT_IMPERSONATION", "DIRECT_IMPERSONATION", 0x0200},
    {"THREAD_SET_INFORMATION", "SET_INFORMATION", 0x0020},
    {"THREAD_SET_LIMITED_INFORMATION", "SET_LIMITED_INFORMATION", 0x0400},
    {"THREAD_QUERY_INFORMATION", "QUERY_INFORMATION", 0x0040},
    {"THREAD_QUERY_LIMITED_INFORMATION", "QUERY_LIMITED_INFORMATION", 0x0800},
};

constexpr AccessRight kStandardRights[] = {
    {"DELETE", "DELETE", 0x00010000},
    {"READ_CONTROL", "READ_CONTROL", 0x00020000},
    {"SYNCHRONIZE", "SYNCHRONIZE", 0x00100000},
    {"WRITE_DAC", "WRITE_DAC", 0x00040000},
    {"WRITE_OWNER", "WRITE_OWNER", 0x00080000},
    {"ACCESS_SYSTEM_SECURITY", "ACCESS_SYSTEM_SECURITY", 0x01000000},
    {"MAXIMUM_ALLOWED", "MAXIMUM_ALLOWED", 0x02000000},
    {"GENERIC_READ", "GENERIC_READ", 0x80000000},
    {"GENERIC_WRITE", "GENERIC_WRITE", 0x40000000},
    {"GENERIC_EXECUTE", "GENERIC_EXECUTE", 0x20000000},
    {"GENERIC_ALL", "GENERIC_ALL", 0x10000000},
};

constexpr uint32_t kSpecificRightsAll = 0x0000FFFF;
constexpr uint32_t kStandardRightsRequired = 0x000F0000;
constexpr uint32_t kStandardRightsAll = 0x001F0000;
constexpr uint32_t kAccessSystemSecurity = 0x01000000;
constexpr uint32_t kMaximumAllowed = 0x02000000;

bool HasAll(uint32_t mask, uint32_t bits) { return (mask & bits) == bits; }

// Names every row whose bits are all in the mask; the matched bits leave
// the mask.
template <size_t N>
std::vector<std::string> NameRows(const AccessRight (&rows)[N], uint32_t& mask, bool short_names) {
  std::vector<std::string> names;
  uint32_t matched = 0;
  for (const AccessRight& row : rows) {
    if (HasAll(mask, row.bits)) {
      names.emplace_back(short_names ? row.short_name : row.name);
      matched |= row.bits;
    }
  }
  mask &= ~matched;
  return names;
}

struct SpecificRules {
  uint32_t all_access;
  std::string_view all_name;
  uint32_t query;
  uint32_t query_limited;
};

template <size_t N>
std::vector<std::string> SpecificToNames(const AccessRight (&rows)[N], const SpecificRules& rules,
                                         uint32_t mask, uint32_t& unnamed_bits, bool short_names) {
  if (HasAll(mask, rules.all_access) || HasAll(mask, 0x001FFFFF) || (mask & kMaximumAllowed)) {
    unnamed_bits = 0;
    return {std::string(short_names ? std::string_view("ALL_ACCESS") : rules.all_name)};
  }
  if (HasAll(mask, kSpecificRightsAll)) {
    unnamed_bits = 0;
    return {"SPECIFIC_RIGHTS_ALL"};
  }
  if ((mask & kSpecificRightsAll) == 0) return StandardAccessToNames(mask, unnamed_bits);
  // Full query rights include the limited ones, which are not named again.
  uint32_t working = mask;
  if (working & rules.query) working &= ~rules.query_limited;
  std::vector<std::string> names = NameRows(rows, working, short_names);
  unnamed_bits = working;
  return names;
}

}  // namespace

std::vector<std::string> ProcessAccessToNames(uint32_t mask, uint32_t& unnamed_bits,
                                              bool short_names) {
  return SpecificToNames(kProcessRights, {0x001F0FFF, "PROCESS_ALL_ACCESS", 0x0400, 0x1000}, mask,
                         unnamed_bits, short_names);
}

std::vector<std::string> ThreadAccessToNames(uint32_t mask, uint32_t& unnamed_bits,
                                             bool short_names) {
  return SpecificToNames(kThreadRights, {0x001F03FF, "THREAD_ALL_ACCESS", 0x0040, 0x0800}, mask,
                         unnamed_bits, short_names);
}

std::vector<std::string> StandardAccessToNames(uint32_t mask, uint32_t& unnamed_bits) {
  if (mask == 0) {
    unnamed_bits = 0;
    return {"NONE"};
  }
  if (mask & kAccessSystemSecurity) {
    unnamed_bits = mask & ~kAccessSystemSecurity;
    return {"ACCESS_SYSTEM_SECURITY"};
  }
  if (HasAll(mask, kStandardRightsAll)) {
    unnamed_bits = mask & ~kStandardRightsAll;
    return {"STANDARD_RIGHTS_ALL"};
  }
  if (HasAll(mask, kStandardRightsRequired)) {
    unnamed_bits = mask & ~kStandardRightsRequired;
    return {"STANDARD_RIGHTS_REQUIRED"};
  }
  uint32_t working = mask;
  std::vector<std::string> names = NameRows(kStandardRights, working, false);
  unnamed_bits = working;
  return names;
}

}  // namespace OsUtils

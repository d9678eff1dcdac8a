/*
 * Maps a message number to its fixed English text, through a table built on first use and only
 * read afterwards. The logon events of login_feed.cc carry 1833, 1842, 1843 and 2313 as "%%"
 * values, so those rows must stay for them to be readable.
 */
#include "winemu/etw/msobjs_messages.h"

#include <unordered_map>

namespace winemu {
namespace {

// Initialisation of the local static is thread-safe, and the map is never freed, so look-ups still
// work while the process exits.
const std::unordered_map<uint32_t, const char*>& Table() {
  static const auto* table = new std::unordered_map<uint32_t, const char*>{
      {1537, "DELETE\r\n"},
      {1538, "READ_CONTROL\r\n"},
      {1539, "WRITE_DAC\r\n"},
      {1540, "WRITE_OWNER\r\n"},
      {1541, "SYNCHRONIZE\r\n"},
      {1793, "<value not set>\r\n"},
      {1794, "<never>\r\n"},
      {1832, "Identification\r\n"},
      {1833, "Impersonation\r\n"},
      {1840, "Delegation\r\n"},
      {1841, "Denied by Process Trust Label ACE\r\n"},
      {1842, "Yes\r\n"},
      {1843, "No\r\n"},
      {1844, "System\r\n"},
      {1845, "Not Available\r\n"},
      {1846, "Default\r\n"},
      {1847, "DisallowMmConfig\r\n"},
      {1848, "Off\r\n"},
      {1849, "Auto\r\n"},
      {2080, "Account Disabled\r\n"},
      {2081, "'Home Directory Required' - Disabled\r\n"},
      {2082, "'Password Not Required' - Enabled\r\n"},
      {2083, "'Temp Duplicate Account' - Disabled\r\n"},
      {2084, "'Normal Account' - Enabled\r\n"},
      {2085, "'MNS Logon Account' - Disabled\r\n"},
      {2087, "'Don't Expire Password' - Enabled\r\n"},
      {2304, "An Error occured during Logon.\r\n"},
      {2305, "The specified user account has expired.\r\n"},
      {2308, "The user has not been granted the requested logon type at this machine.\r\n"},
      {2310, "Account currently disabled.\r\n"},
      {2313, "Unknown user name or bad password.\r\n"},
      {4416, "ReadData (or ListDirectory)\r\n"},
      {4417, "WriteData (or AddFile)\r\n"},
      {4418, "AppendData (or AddSubdirectory or CreatePipeInstance)\r\n"},
      {4419, "ReadEA\r\n"},
      {4420, "WriteEA\r\n"},
      {4423, "ReadAttributes\r\n"},
      {4424, "WriteAttributes\r\n"},
  };
  return *table;
}

}  // namespace

// Takes the bare number, without "%%": 1842 gives "Yes" followed by CR LF. A null text only asks
// whether the message exists; on a miss *text keeps its old value.
bool SecurityAuditMessageText(uint32_t id, std::string* text) {
  const auto& table = Table();
  auto it = table.find(id);
  if (it == table.end()) return false;
  if (text != nullptr) *text = it->second;
  return true;
}

}  // namespace winemu

#include "winemu/system/info/internal/host_facts.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace winemu::internal {
namespace {

std::string Trim(std::string text) {
  size_t begin = 0;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  size_t end = text.size();
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                         text[end - 1] == '\r')) {
    --end;
  }
  return text.substr(begin, end - begin);
}

const char* ArmImplementerName(unsigned id) {
  switch (id) {
    case 0x41:
      return "ARM";
    case 0x42:
      return "Broadcom";
    case 0x43:
      return "Cavium";
    case 0x48:
      return "HiSilicon";
    case 0x4E:
      return "NVIDIA";
    case 0x51:
      return "Qualcomm";
    case 0x61:
      return "Apple";
    case 0x6D:
      return "Microsoft";
    case 0xC0:
      return "Ampere";
    default:
      return "ARM";
  }
}

}  // namespace

ProcessorFacts ReadProcessorFacts() {
  ProcessorFacts facts;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::string physical = "0";
  unsigned implementer = 0;
  unsigned part = 0;
  std::set<std::pair<std::string, std::string>> core_ids;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (key == "model name" && facts.name.empty())
      facts.name = value;
    else if (key == "vendor_id" && facts.vendor.empty())
      facts.vendor = value;
    else if (key == "cpu MHz" && facts.mhz == 0)
      facts.mhz = static_cast<uint32_t>(std::atof(value.c_str()));
    else if (key == "CPU implementer" && implementer == 0)
      implementer = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 0));
    else if (key == "CPU part" && part == 0)
      part = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 0));
    else if (key == "physical id")
      physical = value;
    else if (key == "core id")
      core_ids.insert({physical, value});
  }
  if (facts.vendor.empty()) facts.vendor = ArmImplementerName(implementer);
  if (facts.name.empty()) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s ARMv8 (64-bit) Processor part 0x%03X",
                  facts.vendor.c_str(), part);
    facts.name = text;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  facts.logical = online > 0 ? static_cast<uint32_t>(online) : 1;
  facts.cores = core_ids.empty() ? facts.logical : static_cast<uint32_t>(core_ids.size());
  return facts;
}

std::optional<std::string> ReadDmiField(const char* name) {
  std::ifstream in(std::string("/sys/class/dmi/id/") + name);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  line = Trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

std::string ComputerNameFromHost() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
  std::string name;
  for (const char* p = host; *p && *p != '.' && name.size() < 15; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name.push_back(ok ? c : '-');
  }
  return name.empty() ? "TARNVIK-HOST" : name;
}

bool ReadMemoryFacts(MemoryFacts* out) {
  std::ifstream in("/proc/meminfo");
  if (!in) return false;
  MemoryFacts facts;
  bool have_total = false;
  bool have_available = false;
  uint64_t free_kb = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "MemTotal:") {
      facts.total = kb * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      facts.available = kb * 1024;
      have_available = true;
    } else if (key == "MemFree:") {
      free_kb = kb;
    } else if (key == "SwapTotal:") {
      facts.swap_total = kb * 1024;
    } else if (key == "SwapFree:") {
      facts.swap_free = kb * 1024;
    } else if (key == "Committed_AS:") {
      facts.committed = kb * 1024;
    }
  }
  if (!have_total) return false;
  if (!have_available) facts.available = free_kb * 1024;
  if (facts.available > facts.total) facts.available = facts.total;
  *out = facts;
  return true;
}

bool RandomBytes16(uint8_t out[16]) {
  size_t done = 0;
  while (done < 16) {
    const ssize_t n = getrandom(out + done, 16 - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string RandomUuidText(bool upper_case) {
  uint8_t b[16] = {};
  if (!RandomBytes16(b)) {
    // No kernel randomness: fall back to the process id and an address,
    // which still differs between installations.
    const uint64_t seed = static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(&b);
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(seed >> ((i % 8) * 8));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof(text),
                upper_case ? "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                           : "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return text;
}

}  // namespace winemu::internal

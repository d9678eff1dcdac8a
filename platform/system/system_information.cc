#include "platform/system/system_information.h"

#include <string>
#include <vector>

#include "platform/system/registry/registry_lib.h"
#include "platform/system/system_facts.h"
#include "platform/volume/volume_list.h"
#include "winemu/system/info/system_info.h"

namespace System {
namespace {

constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kGigabyte = 1073741824;

const char* ArchitectureText(uint16_t architecture) {
  switch (architecture) {
    case winemu::PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64 (64-bit)";
    case winemu::PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64 (64-bit)";
    case winemu::PROCESSOR_ARCHITECTURE_INTEL:
      return "x86 (32-bit)";
    default:
      return "Unknown";
  }
}

// A narrow registry string, empty when it cannot be read.
std::string RegistryText(const char* key, const char* value) {
  std::string text;
  if (RegistryLib::GetStringValue(key, value, text) != kStatusSuccess) return std::string();
  return text;
}

}  // namespace

void WriteSystemInformation(std::ostream& out) {
  MemoryStatus memory;
  if (GetMemoryStatus(&memory) == kStatusSuccess) {
    out << "=== Memory ===\n";
    out << "Load: " << memory.memoryLoad << "%\n";
    out << "Physical: " << memory.totalPhysical / kMegabyte << " MB\n";
    out << "Available physical: " << memory.availablePhysical / kMegabyte << " MB\n";
    out << "Commit limit: " << memory.totalPageFile / kMegabyte << " MB\n";
    out << "Available commit: " << memory.availablePageFile / kMegabyte << " MB\n";
    out << "\n";
  }

  winemu::SYSTEM_INFO system;
  winemu::GetNativeSystemInfo(&system);
  out << "=== CPU ===\n";
  out << "Name: "
      << RegistryText("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString")
      << "\n";
  out << "Logical cores: " << system.dwNumberOfProcessors << "\n";
  out << "Processor Architecture: " << ArchitectureText(system.wProcessorArchitecture) << "\n";
  out << "\n";

  out << "=== Motherboard and System ===\n";
  const struct {
    const char* value;
    const char* label;
  } board[] = {
      {"BaseBoardManufacturer", "Motherboard manufacturer: "},
      {"BaseBoardProduct", "Motherboard product: "},
      {"SystemManufacturer", "System manufacturer: "},
      {"SystemProductName", "System product: "},
  };
  for (const auto& line : board) {
    const std::string text = RegistryText("HARDWARE\\DESCRIPTION\\System\\BIOS", line.value);
    if (!text.empty()) out << line.label << text << "\n";
  }
  out << "\n";

  out << "=== Drives ===\n";
  std::vector<VolumeRecord> volumes;
  (void)SystemLib::EnumerateDosDeviceMappings(&volumes);
  for (const VolumeRecord& v : volumes) {
    out << "Volume: " << v.devicePath << "\n";
    out << "\tMount Point: " << (v.mountPath.empty() ? "None" : v.mountPath) << "\n";
    out << "\tSSD: " << (IsSolidStateVolume(v.devicePath) ? "yes" : "no") << "\n";
    out << "\tTotal Space: " << v.totalBytes / kGigabyte << " GB\n";
    out << "\tFree Space: " << v.freeBytes / kGigabyte << " GB\n";
  }
  out << "\n";
}

}  // namespace System

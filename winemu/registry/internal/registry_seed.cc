// The contents of a new registry: what a Windows 11 on Arm installation
// holds at the keys the system reads, with the host's own facts where the
// host has them (computer name, processor, firmware strings) and a machine
// GUID generated once for the installation.
#include <string>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/registry/internal/registry_store.h"
#include "winemu/system/info/internal/host_facts.h"

namespace winemu::internal {
namespace {

WString W(const std::string& text) { return Wtf8ToUtf16(text); }

constexpr const char16_t* kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

void SeedVersion(RegistrySeedWriter& w) {
  const uint64_t now = GetSystemTimeAsFileTime();
  const uint32_t install_date = static_cast<uint32_t>((now - kFileTimeUnixEpoch) / 10000000ULL);
  w.SetString(kCurrentVersion, u"ProductName", u"Windows 10 Pro");
  w.SetString(kCurrentVersion, u"EditionID", u"Professional");
  w.SetString(kCurrentVersion, u"CompositionEditionID", u"Enterprise");
  w.SetString(kCurrentVersion, u"InstallationType", u"Client");
  w.SetString(kCurrentVersion, u"CurrentVersion", u"6.3");
  w.SetString(kCurrentVersion, u"CurrentBuild", u"26100");
  w.SetString(kCurrentVersion, u"CurrentBuildNumber", u"26100");
  w.SetDword(kCurrentVersion, u"CurrentMajorVersionNumber", 10);
  w.SetDword(kCurrentVersion, u"CurrentMinorVersionNumber", 0);
  w.SetDword(kCurrentVersion, u"UBR", 4061);
  w.SetString(kCurrentVersion, u"DisplayVersion", u"24H2");
  w.SetString(kCurrentVersion, u"ReleaseId", u"2009");
  w.SetString(kCurrentVersion, u"BuildBranch", u"ge_release");
  w.SetString(kCurrentVersion, u"BuildLab", u"26100.ge_release.240331-1435");
  w.SetString(kCurrentVersion, u"BuildLabEx", u"26100.1.arm64fre.ge_release.240331-1435");
  w.SetString(kCurrentVersion, u"CurrentType", u"Multiprocessor Free");
  w.SetString(kCurrentVersion, u"SystemRoot", u"C:\\Windows");
  w.SetString(kCurrentVersion, u"PathName", u"C:\\Windows");
  w.SetString(kCurrentVersion, u"RegisteredOwner", u"Tarnvik");
  w.SetString(kCurrentVersion, u"RegisteredOrganization", u"");
  w.SetDword(kCurrentVersion, u"InstallDate", install_date);
  w.SetQword(kCurrentVersion, u"InstallTime", now);
  w.CreateKey(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options");
  w.SetString(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType", u"WinNT");
}

void SeedIdentity(RegistrySeedWriter& w) {
  w.SetString(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid", W(RandomUuidText(false)));
  const WString computer = W(ComputerNameFromHost());
  w.SetString(u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
              computer);
  w.SetString(u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
              u"ComputerName", computer);
  WString host = computer;
  for (char16_t& c : host) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  const char16_t* tcpip = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  w.SetString(tcpip, u"Hostname", host);
  w.SetString(tcpip, u"NV Hostname", host);
  w.SetString(tcpip, u"Domain", u"");
}

void SeedHardware(RegistrySeedWriter& w) {
  const ProcessorFacts cpu = ReadProcessorFacts();
  for (uint32_t i = 0; i < cpu.logical; ++i) {
    const WString key = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + W(std::to_string(i));
    w.SetString(key, u"ProcessorNameString", W(cpu.name));
    w.SetString(key, u"VendorIdentifier", W(cpu.vendor));
    w.SetString(key, u"Identifier", u"ARMv8 (64-bit) Family 8");
    if (cpu.mhz != 0) w.SetDword(key, u"~MHz", cpu.mhz);
  }
  const char16_t* bios = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
  w.CreateKey(bios);
  const struct {
    const char* dmi;
    const char16_t* value;
  } fields[] = {
      {"board_vendor", u"BaseBoardManufacturer"},
      {"board_name", u"BaseBoardProduct"},
      {"board_version", u"BaseBoardVersion"},
      {"sys_vendor", u"SystemManufacturer"},
      {"product_name", u"SystemProductName"},
      {"product_family", u"SystemFamily"},
      {"product_version", u"SystemVersion"},
      {"product_sku", u"SystemSKU"},
      {"bios_vendor", u"BIOSVendor"},
      {"bios_version", u"BIOSVersion"},
      {"bios_date", u"BIOSReleaseDate"},
  };
  for (const auto& field : fields) {
    if (auto text = ReadDmiField(field.dmi)) w.SetString(bios, field.value, W(*text));
  }
  w.SetString(u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
              u"PROCESSOR_ARCHITECTURE", u"ARM64");
  w.SetString(u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
              u"NUMBER_OF_PROCESSORS", W(std::to_string(cpu.logical)));
}

void SeedConfiguration(RegistrySeedWriter& w) {
  w.SetDword(u"SYSTEM\\CurrentControlSet\\Control\\Lsa", u"LsaPid", 1024);
  uint8_t boot_id_bytes[16] = {};
  (void)RandomBytes16(boot_id_bytes);
  w.SetDword(
      u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory "
      u"Management\\PrefetchParameters",
      u"BootId", 1 + (boot_id_bytes[0] % 64));
  w.SetString(u"SYSTEM\\CurrentControlSet\\Control\\EarlyLaunch", u"BackupPath",
              u"%SystemRoot%\\ELAMBKUP", 2 /* REG_EXPAND_SZ */);
  w.CreateKey(u"SYSTEM\\CurrentControlSet\\Control\\FilterManager");
  w.CreateKey(u"SYSTEM\\CurrentControlSet\\Services");
  w.SetString(u"SOFTWARE\\Microsoft\\PowerShell\\3\\PowerShellEngine", u"PowerShellVersion",
              u"5.1.26100.1");
  w.SetString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Appx", u"PackageRoot",
              u"C:\\Program Files\\WindowsApps");
  w.CreateKey(u"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting");
  w.CreateKey(u"SOFTWARE\\Microsoft\\Security Center\\Feature");
  w.CreateKey(u"SOFTWARE\\WOW6432Node");
  w.CreateKey(u"SAM");
  w.CreateKey(u"SECURITY");
}

}  // namespace

void SeedRegistry(RegistrySeedWriter& writer) {
  SeedVersion(writer);
  SeedIdentity(writer);
  SeedHardware(writer);
  SeedConfiguration(writer);
}

}  // namespace winemu::internal

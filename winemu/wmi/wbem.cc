/*
 * Answers WMI queries from facts about the running system. A locator connects to a namespace and
 * yields a Services object, whose ExecQuery parses the text, obtains the class through
 * GetWmiClass, filters its rows and copies the selected cells into class objects held by an
 * enumerator. Classes from the built-in catalogue are filled anew on each lookup, while
 * definitions given to SetWmiClass take precedence over them. Those definitions and the UUID
 * source are the shared state, guarded by one mutex; query results are private copies that later
 * changes do not reach.
 */
#include "winemu/wmi/wbem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volume_info.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/registry/registry.h"
#include "winemu/system/info/internal/host_facts.h"
#include "winemu/system/info/system_info.h"
#include "winemu/wmi/internal/wql.h"

namespace winemu {

// This and the following factories set the kind together with the one field that belongs to it.
// The two must agree, because comparison and conversion choose the field to read from the kind or
// the property type.
WmiCell WmiCell::Text(WString value) {
  WmiCell cell;
  cell.kind = Kind::kText;
  cell.text = std::move(value);
  return cell;
}
WmiCell WmiCell::Boolean(bool value) {
  WmiCell cell;
  cell.kind = Kind::kBoolean;
  cell.boolean = value;
  return cell;
}
WmiCell WmiCell::Signed(int64_t value) {
  WmiCell cell;
  cell.kind = Kind::kSigned;
  cell.sint = value;
  return cell;
}
WmiCell WmiCell::Unsigned(uint64_t value) {
  WmiCell cell;
  cell.kind = Kind::kUnsigned;
  cell.uint = value;
  return cell;
}
WmiCell WmiCell::Real(double value) {
  WmiCell cell;
  cell.kind = Kind::kReal;
  cell.real = value;
  return cell;
}
WmiCell WmiCell::TextArray(std::vector<WString> values) {
  WmiCell cell;
  cell.kind = Kind::kTextArray;
  cell.items = std::move(values);
  return cell;
}

namespace {

using internal::SameName;

// Process-wide overrides; hold lock for any access to the other two fields.
struct Emulation {
  std::mutex lock;
  std::map<WString, WmiClass> replaced;  // upper-case name -> class
  // Unset means the system's usual path. An empty string means that no firmware source is read at
  // all.
  std::optional<std::string> uuid_source;
};

// The object is created on first use, which the language makes thread-safe, and is never
// destroyed, so threads still running at process exit can go on using it.
Emulation& GetEmulation() {
  static Emulation* emulation = new Emulation;
  return *emulation;
}

// Must fold exactly as SameName compares, or a class would be found in the catalogue under a
// spelling that misses its replacement.
WString UpperName(WStringView name) {
  WString out(name);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return out;
}

// Returns true when an injected fault should end the call, with its code in hr; otherwise hr is
// left alone. The cheap check for any faults at all comes first.
bool Faulted(const char* call, const std::string& subject, HRESULT* hr) {
  int64_t code = 0;
  if (!AnyApiFaults() || !TakeApiFault(call, subject, &code)) return false;
  *hr = static_cast<HRESULT>(code);
  return true;
}

WString W(const std::string& text) { return Utf8ToUtf16(text); }

// Keeps an unknown value apart from empty text: a missing fact becomes a NULL cell, which IS NULL
// finds and comparisons skip.
WmiCell TextOrNull(const std::optional<std::string>& text) {
  return text ? WmiCell::Text(W(*text)) : WmiCell::Null();
}

// A CIM date-time "yyyymmddHHMMSS.mmmmmm+000" of a Unix time (UTC) and its
// microseconds.
WString CimDateTime(int64_t unix_seconds, int64_t microseconds = 0) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  // The broken-down time has to be UTC because the text always ends in the offset +000. Zero
  // seconds give "19700101000000.000000+000".
  gmtime_r(&t, &parts);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d.%06d+000", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(microseconds));
  return W(text);
}

int64_t NowUnixSeconds() {
  // File times count units of 100 nanoseconds, so 10,000,000 of them make a second, and the epoch
  // constant moves the start to 1970.
  return static_cast<int64_t>((GetSystemTimeAsFileTime() - kFileTimeUnixEpoch) / 10000000ULL);
}

// The boot time every creation time counts from, in microseconds since 1970.
int64_t BootUnixMicroseconds() {
  const uint64_t boot = internal::BootTimeAsFileTime();
  // With no boot time to read, the uptime in milliseconds is taken from the current time. That
  // result is less exact, because the current time is cut to whole seconds first.
  if (boot == 0) return NowUnixSeconds() * 1000000 - static_cast<int64_t>(GetTickCount64()) * 1000;
  // Ten units of 100 nanoseconds make one microsecond.
  return static_cast<int64_t>((boot - kFileTimeUnixEpoch) / 10);
}

// Reads a string value of the local machine hive. Failures of every sort give empty text, so
// callers cannot tell a missing value from an empty one.
WString RegistryText(const char16_t* key, const char16_t* name) {
  char16_t text[512] = {};
  // The size is in bytes, not characters: 1024 for this buffer. A value that does not fit makes
  // the call fail.
  DWORD size = sizeof(text);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return WString();
  }
  return WString(text);
}

// Tries the firmware's UUID first, then one kept in a file, then creates that file. Returns 36
// characters, or an empty string when all of this fails.
std::string ReadSmbiosUuid() {
  std::optional<std::string> source;
  {
    // Copies the setting and lets go of the lock before touching any file.
    Emulation& e = GetEmulation();
    std::lock_guard<std::mutex> hold(e.lock);
    source = e.uuid_source;
  }
  const std::string path = source ? *source : "/sys/class/dmi/id/product_uuid";
  if (!path.empty()) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
      std::string uuid;
      for (char c : line) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        uuid.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      }
      // 32 hexadecimal digits and 4 hyphens make 36 characters. The length is the whole test; the
      // characters themselves are not checked.
      if (uuid.size() == 36) return uuid;
    }
  }
  // No readable firmware UUID: one generated for this installation, kept
  // under the sandbox root so that every process and every start agree.
  const std::string dir = SandboxRoot() + "/Windows/System32/config";
  const std::string kept = dir + "/smbios-uuid";
  // The second round serves a process that lost the race to create the file: its link() fails, and
  // it then reads the winner's UUID instead of using its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(kept);
    std::string line;
    if (in && std::getline(in, line) && line.size() >= 36) return line.substr(0, 36);
    // Creates each directory on the path in turn: for "/a/b" first "/a", then "/a/b". Those that
    // already exist make mkdir fail, which is ignored; a real problem shows when the file is
    // opened.
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    }
    const std::string fresh = internal::RandomUuidText(true) + "\n";
    // The process id keeps processes that start together from writing to the same temporary file.
    const std::string temp = kept + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) break;
    // A short write counts as failure and is never linked, so readers do not see a partial UUID
    // under the final name.
    const bool written =
        write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size());
    close(fd);
    // link() creates the file only when no other process made it first.
    const bool linked = written && link(temp.c_str(), kept.c_str()) == 0;
    // Removes the temporary name in either case. After a successful link the data lives on under
    // the kept name.
    unlink(temp.c_str());
    // Cuts off the newline that was added for the file.
    if (linked) return fresh.substr(0, 36);
  }
  return std::string();
}

// Builds the caption from the registry's product name, with a default when there is none.
WString ProductCaption(uint32_t build) {
  WString name = RegistryText(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName");
  if (name.empty()) name = u"Windows 10 Pro";
  const size_t at = name.find(u"Windows 10");
  // Builds from 22000 on are Windows 11, though the registry name may still say 10. Offset 9 is
  // the final digit of "Windows 10", so "Windows 10 Pro" becomes "Microsoft Windows 11 Pro".
  if (build >= 22000 && at != WString::npos) name[at + 9] = u'1';
  return u"Microsoft " + name;
}

// ---- The catalogue -------------------------------------------------------------

void AddRow(WmiClass* c, std::vector<std::pair<WmiProperty, WmiCell>> cells) {
  // The first row defines the columns unless the class has declared them already. Cells are later
  // found by position, so every row must list its properties in the same order.
  if (c->properties.empty()) {
    for (const auto& [property, cell] : cells) c->properties.push_back(property);
  }
  std::vector<WmiCell> row;
  for (auto& [property, cell] : cells) row.push_back(std::move(cell));
  c->rows.push_back(std::move(row));
}

void ClassOperatingSystem(WmiClass* c) {
  OSVERSIONINFOEXA version;
  // GetVersionExA needs the size set beforehand; it tells the call that this is the extended
  // structure, the one with wProductType.
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExA(&version);
  internal::MemoryFacts memory;
  internal::ReadMemoryFacts(&memory);
  const WString computer = RegistryText(
      u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName");
  // Stays 0 when the value is missing, and InstallDate then shows the start of 1970.
  uint32_t install_date = 0;
  DWORD size = sizeof(install_date);
  RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
               u"InstallDate", RRF_RT_REG_DWORD, nullptr, &install_date, &size);
  uint32_t processes = 0;
  if (FILE* dir = std::fopen("/proc/loadavg", "r")) {
    unsigned a = 0, b = 0;
    double x, y, z;
    // The fourth field has the form running/total: "0.10 0.05 0.01 1/123" yields 123. The count
    // remains 0 if the file cannot be opened or does not match.
    if (std::fscanf(dir, "%lf %lf %lf %u/%u", &x, &y, &z, &a, &b) == 5) processes = b;
    std::fclose(dir);
  }
  const std::string v = std::to_string(version.dwMajorVersion) + "." +
                        std::to_string(version.dwMinorVersion) + "." +
                        std::to_string(version.dwBuildNumber);
  // Memory is divided by 1024 here, whereas ClassComputerSystem reports the undivided total. The
  // boot time is split into seconds and leftover microseconds: 5250000 becomes 5 and 250000.
  AddRow(c, {
                {{u"Caption", CIM_STRING}, WmiCell::Text(ProductCaption(version.dwBuildNumber))},
                {{u"BuildNumber", CIM_STRING},
                 WmiCell::Text(W(std::to_string(version.dwBuildNumber)))},
                {{u"Version", CIM_STRING}, WmiCell::Text(W(v))},
                {{u"OSArchitecture", CIM_STRING}, WmiCell::Text(u"ARM 64-bit Processor")},
                {{u"CSName", CIM_STRING}, WmiCell::Text(computer)},
                {{u"Manufacturer", CIM_STRING}, WmiCell::Text(u"Microsoft Corporation")},
                {{u"OSType", CIM_UINT16}, WmiCell::Unsigned(18)},
                {{u"ProductType", CIM_UINT32}, WmiCell::Unsigned(version.wProductType)},
                {{u"SystemDrive", CIM_STRING}, WmiCell::Text(u"C:")},
                {{u"WindowsDirectory", CIM_STRING}, WmiCell::Text(u"C:\\Windows")},
                {{u"SystemDirectory", CIM_STRING}, WmiCell::Text(u"C:\\Windows\\system32")},
                {{u"TotalVisibleMemorySize", CIM_UINT64}, WmiCell::Unsigned(memory.total / 1024)},
                {{u"FreePhysicalMemory", CIM_UINT64}, WmiCell::Unsigned(memory.available / 1024)},
                {{u"LastBootUpTime", CIM_DATETIME},
                 WmiCell::Text(CimDateTime(BootUnixMicroseconds() / 1000000,
                                           BootUnixMicroseconds() % 1000000))},
                {{u"InstallDate", CIM_DATETIME}, WmiCell::Text(CimDateTime(install_date))},
                {{u"NumberOfProcesses", CIM_UINT32}, WmiCell::Unsigned(processes)},
                {{u"Primary", CIM_BOOLEAN}, WmiCell::Boolean(true)},
                {{u"MUILanguages", CIM_STRING | CIM_FLAG_ARRAY}, WmiCell::TextArray({u"en-US"})},
            });
}

void ClassComputerSystem(WmiClass* c) {
  const WString computer = RegistryText(
      u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName");
  const WString domain =
      RegistryText(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"Domain");
  const internal::ProcessorFacts cpu = internal::ReadProcessorFacts();
  internal::MemoryFacts memory;
  internal::ReadMemoryFacts(&memory);
  // A domain in the registry decides membership, and four properties follow from it together.
  // Without one, Domain and Workgroup both read WORKGROUP and DomainRole is 0; with one, Workgroup
  // is NULL and DomainRole is 1.
  const bool joined = !domain.empty();
  AddRow(c,
         {
             {{u"Name", CIM_STRING}, WmiCell::Text(computer)},
             {{u"Domain", CIM_STRING}, WmiCell::Text(joined ? domain : u"WORKGROUP")},
             {{u"Workgroup", CIM_STRING}, joined ? WmiCell::Null() : WmiCell::Text(u"WORKGROUP")},
             {{u"PartOfDomain", CIM_BOOLEAN}, WmiCell::Boolean(joined)},
             {{u"DomainRole", CIM_UINT16}, WmiCell::Unsigned(joined ? 1 : 0)},
             {{u"Manufacturer", CIM_STRING},
              TextOrNull(internal::ReadDmiField("sys_vendor").value_or("Tarnvik"))},
             {{u"Model", CIM_STRING},
              TextOrNull(internal::ReadDmiField("product_name").value_or("Virtual Machine"))},
             {{u"NumberOfProcessors", CIM_UINT32}, WmiCell::Unsigned(1)},
             {{u"NumberOfLogicalProcessors", CIM_UINT32}, WmiCell::Unsigned(cpu.logical)},
             {{u"TotalPhysicalMemory", CIM_UINT64}, WmiCell::Unsigned(memory.total)},
             {{u"SystemType", CIM_STRING}, WmiCell::Text(u"ARM64-based PC")},
             {{u"UserName", CIM_STRING}, WmiCell::Null()},
         });
}

void ClassComputerSystemProduct(WmiClass* c) {
  // An empty result means that no UUID could be read or stored, and is reported as NULL. The
  // firmware fields below get no substitutes either, unlike Manufacturer and Model in
  // ClassComputerSystem.
  const std::string uuid = ReadSmbiosUuid();
  AddRow(c, {
                {{u"UUID", CIM_STRING}, uuid.empty() ? WmiCell::Null() : WmiCell::Text(W(uuid))},
                {{u"Name", CIM_STRING}, TextOrNull(internal::ReadDmiField("product_name"))},
                {{u"Vendor", CIM_STRING}, TextOrNull(internal::ReadDmiField("sys_vendor"))},
                {{u"Version", CIM_STRING}, TextOrNull(internal::ReadDmiField("product_version"))},
                {{u"IdentifyingNumber", CIM_STRING},
                 TextOrNull(internal::ReadDmiField("product_serial"))},
                {{u"SKUNumber", CIM_STRING}, TextOrNull(internal::ReadDmiField("product_sku"))},
            });
}

void ClassBios(WmiClass* c) {
  const std::optional<std::string> version = internal::ReadDmiField("bios_version");
  WmiCell release = WmiCell::Null();
  if (auto date = internal::ReadDmiField("bios_date")) {
    unsigned month = 0, day = 0, year = 0;
    // The firmware writes the month first: "12/31/1999" becomes "19991231000000.000000+000". Text
    // that does not yield three numbers leaves the release date NULL.
    if (std::sscanf(date->c_str(), "%u/%u/%u", &month, &day, &year) == 3) {
      char text[64];
      std::snprintf(text, sizeof(text), "%04u%02u%02u000000.000000+000", year, month, day);
      release = WmiCell::Text(W(text));
    }
  }
  AddRow(c,
         {
             {{u"Manufacturer", CIM_STRING}, TextOrNull(internal::ReadDmiField("bios_vendor"))},
             {{u"Name", CIM_STRING}, TextOrNull(version)},
             {{u"SMBIOSBIOSVersion", CIM_STRING}, TextOrNull(version)},
             {{u"Version", CIM_STRING}, TextOrNull(version)},
             {{u"SerialNumber", CIM_STRING}, TextOrNull(internal::ReadDmiField("product_serial"))},
             {{u"ReleaseDate", CIM_DATETIME}, release},
             {{u"BIOSVersion", CIM_STRING | CIM_FLAG_ARRAY},
              version ? WmiCell::TextArray({W(*version)}) : WmiCell::Null()},
         });
}

// Reports the machine as one processor holding all cores, which matches NumberOfProcessors = 1 in
// ClassComputerSystem. Change the two together.
void ClassProcessor(WmiClass* c) {
  const internal::ProcessorFacts cpu = internal::ReadProcessorFacts();
  AddRow(c, {
                {{u"DeviceID", CIM_STRING}, WmiCell::Text(u"CPU0")},
                {{u"Name", CIM_STRING}, WmiCell::Text(W(cpu.name))},
                {{u"Manufacturer", CIM_STRING}, WmiCell::Text(W(cpu.vendor))},
                {{u"NumberOfCores", CIM_UINT32}, WmiCell::Unsigned(cpu.cores)},
                {{u"NumberOfLogicalProcessors", CIM_UINT32}, WmiCell::Unsigned(cpu.logical)},
                {{u"Architecture", CIM_UINT16}, WmiCell::Unsigned(PROCESSOR_ARCHITECTURE_ARM64)},
                {{u"AddressWidth", CIM_UINT16}, WmiCell::Unsigned(64)},
                {{u"DataWidth", CIM_UINT16}, WmiCell::Unsigned(64)},
                {{u"MaxClockSpeed", CIM_UINT32}, WmiCell::Unsigned(cpu.mhz)},
                {{u"CurrentClockSpeed", CIM_UINT32}, WmiCell::Unsigned(cpu.mhz)},
                {{u"Status", CIM_STRING}, WmiCell::Text(u"OK")},
            });
}

// The defaults matter: when a query about a volume fails, its fields stay empty or 0 and the
// volume is still listed.
struct VolumeFacts {
  std::string guid_path;
  std::string mount;  // first mount path, or empty
  std::string file_system;
  uint64_t total = 0;
  uint64_t free = 0;
  DWORD serial = 0;
};

std::vector<VolumeFacts> ReadVolumes() {
  std::vector<VolumeFacts> out;
  char name[300];
  HANDLE find = FindFirstVolumeA(name, sizeof(name));
  if (find == INVALID_HANDLE_VALUE) return out;
  // The find call has already delivered the first volume name, so the body runs before the next
  // one is requested.
  do {
    VolumeFacts v;
    v.guid_path = name;
    char paths[300] = {};
    DWORD returned = 0;
    // The call returns a list of strings, each ended by a NUL. Assigning the buffer as a C string
    // keeps just the first path.
    if (GetVolumePathNamesForVolumeNameA(name, paths, sizeof(paths), &returned)) v.mount = paths;
    char fs[64] = {};
    GetVolumeInformationA(name, nullptr, 0, &v.serial, nullptr, nullptr, fs, sizeof(fs));
    v.file_system = fs;
    GetDiskFreeSpaceExA(name, nullptr, &v.total, &v.free);
    out.push_back(v);
  } while (FindNextVolumeA(find, name, sizeof(name)));
  // Reached only with a valid handle; the early return above has nothing to close.
  FindVolumeClose(find);
  return out;
}

WString SerialText(DWORD serial) {
  char text[16];
  // Pads to eight digits, so 0x1A2B is shown as "00001A2B". ClassVolume gives the same serial as a
  // plain number.
  std::snprintf(text, sizeof(text), "%08X", serial);
  return W(text);
}

void ClassLogicalDisk(WmiClass* c) {
  // Declared before any row exists, so that a system without lettered volumes still accepts
  // queries naming these properties and answers with no rows. The order must match the cells
  // passed to AddRow below, which leaves this list as it is.
  c->properties = {
      {u"DeviceID", CIM_STRING},  {u"Name", CIM_STRING},       {u"Description", CIM_STRING},
      {u"DriveType", CIM_UINT32}, {u"FileSystem", CIM_STRING}, {u"Size", CIM_UINT64},
      {u"FreeSpace", CIM_UINT64}, {u"VolumeName", CIM_STRING}, {u"VolumeSerialNumber", CIM_STRING}};
  for (const VolumeFacts& v : ReadVolumes()) {
    // Keeps drive roots such as "C:\", three characters with a colon in the middle. Volumes
    // mounted on a folder or not at all are left to ClassVolume.
    if (v.mount.size() != 3 || v.mount[1] != ':') continue;
    const WString drive = W(v.mount.substr(0, 2));
    AddRow(c, {
                  {{u"DeviceID", CIM_STRING}, WmiCell::Text(drive)},
                  {{u"Name", CIM_STRING}, WmiCell::Text(drive)},
                  {{u"Description", CIM_STRING}, WmiCell::Text(u"Local Fixed Disk")},
                  {{u"DriveType", CIM_UINT32}, WmiCell::Unsigned(3)},
                  {{u"FileSystem", CIM_STRING}, WmiCell::Text(W(v.file_system))},
                  {{u"Size", CIM_UINT64}, WmiCell::Unsigned(v.total)},
                  {{u"FreeSpace", CIM_UINT64}, WmiCell::Unsigned(v.free)},
                  {{u"VolumeName", CIM_STRING}, WmiCell::Text(u"")},
                  {{u"VolumeSerialNumber", CIM_STRING}, WmiCell::Text(SerialText(v.serial))},
              });
  }
}

// Lists every volume that was found, lettered or not. The columns are declared first for the same
// reason as in ClassLogicalDisk, and the order must match here too.
void ClassVolume(WmiClass* c) {
  c->properties = {
      {u"DeviceID", CIM_STRING},    {u"Name", CIM_STRING},         {u"DriveLetter", CIM_STRING},
      {u"Label", CIM_STRING},       {u"FileSystem", CIM_STRING},   {u"Capacity", CIM_UINT64},
      {u"FreeSpace", CIM_UINT64},   {u"DriveType", CIM_UINT32},    {u"SerialNumber", CIM_UINT32},
      {u"BootVolume", CIM_BOOLEAN}, {u"SystemVolume", CIM_BOOLEAN}};
  for (const VolumeFacts& v : ReadVolumes()) {
    const bool lettered = v.mount.size() == 3 && v.mount[1] == ':';
    // Name falls back to the volume's GUID path when nothing is mounted, and DriveLetter is NULL
    // for volumes without a letter.
    AddRow(c,
           {
               {{u"DeviceID", CIM_STRING}, WmiCell::Text(W(v.guid_path))},
               {{u"Name", CIM_STRING}, WmiCell::Text(W(v.mount.empty() ? v.guid_path : v.mount))},
               {{u"DriveLetter", CIM_STRING},
                lettered ? WmiCell::Text(W(v.mount.substr(0, 2))) : WmiCell::Null()},
               {{u"Label", CIM_STRING}, WmiCell::Null()},
               {{u"FileSystem", CIM_STRING}, WmiCell::Text(W(v.file_system))},
               {{u"Capacity", CIM_UINT64}, WmiCell::Unsigned(v.total)},
               {{u"FreeSpace", CIM_UINT64}, WmiCell::Unsigned(v.free)},
               {{u"DriveType", CIM_UINT32}, WmiCell::Unsigned(3)},
               {{u"SerialNumber", CIM_UINT32}, WmiCell::Unsigned(v.serial)},
               {{u"BootVolume", CIM_BOOLEAN}, WmiCell::Boolean(v.mount == "C:\\")},
               {{u"SystemVolume", CIM_BOOLEAN}, WmiCell::Boolean(false)},
           });
  }
}

struct CatalogueEntry {
  const char16_t* name;
  void (*fill)(WmiClass*);
};
// To add a class, write a fill function and enter it here. The spelling in this table is the one
// results and fault subjects carry, however the query wrote the name.
constexpr CatalogueEntry kCatalogue[] = {
    {u"Win32_OperatingSystem", ClassOperatingSystem},
    {u"Win32_ComputerSystem", ClassComputerSystem},
    {u"Win32_ComputerSystemProduct", ClassComputerSystemProduct},
    {u"Win32_BIOS", ClassBios},
    {u"Win32_Processor", ClassProcessor},
    {u"Win32_LogicalDisk", ClassLogicalDisk},
    {u"Win32_Volume", ClassVolume},
};

// ---- Objects -----------------------------------------------------------------

HRESULT CellToVariant(const WmiCell& cell, CIMTYPE type, VARIANT* out) {
  // Overwrites the VARIANT without freeing what it held, so callers should pass one that owns
  // nothing. A string or array stored here belongs to the caller, who frees it with VariantClear.
  VariantInit(out);
  if (cell.kind == WmiCell::Kind::kNull) {
    out->vt = VT_NULL;
    return S_OK;
  }
  // Must be tested before the switch, which compares the whole type value and would send a type
  // with the array flag to its default branch.
  if (type & CIM_FLAG_ARRAY) {
    auto* array = new SAFEARRAY;
    for (const WString& item : cell.items) {
      array->elements.push_back(SysAllocStringLen(item.data(), static_cast<uint32_t>(item.size())));
    }
    out->vt = VT_ARRAY | VT_BSTR;
    out->parray = array;
    return S_OK;
  }
  auto as_signed = [&]() -> int64_t {
    switch (cell.kind) {
      case WmiCell::Kind::kSigned:
        return cell.sint;
      case WmiCell::Kind::kUnsigned:
        // Values of 2^63 and above turn negative here, which is why CIM_UINT64 reads the unsigned
        // field directly.
        return static_cast<int64_t>(cell.uint);
      case WmiCell::Kind::kBoolean:
        return cell.boolean ? 1 : 0;
      case WmiCell::Kind::kReal:
        return static_cast<int64_t>(cell.real);
      default:
        return 0;
    }
  };
  auto set_text = [&](const WString& text) {
    out->vt = VT_BSTR;
    // Copies by length, so embedded NULs survive.
    out->bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  };
  // The property's type, not the cell's kind, picks the VARIANT type, following WMI's automation
  // mapping. Text types take the cell's text field whatever its kind, so such a property needs a
  // cell made by Text.
  switch (type) {
    case CIM_STRING:
    case CIM_DATETIME:
    case CIM_REFERENCE:
      set_text(cell.text);
      break;
    case CIM_BOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = (cell.kind == WmiCell::Kind::kBoolean ? cell.boolean : as_signed() != 0)
                         ? VARIANT_TRUE
                         : VARIANT_FALSE;
      break;
    case CIM_UINT8:
      out->vt = VT_UI1;
      out->bVal = static_cast<uint8_t>(as_signed());
      break;
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16:
      // Signed 8-bit values are widened to 16 bits as well.
      out->vt = VT_I2;
      out->iVal = static_cast<int16_t>(as_signed());
      break;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
      out->vt = VT_I4;
      // Keeps the low 32 bits as they are: an unsigned 4294967295 arrives as -1, and the reader
      // must cast it back to unsigned. A CIM_UINT16 value always fits without a change of sign.
      out->lVal = static_cast<int32_t>(static_cast<uint32_t>(as_signed()));
      break;
    case CIM_SINT64:
      // 64-bit integers travel as decimal text, so clients receive a BSTR and have to parse it.
      set_text(W(std::to_string(as_signed())));
      break;
    case CIM_UINT64:
      set_text(W(std::to_string(
          cell.kind == WmiCell::Kind::kUnsigned ? cell.uint : static_cast<uint64_t>(as_signed()))));
      break;
    case CIM_REAL32:
      out->vt = VT_R4;
      out->fltVal = static_cast<float>(cell.real);
      break;
    case CIM_REAL64:
      out->vt = VT_R8;
      out->dblVal = cell.real;
      break;
    default:
      // A type without a mapping yields NULL and still succeeds.
      out->vt = VT_NULL;
      break;
  }
  return S_OK;
}

// One result row. The properties and cells run in parallel, so both vectors must have the same
// length. All members are const, which lets several threads read an object without a lock.
class ClassObject : public IWbemClassObject {
 public:
  ClassObject(WString class_name, std::vector<WmiProperty> properties, std::vector<WmiCell> cells)
      : class_name_(std::move(class_name)),
        properties_(std::move(properties)),
        cells_(std::move(cells)) {}

  // Finds the property by name in any case. Every output is optional, and none is written when the
  // name is unknown or a fault strikes.
  HRESULT Get(const char16_t* name, long /*flags*/, VARIANT* value, CIMTYPE* type,
              long* flavor) override {
    if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
    for (size_t i = 0; i < properties_.size(); ++i) {
      if (!SameName(properties_[i].name, name)) continue;
      HRESULT hr = S_OK;
      // The subject uses the declared spelling, as in "Win32_BIOS.Name", and the check comes after
      // the lookup, so an unknown name gives WBEM_E_NOT_FOUND even with a fault set.
      if (Faulted("Get", Utf16ToUtf8(class_name_ + u"." + properties_[i].name), &hr)) return hr;
      if (type) *type = properties_[i].type;
      if (flavor) *flavor = 0;
      if (value) CellToVariant(cells_[i], properties_[i].type, value);
      return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
  }

  HRESULT GetNames(const char16_t* /*qualifier_name*/, long /*flags*/, VARIANT* /*qualifier_value*/,
                   SAFEARRAY** names) override {
    if (names == nullptr) return WBEM_E_INVALID_PARAMETER;
    HRESULT hr = S_OK;
    if (Faulted("GetNames", Utf16ToUtf8(class_name_), &hr)) return hr;
    // Holds the names of the selected properties in query order. The caller owns the array and its
    // strings, and frees both with SafeArrayDestroy.
    auto* array = new SAFEARRAY;
    for (const WmiProperty& p : properties_) {
      array->elements.push_back(
          SysAllocStringLen(p.name.data(), static_cast<uint32_t>(p.name.size())));
    }
    *names = array;
    return WBEM_S_NO_ERROR;
  }

 private:
  const WString class_name_;
  const std::vector<WmiProperty> properties_;
  const std::vector<WmiCell> cells_;
};

// Holds one reference to each object not yet handed out. Next passes that reference to the caller,
// so the destructor releases just the remainder, starting at next_.
class Enumerator : public IEnumWbemClassObject {
 public:
  explicit Enumerator(std::vector<IWbemClassObject*> objects) : objects_(std::move(objects)) {}
  ~Enumerator() override {
    for (size_t i = next_; i < objects_.size(); ++i) objects_[i]->Release();
  }

  HRESULT Next(long /*timeout*/, ULONG count, IWbemClassObject** objects,
               ULONG* returned) override {
    if (objects == nullptr || returned == nullptr) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    ULONG given = 0;
    while (given < count && next_ < objects_.size()) objects[given++] = objects_[next_++];
    *returned = given;
    // A short batch is reported as WBEM_S_FALSE, yet it can still hold objects. With three rows
    // and a count of 2, the first call gives 2 and WBEM_S_NO_ERROR, the second gives 1 and
    // WBEM_S_FALSE. The timeout is ignored since all rows exist already.
    return given == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::mutex lock_;
  std::vector<IWbemClassObject*> objects_;
  size_t next_ = 0;
};

// Has no state of its own; each query stands alone.
class Services : public IWbemServices {
 public:
  // The checks run in a fixed order: language, syntax, injected fault, class, then property names.
  // A fault can therefore be set for a class that does not exist. Once the arguments are accepted,
  // a failure leaves the enumerator null.
  HRESULT ExecQuery(const char16_t* language, const char16_t* query, long /*flags*/,
                    void* /*context*/, IEnumWbemClassObject** enumerator) override {
    if (enumerator == nullptr || query == nullptr || language == nullptr) {
      return WBEM_E_INVALID_PARAMETER;
    }
    *enumerator = nullptr;
    if (!SameName(language, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    internal::WqlQuery parsed;
    if (!internal::ParseWql(query, &parsed)) return WBEM_E_INVALID_QUERY;
    HRESULT hr = S_OK;
    if (Faulted("ExecQuery", Utf16ToUtf8(parsed.class_name), &hr)) return hr;
    // A private copy for this query, so the rows need no lock while they are filtered.
    WmiClass source;
    if (!GetWmiClass(parsed.class_name, &source)) return WBEM_E_INVALID_CLASS;
    auto index_of = [&](const WString& name) -> int {
      for (size_t i = 0; i < source.properties.size(); ++i) {
        if (SameName(source.properties[i].name, name)) return static_cast<int>(i);
      }
      return -1;
    };
    // Column positions in the order the query named them; an empty property list stands for SELECT
    // *.
    std::vector<int> selected;
    if (parsed.properties.empty()) {
      for (size_t i = 0; i < source.properties.size(); ++i) selected.push_back(static_cast<int>(i));
    } else {
      for (const WString& name : parsed.properties) {
        const int i = index_of(name);
        if (i < 0) return WBEM_E_INVALID_QUERY;
        // A repeated property is kept once: "SELECT Name, name" gives one column.
        if (std::find(selected.begin(), selected.end(), i) == selected.end()) selected.push_back(i);
      }
    }
    if (parsed.where) {
      std::vector<WString> named;
      internal::ConditionProperties(*parsed.where, &named);
      // Names in the condition are checked before any row is read, so an unknown one fails the
      // query even when the class has no rows.
      for (const WString& name : named) {
        if (index_of(name) < 0) return WBEM_E_INVALID_QUERY;
      }
    }
    std::vector<WmiProperty> properties;
    for (int i : selected) properties.push_back(source.properties[static_cast<size_t>(i)]);
    std::vector<IWbemClassObject*> objects;
    for (const auto& row : source.rows) {
      if (parsed.where &&
          !internal::EvaluateCondition(*parsed.where, [&](const WString& name) -> const WmiCell* {
            const int i = index_of(name);
            // Rows may be shorter than the property list, for instance in a definition given to
            // SetWmiClass. A missing cell then counts as NULL in the condition.
            return i < 0 || static_cast<size_t>(i) >= row.size() ? nullptr
                                                                 : &row[static_cast<size_t>(i)];
          })) {
        continue;
      }
      std::vector<WmiCell> cells;
      for (int i : selected) {
        // Pads short rows with a default cell, keeping the cells parallel to the properties as
        // ClassObject requires.
        cells.push_back(static_cast<size_t>(i) < row.size() ? row[static_cast<size_t>(i)]
                                                            : WmiCell());
      }
      // Carries the class's own spelling of its name rather than the query's. The reference the
      // object starts with goes to the enumerator.
      objects.push_back(new ClassObject(source.name, properties, std::move(cells)));
    }
    *enumerator = new Enumerator(std::move(objects));
    return WBEM_S_NO_ERROR;
  }
};

class Locator : public IWbemLocator {
 public:
  HRESULT ConnectServer(const char16_t* network_resource, const char16_t* /*user*/,
                        const char16_t* /*password*/, const char16_t* /*locale*/,
                        long /*security_flags*/, const char16_t* /*authority*/, void* /*context*/,
                        IWbemServices** services) override {
    if (services == nullptr || network_resource == nullptr) return WBEM_E_INVALID_PARAMETER;
    *services = nullptr;
    HRESULT hr = S_OK;
    // The fault subject is the namespace exactly as the client wrote it, and it is looked up
    // before the namespace is judged.
    if (Faulted("ConnectServer", Utf16ToUtf8(network_resource), &hr)) return hr;
    // Two spellings are accepted, in any case: with and without the local machine prefix. A path
    // with forward slashes is refused.
    if (!SameName(network_resource, u"ROOT\\CIMV2") &&
        !SameName(network_resource, u"\\\\.\\ROOT\\CIMV2")) {
      return WBEM_E_INVALID_NAMESPACE;
    }
    *services = new Services;
    return WBEM_S_NO_ERROR;
  }
};

}  // namespace

// The caller receives the locator's single reference and must release it.
IWbemLocator* CreateWbemLocator() { return new Locator; }

// Looks for a replaced definition first, then in the catalogue, ignoring case in both. When it
// returns false, the output is unchanged.
bool GetWmiClass(WStringView name, WmiClass* out) {
  {
    Emulation& e = GetEmulation();
    // The lock has to be gone before a fill function runs: ClassComputerSystemProduct ends up in
    // ReadSmbiosUuid, which takes this same non-recursive mutex and would deadlock.
    std::lock_guard<std::mutex> hold(e.lock);
    auto it = e.replaced.find(UpperName(name));
    if (it != e.replaced.end()) {
      *out = it->second;
      return true;
    }
  }
  for (const CatalogueEntry& entry : kCatalogue) {
    if (SameName(entry.name, name)) {
      *out = WmiClass();
      out->name = entry.name;
      // Runs on every lookup, so free space, memory and similar values are current for each query.
      entry.fill(out);
      return true;
    }
  }
  return false;
}

// Stores a copy that replaces a catalogue class of the same name or adds a new class. A second
// definition under the same name, in whatever case, overwrites the first.
void SetWmiClass(const WmiClass& definition) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.replaced[UpperName(definition.name)] = definition;
}

// A path replaces the firmware file, an empty string skips it in favour of the kept UUID, and no
// value restores the default.
void SetSmbiosUuidSource(const std::optional<std::string>& path) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.uuid_source = path;
}

// Drops both overrides, so catalogue classes are visible again. The UUID file under the sandbox
// root stays, as do results already handed out.
void ResetWmiEmulation() {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.replaced.clear();
  e.uuid_source.reset();
}

}  // namespace winemu

// The API-call injection tool.
#include "winemu/etw/api_inject_tool.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "winemu/base/clock.h"
#include "winemu/etw/api_providers.h"
#include "winemu/etw/etw_injection.h"
#include "winemu/etw/providers.h"
#include "winemu/etw/tdh.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/processes/processes.h"
#include "winemu/processes/system_process.h"

namespace winemu {
namespace {

// The device object and connection of the injected events: kernel-looking
// values of no real object.
constexpr uint64_t kDeviceObject = 0xFFFF8A0C12340000ull;
constexpr uint64_t kDriverObject = 0xFFFF8A0C0FED0000ull;

std::string Utf16Bytes(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

EtwEmitRecord Header(uint16_t id, uint8_t level, const ApiInjectionFacts& facts) {
  EtwEmitRecord record;
  record.descriptor.Id = id;
  record.descriptor.Level = level;
  record.processId = facts.pid;
  record.threadId = facts.tid;
  record.processStartKey = facts.startKey;
  record.stack = facts.stack;
  return record;
}

std::string Payload(const GUID& provider, uint16_t id, const EtwFieldValues& values) {
  EtwEventSchema schema;
  if (!FindApiProviderSchema(provider, id, 0, &schema)) return {};
  return EtwSchemaPayload(schema, values);
}

void Add(std::vector<ApiInjection>& out, const GUID& provider, EtwEmitRecord record) {
  out.push_back({provider, std::move(record)});
}

// A remote allocation of read-write-execute memory in the target.
void ThreatIntel(const ApiInjectionFacts& f, std::vector<ApiInjection>& out) {
  EtwFieldValues v;
  v.numbers[u"CallingProcessId"] = f.pid;
  v.numbers[u"CallingProcessCreateTime"] = static_cast<uint64_t>(f.createTime);
  v.numbers[u"CallingProcessStartKey"] = f.startKey;
  v.numbers[u"CallingThreadId"] = f.tid;
  v.numbers[u"TargetProcessId"] = f.targetPid;
  v.numbers[u"TargetProcessCreateTime"] = static_cast<uint64_t>(f.targetCreateTime);
  v.numbers[u"TargetProcessStartKey"] = f.targetStartKey;
  v.numbers[u"OriginalProcessId"] = f.pid;
  v.numbers[u"OriginalProcessCreateTime"] = static_cast<uint64_t>(f.createTime);
  v.numbers[u"OriginalProcessStartKey"] = f.startKey;
  v.numbers[u"BaseAddress"] = 0x1F0000000ull;
  v.numbers[u"RegionSize"] = 0x1000;
  v.numbers[u"AllocationType"] = 0x3000;  // MEM_COMMIT | MEM_RESERVE
  v.numbers[u"ProtectionMask"] = 0x40;    // PAGE_EXECUTE_READWRITE
  EtwEmitRecord record = Header(1, 4, f);
  record.userData = Payload(kThreatIntelProvider, 1, v);
  Add(out, kThreatIntelProvider, std::move(record));
}

// SetWindowsHookEx of a low-level keyboard hook.
void Win32k(const ApiInjectionFacts& f, std::vector<ApiInjection>& out) {
  EtwFieldValues v;
  v.numbers[u"FilterType"] = 13;  // WH_KEYBOARD_LL
  v.texts[u"pstrLib"] = u"C:\\Tools\\inputhook.dll";
  v.numbers[u"offPfn"] = 0x1010;
  v.numbers[u"pfnFilterProc"] = f.address;
  v.numbers[u"ReturnValue"] = 0x2A0145;
  EtwEmitRecord record = Header(1002, 4, f);
  record.userData = Payload(kWin32kProvider, 1002, v);
  Add(out, kWin32kProvider, std::move(record));
}

// A client's connect to the CIMV2 namespace, written by the WMI service.
void Wmi(const ApiInjectionFacts& f, std::vector<ApiInjection>& out) {
  EtwFieldValues v;
  v.texts[u"CorrelationId"] = u"{7C3D2F10-5A4B-4C1E-9F00-6B2E8D4A1C33}";
  v.numbers[u"GroupOperationId"] = 41;
  v.numbers[u"OperationId"] = 42;
  v.texts[u"Operation"] = u"IWbemServices::Connect";
  v.texts[u"ClientMachine"] = u"LOCALHOST";
  v.texts[u"ClientMachineFQDN"] = u"localhost";
  v.texts[u"User"] = u"NT AUTHORITY\\SYSTEM";
  v.numbers[u"ClientProcessId"] = f.pid;
  v.numbers[u"ClientProcessCreationTime"] = static_cast<uint64_t>(f.createTime);
  v.texts[u"NamespaceName"] = u"\\\\.\\root\\cimv2";
  v.numbers[u"IsLocal"] = 1;
  EtwEmitRecord record = Header(kWmiOperationEvent, 4, f);
  record.stack.clear();
  record.userData = Payload(kWmiActivityProvider, kWmiOperationEvent, v);
  Add(out, kWmiActivityProvider, std::move(record));
}

std::string Ipv4Sockaddr(const uint8_t (&address)[4], uint16_t port) {
  std::string s(16, '\0');
  const uint16_t family = 2;
  std::memcpy(&s[0], &family, 2);
  s[2] = static_cast<char>(port >> 8);
  s[3] = static_cast<char>(port & 0xFF);
  std::memcpy(&s[4], address, 4);
  return s;
}

// A connect request with its caller's stack, and its completion in the
// System context; the Tcb and the activity id join them.
void TcpIp(const ApiInjectionFacts& f, std::vector<ApiInjection>& out) {
  constexpr uint8_t kLocal[4] = {127, 0, 0, 1};
  constexpr uint8_t kRemote[4] = {127, 0, 0, 1};
  const uint64_t tcb = 0xFFFF8A0C00000000ull | (uint64_t{f.pid} << 8);
  const uint16_t port = static_cast<uint16_t>(40000 + f.pid % 20000);
  EtwFieldValues v;
  v.bytes[u"LocalAddress"] = Ipv4Sockaddr(kLocal, port);
  v.bytes[u"RemoteAddress"] = Ipv4Sockaddr(kRemote, 8443);
  v.numbers[u"Tcb"] = tcb;
  EtwEmitRecord request = Header(kTcpConnectRequestEvent, 4, f);
  request.userData = Payload(kTcpIpProvider, kTcpConnectRequestEvent, v);
  std::memcpy(&request.activityId, &tcb, sizeof tcb);
  Add(out, kTcpIpProvider, std::move(request));
  v.numbers[u"ProcessId"] = f.pid;
  EtwEmitRecord done = Header(kTcpConnectedEvent, 4, f);
  done.processId = kSystemPid;
  done.threadId = 0;
  done.processStartKey = 0;
  done.stack.clear();
  done.userData = Payload(kTcpIpProvider, kTcpConnectedEvent, v);
  std::memcpy(&done.activityId, &tcb, sizeof tcb);
  Add(out, kTcpIpProvider, std::move(done));
}

// A device the driver creates, then a control request to it.
void Device(const ApiInjectionFacts& f, std::vector<ApiInjection>& out) {
  EtwFieldValues created;
  created.numbers[u"DriverObject"] = kDriverObject;
  created.texts[u"DeviceName"] = u"\\Device\\TarnvikDemo";
  created.numbers[u"DeviceType"] = 0x22;  // FILE_DEVICE_UNKNOWN
  created.numbers[u"DeviceObject"] = kDeviceObject;
  EtwEmitRecord device = Header(kAstDeviceCreatedEvent, 4, f);
  device.processId = kSystemPid;
  device.threadId = 0;
  device.processStartKey = 0;
  device.stack.clear();
  device.userData = Payload(kAttackSurfaceProvider, kAstDeviceCreatedEvent, created);
  Add(out, kAttackSurfaceProvider, std::move(device));
  EtwFieldValues ioctl;
  ioctl.numbers[u"DriverObject"] = kDriverObject;
  ioctl.numbers[u"DeviceObject"] = kDeviceObject;
  ioctl.numbers[u"IoControlCode"] = 0x222004;
  EtwEmitRecord request = Header(kAstIoctlCalledEvent, 4, f);
  request.userData = Payload(kAttackSurfaceProvider, kAstIoctlCalledEvent, ioctl);
  Add(out, kAttackSurfaceProvider, std::move(request));
}

// A PowerShell script block scanned before it runs.
void Amsi(const ApiInjectionFacts& f, std::vector<ApiInjection>& out) {
  const std::u16string content = u"Get-Process | Where-Object { $_.CPU -gt 100 }";
  EtwFieldValues v;
  v.numbers[u"session"] = 0x5A17;
  v.numbers[u"scanResult"] = 1;
  v.texts[u"appname"] =
      u"PowerShell_C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe_10.0.26100.1";
  v.texts[u"contentname"] = u"C:\\Tools\\report.ps1";
  v.numbers[u"contentsize"] = content.size() * 2;
  v.numbers[u"originalsize"] = content.size() * 2;
  v.bytes[u"content"] = Utf16Bytes(content);
  std::string hash(32, '\0');
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<char>(0x30 + i);
  v.bytes[u"hash"] = hash;
  EtwEmitRecord record = Header(kAmsiScanBufferEvent, 4, f);
  record.userData = Payload(kAmsiProvider, kAmsiScanBufferEvent, v);
  Add(out, kAmsiProvider, std::move(record));
}

// A subtree search for users.
void Ldap(const ApiInjectionFacts& f, std::vector<ApiInjection>& out) {
  EtwEmitRecord record = Header(30, 4, f);
  record.stack.clear();
  record.userData = EtwPayload()
                        .U32(2)
                        .Wide(u"(&(objectCategory=person)(objectClass=user))")
                        .Wide(u"DC=corp,DC=example")
                        .Wide(u"name;memberOf;sAMAccountName")
                        .U32(f.pid)
                        .data();
  Add(out, kLdapClientProvider, std::move(record));
}

// The start key and creation time of a running process; false when it
// cannot be read.
bool ReadProcessFacts(uint32_t pid, uint64_t* start_key, int64_t* create_time) {
  const HANDLE process = OpenProcess(0x1000 /* PROCESS_QUERY_LIMITED_INFORMATION */, false, pid);
  if (process == nullptr) return false;
  std::vector<uint64_t> buffer(512);
  DWORD returned = 0;
  const NTSTATUS status = QueryProcessTelemetryIdInformation(
      process, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &returned);
  CloseHandle(process);
  if (status != STATUS_SUCCESS) return false;
  PROCESS_TELEMETRY_ID_INFORMATION info{};
  std::memcpy(&info, buffer.data(), sizeof info);
  *start_key = info.ProcessStartKey;
  *create_time = static_cast<int64_t>(info.CreateTime);
  return true;
}

// The tool's own return addresses, innermost first, without this frame.
__attribute__((noinline)) std::vector<uint64_t> OwnStack() {
  void* frames[16];
  const int count = backtrace(frames, 16);
  std::vector<uint64_t> stack;
  for (int i = 1; i < count && stack.size() < 6; ++i) {
    stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  return stack;
}

bool KnownKind(const std::string& kind) {
  for (const char* known : kApiInjectionKinds) {
    if (kind == known) return true;
  }
  return false;
}

}  // namespace

std::vector<ApiInjection> ApiInjectionRecords(const std::string& kind,
                                              const ApiInjectionFacts& facts) {
  EnsureApiProviderSchemas();
  std::vector<ApiInjection> out;
  if (kind == "ti") ThreatIntel(facts, out);
  if (kind == "win32k") Win32k(facts, out);
  if (kind == "wmi") Wmi(facts, out);
  if (kind == "tcpip") TcpIp(facts, out);
  if (kind == "device") Device(facts, out);
  if (kind == "amsi") Amsi(facts, out);
  if (kind == "ldap") Ldap(facts, out);
  return out;
}

int ApiInjectToolMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const auto usage = [&] {
    err << "usage: tarnvik-inject-api SOCKET KIND [--pid N] [--target-pid N]\n"
        << "  KIND: ti, win32k, wmi, tcpip, device, amsi or ldap\n";
    return 2;
  };
  if (argc < 3 || !KnownKind(argv[2])) return usage();
  ApiInjectionFacts facts;
  facts.pid = static_cast<uint32_t>(::getpid());
  facts.tid = GetCurrentThreadId();
  facts.targetPid = static_cast<uint32_t>(::getppid());
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[++i], &end, 10);
    if (end == nullptr || *end != '\0' || value == 0 || value > 0xFFFFFFFFul) return usage();
    if (option == "--pid") {
      facts.pid = static_cast<uint32_t>(value);
      facts.tid = facts.pid;
    } else if (option == "--target-pid") {
      facts.targetPid = static_cast<uint32_t>(value);
    } else {
      return usage();
    }
  }
  if (!ReadProcessFacts(facts.pid, &facts.startKey, &facts.createTime)) {
    err << "no running process " << facts.pid << "\n";
    return 1;
  }
  if (!ReadProcessFacts(facts.targetPid, &facts.targetStartKey, &facts.targetCreateTime)) {
    err << "no running process " << facts.targetPid << "\n";
    return 1;
  }
  facts.address = reinterpret_cast<uintptr_t>(&ApiInjectToolMain);
  facts.stack = OwnStack();
  const std::vector<ApiInjection> events = ApiInjectionRecords(argv[2], facts);
  bool all = true;
  for (const ApiInjection& event : events) {
    EtwInjectionAnswer answer;
    const DWORD sent = EtwInjectEvent(argv[1], event.provider, event.record, &answer);
    if (sent != ERROR_SUCCESS) {
      err << "cannot reach " << argv[1] << " (error " << sent << ")\n";
      return 1;
    }
    out << EtwGuidText(event.provider) << " " << event.record.descriptor.Id << ": status "
        << answer.status << ", " << answer.sessions << " session(s)\n";
    all = all && answer.status == 0 && answer.sessions > 0;
  }
  return all ? 0 : 1;
}

}  // namespace winemu

// The schemas of the kernel and API providers.
#include "winemu/etw/api_providers.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace winemu {
namespace {

constexpr char16_t kThreatIntelName[] = u"Microsoft-Windows-Threat-Intelligence";
constexpr char16_t kKernelAuditApiName[] = u"Microsoft-Windows-Kernel-Audit-API-Calls";
constexpr char16_t kTcpIpName[] = u"Microsoft-Windows-TCPIP";
constexpr char16_t kAttackSurfaceName[] = u"AttackSurfaceMonitor";
constexpr char16_t kAmsiName[] = u"Microsoft-Antimalware-Scan-Interface";
constexpr char16_t kWmiName[] = u"Microsoft-Windows-WMI-Activity";
constexpr char16_t kThreadPoolName[] = u"Thread Pool";
constexpr char16_t kWin32kName[] = u"Microsoft-Windows-Win32k";

EtwSchemaProperty Prop(std::u16string name, uint16_t in_type, uint16_t length = 0) {
  EtwSchemaProperty p;
  p.name = std::move(name);
  p.inType = in_type;
  p.length = length;
  return p;
}
EtwSchemaProperty U8(std::u16string name) { return Prop(std::move(name), TDH_INTYPE_UINT8, 1); }
EtwSchemaProperty U16(std::u16string name) { return Prop(std::move(name), TDH_INTYPE_UINT16, 2); }
EtwSchemaProperty U32(std::u16string name) { return Prop(std::move(name), TDH_INTYPE_UINT32, 4); }
EtwSchemaProperty U64(std::u16string name) { return Prop(std::move(name), TDH_INTYPE_UINT64, 8); }
EtwSchemaProperty Ptr(std::u16string name) { return Prop(std::move(name), TDH_INTYPE_POINTER, 8); }
EtwSchemaProperty Time(std::u16string name) {
  return Prop(std::move(name), TDH_INTYPE_FILETIME, 8);
}

// A process block: id, create time, start key, the two signature levels
// and the protection (six properties).
void ProcessBlock(std::vector<EtwSchemaProperty>& out, const std::u16string& who) {
  out.push_back(U32(who + u"ProcessId"));
  out.push_back(Time(who + u"ProcessCreateTime"));
  out.push_back(U64(who + u"ProcessStartKey"));
  out.push_back(U8(who + u"ProcessSignatureLevel"));
  out.push_back(U8(who + u"ProcessSectionSignatureLevel"));
  out.push_back(U8(who + u"ProcessProtection"));
}

// Caller (0-5), calling thread (6, 7), target (8-13).
std::vector<EtwSchemaProperty> CallerAndTarget() {
  std::vector<EtwSchemaProperty> out;
  ProcessBlock(out, u"Calling");
  out.push_back(U32(u"CallingThreadId"));
  out.push_back(Time(u"CallingThreadCreateTime"));
  ProcessBlock(out, u"Target");
  return out;
}

// The same behind an operation status (the read/write and suspension
// events: caller 1-6, thread 7, 8, target 9-14).
std::vector<EtwSchemaProperty> StatusCallerAndTarget() {
  std::vector<EtwSchemaProperty> out{U32(u"OperationStatus")};
  for (EtwSchemaProperty& p : CallerAndTarget()) out.push_back(std::move(p));
  return out;
}

struct Registered {
  GUID provider;
  EtwEventSchema schema;
};

std::vector<Registered>& Table() {
  static std::vector<Registered>* table = new std::vector<Registered>();
  return *table;
}

void Add(const GUID& provider, uint16_t id, uint8_t version,
         std::vector<EtwSchemaProperty> properties, std::u16string task = {},
         std::u16string event_name = {}) {
  EtwEventSchema schema;
  schema.id = id;
  schema.version = version;
  schema.taskName = std::move(task);
  schema.eventName = std::move(event_name);
  schema.properties = std::move(properties);
  Table().push_back({provider, schema});
}

void ThreatIntelSchemas() {
  const GUID& ti = kThreatIntelProvider;
  for (uint16_t base : {uint16_t{0}, uint16_t{20}}) {
    // Allocation (1, 6) and protection change (2, 7).
    for (uint16_t id : {uint16_t(base + 1), uint16_t(base + 6)}) {
      auto p = CallerAndTarget();
      ProcessBlock(p, u"Original");
      p.push_back(Ptr(u"BaseAddress"));
      p.push_back(Ptr(u"RegionSize"));
      p.push_back(U32(u"AllocationType"));
      p.push_back(U32(u"ProtectionMask"));
      Add(ti, id, 0, std::move(p), u"KERNEL_THREATINT_TASK_ALLOCVM");
    }
    for (uint16_t id : {uint16_t(base + 2), uint16_t(base + 7)}) {
      auto p = CallerAndTarget();
      ProcessBlock(p, u"Original");
      p.push_back(Ptr(u"BaseAddress"));
      p.push_back(Ptr(u"RegionSize"));
      p.push_back(U32(u"ProtectionMask"));
      p.push_back(U32(u"LastProtectionMask"));
      Add(ti, id, 0, p, u"KERNEL_THREATINT_TASK_PROTECTVM");
      p.push_back(Ptr(u"VadAllocationBase"));
      p.push_back(U32(u"VadAllocationProtect"));
      p.push_back(U32(u"VadRegionType"));
      p.push_back(Ptr(u"VadRegionSize"));
      p.push_back(U32(u"VadCommitSize"));
      p.push_back(U32(u"VadMmfName"));
      p.push_back(U32(u"TargetAddressProtection"));
      p.push_back(Ptr(u"TargetAddress"));
      Add(ti, id, 1, std::move(p), u"KERNEL_THREATINT_TASK_PROTECTVM");
    }
    // Section mapping (3, 8).
    for (uint16_t id : {uint16_t(base + 3), uint16_t(base + 8)}) {
      auto p = CallerAndTarget();
      p.push_back(Ptr(u"BaseAddress"));
      p.push_back(Ptr(u"ViewSize"));
      p.push_back(U32(u"AllocationType"));
      p.push_back(U32(u"ProtectionMask"));
      Add(ti, id, 0, std::move(p), u"KERNEL_THREATINT_TASK_MAPVIEW");
    }
    // APC queueing (4) and SetThreadContext (5).
    {
      auto p = CallerAndTarget();
      p.push_back(U32(u"TargetThreadId"));
      p.push_back(Time(u"TargetThreadCreateTime"));
      ProcessBlock(p, u"Original");
      p.push_back(U8(u"TargetThreadAlertable"));
      p.push_back(Ptr(u"ApcRoutine"));
      p.push_back(Ptr(u"ApcArgument1"));
      p.push_back(Ptr(u"ApcArgument2"));
      p.push_back(Ptr(u"ApcArgument3"));
      Add(ti, uint16_t(base + 4), 0, std::move(p), u"KERNEL_THREATINT_TASK_QUEUEUSERAPC");
    }
    {
      auto p = CallerAndTarget();
      p.push_back(U32(u"TargetThreadId"));
      p.push_back(U32(u"ContextFlags"));
      Add(ti, uint16_t(base + 5), 0, std::move(p), u"KERNEL_THREATINT_TASK_SETTHREADCONTEXT");
    }
  }
  // Reads and writes of another process's memory.
  for (uint16_t id : {uint16_t{12}, uint16_t{13}, uint16_t{14}}) {
    auto p = StatusCallerAndTarget();
    p.push_back(Ptr(u"BaseAddress"));
    p.push_back(Ptr(u"BytesCopied"));
    Add(ti, id, 0, std::move(p), u"KERNEL_THREATINT_TASK_READWRITEVM");
  }
  // Thread suspension and resumption, process suspension to thawing.
  for (uint16_t id : {uint16_t{15}, uint16_t{16}}) {
    auto p = StatusCallerAndTarget();
    p.push_back(U32(u"TargetThreadId"));
    p.push_back(Time(u"TargetThreadCreateTime"));
    Add(ti, id, 0, std::move(p), u"KERNEL_THREATINT_TASK_SUSPENDRESUME_THREAD");
  }
  for (uint16_t id = 17; id <= 20; ++id) {
    Add(ti, id, 0, StatusCallerAndTarget(), u"KERNEL_THREATINT_TASK_SUSPENDRESUME_PROCESS");
  }
  // Ids the agent does not build records of.
  for (uint16_t id : {uint16_t{9}, uint16_t{10}, uint16_t{11}, uint16_t{32}, uint16_t{34}}) {
    Add(ti, id, 0, CallerAndTarget());
  }
  Add(ti, 31, 0,
      {U16(u"DriverNameLength"), Prop(u"DriverName", TDH_INTYPE_UNICODESTRING),
       U16(u"DeviceNameLength"), Prop(u"DeviceName", TDH_INTYPE_UNICODESTRING)},
      u"KERNEL_THREATINT_TASK_DRIVER_DEVICE");
  {
    auto p = CallerAndTarget();
    ProcessBlock(p, u"Original");
    p.push_back(U32(u"PreviousTokenImpersonationLevel"));
    p.push_back(Prop(u"PreviousTokenUser", TDH_INTYPE_SID));
    p.push_back(U32(u"PreviousTokenIntegrityLevel"));
    p.push_back(U32(u"PreviousTokenType"));
    p.push_back(U32(u"PreviousTokenIsElevated"));
    p.push_back(U32(u"CurrentTokenType"));
    p.push_back(U32(u"CurrentTokenImpersonationLevel"));
    p.push_back(Prop(u"CurrentTokenUser", TDH_INTYPE_SID));
    p.push_back(U32(u"CurrentTokenIsElevated"));
    p.push_back(U32(u"CurrentTokenSessionId"));
    p.push_back(U32(u"CurrentTokenIntegrityLevel"));
    Add(ti, 33, 0, std::move(p), u"KERNEL_THREATINT_TASK_IMPERSONATION");
  }
}

void KernelAuditApiSchemas() {
  const GUID& api = kKernelAuditApiProvider;
  Add(api, 4, 0, {U32(u"ReturnCode")});
  Add(api, 5, 0, {U32(u"TargetProcessId"), U32(u"DesiredAccess"), U32(u"ReturnCode")});
  Add(api, 6, 0,
      {U32(u"TargetProcessId"), U32(u"TargetThreadId"), U32(u"DesiredAccess"), U32(u"ReturnCode")});
  for (uint16_t id : {uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{7}}) {
    Add(api, id, 0, {U32(u"TargetProcessId"), U32(u"ReturnCode")});
  }
}

EtwSchemaProperty LengthOf(std::u16string name, uint16_t length_index) {
  EtwSchemaProperty p = Prop(std::move(name), TDH_INTYPE_BINARY);
  p.flags = PropertyParamLength;
  p.length = length_index;
  return p;
}

void TcpIpSchemas() {
  const GUID& tcp = kTcpIpProvider;
  for (uint16_t id : {kTcpConnectedEvent, kTcpConnectFailedEvent}) {
    Add(tcp, id, 0,
        {U32(u"LocalAddressLength"), LengthOf(u"LocalAddress", 0), U32(u"RemoteAddressLength"),
         LengthOf(u"RemoteAddress", 2), U32(u"Status"), U32(u"ProcessId"), U32(u"Compartment"),
         Ptr(u"Tcb")},
        id == kTcpConnectedEvent ? u"TcpConnectTcbComplete" : u"TcpConnectTcbFailure");
  }
  Add(tcp, kTcpConnectRequestEvent, 0,
      {U32(u"LocalAddressLength"), LengthOf(u"LocalAddress", 0), U32(u"RemoteAddressLength"),
       LengthOf(u"RemoteAddress", 2), U32(u"NewState"), U32(u"RexmitCount"), Ptr(u"Tcb")},
      u"TcpRequestConnect");
}

void AttackSurfaceSchemas() {
  const GUID& ast = kAttackSurfaceProvider;
  Add(ast, kAstDeviceCreatedEvent, 0,
      {Ptr(u"DriverObject"), Prop(u"DeviceName", TDH_INTYPE_UNICODESTRING), U32(u"DeviceType"),
       U32(u"DeviceCharacteristics"), Ptr(u"DeviceObject")},
      {}, u"Ast.DeviceCreated");
  Add(ast, kAstDeviceSddlChangedEvent, 0,
      {Ptr(u"DriverObject"), Ptr(u"DeviceObject"),
       Prop(u"&DeviceSecurityDescriptor", TDH_INTYPE_UNICODESTRING)},
      {}, u"Ast.DeviceSDDLChanged");
  Add(ast, kAstIoctlCalledEvent, 0,
      {Ptr(u"DriverObject"), Ptr(u"DeviceObject"), U32(u"IoControlCode")}, {}, u"Ast.IoctlCalled");
}

void AmsiSchemas() {
  EtwSchemaProperty hash = Prop(u"hash", TDH_INTYPE_BINARY, 32);
  Add(kAmsiProvider, kAmsiScanBufferEvent, 0,
      {U64(u"session"), U8(u"scanStatus"), U32(u"scanResult"),
       Prop(u"appname", TDH_INTYPE_UNICODESTRING), Prop(u"contentname", TDH_INTYPE_UNICODESTRING),
       U32(u"contentsize"), U32(u"originalsize"), LengthOf(u"content", 5), hash,
       U8(u"contentFiltered")});
}

EtwSchemaProperty Text(std::u16string name) {
  return Prop(std::move(name), TDH_INTYPE_UNICODESTRING);
}

void WmiSchemas() {
  Add(kWmiActivityProvider, kWmiOperationEvent, 0,
      {Text(u"CorrelationId"), U32(u"GroupOperationId"), U32(u"OperationId"), Text(u"Operation"),
       Text(u"ClientMachine"), Text(u"ClientMachineFQDN"), Text(u"User"), U32(u"ClientProcessId"),
       U64(u"ClientProcessCreationTime"), Text(u"NamespaceName"), U32(u"IsLocal")});
  Add(kWmiActivityProvider, kWmiBindingEvent, 0,
      {Text(u"Namespace"), Text(u"ESS"), Text(u"CONSUMER"), Text(u"PossibleCause")});
}

void ThreadPoolSchemas() {
  for (uint16_t id : {kTpAllocWorkEvent, kTpCallbackStartEvent}) {
    Add(kThreadPoolProvider, id, 0,
        {Ptr(u"PoolId"), Ptr(u"TaskId"), Ptr(u"CallbackFunction"), Ptr(u"CallbackContext"),
         Ptr(u"SubProcessTag")});
  }
}

void Win32kSchemas() {
  Add(kWin32kProvider, 1001, 0,
      {U32(u"ReturnValue"),
       U16(u"UsagePage"),
       U16(u"Usage"),
       U32(u"Flags"),
       Ptr(u"hwndTarget"),
       Ptr(u"ThreadStartAddress"),
       Time(u"ThreadCreateTime"),
       U32(u"ThreadId"),
       U32(u"cWindows"),
       U32(u"cVisWindows"),
       U64(u"ThreadInfoFlags"),
       U32(u"ProcessId"),
       Time(u"ProcessCreateTime"),
       U64(u"ProcessStartKey"),
       Text(u"ThreadStartAddressMappedModuleName"),
       U32(u"ThreadStartAddressVadQueryResult"),
       Ptr(u"ThreadStartAddressVadAllocationBase"),
       U32(u"ThreadStartAddressVadAllocationProtect"),
       U32(u"ThreadStartAddressVadRegionType"),
       Ptr(u"ThreadStartAddressVadRegionSize"),
       U32(u"ThreadStartAddressVadProtect")});
  Add(kWin32kProvider, 1002, 0,
      {U32(u"FilterType"), Text(u"pstrLib"), Ptr(u"offPfn"), Ptr(u"pfnFilterProc"),
       Ptr(u"ReturnValue")});
  Add(kWin32kProvider, 1003, 0,
      {U32(u"PID"), U32(u"MsSinceLastKeyEvent"), U32(u"BackgroundCallCount")});
}

const char16_t* NameOf(const GUID& provider) {
  if (std::memcmp(&provider, &kWin32kProvider, sizeof provider) == 0) return kWin32kName;
  if (std::memcmp(&provider, &kThreadPoolProvider, sizeof provider) == 0) return kThreadPoolName;
  if (std::memcmp(&provider, &kWmiActivityProvider, sizeof provider) == 0) return kWmiName;
  if (std::memcmp(&provider, &kAmsiProvider, sizeof provider) == 0) return kAmsiName;
  if (std::memcmp(&provider, &kAttackSurfaceProvider, sizeof provider) == 0) {
    return kAttackSurfaceName;
  }
  if (std::memcmp(&provider, &kThreatIntelProvider, sizeof provider) == 0) return kThreatIntelName;
  if (std::memcmp(&provider, &kKernelAuditApiProvider, sizeof provider) == 0) {
    return kKernelAuditApiName;
  }
  return kTcpIpName;
}

void RegisterAll() {
  ThreatIntelSchemas();
  KernelAuditApiSchemas();
  TcpIpSchemas();
  AttackSurfaceSchemas();
  AmsiSchemas();
  WmiSchemas();
  ThreadPoolSchemas();
  Win32kSchemas();
  for (const Registered& r : Table()) EtwRegisterSchema(r.provider, NameOf(r.provider), r.schema);
}

}  // namespace

void EnsureApiProviderSchemas() {
  static std::once_flag once;
  std::call_once(once, RegisterAll);
}

bool FindApiProviderSchema(const GUID& provider, uint16_t id, uint8_t version,
                           EtwEventSchema* out) {
  EnsureApiProviderSchemas();
  for (const Registered& r : Table()) {
    if (r.schema.id == id && r.schema.version == version &&
        std::memcmp(&r.provider, &provider, sizeof provider) == 0) {
      *out = r.schema;
      return true;
    }
  }
  return false;
}

std::string EtwSchemaPayload(const EtwEventSchema& schema, const EtwFieldValues& values,
                             size_t count) {
  EtwFieldValues v = values;
  for (const EtwSchemaProperty& p : schema.properties) {
    if ((p.flags & PropertyParamLength) != 0 && p.length < schema.properties.size()) {
      const std::u16string& length_name = schema.properties[p.length].name;
      auto found = v.bytes.find(p.name);
      if (v.numbers.count(length_name) == 0) {
        v.numbers[length_name] = found == v.bytes.end() ? 0 : found->second.size();
      }
    }
  }
  EtwPayload payload;
  const size_t top = schema.topLevelCount == 0 ? schema.properties.size() : schema.topLevelCount;
  for (size_t i = 0; i < top && i < count; ++i) {
    const EtwSchemaProperty& p = schema.properties[i];
    const auto number = v.numbers.find(p.name);
    const uint64_t n = number == v.numbers.end() ? 0 : number->second;
    switch (p.inType) {
      case TDH_INTYPE_UNICODESTRING: {
        const auto text = v.texts.find(p.name);
        payload.Wide(text == v.texts.end() ? std::u16string() : text->second);
        break;
      }
      case TDH_INTYPE_ANSISTRING: {
        const auto text = v.bytes.find(p.name);
        payload.Ansi(text == v.bytes.end() ? std::string() : text->second);
        break;
      }
      case TDH_INTYPE_BINARY:
      case TDH_INTYPE_SID: {
        const auto bytes = v.bytes.find(p.name);
        if (bytes != v.bytes.end()) payload.Raw(bytes->second.data(), bytes->second.size());
        break;
      }
      default:
        if (p.length == 1) {
          payload.U8(static_cast<uint8_t>(n));
        } else if (p.length == 2) {
          payload.U16(static_cast<uint16_t>(n));
        } else if (p.length == 4) {
          payload.U32(static_cast<uint32_t>(n));
        } else {
          payload.U64(n);
        }
        break;
    }
  }
  return payload.data();
}

}  // namespace winemu

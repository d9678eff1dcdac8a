// The ETW provider table.
#include "events/etw/control/etw_provider_table.h"

#include <cstring>

#include "events/etw/etw_context.h"
#include "events/etw/kernel/etw_kernel_api_event.h"
#include "events/etw/kernel/etw_kernel_event_tracing_event.h"
#include "events/etw/kernel/etw_kernel_process_event.h"
#include "events/etw/kernel/etw_thread_pool_event.h"
#include "events/etw/kernel/etw_threat_intel_event.h"
#include "events/etw/network/etw_dns_event.h"
#include "events/etw/network/etw_ldap_client_event.h"
#include "events/etw/network/etw_tcpip_event.h"
#include "events/etw/network/etw_winhttp_event.h"
#include "events/etw/network/etw_wininet_event.h"
#include "events/etw/security/etw_security_auditing_event.h"
#include "events/etw/stacks/etw_kernel_lbr_event.h"
#include "events/etw/system/etw_amsi_event.h"
#include "events/etw/system/etw_asm_event.h"
#include "events/etw/system/etw_keyboard_event.h"
#include "events/etw/system/etw_wmi_event.h"
#include "events/process_view/process_checks.h"
#include "events/state/events_plugin_state.h"
#include "winemu/etw/providers.h"
#include "winemu/system/info/system_info.h"

namespace ETW {
namespace {

bool Always() { return true; }
bool ThreatIntelligenceHost() {
  return NtBuildNumber() >= 15063 && EventsUtils::IsRunningAsAntimalwarePpl();
}
bool Build16299() { return NtBuildNumber() >= 16299; }
uint64_t NoKeywords() { return 0; }

uint64_t ThreatIntelligenceKeywords() { return GetThreatIntelKeywords(); }
// Just before the kernel API provider is enabled: the branch-record
// tracing its process-open events draw on (the provider is enabled
// whatever this answers).
void KernelApiPreEnable(winemu::TRACEHANDLE session) { (void)EnableLbrTracing(session); }
uint64_t DnsKeywords() { return GetDnsKeywords(); }
uint64_t WinInetKeywords() { return GetWinINetKeywords(); }

const winemu::EVENT_FILTER_DESCRIPTOR* KernelProcessFilter() {
  static EtwEventIdFilter<3> filter;
  return filter.Fill({1, 2, 5});
}

// Rows whose handlers are not part of this build carry no handler and so
// count as unsupported (IsProviderSupported).
const EtwProviderDescriptor kThreatIntelligence{kFlagThreatIntelligence,
                                                ThreatIntelligenceHost,
                                                "Microsoft-Windows-Threat-Intelligence",
                                                nullptr,
                                                HandleThreatIntelEvent,
                                                4,
                                                ThreatIntelligenceKeywords,
                                                0x84,
                                                nullptr};
const EtwProviderDescriptor kKernelApi{kFlagKernelApi,
                                       IsWindows10OrLater,
                                       "Microsoft-Windows-Kernel-Audit-API-Calls",
                                       KernelApiPreEnable,
                                       HandleKernelApiEvent,
                                       4,
                                       NoKeywords,
                                       0x84,
                                       GetKernelApiEventFilter};
const EtwProviderDescriptor kKernelProcess{kFlagThreatIntelligence,
                                           ThreatIntelligenceHost,
                                           "Microsoft-Windows-Kernel-Process",
                                           nullptr,
                                           HandleKernelProcessEvent,
                                           4,
                                           GetKernelProcessKeywords,
                                           0x80,
                                           KernelProcessFilter};
const EtwProviderDescriptor kDns{kFlagDns,
                                 Always,
                                 "Microsoft-Windows-DNS-Client",
                                 nullptr,
                                 HandleDnsEvent,
                                 5,
                                 DnsKeywords,
                                 0,
                                 GetDnsEventFilter};
const EtwProviderDescriptor kKeyboard{
    kFlagKeyboard,       Build16299, "Microsoft-Windows-Win32k", nullptr, HandleKeyboardEvent, 4,
    GetKeyboardKeywords, 0x84,       GetKeyboardEventFilter};
const EtwProviderDescriptor kTcpip{kFlagTcpip,         Always, "Microsoft-Windows-TCPIP", nullptr,
                                   HandleTcpIpEvent,   4,      GetTcpIpKeywords,          0x84,
                                   GetTcpIpEventFilter};
const EtwProviderDescriptor kWebIo{
    kFlagWinHttp,  Always, "Microsoft-Windows-WebIO", nullptr, HandleWebIoEvent, 4,
    GetKeywordOne, 0x80,   GetWebIoEventFilter};
const EtwProviderDescriptor kWinInet{
    kFlagWinInet,    Always, "Microsoft-Windows-WinINet", nullptr, HandleWinINetEvent, 4,
    WinInetKeywords, 0x80,   GetWinINetEventFilter};
const EtwProviderDescriptor kWmi{kFlagWmi,
                                 IsWindows10OrLater,
                                 "Microsoft-Windows-WMI-Activity",
                                 nullptr,
                                 HandleWmiEvent,
                                 4,
                                 NoKeywords,
                                 0,
                                 GetWmiEventFilter};
const EtwProviderDescriptor kAmsi{kFlagAmsi,
                                  IsWindows10OrLater,
                                  "Microsoft-Antimalware-Scan-Interface",
                                  nullptr,
                                  HandleAmsiEvent,
                                  4,
                                  GetKeywordOne,
                                  0x80,
                                  nullptr};
const EtwProviderDescriptor kAttackSurface{kFlagAttackSurface,
                                           IsAttackSurfaceMonitorSupported,
                                           "AttackSurfaceMonitor",
                                           nullptr,
                                           HandleAttackSurfaceMonitorEvent,
                                           5,
                                           GetAttackSurfaceMonitorKeywords,
                                           0x84,
                                           nullptr};
const EtwProviderDescriptor kSecurity{kFlagSecurity,
                                      Always,
                                      "Microsoft-Windows-Security-Auditing",
                                      nullptr,
                                      HandleSecurityAuditingEvent,
                                      4,
                                      NoKeywords,
                                      0,
                                      nullptr};
const EtwProviderDescriptor kLdap{
    kFlagLdapClient, Build16299, "Microsoft-Windows-LDAP-Client", nullptr, HandleLdapClientEvent, 4,
    GetKeywordOne,   0,          GetLdapClientEventFilter};
const EtwProviderDescriptor kEventTracing{kFlagEventTracing,
                                          IsWindows10OrLater,
                                          "Microsoft-Windows-Kernel-EventTracing",
                                          nullptr,
                                          HandleKernelEventTracingEvent,
                                          5,
                                          NoKeywords,
                                          0,
                                          GetKernelEventTracingEventFilter};
const EtwProviderDescriptor kThreadPool{kFlagThreadPool,
                                        ThreatIntelligenceHost,
                                        "Thread Pool",
                                        nullptr,
                                        HandleThreadPoolEvent,
                                        4,
                                        GetKeywordOne,
                                        0,
                                        nullptr};

constexpr winemu::GUID G(uint32_t a, uint16_t b, uint16_t c, uint8_t d0, uint8_t d1, uint8_t d2,
                         uint8_t d3, uint8_t d4, uint8_t d5, uint8_t d6, uint8_t d7) {
  return winemu::GUID{a, b, c, {d0, d1, d2, d3, d4, d5, d6, d7}};
}

const std::array<EtwProviderEntry, kEtwProviderCount> kTable = {{
    {G(0xF4E1897C, 0xBB5D, 0x5668, 0xF1, 0xD8, 0x04, 0x0F, 0x4D, 0x8D, 0xD3, 0x44),
     &kThreatIntelligence},
    {G(0xE02A841C, 0x75A3, 0x4FA7, 0xAF, 0xC8, 0xAE, 0x09, 0xCF, 0x9B, 0x7F, 0x23), &kKernelApi},
    {G(0x22FB2CD6, 0x0E7B, 0x422B, 0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16),
     &kKernelProcess},
    {winemu::kDnsClientProvider, &kDns},
    {G(0x8C416C79, 0xD49B, 0x4F01, 0xA4, 0x67, 0xE5, 0x6D, 0x3A, 0xA8, 0x23, 0x4C), &kKeyboard},
    {G(0x2F07E2EE, 0x15DB, 0x40F1, 0x90, 0xEF, 0x9D, 0x7B, 0xA2, 0x82, 0x18, 0x8A), &kTcpip},
    {winemu::kWebIoProvider, &kWebIo},
    {winemu::kWinINetProvider, &kWinInet},
    {G(0x1418EF04, 0xB0B4, 0x4623, 0xBF, 0x7E, 0xD7, 0x4A, 0xB4, 0x7B, 0xBD, 0xAA), &kWmi},
    {G(0x2A576B87, 0x09A7, 0x520E, 0xC2, 0x1A, 0x49, 0x42, 0xF0, 0x27, 0x1D, 0x67), &kAmsi},
    {G(0xC4E507B1, 0x7224, 0x4737, 0xBD, 0xE0, 0xCE, 0xD9, 0x28, 0x4E, 0x70, 0x73),
     &kAttackSurface},
    {winemu::kSecurityAuditingProvider, &kSecurity},
    {winemu::kLdapClientProvider, &kLdap},
    {winemu::kKernelEventTracingProvider, &kEventTracing},
    {G(0xC861D0E2, 0xA2C1, 0x4D36, 0x9F, 0x9C, 0x97, 0x0B, 0xAB, 0x94, 0x3A, 0x12), &kThreadPool},
}};

bool ReadVersion(winemu::OSVERSIONINFOEXA* info) {
  *info = winemu::OSVERSIONINFOEXA{};
  info->dwOSVersionInfoSize = sizeof(winemu::OSVERSIONINFOEXA);
  return winemu::GetVersionExA(info);
}

}  // namespace

const std::array<EtwProviderEntry, kEtwProviderCount>& ProviderTable() { return kTable; }

const EtwProviderEntry* FindProvider(const winemu::GUID& guid) {
  for (const EtwProviderEntry& entry : kTable) {
    if (std::memcmp(&entry.guid, &guid, sizeof guid) == 0) return &entry;
  }
  return nullptr;
}

bool IsProviderSupported(const EtwProviderDescriptor& descriptor) {
  return descriptor.handler != nullptr && descriptor.supported != nullptr && descriptor.supported();
}

bool IsWindows10OrLater() {
  winemu::OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.wServicePackMajor = 0;
  uint64_t mask = 0;
  mask = winemu::VerSetConditionMask(mask, winemu::VER_MAJORVERSION, winemu::VER_GREATER_EQUAL);
  mask = winemu::VerSetConditionMask(mask, winemu::VER_MINORVERSION, winemu::VER_GREATER_EQUAL);
  mask = winemu::VerSetConditionMask(mask, winemu::VER_SERVICEPACKMAJOR, winemu::VER_GREATER_EQUAL);
  return winemu::VerifyVersionInfoA(
      &info, winemu::VER_MAJORVERSION | winemu::VER_MINORVERSION | winemu::VER_SERVICEPACKMAJOR,
      mask);
}

uint32_t NtBuildNumber() {
  winemu::OSVERSIONINFOEXA info;
  return ReadVersion(&info) ? info.dwBuildNumber : 0;
}

uint8_t ProductType() {
  winemu::OSVERSIONINFOEXA info;
  return ReadVersion(&info) ? info.wProductType : 0;
}

uint64_t GetKeywordOne() { return 1; }
uint64_t GetKernelProcessKeywords() { return 0x50; }

}  // namespace ETW

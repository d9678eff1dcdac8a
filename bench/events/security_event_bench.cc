// The security-log road of one event on one core, from the decoded
// properties on: the 4624 field mapping (with its message-code
// translations), then the queue-side enrichment without a cached process
// (placeholders withdrawn, signature fields from the process path, which
// the recency cache answers after the first event). The property list is
// copied from a prepared one in every iteration, as the decoder would fill
// it.
//
// BM_CachedTranslation: one translation of a code already in the table.
// BM_TranslationTableGrowth: the heap the table takes for 10,000 distinct
// codes (counter "bytes_per_code"; the module is not loaded, so each code
// is cached with its fallback text, the longest text a code can get).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "eventlib/security_event.h"
#include "events/etw/security/etw_security_auditing_event.h"
#include "events/etw/security/security_field_mapping.h"
#include "events/etw/security/security_message_codes.h"
#include "events/state/events_plugin_state.h"

namespace {

ETW::EtwPropertyList Logon() {
  ETW::EtwPropertyList list;
  auto add = [&](const char16_t* name, ETW::EtwPropertyValue value) {
    list.push_back(ETW::EtwProperty{name, std::move(value)});
  };
  add(u"SubjectUserSid", std::string("S-1-5-18"));
  add(u"SubjectUserName", WString(u"HOST$"));
  add(u"SubjectDomainName", WString(u"WORKGROUP"));
  add(u"SubjectLogonId", uint64_t{999});
  add(u"TargetUserSid", std::string("S-1-5-21-1-2-3-1001"));
  add(u"TargetUserName", WString(u"alice"));
  add(u"TargetDomainName", WString(u"HOST"));
  add(u"TargetLogonId", uint64_t{0x1a2b3c});
  add(u"LogonType", uint32_t{10});
  add(u"LogonProcessName", WString(u"User32 "));
  add(u"AuthenticationPackageName", WString(u"Negotiate"));
  add(u"WorkstationName", WString(u"HOST"));
  add(u"LogonGuid", std::string(16, '\0'));
  add(u"TransmittedServices", WString(u"-"));
  add(u"LmPackageName", WString(u"-"));
  add(u"KeyLength", uint32_t{0});
  add(u"ProcessId", uint64_t{0x244});
  add(u"ProcessName", WString(u"C:\\Windows\\System32\\svchost.exe"));
  add(u"IpAddress", WString(u"10.0.0.7"));
  add(u"IpPort", WString(u"0"));
  add(u"ImpersonationLevel", WString(u"%%1833"));
  add(u"RestrictedAdminMode", WString(u"-"));
  add(u"RemoteCredentialGuard", WString(u"-"));
  add(u"TargetOutboundUserName", WString(u"-"));
  add(u"TargetOutboundDomainName", WString(u"-"));
  add(u"VirtualAccount", WString(u"%%1843"));
  add(u"TargetLinkedLogonId", uint64_t{0});
  add(u"ElevatedToken", WString(u"%%1842"));
  return list;
}

void BM_Logon4624(benchmark::State& state) {
  Events::EventsPluginState plugin;
  const ETW::EtwPropertyList prepared = Logon();
  winemu::EVENT_RECORD record{};
  record.EventHeader.EventDescriptor.Id = 4624;
  record.EventHeader.EventDescriptor.Version = 3;
  for (auto _ : state) {
    ETW::EtwPropertyList list = prepared;
    SecurityEvent event;
    event.SetEventId(4624);
    if (ETW::ParseSecurityLogonEvent(&event, &record, list) != kStatusSuccess ||
        ETW::EnrichSecurityEvent(plugin, &event, nullptr) != kStatusSuccess) {
      state.SkipWithError("mapping failed");
      break;
    }
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_Logon4624);

void BM_CachedTranslation(benchmark::State& state) {
  const WString code = u"%%1833";
  for (auto _ : state) benchmark::DoNotOptimize(ETW::TranslateSecurityMessageCode(code));
}
BENCHMARK(BM_CachedTranslation);

void BM_TranslationTableGrowth(benchmark::State& state) {
  ETW::SetSecurityMessageModule(nullptr);
  double per_code = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ETW::ResetSecurityMessageCodesForTesting();
    const size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    for (uint32_t i = 0; i < 10000; ++i) {
      const std::string digits = "%%" + std::to_string(100000 + i);
      (void)ETW::TranslateSecurityMessageCode(WString(digits.begin(), digits.end()));
    }
    state.PauseTiming();
    per_code = static_cast<double>(mallinfo2().uordblks - before) / 10000.0;
    state.ResumeTiming();
  }
  state.counters["bytes_per_code"] = per_code;
  state.counters["table_bytes"] = per_code * 10000.0;
  ETW::ResetSecurityMessageCodesForTesting();
}
BENCHMARK(BM_TranslationTableGrowth)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

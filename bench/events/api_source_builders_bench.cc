// The provider builders of "api" records that need no process.
//
// BM_WmiBindingSplit/n: the split of a subscription text whose consumer
// carries n bytes of script (0, 4096, 65536) into filter and consumer.
// BM_WmiBindingBacktracking: a 300,000-character text made to backtrack
// (no consumer end after 5000 filter ends): the time the match takes to
// run out of its limits.
// BM_NetworkApiEvent, BM_LdapEvent: one record built from a filled one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/api/api_wmi_binding.h"

namespace {

WString Binding(size_t script_bytes) {
  return u"Binding EventFilter: \ninstance of __EventFilter\n{\n"
         u"\tEventNamespace = \"root\\\\cimv2\";\n\tName = \"Updater\";\n"
         u"\tQuery = \"SELECT * FROM __InstanceModificationEvent WITHIN 60\";\n"
         u"\tQueryLanguage = \"WQL\";\n};\n"
         u"Perm. Consumer: \ninstance of ActiveScriptEventConsumer\n{\n"
         u"\tScriptText = \"" +
         WString(script_bytes, u'x') + u"\";\n\tName = \"Updater\";\n};\n";
}

void BM_WmiBindingSplit(benchmark::State& state) {
  const WString command = Binding(static_cast<size_t>(state.range(0)));
  WString filter;
  WString consumer;
  for (auto _ : state) {
    if (ApiWmiBinding::Split(command, filter, consumer) != kStatusSuccess) {
      state.SkipWithError("no match");
      break;
    }
    benchmark::DoNotOptimize(consumer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size() * 2));
}
BENCHMARK(BM_WmiBindingSplit)->Arg(0)->Arg(4096)->Arg(65536);

void BM_WmiBindingBacktracking(benchmark::State& state) {
  WString command = u"Binding EventFilter: instance of __EventFilter {";
  for (int i = 0; i < 5000; ++i) {
    command += u"}; Perm. Consumer: instance of xEventConsumer { Name = \"a\";";
  }
  WString filter;
  WString consumer;
  for (auto _ : state) {
    if (ApiWmiBinding::Split(command, filter, consumer) != kStatusNotFound) {
      state.SkipWithError("matched");
      break;
    }
  }
}
BENCHMARK(BM_WmiBindingBacktracking)->Unit(benchmark::kMillisecond);

void BM_NetworkApiEvent(benchmark::State& state) {
  for (auto _ : state) {
    ApiEvent api;
    api.SetApiName("connect");
    api.SetNetworkType("ipv4");
    api.SetNetworkTransport("tcp");
    api.SetDestinationIpAddress(u"203.0.113.7");
    api.SetDestinationPort(50123);
    api.SetCallStackFinalUserModuleName(u"beacon.dll");
    if (ApiEventBuilder::BuildNetworkApiEvent(&api) != kStatusSuccess) {
      state.SkipWithError("failed");
      break;
    }
  }
}
BENCHMARK(BM_NetworkApiEvent);

void BM_LdapEvent(benchmark::State& state) {
  for (auto _ : state) {
    ApiEvent api;
    api.SetApiName("ldap_search");
    api.SetEventId(30);
    api.SetSearchFilter(u"(&(objectCategory=Person)(sAMAccountName=ADM*))");
    if (ApiEventBuilder::BuildLdapEvent(&api) != kStatusSuccess) {
      state.SkipWithError("failed");
      break;
    }
  }
}
BENCHMARK(BM_LdapEvent);

}  // namespace

BENCHMARK_MAIN();

#include "rules/document_base.h"

#include <atomic>
#include <map>
#include <string>

#include "core/environment.h"
#include "core/logging.h"
#include "platform/host/platform_network.h"
#include "policy/comms_settings.h"
#include "policy/interfaces/document_builders.h"
#include "rules/common_schema_fields.h"

namespace Orx {
namespace {

constexpr char kEventsPrefix[] = "endpoint.events.";

std::atomic<uint64_t> g_sequence{0};

// The text of `kind` in `table`; empty when the kind has none.
std::string Lookup(const std::map<uint32_t, std::string>& table, int32_t kind) {
  const auto it = table.find(static_cast<uint32_t>(kind));
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

NimboStatus BuildDocumentBase(Quorvel::QuorvelMap& document, int32_t kind) {
  if (kind == 0) return kStatusUnexpectedFailure;
  PolicyComms::PublishedDataStreams streams = PolicyComms::GetPublishedDataStreams();
  // Before the first policy: the defaults of the output section.
  if (streams.types.empty()) streams = PolicyComms::DefaultDataStreams();
  const std::string type = Lookup(streams.types, kind);
  const std::string dataset = Lookup(streams.datasets, kind);
  const std::string name_space = Lookup(streams.namespaces, kind);
  if (type.empty() || dataset.empty() || name_space.empty()) return kStatusUnexpectedFailure;

  NimboStatus status = document.SetStringByPath("agent.type", true, "endpoint");
  if (status == kStatusSuccess) {
    status = document.SetStringByPath("agent.version", true, Environment::kProductVersion);
  }
  if (status == kStatusSuccess) status = Agent::AddAgentId(document);
  std::string host;
  if (status == kStatusSuccess &&
      PlatformNetwork::GetComputerName(winemu::ComputerNameDnsHostname, host) == kStatusSuccess) {
    status = document.SetStringByPath("host.hostname", true, host);
  }
  if (status == kStatusSuccess) status = document.SetStringByPath("data_stream.type", true, type);
  if (status == kStatusSuccess) {
    status = document.SetStringByPath("data_stream.dataset", true, dataset);
  }
  if (status == kStatusSuccess) {
    status = document.SetStringByPath("data_stream.namespace", true, name_space);
  }
  if (status == kStatusSuccess && dataset.rfind(kEventsPrefix, 0) == 0) {
    status = document.SetStringByPath("event.kind", true, "event");
    if (status == kStatusSuccess) {
      status = document.SetStringByPath("event.module", true, "endpoint");
    }
    if (status == kStatusSuccess) status = document.SetStringByPath("event.dataset", true, dataset);
    if (status == kStatusSuccess) {
      status = document.SetU64ByPath("event.sequence", true, g_sequence.fetch_add(1) + 1);
    }
  }
  if (status == kStatusSuccess) {
    Quorvel::QuorvelMap custom;
    GetCustomFields(custom);
    if (!custom.IsEmpty()) status = document.Merge(custom);
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

void InstallDocumentBase() { (void)SetInitDocumentHook(&BuildDocumentBase); }

}  // namespace Orx

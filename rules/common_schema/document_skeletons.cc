#include "rules/common_schema/document_skeletons.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/json/json_append.h"
#include "document/values/build_scope.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/settings/process_identity.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/orx_utilities.h"
#include "rules/common_schema/vodazere_fields.h"
#include "tyq/event/data_element.h"

namespace Orx {
namespace {

constexpr std::string_view kSchemaVersion = "8.10.0";

struct Skeleton {
  const char* kind = nullptr;  // event.kind
  const char* type = nullptr;  // event.type value
  const char* category1 = nullptr;
  const char* category2 = nullptr;
  const char* action = nullptr;
  const char* message = nullptr;
  const char* ruleset = nullptr;
  bool buildOriginal = false;
  bool eventKind = false;  // full host facts only with the extended-host switch
};

Skeleton SkeletonOf(int32_t kind) {
  switch (kind) {
    case kDocAlert:
      return {"alert",      "info", "malware", "intrusion_detection", nullptr, nullptr,
              "production", true,   false};
    case kDocDiagnosticAlert:
      return {"alert",      "info", "malware", "intrusion_detection", nullptr, nullptr,
              "diagnostic", true,   false};
    case kDocFileEvent:
    case kDocLibraryEvent:
    case kDocNetworkEvent:
    case kDocProcessEvent:
    case kDocRegistryEvent:
    case kDocSecurityEvent:
    case kDocApiEvent:
    case kDocDeviceEvent:
      return {"event", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, true};
    case kDocMetadata:
      return {"metric", "info", "host", nullptr, "endpoint_metadata", "Vodazere metadata",
              nullptr,  true,   false};
    case kDocPolicyResponse:
      return {
          "state", "change", "host", nullptr, "endpoint_policy_response", "Vodazere policy change",
          nullptr, true,     false};
    case kDocMetrics:
      return {"metric",           "info",  "host", nullptr, "endpoint_metrics",
              "Vodazere metrics", nullptr, true,   false};
    case kDocHeartbeat:
      return {"state", "info", nullptr, nullptr, "endpoint_heartbeat", "Vodazere heartbeat",
              nullptr, false,  false};
    default:
      return {};
  }
}

// A value referring to text that lives as long as the program.
Quorvel::StringSlice Constant(std::string_view text) {
  return Quorvel::StringSlice(nullptr, text.data(), text.size());
}

// A value referring to text kept alive by `owner` (a never-again-written
// shared record).
Quorvel::StringSlice Held(const std::shared_ptr<const void>& owner, const std::string& text) {
  return Quorvel::StringSlice(owner, text.data(), text.size());
}

void SetConstant(Quorvel::QuorvelMap& map, std::string_view key, std::string_view text) {
  (void)map.SetStringSlice(key, Constant(text));  // a failed write only skips the field
}

// The data-stream table of the policy, or the defaults before it published
// one (an empty table, which no policy read gives, counts as none).
std::shared_ptr<const PolicyComms::PublishedDataStreams> StreamTable() {
  std::shared_ptr<const PolicyComms::PublishedDataStreams> table =
      PolicyComms::GetPublishedDataStreamsShared();
  if (table && !table->types.empty()) return table;
  static const std::shared_ptr<const PolicyComms::PublishedDataStreams>* defaults =
      new std::shared_ptr<const PolicyComms::PublishedDataStreams>(
          std::make_shared<const PolicyComms::PublishedDataStreams>(
              PolicyComms::DefaultDataStreams()));
  return *defaults;
}

const std::string* Find(const std::map<uint32_t, std::string>& table, int32_t kind) {
  if (kind < 0) return nullptr;
  const auto found = table.find(static_cast<uint32_t>(kind));
  return found == table.end() ? nullptr : &found->second;
}

// Appends the values of `values` the list under `key` lacks.
void AppendMissing(Quorvel::QuorvelMap& map, std::string_view key,
                   std::initializer_list<const char*> values) {
  std::set<std::string> present;
  (void)Orx::ReadStringSet(map, key, present);
  for (const char* value : values) {
    if (value == nullptr || present.count(value) != 0) continue;
    (void)map.AppendStringSlice(key, Constant(value));  // a non-list stays as it is
  }
}

void AppendMissingTexts(Quorvel::QuorvelMap& map, std::string_view key,
                        const std::shared_ptr<const void>& owner,
                        const std::vector<std::string>& values) {
  if (values.empty()) return;
  std::set<std::string> present;
  (void)Orx::ReadStringSet(map, key, present);
  for (const std::string& value : values) {
    if (present.count(value) != 0) continue;
    (void)map.AppendStringSlice(key, Held(owner, value));
  }
}

// What a kind's skeleton is made of: the records it refers to (each a
// never-again-written shared record, replaced whole when it changes) and
// the FQDN switch.
struct Inputs {
  std::shared_ptr<const PolicyComms::PublishedDataStreams> streams;
  std::shared_ptr<const ProcessIdentity::Identity> identity;
  std::shared_ptr<const Agent::HostFacts> facts;
  bool fqdn = false;

  bool SameAs(const Inputs& other) const {
    return streams == other.streams && identity == other.identity && facts == other.facts &&
           fqdn == other.fqdn;
  }
};

// The sections of `kind` but its sequence number, written into `document`.
void WriteSections(Quorvel::QuorvelMap& document, int32_t kind, const Inputs& inputs) {
  const std::shared_ptr<const PolicyComms::PublishedDataStreams>& streams = inputs.streams;
  const std::string* stream_type = Find(streams->types, kind);
  const std::string* stream_dataset = Find(streams->datasets, kind);
  const std::string* stream_namespace = Find(streams->namespaces, kind);
  const Skeleton skeleton = SkeletonOf(kind);
  const std::shared_ptr<const void> stream_owner = streams;

  // The identity's and the host facts' texts are referred to, not copied.
  // The policy parse stores the same id as the agent's and the management
  // agent's.
  const std::shared_ptr<const ProcessIdentity::Identity>& identity = inputs.identity;
  const std::shared_ptr<const void> identity_owner = identity;
  const std::shared_ptr<const Agent::HostFacts>& facts = inputs.facts;
  const std::shared_ptr<const void> facts_owner = facts;
  const bool full_host = !skeleton.eventKind || identity->extendedHostInformation;
  auto stream_text = [&stream_owner](const std::string* text) {
    return text == nullptr ? Quorvel::StringSlice(nullptr, "", 0) : Held(stream_owner, *text);
  };

  // The sections and their keys are written in ascending key order, which
  // the document map appends without moving entries. A fresh map for every
  // section: GetOrAddMap stores the given map's entries under an absent key
  // and drops them under a present one.
  Quorvel::QuorvelMap agent;
  if (document.GetOrAddMap("agent", agent) == kStatusSuccess) {
    if (skeleton.buildOriginal) {
      Quorvel::QuorvelMap build;
      if (agent.GetOrAddMap("build", build) == kStatusSuccess) {
        (void)build.SetString("original", Environment::GetVersionDescription());
      }
    }
    (void)agent.SetStringSlice("id", Held(identity_owner, identity->agentId));
    SetConstant(agent, "type", "endpoint");
    (void)agent.SetString("version", Environment::GetVersion());
  }
  Quorvel::QuorvelMap stream;
  if (document.GetOrAddMap("data_stream", stream) == kStatusSuccess) {
    (void)stream.SetStringSlice("dataset", stream_text(stream_dataset));
    (void)stream.SetStringSlice("namespace", stream_text(stream_namespace));
    (void)stream.SetStringSlice("type", stream_text(stream_type));
  }
  Quorvel::QuorvelMap event;
  if (document.GetOrAddMap("event", event) == kStatusSuccess) {
    if (skeleton.action != nullptr) SetConstant(event, "action", skeleton.action);
    AppendMissing(event, "category", {skeleton.category1, skeleton.category2});
    (void)event.SetStringSlice("dataset", stream_text(stream_dataset));
    if (skeleton.kind != nullptr) SetConstant(event, "kind", skeleton.kind);
    SetConstant(event, "module", "endpoint");
    AppendMissing(event, "type", {skeleton.type});
  }
  Quorvel::QuorvelMap host;
  if (document.GetOrAddMap("host", host) == kStatusSuccess) {
    if (full_host) {
      SetConstant(host, "architecture", Host::GetArchitecture());
      if (!facts->domain.empty()) {
        (void)host.SetStringSlice("domain", Held(facts_owner, facts->domain));
      }
      (void)host.SetStringSlice("hostname", Held(facts_owner, facts->hostName));
    }
    (void)host.SetStringSlice("id", Held(identity_owner, identity->hostId));
    if (full_host) {
      AppendMissingTexts(host, "ip", facts_owner, facts->ipAddresses);
      AppendMissingTexts(host, "mac", facts_owner, facts->macAddresses);
    }
    (void)host.SetStringSlice(
        "name", Held(facts_owner, inputs.fqdn ? facts->fqdnLower : facts->hostNameLower));
    Quorvel::QuorvelMap os;
    if (host.GetOrAddMap("os", os) == kStatusSuccess) {
      if (full_host) {
        Quorvel::QuorvelMap ext;
        if (os.GetOrAddMap("Ext", ext) == kStatusSuccess) {
          (void)ext.SetStringSlice("variant", Held(facts_owner, facts->osName));
        }
        (void)os.SetStringSlice("family", Held(facts_owner, facts->osPlatform));
        (void)os.SetStringSlice("full", Held(facts_owner, facts->osFull));
        (void)os.SetStringSlice("kernel", Held(facts_owner, facts->osKernel));
        SetConstant(os, "name", "Windows");
        (void)os.SetStringSlice("platform", Held(facts_owner, facts->osPlatform));
      }
      SetConstant(os, "type", "windows");
      if (full_host) (void)os.SetStringSlice("version", Held(facts_owner, facts->osVersion));
    }
  }
  if (skeleton.message != nullptr) SetConstant(document, "message", skeleton.message);
  Quorvel::QuorvelMap orx;
  if (document.GetOrAddMap("orx", orx) == kStatusSuccess) {
    SetConstant(orx, "version", kSchemaVersion);
  }
  Quorvel::QuorvelMap rule;
  if (skeleton.ruleset != nullptr && document.GetOrAddMap("rule", rule) == kStatusSuccess) {
    SetConstant(rule, "ruleset", skeleton.ruleset);
  }
  Quorvel::QuorvelMap tarnvik;
  if (document.GetOrAddMap("tarnvik", tarnvik) == kStatusSuccess) {
    Quorvel::QuorvelMap management_agent;
    if (tarnvik.GetOrAddMap("agent", management_agent) == kStatusSuccess) {
      (void)management_agent.SetStringSlice("id", Held(identity_owner, identity->agentId));
    }
  }
}

// A kind's sections built once on an empty map, for as long as its inputs
// stay the same. A published skeleton is only read, by any number of
// threads: its maps are sorted and its texts own their bytes before it is
// published, so no reader sorts a map or turns a text into its own copy.
// Its texts and numbers are shared with the documents it is written into:
// the document library never changes such a value once it is stored.
struct BuiltSkeleton {
  Inputs inputs;
  Quorvel::QuorvelMap sections;
  std::shared_ptr<const SkeletonText> text;
};

void Settle(const Quorvel::QuorvelAbstract& value) {
  switch (value.Type()) {
    case Quorvel::ValueType::Map:
      for (const Quorvel::QuorvelMap::Entry& entry :
           static_cast<const Quorvel::QuorvelMap&>(value).Entries()) {
        Settle(*entry.value);
      }
      break;
    case Quorvel::ValueType::Vector:
      for (const Quorvel::QuorvelValue& element :
           static_cast<const Quorvel::QuorvelVector&>(value).Elements()) {
        Settle(*element);
      }
      break;
    case Quorvel::ValueType::String:
      (void)static_cast<const Quorvel::QuorvelString&>(value).OwnText();
      break;
    default:
      break;
  }
}

std::string JsonOf(const Quorvel::QuorvelAbstract& value) {
  std::string json;
  (void)value.SerializeJson(json);  // a built skeleton's values always serialise
  return json;
}

SkeletonText::Node TextNode(const std::string& key, const Quorvel::QuorvelAbstract& value) {
  SkeletonText::Node node;
  node.key = key;
  StringLib::AppendJsonString(node.keyJson, key);
  node.keyJson.push_back(':');
  node.json = JsonOf(value);
  switch (value.Type()) {
    case Quorvel::ValueType::Map:
      node.type = SkeletonText::Node::Type::kMap;
      for (const Quorvel::QuorvelMap::Entry& entry :
           static_cast<const Quorvel::QuorvelMap&>(value).Entries()) {
        node.members.push_back(TextNode(entry.key, *entry.value));
      }
      break;
    case Quorvel::ValueType::Vector:
      node.type = SkeletonText::Node::Type::kList;
      for (const Quorvel::QuorvelValue& element :
           static_cast<const Quorvel::QuorvelVector&>(value).Elements()) {
        std::string text;
        if (element->GetString(text) != kStatusSuccess) text.clear();
        node.texts.push_back(std::move(text));
        node.elementJson.push_back(JsonOf(*element));
      }
      break;
    default: {
      node.type = SkeletonText::Node::Type::kValue;
      std::string text;
      if (value.Type() == Quorvel::ValueType::String && value.GetString(text) == kStatusSuccess) {
        node.texts.push_back(std::move(text));
      }
      break;
    }
  }
  return node;
}

// The text form of built sections, with the sequence number's place under
// "event" as BuildDocumentSkeleton sets it after the overlay.
std::shared_ptr<const SkeletonText> MakeSkeletonText(const Quorvel::QuorvelMap& sections) {
  auto text = std::make_shared<SkeletonText>();
  for (const Quorvel::QuorvelMap::Entry& entry : sections.Entries()) {
    text->members.push_back(TextNode(entry.key, *entry.value));
  }
  for (SkeletonText::Node& node : text->members) {
    if (node.key != "event" || node.type != SkeletonText::Node::Type::kMap) continue;
    SkeletonText::Node sequence;
    sequence.key = "sequence";
    sequence.keyJson = "\"sequence\":";
    sequence.type = SkeletonText::Node::Type::kSequence;
    auto at = node.members.begin();
    while (at != node.members.end() && at->key < sequence.key) ++at;
    if (at != node.members.end() && at->key == sequence.key) {
      *at = std::move(sequence);
    } else {
      node.members.insert(at, std::move(sequence));
    }
    node.dynamic = true;
  }
  return text;
}

class SkeletonCache {
 public:
  std::shared_ptr<const BuiltSkeleton> Get(int32_t kind, const Inputs& inputs) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      const auto found = built_.find(kind);
      if (found != built_.end() && found->second->inputs.SameAs(inputs)) return found->second;
    }
    // A published skeleton outlives any document it is built during.
    const Quorvel::BuildPause heap;
    auto built = std::make_shared<BuiltSkeleton>();
    WriteSections(built->sections, kind, inputs);
    Settle(built->sections);
    built->text = MakeSkeletonText(built->sections);
    built->inputs = inputs;
    std::lock_guard<std::mutex> hold(lock_);
    built_[kind] = built;
    return built;
  }

 private:
  std::mutex lock_;
  std::map<int32_t, std::shared_ptr<const BuiltSkeleton>> built_;
};

SkeletonCache& Cache() {
  static SkeletonCache* cache = new SkeletonCache();
  return *cache;
}

// The skeleton inputs as this thread read them last, with the skeletons it
// took for them: read again, all at once, only when a publisher has moved
// the inputs' generation on since (a publish before a document's build is
// seen by it). Between publishes a document reads one counter.
struct PublishedInputs {
  static constexpr int32_t kKinds = 32;

  uint64_t generation = 0;  // none yet: the generation starts at 1
  bool skeletonBuilder = false;
  std::shared_ptr<const Quorvel::QuorvelMap> enrichment;  // null when there is none
  Inputs inputs;
  // The skeletons of the kinds below kKinds, taken for `inputs`.
  std::shared_ptr<const BuiltSkeleton> built[kKinds];
};

PublishedInputs& Published() {
  thread_local PublishedInputs published;
  const uint64_t generation = SkeletonInputsGeneration();
  if (published.generation == generation) return published;
  {
    const std::shared_ptr<DocumentBuilder> builder = GetDocumentBuilder();
    published.skeletonBuilder =
        dynamic_cast<const SkeletonDocumentBuilder*>(builder.get()) != nullptr;
  }
  std::shared_ptr<const Quorvel::QuorvelMap> enrichment = GetCustomFieldsShared();
  if (enrichment && enrichment->IsEmpty()) enrichment.reset();
  published.enrichment = std::move(enrichment);
  published.inputs.streams = StreamTable();
  published.inputs.identity = ProcessIdentity::GetIdentity();
  published.inputs.facts = Agent::GetHostFacts();
  published.inputs.fqdn = Agent::IsFqdnEnabled();
  for (std::shared_ptr<const BuiltSkeleton>& built : published.built) built.reset();
  published.generation = generation;
  return published;
}

// The skeleton of `kind` for the inputs this thread read.
std::shared_ptr<const BuiltSkeleton> SkeletonFor(PublishedInputs& published, int32_t kind) {
  if (kind < 0 || kind >= PublishedInputs::kKinds) return Cache().Get(kind, published.inputs);
  std::shared_ptr<const BuiltSkeleton>& built = published.built[kind];
  if (built == nullptr) built = Cache().Get(kind, published.inputs);
  return built;
}

bool HasText(const Quorvel::QuorvelVector& list, const Quorvel::QuorvelAbstract& value) {
  std::string wanted;
  if (value.GetString(wanted) != kStatusSuccess) return false;
  for (const Quorvel::QuorvelValue& element : list.Elements()) {
    std::string text;
    if (element->GetString(text) == kStatusSuccess && text == wanted) return true;
  }
  return false;
}

// Writes the built sections into `document` as writing them afresh would:
// a section the document holds as a map is written into, one it lacks is
// made, one it holds as another kind of value is skipped; a value replaces
// the document's; a list the document holds gets the values it lacks
// appended, and a non-list under a list's key stays as it is.
Quorvel::QuorvelValue FreshList(const Quorvel::QuorvelVector& values) {
  Quorvel::QuorvelValue made = Quorvel::MakeVector();
  auto& list = static_cast<Quorvel::QuorvelVector&>(*made);
  for (const Quorvel::QuorvelValue& value : values.Elements()) list.Append(value);
  return made;
}

// A section the document lacks, made as overlaying it on an empty map would
// make it (maps and lists of its own, values shared), in one pass: the
// section's keys are sorted, so its entries are taken over in their order.
Quorvel::QuorvelMap FreshSection(const Quorvel::QuorvelMap& section) {
  Quorvel::QuorvelMap::EntryList entries;
  entries.reserve(section.Entries().size());
  for (const Quorvel::QuorvelMap::Entry& entry : section.Entries()) {
    Quorvel::QuorvelValue value;
    switch (entry.value->Type()) {
      case Quorvel::ValueType::Map:
        value =
            Quorvel::MakeMap(FreshSection(static_cast<const Quorvel::QuorvelMap&>(*entry.value)));
        break;
      case Quorvel::ValueType::Vector:
        value = FreshList(static_cast<const Quorvel::QuorvelVector&>(*entry.value));
        break;
      default:
        value = entry.value;
        break;
    }
    entries.push_back(Quorvel::QuorvelMap::Entry{entry.key, std::move(value)});
  }
  Quorvel::QuorvelMap made;
  if (!entries.empty()) made.AdoptSortedEntries(std::move(entries), nullptr);
  return made;
}

// A document's own copy of the sections it lacks, or the skeleton's
// sections themselves for a document that is only read once built.
enum class AbsentSections { kMakeFresh, kShare };

void Overlay(Quorvel::QuorvelMap& document, const Quorvel::QuorvelMap& sections,
             AbsentSections absent = AbsentSections::kMakeFresh, bool top = true) {
  for (const Quorvel::QuorvelMap::Entry& entry : sections.Entries()) {
    const Quorvel::ValueType type = entry.value->Type();
    Quorvel::QuorvelAbstract* present = nullptr;
    const bool found = document.GetValuePtr(entry.key, present) == kStatusSuccess;
    // A shared section is never written again; "event" is always the
    // document's own (a sent document's takes its sequence number, and a
    // caller may write into it).
    const bool share = !found && absent == AbsentSections::kShare && !(top && entry.key == "event");
    if (share) {
      (void)document.SetValue(entry.key, entry.value);
      continue;
    }
    if (type == Quorvel::ValueType::Map) {
      const auto& section = static_cast<const Quorvel::QuorvelMap&>(*entry.value);
      if (!found) {
        (void)document.SetMapMoved(entry.key, FreshSection(section));
      } else if (present->Type() == Quorvel::ValueType::Map) {
        Overlay(static_cast<Quorvel::QuorvelMap&>(*present), section, absent, false);
      }
      continue;
    }
    if (type == Quorvel::ValueType::Vector) {
      const auto& values = static_cast<const Quorvel::QuorvelVector&>(*entry.value).Elements();
      if (!found) {
        (void)document.SetValue(
            entry.key, FreshList(static_cast<const Quorvel::QuorvelVector&>(*entry.value)));
      } else if (present->Type() == Quorvel::ValueType::Vector) {
        auto& list = static_cast<Quorvel::QuorvelVector&>(*present);
        for (const Quorvel::QuorvelValue& value : values) {
          if (!HasText(list, *value)) list.Append(value);
        }
      }
      continue;
    }
    (void)document.SetValue(entry.key, entry.value);
  }
}

// Whether the document takes its sequence number as it is built.
enum class Numbered { kNow, kAtItsSend };

NimboStatus BuildSkeleton(Quorvel::QuorvelMap& document, int32_t kind, AbsentSections absent,
                          Numbered numbered = Numbered::kNow) {
  if (kind == kDocInvalid) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  PublishedInputs& published = Published();
  if (published.enrichment) (void)document.MergeMissing(*published.enrichment);
  const std::shared_ptr<const BuiltSkeleton> built = SkeletonFor(published, kind);
  Overlay(document, built->sections, absent);
  // The sequence number is every sent document's own: a document that is
  // only matched is never sent and takes none, and one sent later takes its
  // number at its send, or the output's sequence would have gaps its
  // consumer reads as losses.
  if (absent == AbsentSections::kShare || numbered == Numbered::kAtItsSend) return kStatusSuccess;
  Quorvel::QuorvelMap event;
  if (document.GetOrAddMap("event", event) == kStatusSuccess) {
    (void)event.SetU64("sequence", Agent::NextDocumentSequence());
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus BuildDocumentSkeleton(Quorvel::QuorvelMap& document, int32_t kind) {
  return BuildSkeleton(document, kind, AbsentSections::kMakeFresh);
}

NimboStatus BuildReadOnlyDocumentSkeleton(Quorvel::QuorvelMap& document, int32_t kind) {
  return BuildSkeleton(document, kind, AbsentSections::kShare);
}

NimboStatus BuildUnsentDocumentSkeleton(Quorvel::QuorvelMap& document, int32_t kind) {
  return BuildSkeleton(document, kind, AbsentSections::kMakeFresh, Numbered::kAtItsSend);
}

std::shared_ptr<const SkeletonText> SkeletonTextOf(int32_t kind) {
  if (kind == kDocInvalid) return nullptr;
  PublishedInputs& published = Published();
  if (!published.skeletonBuilder || published.enrichment) return nullptr;
  return SkeletonFor(published, kind)->text;
}

NimboStatus SkeletonDocumentBuilder::InitDocument(Quorvel::QuorvelMap& document, int32_t kind) {
  const NimboStatus built = BuildDocumentSkeleton(document, kind);
  // A policy response says what the applied policy made of the endpoint
  // (isolated, tamper protected), which `status` shows from the last one.
  if (built == kStatusSuccess && kind == kDocPolicyResponse) (void)SetEndpointState(document);
  return built;
}

NimboStatus SkeletonDocumentBuilder::InitReadOnlyDocument(Quorvel::QuorvelMap& document,
                                                          int32_t kind) {
  return BuildReadOnlyDocumentSkeleton(document, kind);
}

NimboStatus SkeletonDocumentBuilder::InitUnsentDocument(Quorvel::QuorvelMap& document,
                                                        int32_t kind) {
  return BuildUnsentDocumentSkeleton(document, kind);
}

NimboStatus SkeletonDocumentBuilder::BuildPolicyApplied(const std::string& id,
                                                        const std::string& name,
                                                        const std::string& version,
                                                        const std::string& endpoint_policy_version,
                                                        Quorvel::QuorvelMap& out) {
  return Vodazere::BuildPolicyApplied(id, name, version, endpoint_policy_version, out);
}

void InstallDocumentSkeletons() {
  (void)UseDocumentBuilder(std::make_shared<SkeletonDocumentBuilder>());
}

namespace {

// The host entries of a rule document as built from one identity and one
// host facts record.
std::vector<TyqLib::DataEntry> MakeHostRuleEntries(const ProcessIdentity::Identity& identity,
                                                   const Agent::HostFacts& facts) {
  const auto text = [](const std::string& value) { return TyqLib::DataElement(value); };
  const auto texts = [](const std::vector<std::string>& values) {
    std::vector<TyqLib::DataElement> list;
    list.reserve(values.size());
    for (const std::string& value : values) list.emplace_back(value);
    return TyqLib::DataElement(std::move(list));
  };
  // In name order, so that neither object needs sorting when it is made.
  std::vector<TyqLib::DataEntry> host;
  host.reserve(7);
  host.push_back({"architecture", TyqLib::DataElement(Host::GetArchitecture())});
  host.push_back({"hostname", text(facts.hostName)});
  host.push_back({"id", text(identity.hostId)});
  host.push_back({"ip", texts(facts.ipAddresses)});
  host.push_back({"mac", texts(facts.macAddresses)});
  host.push_back({"name", text(facts.hostName)});
  std::vector<TyqLib::DataEntry> os;
  os.reserve(8);
  std::vector<TyqLib::DataEntry> ext;
  ext.push_back({"variant", text(facts.osName)});
  os.push_back({"Ext", TyqLib::DataElement::Object(std::move(ext))});
  os.push_back({"family", text(facts.osPlatform)});
  os.push_back({"full", text(facts.osFull)});
  os.push_back({"kernel", text(facts.osKernel)});
  os.push_back({"name", TyqLib::DataElement("Windows")});
  os.push_back({"platform", text(facts.osPlatform)});
  os.push_back({"type", TyqLib::DataElement("windows")});
  os.push_back({"version", text(facts.osVersion)});
  host.push_back({"os", TyqLib::DataElement::Object(std::move(os))});
  return host;
}

// The entries last built on this thread and the two records they were
// built from. Holding the records keeps them alive, so a record published
// later is never at the address of one these entries came from: the same
// pair of pointers means the same facts.
struct HostRuleEntries {
  std::shared_ptr<const ProcessIdentity::Identity> identity;
  std::shared_ptr<const Agent::HostFacts> facts;
  std::vector<TyqLib::DataEntry> entries;
};

}  // namespace

void BuildHostRuleObject(std::vector<TyqLib::DataEntry>& host) {
  // Both records are never written again once published: nothing is held
  // while the entries are made. Every rule document of a thread copies the
  // entries it made for the records in force, rather than making each
  // value again.
  thread_local HostRuleEntries last;
  std::shared_ptr<const ProcessIdentity::Identity> identity = ProcessIdentity::GetIdentity();
  std::shared_ptr<const Agent::HostFacts> facts = Agent::GetHostFacts();
  if (identity != last.identity || facts != last.facts) {
    last.entries = MakeHostRuleEntries(*identity, *facts);
    last.identity = std::move(identity);
    last.facts = std::move(facts);
  }
  host.insert(host.end(), last.entries.begin(), last.entries.end());
}

}  // namespace Orx

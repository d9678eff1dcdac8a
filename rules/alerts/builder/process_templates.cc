/*
 * Builds two kinds of documents around processes by steering AlertBuilder. The process template
 * lays the base of a document, has the "process" map filled for a pid, and then copies the user
 * found in that map's token up to the document, so these steps depend on their order. The same
 * template can be registered with the driver link through a small adapter. The thread alert takes
 * another path: it queues populators for a source and a target and lets the builder run them. Both
 * paths use the same lookup flags.
 */
#include "rules/alerts/builder/process_templates.h"

#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "driverlink/process_trust.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/alerts/builder/populators.h"
#include "rules/common_schema/common_schema_fields.h"

namespace TemplateEvents {
namespace {

// The lookups of the templates: cache and live facts with the executable's
// file facts, never a wait (the templates are built on feature threads that
// must not stall for a record).
constexpr uint32_t kTemplateLookup = AlertDetails::LookupFlags::UseProcessCache |
                                     AlertDetails::LookupFlags::GatherProcessDetails |
                                     AlertDetails::LookupFlags::AddExecutableInfo;

// map[key] as a nested map; traces and gives the status when it is absent
// (kStatusNotFound) or no map (kStatusInvalidType).
NimboStatus NestedMap(const Quorvel::QuorvelMap& map, const char* key, Quorvel::QuorvelMap& out) {
  const NimboStatus status = map.GetMap(key, out);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// Adapts AddProcessTemplate to the signature the driver link expects, where the kind is a plain
// int32_t. The cast does not check the value.
NimboStatus TrustDocumentTemplate(std::shared_ptr<Quorvel::QuorvelMap>& document, uint64_t pid,
                                  int32_t kind) {
  return AddProcessTemplate(document, pid, static_cast<Orx::EventDocType>(kind));
}

}  // namespace

void InstallTrustDocumentTemplate() {
  KernelComms::SetProcessTemplateBuilder(&TrustDocumentTemplate);
}

NimboStatus AddProcessTemplate(std::shared_ptr<Quorvel::QuorvelMap>& document, uint64_t pid,
                               Orx::EventDocType kind) {
  if (!document) document = std::make_shared<Quorvel::QuorvelMap>();
  (void)AlertBuilder::InitAlertDocument(document, kind, true);
  Quorvel::QuorvelMap process;
  // An existing "process" that is no map, such as a text, fails here. The base written above then
  // stays in the document.
  const NimboStatus status = document->GetOrAddMap("process", process);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  AlertProcessInfo info;
  AlertBuilder::AddProcessWithParent(process, info, pid, false, kTemplateLookup);
  // Must follow AddProcessWithParent, which fills the process.Ext.token that this reads.
  AddTokenUser(*document);
  return kStatusSuccess;
}

void AddTokenUser(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap process;
  Quorvel::QuorvelMap ext;
  Quorvel::QuorvelMap token;
  // Each step needs the map found by the one before, so the first missing level ends the copy
  // before anything is written.
  if (NestedMap(document, "process", process) != kStatusSuccess) return;
  if (NestedMap(process, "Ext", ext) != kStatusSuccess) return;
  if (NestedMap(ext, "token", token) != kStatusSuccess) return;

  std::string user;
  NimboStatus status = token.GetString("user", user);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return;
  }
  WString name;
  WString domain;
  // The token gives its user as UTF-8 text while AddUserFields takes a wide string. The conversion
  // is strict: malformed text ends the copy instead of yielding an altered name.
  if (!winemu::Utf8ToUtf16(user, winemu::UtfMode::kStrict, &name)) {
    TK_TRACE_CLEANUP(kStatusInvalidType);
    return;
  }
  // A missing domain is no error: the name is still written.
  if (token.GetWideString("domain", domain) != kStatusSuccess) domain.clear();
  status = User::AddUserFields(document, name, domain);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

NimboStatus BuildThreadAlert(std::shared_ptr<Quorvel::QuorvelMap>& document, uint64_t source_pid,
                             uint32_t source_tid, uint64_t target_pid, uint32_t target_tid,
                             Orx::EventDocType kind, std::shared_ptr<const void> source_stack,
                             std::shared_ptr<const void> target_stack,
                             std::optional<uint8_t> source_value) {
  using namespace Alerts::Populator;
  AlertBuilder builder;
  builder.AddPopulator(ProcessAndUserInfo{source_pid, kTemplateLookup});
  builder.AddPopulator(ThreadInfo{source_pid, source_tid, std::move(source_stack), source_value});
  // The target goes through ProcessInfo and not ProcessAndUserInfo, so that the document's user
  // stays that of the source. RootPath puts both target populators under "Target", beside and not
  // over the source's "process".
  builder.AddPopulator(RootPath{"Target", ProcessInfo{target_pid, kTemplateLookup}});
  builder.AddPopulator(RootPath{
      "Target", ThreadInfo{target_pid, target_tid, std::move(target_stack), std::nullopt}});
  const NimboStatus status = kind == Orx::kDocDiagnosticAlert
                                 ? builder.BuildDiagnosticAlert(document)
                                 : builder.BuildProductionAlert(document);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace TemplateEvents

#include "policy/interfaces/document_builders.h"

#include <atomic>
#include <memory>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "core/sync/mutex.h"

namespace Orx {
namespace {

Mutex::Installed<DocumentBuilder>& Installed() {
  static auto* const installed = new Mutex::Installed<DocumentBuilder>();
  return *installed;
}

// The builder in use; null (traced) when none is installed.
std::shared_ptr<DocumentBuilder> BuilderInUse() {
  std::shared_ptr<DocumentBuilder> builder = GetDocumentBuilder();
  if (builder == nullptr) TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
  return builder;
}

// The applied-policy document without the builder's artifacts.
NimboStatus BuildIdentity(const std::string& id, const std::string& name,
                          const std::string& version, const std::string& endpoint_policy_version,
                          Quorvel::QuorvelMap& out) {
  Quorvel::QuorvelMap applied;
  TK_RETURN_IF_ERROR(applied.SetString("id", id));
  TK_RETURN_IF_ERROR(applied.SetString("name", name));
  TK_RETURN_IF_ERROR(applied.SetString("version", version));
  TK_RETURN_IF_ERROR(applied.SetString("endpoint_policy_version", endpoint_policy_version));
  Quorvel::QuorvelMap policy;
  TK_RETURN_IF_ERROR(policy.SetMapMoved("applied", std::move(applied)));
  TK_RETURN_IF_ERROR(out.SetMapMoved("policy", std::move(policy)));
  return kStatusSuccess;
}

struct CustomFields {
  Mutex::SrwLock lock;
  // Replaced as a whole; a holder of the old set keeps it alive.
  std::shared_ptr<const Quorvel::QuorvelMap> fields;
};

CustomFields& Holder() {
  static CustomFields* holder = new CustomFields();
  return *holder;
}

// Constant-initialised, so a publish during static initialisation counts.
std::atomic<uint64_t> skeleton_inputs_generation{1};

}  // namespace

NimboStatus DocumentBuilder::BuildPolicyApplied(const std::string& id, const std::string& name,
                                                const std::string& version,
                                                const std::string& endpoint_policy_version,
                                                Quorvel::QuorvelMap& out) {
  return BuildIdentity(id, name, version, endpoint_policy_version, out);
}

std::shared_ptr<DocumentBuilder> GetDocumentBuilder() { return Installed().Get(); }

std::shared_ptr<DocumentBuilder> UseDocumentBuilder(std::shared_ptr<DocumentBuilder> builder) {
  std::shared_ptr<DocumentBuilder> previous = Installed().Use(std::move(builder));
  NoteSkeletonInputPublished();
  return previous;
}

NimboStatus InitDocument(Quorvel::QuorvelMap& document, int32_t kind) {
  const std::shared_ptr<DocumentBuilder> builder = BuilderInUse();
  if (builder == nullptr) return kStatusInvalidOrUnpermittedStateEncountered;
  return builder->InitDocument(document, kind);
}

NimboStatus InitReadOnlyDocument(Quorvel::QuorvelMap& document, int32_t kind) {
  const std::shared_ptr<DocumentBuilder> builder = BuilderInUse();
  if (builder == nullptr) return kStatusInvalidOrUnpermittedStateEncountered;
  return builder->InitReadOnlyDocument(document, kind);
}

NimboStatus BuildPolicyApplied(const std::string& id, const std::string& name,
                               const std::string& version,
                               const std::string& endpoint_policy_version,
                               Quorvel::QuorvelMap& out) {
  std::shared_ptr<DocumentBuilder> builder = GetDocumentBuilder();
  if (builder == nullptr) return BuildIdentity(id, name, version, endpoint_policy_version, out);
  return builder->BuildPolicyApplied(id, name, version, endpoint_policy_version, out);
}

NimboStatus InitUnsentDocument(Quorvel::QuorvelMap& document, int32_t kind) {
  const std::shared_ptr<DocumentBuilder> builder = BuilderInUse();
  if (builder == nullptr) return kStatusInvalidOrUnpermittedStateEncountered;
  return builder->InitUnsentDocument(document, kind);
}

void SetCustomFields(const Quorvel::QuorvelMap& fields) {
  auto copy = std::make_shared<Quorvel::QuorvelMap>();
  const NimboStatus status = copy->CopyFrom(fields);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
  std::shared_ptr<const Quorvel::QuorvelMap> old;
  CustomFields& holder = Holder();
  {
    Mutex::SrwLockGuard hold(holder.lock, Mutex::SrwMode::kExclusive);
    old = std::move(holder.fields);
    holder.fields = std::move(copy);
  }
  NoteSkeletonInputPublished();
}

std::shared_ptr<const Quorvel::QuorvelMap> GetCustomFieldsShared() {
  CustomFields& holder = Holder();
  Mutex::SrwLockGuard hold(holder.lock, Mutex::SrwMode::kShared);
  return holder.fields;
}

void GetCustomFields(Quorvel::QuorvelMap& out) {
  std::shared_ptr<const Quorvel::QuorvelMap> current = GetCustomFieldsShared();
  if (!current) {
    (void)out.Clear();
    return;
  }
  const NimboStatus status = out.CopyFrom(*current);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

uint64_t SkeletonInputsGeneration() {
  return skeleton_inputs_generation.load(std::memory_order_acquire);
}

void NoteSkeletonInputPublished() {
  skeleton_inputs_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace Orx

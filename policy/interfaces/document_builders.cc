#include "policy/interfaces/document_builders.h"

#include <atomic>
#include <memory>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"

namespace Orx {
namespace {

std::atomic<InitDocumentHook> g_init_document{nullptr};
std::atomic<InitDocumentHook> g_init_read_only_document{nullptr};
std::atomic<InitDocumentHook> g_init_unsent_document{nullptr};

struct CustomFields {
  Mutex::SrwLock lock;
  // Replaced as a whole; a holder of the old set keeps it alive.
  std::shared_ptr<const Quorvel::QuorvelMap> fields;
};

CustomFields& Holder() {
  static CustomFields* holder = new CustomFields();
  return *holder;
}

}  // namespace

InitDocumentHook SetInitDocumentHook(InitDocumentHook hook) {
  // The read-only and unsent builders belong to the builder installed
  // before them.
  g_init_read_only_document.store(nullptr);
  g_init_unsent_document.store(nullptr);
  return g_init_document.exchange(hook);
}

InitDocumentHook GetInitDocumentHook() { return g_init_document.load(); }

NimboStatus InitDocument(Quorvel::QuorvelMap& document, int32_t kind) {
  InitDocumentHook hook = g_init_document.load();
  if (hook == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusInvalidOrUnpermittedStateEncountered;
  }
  return hook(document, kind);
}

namespace {
// The answer of a builder for one kind of use, InitDocument's without one.
NimboStatus InitWith(const std::atomic<InitDocumentHook>& installed, Quorvel::QuorvelMap& document,
                     int32_t kind) {
  InitDocumentHook hook = installed.load();
  if (hook == nullptr) return InitDocument(document, kind);
  return hook(document, kind);
}
}  // namespace

InitDocumentHook SetInitReadOnlyDocumentHook(InitDocumentHook hook) {
  return g_init_read_only_document.exchange(hook);
}

NimboStatus InitReadOnlyDocument(Quorvel::QuorvelMap& document, int32_t kind) {
  return InitWith(g_init_read_only_document, document, kind);
}

InitDocumentHook SetInitUnsentDocumentHook(InitDocumentHook hook) {
  return g_init_unsent_document.exchange(hook);
}

NimboStatus InitUnsentDocument(Quorvel::QuorvelMap& document, int32_t kind) {
  return InitWith(g_init_unsent_document, document, kind);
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

}  // namespace Orx

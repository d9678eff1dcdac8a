#include "policy/settings/process_identity.h"

#include <utility>

#include "core/sync/mutex.h"
#include "policy/interfaces/document_builders.h"

namespace ProcessIdentity {
namespace {

struct Holder {
  Mutex::SrwLock lock;
  std::shared_ptr<const Identity> identity TK_GUARDED_BY(lock) = std::make_shared<const Identity>();
};

Holder& TheHolder() {
  static Holder* holder = new Holder();
  return *holder;
}

// Replaces the record by a copy that `change` has edited; the old record is
// released after the lock (`old` outlives the guard).
template <typename Change>
void Update(Change change) {
  Holder& holder = TheHolder();
  std::shared_ptr<const Identity> old;
  {
    Mutex::SrwExclusiveGuard hold(holder.lock);
    auto next = std::make_shared<Identity>(*holder.identity);
    change(*next);
    old = std::exchange(holder.identity, std::move(next));
  }
  Orx::NoteSkeletonInputPublished();
}

}  // namespace

std::shared_ptr<const Identity> GetIdentity() {
  Holder& holder = TheHolder();
  Mutex::SrwSharedGuard hold(holder.lock);
  return holder.identity;
}

std::string GetAgentId() { return GetIdentity()->agentId; }
void SetAgentId(const std::string& id) {
  Update([&id](Identity& identity) { identity.agentId = id; });
}
std::string GetHostId() { return GetIdentity()->hostId; }
void SetHostId(const std::string& id) {
  Update([&id](Identity& identity) { identity.hostId = id; });
}
std::string GetOsFullName() { return GetIdentity()->osFullName; }
void SetOsFullName(const std::string& name) {
  Update([&name](Identity& identity) { identity.osFullName = name; });
}
bool GetExtendedHostInformation() { return GetIdentity()->extendedHostInformation; }
void SetExtendedHostInformation(bool enabled) {
  Update([enabled](Identity& identity) { identity.extendedHostInformation = enabled; });
}

}  // namespace ProcessIdentity

#include "winemu/base/handles.h"

#include <pthread.h>

#include <mutex>
#include <unordered_map>
#include <utility>

namespace winemu {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
  uintptr_t next = 0x100;
};

Table& GetTable() {
  // Never destroyed: handles may still be closed by static destructors.
  static Table* table = [] {
    auto* t = new Table;
    // A fork while another thread holds the lock would leave the child's
    // copy locked for ever (tests fork children that open files).
    pthread_atfork([] { GetTable().lock.lock(); }, [] { GetTable().lock.unlock(); },
                   [] { GetTable().lock.unlock(); });
    return t;
  }();
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  if (!object) return nullptr;
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  uintptr_t value;
  do {
    value = t.next;
    t.next += 4;
    // Stay clear of the all-ones marker on wrap-around (never in practice).
    if (t.next >= (~uintptr_t{0} & ~uintptr_t{3})) t.next = 0x100;
  } while (t.objects.count(value) != 0);
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandleObject(HANDLE handle) {
  if (!IsValidHandleValue(handle)) return nullptr;
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool CloseHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  if (IsValidHandleValue(handle)) {
    Table& t = GetTable();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it != t.objects.end()) {
      object = std::move(it->second);
      t.objects.erase(it);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The object goes (closing its Linux resources) outside the table lock.
  object->OnHandleClosed();
  object.reset();
  return true;
}

size_t OpenHandleCount() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.objects.size();
}

}  // namespace winemu

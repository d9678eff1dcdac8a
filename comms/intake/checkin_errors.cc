// The process-wide check-in error list.
#include "comms/intake/checkin_errors.h"

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

namespace Comms::CheckInErrors {
namespace {

Mutex::SrwLock& ListLock() {
  static Mutex::SrwLock lock;
  return lock;
}

std::vector<CheckInError>& List() TK_REQUIRES(ListLock()) {
  static std::vector<CheckInError>* list = new std::vector<CheckInError>();
  return *list;
}

}  // namespace

int32_t First() {
  Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
  return List().empty() ? 0 : List().front().code;
}

void Add(int32_t code, const std::string& message) {
  Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
  List().push_back({code, message});
}

bool AddIfAbsent(int32_t code, const std::string& message) {
  Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
  for (const CheckInError& error : List()) {
    if (error.code == code) return false;
  }
  List().push_back({code, message});
  return true;
}

void ClearAll() {
  std::vector<CheckInError> cleared;
  {
    Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
    cleared.swap(List());
  }
  for (const CheckInError& error : cleared) {
    TK_LOG(kLogInfo, "Clearing checkin error: %s (%d)", error.message.c_str(),
           static_cast<int>(error.code));
  }
}

bool Contains(int32_t code) {
  Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
  for (const CheckInError& error : List()) {
    if (error.code == code) return true;
  }
  return false;
}

void Remove(int32_t code) {
  Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
  std::erase_if(List(), [code](const CheckInError& error) { return error.code == code; });
}

std::vector<CheckInError> Snapshot() {
  Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
  return List();
}

}  // namespace Comms::CheckInErrors

// The process-wide check-in error list.
#include "comms/intake/checkin_errors.h"

#include <algorithm>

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

bool AddIfAbsent(int32_t code, const std::string& message) {
  std::vector<CheckInError> listed;
  {
    Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
    for (const CheckInError& error : List()) {
      if (error.code == code) return false;
    }
    List().push_back({code, message});
    listed = List();
  }
  TK_LOG(kLogError, "Agent checkin errors updated: ");
  for (const CheckInError& error : listed) {
    TK_LOG(kLogError, "  %d %s", static_cast<int>(error.code), error.message.c_str());
  }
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

bool Remove(int32_t code) {
  std::string message;
  {
    Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
    auto found = std::find_if(List().begin(), List().end(),
                              [code](const CheckInError& error) { return error.code == code; });
    if (found == List().end()) return false;
    message = std::move(found->message);
    List().erase(found);
  }
  TK_LOG(kLogInfo, "Unsetting checkin error: %s (%d)", message.c_str(), static_cast<int>(code));
  return true;
}

std::vector<CheckInError> Snapshot() {
  Mutex::SrwLockGuard hold(ListLock(), Mutex::SrwMode::kExclusive);
  return List();
}

}  // namespace Comms::CheckInErrors

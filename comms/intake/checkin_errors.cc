// The process-wide check-in error list.
#include "comms/intake/checkin_errors.h"

#include <mutex>

#include "core/logging.h"

namespace Comms::CheckInErrors {
namespace {

std::mutex& ListLock() {
  static std::mutex lock;
  return lock;
}

std::vector<CheckInError>& List() {
  static std::vector<CheckInError>* list = new std::vector<CheckInError>();
  return *list;
}

}  // namespace

int32_t First() {
  std::lock_guard<std::mutex> hold(ListLock());
  return List().empty() ? 0 : List().front().code;
}

void Add(int32_t code, const std::string& message) {
  std::lock_guard<std::mutex> hold(ListLock());
  List().push_back({code, message});
}

void ClearAll() {
  std::vector<CheckInError> cleared;
  {
    std::lock_guard<std::mutex> hold(ListLock());
    cleared.swap(List());
  }
  for (const CheckInError& error : cleared) {
    TK_LOG(kLogInfo, "Cleared check-in error %d: %s", static_cast<int>(error.code),
           error.message.c_str());
  }
}

bool Contains(int32_t code) {
  std::lock_guard<std::mutex> hold(ListLock());
  for (const CheckInError& error : List()) {
    if (error.code == code) return true;
  }
  return false;
}

void Remove(int32_t code) {
  std::lock_guard<std::mutex> hold(ListLock());
  std::erase_if(List(), [code](const CheckInError& error) { return error.code == code; });
}

std::vector<CheckInError> Snapshot() {
  std::lock_guard<std::mutex> hold(ListLock());
  return List();
}

}  // namespace Comms::CheckInErrors

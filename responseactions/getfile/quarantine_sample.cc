#include "responseactions/getfile/quarantine_sample.h"

#include <mutex>
#include <utility>

namespace ResponseActions::GetFile {
namespace {

std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
QuarantineSampleHook& CurrentHook() {
  static QuarantineSampleHook hook;
  return hook;
}

}  // namespace

void SetQuarantineSampleHook(QuarantineSampleHook hook) {
  std::lock_guard<std::mutex> hold(HookLock());
  CurrentHook() = std::move(hook);
}

QuarantineSampleHook GetQuarantineSampleHook() {
  std::lock_guard<std::mutex> hold(HookLock());
  return CurrentHook();
}

}  // namespace ResponseActions::GetFile

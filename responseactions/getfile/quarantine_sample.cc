#include "responseactions/getfile/quarantine_sample.h"

#include <mutex>
#include <utility>

namespace ResponseActions::GetFile {
namespace {

std::mutex& SamplesLock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::shared_ptr<QuarantineSamples>& Installed() {
  static auto* samples = new std::shared_ptr<QuarantineSamples>();
  return *samples;
}

}  // namespace

std::shared_ptr<QuarantineSamples> SetQuarantineSamples(
    std::shared_ptr<QuarantineSamples> samples) {
  std::lock_guard<std::mutex> hold(SamplesLock());
  Installed().swap(samples);
  return samples;
}

std::shared_ptr<QuarantineSamples> CurrentQuarantineSamples() {
  std::lock_guard<std::mutex> hold(SamplesLock());
  return Installed();
}

}  // namespace ResponseActions::GetFile
